#pragma once
// Waiting for a condition another thread or process brings about, with a
// time-out that only a real hang reaches.

#include <time.h>

#include <chrono>

namespace kel::test {

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts = {0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace kel::test
