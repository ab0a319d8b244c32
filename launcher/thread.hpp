#pragma once
// Worker threads of the launcher's services. They are never joined: each ends
// on its own or with the process.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace kel {

// Starts `body` on a detached thread; failing to start one is fatal.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace kel
