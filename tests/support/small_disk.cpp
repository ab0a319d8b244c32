/*
 * Mounts a size-limited tmpfs, reports its free space and unmounts it on destruction.
 */
#include "tests/support/small_disk.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <string>

namespace kel::test {

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::filesystem::path& at, std::uint64_t bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<SmallDisk>(new SmallDisk(at));
}

SmallDisk::~SmallDisk() {
  if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(path_.c_str(), &st) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes, hence the product.
  return std::uint64_t(st.f_bavail) * st.f_frsize;
}

}  // namespace kel::test
