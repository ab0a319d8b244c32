#pragma once
// Makes listing one folder fail midway, as a failing disk does: while a
// FailingDirReads lives, reading that folder's entries in this process gives
// EIO once a number of entries have been read. The C library's readdir is
// interposed for it (the C++ library's folder iterators read through it).
// One at a time.

#include <cstddef>
#include <filesystem>

namespace kel::test {

class FailingDirReads {
 public:
  // Entries of `folder` (its "." and ".." count) after the first
  // `entries_before` fail to read.
  FailingDirReads(const std::filesystem::path& folder, std::size_t entries_before);
  ~FailingDirReads();
  FailingDirReads(const FailingDirReads&) = delete;
  FailingDirReads& operator=(const FailingDirReads&) = delete;

  // Reads that failed so far.
  std::size_t failures() const;
};

}  // namespace kel::test
