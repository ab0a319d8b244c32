#include "patchcore/update/route.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <unordered_map>

#include "patchcore/chunks.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/download.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// Where a path of the game folder lies as seen from the folder itself.
enum class Reach { Own, Linked };

// Whether game_dir/rel is reached through a symbolic link: a link where one
// of its folders belongs, or in its own place. Folders already looked at are
// remembered in `seen`; a missing folder or file is not linked.
Reach reach(const fs::path& game_dir, const SafePath& rel, std::unordered_map<std::string, Reach>& seen) {
  fs::path at = game_dir;
  for (const fs::path& part : rel.path) {
    at /= part;
    auto known = seen.find(at.native());
    if (known != seen.end()) {
      if (known->second == Reach::Linked) return Reach::Linked;
      continue;
    }
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return Reach::Own;
    const Reach here = S_ISLNK(st.st_mode) ? Reach::Linked : Reach::Own;
    if (S_ISDIR(st.st_mode) || here == Reach::Linked) seen.emplace(at.native(), here);
    if (here == Reach::Linked) return Reach::Linked;
  }
  return Reach::Own;
}

// The files the chain would change, as a full update would fetch them when
// the installation is what its record says, and the files it would remove.
std::pair<std::vector<FetchItem>, std::vector<SafePath>> chain_changes(const UpdateContext& ctx,
                                                                       const Index& installed, const Index& latest) {
  std::vector<FetchItem> changed;
  for (const auto& [path, entry] : latest.entries) {
    if (ctx.untouchable(path.text)) continue;
    auto it = installed.by_path.find(path.text);
    if (it == installed.by_path.end() || !(it->second == entry)) changed.push_back({path, entry});
  }
  std::vector<SafePath> removed;
  for (const auto& [path, entry] : installed.entries) {
    if (!ctx.untouchable(path.text) && !latest.folded.contains(ascii_lower(path.text))) removed.push_back(path);
  }
  return {std::move(changed), std::move(removed)};
}

}  // namespace

std::optional<std::string> first_linked_file(const UpdateContext& ctx, const Index& latest) {
  std::unordered_map<std::string, Reach> seen;
  for (const auto& [path, entry] : latest.entries) {
    if (ctx.untouchable(path.text)) continue;
    if (reach(ctx.game_dir, path, seen) == Reach::Linked) return path.text;
  }
  return std::nullopt;
}

Result<std::optional<ChunkRoute>> chunks_beat_chain(const UpdateContext& ctx, DeltaPlanner& planner,
                                                    const std::vector<Release>& chain, const Index& installed,
                                                    const Index& latest) {
  std::uint64_t packages = 0;
  for (const Release& r : chain) packages = saturating_add(packages, r.patch->size);
  auto [changed, removed] = chain_changes(ctx, installed, latest);
  // Only a file of chunk size that changed can make the difference.
  std::uint64_t small = 0;
  bool large = false;
  for (const FetchItem& item : changed) {
    if (item.entry.size >= chunks::kChunkedFileMin) {
      large = true;
    } else {
      small = saturating_add(small, item.entry.size);
    }
  }
  if (!large || small >= packages) return std::nullopt;
  DeltaSet deltas = PC_TRY(planner.plan(changed, removed));
  if (deltas.files.empty()) return std::nullopt;
  const std::uint64_t full = fetch_cost(changed, deltas);
  if (full >= packages) return std::nullopt;
  ChunkRoute route;
  route.reason = "chunks baixam " + std::to_string(full) + " bytes, menos que os " + std::to_string(packages) +
                 " bytes dos patches";
  route.files.reserve(changed.size());
  for (const FetchItem& item : changed) route.files.push_back(item.rel.text);
  return route;
}

}  // namespace patchcore
