/*
 * Puts a release into the game folder and reads back what a run left there, as a map of contents
 * and a short release text that tests can compare.
 */
#include "tests/support/engine_harness.hpp"

#include "patchcore/game_layout.hpp"
#include "patchcore/version_ini.hpp"

namespace kel::test {

namespace fs = std::filesystem;

void EngineHarness::install(std::uint32_t cliver) {
  for (const auto& [path, content] : tree.files_of(cliver)) write_file(game / path, content);
  (void)patchcore::write_version_ini(game, TreeBuilder::version_of(cliver), cliver);
}

Files dir_files(const fs::path& root, bool skip_version_ini) {
  // The closing slash limits the prefix to that folder, so a sibling whose name merely starts the
  // same is still reported.
  const std::string kept_documents =
      (fs::path(patchcore::kCacheDirName) / patchcore::kKeptDocumentsDirName).generic_string() + "/";
  Files files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    // Compares the whole relative path, so a version.ini in a subfolder is kept.
    if (skip_version_ini && rel == "version.ini") continue;
    // Downloads kept for the next run after a failure, and the newest manifest
    // kept for the next start, are the engine's, not the game's.
    if (rel.starts_with("launcher_cache/resume/")) continue;
    if (rel.starts_with(kept_documents)) continue;
    files[rel] = read_file(it->path());
  }
  return files;
}

std::string recorded_release(const fs::path& game) {
  auto v = patchcore::read_version_ini(game);
  // A missing or unreadable record becomes "none", which tests can compare like a release.
  if (!v) return "none";
  return v->first.to_string() + "/" + std::to_string(v->second);
}

}  // namespace kel::test
