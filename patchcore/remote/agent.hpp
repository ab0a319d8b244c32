#pragma once
// The HTTP agents every network user of the engine builds on: a shared pool of
// connections, lanes that keep several requests in flight on one connection,
// and an idle time-out on every socket wait. libcurl stays behind this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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

// The connections of one thread that keeps several requests in flight: the
// requests started on a lane all go at once over one connection where the
// server multiplexes (HTTP/2), else over a few connections of the lane
// (HTTP/1.1), each one request after another. Used by one thread at a time;
// its requests and responses must stay on that thread.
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
    std::shared_ptr<const CancelToken> cancel = {};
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

// A body read error as Network carrying the error's text.
[[nodiscard]] PatchError net_err(const IoError& error);

// The body limit of start() under which a reader that takes at most
// `max_bytes` still sees one byte beyond them before buffering fails the
// transfer, so it can tell a body that is too long.
[[nodiscard]] std::uint64_t lane_body_limit(std::uint64_t max_bytes);

// Whether a header value holds only visible ASCII, spaces and tabs.
[[nodiscard]] bool is_header_text(std::string_view value);

}  // namespace patchcore
