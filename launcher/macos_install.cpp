/*
 * Takes a file lock, without waiting, in the folder that holds the game bundle, so that a launch
 * and an installation exclude each other. lock_named does the work, lock fixes the folder and the
 * file name, and launch_lock calls lock and turns some failures into leave to start unlocked.
 */
#include "launcher/macos_install.hpp"

#include <cerrno>
#include <fcntl.h>

#include "launcher/macos.hpp"

namespace kel::macos_install {

namespace fs = std::filesystem;
using patchcore::IoError;
using patchcore::IoKind;

namespace {

// The folder holding the game bundle; a relative bundle name lives in the
// current directory.
fs::path bundle_folder(const fs::path& install_dir) {
  fs::path folder = macos::bundle(install_dir).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

std::expected<InstallLock, IoError> lock_named(const fs::path& folder, std::string_view name, const fs::path& target) {
  auto taken = patchcore::FileLock::try_take(folder / name, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!taken) {
    // The error keeps EWOULDBLOCK beside the readable text, so a caller can still tell a busy lock
    // from a failed open.
    if (taken.error().code() == EWOULDBLOCK) {
      return std::unexpected(IoError(IoKind::Other, std::string(kLockBusyText), EWOULDBLOCK));
    }
    return std::unexpected(taken.error());
  }
  return InstallLock(target, std::move(*taken));
}

std::expected<InstallLock, IoError> lock(const fs::path& install_dir) {
  return lock_named(bundle_folder(install_dir), kGameLockName, install_dir);
}

std::expected<std::optional<InstallLock>, IoError> launch_lock(const fs::path& install_dir) {
  auto taken = lock(install_dir);
  if (taken) return std::optional<InstallLock>(std::move(*taken));
  int code = taken.error().code();
  // A busy lock carries EWOULDBLOCK, fails this test and so never becomes an unlocked start.
  if (code == EROFS || code == EACCES) {
    fs::path lock_file = bundle_folder(install_dir) / kGameLockName;
    std::error_code ec;
    // symlink_status: a dangling link named like the lock file still counts as one.
    if (!fs::exists(fs::symlink_status(lock_file, ec))) return std::optional<InstallLock>();
  }
  return std::unexpected(taken.error());
}

}  // namespace kel::macos_install
