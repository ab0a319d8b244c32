// kelpatch serve: a static HTTP server for a patch-server tree, for development
// and LAN tests. Production mirrors are any static HTTP server or CDN.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/serve_range.hpp"

namespace kelpatch {

namespace {

const char kUsage[] =
    "uso: kelpatch serve --root DIR [--bind 127.0.0.1] [--port 8000] [--tls-cert PEM --tls-key PEM] [--verbose]\n"
    "\n"
    "Servidor HTTP estatico para desenvolvimento e testes em rede local: GET e\n"
    "HEAD, um intervalo de bytes por pedido (206/416), keep-alive, sem listagem de\n"
    "pastas e sem sair de DIR. Escuta so no loopback, a menos que --bind diga outro\n"
    "endereco. Com --port 0 escolhe uma porta livre. Imprime a URL servida.\n"
    "Em producao, use qualquer servidor HTTP estatico ou CDN (veja o README).\n"
    "\n"
    "  --tls-cert  certificado (cadeia PEM) para servir HTTPS; exige --tls-key\n"
    "  --tls-key   chave privada PEM do certificado\n"
    "  --verbose   uma linha por pedido na saida de erro\n";

constexpr int kDefaultPort = 8000;
// The launcher runs up to 8 downloads with up to 8 parts each, all kept alive.
constexpr std::size_t kWorkerThreads = 64;
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr std::size_t kSendChunkBytes = 256 * 1024;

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
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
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

void not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 nao encontrado\n", "text/plain; charset=utf-8");
}

// Streams [first, first + length) of the file.
void send_file_range(httplib::Response& res, patchcore::UniqueFd fd, std::uint64_t first, std::uint64_t length,
                     const std::string& type) {
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  auto shared_fd = std::make_shared<patchcore::UniqueFd>(std::move(fd));
  auto buffer = std::make_shared<std::vector<char>>(kSendChunkBytes);
  res.set_content_provider(
      static_cast<std::size_t>(length), type,
      [shared_fd, buffer, first](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
        std::size_t want = std::min(remaining, buffer->size());
        ssize_t n;
        do {
          n = ::pread(shared_fd->get(), buffer->data(), want, static_cast<off_t>(first + offset));
        } while (n < 0 && errno == EINTR);
        // A file that shrank under us: end the connection rather than send
        // bytes that do not match the announced length.
        if (n <= 0) return false;
        return sink.write(buffer->data(), static_cast<std::size_t>(n));
      });
}

void serve_file(int root_fd, const httplib::Request& req, httplib::Response& res) {
  patchcore::UniqueFd fd = open_confined(root_fd, req.path);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return not_found(res);
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string type = content_type_of(req.path);
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Last-Modified", http_date(st.st_mtim.tv_sec));
  // Documents such as latest.json change in place; clients must revalidate.
  res.set_header("Cache-Control", "no-cache");
  // We answer ranges ourselves; the library would otherwise apply them a second
  // time to our already-cut response. The request object is the library's own
  // mutable per-request value, only handed to us as const.
  const_cast<httplib::Request&>(req).ranges.clear();
  ByteRange range = parse_byte_range(req.get_header_value("Range"), size);
  switch (range.kind) {
    case ByteRange::Kind::Unsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("", type);
      return;
    case ByteRange::Kind::Partial:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                          std::to_string(size));
      return send_file_range(res, std::move(fd), range.first, range.last - range.first + 1, type);
    case ByteRange::Kind::Whole:
      res.status = 200;
      return send_file_range(res, std::move(fd), 0, size, type);
  }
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

  std::unique_ptr<httplib::Server> server_holder;
  if (tls_cert) {
    auto tls = std::make_unique<httplib::SSLServer>(tls_cert->c_str(), tls_key->c_str());
    if (!tls->is_valid()) return fail("serve", "certificado ou chave TLS invalidos: " + *tls_cert + ", " + *tls_key);
    server_holder = std::move(tls);
  } else {
    server_holder = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *server_holder;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_tcp_nodelay(true);
  int fd = root_fd.get();
  server.Get(".*", [fd](const httplib::Request& req, httplib::Response& res) { serve_file(fd, req, res); });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
  };
  server.Post(".*", not_allowed).Put(".*", not_allowed).Delete(".*", not_allowed).Patch(".*", not_allowed);
  if (args->has("verbose")) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << req.method << " " << req.target << " " << res.status << "\n";
    });
  }

  int bound = *port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, *port) ? *port : -1);
  if (bound < 0) return fail("nao foi possivel escutar em " + host + ":" + std::to_string(*port));
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << "servindo " << *root << " em " << (tls_cert ? "https" : "http") << "://" << url_host << ":" << bound << "/" << std::endl;
  if (!is_loopback(host)) {
    std::cerr << "aviso: escutando em " << host << "; a arvore fica visivel para a rede\n";
  }

  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  bool ok = server.listen_after_bind();
  // Wake the stopper if the server ended on its own.
  ::kill(::getpid(), SIGTERM);
  stopper.join();
  return ok ? 0 : fail("o servidor parou com erro");
}

const CommandRegistration kRegistration({"serve", "servidor HTTP estatico de uma arvore (desenvolvimento)", kUsage,
                                         run_serve});

}  // namespace

}  // namespace kelpatch
