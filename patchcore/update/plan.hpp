#pragma once
// Update planning: what the server offers, what is installed, and whether to
// apply a chain of patch packages or bring files up to date one by one. Also the
// two records through which a caller drives the engine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/ignore.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/release.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

// One progress report of an engine run, always delivered on the calling thread.
struct Progress {
  struct Checking {};
  // Bytes of packages or files downloaded; `file` is the one most recently
  // advanced (empty in the first report of a batch). done <= total.
  struct Downloading {
    std::string file;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // Files moved into the game directory.
  struct Applying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // Installed files hashed.
  struct Verifying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // The release installed at the end of a successful run.
  struct Finished {
    Version version;
    std::uint32_t cliver = 0;
  };
  std::variant<Checking, Downloading, Applying, Verifying, Finished> value;
};

// True for the engine's own bookkeeping: "version.ini" and everything under
// "launcher_cache" (ASCII case ignored). The engine never downloads, moves,
// deletes or verifies these paths, whatever a document says.
bool engine_owned(std::string_view rel_path);

// What a caller hands to run_update and verify_and_repair for one run. The engine
// only borrows it.
struct UpdateContext {
  // Test hook: fail with Injected right after the n-th file was moved into place
  // (0: just before the first change to the game directory).
  std::optional<std::uint64_t> fail_after;
  // With nothing installed, write single-file downloads straight into the game
  // directory instead of staging them.
  bool in_place = false;
  std::filesystem::path game_dir;
  std::shared_ptr<Remote> remote;
  const VerifyingKey& key;
  const IgnoreRules& ignore;
  // Asked before the first change to the game directory; true fails the run
  // with GameRunning.
  std::function<bool()> is_game_running;
  std::function<void(const Progress&)> progress;
  // Called just before a file is moved into the game directory; an error aborts
  // the run with that error.
  std::function<Result<void>(std::string_view rel)> before_replace;

  void report(Progress::Checking p) const { emit({p}); }
  void report(Progress::Downloading p) const { emit({std::move(p)}); }
  void report(Progress::Applying p) const { emit({p}); }
  void report(Progress::Verifying p) const { emit({p}); }
  void report(Progress::Finished p) const { emit({p}); }
  bool game_running() const { return is_game_running && is_game_running(); }
  // Ignored by the caller's rules or owned by the engine: never touched.
  bool untouchable(std::string_view rel) const { return engine_owned(rel) || ignore.matches(rel, false); }

 private:
  void emit(Progress p) const {
    if (progress) progress(p);
  }
};

// A validated, searchable manifest.
struct Index {
  std::vector<std::pair<SafePath, FileEntry>> entries;  // in the manifest's key order
  std::unordered_map<std::string, FileEntry> by_path;  // normalised path text -> entry
  std::unordered_set<std::string> folded;              // normalised texts, ASCII lower case
};

// The outcome of plan_update.
struct Plan {
  struct UpToDate {};
  struct Patches {
    std::vector<Release> releases;  // ascending cliver
  };
  struct Full {
    std::vector<std::string> files;  // every manifest key, in key order
  };
  std::variant<UpToDate, Patches, Full> value;
};

// Sums that stop at the largest u64 instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint64_t manifest_total(const Manifest& manifest);

// Fetches a whole server document and opens it as a signed T.
template <class T>
[[nodiscard]] Result<T> fetch_signed(const UpdateContext& ctx, std::string_view rel) {
  auto bytes = PC_TRY(ctx.remote->fetch(rel, [](std::uint64_t) {}));
  return open_json<T>(bytes, ctx.key);
}

// "latest.json" and the manifest it names, both checked to belong together.
[[nodiscard]] Result<std::pair<Latest, Manifest>> fetch_latest(const UpdateContext& ctx);
// "releases/{n}.json", checked to be release n with safe package and deleted paths.
[[nodiscard]] Result<Release> fetch_release(const UpdateContext& ctx, std::uint32_t cliver);
// "manifests/{n}.json", checked to be release n and to index cleanly.
[[nodiscard]] Result<Manifest> fetch_manifest(const UpdateContext& ctx, std::uint32_t cliver);
// Validates every path and digest of a manifest; two keys naming the same file
// without regard to case are UnsafePath.
[[nodiscard]] Result<Index> index_manifest(const Manifest& manifest);

// Chooses between nothing, a patch chain and a full update; a chain is used only
// while it costs strictly less than half of the whole release.
Plan plan_update(std::optional<std::uint32_t> installed, const Latest& latest, const std::vector<Release>& releases,
                 const Manifest& manifest);

// Fetches release documents installed+1, installed+2, … while they carry a
// patch and the chain stays cheaper than half of `total`.
[[nodiscard]] Result<std::vector<Release>> collect_chain(const UpdateContext& ctx, std::uint32_t installed,
                                                         std::uint32_t latest, std::uint64_t total);

}  // namespace patchcore
