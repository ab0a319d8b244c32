#include "patchcore/remote/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace patchcore {

using Clock = std::chrono::steady_clock;

TokenBucket TokenBucket::per_second(double rate, Clock::time_point now) {
  return TokenBucket{.rate = rate, .capacity = rate, .tokens = 0, .last = now};
}

std::size_t TokenBucket::allowance(std::size_t buffer_len) const {
  auto per_read = std::max<double>(std::floor(rate / 8), 4096);
  return static_cast<std::size_t>(std::min<double>(per_read, static_cast<double>(buffer_len)));
}

milliseconds TokenBucket::account(std::size_t bytes, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - last).count();
  if (elapsed < 0) elapsed = 0;
  tokens = std::min(tokens + elapsed * rate, capacity) - static_cast<double>(bytes);
  last = std::max(last, now);
  if (tokens >= 0) return milliseconds(0);
  return milliseconds(std::llround(-tokens / rate * 1000.0));
}

std::expected<std::size_t, IoError> Throttled::read(std::span<char> buffer) {
  if (!bucket_) return inner_.read(buffer);
  std::size_t allowance = 0;
  {
    std::lock_guard lock(bucket_->mutex);
    allowance = bucket_->bucket.allowance(buffer.size());
  }
  auto got = inner_.read(buffer.first(allowance));
  if (!got || *got == 0) return got;
  milliseconds pause{0};
  {
    std::lock_guard lock(bucket_->mutex);
    pause = bucket_->bucket.account(*got, Clock::now());
  }
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return got;
}

}  // namespace patchcore
