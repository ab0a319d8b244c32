// Resumable downloads through HttpRemote::fetch_resumable: an unfinished piece
// continues with a range request, a mirror that cannot continue it sends the
// whole file, and a failed call leaves its piece for the next one.

#include <gtest/gtest.h>

#include <filesystem>

#include "patchcore/remote/http.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;
using kel::test::pattern_bytes;
using kel::test::read_file;
using kel::test::Reply;
using kel::test::TempDir;
using kel::test::TestHttpServer;
using kel::test::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(FetchResumable, ContinuesAPieceOrFallsBackToTheWholeFile) {
  const std::string body = pattern_bytes(100000, 7);
  const std::string big = pattern_bytes(8 * kMiB, 8);  // two parallel parts
  struct Case {
    const char* name;
    const std::string* file;
    std::size_t piece;          // bytes of the file an earlier call left
    bool known_size;            // size passed (else 0: an object)
    Reply reply;
    bool reused;
    std::uint64_t sent;         // body bytes the server sends (0: not checked)
  };
  Reply ignore = Reply::file();
  ignore.ranges = Reply::Ranges::Ignore;
  const Case cases[] = {
      {"object piece continues", &body, 30000, false, Reply::file(), true, 70000},
      {"sized piece continues", &body, 99999, true, Reply::file(), true, 1},
      {"mirror ignores ranges", &body, 30000, false, ignore, false, 100000},
      {"mirror refuses the range", &body, 30000, false, Reply::with_status(416), false, 100000},
      {"no piece", &body, 0, true, Reply::file(), false, 100000},
      {"parallel parts continue a one-stream piece", &big, 5 * kMiB, true, Reply::file(), true, 3 * kMiB},
      // The refused part requests may push bytes into the socket before the
      // client hangs up: only the result is checked.
      {"parallel parts on a mirror ignoring ranges", &big, 5 * kMiB, true, ignore, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.put("/f.bin", *c.file);
    if (c.reply.status == 416) {
      server.script("/f.bin", {c.reply});
    } else {
      server.always("/f.bin", c.reply);
    }
    TempDir dir;
    const fs::path dest = dir / "store/f.bin";
    if (c.piece > 0) write_file(part_path(dest), c.file->substr(0, c.piece));
    auto remote = kel::test::test_remote({server.base_url()});
    std::uint64_t progress = 0;
    auto reused = remote->fetch_resumable("f.bin", dest, c.known_size ? c.file->size() : 0, UINT64_MAX,
                                          [&](std::uint64_t n) { progress += n; });
    ASSERT_TRUE(reused) << reused.error().message();
    EXPECT_EQ(*reused, c.reused);
    EXPECT_EQ(read_file(dest) == *c.file, true);
    EXPECT_EQ(progress, c.file->size()) << "each byte reported once";
    if (c.sent > 0) {
      EXPECT_EQ(server.bytes_sent("/f.bin"), c.sent);
    }
    EXPECT_FALSE(fs::exists(part_path(dest)));
    EXPECT_FALSE(fs::exists(part_map_path(dest)));
    if (c.piece > 0 && c.reply.status == 200 && c.reply.ranges == Reply::Ranges::Honour && !c.known_size) {
      EXPECT_EQ(server.requests("/f.bin").front().header("range"), "bytes=" + std::to_string(c.piece) + "-");
    }
  }
}

TEST(FetchResumable, AFailedCallLeavesItsPieceAndTheNextOneContinuesIt) {
  struct Case {
    const char* name;
    std::size_t size;
    bool known_size;
    std::string cut_range;  // requests whose Range starts like this are cut
  };
  const Case cases[] = {
      {"one stream", 300000, false, ""},
      {"parallel parts", 8 * kMiB, true, "bytes=4194304-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern_bytes(c.size, 11);
    const std::size_t cut = c.known_size ? kMiB : 120000;
    TestHttpServer server;
    server.put("/f.bin", body);
    server.set_handler("/f.bin", [&](const kel::test::RecordedRequest& req) {
      Reply reply = Reply::file();
      if (req.header("range").starts_with(c.cut_range)) reply.cut_at = cut;
      return reply;
    });
    TempDir dir;
    const fs::path dest = dir / "f.bin";
    const std::uint64_t size = c.known_size ? c.size : 0;
    {
      auto remote = kel::test::test_remote({server.base_url()});
      auto failed = remote->fetch_resumable("f.bin", dest, size, UINT64_MAX, {});
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().is(PatchError::Kind::Network)) << failed.error().message();
    }
    EXPECT_FALSE(fs::exists(dest));
    const std::uint64_t held = partial_bytes(dest, size);
    // What arrived and was written is kept (a cancelled part stops early, and
    // the last few KiB of a stream may still sit in its write buffer).
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, c.known_size ? 4 * kMiB + cut : cut);
    if (!c.known_size) {
      EXPECT_EQ(held, cut);
    }

    server.clear_behaviour();
    const std::uint64_t before = server.bytes_sent("/f.bin");
    auto remote = kel::test::test_remote({server.base_url()});
    std::uint64_t progress = 0;
    auto reused = remote->fetch_resumable("f.bin", dest, size, UINT64_MAX, [&](std::uint64_t n) { progress += n; });
    ASSERT_TRUE(reused) << reused.error().message();
    EXPECT_TRUE(*reused);
    EXPECT_TRUE(read_file(dest) == body);
    EXPECT_EQ(server.bytes_sent("/f.bin") - before, c.size - held) << "only the missing bytes travel";
    EXPECT_EQ(progress, c.size);
    EXPECT_FALSE(fs::exists(part_path(dest)));
    EXPECT_FALSE(fs::exists(part_map_path(dest)));
  }
}

TEST(FetchResumable, ARecordThatDoesNotFitThePieceStartsOver) {
  const std::string body = pattern_bytes(8 * kMiB, 13);
  TestHttpServer server;
  server.put("/f.bin", body);
  TempDir dir;
  const fs::path dest = dir / "f.bin";
  write_file(part_path(dest), std::string(body.size(), 'x'));
  write_file(part_map_path(dest), "kel-parts 5 2\n");  // another file's record
  auto remote = kel::test::test_remote({server.base_url()});
  auto reused = remote->fetch_resumable("f.bin", dest, body.size(), UINT64_MAX, {});
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_FALSE(*reused);
  EXPECT_TRUE(read_file(dest) == body);
  EXPECT_EQ(server.bytes_sent("/f.bin"), body.size());
}

}  // namespace
}  // namespace patchcore
