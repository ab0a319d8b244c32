#pragma once
// The mirror remote of the launcher: an ordered list of mirror base URLs tried
// with retries and back-off, downloads split into parallel ranges, and queues
// of small requests sent ahead on one connection.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/remote/agent.hpp"
#include "patchcore/remote/mirrors.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/remote/throttle.hpp"

namespace patchcore {

// The Remote of the launcher: an ordered list of mirror base URLs, tried with a
// fixed number of attempts each and growing back-off, the mirror that answered
// last first. Safe to use from many threads at once; set_quick_latest and
// set_rate_limit are meant to be called right after construction.
class HttpRemote final : public Remote {
 public:
  using Delays = std::array<milliseconds, 3>;

  // Idle time-out 30 s, back-off 0.5 s, 1 s, 2 s, sharing PREFERRED().
  HttpRemote(std::vector<std::string> bases, std::string user_agent);
  // Chosen time-outs and back-off (tests shorten the back-off and stretch the
  // time-outs beyond what a loaded machine reaches), with a remembered mirror
  // of its own.
  [[nodiscard]] static std::unique_ptr<HttpRemote> with_timings(std::vector<std::string> bases,
                                                                std::string user_agent, milliseconds idle,
                                                                Delays delays,
                                                                milliseconds head_timeout = milliseconds(30'000));

  // true: "latest.json" goes through an agent with a 5 s connect time-out and
  // gets 2 attempts per mirror; false drops that agent.
  void set_quick_latest(bool on);
  // A non-zero limit in KiB/s installs a fresh bucket (empty, shared by all
  // transfers of this remote); absent or 0 removes the limit.
  void set_rate_limit(std::optional<std::uint32_t> kib_per_second);
  // Whether fetch_to_sized may split large files into parallel ranges (default on).
  void set_parallel(bool on) { parallel_ = on; }

  // The bases in the order they are tried: the remembered one first.
  [[nodiscard]] std::vector<std::string> ordered_bases() const;

  Result<std::string> fetch(std::string_view rel, const ProgressFn& progress) override;
  Result<void> fetch_to(std::string_view rel, const std::filesystem::path& destination, std::uint64_t max_bytes,
                        const ProgressFn& progress) override;
  Result<std::string> fetch_range(std::string_view rel, std::uint64_t start, std::uint64_t length,
                                  std::uint64_t total) override;
  Result<void> fetch_to_sized(std::string_view rel, const std::filesystem::path& destination, std::uint64_t size,
                              const ProgressFn& progress) override;
  Result<bool> fetch_resumable(std::string_view rel, const std::filesystem::path& destination, std::uint64_t size,
                               std::uint64_t max_bytes, const ProgressFn& progress) override;
  Result<void> stream_range(std::string_view rel, std::uint64_t start, std::uint64_t length, std::uint64_t total,
                            const BodyConsumer& consume) override;
  // Requests go out ahead of their turn on one lane of the calling thread, at
  // most kQueueAhead bodies of at most kQueueAheadBytes together beyond the one
  // being read.
  std::unique_ptr<FetchQueue> open_queue() override;

  // An inclusive byte range and the size of the whole file, for the
  // "content-range" check.
  struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t total = 0;
  };
  // Consumes one good body; a Network error is retried, any other ends the loop.
  using Consumer = std::function<Result<void>(ByteReader& body, const ProgressFn& progress)>;
  // The offset of the first byte of the range the destination does not hold
  // yet (what the consumer wrote so far, counted from the start of the file).
  using NextStart = std::function<std::uint64_t()>;

  // Where the attempts of one request go: a lane (whose transfers may buffer
  // `body_limit` bytes), the mirror order chosen when the request first went
  // out (empty: chosen when the loop starts), and a request already started
  // for the first attempt on the first of them.
  struct Via {
    HttpLane* lane = nullptr;
    std::uint64_t body_limit = 0;
    std::vector<std::string> bases;
    std::optional<HttpRequest> lead;
  };

  // The request loop shared by all operations: mirror order, attempts,
  // back-off, status rules, range validation and throttling. `progress` is
  // corrected so retries never report bytes twice. Stops with Other "pedaco
  // cancelado" when `cancel` is set.
  //
  // With `whole` given, the request continues an unfinished download: it asks
  // for everything from range->start on (no Range header at 0; range->total is
  // the size when known, else 0) and accepts a 206 for exactly that or a 200
  // with the whole body, setting *whole accordingly before consuming. A 416
  // (the file is shorter than the piece) makes the next attempt ask for the
  // whole file.
  //
  // With `next_start` given (and a range), an attempt after a broken one
  // continues the body where the consumer stopped instead of asking for the
  // range again: a cut connection costs no byte twice. A mirror that ignores
  // the range then answers as for a first attempt (the whole body for an
  // open range, "leitura parcial recusada" for a closed one).
  [[nodiscard]] Result<void> get_range_until(std::string_view rel, std::optional<ByteRange> range,
                                             const std::atomic<bool>* cancel, const ProgressFn& progress,
                                             const Consumer& consume, bool* whole = nullptr, Via* via = nullptr,
                                             const NextStart& next_start = {});

  // One streamed GET (of `range` when given) through the request loop: the
  // consumer sees read errors as Network, more than `max_bytes` as Other
  // "resposta maior que {max_bytes} bytes: {rel}", and the bytes it reads are
  // reported to `progress`. What it leaves of a short body is read and dropped,
  // so the connection stays usable.
  [[nodiscard]] Result<void> stream_body(std::string_view rel, std::optional<ByteRange> range, std::uint64_t max_bytes,
                                         const ProgressFn& progress, const BodyConsumer& consume, Via* via = nullptr);
  // A Via on `lane` whose first attempt at `rel` on the first mirror is started now.
  [[nodiscard]] Via lead_on(HttpLane& lane, std::string_view rel, std::uint64_t max_bytes) const;

  // Downloads `size` bytes as `parts` parallel ranges into one preallocated
  // ".part" file, renamed over `destination` when all arrived; falls back to
  // one stream when the server ignores ranges.
  // With `reused` given, the download is resumable: the parts continue what
  // the ".part.map" record says an earlier call wrote, the record is kept up to
  // date, and the piece is kept on failure; *reused tells whether earlier bytes
  // were used.
  [[nodiscard]] Result<void> fetch_parts(std::string_view rel, const std::filesystem::path& destination,
                                         std::uint64_t size, std::uint32_t parts, const ProgressFn& progress,
                                         bool* reused = nullptr);

 private:
  HttpRemote(std::vector<std::string> bases, std::string user_agent, milliseconds idle, milliseconds head_timeout,
             Delays delays, std::shared_ptr<PreferredMirror> preferred);

  std::shared_ptr<SharedBucket> limiter() const;
  bool wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const;

  std::vector<std::string> bases_;
  std::string user_agent_;
  Delays delays_;
  milliseconds idle_;
  milliseconds head_timeout_;
  std::shared_ptr<PreferredMirror> preferred_;
  HttpAgent agent_;
  std::optional<HttpAgent> quick_;
  mutable std::mutex limiter_mutex_;
  std::shared_ptr<SharedBucket> limiter_;
  bool parallel_ = true;
};

// The number of parallel parts for a file of `size` bytes: 1 below 4 MiB,
// size / 4 MiB below 32 MiB, else 8.
[[nodiscard]] std::uint32_t part_count(std::uint64_t size);

}  // namespace patchcore
