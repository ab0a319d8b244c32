#pragma once
// A hand-driven monotonic clock for code that takes its time source as a
// function: tests move it forward explicitly instead of sleeping.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace kel::test {

class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The current fake time. Safe from any thread.
  time_point now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(state_->mutex);
    state_->now += by;
  }
  // A time source reading this clock; it stays valid after the FakeClock is gone.
  std::function<time_point()> source() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      return state->now;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    time_point now{std::chrono::hours(1)};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kel::test
