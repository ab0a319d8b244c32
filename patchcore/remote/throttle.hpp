#pragma once
// The download rate limit: a token bucket shared by every transfer of one
// remote, and the reader that pays into it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>

#include "patchcore/cancel.hpp"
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

// A TokenBucket behind its mutex, shared by every transfer of one remote. A
// rate of 0 is no limit.
struct SharedBucket {
  std::mutex mutex;
  TokenBucket bucket;
  // Counts the changes of the limit; a reader pausing for the old one stops
  // waiting when it moves.
  std::uint64_t generation = 0;

  // Changes the limit for every reader at once, those pausing included: a
  // fresh bucket at `bytes_per_second` (0: no limit), whatever debt the old
  // limit had run up forgiven. Any thread.
  void set_rate(double bytes_per_second, std::chrono::steady_clock::time_point now);
};

// Reads `inner` paced by `bucket` (a plain pass-through without one, or while
// its rate is 0). The bucket's lock is held only for the arithmetic; pauses
// are slept outside it, cut short when the limit changes. Once `cancel` asks
// to stop, a read fails with kTransferStopped, and a pause ends at once.
class Throttled final : public ByteReader {
 public:
  Throttled(ByteReader& inner, std::shared_ptr<SharedBucket> bucket, const CancelToken* cancel = nullptr)
      : inner_(inner), bucket_(std::move(bucket)), cancel_(cancel) {}
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  // Sleeps `pause` unless the limit changes (its generation moves from
  // `generation`) or a stop is asked for first.
  void sleep(milliseconds pause, std::uint64_t generation) const;

  ByteReader& inner_;
  std::shared_ptr<SharedBucket> bucket_;
  const CancelToken* cancel_;
};

}  // namespace patchcore
