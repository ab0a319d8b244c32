#include "patchcore/fsutil.hpp"

#include "patchcore/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace patchcore {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> last_errno() { return std::unexpected(IoError::from_errno(errno)); }

// A file system that cannot flush a file or folder (EINVAL) has nothing to
// offer beyond the rename itself; that is not the write's failure.
bool unsupported(int err) { return err == EINVAL; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_errno();
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> replace_file(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) return last_errno();
  fs::path parent = destination.parent_path();
  fs::path name = destination.filename();
  if (name.empty()) return {};
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  std::optional<fs::path> case_twin;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry == name.string()) return {};
    if (!case_twin && equals_ascii_ci(entry, name.string())) case_twin = it->path();
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (case_twin && ::rename(case_twin->c_str(), destination.c_str()) != 0) return last_errno();
  return {};
}

std::expected<void, IoError> make_writable(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_errno();
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0200) != 0) return last_errno();
  }
  return {};
}

std::expected<void, IoError> sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    if (unsupported(errno)) return {};
    return last_errno();
  }
  return {};
}

namespace {

std::expected<UniqueFd, IoError> open_for_sync(const fs::path& path) {
  const fs::path& where = path.empty() ? fs::path(".") : path;
  UniqueFd fd(::open(where.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_errno();
  return fd;
}

}  // namespace

std::expected<void, IoError> sync_dir(const fs::path& dir) {
  UniqueFd fd = PC_TRY(open_for_sync(dir));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    if (unsupported(errno)) return {};
    return last_errno();
  }
  return {};
}

std::expected<void, IoError> sync_file_system(const fs::path& path) {
  UniqueFd fd = PC_TRY(open_for_sync(path));
  if (::syncfs(fd.get()) != 0) return last_errno();
  return {};
}

fs::path tmp_path(const fs::path& path) {
  fs::path result = path;
  result += ".tmp";
  return result;
}

std::expected<TempFile, IoError> TempFile::create_beside(const fs::path& target, mode_t mode) {
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string pattern = (target.parent_path() / name).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return last_errno();
  TempFile temp(std::move(fd), std::move(pattern));
  // mkostemp makes the file private, whatever `mode` asks for.
  if (::fchmod(temp.fd(), mode) != 0) return last_errno();
  return temp;
}

std::expected<TempFile, IoError> TempFile::create_at(fs::path path) {
  UniqueFd fd = PC_TRY(create_fresh(path));
  return TempFile(std::move(fd), std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, fs::path())) {}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, IoError> TempFile::close() { return fd_.close(); }

std::expected<void, IoError> TempFile::sync(CommitFlush how) const {
  switch (how) {
    case CommitFlush::Everything:
      if (::fsync(fd_.get()) != 0) return last_errno();
      return {};
    case CommitFlush::Data:
      return sync_data(fd_.get());
    case CommitFlush::None:
      return {};
  }
  return {};
}

std::expected<void, IoError> TempFile::commit(const fs::path& target, CommitFlush flush) {
  PC_TRY(sync(flush));
  PC_TRY(close());
  if (::rename(path_.c_str(), target.c_str()) != 0) return last_errno();
  path_.clear();
  return {};
}

std::expected<void, IoError> write_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path temp_name = tmp_path(path);
  PC_TRY(make_writable(path));
  PC_TRY(make_writable(temp_name));
  TempFile temp = PC_TRY(TempFile::create_at(temp_name));
  PC_TRY(write_all(temp.fd(), bytes));
  PC_TRY(temp.commit(path, CommitFlush::Everything));
  return sync_dir(path.parent_path());
}

std::expected<void, IoError> make_parents_below(const fs::path& root, const fs::path& rel) {
  fs::path folder = root;
  for (const fs::path& part : rel.parent_path()) {
    folder /= part;
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
      if (::unlink(folder.c_str()) != 0 && errno != ENOENT) return last_errno();
    } else if (errno != ENOENT) {
      return last_errno();
    }
    if (::mkdir(folder.c_str(), 0777) != 0) {
      // Another writer may have made the same folder meanwhile; a link made
      // meanwhile is not accepted.
      if (errno != EEXIST || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return last_errno();
    }
  }
  return {};
}

bool parents_are_real(const fs::path& root, const fs::path& rel) {
  fs::path folder = root;
  for (const fs::path& part : rel.parent_path()) {
    folder /= part;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::expected<UniqueFd, IoError> create_fresh(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // A folder at that name is left for open() to report.
    if (errno != EISDIR && errno != EPERM) return last_errno();
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return last_errno();
  return fd;
}

namespace {

// Reads the open file to its end; fails when it holds more than `max_bytes`.
std::expected<std::string, IoError> read_open_file(const UniqueFd& fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(IoError(IoKind::InvalidData, "arquivo maior que o limite de " + std::to_string(max_bytes) + " bytes"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, IoError> read_file(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_errno();
  return read_open_file(fd, max_bytes);
}

std::expected<UniqueFd, IoError> open_regular_below(const fs::path& root, const fs::path& rel) {
  // Each step opens one name relative to the folder opened before, so a link
  // planted anywhere below `root`, even while this runs, is refused (ELOOP or
  // ENOTDIR) instead of followed.
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_errno();
  for (const fs::path& part : rel.parent_path()) {
    if (part == ".." || part == "." || part == "/") return std::unexpected(IoError::from_errno(EINVAL));
    UniqueFd next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return last_errno();
    folder = std::move(next);
  }
  const fs::path name = rel.filename();
  if (name.empty() || name == ".." || name == ".") return std::unexpected(IoError::from_errno(EINVAL));
  // Non-blocking: a planted pipe must not hold the reader up before the type check.
  UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return last_errno();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_errno();
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  return fd;
}

std::expected<std::string, IoError> read_file_below(const fs::path& root, const fs::path& rel,
                                                    std::size_t max_bytes) {
  UniqueFd fd = PC_TRY(open_regular_below(root, rel));
  return read_open_file(fd, max_bytes);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  // Closing would release it too, unless a child inherited a copy of the descriptor.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_ = UniqueFd();
}

std::expected<FileLock, IoError> FileLock::try_take(const std::filesystem::path& path, int open_flags) {
  UniqueFd fd(::open(path.c_str(), open_flags | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return try_take(std::move(fd));
}

std::expected<FileLock, IoError> FileLock::try_take(UniqueFd fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace patchcore
