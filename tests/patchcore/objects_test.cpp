/*
 * Checks how objects reach the disk: content is read from a ByteReader, compared with the size and
 * digest of a FileEntry, and put in place only if both match. write_verified takes plain bytes and
 * read_object_from takes gzip, and both are held to leaving no .tmp file behind. Each case works
 * in its own temporary folder, and small readers imitate sources that are too long or that fail.
 */
#include "patchcore/objects.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::entry_of;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;
using patchcore::FileEntry;
using patchcore::MemoryReader;
using patchcore::PatchError;

// Counts how many bytes were pulled from a source, to prove over-long input is
// cut off after entry.size + 1 bytes.
class CountingReader final : public patchcore::ByteReader {
 public:
  explicit CountingReader(std::string_view bytes) : inner_(bytes) {}
  std::expected<std::size_t, patchcore::IoError> read(std::span<char> buffer) override {
    auto n = inner_.read(buffer);
    // Only successful reads count; an error passes through with the total unchanged.
    if (n) pulled += *n;
    return n;
  }
  std::size_t pulled = 0;

 private:
  MemoryReader inner_;
};

TEST(WriteVerified, InstallsExactContentAndReportsDeltas) {
  TempDir dir;
  std::string content(600 * 1024, 'x');
  std::uint64_t reported = 0;
  MemoryReader reader(content);
  // The folders a and b do not exist yet, so the call has to create them. The callback receives
  // the bytes added since its last call, and the sum must therefore equal the file size.
  auto r = patchcore::write_verified(reader, dir / "a/b/file.bin", entry_of(content), [&](std::uint64_t n) { reported += n; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir / "a/b/file.bin"), content);
  EXPECT_EQ(reported, content.size());
  EXPECT_FALSE(fs::exists(dir / "a/b/file.bin.tmp"));
}

TEST(WriteVerified, WrongSourceLeavesOldDestinationAndNoTemp) {
  const std::string expected = "the right content";
  struct Case {
    const char* name;
    std::string source;
  };
  // The first two sources have the wrong length. The third has the right one, so only the digest
  // can expose it.
  const Case cases[] = {
      {"one byte more", expected + "!"},
      {"one byte less", expected.substr(1)},
      {"same size other digest", std::string(expected.size(), 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "file", "old");
    MemoryReader reader(c.source);
    // An empty callback is allowed when no progress is wanted.
    auto r = patchcore::write_verified(reader, dir / "file", entry_of(expected), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::HashMismatch);
    EXPECT_EQ(r.error().detail(), (dir / "file").string());
    EXPECT_EQ(read_file(dir / "file"), "old");
    EXPECT_FALSE(fs::exists(dir / "file.tmp"));
  }
}

TEST(WriteVerified, StopsReadingAnOverlongSourceAfterOneExtraByte) {
  TempDir dir;
  std::string huge(4 * 1024 * 1024, 'q');
  CountingReader reader(huge);
  auto r = patchcore::write_verified(reader, dir / "f", entry_of("short"), {});
  ASSERT_FALSE(r);
  // The entry describes five bytes, so reading stops at 5 + 1 = 6 of the 4 MiB. The sixth byte is
  // enough to prove the source too long.
  EXPECT_EQ(reader.pulled, 6u);
}

TEST(WriteVerified, ReadErrorCarryingAnEngineErrorComesBackAsThatError) {
  class FailingReader final : public patchcore::ByteReader {
   public:
    std::expected<std::size_t, patchcore::IoError> read(std::span<char>) override {
      // The wrapped error must come out with its own kind, Network, and not as a general Io error.
      return std::unexpected(patchcore::IoError::carrying(PatchError::network("mirror down")));
    }
  } reader;
  TempDir dir;
  auto r = patchcore::write_verified(reader, dir / "f", entry_of("x"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Network);
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));
}

TEST(ReadObjectFrom, DecodesGzipAndChecksTrailerAndDigest) {
  const std::string content(100 * 1024, 'g');
  std::string good = kel::test::gzip(content);
  std::string bad_crc = good;
  // A gzip stream ends in eight bytes, the CRC-32 and then the length, four each. XOR with a
  // nonzero value is certain to change the byte.
  bad_crc[bad_crc.size() - 8] ^= 0x55;  // first byte of the CRC-32 trailer
  // Cuts off just the length field, leaving the compressed data and the CRC whole.
  std::string truncated = good.substr(0, good.size() - 4);
  struct Case {
    const char* name;
    std::string object;
    FileEntry entry;
    std::optional<PatchError::Kind> error;
  };
  // Faults in the gzip stream count as Io. HashMismatch is kept for a stream that decodes well but
  // holds other content.
  const Case cases[] = {
      {"valid", good, entry_of(content), std::nullopt},
      {"bad crc", bad_crc, entry_of(content), PatchError::Kind::Io},
      {"truncated", truncated, entry_of(content), PatchError::Kind::Io},
      {"not gzip", "plain text", entry_of(content), PatchError::Kind::Io},
      {"valid gzip wrong content", good, entry_of("other"), PatchError::Kind::HashMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryReader reader(c.object);
    auto r = patchcore::read_object_from(reader, dir / "out", c.entry);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(read_file(dir / "out"), content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // Stands outside the branches because the temporary file must be gone after success and
    // failure alike.
    EXPECT_FALSE(fs::exists(dir / "out.tmp"));
  }
}

}  // namespace
