#pragma once
// Worker threads of the launcher's services. Failing to start one is fatal:
// the launcher cannot work without its workers.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace kel {

// Starts `body` on a thread joined when the result goes away.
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
// the process.
template <class F>
void spawn_detached(F&& body) {
  start_thread(std::forward<F>(body)).detach();
}

}  // namespace kel
