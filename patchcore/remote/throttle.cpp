#include "patchcore/remote/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

namespace patchcore {

using Clock = std::chrono::steady_clock;

// A pause is slept in slices this long, so a new limit or a stop reaches a
// paused reader soon.
constexpr milliseconds kPauseSlice{50};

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

void SharedBucket::set_rate(double bytes_per_second, Clock::time_point now) {
  std::lock_guard lock(mutex);
  bucket = TokenBucket::per_second(bytes_per_second, now);
  ++generation;
}

std::expected<std::size_t, IoError> Throttled::read(std::span<char> buffer) {
  if (cancel_ && cancel_->requested()) return std::unexpected(IoError(IoKind::Other, std::string(kTransferStopped)));
  if (!bucket_) return inner_.read(buffer);
  std::size_t allowance = buffer.size();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(bucket_->mutex);
    if (bucket_->bucket.rate > 0) allowance = bucket_->bucket.allowance(buffer.size());
    generation = bucket_->generation;
  }
  auto got = inner_.read(buffer.first(allowance));
  if (!got || *got == 0) return got;
  milliseconds pause{0};
  {
    std::lock_guard lock(bucket_->mutex);
    // Bytes read under a limit that changed meanwhile belong to the old one.
    if (bucket_->bucket.rate > 0 && bucket_->generation == generation) {
      pause = bucket_->bucket.account(*got, Clock::now());
    }
  }
  if (pause.count() > 0) sleep(pause, generation);
  return got;
}

void Throttled::sleep(milliseconds pause, std::uint64_t generation) const {
  const auto deadline = Clock::now() + pause;
  while (!(cancel_ && cancel_->requested())) {
    {
      std::lock_guard lock(bucket_->mutex);
      if (bucket_->generation != generation) return;
    }
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPauseSlice, deadline - now));
  }
}

}  // namespace patchcore
