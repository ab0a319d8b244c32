/*
 * Implements the mirror remote as a thin layer over one RequestLoop, which the setters configure
 * and each download passes through. Small bodies are gathered into a string, while larger files go
 * either to one stream or to parallel ranges, chosen by part_count and the parallel switch. Byte
 * ranges are checked against the total size before a request is made. A queue opened here borrows
 * the loop and keeps its own lane, so it must not outlive the remote and stays on one thread.
 */
#include "patchcore/remote/http_remote.hpp"

#include <algorithm>
#include <deque>

#include "patchcore/paths.hpp"
#include "patchcore/remote/mirrors.hpp"
#include "patchcore/remote/parts.hpp"
#include "patchcore/remote/request_loop.hpp"

namespace patchcore {
namespace {

// fetch and fetch_range bring at most this much in memory.
constexpr std::uint64_t kMaxBody = kMaxFetchBytes;
constexpr milliseconds kDefaultIdle{30'000};
constexpr milliseconds kDefaultHead{30'000};
constexpr HttpRemote::Delays kDefaultDelays{milliseconds(500), milliseconds(1000), milliseconds(2000)};

// The fetch queue of an HttpRemote: requests start on the lane as soon as
// they are queued, while the bodies already started stay within bounds.
class HttpQueue final : public FetchQueue {
 public:
  explicit HttpQueue(RequestLoop& loop) : loop_(loop) {}
  ~HttpQueue() override {
    // Requests started ahead are cancelled before the lane goes.
    queued_.clear();
  }

  void push(std::string rel, std::uint64_t max_bytes) override {
    // The entry goes in with an empty Via and unstarted; start_ahead then decides whether its
    // request can leave now or must wait for earlier entries to be popped.
    queued_.push_back({std::move(rel), max_bytes, {}, false});
    start_ahead();
  }

  Result<void> pop(const ProgressFn& progress, const BodyConsumer& consume) override {
    // The queue must not be empty. The entry is moved out so that its Via lives in this frame
    // until stream_body returns, whatever happens to the deque meanwhile.
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    // The body about to be read no longer counts as ahead, so its bytes are released before
    // start_ahead looks for room.
    if (next.started) started_bytes_ -= next.max_bytes;
    // An entry that is still waiting starts here, before start_ahead, so its request goes out on
    // the lane ahead of those queued behind it.
    if (!next.started) next.via = loop_.lead_on(lane_, next.rel, next.max_bytes);
    // The next bodies go out while this one is read.
    start_ahead();
    return loop_.stream_body(next.rel, std::nullopt, next.max_bytes, progress, consume, &next.via);
  }

  std::size_t size() const override { return queued_.size(); }

 private:
  // A request waiting its turn. Until started is true, via is empty and max_bytes is not part of
  // started_bytes_.
  struct Queued {
    std::string rel;
    std::uint64_t max_bytes;
    Via via;
    bool started;
  };

  // Walks from the front and stops at the first entry that does not fit, so the started entries
  // always form a prefix of the queue and requests leave in the order they were pushed.
  void start_ahead() {
    std::size_t started = 0;
    for (Queued& q : queued_) {
      if (started == kQueueAhead) return;
      if (!q.started) {
        // The byte bound is tested only when something is already started: a front entry larger
        // than the whole budget still goes out, alone. The declared max_bytes is counted, since
        // the real length is not known yet. With 3 MiB started and a 2 MiB entry next, 5 MiB is
        // held against the bound.
        if (started > 0 && started_bytes_ + q.max_bytes > kQueueAheadBytes) return;
        q.via = loop_.lead_on(lane_, q.rel, q.max_bytes);
        q.started = true;
        started_bytes_ += q.max_bytes;
      }
      ++started;
    }
  }

  RequestLoop& loop_;
  // Declared before queued_ so that it is destroyed after the requests that run on it.
  HttpLane lane_;
  std::deque<Queued> queued_;
  // Sum of max_bytes over the started entries still in queued_; start_ahead adds and pop
  // subtracts, and the two must stay paired.
  std::uint64_t started_bytes_ = 0;
};

}  // namespace

std::uint32_t part_count(std::uint64_t size) {
  constexpr std::uint64_t kPart = 4ull * 1024 * 1024;
  if (size < kPart) return 1;
  // Division rounds down, so a part is never smaller than 4 MiB: 7 MiB gives 1, 8 MiB gives 2 and
  // 31 MiB gives 7. From 32 MiB on the count stays at 8 and the parts grow instead.
  if (size < 8 * kPart) return static_cast<std::uint32_t>(size / kPart);
  return 8;
}

HttpRemote::HttpRemote(std::vector<std::string> bases, std::string user_agent)
    : HttpRemote(std::move(bases), std::move(user_agent), kDefaultIdle, kDefaultHead, kDefaultDelays, PREFERRED()) {}

HttpRemote::HttpRemote(std::vector<std::string> bases, std::string user_agent, milliseconds idle,
                       milliseconds head_timeout, Delays delays, std::shared_ptr<PreferredMirror> preferred)
    : loop_(std::make_unique<RequestLoop>(std::move(bases), std::move(user_agent),
                                          RequestLoop::Timings{.idle = idle, .head_timeout = head_timeout,
                                                               .delays = delays},
                                          std::move(preferred))) {}

// Defined here because the header only forward-declares RequestLoop, and the unique_ptr needs the
// complete type to delete it.
HttpRemote::~HttpRemote() = default;

std::unique_ptr<HttpRemote> HttpRemote::with_timings(std::vector<std::string> bases, std::string user_agent,
                                                     milliseconds idle, Delays delays, milliseconds head_timeout) {
  // The constructor is private, so make_unique could not call it. The new PreferredMirror keeps
  // this remote from reading or changing the process-wide one.
  return std::unique_ptr<HttpRemote>(new HttpRemote(std::move(bases), std::move(user_agent), idle, head_timeout,
                                                    delays, std::make_shared<PreferredMirror>()));
}

void HttpRemote::set_quick_latest(bool on) { loop_->set_quick_latest(on); }

void HttpRemote::set_rate_limit(std::optional<std::uint32_t> kib_per_second) {
  loop_->set_rate_limit(kib_per_second);
}

void HttpRemote::set_cancel(std::shared_ptr<const CancelToken> token) { loop_->set_cancel(std::move(token)); }

std::vector<std::string> HttpRemote::ordered_bases() const { return loop_->ordered_bases(); }

namespace {

// The whole body of `rel` in memory, failing with too_large() before it
// would grow past `max_bytes`.
template <class TooLarge>
Result<std::string> whole_body(RequestLoop& loop, std::string_view rel, std::uint64_t max_bytes,
                               const ProgressFn& progress, TooLarge too_large) {
  std::string body;
  PC_TRY(loop.run(rel, {}, progress, [&](const Answer& answer) {
    // The loop may hand over another answer after a broken attempt; clearing drops the partial
    // body so that two attempts are never joined.
    body.clear();
    auto sink = [&](std::string_view chunk) -> Result<void> {
      // Checked before appending, so the string never holds more than max_bytes; a body of exactly
      // max_bytes is accepted.
      if (body.size() + chunk.size() > max_bytes) return std::unexpected(too_large());
      body.append(chunk);
      return {};
    };
    return pump(answer.body, sink, answer.progress, net_err);
  }));
  return body;
}

}  // namespace

Result<std::string> HttpRemote::fetch(std::string_view rel, const ProgressFn& progress) {
  // The error text is built only when the limit is passed. It shows the normalised path, or the
  // raw one when normalising fails.
  return whole_body(*loop_, rel, kMaxBody, progress, [&] {
    auto normalised = safe_rel_path(rel);
    return PatchError::other("resposta maior que 64 MiB: " + (normalised ? normalised->text : std::string(rel)));
  });
}

Result<std::string> HttpRemote::fetch_limited(std::string_view rel, std::uint64_t max_bytes,
                                              const ProgressFn& progress) {
  // A caller can lower the in-memory limit but not raise it, and the error names the limit that
  // was applied.
  const std::uint64_t limit = std::min(max_bytes, kMaxBody);
  return whole_body(*loop_, rel, limit, progress, [&] { return response_too_large(limit, rel); });
}

Result<void> HttpRemote::fetch_to(std::string_view rel, const std::filesystem::path& destination,
                                  std::uint64_t max_bytes, const ProgressFn& progress) {
  return fetch_whole_to(*loop_, rel, destination, max_bytes, progress);
}

Result<std::string> HttpRemote::fetch_range(std::string_view rel_text, std::uint64_t start, std::uint64_t length,
                                            std::uint64_t total) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  // Testing start first keeps total - start from wrapping, and comparing length with that
  // difference avoids an overflow in start + length. With a total of 100, start 90 and length 10
  // pass, while length 11 is refused.
  if (length == 0 || start > total || length > total - start) {
    return std::unexpected(PatchError::other("leitura fora de " + rel.text + ": " + std::to_string(start) + "+" +
                                             std::to_string(length) + " de " + std::to_string(total)));
  }
  if (length > kMaxBody) return std::unexpected(PatchError::other("leitura parcial grande demais: " + rel.text));
  std::string bytes = take_block(length);
  // The end is inclusive: start 90 and length 10 give 90 to 99. A length of 0 would put the end
  // before the start, which is why it is refused above.
  const ByteRange range{.start = start, .end = start + length - 1, .total = total};
  PC_TRY(loop_->run(rel.text, {.range = range}, {}, [&](const Answer& answer) -> Result<void> {
    // The block is overwritten by the body: zero-filling megabytes first only
    // burns CPU.
    std::optional<PatchError> failure;
    std::size_t filled = 0;
    // Emptied first so that growing the string has no old bytes to preserve, including those of an
    // earlier attempt.
    bytes.clear();
    bytes.resize_and_overwrite(length, [&](char* data, std::size_t size) {
      while (filled < size) {
        auto got = answer.body.read(std::span<char>(data + filled, size - filled));
        if (!got) {
          // An interrupted read lost nothing, so it is repeated at the same offset.
          if (got.error().kind() == IoKind::Interrupted) continue;
          failure = net_err(got.error());
          break;
        }
        // A read of 0 bytes is the end of the body; whether it came too early is decided below
        // from filled.
        if (*got == 0) break;
        filled += *got;
      }
      // The returned count becomes the string's length, so unwritten bytes are never exposed. The
      // callback can return only that, hence failure is carried out through a local.
      return filled;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (filled < length) return std::unexpected(PatchError::network("leitura parcial incompleta: " + rel.text));
    return {};
  }));
  return bytes;
}

Result<void> HttpRemote::stream_range(std::string_view rel_text, std::uint64_t start, std::uint64_t length,
                                      std::uint64_t total, const BodyConsumer& consume) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  if (length == 0 || start > total || length > total - start) {
    return std::unexpected(PatchError::other("leitura fora de " + rel.text + ": " + std::to_string(start) + "+" +
                                             std::to_string(length) + " de " + std::to_string(total)));
  }
  const ByteRange range{.start = start, .end = start + length - 1, .total = total};
  // The length doubles as the body limit. Unlike fetch_range there is no in-memory cap, since the
  // bytes go straight to the consumer.
  return loop_->stream_body(rel.text, range, length, {}, consume);
}

std::unique_ptr<FetchQueue> HttpRemote::open_queue() { return std::make_unique<HttpQueue>(*loop_); }

Result<void> HttpRemote::fetch_to_sized(std::string_view rel, const std::filesystem::path& destination,
                                        std::uint64_t size, const ProgressFn& progress) {
  const std::uint32_t parts = parallel_ ? part_count(size) : 1;
  if (parts > 1) {
    PC_TRY(fetch_parts(*loop_, rel, destination, size, parts, progress, Resumable::No));
    return {};
  }
  // Here size serves as the upper limit of the single stream.
  return fetch_to(rel, destination, size, progress);
}

Result<bool> HttpRemote::fetch_resumable(std::string_view rel, const std::filesystem::path& destination,
                                         std::uint64_t size, std::uint64_t max_bytes, const ProgressFn& progress) {
  // A size of 0 always takes the single stream, as does a file below 8 MiB, for which part_count
  // gives 1.
  const std::uint32_t parts = size > 0 && parallel_ ? part_count(size) : 1;
  if (parts > 1) {
    const PartsOutcome outcome = PC_TRY(fetch_parts(*loop_, rel, destination, size, parts, progress, Resumable::Yes));
    return outcome.reused;
  }
  return resume_stream(*loop_, rel, destination, size, max_bytes, progress);
}

}  // namespace patchcore
