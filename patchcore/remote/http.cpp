#include "patchcore/remote/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <thread>

#include "patchcore/paths.hpp"
#include "patchcore/release.hpp"
#include "patchcore/text.hpp"
#include "patchcore/url.hpp"

namespace patchcore {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdleConnections = 16;
constexpr long kMaxRedirects = 10;
constexpr long kCurlBufferSize = 256 * 1024;
// Body bytes held between the transfer and its reader before the transfer pauses.
constexpr std::size_t kPendingCap = 1024 * 1024;
// Longest single poll, so time-outs are checked often enough.
constexpr milliseconds kMaxPoll{250};

constexpr std::uint64_t kMaxBody = 64ull * 1024 * 1024;
constexpr milliseconds kBackoffSlice{50};
// A rate-limit pause is slept in slices this long, so a new limit or a stop
// reaches a paused reader soon.
constexpr milliseconds kPauseSlice{50};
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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

std::string_view trim_header(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// "scheme://host:port" of a URL, to hand a connection back to the same server.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return ascii_lower(url.substr(0, host_end));
}

// A multi handle holding at most one idle connection. A lane's also keeps to
// one connection while transfers wait, multiplexing them where it can.
struct Multi {
  CURLM* handle = nullptr;

  explicit Multi(bool lane) : handle(curl_multi_init()) {
    curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, 1L);
    if (lane) {
      curl_multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
      curl_multi_setopt(handle, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    }
  }
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
};

// One reusable transfer context: an easy handle on its multi handle (its own,
// or its lane's). Used by one transfer at a time.
struct Slot {
  std::shared_ptr<Multi> multi;  // outlives the easy handle
  CURL* easy = nullptr;
  std::string origin;
  // The body buffer of the previous transfer, kept with its capacity: a fresh
  // one for every request cost page faults and regrowth copies.
  std::string spare;

  explicit Slot(std::shared_ptr<Multi> m) : multi(std::move(m)), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Idle easy handles a lane keeps.
constexpr std::size_t kLaneIdleHandles = kQueueAhead + 2;
// A lane's transfers carry small bodies and are many: smaller receive buffers,
// and body buffers kept for reuse only up to this size.
constexpr long kLaneCurlBufferSize = 64 * 1024;
constexpr std::size_t kLaneSpareBytes = 64 * 1024;

// The certificate authorities named by $SSL_CERT_FILE and $SSL_CERT_DIR, as
// curl's and OpenSSL's command-line tools read them; both empty when neither is
// set, and the system's set applies.
struct TrustStore {
  std::string file;
  std::string dir;

  static TrustStore from_environment() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    return {file ? file : "", dir ? dir : ""};
  }
  bool custom() const { return !file.empty() || !dir.empty(); }
  // A variable left unset clears curl's built-in default, so only what the
  // variables name is trusted.
  void apply(CURL* easy) const {
    if (!custom()) return;
    curl_easy_setopt(easy, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
  }
};

}  // namespace

struct HttpAgent::Pool {
  Settings settings;
  // Read once per agent: its handles never mix two trust stores.
  TrustStore trust = TrustStore::from_environment();
  std::mutex mutex;
  std::deque<std::unique_ptr<Slot>> idle;  // oldest first

  // A slot that last talked to `origin` when there is one (its connection may
  // be reused), else any idle slot, else a new one.
  std::unique_ptr<Slot> take(const std::string& origin) {
    std::lock_guard lock(mutex);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->origin == origin) {
        auto slot = std::move(*it);
        idle.erase(std::next(it).base());
        return slot;
      }
    }
    if (!idle.empty()) {
      auto slot = std::move(idle.front());
      idle.pop_front();
      return slot;
    }
    return std::make_unique<Slot>(std::make_shared<Multi>(false));
  }

  void give_back(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> evicted;
    std::lock_guard lock(mutex);
    idle.push_back(std::move(slot));
    if (idle.size() > kIdleConnections) {
      evicted = std::move(idle.front());
      idle.pop_front();
    }
  }
};

struct HttpLane::State {
  std::shared_ptr<Multi> multi = std::make_shared<Multi>(true);
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> take() {
    if (idle.empty()) return std::make_unique<Slot>(multi);
    auto slot = std::move(idle.back());
    idle.pop_back();
    return slot;
  }
  void give_back(std::unique_ptr<Slot> slot) {
    if (idle.size() < kLaneIdleHandles) idle.push_back(std::move(slot));
  }
};

HttpLane::HttpLane() : state_(std::make_shared<State>()) {}
HttpLane::~HttpLane() = default;

struct HttpResponse::Transfer {
  std::shared_ptr<HttpAgent::Pool> pool;
  std::shared_ptr<HttpLane::State> lane;  // set: the slot belongs to this lane
  std::unique_ptr<Slot> slot;
  // A lane's transfer never pauses (that would stall the connection it
  // shares); more buffered body than this fails it instead.
  std::uint64_t body_limit = 0;
  curl_slist* request_headers = nullptr;
  std::string url;
  bool attached = false;

  // Response state, written by the callbacks.
  int status = 0;
  bool status_seen = false;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  bool head_done = false;
  std::string pending;
  std::size_t pending_pos = 0;
  bool paused = false;
  // The reader's buffer while it waits for data, and how much of it was filled.
  std::span<char> direct;
  std::size_t direct_filled = 0;
  Clock::time_point last_progress = Clock::now();

  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure;  // our own failure text (time-outs), overrides the client's
  bool timed_out = false;
  std::optional<Clock::time_point> request_sent;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (attached) curl_multi_remove_handle(slot->multi->handle, slot->easy);
    if (request_headers) curl_slist_free_all(request_headers);
    if (slot && pool) {
      pending.clear();
      // A lane has many handles, each of which saw some larger body now and
      // then: their buffers are kept only while small.
      if (!lane || pending.capacity() <= kLaneSpareBytes) slot->spare = std::move(pending);
      curl_easy_setopt(slot->easy, CURLOPT_PRIVATE, nullptr);
      // Drop our pointers before the slot is reused. Every request sets all of
      // its options again, so a full curl_easy_reset is not needed; it would
      // also free the 256 KiB receive buffer that libcurl then allocates afresh
      // (and the kernel zero-fills again) for every request.
      curl_easy_setopt(slot->easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(slot->easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(slot->easy, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(slot->easy, CURLOPT_WRITEDATA, nullptr);
      if (lane) {
        lane->give_back(std::move(slot));
      } else {
        pool->give_back(std::move(slot));
      }
    }
  }

  std::optional<std::string> find_header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ascii_ci(key, name)) return value;
    }
    return std::nullopt;
  }

  bool is_redirect_to_follow() const {
    return status >= 300 && status < 400 && status != 304 && find_header("location").has_value();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    self->last_progress = Clock::now();
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
      auto space = line.find(' ');
      self->status = 0;
      if (space != std::string_view::npos && line.size() >= space + 4) {
        for (char c : line.substr(space + 1, 3)) self->status = self->status * 10 + (c - '0');
      }
      self->status_seen = true;
    } else if (trim_header(line).empty()) {
      // End of one response head; interim and followed redirects have more to come.
      if (self->status_seen && self->status >= 200 && !self->is_redirect_to_follow()) self->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim_header(line.substr(0, colon))),
                                 std::string(trim_header(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    const std::size_t buffered = self->pending.size() - self->pending_pos;
    if (self->lane) {
      const std::size_t to_buffer = buffered == 0 ? n - std::min(n, self->direct.size()) : n;
      if (buffered + to_buffer > self->body_limit) return 0;  // fails the transfer
    } else if (buffered >= kPendingCap) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pending_pos == self->pending.size()) {
      self->pending.clear();
      self->pending_pos = 0;
      // A reader waiting with an empty buffer takes the bytes directly.
      std::size_t direct = std::min(n, self->direct.size());
      if (direct > 0) {
        std::memcpy(self->direct.data(), data, direct);
        self->direct = self->direct.subspan(direct);
        self->direct_filled += direct;
        data += direct;
        n -= direct;
      }
    }
    self->pending.append(data, n);
    self->head_done = true;
    self->last_progress = Clock::now();
    return size * count;
  }

  std::string error_text() const {
    if (!failure.empty()) return failure;
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(result);
  }

  bool failed() const { return done && (result != CURLE_OK || !failure.empty()); }

  void finish(CURLcode code) {
    done = true;
    result = code;
  }

  void stop() {
    done = true;
    failure = std::string(kTransferStopped);
  }

  void time_out(std::string_view what, milliseconds limit) {
    done = true;
    timed_out = true;
    failure = std::string(what) + " timed out after " + std::to_string(limit.count()) + " milliseconds";
  }

  // When the request went out: curl records the pre-transfer time once the
  // connection (and TLS) is up and the request is about to be sent.
  std::optional<Clock::time_point> request_sent_at(Clock::time_point now) {
    if (!request_sent) {
      curl_off_t pretransfer = 0;
      if (curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
        request_sent = now;
      }
    }
    return request_sent;
  }

  // Runs the transfer until `ready()` holds or it ends. Each call is one wait:
  // it fails when nothing arrives for `idle`, or, with `head_limit`, when the
  // head has not arrived that long after the request was sent (connecting has
  // its own time-out and does not count).
  void drive(const std::function<bool()>& ready, std::optional<milliseconds> head_limit) {
    const auto& settings = pool->settings;
    const auto wait_start = Clock::now();
    CURLM* multi = slot->multi->handle;
    while (!done && !ready()) {
      if (settings.cancel && settings.cancel->requested()) return stop();
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      // On a lane the finished transfer may be another one of the lane.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* owner = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
        if (owner) owner->finish(msg->data.result);
      }
      if (done || ready()) break;
      auto now = Clock::now();
      auto poll = kMaxPoll;
      if (settings.idle) {
        auto since = now - std::max(wait_start, last_progress);
        if (since >= *settings.idle) return time_out("Idle wait", *settings.idle);
        poll = std::min(poll, std::chrono::ceil<milliseconds>(*settings.idle - since));
      }
      if (auto sent = head_limit && !head_done ? request_sent_at(now) : std::nullopt) {
        const auto head_deadline = *sent + *head_limit;
        if (now >= head_deadline) return time_out("Response head wait", *head_limit);
        poll = std::min(poll, std::chrono::ceil<milliseconds>(head_deadline - now));
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(poll.count(), 1)), nullptr);
    }
  }
};

HttpAgent::HttpAgent(Settings settings) : pool_(std::make_shared<Pool>()) {
  global_init();
  pool_->settings = std::move(settings);
}

const HttpAgent::Settings& HttpAgent::settings() const { return pool_->settings; }

namespace {

// Sets up and attaches a transfer of `url` on `slot`; nothing is sent before
// the multi handle is driven.
Result<std::unique_ptr<HttpResponse::Transfer>> prepare(const std::shared_ptr<HttpAgent::Pool>& pool,
                                                        std::unique_ptr<Slot> slot,
                                                        std::shared_ptr<HttpLane::State> lane,
                                                        std::uint64_t body_limit, const std::string& url,
                                                        const std::vector<std::string>& headers) {
  const HttpAgent::Settings& settings = pool->settings;
  auto transfer = std::make_unique<HttpResponse::Transfer>();
  transfer->pool = pool;
  transfer->lane = std::move(lane);
  transfer->body_limit = body_limit;
  transfer->url = url;
  transfer->slot = std::move(slot);
  transfer->slot->origin = origin_of(url);
  transfer->pending = std::move(transfer->slot->spare);
  CURL* easy = transfer->slot->easy;

  transfer->request_headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  for (const auto& header : headers) transfer->request_headers = curl_slist_append(transfer->request_headers, header.c_str());

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A proxy's CONNECT answer is not the server's response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, transfer->lane ? kLaneCurlBufferSize : kCurlBufferSize);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, settings.total ? static_cast<long>(settings.total->count()) : 0L);
  // A lane's requests wait for its one connection to tell whether it
  // multiplexes, instead of opening more.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, transfer->lane ? 1L : 0L);
  pool->trust.apply(easy);

  if (curl_multi_add_handle(transfer->slot->multi->handle, easy) != CURLM_OK) {
    return std::unexpected(PatchError::network(url + ": cannot start the transfer"));
  }
  transfer->attached = true;
  return transfer;
}

// Drives `transfer` until its final response head has arrived.
Result<HttpResponse> await_head(std::unique_ptr<HttpResponse::Transfer> transfer) {
  const HttpAgent::Settings& settings = transfer->pool->settings;
  auto* t = transfer.get();
  t->drive([t] { return t->head_done; }, settings.head_timeout);
  // A body that broke after its head arrived is still a response: the bytes
  // received before the break are read first, then the error (a retry can
  // continue after them).
  const bool head_arrived = t->status_seen && t->status >= 200 && !t->is_redirect_to_follow() && t->head_done;
  if (t->failed() && !head_arrived) return std::unexpected(PatchError::network(t->url + ": " + t->error_text()));
  if (!t->head_done) {
    // Ended cleanly without a final head (e.g. a redirect without a target).
    t->head_done = true;
  }
  if (settings.fail_on_error_status && t->status >= 400) {
    return std::unexpected(
        PatchError::network(t->url + ": The requested URL returned error: " + std::to_string(t->status)));
  }
  return HttpResponse(std::move(transfer));
}

}  // namespace

Result<HttpResponse> HttpAgent::get(const std::string& url, const std::vector<std::string>& headers) const {
  auto transfer = PC_TRY(prepare(pool_, pool_->take(origin_of(url)), nullptr, 0, url, headers));
  return await_head(std::move(transfer));
}

HttpRequest HttpAgent::start(const std::string& url, const std::vector<std::string>& headers, HttpLane& lane,
                             std::uint64_t body_limit) const {
  HttpRequest request;
  auto transfer = prepare(pool_, lane.state_->take(), lane.state_, body_limit, url, headers);
  if (transfer) {
    request.transfer_ = std::move(*transfer);
  } else {
    request.error_ = std::move(transfer.error());
  }
  return request;
}

HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

Result<HttpResponse> HttpRequest::wait() && {
  if (error_) return std::unexpected(std::move(*error_));
  return await_head(std::move(transfer_));
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return transfer_->find_header(name); }

std::string HttpResponse::header_text(std::string_view name) const {
  auto value = header(name);
  return value && is_header_text(*value) ? *value : std::string();
}

std::expected<std::size_t, IoError> HttpResponse::read(std::span<char> buffer) {
  Transfer& t = *transfer_;
  if (buffer.empty()) return 0;
  if (t.pending_pos == t.pending.size()) {
    t.direct = buffer;
    t.direct_filled = 0;
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.slot->easy, CURLPAUSE_CONT);
    }
    t.drive([&t] { return t.direct_filled > 0 || t.pending_pos < t.pending.size(); }, std::nullopt);
    t.direct = {};
    if (t.direct_filled > 0) return t.direct_filled;
  }
  if (t.pending_pos < t.pending.size()) {
    std::size_t n = std::min(buffer.size(), t.pending.size() - t.pending_pos);
    std::copy_n(t.pending.data() + t.pending_pos, n, buffer.data());
    t.pending_pos += n;
    return n;
  }
  if (t.failed()) return std::unexpected(IoError(t.timed_out || t.result == CURLE_OPERATION_TIMEDOUT ? IoKind::TimedOut : IoKind::Other, t.error_text()));
  return 0;
}

HttpAgent build_agent(std::string user_agent, std::optional<milliseconds> idle, std::uint32_t connect_secs,
                      milliseconds head_timeout, std::shared_ptr<const CancelToken> cancel) {
  HttpAgent::Settings settings;
  settings.user_agent = std::move(user_agent);
  settings.idle = idle;
  settings.connect_timeout = std::chrono::seconds(connect_secs);
  settings.head_timeout = head_timeout;
  settings.cancel = std::move(cancel);
  return HttpAgent(std::move(settings));
}

HttpAgent http_agent(std::string user_agent) { return build_agent(std::move(user_agent), milliseconds(30'000), 10); }

PatchError net_err(const IoError& error) { return PatchError::network(error.message()); }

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

Result<HttpClient::Body> HttpClient::get(const std::string& url, std::uint64_t max_bytes) const {
  if (url::http_scheme_size(url) == 0) {
    return std::unexpected(PatchError::other("URL nao e http(s): " + url));
  }
  auto response = PC_TRY(agent_.get(url));
  int status = response.status();
  if (status == 404) return std::unexpected(PatchError::not_found(url + " (HTTP 404)"));
  if (status < 200 || status > 299) {
    return std::unexpected(PatchError::network("HTTP " + std::to_string(status) + ": " + url));
  }
  Body body;
  if (auto type = response.header("content-type"); type && is_header_text(*type)) body.content_type = *type;
  const bool unlimited = max_bytes == UINT64_MAX;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto got = response.read(buffer);
    if (!got) return std::unexpected(net_err(got.error()));
    if (*got == 0) break;
    body.bytes.append(buffer.data(), *got);
    if (!unlimited && body.bytes.size() > max_bytes) {
      return std::unexpected(response_too_large(max_bytes, url));
    }
  }
  return body;
}

std::shared_ptr<PreferredMirror> PREFERRED() {
  static const auto cell = std::make_shared<PreferredMirror>();
  return cell;
}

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
      agent_(make_agent(kMainConnectSecs)) {}

HttpAgent HttpRemote::make_agent(std::uint32_t connect_secs) const {
  return build_agent(user_agent_, idle_, connect_secs, head_timeout_, cancel_);
}

std::unique_ptr<HttpRemote> HttpRemote::with_timings(std::vector<std::string> bases, std::string user_agent,
                                                     milliseconds idle, Delays delays, milliseconds head_timeout) {
  return std::unique_ptr<HttpRemote>(new HttpRemote(std::move(bases), std::move(user_agent), idle, head_timeout,
                                                    delays, std::make_shared<PreferredMirror>()));
}

void HttpRemote::set_quick_latest(bool on) {
  if (on) {
    quick_.emplace(make_agent(kQuickConnectSecs));
  } else {
    quick_.reset();
  }
}

void HttpRemote::set_rate_limit(std::optional<std::uint32_t> kib_per_second) {
  const double rate = kib_per_second ? static_cast<double>(*kib_per_second) * 1024.0 : 0.0;
  limiter_->set_rate(rate, Clock::now());
}

void HttpRemote::set_cancel(std::shared_ptr<const CancelToken> token) {
  cancel_ = std::move(token);
  // Agents keep their settings for life: new ones carry the token.
  agent_ = make_agent(kMainConnectSecs);
  if (quick_) quick_.emplace(make_agent(kQuickConnectSecs));
}

std::vector<std::string> HttpRemote::ordered_bases() const {
  std::optional<std::string> preferred;
  {
    std::lock_guard lock(preferred_->mutex);
    preferred = preferred_->base;
  }
  std::vector<std::string> order = bases_;
  if (preferred) {
    auto it = std::find(order.begin(), order.end(), *preferred);
    if (it != order.end()) std::rotate(order.begin(), it, it + 1);
  }
  return order;
}

bool HttpRemote::wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    if ((cancel && cancel->load()) || stopped()) return false;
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
      if (stopped()) return std::unexpected(PatchError::cancelled());
      if (cancel && cancel->load()) return std::unexpected(PatchError::other("pedaco cancelado"));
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
      if (open) {
        // Without a Range header any answer is the whole file.
        *whole = status != 206 || from == 0;
        const ByteRange asked{.start = from, .end = 0, .total = range->total};
        if (!*whole && !continues_from(response->header_text("content-range"), asked)) {
          return std::unexpected(PatchError::other("leitura parcial recusada em " + url + " (" +
                                                   debug_quoted(response->header_text("content-range")) + ")"));
        }
      } else if (range) {
        const std::string expected = "bytes " + std::to_string(from) + "-" + std::to_string(range->end) + "/" +
                                     std::to_string(range->total);
        const std::string received = response->header_text("content-range");
        if (status != 206 || received != expected) {
          return std::unexpected(PatchError::other("leitura parcial recusada em " + url + " (HTTP " +
                                                   std::to_string(status) + ", " + debug_quoted(received) +
                                                   "; esperado " + debug_quoted(expected) + ")"));
        }
      }
      restart = false;
      mark.begin_attempt(open && *whole ? 0 : from);
      Throttled body(*response, limiter(), cancel_.get());
      auto consumed = consume(body, attempt_progress);
      if (!consumed) {
        if (stopped()) return std::unexpected(PatchError::cancelled());
        if (consumed.error().is(PatchError::Kind::Network)) {
          recorded = std::move(consumed.error());
          continue;
        }
        return consumed;
      }
      {
        std::lock_guard lock(preferred_->mutex);
        preferred_->base = base;
      }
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
  // The consumer must be able to see one byte too many before the transfer
  // fails for buffering too much.
  via.body_limit = max_bytes > UINT64_MAX - 2 * kCurlBufferSize ? UINT64_MAX : max_bytes + 2 * kCurlBufferSize;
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
