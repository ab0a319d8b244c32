// kelpatch serve: a static HTTP server for a patch-server tree, for development
// and LAN tests. Production mirrors are any static HTTP server or CDN.
//
// One thread per connection, each bounded: the request head must arrive whole
// within a time limit and a size limit, an idle kept-alive connection is closed,
// and a client that stops reading is dropped; so a few dozen slow or hostile
// connections cost a few threads for a few seconds and never starve the others.
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/news.hpp"
#include "patchcore/text.hpp"
#include "patchcore/thread.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/serve_range.hpp"

namespace kelpatch {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kUsage[] =
    "uso: kelpatch serve --root DIR [--bind 127.0.0.1] [--port 8000] [--tls-cert PEM --tls-key PEM] [--verbose]\n"
    "\n"
    "Servidor HTTP estatico para desenvolvimento e testes em rede local: GET e\n"
    "HEAD, um intervalo de bytes por pedido (206/416), keep-alive, sem listagem de\n"
    "pastas e sem sair de DIR. Escuta so no loopback, a menos que --bind diga outro\n"
    "endereco. Com --port 0 escolhe uma porta livre. Imprime a URL servida.\n"
    "Cada conexao tem limites: o pedido (linha e cabecalhos, ate 16 KiB) deve chegar\n"
    "em 10 s, uma conexao ociosa fecha apos 5 s e um cliente que para de ler, apos 30 s.\n"
    "Em producao, use qualquer servidor HTTP estatico ou CDN (veja o README).\n"
    "\n"
    "  --tls-cert  certificado (cadeia PEM) para servir HTTPS; exige --tls-key\n"
    "  --tls-key   chave privada PEM do certificado\n"
    "  --verbose   uma linha por pedido na saida de erro\n";

constexpr int kDefaultPort = 8000;
// The launcher runs up to 8 downloads with up to 8 parts each, all kept alive;
// connections beyond this are closed at once.
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr std::size_t kSendChunkBytes = 256 * 1024;
// Request line and header block together.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// From the first byte of a request to the end of its head.
constexpr Clock::duration kHeadTimeout = 10s;
// A kept-alive connection waiting for its next request.
constexpr Clock::duration kIdleTimeout = 5s;
// A client that takes nothing of the response for this long is dropped.
constexpr Clock::duration kSendStallTimeout = 30s;

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string content_type_of(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : patchcore::ascii_lower(name.substr(dot + 1));
  if (ext == "json") return "application/json";
  if (ext == "zip") return "application/zip";
  if (ext == "md" || ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "jpeg") return "image/jpeg";
  if (auto picture = patchcore::news_image_content_type(ext)) return std::string(*picture);
  return "application/octet-stream";
}

// Opens the regular file that the decoded request path names below `root_fd`,
// one component at a time: hidden names (which include "." and ".."), symbolic
// links and anything but a regular file at the end are refused, so no request
// can leave the root or reach a temporary file of a publish in progress.
patchcore::UniqueFd open_confined(int root_fd, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return {};
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string part(path.substr(start, end - start));
    if (part.empty() || part.front() == '.' || part.find('\0') != std::string::npos) return {};
    parts.push_back(std::move(part));
    start = end + 1;
  }
  patchcore::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    dir = patchcore::UniqueFd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) return {};
  // O_NONBLOCK: opening a FIFO someone left in the tree must not hang a worker.
  patchcore::UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return file;
}

struct Request {
  std::string method;
  std::string target;
  std::string path;  // decoded, without query or fragment
  bool keep_alive = true;
  bool has_body = false;
  std::string range;
};

struct Head {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text_body;  // for answers that are not files
};

// Percent-decodes a request path; nothing for a broken escape.
std::optional<std::string> decode_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = patchcore::from_hex(text.substr(i + 1, 2));
    if (!hex) return std::nullopt;
    out += *hex;
    i += 2;
  }
  return out;
}

// Parses one request head (without its final empty line); nothing when it is
// not HTTP/1.x.
std::optional<Request> parse_head(std::string_view head) {
  auto lines = patchcore::split_lines(head);
  if (lines.empty()) return std::nullopt;
  std::string_view line = lines.front();
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  Request req;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  req.keep_alive = version == "HTTP/1.1";
  if (req.target.empty() || req.target.front() != '/') return std::nullopt;
  std::string_view path = req.target;
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = decode_path(path);
  if (!decoded) return std::nullopt;
  req.path = std::move(*decoded);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = patchcore::ascii_lower(lines[i].substr(0, colon));
    std::string_view value = patchcore::trim(lines[i].substr(colon + 1));
    if (name == "range") {
      req.range = std::string(value);
    } else if (name == "connection") {
      std::string v = patchcore::ascii_lower(value);
      if (v.find("close") != std::string::npos) req.keep_alive = false;
      if (v.find("keep-alive") != std::string::npos) req.keep_alive = true;
    } else if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
      req.has_body = true;
    }
  }
  return req;
}

// One client connection: reads request heads within their limits and writes
// answers, never blocking longer than a limit allows.
class Connection {
 public:
  // `ssl`, when given, is a fresh TLS session over `fd`, owned from here on.
  Connection(int fd, int root_fd, bool verbose, SSL* ssl) : fd_(fd), root_fd_(root_fd), verbose_(verbose), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run() {
    if (ssl_ && !handshake()) return;
    serve_requests();
    if (ssl_) SSL_shutdown(ssl_);
    // Closing with unread bytes (a request body) would reset the connection
    // and could destroy the answer in flight; end the writing side and drain a
    // little first.
    ::shutdown(fd_, SHUT_WR);
    char sink[4096];
    const Clock::time_point deadline = Clock::now() + 1s;
    for (std::size_t drained = 0; drained < 64 * 1024;) {
      ssize_t n = receive(sink, sizeof sink, deadline);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }

 private:
  void serve_requests() {
    for (std::size_t served = 0; served < kKeepAliveRequests; ++served) {
      auto head = read_head(served == 0 ? kHeadTimeout : kIdleTimeout);
      if (!head) return;
      auto req = parse_head(*head);
      if (!req) {
        send_simple(400, "Bad Request", "400 pedido invalido\n", false);
        return;
      }
      bool keep = req->keep_alive && !req->has_body && served + 1 < kKeepAliveRequests;
      if (!answer(*req, keep) || !keep) return;
    }
  }

  // The next request head, or nothing when the client closed, went quiet or
  // broke a limit (an over-long head gets 431 first).
  std::optional<std::string> read_head(Clock::duration idle_limit) {
    Clock::time_point deadline = Clock::now() + idle_limit;
    bool started = !pending_.empty();
    if (started) deadline = Clock::now() + kHeadTimeout;
    while (true) {
      for (std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
        if (auto at = pending_.find(end); at != std::string::npos && at + end.size() <= kMaxHeadBytes) {
          std::string head = pending_.substr(0, at);
          pending_.erase(0, at + end.size());
          return head;
        }
      }
      if (pending_.size() >= kMaxHeadBytes) {
        send_simple(431, "Request Header Fields Too Large", "431 pedido grande demais\n", false);
        return std::nullopt;
      }
      char buffer[4096];
      std::size_t want = std::min(sizeof buffer, kMaxHeadBytes - pending_.size());
      ssize_t n = receive(buffer, want, deadline);
      if (n <= 0) return std::nullopt;
      if (!started) {
        // The whole head must follow within its own limit, however slowly it trickles.
        started = true;
        deadline = Clock::now() + kHeadTimeout;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Waits as TLS asks after a call that could not finish; false on a real error.
  bool wait_for_tls(int result, Clock::time_point deadline) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return wait_for(POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return wait_for(POLLOUT, deadline);
      default:
        return false;
    }
  }

  // The TLS handshake, within the time a request head may take.
  bool handshake() {
    const Clock::time_point deadline = Clock::now() + kHeadTimeout;
    while (true) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!wait_for_tls(r, deadline)) return false;
    }
  }

  ssize_t receive(char* buffer, std::size_t size, Clock::time_point deadline) {
    while (ssl_) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wait_for_tls(n, deadline)) return -1;
    }
    while (true) {
      if (!wait_for(POLLIN, deadline)) return -1;
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }

  bool wait_for(short events, Clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  // Sends all of `bytes`; fails when the client takes nothing for the stall limit.
  bool send_all(std::string_view bytes) {
    while (ssl_ && !bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (!wait_for_tls(n, Clock::now() + kSendStallTimeout)) {
        return false;
      }
    }
    while (!bytes.empty()) {
      if (!wait_for(POLLOUT, Clock::now() + kSendStallTimeout)) return false;
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool send_head(const Head& head, std::uint64_t length, bool keep) {
    std::string text = "HTTP/1.1 " + std::to_string(head.status) + " " + head.reason + "\r\n";
    text += "Date: " + http_date(std::time(nullptr)) + "\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(length) + "\r\n";
    text += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return send_all(text);
  }

  bool send_simple(int status, const char* reason, std::string body, bool keep,
                   std::vector<std::pair<std::string, std::string>> headers = {}, bool with_body = true) {
    Head head{status, reason, std::move(headers), std::move(body)};
    head.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return send_head(head, head.text_body.size(), keep) && (!with_body || send_all(head.text_body));
  }

  bool send_file(int fd, std::uint64_t first, std::uint64_t length) {
    std::vector<char> buffer(kSendChunkBytes);
    while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
      ssize_t n;
      do {
        n = ::pread(fd, buffer.data(), want, static_cast<off_t>(first));
      } while (n < 0 && errno == EINTR);
      // A file that shrank under us: end the connection rather than send bytes
      // that do not match the announced length.
      if (n <= 0) return false;
      if (!send_all(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
      first += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void log(const Request& req, int status) {
    if (verbose_) std::cerr << req.method + " " + req.target + " " + std::to_string(status) + "\n";
  }

  // Answers one request; false when the connection must end.
  bool answer(const Request& req, bool keep) {
    const bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) {
      log(req, 405);
      return send_simple(405, "Method Not Allowed", "", keep, {{"Allow", "GET, HEAD"}});
    }
    patchcore::UniqueFd fd = open_confined(root_fd_, req.path);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      log(req, 404);
      return send_simple(404, "Not Found", "404 nao encontrado\n", keep, {}, !head_only);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Head head;
    head.headers = {{"Content-Type", content_type_of(req.path)},
                    {"Accept-Ranges", "bytes"},
                    {"Last-Modified", http_date(st.st_mtim.tv_sec)},
                    // Documents such as latest.json change in place; clients must revalidate.
                    {"Cache-Control", "no-cache"}};
    const ByteRange range = parse_byte_range(req.range, size);
    std::uint64_t first = 0;
    std::uint64_t length = size;
    switch (range.kind) {
      case ByteRange::Kind::Unsatisfiable:
        head.status = 416;
        head.reason = "Range Not Satisfiable";
        head.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        length = 0;
        break;
      case ByteRange::Kind::Partial:
        head.status = 206;
        head.reason = "Partial Content";
        head.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" + std::to_string(size));
        first = range.first;
        length = range.last - range.first + 1;
        break;
      case ByteRange::Kind::Whole:
        break;
    }
    log(req, head.status);
    if (!send_head(head, length, keep)) return false;
    return head_only || send_file(fd.get(), first, length);
  }

  int fd_;
  int root_fd_;
  bool verbose_;
  SSL* ssl_;
  std::string pending_;  // bytes received beyond the last request head
};

// The TLS settings of an HTTPS server, freed with it.
struct TlsContext {
  SSL_CTX* ctx = nullptr;
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // Loads the certificate chain and its key; false when either is unusable.
  bool load(const std::string& cert, const std::string& key) {
    ctx = SSL_CTX_new(TLS_server_method());
    return ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  }
};

// Accepts connections and runs each on its own thread, at most
// kMaxConnections at once; stop() closes the listener and every connection.
class Server {
 public:
  // `tls`, when given, makes every connection HTTPS; it must outlive the server.
  Server(int listen_fd, int root_fd, bool verbose, SSL_CTX* tls)
      : listen_fd_(listen_fd), root_fd_(root_fd), verbose_(verbose), tls_(tls) {}

  void run() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(50ms);
          continue;
        }
        break;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = nullptr;
      if (tls_) {
        // TLS reads and writes must not block: every wait goes through poll with a limit.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ssl = SSL_new(tls_);
        if (ssl) SSL_set_fd(ssl, fd);
      }
      std::unique_lock lock(mutex_);
      if (stopping_ || open_.size() >= kMaxConnections || (tls_ && !ssl)) {
        lock.unlock();
        if (ssl) SSL_free(ssl);
        ::close(fd);
        continue;
      }
      // The thread finds its handle by `self` and cannot reach it before the
      // handle is stored: it takes the lock held here first.
      const auto self = running_.emplace(running_.end());
      auto thread = patchcore::spawn_thread([this, fd, ssl, self] {
        Connection(fd, root_fd_, verbose_, ssl).run();
        std::lock_guard guard(mutex_);
        open_.erase(fd);
        ::close(fd);
        finished_.push_back(std::move(*self));
        running_.erase(self);
        if (open_.empty()) drained_.notify_all();
      });
      if (!thread) {
        running_.erase(self);
        lock.unlock();
        if (ssl) SSL_free(ssl);
        ::close(fd);
        continue;
      }
      open_.insert(fd);
      *self = std::move(*thread);
      join_finished(lock);
    }
    // A shut-down socket ends its connection at the next read or write; the
    // threads use this object, so they must all be gone before it is.
    std::unique_lock lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    drained_.wait(lock, [this] { return open_.empty(); });
    join_finished(lock);
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  int listen_fd_;
  int root_fd_;
  bool verbose_;
  SSL_CTX* tls_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable drained_;
  std::set<int> open_;
  // Every connection thread is joined before run() returns: one still ending
  // while the process exits would run its TLS library clean-up after the
  // library's own at-exit clean-up, and crash. A thread that is done moves its
  // handle to finished_, joined by the accept loop.
  std::list<std::jthread> running_;
  std::vector<std::jthread> finished_;

  // Joins the threads that are done, outside the lock `held` (taken on entry).
  void join_finished(std::unique_lock<std::mutex>& held) {
    std::vector<std::jthread> done = std::exchange(finished_, {});
    held.unlock();
    done.clear();
  }
};

// A listening socket on host:port (port 0: any free port); the bound port.
std::optional<std::pair<patchcore::UniqueFd, int>> listen_on(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<std::pair<patchcore::UniqueFd, int>> result;
  for (addrinfo* ai = found; ai && !result; ai = ai->ai_next) {
    patchcore::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) continue;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) continue;
    int actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    result.emplace(std::move(fd), actual);
  }
  ::freeaddrinfo(found);
  return result;
}

std::optional<int> parse_port(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

int run_serve(const std::vector<std::string>& argv) {
  const Command& self = commands().at("serve");
  std::string error;
  auto args = Args::parse(argv, {"root", "bind", "port", "tls-cert", "tls-key"}, {"verbose"}, error);
  if (!args) return usage_error(self, error);
  auto root = args->value("root");
  if (!root || !args->positional().empty()) return usage_error(self, "informe --root DIR");
  std::string host = args->value("bind").value_or("127.0.0.1");
  auto port = parse_port(args->value("port").value_or(std::to_string(kDefaultPort)));
  if (!port) return usage_error(self, "porta invalida: " + args->value("port").value_or(""));

  auto tls_cert = args->value("tls-cert");
  auto tls_key = args->value("tls-key");
  if (tls_cert.has_value() != tls_key.has_value()) return usage_error(self, "--tls-cert e --tls-key andam juntos");
  TlsContext tls;
  if (tls_cert && !tls.load(*tls_cert, *tls_key)) {
    return fail("certificado ou chave TLS invalidos: " + *tls_cert + ", " + *tls_key);
  }

  patchcore::UniqueFd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(*root + ": " + patchcore::IoError::from_errno(errno).message());

  // Signals are taken by one thread that stops the server, so a Ctrl-C or a
  // test's SIGTERM ends the process cleanly. Blocked before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto listener = listen_on(host, *port);
  if (!listener) return fail("nao foi possivel escutar em " + host + ":" + std::to_string(*port));
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << "servindo " << *root << " em " << (tls_cert ? "https" : "http") << "://" << url_host << ":"
            << listener->second << "/" << std::endl;
  if (!is_loopback(host)) {
    std::cerr << "aviso: escutando em " << host << "; a arvore fica visivel para a rede\n";
  }

  Server server(listener->first.get(), root_fd.get(), args->has("verbose"), tls.ctx);
  std::jthread stopper = patchcore::start_thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  server.run();
  // Wake the stopper if the server ended on its own.
  ::kill(::getpid(), SIGTERM);
  stopper.join();
  return 0;
}

const CommandRegistration kRegistration({"serve", "servidor HTTP estatico de uma arvore (desenvolvimento)", kUsage,
                                         run_serve});

}  // namespace

}  // namespace kelpatch
