#pragma once
// Holds another process at the moment it opens one file, without any hook in
// that process: a write lease on the file makes the kernel keep every other
// open() of it waiting until the gate opens, or at most the system's lease
// break time (/proc/sys/fs/lease-break-time, 45 s unless changed), after which
// the open goes on by itself. Several gates in a row hold a process longer.
//
// Taking a lease needs the file's owner or CAP_LEASE and no other open
// descriptor of the file. The kernel tells the holder about a waiting open
// with SIGIO, which this helper ignores process-wide.

#include <filesystem>
#include <memory>

namespace kel::test {

class OpenGate {
 public:
  // Closes the gate on `file`; nothing when no lease can be taken here.
  static std::unique_ptr<OpenGate> close_on(const std::filesystem::path& file);
  // Opens the gate.
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Whether some process has tried to open the file since the gate closed
  // (it is waiting now, or waited until the lease break time ran out).
  bool knocked() const;
  // Lets the waiting open, and every later one, through.
  void open();

 private:
  explicit OpenGate(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kel::test
