/*
 * Lets an update replace the launcher's own executable while it runs, by renaming the running file
 * aside first. before_replace does this when the update reaches the executable, and moved_
 * remembers the old file so that ensure_exe_present can put it back if no new one appears before
 * exit. At the next start cleanup_on_start repairs an interrupted swap and deletes leftovers. The
 * mutex guards moved_, which the updating and the exiting side share. A separate group of
 * functions keeps a short verify note in the cache folder from one run to the next.
 */
#include "launcher/game/exe_swap.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "launcher/shell/dirs.hpp"
#include "patchcore/text.hpp"
#include "patchcore/thread.hpp"
#include "patchcore/update/cache.hpp"

namespace kel::exe_swap {

namespace fs = std::filesystem;
using patchcore::IoKind;

namespace {

fs::path verify_note_path(const fs::path& dir) { return patchcore::cache_dir(dir) / patchcore::kVerifyNoteName; }

// Whether the note's folder is the game folder's own: through a link planted
// in its place the note would be written, read and deleted elsewhere.
bool note_folder_usable(const fs::path& dir) { return patchcore::check_cache_dir(dir, "").has_value(); }

// Counted in code points after control characters are dropped but before trimming: ten leading
// spaces and 300 letters leave 190 letters.
constexpr std::size_t kNoteMaxChars = 200;
constexpr std::size_t kNoteMaxBytes = 1 << 20;
// "kellauncher.exe.old." is 20 characters: a pid-suffixed leftover is longer.
constexpr std::size_t kOldPrefixLength = 20;

// Looks at the name itself, so a link whose target is gone still counts as present.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Makes a read-only file deletable and deletes it; "not found" is success.
std::expected<void, IoError> clear_and_remove(const fs::path& path) {
  auto writable = patchcore::make_writable(path);
  if (!writable && writable.error().kind() != IoKind::NotFound) return writable;
  // unlink does not remove folders, so one standing under the old name is an error here, and
  // swap_running_exe then picks another name.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// rename silently replaces an existing target, so callers first clear the target or check that it
// is absent.
std::expected<void, IoError> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

// Ignores ASCII case and accepts any non-empty suffix: "KelLauncher.exe.OLD.412" matches, while a
// name ending right after the last dot does not.
bool is_old_exe_name(const std::string& name) {
  std::string lower = patchcore::ascii_lower(name);
  std::string old = patchcore::ascii_lower(kOldExeName);
  if (lower == old) return true;
  return lower.size() > kOldPrefixLength && lower.starts_with(old + ".");
}

// Control characters are C0, DEL and C1.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// These are the code points with Unicode's White_Space property. The zero width space U+200B is
// not one of them and is kept.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The note as shown: control characters dropped, at most 200 characters, trimmed.
std::string clean_note(std::string_view raw) {
  std::string text = patchcore::utf8_lossy(raw);
  // The views point into text, which must stay unchanged until the result is built. Keeping the
  // code point beside its bytes lets trimming work on whole characters.
  std::vector<std::pair<std::string_view, char32_t>> kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < kNoteMaxChars;) {
    std::size_t start = i;
    auto c = patchcore::next_code_point(text, i);
    if (!c) {  // cannot happen after utf8_lossy; never loop on it
      ++i;
      continue;
    }
    if (!is_control(*c)) kept.emplace_back(std::string_view(text).substr(start, i - start), *c);
  }
  std::size_t begin = 0, end = kept.size();
  while (begin < end && is_unicode_space(kept[begin].second)) ++begin;
  while (end > begin && is_unicode_space(kept[end - 1].second)) --end;
  std::string out;
  for (std::size_t k = begin; k < end; ++k) out += kept[k].first;
  return out;
}

}  // namespace

// The running path must already be canonical, as before_replace compares it with a canonical one.
// Without a path nothing is ever moved aside.
ExeSwap::ExeSwap(fs::path dir, std::optional<fs::path> running_exe)
    : dir_(std::move(dir)), running_exe_(std::move(running_exe)) {}

ExeSwap::ExeSwap(fs::path dir) : ExeSwap(std::move(dir), canonical_or_none(dirs::current_exe())) {}

fs::path ExeSwap::exe_path() const { return dir_ / kExeName; }

// Meant to be called before a file is replaced, with its path relative to the folder. An error
// means the replacement must not go ahead.
std::expected<void, PatchError> ExeSwap::before_replace(std::string_view rel) {
  if (exiting_.load()) return std::unexpected(PatchError::other(std::string(kExitingText)));
  if (!patchcore::equals_ascii_ci(rel, kExeName)) return {};
  std::lock_guard lock(mutex_);
  // Checked again because exit may have begun while this thread waited for the lock.
  if (exiting_.load()) return std::unexpected(PatchError::other(std::string(kExitingText)));
  // One swap is enough: a second would move the newly written executable aside and lose track of
  // the first.
  if (moved_ || !running_exe_) return {};
  auto target = canonical_or_none(exe_path());
  // When the launcher runs from somewhere else, the copy in this folder is an ordinary file and
  // needs no swap.
  if (!target || *target != *running_exe_) return {};
  auto swapped = swap_running_exe(dir_);
  if (!swapped) return std::unexpected(PatchError(swapped.error()));
  if (*swapped) moved_ = std::move(*swapped);
  return {};
}

std::optional<fs::path> ExeSwap::moved() const {
  std::lock_guard lock(mutex_);
  return moved_;
}

std::optional<fs::path> ExeSwap::pending_relaunch() const {
  if (!moved()) return std::nullopt;
  return exe_path();
}

// Returns the path if the old executable was put back, and nothing if no repair was needed. Once
// exiting_ is set no new swap can start, so the value of moved_ read next is final. The file is
// looked for before the deadline is tested, so a limit of zero still accepts one already there.
std::expected<std::optional<fs::path>, IoError> ExeSwap::ensure_exe_present(std::chrono::milliseconds limit,
                                                                            std::chrono::milliseconds poll) {
  set_exiting();
  if (!moved()) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exists_no_follow(exe_path())) {
    if (std::chrono::steady_clock::now() >= deadline) return restore_after_failure();
    std::this_thread::sleep_for(poll);
  }
  return std::nullopt;
}

std::expected<std::optional<fs::path>, IoError> ExeSwap::restore_after_failure() {
  std::lock_guard lock(mutex_);
  if (!moved_) return std::nullopt;
  fs::path exe = exe_path();
  // Tested under the lock right before renaming, so that a new executable already in place is not
  // overwritten by the old one.
  if (exists_no_follow(exe)) return std::nullopt;
  auto renamed = rename_file(*moved_, exe);
  if (!renamed) {
    // The file may still be held for a moment (a scanner, the old process).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PC_TRY(rename_file(*moved_, exe));
  }
  // Reached after a successful rename; from here pending_relaunch reports nothing. On failure
  // moved_ stays set and the restore can be tried again.
  moved_.reset();
  return exe;
}

// Gives the new place of the old file, or nothing when the name holds no regular file. A link is
// not followed and counts as nothing to swap.
std::expected<std::optional<fs::path>, IoError> swap_running_exe(const fs::path& dir) {
  fs::path exe = dir / kExeName;
  std::error_code ec;
  fs::file_status status = fs::symlink_status(exe, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_error_code(ec));
  if (!fs::exists(status) || !fs::is_regular_file(status)) return std::nullopt;

  fs::path old = dir / kOldExeName;
  if (!clear_and_remove(old)) {
    // The plain name is held (in use, or a folder): use one only this process uses.
    old = dir / (std::string(kOldExeName) + "." + std::to_string(::getpid()));
    PC_TRY(clear_and_remove(old));
  }
  // The process goes on running from the renamed file. Until the new one is written, no executable
  // exists under the usual name.
  PC_TRY(rename_file(exe, old));
  return old;
}

// Returns how many leftovers could not be deleted; a folder that cannot be listed gives 0, so no
// retry follows.
std::size_t remove_old_exes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t failed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_old_exe_name(it->path().filename().string())) continue;
    if (!clear_and_remove(it->path())) ++failed;
  }
  return failed;
}

void cleanup_on_start(const fs::path& dir) {
  fs::path exe = dir / kExeName;
  fs::path old = dir / kOldExeName;
  std::error_code ec;
  // Must come before the removal below, which would otherwise delete the sole remaining copy after
  // an interrupted swap.
  if (!exists_no_follow(exe) && fs::is_regular_file(fs::symlink_status(old, ec))) (void)rename_file(old, exe);
  if (remove_old_exes(dir) > 0) cleanup_with_retry(dir);
}

// Takes the path by value because the detached thread outlives the call. It tries once more and
// then gives up until the next start.
void cleanup_with_retry(fs::path dir) {
  // Without a thread the leftovers are removed at the next start instead.
  (void)patchcore::try_spawn_detached([dir = std::move(dir)] {
    // The previous launcher may still be exiting and holding its old file.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)remove_old_exes(dir);
  });
}

// Best effort: a failure is not reported, and the note is simply absent later.
void save_verify_note(const fs::path& dir, std::string_view text) {
  if (!note_folder_usable(dir)) return;
  fs::path note = verify_note_path(dir);
  std::error_code ec;
  fs::create_directories(note.parent_path(), ec);
  if (ec) return;
  (void)patchcore::write_atomic(note, text);
}

// The note is deleted once read, so it is shown at most once, even if cleaning leaves nothing to
// show. If reading fails, the file stays.
std::optional<std::string> take_verify_note(const fs::path& dir) {
  if (!note_folder_usable(dir)) return std::nullopt;
  fs::path note = verify_note_path(dir);
  auto bytes = patchcore::read_file(note, kNoteMaxBytes);
  if (!bytes) return std::nullopt;
  (void)clear_and_remove(note);
  std::string text = clean_note(*bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

void discard_verify_note(const fs::path& dir) {
  if (!note_folder_usable(dir)) return;
  std::error_code ec;
  fs::remove(verify_note_path(dir), ec);
}

}  // namespace kel::exe_swap
