#pragma once
// A small file system of its own (tmpfs) mounted on a folder, to see what
// writers do when the disk fills up. Mounting needs root (CAP_SYS_ADMIN);
// where it is refused, tests skip.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace kel::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages) on the existing,
  // empty folder `at`; nothing when this process may not mount.
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& at, std::uint64_t bytes);
  // Unmounts, lazily if something still holds a file open (a child process
  // the test already killed may not be reaped yet).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Bytes still free.
  std::uint64_t free_bytes() const;

 private:
  explicit SmallDisk(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kel::test
