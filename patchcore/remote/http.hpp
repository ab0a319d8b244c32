#pragma once
// HTTP access to the mirrors: agents with a shared connection pool and an idle
// time-out on every socket wait, a token-bucket rate limit shared by all
// transfers of one remote, the one-URL client of the status poller, and the
// mirror remote itself.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/cancel.hpp"
#include "patchcore/error.hpp"
#include "patchcore/remote/remote.hpp"

namespace patchcore {

using std::chrono::milliseconds;

class HttpResponse;
class HttpRequest;

// The connection of one thread that keeps several requests in flight: every
// request started on a lane goes over the lane's single connection, all at
// once where the server multiplexes (HTTP/2), else one after another. Used by
// one thread at a time; its requests and responses must stay on that thread.
class HttpLane {
 public:
  HttpLane();
  ~HttpLane();
  HttpLane(const HttpLane&) = delete;
  HttpLane& operator=(const HttpLane&) = delete;

  struct State;

 private:
  friend class HttpAgent;
  std::shared_ptr<State> state_;
};

// A configured HTTP client with its own pool of up to 16 idle connections.
// Copies share the pool; safe to use from many threads at once. Sends
// "Accept-Encoding: identity" and never decodes bodies, never turns a status
// code into an error, follows up to 10 redirects (http and https only),
// verifies TLS against the system's root certificates and takes proxies from
// the standard environment variables. Like curl and OpenSSL's own tools, the
// certificate authorities come from $SSL_CERT_FILE and $SSL_CERT_DIR when they
// are set (an inspecting proxy's or a test's authority); verification is
// never turned off.
class HttpAgent {
 public:
  struct Settings {
    std::string user_agent;
    // No progress for this long during any wait on the socket fails the wait
    // (the whole transfer may take any time). Empty: no idle limit.
    std::optional<milliseconds> idle;
    std::chrono::seconds connect_timeout{10};
    // Longest wait for the response head after the request was started.
    milliseconds head_timeout{30'000};
    // Longest time from the start of a request to the end of its body. Empty:
    // no overall limit.
    std::optional<milliseconds> total;
    // true: a final status of 400 or more is a transport failure ("The
    // requested URL returned error: 404") instead of a response.
    bool fail_on_error_status = false;
    // Once it asks to stop, every transfer of this agent fails at its next
    // wait on the socket (within a quarter of a second) with the text
    // kTransferStopped. Empty: transfers never stop early.
    std::shared_ptr<const CancelToken> cancel;
  };

  explicit HttpAgent(Settings settings);

  // Sends a GET with `headers` ("name: value" lines) and returns once the final
  // response head has arrived; the body is read from the result. A transport
  // failure is Network "{url}: {error}".
  [[nodiscard]] Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers = {}) const;

  // Starts a GET on `lane` without waiting for anything. Its body is buffered
  // while other requests of the lane are read, never pausing the connection:
  // more than `body_limit` buffered bytes fail the transfer.
  [[nodiscard]] HttpRequest start(const std::string& url, const std::vector<std::string>& headers, HttpLane& lane,
                                  std::uint64_t body_limit) const;

  const Settings& settings() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// One response: its status and headers, and its body as a byte reader. Reading
// drives the transfer on the calling thread. Destroying it returns the
// connection to the agent's pool (an unfinished body closes the connection).
class HttpResponse final : public ByteReader {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse() override;

  int status() const;
  // The raw value of header `name` (case-insensitive) of the final response.
  std::optional<std::string> header(std::string_view name) const;
  // The header's value when it holds only visible ASCII, spaces and tabs;
  // otherwise (or when absent) "".
  std::string header_text(std::string_view name) const;
  // Body bytes; a transport failure or idle time-out is an I/O error with the
  // client's text (TimedOut for time-outs).
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  std::unique_ptr<Transfer> transfer_;
};

// A request started on a lane whose response head has not been awaited yet.
// Dropping it cancels the request.
class HttpRequest {
 public:
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();
  // Waits for the final response head with the agent's time-outs, as get does.
  [[nodiscard]] Result<HttpResponse> wait() &&;

 private:
  friend class HttpAgent;
  HttpRequest() = default;
  std::unique_ptr<HttpResponse::Transfer> transfer_;
  std::optional<PatchError> error_;
};

// An agent with the given user agent, idle time-out, connect time-out in
// whole seconds, response-head time-out and cancel token; every other setting
// is the same for all agents.
[[nodiscard]] HttpAgent build_agent(std::string user_agent, std::optional<milliseconds> idle,
                                    std::uint32_t connect_secs, milliseconds head_timeout = milliseconds(30'000),
                                    std::shared_ptr<const CancelToken> cancel = {});
// build_agent with idle 30 s and connect 10 s.
[[nodiscard]] HttpAgent http_agent(std::string user_agent);

// The failure text of a transfer stopped by its agent's cancel token.
inline constexpr std::string_view kTransferStopped = "transferencia interrompida";

// A body read error as Network carrying the error's text.
[[nodiscard]] PatchError net_err(const IoError& error);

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

// A small GET client for one absolute URL at a time (no mirrors, no retries).
class HttpClient {
 public:
  explicit HttpClient(HttpAgent agent) : agent_(std::move(agent)) {}

  struct Body {
    std::string bytes;
    std::optional<std::string> content_type;  // only when visible ASCII
  };

  // The body of `url`, at most `max_bytes` long (no limit at the largest u64).
  // Errors: Other "URL nao e http(s): {url}" before any request; Network
  // "{url}: {error}" for transport failures; NotFound (url) for 404; Network
  // "HTTP {status}: {url}" for other non-2xx; Other "resposta maior que {max}
  // bytes: {url}" for longer bodies.
  [[nodiscard]] Result<Body> get(const std::string& url, std::uint64_t max_bytes) const;

 private:
  HttpAgent agent_;
};

// The remembered mirror: the base that completed the last successful request.
struct PreferredMirror {
  std::mutex mutex;
  std::optional<std::string> base;
};

// The process-wide remembered mirror shared by every remote built with the
// plain constructor, so the news, notes and updater try the same mirror first.
[[nodiscard]] std::shared_ptr<PreferredMirror> PREFERRED();

// The Remote of the launcher: an ordered list of mirror base URLs, tried with a
// fixed number of attempts each and growing back-off, the mirror that answered
// last first. Safe to use from many threads at once; set_quick_latest and
// set_cancel are meant to be called right after construction, set_rate_limit
// at any time.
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
  // A non-zero limit in KiB/s starts a fresh bucket (empty, shared by all
  // transfers of this remote); absent or 0 removes the limit. Transfers
  // already running follow at their next read, readers pausing for the old
  // limit within 50 ms. Any thread.
  void set_rate_limit(std::optional<std::uint32_t> kib_per_second) override;
  // Every transfer of this remote fails within about a quarter of a second
  // once `token` asks to stop, and no request or retry starts after that: the
  // operation ends with Cancelled (what a resumable download wrote stays).
  void set_cancel(std::shared_ptr<const CancelToken> token) override;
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

  std::shared_ptr<SharedBucket> limiter() const { return limiter_; }
  bool wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const;
  // Whether this remote's cancel token asks to stop.
  bool stopped() const { return cancel_ && cancel_->requested(); }
  HttpAgent make_agent(std::uint32_t connect_secs) const;

  std::vector<std::string> bases_;
  std::string user_agent_;
  Delays delays_;
  milliseconds idle_;
  milliseconds head_timeout_;
  std::shared_ptr<PreferredMirror> preferred_;
  std::shared_ptr<const CancelToken> cancel_;
  HttpAgent agent_;
  std::optional<HttpAgent> quick_;
  // One bucket for the remote's life; its rate changes in place.
  const std::shared_ptr<SharedBucket> limiter_ = std::make_shared<SharedBucket>();
  bool parallel_ = true;
};

// The number of parallel parts for a file of `size` bytes: 1 below 4 MiB,
// size / 4 MiB below 32 MiB, else 8.
[[nodiscard]] std::uint32_t part_count(std::uint64_t size);

}  // namespace patchcore
