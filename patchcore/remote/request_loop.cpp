#include "patchcore/remote/request_loop.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "patchcore/paths.hpp"
#include "patchcore/release.hpp"

namespace patchcore {
namespace {

constexpr milliseconds kBackoffSlice{50};
constexpr std::uint32_t kMainConnectSecs = 10;
constexpr std::uint32_t kQuickConnectSecs = 5;
constexpr int kAttempts = 4;
constexpr int kQuickAttempts = 2;

// A string written the way a debug formatter shows it: quoted, with backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Wraps a progress callback so that a retry only reports bytes beyond what
// earlier attempts already reported. Positions are byte offsets in the file:
// an attempt that continues where the last one stopped begins at that offset,
// one that sends the whole file again at 0.
class ProgressMark {
 public:
  // `reported`: the offset up to which the caller already counts the file.
  ProgressMark(const ProgressFn& out, std::uint64_t reported) : out_(out), high_(reported), at_(reported) {}
  void begin_attempt(std::uint64_t offset) { at_ = offset; }
  void add(std::uint64_t n) {
    at_ += n;
    if (at_ > high_) {
      if (out_) out_(at_ - high_);
      high_ = at_;
    }
  }

 private:
  const ProgressFn& out_;
  std::uint64_t high_;
  std::uint64_t at_;
};

// Whether a "content-range" answers a request for everything from
// range.start on: "bytes {start}-{last}/{total}" with last the final byte and
// total the expected size when one is known.
bool continues_from(std::string_view text, const ByteRange& range) {
  const std::string prefix = "bytes " + std::to_string(range.start) + "-";
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  auto a = std::from_chars(text.data(), text.data() + slash, last);
  auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), total);
  if (a.ec != std::errc() || a.ptr != text.data() + slash || b.ec != std::errc() ||
      b.ptr != text.data() + text.size()) {
    return false;
  }
  return last + 1 == total && last >= range.start && (range.total == 0 || total == range.total);
}

// The Range header of an attempt that asks for the file from `from` on
// (`to_end`) or for `from` to the end of `range`; none for the whole file.
std::vector<std::string> range_headers(const std::optional<ByteRange>& range, bool to_end, std::uint64_t from) {
  if (to_end && from > 0) return {"Range: bytes=" + std::to_string(from) + "-"};
  if (range && !to_end) return {"Range: bytes=" + std::to_string(from) + "-" + std::to_string(range->end)};
  return {};
}

// Checks that a 2xx answer holds what the attempt asked for; returns where in
// the file its body begins.
Result<std::uint64_t> answered_offset(const HttpResponse& response, const std::string& url,
                                      const std::optional<ByteRange>& range, bool to_end, std::uint64_t from) {
  const int status = response.status();
  if (to_end) {
    // Without a Range header any answer is the whole file.
    const bool whole = status != 206 || from == 0;
    const ByteRange asked{.start = from, .end = 0, .total = range->total};
    if (!whole && !continues_from(response.header_text("content-range"), asked)) {
      return std::unexpected(range_refused(url, debug_quoted(response.header_text("content-range"))));
    }
    return whole ? 0 : from;
  }
  if (range) {
    const std::string expected = "bytes " + std::to_string(from) + "-" + std::to_string(range->end) + "/" +
                                 std::to_string(range->total);
    const std::string received = response.header_text("content-range");
    if (status != 206 || received != expected) {
      return std::unexpected(range_refused(url, "HTTP " + std::to_string(status) + ", " + debug_quoted(received) +
                                                    "; esperado " + debug_quoted(expected)));
    }
    return from;
  }
  return 0;
}

// What stream_body's consumer reads: the body with read errors as Network,
// bytes beyond the limit as Other, and every chunk reported.
class ConsumedBody final : public ByteReader {
 public:
  ConsumedBody(ByteReader& inner, std::uint64_t max_bytes, std::string_view rel, const ProgressFn& progress)
      : inner_(inner), max_bytes_(max_bytes), rel_(rel), progress_(progress) {}

  std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    auto got = inner_.read(buffer);
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) return got;
      return std::unexpected(IoError::carrying(net_err(got.error())));
    }
    total_ += *got;
    if (total_ > max_bytes_) {
      return std::unexpected(IoError::carrying(response_too_large(max_bytes_, rel_)));
    }
    if (*got > 0 && progress_) progress_(*got);
    return got;
  }

 private:
  ByteReader& inner_;
  std::uint64_t max_bytes_;
  std::string_view rel_;
  const ProgressFn& progress_;
  std::uint64_t total_ = 0;
};

// What is left of a body once its consumer is done is read and dropped when it
// is short (a few bytes of slack after the last entry of a span), so the
// connection can serve the next request; a longer rest closes it instead.
constexpr std::uint64_t kMaxDrainedBytes = 64 * 1024;

void drain(ByteReader& body) {
  char scratch[16 * 1024];
  std::uint64_t drained = 0;
  while (drained <= kMaxDrainedBytes) {
    auto got = body.read(scratch);
    if (!got || *got == 0) return;
    drained += *got;
  }
}

}  // namespace

RequestLoop::RequestLoop(std::vector<std::string> bases, std::string user_agent, Timings timings,
                         std::shared_ptr<PreferredMirror> preferred)
    : bases_(std::move(bases)),
      user_agent_(std::move(user_agent)),
      timings_(timings),
      preferred_(std::move(preferred)),
      agent_(make_agent(kMainConnectSecs)) {}

HttpAgent RequestLoop::make_agent(std::uint32_t connect_secs) const {
  return build_agent(user_agent_, timings_.idle, connect_secs, timings_.head_timeout, cancel_);
}

void RequestLoop::set_quick_latest(bool on) {
  if (on) {
    quick_.emplace(make_agent(kQuickConnectSecs));
  } else {
    quick_.reset();
  }
}

void RequestLoop::set_rate_limit(std::optional<std::uint32_t> kib_per_second) {
  const double rate = kib_per_second ? static_cast<double>(*kib_per_second) * 1024.0 : 0.0;
  limiter_->set_rate(rate, std::chrono::steady_clock::now());
}

void RequestLoop::set_cancel(std::shared_ptr<const CancelToken> token) {
  cancel_ = std::move(token);
  // Agents keep their settings for life: new ones carry the token.
  agent_ = make_agent(kMainConnectSecs);
  if (quick_) quick_.emplace(make_agent(kQuickConnectSecs));
}

std::vector<std::string> RequestLoop::ordered_bases() const { return mirror_order(bases_, *preferred_); }

bool RequestLoop::wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    if ((cancel && cancel->load()) || stopped()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBackoffSlice, deadline - now));
  }
}

Result<void> RequestLoop::run(std::string_view rel_text, const Request& request, const ProgressFn& progress,
                              const Consumer& consume) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  const bool quick = quick_ && rel.text == kLatestRel;
  const HttpAgent& agent = quick ? *quick_ : agent_;
  const int attempts = quick ? kQuickAttempts : kAttempts;
  const std::optional<ByteRange>& range = request.range;
  // Open-ended: continues a download up to the end of the file.
  const bool open = range && request.to_end;
  const std::uint64_t origin = range ? range->start : 0;
  Via* via = request.via;

  ProgressMark mark(progress, origin);
  const ProgressFn attempt_progress = [&mark](std::uint64_t n) { mark.add(n); };
  // Set by a 416: the file is shorter than the piece, which is useless.
  bool restart = false;
  std::optional<PatchError> recorded;
  // Where the file was missing: what an operator needs to see.
  std::string missing_at;
  // A request started ahead keeps the mirror order of the moment it went out.
  const std::vector<std::string> bases = via && !via->bases.empty() ? via->bases : ordered_bases();
  for (const std::string& base : bases) {
    const std::string url = join_url(base, rel.text);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) wait_backoff(timings_.delays[attempt - 2], request.cancel);
      if (stopped()) return std::unexpected(PatchError::cancelled());
      if (request.cancel && request.cancel->load()) return std::unexpected(part_cancelled());
      // A retry asks only for the bytes the destination does not hold yet.
      std::uint64_t from = range && request.next_start ? request.next_start() : origin;
      if (restart) from = 0;
      if (range && !open && (from < range->start || from > range->end)) from = range->start;
      const std::vector<std::string> headers = range_headers(range, open, from);
      auto response = [&]() -> Result<HttpResponse> {
        if (via && via->lead) {
          HttpRequest lead = std::move(*via->lead);
          via->lead.reset();
          return std::move(lead).wait();
        }
        if (via && via->lane) return agent.start(url, headers, *via->lane, via->body_limit).wait();
        return agent.get(url, headers);
      }();
      // A transfer broken by a stop is never retried.
      if (!response) {
        if (stopped()) return std::unexpected(PatchError::cancelled());
        recorded = std::move(response.error());
        continue;
      }
      const int status = response->status();
      if (status == 404) {
        missing_at += (missing_at.empty() ? "" : ", ") + url;
        break;
      }
      if (open && status == 416 && from > 0) {
        recorded = PatchError::network("HTTP 416: " + url);
        restart = true;
        continue;
      }
      if (status < 200 || status > 299) {
        recorded = PatchError::network("HTTP " + std::to_string(status) + ": " + url);
        if (status >= 500) continue;
        break;
      }
      const std::uint64_t offset = PC_TRY(answered_offset(*response, url, range, open, from));
      restart = false;
      mark.begin_attempt(offset);
      Throttled body(*response, limiter_, cancel_.get());
      auto consumed = consume(Answer{.body = body, .progress = attempt_progress, .offset = offset});
      if (!consumed) {
        if (stopped()) return std::unexpected(PatchError::cancelled());
        if (consumed.error().is(PatchError::Kind::Network)) {
          recorded = std::move(consumed.error());
          continue;
        }
        return consumed;
      }
      remember_mirror(*preferred_, base);
      return {};
    }
  }
  if (recorded) return std::unexpected(std::move(*recorded));
  return std::unexpected(PatchError::not_found(rel.text + " (HTTP 404 em " + missing_at + ")"));
}

Via RequestLoop::lead_on(HttpLane& lane, std::string_view rel_text, std::uint64_t max_bytes) const {
  Via via;
  via.lane = &lane;
  via.body_limit = lane_body_limit(max_bytes);
  auto rel = safe_rel_path(rel_text);
  if (!rel) return via;
  via.bases = ordered_bases();
  via.lead = agent_.start(join_url(via.bases.front(), rel->text), {}, lane, via.body_limit);
  return via;
}

Result<void> RequestLoop::stream_body(std::string_view rel, std::optional<ByteRange> range, std::uint64_t max_bytes,
                                      const ProgressFn& progress, const BodyConsumer& consume, Via* via) {
  const Request request{.range = range, .via = via};
  return run(rel, request, progress, [&](const Answer& answer) -> Result<void> {
    ConsumedBody body(answer.body, max_bytes, rel, answer.progress);
    PC_TRY(consume(body));
    drain(answer.body);
    return {};
  });
}

}  // namespace patchcore
