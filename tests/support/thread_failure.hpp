#pragma once
// Makes the system refuse new threads, as it does when a process reaches its
// thread limit: while a ThreadStartFailure is alive, every thread start after
// the first `allowed` ones fails with EAGAIN. Works by standing in for
// pthread_create in the test executable; only threads started while armed count.

#include <cstddef>

namespace kel::test {

class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(std::size_t allowed);
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

  // How many thread starts were refused so far.
  std::size_t refused() const;
};

}  // namespace kel::test
