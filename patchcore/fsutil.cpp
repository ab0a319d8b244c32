#include "patchcore/fsutil.hpp"

#include "patchcore/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// Must run before any other call that can change errno. In a return statement the error is built
// before local UniqueFd objects are destroyed, so their close cannot alter it.
std::unexpected<IoError> last_errno() { return std::unexpected(IoError::from_errno(errno)); }

// A file system that cannot flush a file or folder (EINVAL) has nothing to
// offer beyond the rename itself; that is not the write's failure.
bool unsupported(int err) { return err == EINVAL; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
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
  // The member is cleared before closing, so the destructor cannot close the same number again,
  // even after an error. EINTR is not reported, and the close is not retried because the number
  // may already belong to another file.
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
    // A short write leaves the rest for the next pass: 4 of 10 bytes written leaves 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// `name` with the case of every ASCII letter swapped; `name` itself when it
// has no ASCII letter.
std::string swapped_case(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Whether the folder may hold `name` under another letter case: it finds the
// same file under the swapped-case name, as only a folder that ignores case
// does. One failed lookup on a file system that respects case.
bool may_keep_other_case(int dir_fd, const std::string& name) {
  const std::string swapped = swapped_case(name);
  if (swapped == name) return false;
  struct stat other;
  struct stat own;
  if (::fstatat(dir_fd, swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return other.st_dev == own.st_dev && other.st_ino == own.st_ino;
}

// In a folder that ignores case, a rename over "data.bin" keeps that name's
// letters; the entry is renamed once more to read exactly `name`.
std::expected<void, IoError> repair_name_case(int dir_fd, const std::string& name) {
  if (!may_keep_other_case(dir_fd, name)) return {};
  UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return last_errno();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing.get()), &::closedir);
  if (!dir) return last_errno();
  listing.release();  // closedir closes it
  std::optional<std::string> case_twin;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == name) return {};
    if (!case_twin && equals_ascii_ci(entry_name, name)) case_twin = std::string(entry_name);
  }
  if (errno != 0) return last_errno();
  if (case_twin && ::renameat(dir_fd, case_twin->c_str(), dir_fd, name.c_str()) != 0) return last_errno();
  return {};
}

}  // namespace

std::expected<void, IoError> replace_file_at(const fs::path& source, int dir_fd, const std::string& name) {
  if (::renameat(AT_FDCWD, source.c_str(), dir_fd, name.c_str()) != 0) return last_errno();
  return repair_name_case(dir_fd, name);
}

std::expected<void, IoError> replace_file(const fs::path& source, const fs::path& destination) {
  fs::path parent = destination.parent_path();
  const std::string name = destination.filename().string();
  if (name.empty()) {
    if (::rename(source.c_str(), destination.c_str()) != 0) return last_errno();
    return {};
  }
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return last_errno();
  return replace_file_at(source, dir.get(), name);
}

std::expected<void, IoError> make_writable(const fs::path& path) {
  return make_writable_at(AT_FDCWD, path.string());
}

std::expected<void, IoError> make_writable_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return last_errno();
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
    if (::fchmodat(dir_fd, name.c_str(), (st.st_mode & 07777) | 0200, 0) != 0) return last_errno();
  }
  return {};
}

void start_write_back(int fd, std::uint64_t offset, std::uint64_t length) {
  // Errors are of no concern here: the flush that must hold reports its own.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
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
  // An empty path, which parent_path() gives for a bare file name, means the current folder. The
  // reference keeps the temporary path alive until the function returns.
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
  // syncfs accepts any descriptor on the file system, so opening read-only is enough.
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
    case CommitFlush::WriteBack:
      start_write_back(fd_.get());
      return {};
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

namespace {

// Opens `name` in the open folder `parent` as a real folder: made when
// missing, and a symbolic link in its place removed (the link itself) and
// replaced by a new folder. Anything else that is not a folder fails with
// ENOTDIR.
std::expected<UniqueFd, IoError> open_real_folder(int parent, const fs::path& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(::openat(parent, name.c_str(), kFlags));
  if (folder) return folder;
  if (errno == ELOOP || errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_errno();
    if (!S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return last_errno();
  } else if (errno != ENOENT) {
    return last_errno();
  }
  // Another writer may make the same folder meanwhile (EEXIST); a link made
  // meanwhile is not accepted: the open below refuses it.
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return last_errno();
  folder = UniqueFd(::openat(parent, name.c_str(), kFlags));
  if (!folder) return last_errno();
  return folder;
}

}  // namespace

std::expected<UniqueFd, IoError> open_parents_below(const fs::path& root, const fs::path& rel) {
  UniqueFd folder(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_errno();
  for (const fs::path& part : rel.parent_path()) {
    if (part == ".." || part == "." || part == "/") return std::unexpected(IoError::from_errno(EINVAL));
    folder = PC_TRY(open_real_folder(folder.get(), part));
  }
  return folder;
}

std::expected<void, IoError> make_parents_below(const fs::path& root, const fs::path& rel) {
  if (rel.parent_path().empty()) return {};
  PC_TRY(open_parents_below(root, rel));
  return {};
}

bool parents_are_real(const fs::path& root, const fs::path& rel) {
  fs::path folder = root;
  for (const fs::path& part : rel.parent_path()) {
    folder /= part;
    struct stat st;
    // Any lstat failure counts as "not real", including a missing folder or denied access.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::expected<UniqueFd, IoError> create_fresh(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The usual case, a free name, costs one call; O_EXCL never opens what is
  // already there, a link included.
  UniqueFd fd(::open(path.c_str(), kFlags, 0666));
  if (fd) return fd;
  if (errno != EEXIST) return last_errno();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // A folder at that name is left for open() to report.
    if (errno != EISDIR && errno != EPERM) return last_errno();
  }
  fd = UniqueFd(::open(path.c_str(), kFlags, 0666));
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
    // The old lock is given up first, since overwriting fd_ would only close its descriptor.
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
