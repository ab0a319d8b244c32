#pragma once
// Collects the events a launcher service sends to the page, from any thread,
// and lets a test wait for the ones it expects. Launcher tests only.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"

namespace kel::test {

class EventRecorder {
 public:
  // The sink to hand to a service; it stays valid after the recorder is gone,
  // so a detached worker that outlives a test never writes to freed memory.
  EventSink sink() const {
    return [state = state_](Event event) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(event));
      state->changed.notify_all();
    };
  }

  std::vector<Event> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  // The events of type T received so far, in order.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Event& event : events()) {
      if (const T* typed = event.get<T>()) out.push_back(*typed);
    }
    return out;
  }

  // Waits until `done` holds for the events received (a real hang fails it).
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return done(state_->events); });
  }

  // Waits for at least `count` events of type T.
  template <class T>
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return wait_until(
        [count](const std::vector<Event>& events) {
          std::size_t seen = 0;
          for (const Event& event : events) seen += event.get<T>() != nullptr;
          return seen >= count;
        },
        timeout);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kel::test
