#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for network tests. Every route can
// serve a file (with correct single-range support) and can be scripted to
// misbehave: error statuses, delays before the head, stalls and trickles in the
// middle of a body, bodies cut short, ranges ignored or answered with a wrong
// "content-range", redirects. It records every request with its headers.
//
// Typical use:
//   TestHttpServer server;                       // listening on a free port
//   server.put("/zips/a.zip", bytes);            // a file with range support
//   server.script("/latest.json", {Reply::with_status(503), Reply::file()});
//   auto remote = make_remote({server.base_url()});
//   ...
//   EXPECT_EQ(server.count("/latest.json"), 2);

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::test {

using std::chrono::milliseconds;

// One request as the server received it. Header names are lower case.
struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path without the query
  std::string target;  // the request target exactly as sent (still percent-encoded)
  std::multimap<std::string, std::string> headers;
  int remote_port = 0;  // tells connections apart: equal ports = one reused connection

  // The first value of header `name` (lower case), or "" when absent.
  std::string header(std::string_view name) const;
};

// What the server does with one request. Build it with the factories and adjust
// fields; everything not set behaves like a well-behaved static file server.
struct Reply {
  enum class Ranges {
    Honour,  // a single "range" gets 206 with a correct "content-range"
    Ignore,  // always 200 with the whole body
  };

  int status = 200;
  // The body; when empty the route's file (put / serve_dir) is served, and a
  // route without a file answers 404.
  std::optional<std::string> body;
  Ranges ranges = Ranges::Honour;
  // Sent verbatim as "content-range" with status 206 (the body is still the
  // requested slice): for tests of wrong or malformed range answers.
  std::optional<std::string> content_range;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  milliseconds delay{0};                // before the response head is sent
  std::optional<std::size_t> stall_at;  // after this many body bytes ...
  milliseconds stall{0};                // ... send nothing for this long, then go on
  std::optional<std::size_t> cut_at;    // close the connection after this many body bytes
  milliseconds trickle{0};              // send the body one byte per interval

  // The route's file, served normally.
  static Reply file() { return {}; }
  static Reply with_status(int status, std::string body = {});
  static Reply with_body(std::string body);
  // 302 (or the given code) to `location`, an absolute or root-relative URL.
  static Reply redirect(std::string location, int status = 302);
};

class TestHttpServer {
 public:
  // Decides a reply per request; used by set_handler for behaviour that depends
  // on the request (e.g. fail only the range that starts at some offset).
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 with a free port.
  TestHttpServer();
  // Stops the server; stalled and delayed replies are woken and abandoned.
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}/"
  std::string base_url() const;
  // base_url() followed by `path` without its leading "/".
  std::string url(std::string_view path) const;

  // Serves `body` at `path` (starting with "/"), replacing an earlier file.
  void put(std::string path, std::string body);
  // Serves the files below `root` at url_prefix + their relative path.
  void serve_dir(std::filesystem::path root, std::string url_prefix = "/");
  // The next requests to `path` take these replies in order, one each; after
  // them the route behaves as before (file, handler or 404). Appends to a
  // script already queued.
  void script(std::string path, std::vector<Reply> replies);
  // Every request to `path` gets `reply` (after any queued script).
  void always(std::string path, Reply reply);
  // Every request to `path` gets what `handler` returns (after any queued script).
  void set_handler(std::string path, Handler handler);
  // Drops the scripts, fixed replies and handlers of every route (files stay).
  void clear_behaviour();
  // From hold() until release(), every request is recorded and then left
  // unanswered: for tests of what a client shows before any answer arrives.
  void hold();
  void release();

  // Paces the bodies of all requests together to about this many bytes per
  // second, sent in pieces of at most 16 KiB (0: no limit, 64 KiB pieces).
  void set_rate_limit(std::uint64_t bytes_per_second);
  // Body bytes handed to the network so far for paths starting with `prefix`
  // (all paths when empty), whether or not the client read them (a piece is
  // counted just before it is written).
  std::uint64_t bytes_sent(std::string_view prefix = {}) const;

  // Requests received for `path` (all paths when empty).
  int count(std::string_view path = {}) const;
  std::vector<RecordedRequest> requests(std::string_view path = {}) const;
  // Distinct client connections seen so far (by client port).
  std::size_t connections() const;
  // Connections the server has accepted and not yet closed. Once it is 0 after
  // a client died, every request that client sent has been recorded.
  int open_connections() const;
  void reset_records();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kel::test
