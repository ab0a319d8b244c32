#pragma once
// Advisory install locks: a game launch and an installation of a bundle never
// overlap. The lock file stays on disk; only the lock is released.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

namespace kel::macos_install {

// Shown when another process holds an install lock.
inline constexpr std::string_view kLockBusyText = "Outra operação está usando esta instalação.";
inline constexpr std::string_view kGameLockName = ".vyn-install.lock";

// An open lock file holding an exclusive flock; dropping it releases the lock.
class InstallLock {
 public:
  InstallLock(std::filesystem::path target, patchcore::FileLock lock)
      : target_(std::move(target)), lock_(std::move(lock)) {}

  // The directory the lock protects.
  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_;
  patchcore::FileLock lock_;
};

// Takes the exclusive lock on folder / name (created 0600, never through a
// symbolic link) without waiting. A lock held elsewhere fails with
// kLockBusyText; other failures carry the operating system's error.
[[nodiscard]] std::expected<InstallLock, patchcore::IoError> lock_named(const std::filesystem::path& folder,
                                                                      std::string_view name,
                                                                      const std::filesystem::path& target);

// The game install lock in the folder that holds the game bundle of `install_dir`.
[[nodiscard]] std::expected<InstallLock, patchcore::IoError> lock(const std::filesystem::path& install_dir);

// The lock a game launch holds while it starts the game. On a read-only or
// inaccessible folder without a lock file (a read-only disk image) the game may
// start unlocked: the result is then an empty optional.
[[nodiscard]] std::expected<std::optional<InstallLock>, patchcore::IoError> launch_lock(
    const std::filesystem::path& install_dir);

}  // namespace kel::macos_install
