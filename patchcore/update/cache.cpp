#include "patchcore/update/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "patchcore/fsutil.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// Best effort: a missing folder ends the loop at once and failed removals are ignored.
// is_directory follows links, so is_symlink is tested too and a link is removed itself, not its
// target.
void clear_contents(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::remove_all(it->path(), ignored);
    } else {
      fs::remove(it->path(), ignored);
    }
  }
}

// A dangling link counts as existing, which a check that follows links would miss.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string default_run_base() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count; 0 is used so the name does not start with a
  // dash.
  return std::to_string(ms < 0 ? 0 : ms) + "-" + std::to_string(::getpid());
}

}  // namespace

namespace {

// A missing folder is fine; anything but a real folder is refused.
Result<void> check_real_folder(const fs::path& game_dir, const fs::path& rel) {
  const fs::path dir = game_dir / rel;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errno_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(PatchError::unsafe_path(rel.generic_string()));
  return {};
}

}  // namespace

Result<void> check_cache_dirs(const fs::path& game_dir) {
  for (std::string_view sub : {"", "staging", "download", "resume"}) PC_TRY(check_cache_dir(game_dir, sub));
  return {};
}

Result<void> check_cache_dir(const fs::path& game_dir, std::string_view sub) {
  const fs::path root(kCacheDirName);
  PC_TRY(check_real_folder(game_dir, root));
  if (!sub.empty()) PC_TRY(check_real_folder(game_dir, root / sub));
  return {};
}

Cache Cache::open(const fs::path& game_dir) { return open_named(game_dir, default_run_base()); }

Cache Cache::open_named(const fs::path& game_dir, const std::string& base) {
  Cache cache;
  cache.root = game_dir / kCacheDirName;
  cache.staging = cache.root / "staging";
  cache.download = cache.root / "download";
  clear_contents(cache.staging);
  clear_contents(cache.download);
  std::string name = base;
  // The name must be free in both folders, as the run uses it in each. If "17-42" is taken,
  // "17-42-1" is tried next.
  for (std::uint64_t n = 1; exists_no_follow(cache.staging / name) || exists_no_follow(cache.download / name); ++n) {
    name = base + "-" + std::to_string(n);
  }
  cache.run_staging = cache.staging / name;
  cache.run_download = cache.download / name;
  return cache;
}

Cache::Cache(Cache&& other) noexcept
    : root(std::move(other.root)),
      staging(std::move(other.staging)),
      download(std::move(other.download)),
      run_staging(std::move(other.run_staging)),
      run_download(std::move(other.run_download)) {
  other.root.clear();  // the moved-from cache owns nothing any more
}

void Cache::finish() {
  // An empty root marks a cache that was moved from or already finished.
  if (root.empty()) return;
  std::error_code ec;
  fs::remove_all(run_staging, ec);
  fs::remove_all(run_download, ec);
  // rmdir only removes empty directories, which is exactly what is wanted.
  ::rmdir(staging.c_str());
  ::rmdir(download.c_str());
  ::rmdir(root.c_str());
  root.clear();
}

Result<int> Mover::folder_of(const SafePath& rel) {
  fs::path parent = rel.path.parent_path();
  if (!folder_ || parent != folder_rel_) {
    folder_ = UniqueFd();
    folder_ = PC_TRY(open_parents_below(ctx_.game_dir, rel.path));
    folder_rel_ = std::move(parent);
  }
  return folder_.get();
}

Result<void> Mover::move_in(const Staged& staged) {
  if (ctx_.before_replace) PC_TRY(ctx_.before_replace(staged.rel.text));
  // A link where a folder belongs is replaced by a real folder, the rename
  // goes through the descriptor of that folder, and it replaces a link at the
  // file's own name: nothing lands outside the game folder.
  const int folder = PC_TRY(folder_of(staged.rel));
  const std::string name = staged.rel.path.filename().string();
  PC_TRY(make_writable_at(folder, name));
  if (!flushed_) {
    // The staging folder lies inside the game directory, on its file system.
    PC_TRY(sync_file_system(ctx_.game_dir));
    flushed_ = true;
  }
  PC_TRY(replace_file_at(staged.src, folder, name));
  ++count_;
  ctx_.report(Progress::Applying{count_, total_});
  if (ctx_.fail_after && *ctx_.fail_after == count_) return std::unexpected(PatchError::injected());
  return {};
}

Result<void> delete_file(const fs::path& game_dir, const SafePath& p) {
  // Below a linked folder the file is not in the game folder at all.
  if (!parents_are_real(game_dir, p.path)) return {};
  fs::path target = game_dir / p.path;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is a plain file, so the target cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return errno_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return {};
  // The file may vanish between lstat and unlink; that is the wanted result, so ENOENT is a
  // success.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  return {};
}

}  // namespace patchcore
