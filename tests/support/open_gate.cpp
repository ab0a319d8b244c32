#include "tests/support/open_gate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kel::test {

std::unique_ptr<OpenGate> OpenGate::close_on(const std::filesystem::path& file) {
  // The default action of the kernel's notice would end the test.
  ::signal(SIGIO, SIG_IGN);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<OpenGate>(new OpenGate(fd));
}

OpenGate::~OpenGate() {
  open();
  ::close(fd_);
}

bool OpenGate::knocked() const {
  // While an open waits the lease is being broken down to a read lease (or
  // gone once the break time ran out), so it no longer reads as a write lease.
  return ::fcntl(fd_, F_GETLEASE) != F_WRLCK;
}

void OpenGate::open() { ::fcntl(fd_, F_SETLEASE, F_UNLCK); }

}  // namespace kel::test
