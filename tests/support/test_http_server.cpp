/*
 * Runs an HTTP server on a loopback port inside the test process, with answers a test can script,
 * delay, cut short or throttle. A request is recorded, waits while the server is held, gets a
 * Reply from the routes, takes its body from that Reply, the stored files or the served folders,
 * and goes out piece by piece through write_body. Worker threads and the test share the tables
 * under mu; stop_mu and stop_cv handle the held and stopping flags and wake sleeping workers. The
 * constructor returns once the accept loop runs, and the destructor wakes the waiters before
 * joining.
 */
#include "tests/support/test_http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <atomic>
#include <thread>

namespace kel::test {
namespace {

// The largest piece handed to the socket at a time; write_body checks for stopping between pieces.
constexpr std::size_t kChunk = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The whole text must be digits: "12" gives 12, while "12x", "-1", an empty text and numbers
// beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A single satisfiable byte range [first, last] of a body of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Leads to a 200 with everything, a 206 with a part, or a 416.
enum class RangeAnswer { Whole, Slice, Unsatisfiable };

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n". Several ranges or an unreadable
// header are answered with the whole body, as servers commonly do.
RangeAnswer parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeAnswer::Whole;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  auto first_text = spec.substr(0, dash);
  auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    auto suffix = parse_u64(last_text);
    if (!suffix) return RangeAnswer::Whole;
    if (*suffix == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    // A suffix asks for the last bytes: "bytes=-30" of 100 bytes gives 70 to 99, and a suffix
    // longer than the body gives all of it.
    out = {size - std::min(*suffix, size), size - 1};
    return RangeAnswer::Slice;
  }
  auto first = parse_u64(first_text);
  if (!first) return RangeAnswer::Whole;
  // The guard keeps size - 1 from wrapping round for an empty body, which the check further down
  // then answers as unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto parsed = parse_u64(last_text);
    // An end before the start, as in "bytes=5-2", counts as unreadable. An end past the body is
    // cut back: "bytes=90-200" of 100 bytes gives 90 to 99.
    if (!parsed || *parsed < *first) return RangeAnswer::Whole;
    last = std::min(*parsed, last);
  }
  if (*first >= size) return RangeAnswer::Unsatisfiable;
  out = {*first, last};
  return RangeAnswer::Slice;
}

// Tells a file that cannot be opened (nothing) from an empty one (an empty string); handle() needs
// this to choose between a 404 and an empty 200.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace

// Names were lowercased when recorded, so any spelling matches. A missing header looks the same as
// an empty one.
std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

Reply Reply::with_status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  // Setting the body, even to an empty string, keeps handle() from looking for a file under the
  // requested path.
  reply.body = std::move(body);
  return reply;
}

Reply Reply::with_body(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply = with_status(status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// mu guards the tables and the pacing clock, stop_mu only the two flags, so a worker can sleep on
// stop_cv without keeping others from the tables.
struct TestHttpServer::Impl {
  // What one path answers, tried in this order: the queued replies, each used once, then the fixed
  // reply, then the handler.
  struct Route {
    std::deque<Reply> script;
    std::optional<Reply> fixed;
    Handler handler;
  };

  httplib::Server server;
  std::thread thread;
  std::atomic<int> open_connections{0};

  mutable std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, std::filesystem::path>> dirs;  // url prefix, root
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> records;
  std::map<std::string, std::uint64_t> sent;  // body bytes per path
  std::uint64_t rate = 0;                     // bytes per second, 0: unpaced
  // The earliest moment the next piece may go out. All connections share it, so the rate limits
  // their sum.
  std::chrono::steady_clock::time_point next_send{};

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool held = false;

  // Sleeps for `duration`; false when the server is stopping.
  bool pause(milliseconds duration) {
    std::unique_lock lock(stop_mu);
    // wait_for returns the value of the predicate, so true means the sleep was ended by stopping.
    return !stop_cv.wait_for(lock, duration, [&] { return stopping; });
  }

  // Waits while requests are held; false when the server is stopping.
  bool wait_until_released() {
    std::unique_lock lock(stop_mu);
    // Stopping ends the wait too, so a server that is still held can be destroyed.
    stop_cv.wait(lock, [&] { return stopping || !held; });
    return !stopping;
  }

  bool is_stopping() {
    std::lock_guard lock(stop_mu);
    return stopping;
  }

  // Runs before any waiting or fault, so a test can see that a held request has arrived. Header
  // names are lowercased here for RecordedRequest::header().
  RecordedRequest record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.remote_port = req.remote_port;
    for (const auto& [name, value] : req.headers) rec.headers.emplace(lower(name), value);
    std::lock_guard lock(mu);
    records.push_back(rec);
    return rec;
  }

  Reply choose_reply(const RecordedRequest& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find(rec.path);
      if (it == routes.end()) return Reply::file();
      Route& route = it->second;
      // With two scripted replies and a fixed one, the third request and those after it get the
      // fixed reply.
      if (!route.script.empty()) {
        Reply reply = std::move(route.script.front());
        route.script.pop_front();
        return reply;
      }
      if (route.fixed) return *route.fixed;
      // Copied, so the call below still works if clear_behaviour() removes the route in the
      // meantime.
      handler = route.handler;
    }
    // Run outside the lock: handlers may query the server.
    return handler ? handler(rec) : Reply::file();
  }

  // Stored files win over folders, and folders are tried in the order they were added. No result
  // means the path is unknown to both.
  std::optional<std::string> file_body(const std::string& path) {
    std::vector<std::pair<std::string, std::filesystem::path>> roots;
    {
      std::lock_guard lock(mu);
      if (auto it = files.find(path); it != files.end()) return it->second;
      // Copied so that the disk is read without holding the lock.
      roots = dirs;
    }
    for (const auto& [prefix, root] : roots) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      std::filesystem::path rel(path.substr(prefix.size()));
      bool escapes = std::any_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".."; });
      // A ".." could climb out of the folder, and an absolute rest would replace root altogether
      // in root / rel.
      if (escapes || rel.empty() || rel.is_absolute()) continue;
      std::error_code ec;
      auto full = root / rel;
      if (!std::filesystem::is_regular_file(full, ec)) continue;
      if (auto bytes = read_whole_file(full)) return bytes;
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The library would answer ranges itself; this server decides per reply.
    const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest rec = record(req);
    if (!wait_until_released()) {
      res.status = 503;
      return;
    }
    // Chosen only after the release, so a test can hold requests, change the routes and then let
    // them go.
    Reply reply = choose_reply(rec);

    std::optional<std::string> content = reply.body ? reply.body : file_body(rec.path);
    int status = reply.status;
    if (!content) {
      // A missing file turns a 200 into a 404; another status set by the reply stays as it is.
      if (status == 200) status = 404;
      content = std::string();
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 503;
      return;
    }

    // Shared, because a callback writes the body after this function has returned.
    auto body = std::make_shared<std::string>(std::move(*content));
    std::string range_header = rec.header("range");
    // Ranges apply only to a 200. An error reply, or one that does not honour them, sends its body
    // whole.
    if (status == 200 && reply.ranges == Reply::Ranges::Honour && !range_header.empty()) {
      ByteRange range;
      switch (parse_range(range_header, body->size(), range)) {
        case RangeAnswer::Whole:
          break;
        case RangeAnswer::Unsatisfiable:
          status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
          body = std::make_shared<std::string>();
          break;
        case RangeAnswer::Slice:
          status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last) + "/" + std::to_string(body->size()));
          // Both ends are inclusive, hence the + 1: 10 to 19 is 10 bytes.
          body = std::make_shared<std::string>(body->substr(range.first, range.last - range.first + 1));
          break;
      }
    }
    // Replaces the computed range and forces a 206 while the body stays as it is, so a test can
    // make header and body disagree.
    if (reply.content_range) {
      status = 206;
      // set_header adds another entry instead of replacing, so the computed one must be removed
      // first.
      res.headers.erase("Content-Range");
      res.set_header("Content-Range", *reply.content_range);
    }
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.status = status;
    send_body(res, body, reply, rec.path);
  }

  // Waits for this piece's turn under the rate limit; false when stopping.
  bool pace(std::size_t n) {
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(mu);
      if (rate == 0) return true;
      auto now = std::chrono::steady_clock::now();
      // Reserves a slot under the lock and sleeps after releasing it. At 65536 bytes per second a
      // 16384-byte piece takes 250 ms, so of two pieces asked for together the first goes now and
      // the second 250 ms later. The max() keeps idle time from being saved up for a later burst.
      at = std::max(now, next_send);
      next_send = at + std::chrono::microseconds(n * 1'000'000 / rate);
    }
    auto wait = std::chrono::duration_cast<milliseconds>(at - std::chrono::steady_clock::now());
    return wait.count() <= 0 || pause(wait);
  }

  std::size_t piece() {
    std::lock_guard lock(mu);
    // Under a limit the pieces shrink from 64 KiB to 16 KiB, so the bytes flow in shorter steps
    // instead of long waits and bursts.
    return rate == 0 ? kChunk : std::min<std::size_t>(kChunk, 16 * 1024);
  }

  void count_sent(const std::string& path, std::size_t n) {
    std::lock_guard lock(mu);
    sent[path] += n;
  }

  void send_body(httplib::Response& res, std::shared_ptr<std::string> body, const Reply& reply,
                 const std::string& path) {
    constexpr const char* kType = "application/octet-stream";
    // An empty body bypasses write_body, so stalls, trickling and cuts have no effect on it.
    if (body->empty()) {
      res.set_content(std::string(), kType);
      return;
    }
    // The callback keeps its own copies of the reply and path, as it runs after handle() has
    // returned. The full size is announced even when cut_at ends the body earlier.
    res.set_content_provider(
        body->size(), kType,
        [this, body, reply, path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return write_body(*body, offset, reply, sink, path);
        });
  }

  // Writes the body from `offset`, applying the reply's faults. Returning false
  // makes the library drop the connection.
  bool write_body(const std::string& body, std::size_t offset, const Reply& reply, httplib::DataSink& sink,
                  const std::string& path) {
    // A cut_at of 1000 on a 5000-byte body sends 1000 bytes under an announced length of 5000, and
    // the false returned at the end then drops the connection.
    const std::size_t end = reply.cut_at ? std::min(body.size(), *reply.cut_at) : body.size();
    bool stall_pending = reply.stall_at.has_value() && *reply.stall_at >= offset;
    auto stall_here = [&] {
      // Stalls once, when exactly stall_at bytes of the body are out; at other offsets it lets the
      // loop go on.
      if (!stall_pending || offset != *reply.stall_at) return true;
      stall_pending = false;
      return pause(reply.stall);
    };
    while (offset < end) {
      if (is_stopping() || !stall_here()) return false;
      std::size_t limit = end;
      // Ends the piece at the stall point, so that the loop meets that offset exactly: with
      // stall_at 1000 the first piece is at most 1000 bytes, not 65536.
      if (stall_pending) limit = std::min(limit, *reply.stall_at);
      // Trickling sends one byte at a time, with a pause after each but the last.
      if (reply.trickle.count() > 0) limit = std::min(limit, offset + 1);
      std::size_t n = std::min(piece(), limit - offset);
      if (!pace(n)) return false;
      // Counted before the write: a client that has the bytes always finds
      // them counted.
      count_sent(path, n);
      if (!sink.write(body.data() + offset, n)) return false;
      offset += n;
      if (reply.trickle.count() > 0 && offset < end && !pause(reply.trickle)) return false;
    }
    // Covers a stall at the very end of what is sent, an offset the loop no longer visits.
    if (!stall_here()) return false;
    return end == body.size();
  }
};

namespace {

// The server's worker pool, counting the connections it is serving: each task
// is one connection, from its accept until it is closed.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<int>& open) : pool_(threads), open_(open) {}
  void enqueue(std::function<void()> fn) override {
    // Counted when queued, so a connection still waiting for a free worker is included.
    ++open_;
    pool_.enqueue([this, fn = std::move(fn)] {
      fn();
      --open_;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int>& open_;
};

}  // namespace

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  // Enough workers that idle keep-alive connections never starve new ones.
  server.new_task_queue = [impl = impl_.get()] { return new CountingPool(64, impl->open_connections); };
  // The library closes a connection after this many requests; a high number keeps that from ending
  // connection reuse in the middle of a test.
  server.set_keep_alive_max_count(1000);
  // Head and body go out in separate writes; without this the body can wait
  // for a delayed acknowledgement (40 ms) on every request.
  server.set_tcp_nodelay(true);
  // Idle connections stay open as long as a real hang lasts: a client paused by
  // a loaded machine must find its pooled connection still there, or tests of
  // connection reuse would depend on the load.
  server.set_keep_alive_timeout(30);
  // Slow (throttled) readers must not be cut off by the server.
  server.set_write_timeout(120, 0);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // One handler takes every GET path; the library sends HEAD requests through it as well. Other
  // methods have no handler here.
  server.Get(".*", handler);
  // The system picks a free port, so servers of tests running side by side do not collide. Binding
  // before the thread starts makes the port known at once.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; never hand out a server that
  // could not be stopped.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set and the waiters are woken before the join, because the accept thread ends only
// after its workers have finished, and those may be asleep in pause() or held.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string TestHttpServer::url(std::string_view path) const {
  // base_url() already ends with a slash, so "/a" and "a" give the same address.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base_url() + std::string(path);
}

// The path needs its leading slash, as file_body() looks up the request's path unchanged. Putting
// the same path again replaces the body.
void TestHttpServer::put(std::string path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->files[std::move(path)] = std::move(body);
}

void TestHttpServer::serve_dir(std::filesystem::path root, std::string url_prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->dirs.emplace_back(std::move(url_prefix), std::move(root));
}

// Adds to replies still queued for the path instead of replacing them.
void TestHttpServer::script(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->routes[std::move(path)].script;
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

void TestHttpServer::always(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)].fixed = std::move(reply);
}

void TestHttpServer::set_handler(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)].handler = std::move(handler);
}

// Drops scripts, fixed replies and handlers, but keeps files, folders, records and the rate limit.
// Requests whose reply is already chosen are not affected.
void TestHttpServer::clear_behaviour() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

// Stops requests that have not yet passed the wait in handle(); one already past it goes on
// sending.
void TestHttpServer::hold() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->held = true;
}

void TestHttpServer::release() {
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->held = false;
  }
  impl_->stop_cv.notify_all();
}

// An empty path counts the requests for all paths.
int TestHttpServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                        [&](const RecordedRequest& r) { return path.empty() || r.path == path; }));
}

std::vector<RecordedRequest> TestHttpServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

// Counts distinct client ports among the recorded requests, so several requests over one
// kept-alive connection count once, and reset_records() starts the count afresh.
std::size_t TestHttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  std::set<int> ports;
  for (const auto& r : impl_->records) ports.insert(r.remote_port);
  return ports.size();
}

int TestHttpServer::open_connections() const { return impl_->open_connections.load(); }

// Zero lifts the limit. Transfers under way follow the change from their next piece, as the rate
// is read again for each one.
void TestHttpServer::set_rate_limit(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mu);
  impl_->rate = bytes_per_second;
}

// Sums body bytes without headers, including a piece whose write then failed, since write_body
// counts before it writes.
std::uint64_t TestHttpServer::bytes_sent(std::string_view prefix) const {
  std::lock_guard lock(impl_->mu);
  std::uint64_t sum = 0;
  for (const auto& [path, n] : impl_->sent) {
    if (path.starts_with(prefix)) sum += n;
  }
  return sum;
}

// Forgets the requests only; the byte counts behind bytes_sent() go on adding up.
void TestHttpServer::reset_records() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace kel::test
