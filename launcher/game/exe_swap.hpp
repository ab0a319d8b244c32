#pragma once
// The launcher's own executable among the game files: when an update replaces
// "KelLauncher.exe" while it is the very file this process runs from, the
// running file is first renamed out of the way ("KelLauncher.exe.old"), the new
// one is written, and the launcher restarts from it. Leftover renamed files are
// removed at the next start. A one-line "verify note" carries the result of a
// file check across such a restart.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "patchcore/game_layout.hpp"
#include "patchcore/error.hpp"

namespace kel::exe_swap {

using patchcore::IoError;
using patchcore::PatchError;

inline constexpr std::string_view kExeName = patchcore::kLauncherExeName;
inline constexpr std::string_view kOldExeName = patchcore::kOldLauncherExeName;
inline constexpr std::string_view kExitingText = "launcher saindo";

// Swap state for one game directory, shared by the update job (which calls
// before_replace on its worker) and the window (which checks at exit). All
// members are safe from any thread.
class ExeSwap {
 public:
  // `running_exe` is the canonical path of the running executable, or nothing
  // when it cannot be determined (then nothing is ever moved).
  ExeSwap(std::filesystem::path dir, std::optional<std::filesystem::path> running_exe);
  // For the real process: the running executable is read from the system.
  explicit ExeSwap(std::filesystem::path dir);

  ExeSwap(const ExeSwap&) = delete;
  ExeSwap& operator=(const ExeSwap&) = delete;

  // The engine's hook before it replaces the file `rel` (a "/"-separated path
  // relative to the game directory). Moves the running executable aside when
  // `rel` names it; fails with "launcher saindo" once the launcher is exiting,
  // and with an I/O error when the move fails.
  [[nodiscard]] std::expected<void, PatchError> before_replace(std::string_view rel);

  // Where the running executable was moved to, if it was.
  std::optional<std::filesystem::path> moved() const;

  // After a swap: the new executable to restart from.
  std::optional<std::filesystem::path> pending_relaunch() const;

  // The launcher is shutting down: no swap starts from now on.
  void set_exiting() { exiting_.store(true); }

  // At exit: stops further swaps, then, if the executable was moved, waits up
  // to `limit` (polling every `poll`) for the new one and otherwise puts the
  // old one back. Returns the restored path, if any.
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, IoError> ensure_exe_present(
      std::chrono::milliseconds limit = std::chrono::milliseconds(500),
      std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  // After a failed update: renames the moved executable back unless a new one
  // took its place (one retry after 100 ms). Returns the restored path, if any.
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, IoError> restore_after_failure();

 private:
  std::filesystem::path exe_path() const;

  std::filesystem::path dir_;
  std::optional<std::filesystem::path> running_exe_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> moved_;  // guarded by mutex_
  std::atomic<bool> exiting_{false};
};

using ExeSwapPtr = std::shared_ptr<ExeSwap>;

// Renames the directory's "KelLauncher.exe" (when it is a regular file) to
// "KelLauncher.exe.old", or to "KelLauncher.exe.old.<pid>" when the plain name
// cannot be freed. Returns the new path, or nothing when there was no file.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, IoError> swap_running_exe(
    const std::filesystem::path& dir);

// Deletes leftover "KelLauncher.exe.old" and "KelLauncher.exe.old.<suffix>"
// files (any letter case) in `dir`; returns how many could not be deleted.
std::size_t remove_old_exes(const std::filesystem::path& dir);

// At start: puts back an executable left renamed by an interrupted swap, then
// removes the leftovers, retrying once after a second on a thread of its own
// when some are still in use.
void cleanup_on_start(const std::filesystem::path& dir);

// The retry of cleanup_on_start: a detached thread that sleeps a second and
// runs remove_old_exes once more.
void cleanup_with_retry(std::filesystem::path dir);

// Stores one line for the next launcher ("launcher_cache/last_verify.txt");
// failures are ignored. Like take and discard, it touches nothing when
// "launcher_cache" is not a real folder (a link planted in its place).
void save_verify_note(const std::filesystem::path& dir, std::string_view text);

// Reads and deletes the note: at most its first 200 characters after control
// characters are dropped, trimmed; nothing when missing, unreadable or empty.
std::optional<std::string> take_verify_note(const std::filesystem::path& dir);

// Deletes the note, ignoring failures.
void discard_verify_note(const std::filesystem::path& dir);

}  // namespace kel::exe_swap
