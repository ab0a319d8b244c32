// kelpatch serve as a mirror for development: byte ranges, HEAD, keep-alive and
// confinement, checked with independent clients (curl and Python).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "tests/support/kelpatch_server.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::kelpatch_exe;
using kel::test::read_file;
using kel::test::run_process;
using kel::test::TempDir;
using kel::test::write_file;

using Server = kel::test::KelpatchServer;

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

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
  std::string data = random_bytes(1'000'003);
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
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).generic_string();
    if (e.is_regular_file() && rel != "version.ini") out[rel] = kel::test::sha256_hex(read_file(e.path()));
  }
  return out;
}

kel::test::ProcessResult kelpatch(std::vector<std::string> args) {
  args.insert(args.begin(), kelpatch_exe());
  return run_process(args);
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
  auto keygen = kelpatch({"keygen", "--out", (dir / "keys").string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  auto publish = [&](int release, std::vector<std::string> extra = {}) {
    fs::path game = dir / ("game" + std::to_string(release));
    auto s = kelpatch({"sample", "--seed", "3", "--scale", "0.01", "--release", std::to_string(release), "--out",
                       game.string()});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    std::vector<std::string> args = {"publish", "--key", (dir / "keys" / "patch-signing.key").string(), "--tree",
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
                     (dir / "keys" / "patch-signing.pub").string()});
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
                          (dir / "keys" / "patch-signing.pub").string()});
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
