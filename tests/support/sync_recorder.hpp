#pragma once
// Checks, for the files below one folder, the order of writes, flushes and
// renames that survival of a power cut needs: the test executable stands in for
// write, pwrite, rename, renameat, unlink, unlinkat, fsync, fdatasync and syncfs while a
// SyncRecorder is alive and notes what each call did to the files below its
// folder. What a power cut would lose is what was written, renamed or removed
// but not yet flushed.
//
// The rules checked (the engine's staging folder "launcher_cache" is exempt as
// a destination: its files are thrown away after a crash):
//   - a file's content is flushed before the rename that gives it its name
//     outside the staging folder: by an fsync or fdatasync of the file after its
//     last write, or by a syncfs that began after its last write (a staged file
//     keeps what it had when it moves in);
//   - "version.ini" is renamed into place only when every earlier rename and
//     removal is flushed;
//   - nothing is left unflushed when the work is done.
// Content written by other means (mmap, copy_file_range) is not seen. While a
// recorder is alive, a forked child must exec without writing first.

#include <filesystem>
#include <string>
#include <vector>

namespace kel::test {

class SyncRecorder {
 public:
  // Starts recording the calls that concern files below `root` (one recorder at a time).
  explicit SyncRecorder(std::filesystem::path root);
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  // Paths (relative to root) that got their name from a file never flushed.
  std::vector<std::string> unflushed_renames() const;
  // One entry per "version.ini" put in place while a rename or removal before
  // it was not flushed: the path of the first such change.
  std::vector<std::string> early_records() const;
  // Renames and removals not flushed so far.
  std::vector<std::string> pending() const;
  // Renames seen below root outside the staging folder (to tell the check ran).
  std::size_t renames() const;
};

// Expects of a job that renamed files into place and wrote "version.ini" (at
// least two renames, so the check saw the work) that it broke none of the rules
// above and left nothing unflushed.
void expect_durable_job(const SyncRecorder& recorder);

}  // namespace kel::test
