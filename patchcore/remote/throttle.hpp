#pragma once
// The download rate limit: a token bucket shared by every transfer of one
// remote, and the reader that pays into it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>

#include "patchcore/error.hpp"
#include "patchcore/remote/remote.hpp"

namespace patchcore {

using std::chrono::milliseconds;

// Download rate limit in bytes per second with one second of burst. Tokens
// start at 0 and may go negative (debt), so the first read already pays.
struct TokenBucket {
  double rate = 0;
  double capacity = 0;
  double tokens = 0;
  std::chrono::steady_clock::time_point last;

  static TokenBucket per_second(double rate, std::chrono::steady_clock::time_point now);
  // How many bytes the next read may ask for: max(rate / 8, 4096), at most `buffer_len`.
  std::size_t allowance(std::size_t buffer_len) const;
  // Pays for `bytes` read at `now`; returns the pause the reader must sleep
  // (0 when no debt), rounded to the nearest millisecond.
  milliseconds account(std::size_t bytes, std::chrono::steady_clock::time_point now);
};

// A TokenBucket behind its mutex, shared by every transfer of one remote.
struct SharedBucket {
  std::mutex mutex;
  TokenBucket bucket;
};

// Reads `inner` paced by `bucket` (a plain pass-through without one). The
// bucket's lock is held only for the arithmetic; pauses are slept outside it.
class Throttled final : public ByteReader {
 public:
  Throttled(ByteReader& inner, std::shared_ptr<SharedBucket> bucket)
      : inner_(inner), bucket_(std::move(bucket)) {}
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  ByteReader& inner_;
  std::shared_ptr<SharedBucket> bucket_;
};

}  // namespace patchcore
