#pragma once
// File-system helpers shared by the engine and the launcher: every file reaches
// its final name complete, and read-only leftovers never block an update.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "patchcore/error.hpp"

namespace patchcore {

// Renames `source` over `destination`, then repairs the name's letter case on
// file systems that ignore case (an old "data.bin" becomes "Data.bin").
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

// replace_file for the entry `name` (one component) of the open folder
// `dir_fd`: the rename lands in that folder itself, whatever links appear on
// its path meanwhile.
[[nodiscard]] std::expected<void, IoError> replace_file_at(const std::filesystem::path& source, int dir_fd,
                                                           const std::string& name);

// Adds owner-write to a regular file nobody may write; a missing path is fine;
// directories and symbolic links are left alone.
[[nodiscard]] std::expected<void, IoError> make_writable(const std::filesystem::path& path);
// make_writable for the entry `name` of the open folder `dir_fd`.
[[nodiscard]] std::expected<void, IoError> make_writable_at(int dir_fd, const std::string& name);

// Forces the content of the open file (and the size needed to read it back)
// to the disk: called before the rename that gives a file its final name, so a
// power cut leaves the old file or the complete new one, never an empty one.
[[nodiscard]] std::expected<void, IoError> sync_data(int fd);

// Asks the kernel to start writing the open file's content to the disk now,
// without waiting for it: a later flush (sync_data, sync_file_system) then
// has less left to wait for. Best effort; it guarantees nothing by itself.
// With a length, only bytes [offset, offset + length) are started.
void start_write_back(int fd, std::uint64_t offset = 0, std::uint64_t length = 0);

// Forces the entries of directory `dir` (renames and removals in it) to the disk.
[[nodiscard]] std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);

// Forces everything written so far to the file system that holds `path` to the
// disk (file contents, renames, removals): one call before a record names a
// release instead of one per file and folder.
[[nodiscard]] std::expected<void, IoError> sync_file_system(const std::filesystem::path& path);

// When a written file's content is flushed. Each: before the rename that ends
// its write, for a file that takes its final name with that rename. Deferred:
// not at all, for a file staged for a later move into place; the code moving
// it calls sync_file_system once before the first such move, which costs one
// write-back for a whole release instead of one disk flush per file.
enum class FileFlush { Each, Deferred };

// Creates the folders between `root` and the last component of the relative
// path `rel` as real folders. A symbolic link where a folder belongs is removed
// (the link, never what it points to) and replaced by a new folder, so whatever
// is then written at root/rel stays below `root`; anything else that is not a
// folder fails with NotFound. `root` itself is taken as it is.
[[nodiscard]] std::expected<void, IoError> make_parents_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& rel);

// Whether every folder between `root` and the last component of `rel` exists
// as a real folder, without a symbolic link on the way.
[[nodiscard]] bool parents_are_real(const std::filesystem::path& root, const std::filesystem::path& rel);

// Reads a whole file; fails when it is larger than `max_bytes`.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes = std::size_t(1) << 30);

// Reads root/rel whole, like read_file, without following a symbolic link
// anywhere below `root`: every folder of `rel` must be a real folder and the
// file a regular file, else the error says why (ELOOP, ENOTDIR, EINVAL).
// `rel` is relative and has no "." or ".." component; `root` is taken as it is.
[[nodiscard]] std::expected<std::string, IoError> read_file_below(const std::filesystem::path& root,
                                                                 const std::filesystem::path& rel,
                                                                 std::size_t max_bytes);

// Writes all of `bytes` to the open descriptor, retrying short writes and EINTR.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// An open file descriptor, closed when the holder goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close error (a late write-back failure).
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// make_parents_below, returning the folder that holds the last component of
// `rel`, open: each folder is opened from the one before it without following
// a link, so what the caller then does through the descriptor stays below
// `root` even if a link is planted on the way meanwhile.
[[nodiscard]] std::expected<UniqueFd, IoError> open_parents_below(const std::filesystem::path& root,
                                                                  const std::filesystem::path& rel);

// Opens root/rel for reading the way read_file_below does (no symbolic link
// followed anywhere below `root`, a regular file only, ELOOP, ENOTDIR or
// EINVAL otherwise): for a change made through the descriptor (its mode) that
// must land on the game's own file.
[[nodiscard]] std::expected<UniqueFd, IoError> open_regular_below(const std::filesystem::path& root,
                                                                 const std::filesystem::path& rel);

// An exclusive advisory lock (flock) on an open file or folder, released when
// the holder goes away; the file itself stays on disk. Move-only.
class FileLock {
 public:
  // Holds nothing.
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Opens `path` with `open_flags` (O_CLOEXEC added; O_CREAT creates it 0600)
  // and takes the lock without waiting. A lock held elsewhere fails with an
  // IoError whose code is EWOULDBLOCK; other failures carry the OS error.
  [[nodiscard]] static std::expected<FileLock, IoError> try_take(const std::filesystem::path& path, int open_flags);
  // Takes the lock on a file the caller opened (any access mode) without
  // waiting; same failures as try_take. The descriptor is closed on failure.
  [[nodiscard]] static std::expected<FileLock, IoError> try_take(UniqueFd fd);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The locked descriptor, or -1 when nothing is held.
  int fd() const { return fd_.get(); }
  // Hands the descriptor to the caller, who then holds the lock until it closes
  // it; this object holds nothing afterwards.
  int release() { return fd_.release(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void unlock();

  UniqueFd fd_;
};

// Creates `path` as a new, empty file open for writing (permissions 0666 before
// the umask). A file or symbolic link already at that name is removed first,
// the link itself and never its target, so a planted link cannot redirect the
// write.
[[nodiscard]] std::expected<UniqueFd, IoError> create_fresh(const std::filesystem::path& path);

// What TempFile::commit forces to the disk before the rename.
enum class CommitFlush {
  // fsync: content, size and attributes such as the mode; for records,
  // documents and served files, written one at a time.
  Everything,
  // fdatasync: content and size; for game files written with FileFlush::Each.
  Data,
  // Nothing: the caller flushes the file system (sync_file_system) after the
  // last write and before the rename that matters, or the file is thrown away.
  None,
  // Nothing waited for, but the write-back starts now (start_write_back): for
  // a staged file (FileFlush::Deferred), so the disk works while the rest of
  // the update downloads and the one flush before the move into place has
  // little left to do.
  WriteBack,
};

// The commit flush of a file written with `flush`.
[[nodiscard]] constexpr CommitFlush commit_flush(FileFlush flush) {
  return flush == FileFlush::Each ? CommitFlush::Data : CommitFlush::WriteBack;
}

// The fixed temporary name of a write of `path`: path + ".tmp".
[[nodiscard]] std::filesystem::path tmp_path(const std::filesystem::path& path);

// A new file under a temporary name beside its target: written through fd(),
// then flushed and renamed over the target by commit, so the target is old or
// new after a failure or a power cut, never partly written. Dropped before
// commit, the temporary is removed. A writer that only takes a path (libzip)
// may replace the file at path() after close(). Move-only; one thread at a time.
class TempFile {
 public:
  // Creates ".{target's file name}.XXXXXX" (random characters) in the
  // target's folder with permissions `mode` whatever the umask: a name no other
  // writer picks, hidden from mirrors and listings that skip dot files.
  [[nodiscard]] static std::expected<TempFile, IoError> create_beside(const std::filesystem::path& target,
                                                                      mode_t mode);
  // Creates `path` as a new, empty file as create_fresh does (0666 before the
  // umask; a file or link at that name is removed first): for a fixed name that
  // the code sweeping leftovers knows, such as tmp_path(target).
  [[nodiscard]] static std::expected<TempFile, IoError> create_at(std::filesystem::path path);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  // The descriptor to write through; -1 once closed.
  int fd() const { return fd_.get(); }
  // The temporary name; empty once committed.
  const std::filesystem::path& path() const { return path_; }

  // Closes the file without flushing it; it keeps its temporary name until
  // commit and is still removed when dropped before that.
  [[nodiscard]] std::expected<void, IoError> close();
  // Forces the file to the disk as `flush` says (a closed file only with
  // None), closes it and renames it over `target`. On failure `target` is
  // untouched and the temporary goes when this object is dropped.
  [[nodiscard]] std::expected<void, IoError> commit(const std::filesystem::path& target, CommitFlush flush);

 private:
  TempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  [[nodiscard]] std::expected<void, IoError> sync(CommitFlush how) const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Writes `bytes` to tmp_path(path), flushes it to disk, renames it over `path`
// and flushes the folder, so the new name survives a power cut too.
// On failure the temporary is removed and `path` keeps its old content.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace patchcore
