// A loopback TCP proxy that makes a local mirror behave like a distant one: each
// direction of every connection is delayed by half the round trip, and the
// server-to-client direction of each connection is capped at a fixed rate, as
// many CDNs and game mirrors cap every connection. There is no kernel traffic
// shaping on the benchmark machines, so this runs in user space.
//
//   wan_proxy --listen PORT --upstream PORT [--rtt-ms 30] [--rate-mib 8]
//
// Prints "listening on PORT" once it accepts connections (PORT 0 picks one) and
// runs until killed. Every connection gets its own four threads; the proxy is
// meant for the handful of connections a download benchmark opens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int listen_port = 0;
  int upstream_port = 0;
  std::chrono::microseconds one_way{15'000};
  double rate_bytes_per_s = 8.0 * 1024 * 1024;  // 0: no cap
};

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
};

// Bytes read from one socket, waiting for their moment to be written to the
// other. Holds at most kCapacity bytes, far more than a round trip's worth at the
// capped rate, so the sender still feels TCP's back-pressure.
class DelayLine {
 public:
  void push(Chunk chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return held_ < kCapacity; });
    held_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }
  Chunk pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !chunks_.empty(); });
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    held_ -= chunk.bytes.size();
    room_.notify_one();
    return chunk;
  }

 private:
  static constexpr std::size_t kCapacity = 4 * 1024 * 1024;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  std::size_t held_ = 0;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `handshake`: extra delay of the connection's first bytes, the round trip a
// real TCP handshake costs before the client may send.
void read_side(int from, DelayLine& line, std::chrono::microseconds delay, std::chrono::microseconds handshake) {
  std::vector<char> buffer(64 * 1024);
  const auto opened = Clock::now();
  for (;;) {
    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto due = std::max(Clock::now(), opened + handshake) + delay;
    line.push({due, std::string(buffer.data(), static_cast<std::size_t>(n))});
  }
  line.push({Clock::now() + delay, {}});
}

// Writes each chunk once it is due, no faster than `rate` bytes per second.
// Slices of at most 16 KiB keep the pacing smooth, and an idle connection earns
// no credit: a cap allows no burst after a pause.
void write_side(int to, DelayLine& line, double rate) {
  constexpr std::size_t kSlice = 16 * 1024;
  auto next_allowed = Clock::now();
  for (;;) {
    Chunk chunk = line.pop();
    std::this_thread::sleep_until(chunk.due);
    if (chunk.bytes.empty()) break;
    std::string_view rest = chunk.bytes;
    while (!rest.empty()) {
      std::string_view slice = rest.substr(0, kSlice);
      if (rate > 0) {
        next_allowed = std::max(next_allowed, Clock::now());
        std::this_thread::sleep_until(next_allowed);
        next_allowed += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(slice.size()) / rate));
      }
      if (!send_all(to, slice)) return (void)::shutdown(to, SHUT_RDWR);
      rest.remove_prefix(slice.size());
    }
  }
  ::shutdown(to, SHUT_WR);
}

int connect_upstream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void serve(int client, const Settings& settings) {
  int server = connect_upstream(settings.upstream_port);
  if (server < 0) return (void)::close(client);
  no_delay(client);
  no_delay(server);
  auto up = std::make_shared<DelayLine>();
  auto down = std::make_shared<DelayLine>();
  std::thread([=] { read_side(client, *up, settings.one_way, 2 * settings.one_way); }).detach();
  std::thread([=] { read_side(server, *down, settings.one_way, {}); }).detach();
  std::thread([=] { write_side(server, *up, 0); }).detach();
  std::thread([=] {
    write_side(client, *down, settings.rate_bytes_per_s);
    // Both directions are done once the response side has closed; give the
    // request side a moment to finish its own close before the descriptors go.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(client);
    ::close(server);
  }).detach();
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    double value = std::strtod(argv[i + 1], nullptr);
    if (key == "--listen") s.listen_port = static_cast<int>(value);
    else if (key == "--upstream") s.upstream_port = static_cast<int>(value);
    else if (key == "--rtt-ms") s.one_way = std::chrono::microseconds(static_cast<long>(value * 500));
    else if (key == "--rate-mib") s.rate_bytes_per_s = value * 1024 * 1024;
    else return false;
  }
  return argc % 2 == 1 && s.upstream_port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fprintf(stderr, "usage: wan_proxy --listen PORT --upstream PORT [--rtt-ms MS] [--rate-mib MIB_PER_S]\n");
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(settings.listen_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("wan_proxy");
    return 1;
  }
  std::printf("listening on %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("wan_proxy: accept");
      return 1;
    }
    serve(client, settings);
  }
}
