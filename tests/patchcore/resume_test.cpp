// Resumable downloads through HttpRemote::fetch_resumable: an unfinished piece
// continues with a range request, a mirror that cannot continue it sends the
// whole file, and a failed call leaves its piece for the next one. And the
// resume area's size bound: room is made by removing the least recently
// written entries, never one in use or one shared with the game folder. And
// kept chunks: read only as intact regular files of the area.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "patchcore/chunks.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/update/resume.hpp"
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
    std::string cut_range;    // the request whose Range is this is cut ...
    std::string dead_range;   // ... and its retries, which ask for this, get nothing
  };
  const Case cases[] = {
      {"one stream", 300000, false, "", "bytes=120000-"},
      {"parallel parts", 8 * kMiB, true, "bytes=4194304-8388607", "bytes=5242880-8388607"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern_bytes(c.size, 11);
    const std::size_t cut = c.known_size ? kMiB : 120000;
    TestHttpServer server;
    server.put("/f.bin", body);
    server.set_handler("/f.bin", [&](const kel::test::RecordedRequest& req) {
      Reply reply = Reply::file();
      if (req.header("range") == c.cut_range) reply.cut_at = cut;
      if (req.header("range") == c.dead_range) reply.cut_at = 0;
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

TEST(FetchResumable, ARetryInsideOneCallContinuesWhereTheCutTransferStopped) {
  struct Case {
    const char* name;
    std::size_t size;
    bool known_size;
    std::string cut_range;  // the first request with this Range is cut mid-body
    std::size_t cut;
    std::string retry_range;  // what the retry asks for
    bool retry_ignores_ranges;
  };
  const Case cases[] = {
      {"one stream", 600000, false, "", 200000, "bytes=200000-", false},
      {"parallel parts", 8 * kMiB, true, "bytes=4194304-8388607", kMiB, "bytes=5242880-8388607", false},
      {"one stream, the retry gets the whole file", 600000, false, "", 200000, "bytes=200000-", true},
      {"parallel parts, the retry gets the whole file", 8 * kMiB, true, "bytes=4194304-8388607", kMiB,
       "bytes=5242880-8388607", true},
  };
  // What a cut may cost beyond one download: nothing is sent twice, but allow
  // one server write in flight.
  constexpr std::uint64_t kMargin = 64 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern_bytes(c.size, 17);
    TestHttpServer server;
    server.put("/f.bin", body);
    std::atomic<bool> cut_done{false};
    server.set_handler("/f.bin", [&](const kel::test::RecordedRequest& req) {
      Reply reply = Reply::file();
      if (req.header("range") == c.cut_range && !cut_done.exchange(true)) reply.cut_at = c.cut;
      if (c.retry_ignores_ranges && req.header("range") == c.retry_range) reply.ranges = Reply::Ranges::Ignore;
      return reply;
    });
    TempDir dir;
    const fs::path dest = dir / "f.bin";
    auto remote = kel::test::test_remote({server.base_url()});
    std::uint64_t progress = 0;
    auto done = remote->fetch_resumable("f.bin", dest, c.known_size ? c.size : 0, UINT64_MAX,
                                        [&](std::uint64_t n) { progress += n; });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(read_file(dest) == body);
    EXPECT_EQ(progress, c.size) << "each byte reported once";
    EXPECT_FALSE(fs::exists(part_path(dest)));
    EXPECT_FALSE(fs::exists(part_map_path(dest)));
    std::vector<std::string> ranges;
    for (const auto& req : server.requests("/f.bin")) ranges.push_back(req.header("range"));
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), c.retry_range), ranges.end()) << "the retry continues";
    const std::uint64_t sent = server.bytes_sent("/f.bin");
    EXPECT_GE(sent, c.size);
    if (!c.retry_ignores_ranges) {
      EXPECT_TRUE(*done) << "the result joins two responses";
      EXPECT_LE(sent, c.size + kMargin) << "no byte sent twice";
    }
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

TEST(ResumeStore, StaysWithinItsCapByRemovingTheLeastRecentlyWrittenEntries) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e'), l(64, '1');
  enum class Op { Reserve, ReserveWhileHeld, Prune };
  struct Case {
    const char* name;
    std::uint64_t cap;
    Op op;
    const std::string* sha;  // reserved digest
    std::uint64_t bytes;
    bool granted;
    std::vector<const std::string*> kept;  // of a, b, c, l (d and e have no files)
  };
  // The area: a (400 bytes, oldest), b (300), c (200, newest) and l, 1000 bytes
  // that are also the game's file (a hard link): it costs nothing.
  const Case cases[] = {
      {"fits without removing anything", 1000, Op::Reserve, &d, 100, true, {&a, &b, &c, &l}},
      {"the oldest goes first", 1000, Op::Reserve, &d, 200, true, {&b, &c, &l}},
      {"as many as needed, oldest first", 1000, Op::Reserve, &d, 600, true, {&c, &l}},
      {"an entry's own piece is not counted twice", 1000, Op::Reserve, &b, 500, true, {&b, &c, &l}},
      {"larger than the cap: refused, nothing removed", 1000, Op::Reserve, &d, 1001, false, {&a, &b, &c, &l}},
      {"a running download's room is never taken", 1000, Op::ReserveWhileHeld, &e, 500, false, {&c, &l}},
      {"start: trimmed to the cap", 600, Op::Prune, nullptr, 0, true, {&b, &c, &l}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const ResumeStore store(dir / "cache", true, k.cap);
    ASSERT_TRUE(store.prepare());
    const auto now = fs::file_time_type::clock::now();
    write_file(store.file(a), std::string(400, 'x'));
    write_file(part_path(store.package_download(b)), std::string(300, 'x'));
    write_file(part_path(store.object(c)), std::string(200, 'x'));
    write_file(dir / "game.pak", std::string(1000, 'x'));
    fs::create_hard_link(dir / "game.pak", store.file(l));
    fs::last_write_time(store.file(l), now - std::chrono::hours(4));
    fs::last_write_time(store.file(a), now - std::chrono::hours(3));
    fs::last_write_time(part_path(store.package_download(b)), now - std::chrono::hours(2));
    fs::last_write_time(part_path(store.object(c)), now - std::chrono::hours(1));
    bool granted = true;
    if (k.op == Op::Prune) {
      store.prune({a, b, c, l});
    } else if (k.op == Op::ReserveWhileHeld) {
      auto held = store.reserve(d, 600);
      ASSERT_TRUE(held);
      granted = store.reserve(*k.sha, k.bytes).has_value();
      EXPECT_FALSE(store.reserve(d, 1).has_value()) << "one download of a digest at a time";
    } else {
      granted = store.reserve(*k.sha, k.bytes).has_value();
    }
    EXPECT_EQ(granted, k.granted);
    auto kept = [&](const std::string* sha) { return std::find(k.kept.begin(), k.kept.end(), sha) != k.kept.end(); };
    EXPECT_EQ(fs::exists(store.file(a)), kept(&a));
    EXPECT_EQ(fs::exists(part_path(store.package_download(b))), kept(&b));
    EXPECT_EQ(fs::exists(part_path(store.object(c))), kept(&c));
    EXPECT_EQ(fs::exists(store.file(l)), kept(&l));
    EXPECT_LE(store.own_bytes(), k.cap);
  }
}

TEST(ResumeStore, AKeptChunkIsReadOnlyAsAnIntactRegularFile) {
  const std::string bytes = pattern_bytes(50'000, 3);
  const std::string sha = chunks::to_hex(chunks::digest_of(bytes));
  struct Case {
    const char* name;
    std::function<void(const fs::path& kept, const fs::path& outside)> plant;
    bool read;
    bool stays;  // something is left under the chunk's name
  };
  const Case kCases[] = {
      {"an intact chunk", [&](const fs::path& kept, const fs::path&) { write_file(kept, bytes); }, true, true},
      {"none", [](const fs::path&, const fs::path&) {}, false, false},
      {"torn: its size, other bytes",
       [&](const fs::path& kept, const fs::path&) { write_file(kept, std::string(bytes.size(), 'x')); }, false, false},
      {"longer than the chunk",
       [&](const fs::path& kept, const fs::path&) { write_file(kept, bytes + "x"); }, false, false},
      {"a link to the right bytes outside",
       [&](const fs::path& kept, const fs::path& outside) {
         write_file(outside, bytes);
         fs::create_symlink(outside, kept);
       },
       false, false},
      {"a pipe", [](const fs::path& kept, const fs::path&) { ASSERT_EQ(::mkfifo(kept.c_str(), 0644), 0); }, false,
       false},
  };
  // Planning asks holds_chunk, assembly read_chunk: each meets the planted
  // entry first, in an area of its own.
  for (const Case& c : kCases) {
    for (const bool planning : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (planning ? ", holds_chunk" : ", read_chunk"));
      TempDir dir;
      const ResumeStore store(dir / "cache", true);
      ASSERT_TRUE(store.prepare());
      c.plant(store.chunk(sha), dir / "outside.bin");
      if (planning) {
        EXPECT_EQ(store.holds_chunk(sha, bytes.size()), c.read);
      } else {
        auto read = store.read_chunk(sha, bytes.size());
        EXPECT_EQ(read.has_value(), c.read);
        if (read) EXPECT_TRUE(*read == bytes);
      }
      std::error_code ec;
      EXPECT_EQ(fs::exists(fs::symlink_status(store.chunk(sha), ec)), c.stays);
      if (fs::exists(dir / "outside.bin")) EXPECT_TRUE(read_file(dir / "outside.bin") == bytes) << "followed the link";
    }
  }
}

TEST(ResumeStore, AClaimedEntryIsNeverRemovedToMakeRoom) {
  const std::string chunk(64, 'c'), other(64, 'b'), next(64, 'd');
  TempDir dir;
  const ResumeStore store(dir / "cache", true, 1000);
  ASSERT_TRUE(store.prepare());
  write_file(store.chunk(chunk), std::string(400, 'x'));
  fs::last_write_time(store.chunk(chunk), fs::file_time_type::clock::now() - std::chrono::hours(2));
  write_file(store.object(other), std::string(400, 'x'));
  {
    auto claim = store.claim(chunk);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(store.claim(chunk)) << "one claim at a time";
    EXPECT_FALSE(store.claim(next)) << "nothing to claim";
    // Room for 500 more: only the unclaimed entry may go, though it is newer.
    EXPECT_TRUE(store.reserve(next, 500));
    EXPECT_TRUE(fs::exists(store.chunk(chunk)));
    EXPECT_FALSE(fs::exists(store.object(other)));
    // Nothing else left to remove.
    EXPECT_FALSE(store.reserve(next, 700));
    EXPECT_TRUE(fs::exists(store.chunk(chunk)));
  }
  // Released: the oldest entry goes first again.
  EXPECT_TRUE(store.reserve(next, 700));
  EXPECT_FALSE(fs::exists(store.chunk(chunk)));
}

}  // namespace
}  // namespace patchcore
