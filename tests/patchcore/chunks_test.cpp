/*
 * Checks how files are cut into chunks by their content, how the list of chunks is encoded, and
 * how a stored chunk is expanded. cut_bytes writes the content to a file, cuts it through the
 * descriptor and checks that the pieces join up to the same bytes. The tests then compare the cuts
 * before and after an edit, and compare both file readers with the rule applied to the whole
 * content in memory. The codec tests change one property of a valid index or chunk at a time and
 * expect a refusal.
 */
#include "patchcore/chunks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "patchcore/fsutil.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace patchcore::chunks {
namespace {

// Leaves the content in "file" inside the given folder, where a later call replaces it and a test
// may open it again. The callback checks that offsets have no gaps and that each digest belongs to
// its bytes. The whole content is compared with EXPECT_TRUE, so a failure does not print
// megabytes.
std::vector<Cut> cut_bytes(const kel::test::TempDir& dir, const std::string& bytes) {
  auto path = dir.path() / "file";
  kel::test::write_file(path, bytes);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<Cut> cuts;
  std::string joined;
  auto done = cut_fd(fd.get(), [&](const Cut& cut, std::span<const char> chunk) -> std::expected<void, IoError> {
    EXPECT_EQ(cut.offset, joined.size());
    EXPECT_EQ(cut.sha256, digest_of(chunk));
    joined.append(chunk.data(), chunk.size());
    cuts.push_back(cut);
    return {};
  });
  EXPECT_TRUE(done) << done.error().message();
  EXPECT_TRUE(joined == bytes);
  return cuts;
}

std::set<Digest> digests(const std::vector<Cut>& cuts) {
  std::set<Digest> out;
  for (const Cut& c : cuts) out.insert(c.sha256);
  return out;
}

TEST(Chunks, CutsWithinTheBoundsAndNearTheAverage) {
  kel::test::TempDir dir;
  const std::string bytes = kel::test::random_bytes(16 << 20, 7);
  auto cuts = cut_bytes(dir, bytes);
  ASSERT_GT(cuts.size(), 1u);
  // The last chunk is left out because it holds whatever remains and may be shorter than the
  // minimum.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    EXPECT_GE(cuts[i].length, kMinChunk);
    EXPECT_LE(cuts[i].length, kMaxChunk);
  }
  const double mean = static_cast<double>(bytes.size()) / static_cast<double>(cuts.size());
  EXPECT_GT(mean, kAvgChunk * 0.6);
  EXPECT_LT(mean, kAvgChunk * 1.6);
}

TEST(Chunks, EditsChangeOnlyTheChunksAroundThem) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  };
  const std::string base = kel::test::random_bytes(8 << 20, 11);
  const Case kCases[] = {
      {"bytes inserted in the middle shift everything after them",
       [](std::string s) { return s.insert(s.size() / 2, kel::test::random_bytes(1 << 20, 12)); }},
      {"a region overwritten", [](std::string s) { return s.replace(3 << 20, 64 << 10, kel::test::random_bytes(64 << 10, 13)); }},
      {"the head removed", [](std::string s) { return s.substr(100'000); }},
      {"the file extended", [](std::string s) { return s + kel::test::random_bytes(300'000, 14); }},
      {"the file truncated", [](std::string s) { return s.substr(0, s.size() - 500'000); }},
  };
  kel::test::TempDir dir;
  const auto old_set = digests(cut_bytes(dir, base));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string changed = c.edit(base);
    std::uint64_t missing = 0;
    // Adds up the chunks whose digest the old file does not have, which is what a client holding
    // the old file would lack.
    for (const Cut& cut : cut_bytes(dir, changed)) {
      if (!old_set.contains(cut.sha256)) missing += cut.length;
    }
    // The insertion adds 1 << 20 bytes, so 1048576 is allowed before the margin. Where the file
    // keeps its size or shrinks, the difference says nothing about the edit, and 64 << 10, the
    // size of the overwritten region, is used instead.
    const std::uint64_t edited = changed.size() > base.size() ? changed.size() - base.size() : 64 << 10;
    // What an edit costs is the edit plus the chunks it touches on each side.
    EXPECT_LE(missing, edited + 2 * kMaxChunk) << missing;
  }
}

// The rule applied to the whole content at once, as a reference for the
// windowed readers.
std::vector<std::uint32_t> reference_lengths(const std::string& bytes) {
  std::vector<std::uint32_t> lengths;
  for (std::size_t at = 0; at < bytes.size();) {
    // next_cut returns the length of the first chunk of what it is given, so each round starts
    // where the last chunk ended. The loop ends because a rest that is not empty never gives a
    // length of 0.
    lengths.push_back(static_cast<std::uint32_t>(next_cut(std::span<const char>(bytes).subspan(at))));
    at += lengths.back();
  }
  return lengths;
}

TEST(Chunks, FileReadersCutLikeTheRuleOnTheWholeContent) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Uniform bytes never meet the mask: every chunk is a maximum one, so the
  // cuts fall on every multiple of it, where a window refill can go wrong.
  const Case kCases[] = {
      {"random, several windows", kel::test::random_bytes((9 << 20) + 12345, 21)},
      {"uniform, cut only at the maximum", std::string((9 << 20) + 3, '\0')},
      {"one byte past a maximum chunk", std::string(kMaxChunk + 1, 'a')},
      {"shorter than a minimum chunk", kel::test::random_bytes(1000, 22)},
      {"empty", ""},
  };
  kel::test::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto expected = reference_lengths(c.bytes);
    std::vector<std::uint32_t> by_chunk;
    for (const Cut& cut : cut_bytes(dir, c.bytes)) by_chunk.push_back(cut.length);
    EXPECT_EQ(by_chunk, expected);

    // Opens the file that cut_bytes left behind. The new descriptor starts at the first byte, not
    // where the earlier reading ended.
    UniqueFd fd(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::uint32_t> by_batch;
    std::uint64_t next_offset = 0;
    // A batch carries several chunks back to back. Each one must start where the last ended, and
    // its lengths must add up to its bytes, so nothing is skipped or handed over twice between
    // batches.
    auto done = cut_batches(fd.get(), [&](const CutBatch& batch) -> std::expected<void, IoError> {
      EXPECT_EQ(batch.offset, next_offset);
      std::uint64_t sum = 0;
      for (std::uint32_t length : batch.lengths) sum += length;
      EXPECT_EQ(sum, batch.bytes.size());
      EXPECT_TRUE(std::equal(batch.bytes.begin(), batch.bytes.end(), c.bytes.begin() + batch.offset));
      next_offset += sum;
      by_batch.insert(by_batch.end(), batch.lengths.begin(), batch.lengths.end());
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(next_offset, c.bytes.size());
    EXPECT_EQ(by_batch, expected);
  }
}

TEST(Chunks, ShortAndEmptyInputs) {
  // Only an empty input gives a length of 0. Input shorter than a minimum chunk is returned whole,
  // here 100, and input without a cut point is cut at the maximum.
  EXPECT_EQ(next_cut({}), 0u);
  std::string small(100, 'x');
  EXPECT_EQ(next_cut(small), 100u);
  std::string uniform(3 * kMaxChunk, '\0');
  EXPECT_EQ(next_cut(uniform), kMaxChunk);
}

// The lengths add up to the file size: 70,000 + 30,000 = 100,000. The second chunk is stored in
// 30,100 bytes, more than its length, because content that does not compress may grow a little and
// must still be accepted.
ChunkIndex sample_index() {
  ChunkIndex index{.file_size = 100'000, .chunks = {}};
  index.chunks.push_back({.length = 70'000, .stored = 30'000, .sha256 = digest_of(std::string("a"))});
  index.chunks.push_back({.length = 30'000, .stored = 30'100, .sha256 = digest_of(std::string("b"))});
  return index;
}

TEST(ChunkIndexCodec, RoundTripsAndRefusesWhatDoesNotAddUp) {
  const ChunkIndex index = sample_index();
  const std::string bytes = encode_index(index);
  EXPECT_LE(bytes.size(), max_index_bytes(index.file_size));
  auto back = decode_index(bytes, index.file_size);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, index);

  // Changes a copy and encodes it anew, so the bytes are laid out correctly and only the changed
  // numbers can be the reason for a refusal.
  auto with = [&](auto change) {
    ChunkIndex copy = index;
    change(copy);
    return encode_index(copy);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t size;
  };
  const Case kCases[] = {
      {"another file size", bytes, 100'001},
      {"truncated", bytes.substr(0, bytes.size() - 1), 100'000},
      {"trailing bytes", bytes + "x", 100'000},
      {"bad magic", "X" + bytes.substr(1), 100'000},
      {"lengths that do not sum", with([](ChunkIndex& c) { c.chunks[1].length = 29'999; }), 100'000},
      {"a zero length", with([](ChunkIndex& c) {
         // The second chunk takes over the whole 100,000 bytes, so the sum still holds and the
         // zero has to be noticed by itself.
         c.chunks[0].length = 0;
         c.chunks[1].length = 100'000;
       }), 100'000},
      {"a chunk over the maximum", with([](ChunkIndex& c) {
         // The file size grows along with the chunks: twice kMaxChunk + 1 is 2 * kMaxChunk + 2,
         // the size also given to decode_index. Only the bound on a single length is broken.
         c.file_size = 2 * kMaxChunk + 2;
         c.chunks[0].length = kMaxChunk + 1;
         c.chunks[1].length = kMaxChunk + 1;
       }), 2 * kMaxChunk + 2},
      {"a stored size beyond what zstd can make", with([](ChunkIndex& c) { c.chunks[0].stored = 200'000; }), 100'000},
      {"more chunks than the size allows", with([](ChunkIndex& c) {
         // Lengths that add up, but more of them than cuts of at least the
         // minimum length can make.
         const std::size_t n = max_chunk_count(100'000) + 1;
         c.chunks.assign(n, {.length = 1, .stored = 1, .sha256 = {}});
         // The other n - 1 chunks have length 1, so the last takes 100,000 - (n - 1) and the sum
         // is right. The number of chunks is one above what max_chunk_count allows.
         c.chunks.back().length = static_cast<std::uint32_t>(100'000 - (n - 1));
         c.chunks.back().stored = c.chunks.back().length;
       }), 100'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_index(c.bytes, c.size);
    ASSERT_FALSE(decoded);
    // The type of the error is checked too: each refusal must be an I/O error of kind InvalidData.
    // The pointer is tested first because the next line dereferences it.
    ASSERT_NE(decoded.error().io_error(), nullptr);
    EXPECT_EQ(decoded.error().io_error()->kind(), IoKind::InvalidData);
  }
}

TEST(ChunkObject, ExpandsOnlyTheBytesItsNameSays) {
  // Half of the chunk is one repeated letter, so its stored form is smaller than the chunk even
  // though the random half hardly shrinks.
  const std::string chunk = kel::test::random_bytes(50'000, 3) + std::string(50'000, 'z');
  const Digest name = digest_of(chunk);
  const std::string stored = compress_chunk(chunk);
  ASSERT_LT(stored.size(), chunk.size());
  std::string out(chunk.size(), '\0');
  ASSERT_TRUE(expand_chunk(stored, name, out, "c"));
  EXPECT_TRUE(out == chunk);

  // The size of the output buffer states the expected length, so a buffer one byte too short has
  // to be refused, not filled in part.
  std::string wrong_size(chunk.size() - 1, '\0');
  EXPECT_FALSE(expand_chunk(stored, name, wrong_size, "c"));
  EXPECT_FALSE(expand_chunk(stored + "x", name, out, "c"));
  EXPECT_FALSE(expand_chunk(stored.substr(0, stored.size() / 2), name, out, "c"));
  // This stored chunk is valid and expands to the right length, but its content is different. Only
  // the comparison with the digest can tell, hence HashMismatch.
  auto other = expand_chunk(compress_chunk(std::string(chunk.size(), 'q')), name, out, "c");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(PatchError::Kind::HashMismatch));
}

TEST(ChunkDigest, HexRoundTrip) {
  const Digest d = digest_of(std::string("abc"));
  // The well-known SHA-256 value of "abc", which ties the digest to the standard and not just to
  // itself.
  EXPECT_EQ(to_hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_from_hex(to_hex(d)), d);
  // Capital letters are accepted when reading, while to_hex writes small ones.
  EXPECT_EQ(digest_from_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), d);
  EXPECT_FALSE(digest_from_hex("zz"));
  // The length of 64 is right here, so each character has to be checked as well.
  EXPECT_FALSE(digest_from_hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace patchcore::chunks
