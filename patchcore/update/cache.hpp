#pragma once
// The per-run download cache inside the game directory, and the only two
// operations that change the game directory: moving a verified file into place
// and deleting a file a release removes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/update/context.hpp"

namespace patchcore {

// Refuses a "launcher_cache", "launcher_cache/staging" or
// "launcher_cache/download" that exists but is not a real folder (a symbolic
// link above all) with UnsafePath naming it: the engine clears and writes these
// folders and must never do so somewhere else. Checked before Cache::open.
[[nodiscard]] Result<void> check_cache_dirs(const std::filesystem::path& game_dir);

// The same check for one folder of the cache, "launcher_cache/{sub}" (and
// "launcher_cache" above it), for the launcher's own users of the cache (the
// news): a link in its place means nothing in it may be read, written or
// deleted. An empty `sub` checks "launcher_cache" alone.
[[nodiscard]] Result<void> check_cache_dir(const std::filesystem::path& game_dir, std::string_view sub);

// The directories of one engine run, all below game_dir/kCacheDirName, owned
// by the scope that opened them: whichever way the run ends, they are removed
// when the Cache goes away. None is created by open; writers create what they
// need. Move-only.
struct Cache {
  std::filesystem::path root;
  std::filesystem::path staging;
  std::filesystem::path download;
  std::filesystem::path run_staging;   // verified files waiting to be moved in
  std::filesystem::path run_download;  // raw packages and compressed objects

  // Clears leftovers of earlier runs and picks this run's name "{ms}-{pid}"
  // (with "-1", "-2", … when that name is still taken). Never fails.
  [[nodiscard]] static Cache open(const std::filesystem::path& game_dir);
  // Same with a given base name; for tests of the name choice.
  [[nodiscard]] static Cache open_named(const std::filesystem::path& game_dir, const std::string& base);

  Cache(Cache&& other) noexcept;
  Cache& operator=(Cache&&) = delete;
  ~Cache() { finish(); }

  // Removes this run's directories and the parents left empty, now rather than
  // at scope end; later calls do nothing. Never fails.
  void finish();

 private:
  Cache() = default;
};

// A verified file waiting to be moved into the game directory.
struct Staged {
  SafePath rel;
  std::filesystem::path src;
};

// Moves staged files into the game directory one by one, on the calling thread,
// reporting Applying and honouring the context's before_replace and fail_after.
// Staged files are written without a flush of their own (FileFlush::Deferred):
// the first move flushes the game's file system, so every file staged before it
// is on disk before any of them takes its final name. Create the Mover once all
// files are staged.
//
// The folder of the last file moved in stays open: the next file of the same
// folder (files come sorted by path) is renamed into it through that
// descriptor, without looking up its folders again.
class Mover {
 public:
  Mover(const UpdateContext& ctx, std::uint64_t total) : ctx_(ctx), total_(total) {}

  [[nodiscard]] Result<void> move_in(const Staged& staged);
  std::uint64_t count() const { return count_; }

 private:
  // The open folder of game_dir/rel, with its links replaced by real folders.
  [[nodiscard]] Result<int> folder_of(const SafePath& rel);

  const UpdateContext& ctx_;
  std::uint64_t count_ = 0;
  std::uint64_t total_;
  bool flushed_ = false;
  UniqueFd folder_;
  std::filesystem::path folder_rel_;
};

// Removes game_dir/p if it is a regular file; a missing path, a directory, a
// symbolic link or a device is left alone and counts as success, and so is a
// path below a linked folder (which is not inside the game folder).
[[nodiscard]] Result<void> delete_file(const std::filesystem::path& game_dir, const SafePath& p);

}  // namespace patchcore
