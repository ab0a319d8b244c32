// The chunk planner: local files are cut exactly as the publisher cuts, an
// index is used only within its bounds, and a file travels by chunks only
// when that saves bytes and its local source is a file of the game folder.
#include "patchcore/update/delta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "patchcore/release.hpp"
#include "patchcore/update/download.hpp"
#include "tests/support/chunk_tree.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace chunks = patchcore::chunks;
using kel::test::random_bytes;
using kel::test::TempDir;
using kel::test::write_file;

// Large enough to be chunked and to hold a few dozen chunks, whatever the
// cutting constants are.
const std::size_t kBig = std::max<std::size_t>(2 * chunks::kChunkedFileMin, 32 * chunks::kAvgChunk);

patchcore::FetchItem item(const std::string& rel, std::string_view content) {
  return {*patchcore::safe_rel_path(rel), {kel::test::sha256_hex(content), content.size()}};
}

TEST(CutLocalFile, FindsThePublishersChunksAcrossReadBlocks) {
  // Sizes around the cutter's read block and the smallest files.
  constexpr std::size_t kBlock = patchcore::kCutBlockBytes;
  const std::size_t kCases[] = {0, 1, chunks::kMinChunk, 3 * chunks::kMaxChunk + 17, kBlock - 5,
                                kBlock + chunks::kMaxChunk + 3, 4 * kBlock + 12345};
  TempDir dir;
  for (std::size_t size : kCases) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    write_file(dir / "f", content);
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto cuts = patchcore::cut_local_file(fd);
    ::close(fd);
    ASSERT_TRUE(cuts);
    std::unordered_map<chunks::Digest, std::uint64_t, patchcore::chunks::DigestHash> expected;
    std::uint64_t offset = 0;
    for (const chunks::ChunkRef& ref : kel::test::chunk_file(content).index.chunks) {
      expected.try_emplace(ref.sha256, offset);
      offset += ref.length;
    }
    EXPECT_EQ(cuts->offsets, expected);
  }
}

struct Planner : ::testing::Test {
  TempDir dir;
  fs::path game = dir / "game";
  fs::path tree = dir / "tree";
  kel::test::TestHttpServer http;
  patchcore::IgnoreRules ignore;
  patchcore::VerifyingKey key{};
  patchcore::ResumeStore store = patchcore::ResumeStore::disabled();
  patchcore::UpdateContext ctx{.fail_after = std::nullopt,
                               .game_dir = game,
                               .remote = std::shared_ptr<patchcore::Remote>(kel::test::test_remote({http.base_url()})),
                               .key = key,
                               .ignore = ignore,
                               .is_game_running = {},
                               .progress = {},
                               .before_replace = {}};
  std::string old_big = random_bytes(kBig, 1);
  // The old file with one region rewritten: most chunks are on disk already.
  std::string new_big = [&] {
    std::string s = old_big;
    const std::string patch = random_bytes(1000, 2);
    s.replace(kBig / 2, patch.size(), patch);
    return s;
  }();

  Planner() {
    fs::create_directories(game);
    http.serve_dir(tree);
  }
  void publish(const std::string& content) { kel::test::write_chunks(tree, {{"f", content}}); }
  patchcore::Result<patchcore::DeltaSet> plan(const std::vector<patchcore::FetchItem>& items,
                                              std::vector<patchcore::SafePath> removed = {}) {
    patchcore::DeltaPlanner planner(ctx, store);
    return planner.plan(items, removed);
  }
};

TEST_F(Planner, TakesWhatTheOldVersionHasAndDownloadsTheRest) {
  publish(new_big);
  write_file(game / "data/big.pak", old_big);
  auto set = plan({item("data/big.pak", new_big)});
  ASSERT_TRUE(set);
  const patchcore::DeltaFile* file = set->for_item(0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(set->seeds.size(), 1u);
  EXPECT_EQ(set->seeds[0].text, "data/big.pak");
  std::uint64_t fetched = 0;
  for (std::size_t f : file->fetches) fetched += set->fetches[f].ref.length;
  EXPECT_EQ(file->reused + fetched, kBig);
  EXPECT_GT(file->reused, kBig / 2);
  EXPECT_LE(fetched, 3u * chunks::kMaxChunk);
  EXPECT_EQ(file->cost, [&] {
    std::uint64_t stored = 0;
    for (std::size_t f : file->fetches) stored += set->fetches[f].ref.stored;
    return stored;
  }());
}

TEST_F(Planner, LeavesFilesWholeWhenChunksCannotHelp) {
  constexpr std::size_t kEndless = 64 * 1024 * 1024;
  const std::string unrelated = random_bytes(kBig, 3);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case kCases[] = {
      {"nothing on disk", [] {}},
      {"the old version shares no chunk", [&] { write_file(game / "data/big.pak", unrelated); }},
      {"the old version is reached through a link",
       [&] {
         write_file(dir / "outside/big.pak", old_big);
         fs::create_directory_symlink(dir / "outside", game / "data");
       }},
      {"no index on the server",
       [&] {
         write_file(game / "data/big.pak", old_big);
         fs::remove(tree / patchcore::chunk_index_rel(kel::test::sha256_hex(new_big)));
       }},
      {"an endless index",
       [&] {
         write_file(game / "data/big.pak", old_big);
         write_file(tree / patchcore::chunk_index_rel(kel::test::sha256_hex(new_big)),
                    std::string(kEndless, 'x'));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {game, tree, dir / "outside"}) fs::remove_all(p);
    fs::create_directories(game);
    publish(new_big);
    c.arrange();
    const std::uint64_t sent_before = http.bytes_sent("/chunks/");
    auto set = plan({item("data/big.pak", new_big)});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->for_item(0), nullptr);
    // The planner stops reading an index past what an honest one can take:
    // only what socket buffers took in beyond that ever left the server.
    EXPECT_LT(http.bytes_sent("/chunks/") - sent_before, kEndless / 2);
  }
}

TEST_F(Planner, FindsARenamedFileAmongTheRemovedOnesOfCloseSize) {
  publish(new_big);
  write_file(game / "old/renamed.pak", old_big);
  write_file(game / "old/other.pak", random_bytes(4 * kBig, 4));
  auto removed = {*patchcore::safe_rel_path("old/other.pak"), *patchcore::safe_rel_path("old/renamed.pak")};
  auto set = plan({item("new/big.pak", new_big)}, removed);
  ASSERT_TRUE(set);
  ASSERT_NE(set->for_item(0), nullptr);
  ASSERT_EQ(set->seeds.size(), 1u);
  EXPECT_EQ(set->seeds[0].text, "old/renamed.pak");
}

TEST_F(Planner, TwoFilesShareTheDownloadOfAChunkBothNeed) {
  // Two copies of one new version: its new chunks are downloaded once.
  publish(new_big);
  write_file(game / "a.pak", old_big);
  write_file(game / "b.pak", old_big);
  auto set = plan({item("a.pak", new_big), item("b.pak", new_big)});
  ASSERT_TRUE(set);
  ASSERT_NE(set->for_item(0), nullptr);
  ASSERT_NE(set->for_item(1), nullptr);
  EXPECT_EQ(set->for_item(0)->fetches, set->for_item(1)->fetches);
  for (const patchcore::ChunkFetch& fetch : set->fetches) EXPECT_EQ(fetch.files.size(), 2u);
  EXPECT_EQ(set->for_item(1)->cost, 0u) << "the second file counts no byte twice";
}

TEST_F(Planner, CuttingHoldsAFewFilesBlocksWhateverTheCoreCount) {
  // Far more local files to cut than are cut at once, each past two read
  // blocks, so both of a file's blocks fill.
  constexpr std::size_t kFiles = 6 * patchcore::kFilesCutAtOnce;
  constexpr std::size_t kFileBytes = 2 * patchcore::kCutBlockBytes + 3 * chunks::kMaxChunk;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string old_file = kel::test::pattern_bytes(kFileBytes, 5);
  std::string next = old_file;
  next.replace(kFileBytes / 2, 1000, random_bytes(1000, 6));
  publish(next);
  write_file(game / "data/0.pak", old_file);
  std::vector<patchcore::FetchItem> items;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string rel = "data/" + std::to_string(i) + ".pak";
    if (i > 0) fs::create_hard_link(game / "data/0.pak", game / rel);
    items.push_back(item(rel, next));
  }
#if defined(__SANITIZE_THREAD__)
  // Its shadow memory takes several bytes for every byte the read blocks
  // hold, and more for each thread: the growth says little about the blocks.
  GTEST_SKIP() << "the thread sanitizer's shadow memory outweighs the read blocks";
#endif
  auto peak = kel::test::PeakMemory::start();
  if (!peak) GTEST_SKIP() << "the kernel offers no peak memory reset";
  auto set = plan(items);
  const std::uint64_t growth = peak->growth();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->files.size(), kFiles) << "every local file was cut";
  // The two blocks of each file cut at once, with room to spare; a pair of
  // blocks per file, or per core on a machine with many, takes more.
  const std::uint64_t blocks = patchcore::kFilesCutAtOnce * 2 * (patchcore::kCutBlockBytes + chunks::kMaxChunk);
  EXPECT_LT(growth, blocks + 32 * kMiB) << growth / kMiB << " MiB";
}

}  // namespace
