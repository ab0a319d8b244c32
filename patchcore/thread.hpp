#pragma once
// Worker threads. Every thread our programs start goes through these, so the
// rule for a thread that cannot be started is decided in one place.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace patchcore {

// Starts `body` on a thread joined when the result goes away. Failing to start
// one is fatal ("failed to spawn thread"): no service works without its workers.
template <class F>
std::jthread start_thread(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// Starts `body` on a thread that is never joined; it ends on its own or with
// the process. Failing to start it is fatal, as for start_thread.
template <class F>
void spawn_detached(F&& body) {
  start_thread(std::forward<F>(body)).detach();
}

// Like spawn_detached, for work that may be skipped: false when no thread
// could be started (and `body` never runs).
template <class F>
bool try_spawn_detached(F&& body) {
  try {
    std::jthread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace patchcore
