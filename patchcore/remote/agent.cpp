#include "patchcore/remote/agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "patchcore/text.hpp"

namespace patchcore {

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdleConnections = 16;
constexpr long kMaxRedirects = 10;
constexpr long kCurlBufferSize = 256 * 1024;
// Body bytes held between the transfer and its reader before the transfer pauses.
constexpr std::size_t kPendingCap = 1024 * 1024;
// Longest single poll, so time-outs are checked often enough.
constexpr milliseconds kMaxPoll{250};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// Connections a lane opens to one server that cannot multiplex (HTTP/1.1):
// its waiting requests overlap on these instead of each costing a round trip
// after the previous body.
constexpr long kLaneConnections = 4;

// A multi handle holding at most one idle connection. A lane's multiplexes its
// transfers over one connection where the server can, else spreads them over
// kLaneConnections, and keeps those for its next requests.
struct Multi {
  CURLM* handle = nullptr;

  explicit Multi(bool lane) : handle(curl_multi_init()) {
    curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, lane ? kLaneConnections : 1L);
    if (lane) {
      curl_multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, kLaneConnections);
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
  // A lane's requests wait for its first connection to tell whether it
  // multiplexes before opening more.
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

std::uint64_t lane_body_limit(std::uint64_t max_bytes) {
  return max_bytes > UINT64_MAX - 2 * kCurlBufferSize ? UINT64_MAX : max_bytes + 2 * kCurlBufferSize;
}

}  // namespace patchcore
