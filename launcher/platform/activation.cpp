/*
 * Turns a short message on a Unix stream socket into a callback in the process that listens. The
 * listener is a GLib source: when it is readable a peer is accepted, and that peer gets its own
 * read source and timeout. The read source collects bytes until they match the request or can no
 * longer do so, then drops the peer and runs the callback. The sources hold raw pointers into
 * Impl, so they have to be removed before the objects they point to are freed. The sending side is
 * a blocking loop that needs no main loop.
 */
#include "launcher/platform/activation.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "patchcore/fsutil.hpp"

namespace kel::platform {

namespace fs = std::filesystem;
using patchcore::UniqueFd;

namespace {

constexpr guint kClientTimeoutMs = 1000;
// With a 50 ms pause between attempts, 1500 ms allows roughly 30 tries before the caller gets
// false.
constexpr auto kConnectRetryFor = std::chrono::milliseconds(1500);
constexpr auto kConnectRetryStep = std::chrono::milliseconds(50);

// A socket address for `path`. Socket addresses hold about 100 bytes; a
// longer path is reached through its open folder ("/proc/self/fd/N/name"),
// which `folder` keeps open while the address is used.
bool socket_address(const fs::path& path, sockaddr_un& addr, UniqueFd& folder) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string text = path.native();
  // Linux takes a leading zero byte in sun_path for an abstract name, not a file, so an empty path
  // is refused.
  if (text.empty()) return false;
  // The comparison is >= because the terminating zero needs a byte too: with the 108 bytes of
  // Linux, 107 characters still fit and 108 do not.
  if (text.size() >= sizeof addr.sun_path) {
    folder = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    // With descriptor 7 the text becomes "/proc/self/fd/7/" plus the file name. It has a meaning
    // only in this process, and a very long file name can still be too much.
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().native();
    if (text.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The kernel records these credentials when the peer connects, so they do not depend on what the
// peer sends. A failed lookup counts as a different user.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

struct ActivationServer::Impl {
  fs::path path;
  UniqueFd listener;
  guint listen_source = 0;
  std::function<void()> on_activate;

  // One connected peer: it gets one short chance to send the request.
  struct Client {
    Impl* server;
    UniqueFd fd;
    std::string received;
    // Zero means there is no source to remove; a callback that ends its own source clears the id
    // first.
    guint read_source = 0;
    guint timeout_source = 0;
  };
  std::vector<std::unique_ptr<Client>> clients;

  // Removes both sources before erasing the client, since they carry its raw pointer and one of
  // them watches its descriptor. `client` is dangling afterwards.
  void drop(Client* client) {
    if (client->read_source) g_source_remove(client->read_source);
    if (client->timeout_source) g_source_remove(client->timeout_source);
    std::erase_if(clients, [&](const auto& c) { return c.get() == client; });
  }
};

namespace {

using Impl = ActivationServer::Impl;
using Client = Impl::Client;

gboolean on_client_timeout(gpointer data) {
  auto* client = static_cast<Client*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so drop() must find no id for it.
  client->timeout_source = 0;
  client->server->drop(client);
  return G_SOURCE_REMOVE;
}

gboolean on_client_readable(gint fd, GIOCondition, gpointer data) {
  auto* client = static_cast<Client*>(data);
  char buf[32];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // Nothing was lost here, so the client keeps waiting; its timeout still runs.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) client->received.append(buf, static_cast<std::size_t>(n));
  bool complete = client->received == kActivateRequest;
  // The request may arrive in pieces: "acti" is kept as a prefix, and a following "vate\n"
  // completes it. End of stream, a receive error, a wrong byte or extra bytes after the newline
  // all fall through to the drop.
  bool still_a_prefix = n > 0 && client->received.size() < kActivateRequest.size() &&
                        kActivateRequest.starts_with(client->received);
  if (still_a_prefix) return G_SOURCE_CONTINUE;
  // Saved first because drop() frees the client, and the callback runs after that.
  Impl* server = client->server;
  client->read_source = 0;  // returning REMOVE ends this source
  server->drop(client);
  if (complete && server->on_activate) server->on_activate();
  return G_SOURCE_REMOVE;
}

gboolean on_listener_readable(gint fd, GIOCondition, gpointer data) {
  auto* server = static_cast<Impl*>(data);
  int client_fd = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client_fd < 0) return G_SOURCE_CONTINUE;
  UniqueFd owned(client_fd);
  if (!peer_is_same_user(client_fd)) return G_SOURCE_CONTINUE;
  auto client = std::make_unique<Client>();
  client->server = server;
  client->fd = std::move(owned);
  // The sources keep this raw pointer. It stays valid when the vector grows because the vector
  // moves the unique_ptr, not the Client.
  client->read_source = g_unix_fd_add(client_fd, G_IO_IN, on_client_readable, client.get());
  client->timeout_source = g_timeout_add(kClientTimeoutMs, on_client_timeout, client.get());
  server->clients.push_back(std::move(client));
  return G_SOURCE_CONTINUE;
}

}  // namespace

ActivationServer::ActivationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Clients and the listener source go first, while the Impl they point to still exists; the
// descriptors close with it afterwards.
ActivationServer::~ActivationServer() {
  while (!impl_->clients.empty()) impl_->drop(impl_->clients.back().get());
  if (impl_->listen_source) g_source_remove(impl_->listen_source);
  ::unlink(impl_->path.c_str());
}

std::expected<std::unique_ptr<ActivationServer>, std::string> ActivationServer::listen(
    const fs::path& socket_path, std::function<void()> on_activate) {
  // Bound under a private name, restricted to the owner, then moved into
  // place: nobody else ever sees a socket they could connect to.
  std::string suffix = ".";
  // Process 4242 binds at the socket path plus ".4242.tmp", so two launchers starting together do
  // not share a temporary name.
  suffix += std::to_string(::getpid());
  suffix += ".tmp";
  fs::path temp = socket_path;
  temp += suffix;
  sockaddr_un addr;
  UniqueFd folder;
  if (!socket_address(temp, addr, folder)) return std::unexpected(std::string("caminho do soquete inválido"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  ::unlink(temp.c_str());
  // The order matters: permissions are set before listening, and the rename comes last, so the
  // final name leads to a socket that already accepts connections. The first failing step skips
  // the rest.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
      ::listen(fd.get(), 8) != 0 || ::rename(temp.c_str(), socket_path.c_str()) != 0) {
    // Copied before the cleanup, which may overwrite errno.
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = socket_path;
  impl->on_activate = std::move(on_activate);
  impl->listener = std::move(fd);
  // GLib gets the Impl's address, which does not change when the unique_ptr moves into the server
  // below.
  impl->listen_source = g_unix_fd_add(impl->listener.get(), G_IO_IN, on_listener_readable, impl.get());
  return std::unique_ptr<ActivationServer>(new ActivationServer(std::move(impl)));
}

bool request_activation(const fs::path& socket_path) {
  sockaddr_un addr;
  UniqueFd folder;
  if (!socket_address(socket_path, addr, folder)) return false;
  auto deadline = std::chrono::steady_clock::now() + kConnectRetryFor;
  while (true) {
    // Each attempt uses a fresh socket, closed at the end of the pass.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // MSG_NOSIGNAL turns a peer that has already closed into an error instead of a SIGPIPE. A
      // partial send counts as failure.
      return ::send(fd.get(), kActivateRequest.data(), kActivateRequest.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(kActivateRequest.size());
    }
    // The other launcher holds the lock but may not listen yet.
    bool not_yet = errno == ENOENT || errno == ECONNREFUSED;
    // Checked after the attempt, so at least one connection is tried. Errors other than a missing
    // or refusing socket end the loop at once.
    if (!not_yet || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kConnectRetryStep);
  }
}

}  // namespace kel::platform
