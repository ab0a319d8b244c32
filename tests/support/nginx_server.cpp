/*
 * Runs nginx as a direct child process with a configuration written into the server's own
 * temporary folder. start and start_tls differ only in the listen options and server block they
 * hand to launch, which picks a port, forks and waits until that very child is accepting
 * connections. The logs in the same folder are what access_log, connection_log and count read
 * back. The destructor stops the child before the folder member is destroyed.
 */
#include "tests/support/nginx_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace kel::test {
namespace {

// Lets the kernel choose by binding port 0 and reads the choice back. The socket is closed before
// returning, so the port is only likely, not reserved, to be free afterwards. Returns 0 when
// binding fails.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Tells only that something listens on the port, not who; launch pairs it with the pid file for
// that.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string config(const std::filesystem::path& dir, const std::filesystem::path& root, int port,
                   const std::string& listen_options, const std::string& extra) {
  const std::string d = dir.string();
  std::ostringstream out;
  // With no daemon and no master process, the forked process is itself the one that serves, so its
  // id matches the pid file and a signal to it stops the server. Logs, pid file and temporary
  // paths all lie in dir, which keeps parallel servers apart and needs no access to system
  // folders.
  out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << d << "/error.log warn;\npid " << d << "/nginx.pid;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  log_format kel '$request_method $uri $status $http_range';\n"
      << "  access_log " << d << "/access.log kel;\n"
      << "  log_format kel_connections '$server_protocol $connection $uri';\n"
      << "  access_log " << d << "/connections.log kel_connections;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
      << "  server {\n    listen 127.0.0.1:" << port << listen_options << ";\n    root " << root.string() << ";\n"
      << "    " << extra << "\n  }\n}\n";
  return out.str();
}

}  // namespace

std::filesystem::path nginx_exe() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

std::unique_ptr<NginxServer> NginxServer::start(const std::filesystem::path& root, const std::string& extra) {
  return launch(root, "", extra, false);
}

std::unique_ptr<NginxServer> NginxServer::start_tls(const std::filesystem::path& root,
                                                    const std::filesystem::path& cert,
                                                    const std::filesystem::path& key) {
  // The paths are made absolute because nginx resolves relative ones against its own configuration
  // folder, not the test's working directory.
  const std::string extra = "ssl_certificate " + std::filesystem::absolute(cert).string() + ";\n" +
                            "    ssl_certificate_key " + std::filesystem::absolute(key).string() + ";";
  return launch(root, " ssl http2", extra, true);
}

std::unique_ptr<NginxServer> NginxServer::launch(const std::filesystem::path& root, const std::string& listen_options,
                                                 const std::string& extra, bool tls) {
  const auto exe = nginx_exe();
  if (exe.empty()) return nullptr;
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<NginxServer> server(new NginxServer());
  server->tls_ = tls;
  const auto& dir = server->dir_.path();
  // A port picked this way can be taken by someone else before nginx binds it:
  // try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    const auto conf = dir / "nginx.conf";
    // Written anew on each attempt, since the port is part of it.
    write_file(conf, config(dir, std::filesystem::absolute(root), port, listen_options, extra));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e", (dir / "error.log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return nullptr;
    // nginx writes its pid file once its socket is bound (a port someone else
    // took makes it exit instead): until then a connection could reach the
    // other listener. A loaded machine may take long to get there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: try another port
      auto pid_text = read_file(dir / "nginx.pid");
      // The file must name this child: one left by an earlier attempt holds another id, and empty
      // text converts to 0, which no child has. The connection test comes second, so a foreign
      // listener on the port is not taken for this server.
      if (std::atoi(pid_text.c_str()) == pid && accepts(port)) {
        // Set only on success, so a server object given up on earlier has nothing to stop in its
        // destructor.
        server->pid_ = pid;
        server->port_ = port;
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return nullptr;
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 3000 polls of 10 ms, about 30 s, for a normal exit before SIGKILL. Polling with WNOHANG
  // also reaps the child, so returning here leaves no zombie.
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string NginxServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string NginxServer::access_log() const { return read_file(dir_.path() / "access.log"); }

std::string NginxServer::connection_log() const { return read_file(dir_.path() / "connections.log"); }

// Compares the second field of each access log line exactly: "GET /latest.json 200 -" counts for
// "/latest.json" but not for "/latest". nginx logs $uri without the query string, so requests that
// differ only there count together.
int NginxServer::count(const std::string& uri) const {
  std::istringstream lines(access_log());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string method, logged;
    fields >> method >> logged;
    if (logged == uri) ++n;
  }
  return n;
}

}  // namespace kel::test
