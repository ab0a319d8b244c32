#include "patchcore/remote/http_remote.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <thread>

#include "patchcore/paths.hpp"
#include "patchcore/release.hpp"

namespace patchcore {
namespace {

constexpr std::uint64_t kMaxBody = 64ull * 1024 * 1024;
constexpr milliseconds kBackoffSlice{50};
constexpr milliseconds kDefaultIdle{30'000};
constexpr milliseconds kDefaultHead{30'000};
constexpr HttpRemote::Delays kDefaultDelays{milliseconds(500), milliseconds(1000), milliseconds(2000)};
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
bool continues_from(std::string_view text, const HttpRemote::ByteRange& range) {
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
}  // namespace

std::uint32_t part_count(std::uint64_t size) {
  constexpr std::uint64_t kPart = 4ull * 1024 * 1024;
  if (size < kPart) return 1;
  if (size < 8 * kPart) return static_cast<std::uint32_t>(size / kPart);
  return 8;
}

HttpRemote::HttpRemote(std::vector<std::string> bases, std::string user_agent)
    : HttpRemote(std::move(bases), std::move(user_agent), kDefaultIdle, kDefaultHead, kDefaultDelays, PREFERRED()) {}

HttpRemote::HttpRemote(std::vector<std::string> bases, std::string user_agent, milliseconds idle,
                       milliseconds head_timeout, Delays delays, std::shared_ptr<PreferredMirror> preferred)
    : bases_(std::move(bases)),
      user_agent_(std::move(user_agent)),
      delays_(delays),
      idle_(idle),
      head_timeout_(head_timeout),
      preferred_(std::move(preferred)),
      agent_(build_agent(user_agent_, idle_, kMainConnectSecs, head_timeout_)) {}

std::unique_ptr<HttpRemote> HttpRemote::with_timings(std::vector<std::string> bases, std::string user_agent,
                                                     milliseconds idle, Delays delays, milliseconds head_timeout) {
  return std::unique_ptr<HttpRemote>(new HttpRemote(std::move(bases), std::move(user_agent), idle, head_timeout,
                                                    delays, std::make_shared<PreferredMirror>()));
}

void HttpRemote::set_quick_latest(bool on) {
  if (on) {
    quick_.emplace(build_agent(user_agent_, idle_, kQuickConnectSecs, head_timeout_));
  } else {
    quick_.reset();
  }
}

void HttpRemote::set_rate_limit(std::optional<std::uint32_t> kib_per_second) {
  std::shared_ptr<SharedBucket> bucket;
  if (kib_per_second && *kib_per_second > 0) {
    bucket = std::make_shared<SharedBucket>();
    bucket->bucket = TokenBucket::per_second(static_cast<double>(*kib_per_second) * 1024.0,
                                             std::chrono::steady_clock::now());
  }
  std::lock_guard lock(limiter_mutex_);
  limiter_ = std::move(bucket);
}

std::shared_ptr<SharedBucket> HttpRemote::limiter() const {
  std::lock_guard lock(limiter_mutex_);
  return limiter_;
}

std::vector<std::string> HttpRemote::ordered_bases() const { return mirror_order(bases_, *preferred_); }

bool HttpRemote::wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    if (cancel && cancel->load()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBackoffSlice, deadline - now));
  }
}

Result<void> HttpRemote::get_range_until(std::string_view rel_text, std::optional<ByteRange> range,
                                         const std::atomic<bool>* cancel, const ProgressFn& progress,
                                         const Consumer& consume, bool* whole, Via* via, const NextStart& next_start) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  const bool quick = quick_ && rel.text == kLatestRel;
  const HttpAgent& agent = quick ? *quick_ : agent_;
  const int attempts = quick ? kQuickAttempts : kAttempts;
  // Open-ended: continues a download up to the end of the file.
  const bool open = range && whole;
  const std::uint64_t origin = range ? range->start : 0;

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
      if (attempt > 1) wait_backoff(delays_[attempt - 2], cancel);
      if (cancel && cancel->load()) return std::unexpected(part_cancelled());
      // A retry asks only for the bytes the destination does not hold yet.
      std::uint64_t from = range && next_start ? next_start() : origin;
      if (restart) from = 0;
      if (range && !open && (from < range->start || from > range->end)) from = range->start;
      std::vector<std::string> headers;
      if (open && from > 0) {
        headers.push_back("Range: bytes=" + std::to_string(from) + "-");
      } else if (range && !open) {
        headers.push_back("Range: bytes=" + std::to_string(from) + "-" + std::to_string(range->end));
      }
      auto response = [&]() -> Result<HttpResponse> {
        if (via && via->lead) {
          HttpRequest lead = std::move(*via->lead);
          via->lead.reset();
          return std::move(lead).wait();
        }
        if (via && via->lane) return agent.start(url, headers, *via->lane, via->body_limit).wait();
        return agent.get(url, headers);
      }();
      if (!response) {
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
      if (open) {
        // Without a Range header any answer is the whole file.
        *whole = status != 206 || from == 0;
        const ByteRange asked{.start = from, .end = 0, .total = range->total};
        if (!*whole && !continues_from(response->header_text("content-range"), asked)) {
          return std::unexpected(range_refused(url, debug_quoted(response->header_text("content-range"))));
        }
      } else if (range) {
        const std::string expected = "bytes " + std::to_string(from) + "-" + std::to_string(range->end) + "/" +
                                     std::to_string(range->total);
        const std::string received = response->header_text("content-range");
        if (status != 206 || received != expected) {
          return std::unexpected(range_refused(url, "HTTP " + std::to_string(status) + ", " + debug_quoted(received) +
                                                        "; esperado " + debug_quoted(expected)));
        }
      }
      restart = false;
      mark.begin_attempt(open && *whole ? 0 : from);
      Throttled body(*response, limiter());
      auto consumed = consume(body, attempt_progress);
      if (!consumed) {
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

Result<std::string> HttpRemote::fetch(std::string_view rel, const ProgressFn& progress) {
  std::string body;
  PC_TRY(get_range_until(rel, std::nullopt, nullptr, progress, [&](ByteReader& reader, const ProgressFn& report) {
    body.clear();
    auto sink = [&](std::string_view chunk) -> Result<void> {
      if (body.size() + chunk.size() > kMaxBody) {
        auto normalised = safe_rel_path(rel);
        return std::unexpected(PatchError::other("resposta maior que 64 MiB: " +
                                                 (normalised ? normalised->text : std::string(rel))));
      }
      body.append(chunk);
      return {};
    };
    return pump(reader, sink, report, net_err);
  }));
  return body;
}

Result<void> HttpRemote::fetch_to(std::string_view rel_text, const std::filesystem::path& destination,
                                  std::uint64_t max_bytes, const ProgressFn& progress) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  return get_range_until(rel.text, std::nullopt, nullptr, progress, [&](ByteReader& reader, const ProgressFn& report) {
    return stream_to_file(reader, destination, max_bytes, rel.text, report, net_err);
  });
}

Result<std::string> HttpRemote::fetch_range(std::string_view rel_text, std::uint64_t start, std::uint64_t length,
                                            std::uint64_t total) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  if (length == 0 || start > total || length > total - start) {
    return std::unexpected(PatchError::other("leitura fora de " + rel.text + ": " + std::to_string(start) + "+" +
                                             std::to_string(length) + " de " + std::to_string(total)));
  }
  if (length > kMaxBody) return std::unexpected(PatchError::other("leitura parcial grande demais: " + rel.text));
  std::string bytes = take_block(length);
  const ByteRange range{.start = start, .end = start + length - 1, .total = total};
  PC_TRY(get_range_until(rel.text, range, nullptr, {}, [&](ByteReader& reader, const ProgressFn&) -> Result<void> {
    // The block is overwritten by the body: zero-filling megabytes first only
    // burns CPU.
    std::optional<PatchError> failure;
    std::size_t filled = 0;
    bytes.clear();
    bytes.resize_and_overwrite(length, [&](char* data, std::size_t size) {
      while (filled < size) {
        auto got = reader.read(std::span<char>(data + filled, size - filled));
        if (!got) {
          if (got.error().kind() == IoKind::Interrupted) continue;
          failure = net_err(got.error());
          break;
        }
        if (*got == 0) break;
        filled += *got;
      }
      return filled;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (filled < length) return std::unexpected(PatchError::network("leitura parcial incompleta: " + rel.text));
    return {};
  }));
  return bytes;
}

namespace {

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

// The fetch queue of an HttpRemote: requests start on the lane as soon as
// they are queued, while the bodies already started stay within bounds.
class HttpQueue final : public FetchQueue {
 public:
  explicit HttpQueue(HttpRemote& remote) : remote_(remote) {}
  ~HttpQueue() override {
    // Requests started ahead are cancelled before the lane goes.
    queued_.clear();
  }

  void push(std::string rel, std::uint64_t max_bytes) override {
    queued_.push_back({std::move(rel), max_bytes, {}, false});
    start_ahead();
  }

  Result<void> pop(const ProgressFn& progress, const BodyConsumer& consume) override {
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    if (next.started) started_bytes_ -= next.max_bytes;
    if (!next.started) next.via = remote_.lead_on(lane_, next.rel, next.max_bytes);
    // The next bodies go out while this one is read.
    start_ahead();
    return remote_.stream_body(next.rel, std::nullopt, next.max_bytes, progress, consume, &next.via);
  }

  std::size_t size() const override { return queued_.size(); }

 private:
  struct Queued {
    std::string rel;
    std::uint64_t max_bytes;
    HttpRemote::Via via;
    bool started;
  };

  void start_ahead() {
    std::size_t started = 0;
    for (Queued& q : queued_) {
      if (started == kQueueAhead) return;
      if (!q.started) {
        if (started > 0 && started_bytes_ + q.max_bytes > kQueueAheadBytes) return;
        q.via = remote_.lead_on(lane_, q.rel, q.max_bytes);
        q.started = true;
        started_bytes_ += q.max_bytes;
      }
      ++started;
    }
  }

  HttpRemote& remote_;
  HttpLane lane_;
  std::deque<Queued> queued_;
  std::uint64_t started_bytes_ = 0;
};

}  // namespace

HttpRemote::Via HttpRemote::lead_on(HttpLane& lane, std::string_view rel_text, std::uint64_t max_bytes) const {
  Via via;
  via.lane = &lane;
  via.body_limit = lane_body_limit(max_bytes);
  auto rel = safe_rel_path(rel_text);
  if (!rel) return via;
  via.bases = ordered_bases();
  via.lead = agent_.start(join_url(via.bases.front(), rel->text), {}, lane, via.body_limit);
  return via;
}

Result<void> HttpRemote::stream_body(std::string_view rel, std::optional<ByteRange> range, std::uint64_t max_bytes,
                                     const ProgressFn& progress, const BodyConsumer& consume, Via* via) {
  return get_range_until(
      rel, range, nullptr, progress,
      [&](ByteReader& raw, const ProgressFn& report) -> Result<void> {
        ConsumedBody body(raw, max_bytes, rel, report);
        PC_TRY(consume(body));
        drain(raw);
        return {};
      },
      nullptr, via);
}

Result<void> HttpRemote::stream_range(std::string_view rel_text, std::uint64_t start, std::uint64_t length,
                                      std::uint64_t total, const BodyConsumer& consume) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  if (length == 0 || start > total || length > total - start) {
    return std::unexpected(PatchError::other("leitura fora de " + rel.text + ": " + std::to_string(start) + "+" +
                                             std::to_string(length) + " de " + std::to_string(total)));
  }
  const ByteRange range{.start = start, .end = start + length - 1, .total = total};
  return stream_body(rel.text, range, length, {}, consume);
}

std::unique_ptr<FetchQueue> HttpRemote::open_queue() { return std::make_unique<HttpQueue>(*this); }

Result<void> HttpRemote::fetch_to_sized(std::string_view rel, const std::filesystem::path& destination,
                                        std::uint64_t size, const ProgressFn& progress) {
  const std::uint32_t parts = parallel_ ? part_count(size) : 1;
  if (parts > 1) return fetch_parts(rel, destination, size, parts, progress);
  return fetch_to(rel, destination, size, progress);
}

}  // namespace patchcore
