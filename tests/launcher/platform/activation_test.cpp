// The socket through which a second launcher raises the first, served by the
// main loop as in the launcher (no display needed).

#include "launcher/platform/activation.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "launcher/platform/toolkit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;

// Sends raw bytes to the socket the way a foreign client would, ends its side,
// and returns once the server has closed the connection: by then the server
// has decided about the request.
void send_raw(const fs::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    timeval hang{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server kept the connection open";
  }
  ::close(fd);
}

TEST(ActivationServer, RaisesOnlyForTheExactRequest) {
  test::TempDir dir;
  fs::path path = dir / std::string(kActivationSocketName);
  test::write_file(path, "stale leftover");
  std::atomic<int> activations = 0;
  auto server = ActivationServer::listen(path, [&] { ++activations; });
  ASSERT_TRUE(server) << server.error();

  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Wrong, padded and cut-off requests, each one decided before the next is
  // sent, then the real one, twice over; once the real one has raised the
  // window the loop ends.
  std::thread clients([&] {
    for (int round = 0; round < 2; ++round) {
      send_raw(path, "hello\n");
      send_raw(path, "activate\nand more");
      send_raw(path, "activ");
      EXPECT_TRUE(request_activation(path));
      EXPECT_TRUE(test::eventually([&] { return activations.load() > round; }, std::chrono::seconds(60)));
    }
    post_to_main([] { quit_main_loop(); });
  });
  run_main_loop();
  clients.join();
  EXPECT_EQ(activations, 2);

  server->reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ActivationServer, WorksInAFolderWithALongPath) {
  test::TempDir dir;
  fs::path deep = dir / std::string(120, 'd') / "Library/Application Support/VYN/Client";
  fs::create_directories(deep);
  fs::path path = deep / std::string(kActivationSocketName);
  int activations = 0;
  auto server = ActivationServer::listen(path, [&] {
    ++activations;
    quit_main_loop();
  });
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(fs::is_socket(path));
  std::thread client([&] { EXPECT_TRUE(request_activation(path)); });
  run_main_loop();
  client.join();
  EXPECT_EQ(activations, 1);
}

TEST(ActivationServer, RequestWithoutListenerFails) {
  test::TempDir dir;
  EXPECT_FALSE(request_activation(dir / "nobody.sock"));
  EXPECT_FALSE(request_activation(dir / "missing-folder" / std::string(200, 'x')));
}

}  // namespace
}  // namespace kel::platform
