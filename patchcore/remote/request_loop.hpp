#pragma once
// The request loop behind HttpRemote: mirror order, attempts, back-off, status
// rules, range checks and throttling for one request at a time. Only the
// sources of HttpRemote include this header; the engine's users go through the
// Remote interface.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/remote/agent.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/remote/mirrors.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/remote/throttle.hpp"

namespace patchcore {

// An inclusive byte range and the size of the whole file, for the
// "content-range" check.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
};

// Where the attempts of one request go: a lane (whose transfers may buffer
// `body_limit` bytes), the mirror order chosen when the request first went
// out (empty: chosen when the loop starts), and a request already started for
// the first attempt on the first of them.
struct Via {
  HttpLane* lane = nullptr;
  std::uint64_t body_limit = 0;
  std::vector<std::string> bases;
  std::optional<HttpRequest> lead;
};

// One good answer, as the consumer of an attempt sees it.
struct Answer {
  // The body, paced by the remote's rate limit.
  ByteReader& body;
  // Takes the bytes the consumer read; corrected so retries never report
  // bytes twice.
  const ProgressFn& progress;
  // Where in the file the body's first byte belongs (0 for a whole body).
  std::uint64_t offset = 0;
};

// Consumes one good body; a Network error is retried, any other ends the loop.
using Consumer = std::function<Result<void>(const Answer& answer)>;

// The offset of the first byte of the range the destination does not hold yet
// (what the consumer wrote so far, counted from the start of the file).
using NextStart = std::function<std::uint64_t()>;

// What one request through the loop asks for, besides its path.
struct Request {
  // Only these bytes; none: the whole file.
  std::optional<ByteRange> range = {};
  // true (with a range): the request continues an unfinished download. It
  // asks for everything from range->start on (no Range header at 0;
  // range->total is the size when known, else 0) and accepts a 206 for
  // exactly that or a 200 with the whole body. A 416 (the file is shorter than
  // the piece) makes the next attempt ask for the whole file.
  bool to_end = false;
  // Set: the loop stops with part_cancelled() before its next attempt.
  const std::atomic<bool>* cancel = nullptr;
  // Given (with a range): an attempt after a broken one continues the body
  // where the consumer stopped instead of asking for the range again, so a cut
  // connection costs no byte twice. A mirror that ignores the range then
  // answers as for a first attempt (the whole body for an open range,
  // range_refused for a closed one).
  NextStart next_start = {};
  // Set: the lane and mirror order of a request started ahead.
  Via* via = nullptr;
};

// The mirrors of one HttpRemote and the agents that reach them. Safe to use
// from many threads at once; set_quick_latest and set_cancel are meant to be
// called before the first request, set_rate_limit at any time.
class RequestLoop {
 public:
  struct Timings {
    milliseconds idle;
    milliseconds head_timeout;
    HttpRemote::Delays delays;
  };

  RequestLoop(std::vector<std::string> bases, std::string user_agent, Timings timings,
              std::shared_ptr<PreferredMirror> preferred);

  // true: "latest.json" goes through an agent with a 5 s connect time-out and
  // gets 2 attempts per mirror; false drops that agent.
  void set_quick_latest(bool on);
  // A non-zero limit in KiB/s starts a fresh bucket (empty, shared by all
  // transfers); absent or 0 removes the limit. Transfers already running
  // follow at their next read, readers pausing for the old limit within 50 ms.
  void set_rate_limit(std::optional<std::uint32_t> kib_per_second);
  // Once `token` asks to stop, every transfer fails at its next wait or read
  // and run() ends with Cancelled instead of trying again.
  void set_cancel(std::shared_ptr<const CancelToken> token);

  // The bases in the order they are tried: the remembered one first.
  [[nodiscard]] std::vector<std::string> ordered_bases() const;

  // Runs `request` for `rel` until a consumer succeeds: every mirror in turn,
  // a fixed number of attempts each with growing back-off. A 404 moves on to
  // the next mirror; when every mirror lacks the file the error is NotFound
  // naming their URLs. Otherwise the last error is returned; Cancelled once
  // the remote's token asks to stop.
  [[nodiscard]] Result<void> run(std::string_view rel, const Request& request, const ProgressFn& progress,
                                 const Consumer& consume);

  // One streamed GET (of `range` when given) through the loop: the consumer
  // sees read errors as Network, more than `max_bytes` as Other "resposta
  // maior que {max_bytes} bytes: {rel}", and the bytes it reads are reported
  // to `progress`. What it leaves of a short body is read and dropped, so the
  // connection stays usable.
  [[nodiscard]] Result<void> stream_body(std::string_view rel, std::optional<ByteRange> range,
                                         std::uint64_t max_bytes, const ProgressFn& progress,
                                         const BodyConsumer& consume, Via* via = nullptr);

  // A Via on `lane` whose first attempt at `rel` on the first mirror is started now.
  [[nodiscard]] Via lead_on(HttpLane& lane, std::string_view rel, std::uint64_t max_bytes) const;

 private:
  bool wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const;
  // Whether the remote's cancel token asks to stop.
  bool stopped() const { return cancel_ && cancel_->requested(); }
  HttpAgent make_agent(std::uint32_t connect_secs) const;

  std::vector<std::string> bases_;
  std::string user_agent_;
  Timings timings_;
  std::shared_ptr<PreferredMirror> preferred_;
  std::shared_ptr<const CancelToken> cancel_;
  HttpAgent agent_;
  std::optional<HttpAgent> quick_;
  // One bucket for the remote's life; its rate changes in place.
  const std::shared_ptr<SharedBucket> limiter_ = std::make_shared<SharedBucket>();
};

}  // namespace patchcore
