/*
 * Replaces readdir for the whole program and makes it fail for one chosen folder. FailingDirReads
 * fills a single shared record, which the replacement consults on each call before passing on to
 * the C library.
 */
#include "tests/support/dir_read_fault.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace kel::test {
namespace {

struct Fault {
  std::atomic<bool> active{false};
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t entries_before = 0;
  std::atomic<std::size_t> read{0};
  std::atomic<std::size_t> failed{0};
};

Fault& fault() {
  static Fault f;
  return f;
}

bool is_faulty(DIR* dir) {
  Fault& f = fault();
  if (!f.active.load()) return false;
  struct stat st {};
  // Compares device and inode, so the folder matches however its path was spelled.
  return ::fstat(::dirfd(dir), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
}

}  // namespace

FailingDirReads::FailingDirReads(const std::filesystem::path& folder, std::size_t entries_before) {
  struct stat st {};
  ::stat(folder.c_str(), &st);
  Fault& f = fault();
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.entries_before = entries_before;
  f.read = 0;
  f.failed = 0;
  // Set last, so a reader that sees it active also sees the settings above.
  f.active = true;
}

FailingDirReads::~FailingDirReads() { fault().active = false; }

std::size_t FailingDirReads::failures() const { return fault().failed.load(); }

}  // namespace kel::test

// The interposed reader: this program's definition comes before the C
// library's, which it calls for every other folder.
extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (kel::test::is_faulty(dir)) {
    auto& f = kel::test::fault();
    // fetch_add returns the old count: with entries_before 2, reads 0 and 1 pass and the third
    // fails.
    if (f.read.fetch_add(1) >= f.entries_before) {
      f.failed.fetch_add(1);
      // readdir returns null at the end too; only errno marks an error.
      errno = EIO;
      return nullptr;
    }
  }
  return real(dir);
}
