#include "launcher/macos_install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    unlock();
    target_ = std::move(other.target_);
    file_ = std::move(other.file_);
  }
  return *this;
}

InstallLock::~InstallLock() { unlock(); }

void InstallLock::unlock() {
  if (file_) ::flock(file_.get(), LOCK_UN);
}

std::expected<InstallLock, IoError> lock_named(const fs::path& folder, std::string_view name, const fs::path& target) {
  fs::path path = folder / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  patchcore::UniqueFd file(fd);
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(IoError(IoKind::Other, std::string(kLockBusyText), EWOULDBLOCK));
    return std::unexpected(IoError::from_errno(errno));
  }
  return InstallLock(target, std::move(file));
}

std::expected<InstallLock, IoError> lock(const fs::path& install_dir) {
  return lock_named(bundle_folder(install_dir), kGameLockName, install_dir);
}

std::expected<std::optional<InstallLock>, IoError> launch_lock(const fs::path& install_dir) {
  auto taken = lock(install_dir);
  if (taken) return std::optional<InstallLock>(std::move(*taken));
  int code = taken.error().code();
  if (code == EROFS || code == EACCES) {
    fs::path lock_file = bundle_folder(install_dir) / kGameLockName;
    std::error_code ec;
    // symlink_status: a dangling link named like the lock file still counts as one.
    if (!fs::exists(fs::symlink_status(lock_file, ec))) return std::optional<InstallLock>();
  }
  return std::unexpected(taken.error());
}

}  // namespace kel::macos_install
