// HttpRemote against real nginx mirrors on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "patchcore/fullzip.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/zip_writer.hpp"

namespace patchcore {
namespace {

using kel::test::NginxServer;
using kel::test::TempDir;
using namespace std::chrono_literals;

// Every body made here shares the second argument 99, so calls differ only in their size.
std::string pattern(std::size_t size) { return kel::test::pattern_bytes(size, 99); }

TEST(RemoteNginx, FailsOverRangesAndParallelParts) {
  TempDir empty, tree, out;
  // 40 MiB + 123 is 41943163 bytes, which leaves 3 over when divided by eight, so the parts
  // counted below cannot all have the same length.
  const std::string big = pattern(40 * 1024 * 1024 + 123);
  const std::string zip = kel::test::make_zip({{{"data/a.txt", "alpha", 8}, {"data/b.bin", pattern(70'000), 0}}});
  kel::test::write_file(tree / "latest.json", "{\"cliver\":7}");
  kel::test::write_file(tree / "full/big.bin", big);
  kel::test::write_file(tree / "full/game.zip", zip);
  auto a = NginxServer::start(empty.path());  // answers 404 to everything
  auto b = NginxServer::start(tree.path());
  if (!a || !b) GTEST_SKIP() << "nginx is not available";

  // The mirror without files is listed first, so the first fetch has to get past its 404 before it
  // reaches the one that has them.
  auto remote = kel::test::test_remote({a->base_url(), b->base_url()});
  auto latest = remote->fetch("latest.json", {});
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "{\"cliver\":7}");
  EXPECT_EQ(a->count("/latest.json"), 1);
  // The mirror that answered has moved to the front, which is why the later counts for big.bin are
  // taken on b.
  EXPECT_EQ(remote->ordered_bases().front(), b->base_url());

  auto slice = remote->fetch_range("full/big.bin", 1'000'000, 4096, big.size());
  ASSERT_TRUE(slice) << slice.error().message();
  EXPECT_TRUE(*slice == big.substr(1'000'000, 4096));

  std::uint64_t progress = 0;
  auto done = remote->fetch_to_sized("full/big.bin", out / "big.bin", big.size(), [&](std::uint64_t n) { progress += n; });
  ASSERT_TRUE(done) << done.error().message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 40 MiB strings, as EXPECT_EQ
  // would try to do.
  EXPECT_TRUE(kel::test::read_file(out / "big.bin") == big);
  // The callback receives increments, not running totals, so their sum must equal the file size
  // exactly, even if a part was asked for again.
  EXPECT_EQ(progress, big.size());
  EXPECT_GE(b->count("/full/big.bin"), 1 + 8);  // the slice, then eight parts (a lost one asks again)
  EXPECT_FALSE(std::filesystem::exists(out / "big.bin.part"));

  auto archive = RemoteZip::open(*remote, "full/game.zip", zip.size());
  ASSERT_TRUE(archive) << archive.error().message();
  // The entry carries the expected digest and the unpacked size, 5 for "alpha".
  ASSERT_TRUE(archive->extract("data/a.txt", out / "a.txt", FileEntry{kel::test::sha256_hex("alpha"), 5}, {}));
  EXPECT_EQ(kel::test::read_file(out / "a.txt"), "alpha");

  // Neither mirror has this file. NotFound is expected only because no mirror failed in another
  // way.
  auto missing = remote->fetch("nothing.json", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(PatchError::Kind::NotFound));
}

// The whole body of a queued download.
Result<std::string> pop_body(FetchQueue& queue, std::uint64_t& progress) {
  std::string got;
  PC_TRY(queue.pop([&](std::uint64_t n) { progress += n; }, [&](ByteReader& body) -> Result<void> {
    // Starting from empty means that if the callback runs again for the same pop, bytes from an
    // earlier run do not stay in front of the new ones.
    got.clear();
    char buffer[4096];
    while (true) {
      auto n = body.read(buffer);
      if (!n) return std::unexpected(unwrap_io(n.error()));
      // A read of zero bytes marks the end of the body and is the only successful way out of the
      // loop.
      if (*n == 0) return {};
      got.append(buffer, *n);
    }
  }));
  return got;
}

TEST(RemoteNginx, QueuedDownloadsShareOneHttp2ConnectionInOrder) {
  kel::test::TestCertificateAuthority ca;
  TempDir tree;
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1000 to 1000 + 39 * 3001 = 118039 bytes and never repeat, so a body handed
    // out in the wrong order fails the comparison by length alone.
    bodies.push_back(pattern(1000 + i * 3001));
    kel::test::write_file(tree / ("objects/f" + std::to_string(i)), bodies.back());
  }
  auto server = NginxServer::start_tls(tree.path(), ca.cert_file(), ca.key_file());
  if (!server) GTEST_SKIP() << "nginx is not available";
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);  // read when the remote's agents are made
  auto remote = kel::test::test_remote({server->base_url()});
  ::unsetenv("SSL_CERT_FILE");

  auto queue = remote->open_queue();
  // All requests are queued before the first pop, so they can be under way together. Pops must
  // then follow push order, which lets index i pick the expected body.
  for (int i = 0; i < 40; ++i) queue->push("objects/f" + std::to_string(i), bodies[i].size());
  // The same file is pushed a second time with a limit of 118038 for its 118039 bytes, and comes
  // out last, after the forty good bodies.
  queue->push("objects/f39", bodies[39].size() - 1);  // one byte too short an allowance
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    std::uint64_t progress = 0;
    auto body = pop_body(*queue, progress);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_TRUE(*body == bodies[i]);
    EXPECT_EQ(progress, bodies[i].size());
  }
  std::uint64_t progress = 0;
  auto too_long = pop_body(*queue, progress);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().detail(),
            "resposta maior que " + std::to_string(bodies[39].size() - 1) + " bytes: objects/f39");
  // The failed download has left the queue as well, so an error does not block what follows it.
  EXPECT_EQ(queue->size(), 0u);

  // Each file was asked for once (the one that failed too: it is not retried),
  // all over HTTP/2 on one connection.
  std::istringstream log(server->connection_log());
  std::string protocol, connection, uri;
  std::set<std::string> connections;
  std::map<std::string, int> requests;
  // Extraction splits on whitespace, so each log entry must be exactly three fields; the object
  // names contain no spaces.
  while (log >> protocol >> connection >> uri) {
    EXPECT_EQ(protocol, "HTTP/2.0") << uri;
    connections.insert(connection);
    ++requests[uri];
  }
  EXPECT_EQ(connections.size(), 1u);
  // Forty-one pushes give forty distinct paths, because f39 was pushed twice. That is also why its
  // count below is 2; a retry of the failed one would make it 3.
  ASSERT_EQ(requests.size(), 40u);
  EXPECT_EQ(requests["/objects/f0"], 1);
  EXPECT_EQ(requests["/objects/f39"], 2);
}

}  // namespace
}  // namespace patchcore
