// kelpatch serve as a mirror for development: byte ranges, HEAD, keep-alive and
// confinement, checked with independent clients (curl and Python).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/support/digest.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/kelpatch_server.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::kelpatch;
using kel::test::read_file;
using kel::test::run_process;
using kel::test::TempDir;
using kel::test::write_file;

using Server = kel::test::KelpatchServer;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request with curl, an HTTP client independent of ours.
Reply curl(const std::string& url, std::vector<std::string> extra, const fs::path& scratch) {
  std::vector<std::string> argv = {"curl", "-s", "--path-as-is", "-D", (scratch / "headers").string(), "-o",
                                   (scratch / "body").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  fs::remove(scratch / "body");
  auto r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << url << ": " << r.err;
  Reply reply;
  std::string headers = read_file(scratch / "headers");
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    pos = end + 2;
    if (line.starts_with("HTTP/")) {
      reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  reply.body = read_file(scratch / "body");
  return reply;
}

bool have(const char* program) { return run_process({program, "--version"}).exit_code == 0; }

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("curl")) GTEST_SKIP() << "curl is not installed";
    fs::create_directories(root);
    fs::create_directories(scratch);
    write_file(root / "full" / "pkg.zip", data);
    write_file(root / "latest.json", "{\"payload\":\"{}\",\"sig\":\"\"}\n");
    write_file(root / "empty.bin", "");
  }

  TempDir dir;
  fs::path root = dir / "root";
  fs::path scratch = dir / "scratch";
  std::string data = kel::test::random_bytes(1'000'003, 42);
};

TEST_F(Serve, AnswersRangesAndHeadByteForByte) {
  Server server(root);
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  const std::uint64_t size = data.size();
  struct Case {
    const char* name;
    std::string range;  // empty: no Range header
    int status;
    std::uint64_t first, last;  // expected bytes [first, last] for 200/206
  };
  const Case kCases[] = {
      {"no range", "", 200, 0, size - 1},
      {"first byte", "bytes=0-0", 206, 0, 0},
      {"middle", "bytes=100-199", 206, 100, 199},
      {"open end", "bytes=999000-", 206, 999000, size - 1},
      {"suffix", "bytes=-500", 206, size - 500, size - 1},
      {"suffix longer than the file", "bytes=-5000000", 206, 0, size - 1},
      {"end past the file", "bytes=10-99999999", 206, 10, size - 1},
      {"last byte", "bytes=" + std::to_string(size - 1) + "-", 206, size - 1, size - 1},
      {"start at the end", "bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"start past the end", "bytes=2000000-2000010", 416, 0, 0},
      {"several ranges: whole file", "bytes=0-1,5-6", 200, 0, size - 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> range;
    if (!c.range.empty()) range = {"-H", "Range: " + c.range};
    Reply get = curl(server.url() + "full/pkg.zip", range, scratch);
    EXPECT_EQ(get.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(get.headers["content-range"], "bytes */" + std::to_string(size));
      EXPECT_EQ(get.body, "");
      continue;
    }
    std::string expected = data.substr(c.first, c.last - c.first + 1);
    EXPECT_TRUE(get.body == expected) << "body differs (" << get.body.size() << " bytes)";
    EXPECT_EQ(get.headers["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(get.headers["accept-ranges"], "bytes");
    if (c.status == 206) {
      EXPECT_EQ(get.headers["content-range"], "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                                                  std::to_string(size));
    } else {
      EXPECT_EQ(get.headers.count("content-range"), 0u);
    }
    // HEAD announces the same status and length (that no body follows is
    // checked on a kept-alive connection below).
    std::vector<std::string> head = {"-I"};
    head.insert(head.end(), range.begin(), range.end());
    Reply h = curl(server.url() + "full/pkg.zip", head, scratch);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.headers["content-length"], std::to_string(expected.size()));
  }
  Reply empty = curl(server.url() + "empty.bin", {}, scratch);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");
  EXPECT_EQ(curl(server.url() + "empty.bin", {"-H", "Range: bytes=0-"}, scratch).status, 416);
  EXPECT_EQ(curl(server.url() + "latest.json", {}, scratch).body, read_file(root / "latest.json"));
  EXPECT_EQ(curl(server.url() + "latest.json", {"-X", "POST", "-d", "x"}, scratch).status, 405);
}

TEST_F(Serve, NoRequestLeavesTheRootOrListsAFolder) {
  write_file(dir / "secret.txt", "segredo");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "x.txt", "segredo");
  fs::create_symlink(dir / "secret.txt", root / "link.txt");
  fs::create_symlink(dir / "outside", root / "linkdir");
  write_file(root / ".hidden", "segredo");
  write_file(root / "full" / ".pkg.zip.ab12", "segredo");  // a publish in progress
  Server server(root);
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  const char* kPaths[] = {
      "../secret.txt",      "full/../../secret.txt", "%2e%2e/secret.txt", "full/%2E%2E/%2E%2E/secret.txt",
      "..%2fsecret.txt",    "link.txt",              "linkdir/x.txt",     "",
      "full/",              "full",                  ".hidden",           "full/.pkg.zip.ab12",
      "latest.json%00.txt", "full//pkg.zip/",
  };
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    Reply r = curl(server.url() + path, {}, scratch);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("segredo"), std::string::npos);
    EXPECT_EQ(r.body.find("pkg.zip"), std::string::npos) << "a listing";
  }
  // Percent-encoded names that stay inside are found.
  write_file(root / "música" / "a b.txt", "ok");
  EXPECT_EQ(curl(server.url() + "m%C3%BAsica/a%20b.txt", {}, scratch).body, "ok");
}

// A raw TCP connection to the server's port, for clients no library would be.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends what the socket takes without blocking; false once the server closed.
  bool send_some(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
  }
  // Everything the server sends until it closes the connection; nothing when
  // it keeps the connection open for `limit`.
  std::optional<std::string> read_until_closed(std::chrono::seconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A syntactically invalid Range header must be ignored (the whole file, 200),
// not refused with 416.
TEST_F(Serve, IgnoresSyntacticallyInvalidRanges) {
  Server server(root);
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  const char* kInvalid[] = {"bytes=abc", "bytes=5-2", "bytes=0-1,4-5", "bytes 0-10", "items=0-10", "bytes=--1",
                            "bytes=1-x", "bytes=0x10-"};
  for (const char* range : kInvalid) {
    SCOPED_TRACE(range);
    Reply r = curl(server.url() + "full/pkg.zip", {"-H", std::string("Range: ") + range}, scratch);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.count("content-range"), 0u);
    EXPECT_TRUE(r.body == data);
  }
}

// An endless request line or header block is cut at its size limit with 431
// and the connection closed, instead of being buffered without end.
TEST_F(Serve, RefusesAnOverlongRequestHead) {
  Server server(root);
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  // A little over the limit: enough to be cut, little enough that the server
  // reads it all and closes cleanly (unread bytes would reset the connection).
  const std::string kHeads[] = {"GET /" + std::string(20'000, 'a'),
                                "GET /latest.json HTTP/1.1\r\nX-Pad: " + std::string(20'000, 'b')};
  for (const std::string& head : kHeads) {
    SCOPED_TRACE(head.substr(0, 30));
    RawClient client(server.url());
    ASSERT_TRUE(client.connected());
    for (std::size_t at = 0; at < head.size(); at += 4096) {
      if (!client.send_some(std::string_view(head).substr(at, 4096))) break;
    }
    auto answer = client.read_until_closed(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << "the connection stayed open";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 431 ")) << answer->substr(0, 80);
  }
}

// Dozens of clients trickling a request head one byte at a time hold no
// resource another client needs, and each is closed once the head's time limit
// has passed however steadily it trickles.
TEST_F(Serve, SlowClientsNeitherStarveOthersNorStayForever) {
  Server server(root);
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  constexpr int kSlow = 100;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.url()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_some("G"));
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string head = "ET /latest.json HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 0; trickling.load(); ++i) {
      for (auto& client : slow) client->send_some(head.substr(i % head.size(), 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  Reply r = curl(server.url() + "latest.json", {"--max-time", "60"}, scratch);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, read_file(root / "latest.json"));
  // The server ends every trickling connection on its own (10 s head limit).
  for (auto& client : slow) EXPECT_TRUE(client->read_until_closed(std::chrono::seconds(120)).has_value());
  trickling = false;
  trickler.join();
}

TEST_F(Serve, KeepsOneConnectionAliveAcrossRequestsAndStopsCleanly) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  Server server(root);
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  EXPECT_TRUE(server.url().starts_with("http://127.0.0.1:")) << "binds to loopback by default";
  EXPECT_NE(server.url(), "http://127.0.0.1:0/");
  // Python's http.client as a second independent client: a HEAD and 30 ranged
  // reads on one connection, each compared with the file.
  const char* kScript = R"(
import http.client, sys, urllib.parse
url = urllib.parse.urlparse(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
sock = None
# A HEAD must not send a body, or the next response on the connection breaks.
conn.request('HEAD', '/full/pkg.zip')
r = conn.getresponse()
assert r.status == 200 and r.getheader('Content-Length') == str(len(data)), r.status
assert r.read() == b''
for i in range(30):
    start = (i * 33331) % len(data)
    end = min(len(data) - 1, start + 4096 * i)
    conn.request('GET', '/full/pkg.zip', headers={'Range': 'bytes=%d-%d' % (start, end)})
    r = conn.getresponse()
    body = r.read()
    assert r.status == 206, r.status
    assert r.getheader('Content-Range') == 'bytes %d-%d/%d' % (start, end, len(data)), r.getheader('Content-Range')
    assert body == data[start:end + 1], i
    if sock is None:
        sock = conn.sock
    assert conn.sock is sock, 'reconnected at request %d' % i
print('ok')
)";
  auto r = run_process({"python3", "-c", kScript, server.url(), (root / "full" / "pkg.zip").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every regular file below `root` but the launcher's own record, with the
// digest of its content.
std::map<std::string, std::string> game_files(const fs::path& root) {
  auto files = kel::test::file_digests(root);
  files.erase("version.ini");
  return files;
}

// What the README tells operators to put in an nginx site.
const char kReadmeNginxLocations[] = R"(
    location ~ /\.                          { return 404; }
    location ~ ^/(latest\.json|releases/|manifests/) { add_header Cache-Control "no-cache"; }
    location ~ ^/(objects|zips|full)/       { add_header Cache-Control "public, max-age=31536000, immutable"; }
)";

// Starts a mirror of `root` and returns its base URL; the holder keeps it running.
using MirrorStarter = std::function<std::shared_ptr<void>(const fs::path& root, std::string& url)>;

// The whole road: generated releases published into a tree that a mirror hands
// to the engine, which installs release 3 from scratch (unchanged files out of
// release 1's full package over byte ranges, the rest from the object store)
// and follows the patch chain from release 1.
void expect_engine_round_trip(const MirrorStarter& start_mirror) {
  TempDir dir;
  kel::test::KeyFiles keys;
  ASSERT_NO_FATAL_FAILURE(keys = kel::test::kelpatch_keygen(dir / "keys"));
  auto publish = [&](int release, std::vector<std::string> extra = {}) {
    fs::path game = dir / ("game" + std::to_string(release));
    auto s = kelpatch({"sample", "--seed", "3", "--scale", "0.01", "--release", std::to_string(release), "--out",
                       game.string()});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    std::vector<std::string> args = {"publish", "--key", keys.private_key().string(), "--tree",
                                     (dir / "server").string(), "--version", "2.0." + std::to_string(release),
                                     "--cliver", std::to_string(release), game.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = kelpatch(args);
    ASSERT_EQ(p.exit_code, 0) << p.err;
  };
  publish(1, {"--full"});
  std::string url;
  auto mirror = start_mirror(dir / "server", url);
  ASSERT_FALSE(url.empty()) << "the mirror did not start";
  auto update = [&](const fs::path& game) {
    return kelpatch({"update", "--game-dir", game.string(), "--base-url", url, "--public-key",
                     keys.public_key().string()});
  };
  auto first = update(dir / "installed");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(game_files(dir / "installed"), game_files(dir / "game1"));

  publish(2);
  publish(3);
  auto fresh = update(dir / "fresh");
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(game_files(dir / "fresh"), game_files(dir / "game3"));
  // Only the patch packages can bring release 1 to 3 once the new objects are
  // gone, so success proves the chain was taken.
  std::set<std::string> old_objects;
  for (const auto& [rel, digest] : game_files(dir / "game1")) old_objects.insert(digest);
  for (auto& e : fs::recursive_directory_iterator(dir / "server" / "objects")) {
    if (e.is_regular_file() && !old_objects.count(e.path().filename().string())) fs::remove(e.path());
  }
  auto patched = update(dir / "installed");
  ASSERT_EQ(patched.exit_code, 0) << patched.err;
  EXPECT_EQ(game_files(dir / "installed"), game_files(dir / "game3"));
  auto verify = kelpatch({"verify", "--game-dir", (dir / "installed").string(), "--base-url", url, "--public-key",
                          keys.public_key().string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

TEST(PublishedTreeMirror, KelpatchServeCarriesTheEngine) {
  expect_engine_round_trip([](const fs::path& root, std::string& url) {
    auto server = std::make_shared<Server>(root);
    url = server->url();
    return server;
  });
}

TEST(PublishedTreeMirror, NginxWithTheReadmeSettingsCarriesTheEngine) {
  if (kel::test::nginx_exe().empty()) GTEST_SKIP() << "nginx is not installed";
  std::shared_ptr<kel::test::NginxServer> nginx;
  expect_engine_round_trip([&](const fs::path& root, std::string& url) -> std::shared_ptr<void> {
    nginx = kel::test::NginxServer::start(root, kReadmeNginxLocations);
    if (nginx) url = nginx->base_url();
    return nginx;
  });
  // The fresh install read the full package in place, by ranges.
  ASSERT_TRUE(nginx);
  EXPECT_NE(nginx->access_log().find("/full/full-1-"), std::string::npos) << nginx->access_log();
  EXPECT_NE(nginx->access_log().find(" 206 "), std::string::npos);
}

}  // namespace
