#pragma once
// Worker threads. Every thread our programs start comes from spawn_thread, so
// what happens when the system cannot start one is decided in one place: the
// failure is a value and the body never runs. The other starters only name
// what their callers do with that value.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "patchcore/error.hpp"

namespace patchcore {

// Starts `body` on a new thread, joined when the result goes away. A thread the
// system cannot start (too many threads, no memory for a stack) is Other
// "failed to spawn thread: {reason}" instead of an exception, so a step that
// runs threads can stop the ones it already started and fail like any other step.
template <class F>
[[nodiscard]] Result<std::jthread> spawn_thread(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(PatchError::other("failed to spawn thread: " + e.code().message()));
  }
}

// spawn_thread for a thread no service works without: its failure ends the
// process, with the error's text on the standard error.
template <class F>
std::jthread start_thread(F&& body) {
  auto thread = spawn_thread(std::forward<F>(body));
  if (!thread) {
    std::fprintf(stderr, "%s\n", thread.error().detail().c_str());
    std::abort();
  }
  return std::move(*thread);
}

// start_thread for a thread that is never joined; it ends on its own or with
// the process.
template <class F>
void spawn_detached(F&& body) {
  start_thread(std::forward<F>(body)).detach();
}

// spawn_thread for detached work that may be skipped: false when no thread
// could be started (and `body` never runs).
template <class F>
bool try_spawn_detached(F&& body) {
  auto thread = spawn_thread(std::forward<F>(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace patchcore
