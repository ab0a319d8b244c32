#pragma once
// File-system helpers shared by the engine and the launcher: every file reaches
// its final name complete, and read-only leftovers never block an update.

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

// Adds owner-write to a regular file nobody may write; a missing path is fine;
// directories and symbolic links are left alone.
[[nodiscard]] std::expected<void, IoError> make_writable(const std::filesystem::path& path);

// Writes `bytes` to path + ".tmp", flushes it to disk and renames it over `path`.
// On failure the temporary is removed and `path` keeps its old content.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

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

// Creates `path` as a new, empty file open for writing (permissions 0666 before
// the umask). A file or symbolic link already at that name is removed first,
// the link itself and never its target, so a planted link cannot redirect the
// write.
[[nodiscard]] std::expected<UniqueFd, IoError> create_fresh(const std::filesystem::path& path);

}  // namespace patchcore
