/*
 * Builds zip archives in memory, serves them over local HTTP and checks how RemoteZip reads them
 * through ranged access. Opening locates the central directory near the archive's end. span then
 * gives the byte window of an entry, and extract or extract_from writes its verified content to
 * disk. The server's request count is shared by all calls on one archive, so tests record it after
 * opening and compare it later. Damaged archives are made by overwriting bytes at fixed zip header
 * offsets, which must happen before serving.
 */
#include "patchcore/fullzip.hpp"

#include <gtest/gtest.h>

#include "patchcore/remote/http_remote.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/zip_writer.hpp"

namespace patchcore {
namespace {

using kel::test::make_zip;
using kel::test::sha256_hex;
using kel::test::TempDir;
using kel::test::TestHttpServer;
using kel::test::ZipEntrySpec;
using kel::test::ZipSpec;
using namespace std::chrono_literals;

// Serves as the server path, with a slash put in front, and as the prefix of the error details
// compared below.
constexpr const char* kArchive = "full/game.zip";

// The result depends only on size and seed, so a test can rebuild the same text later instead of
// keeping it. Characters stay within 23 values from the seed: 'a' gives 'a' to 'w', and index 13
// gives (91 + 1) % 23 = 0, hence 'a' again.
std::string text_of(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 13) % 23);
  return out;
}

// Hash and size describe the uncompressed content, whatever method the archive stores it with.
FileEntry entry_for(const std::string& data) { return FileEntry{sha256_hex(data), data.size()}; }

// An archive served over HTTP and a remote that reads it.
struct Served {
  explicit Served(std::string bytes) : archive(std::move(bytes)) {
    server.put(std::string("/") + kArchive, archive);
    remote = kel::test::test_remote({server.base_url()});
  }
  // The archive size is passed in by the caller, because the directory is searched from the end.
  Result<RemoteZip> open() { return RemoteZip::open(*remote, kArchive, archive.size()); }

  std::string archive;
  TestHttpServer server;
  std::unique_ptr<HttpRemote> remote;
};

// Overwrites a little-endian u16 at `at`.
void poke16(std::string& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

TEST(RemoteZip, OpensAndExtractsEveryKindOfEntry) {
  const std::string big = text_of(200'000, 'a');
  struct Case {
    const char* name;
    ZipSpec spec;
    const char* entry;  // looked up under this name
    std::string data;
    // Requests made by opening alone: 1 when the first fetch of the tail is enough, 2 when more
    // has to be read.
    int open_requests;
  };
  const Case kCases[] = {
      {"stored", {{{"data/a.txt", "hello", 0}}}, "data/a.txt", "hello", 1},
      {"deflated", {{{"data/big.bin", big, 8}}}, "data/big.bin", big, 1},
      {"backslash name", {{{"data\\win\\b.txt", "bee", 8}}}, "data/win/b.txt", "bee", 1},
      {"zip64 entry after another extra block", {{{"z.bin", big, 8, 0, true}}}, "z.bin", big, 1},
      {"zip64 end records", {{{"a", "x", 0}, {"b", big, 8}}, "", true}, "b", big, 2},
      // A maximal comment puts the central directory outside the fetched tail.
      {"directory before the tail", {{{"a", big, 0}, {"b", "bee", 0}}, std::string(65535, 'c')}, "b", "bee", 2},
      {"local extra longer than the window", {{{"long", big, 8, 0, false, false, std::string(3000, 'e')}}}, "long",
       big, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Served served(make_zip(c.spec));
    auto zip = served.open();
    ASSERT_TRUE(zip) << zip.error().message();
    // Checked before extract, which may add requests of its own.
    EXPECT_EQ(served.server.count(), c.open_requests);
    TempDir dir;
    std::uint64_t progress = 0;
    // The test creates no "out" directory, so extract has to make the missing parent.
    auto done = zip->extract(c.entry, dir / "out/file", entry_for(c.data), [&](std::uint64_t n) { progress += n; });
    ASSERT_TRUE(done) << done.error().message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200,000 bytes.
    EXPECT_TRUE(kel::test::read_file(dir / "out/file") == c.data);
    // Progress adds up to the uncompressed size, even for deflated entries.
    EXPECT_EQ(progress, c.data.size());
  }
}

TEST(RemoteZip, SmallEntryCostsOneRequest) {
  Served served(make_zip({{{"a", "alpha", 8}, {"b", "beta", 0}}}));
  auto zip = served.open();
  ASSERT_TRUE(zip);
  TempDir dir;
  ASSERT_TRUE(zip->extract("b", dir / "b", entry_for("beta"), {}));
  // One request for opening and one for the extraction.
  EXPECT_EQ(served.server.count(), 2);
  auto window = zip->span("a");
  ASSERT_TRUE(window);
  // The pair holds archive offsets, start and exclusive end. The window for "a" runs on past its
  // own data and over "b", so it is an upper bound rather than the exact extent.
  EXPECT_EQ(window->first, 0u);
  EXPECT_EQ(window->second, served.archive.size());  // limited to the archive
  EXPECT_FALSE(zip->span("missing"));
}

TEST(RemoteZip, OpenRejectsBrokenStructures) {
  std::string good = make_zip({{{"a.txt", "alpha", 0}}});
  // Start of the single central directory header. Within it, offset 28 holds the name length, 30
  // the extra length and 42 the local header offset.
  const std::size_t cd = good.find("PK\x01\x02");
  struct Case {
    const char* name;
    std::string bytes;
    const char* word;
  };
  std::string long_name = good, long_extra = good, two_declared = good, header_beyond = good;
  // The name is really 5 bytes. With a 46-byte header, that name and the 22-byte end record, only
  // 73 bytes remain from cd, so a length of 200 must overrun.
  poke16(long_name, cd + 28, 200);
  // Found by fuzzing: a local header offset past the end made the entry's byte
  // window run backwards.
  poke16(header_beyond, cd + 42, 0xFFF0);
  poke16(long_extra, cd + 30, 200);
  // Without a comment the end record is the last 22 bytes, so size - 12 is its offset 10, the
  // total entry count. It now says 2 while one header exists.
  poke16(two_declared, good.size() - 12, 2);
  // The comment is itself a complete 22-byte end record declaring no entries. It ends exactly at
  // the archive's end, so a backward search meets it before the real one.
  std::string fake_end = make_zip({{{"a.txt", "alpha", 0}}, std::string("PK\x05\x06", 4) + std::string(18, '\0')});
  std::string no_locator = make_zip({{{"a", "x", 0}}, "", true});
  // The 20-byte locator sits directly before the 22-byte end record, hence 42 from the end.
  no_locator[no_locator.size() - 42] = 'X';  // the locator's signature
  const Case kCases[] = {
      {"21 bytes", std::string(21, '\0'), "pequeno demais"},
      {"only an empty end record", make_zip({}), "diretorio central"},
      {"no end record", std::string(100, 'x'), "sem registro final"},
      {"fake end record in the comment wins", fake_end, "diretorio central"},
      {"zip64 block missing", make_zip({{{"z", "x", 0, 0, true, true}}}), "zip64"},
      {"zip64 locator missing", no_locator, "zip64"},
      {"more entries declared than present", two_declared, "entrada"},
      {"name beyond the directory", long_name, "nome"},
      {"extra beyond the directory", long_extra, "extra"},
      {"local header beyond the archive", header_beyond, "entrada"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Served served(c.bytes);
    auto zip = served.open();
    ASSERT_FALSE(zip);
    EXPECT_TRUE(zip.error().is(PatchError::Kind::Other));
    EXPECT_EQ(zip.error().detail(), std::string(kArchive) + ": zip invalido (" + c.word + ")");
  }
  // Errors of the remote pass through unchanged.
  TestHttpServer empty;
  // Nothing was put on this server, so the request fails before there are bytes to parse.
  auto remote = kel::test::test_remote({empty.base_url()});
  auto missing = RemoteZip::open(*remote, kArchive, 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(PatchError::Kind::NotFound));
}

TEST(RemoteZip, ExtractRefusesWhatItCannotDeliver) {
  ZipSpec spec{{{"plain", "plain", 0}, {"secret", "hidden", 0, 1}, {"bz", "bzip2", 12}, {"dup", "first", 0},
                {"dup", "second", 0}}};
  Served served(make_zip(spec));
  auto zip = served.open();
  ASSERT_TRUE(zip) << zip.error().message();
  TempDir dir;
  const int after_open = served.server.count();

  // Refused as if the name were absent: the detail is the archive and the entry name.
  auto secret = zip->extract("secret", dir / "s", entry_for("hidden"), {});
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().is(PatchError::Kind::NotFound));
  EXPECT_EQ(secret.error().detail(), std::string(kArchive) + ": secret");

  // "bz" has the right size but uses method 12, so its method causes the refusal. "plain" is
  // stored normally, but 5 bytes cannot match the 7 of "plainer". Both report the destination path
  // instead of the entry name.
  for (auto [name, expected] : {std::pair{"bz", entry_for("bzip2")}, {"plain", entry_for("plainer")}}) {
    SCOPED_TRACE(name);
    auto refused = zip->extract(name, dir / "x", expected, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(PatchError::Kind::HashMismatch));
    EXPECT_EQ(refused.error().detail(), (dir / "x").string());
  }
  // All three refusals were decided from the directory alone, without fetching data.
  EXPECT_EQ(served.server.count(), after_open);

  // Same size, other content: the verified writer refuses it and leaves nothing.
  auto wrong = zip->extract("plain", dir / "p", entry_for("PLAIN"), {});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(PatchError::Kind::HashMismatch));
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  // A later entry with the same name replaces the earlier one.
  ASSERT_TRUE(zip->extract("dup", dir / "d", entry_for("second"), {}));
}

TEST(RemoteZip, ExtractReportsBadLocalHeadersAndData) {
  ZipSpec spec{{{"a", "alpha", 0}, {"b", text_of(5000, 'q'), 8}}};
  std::string bytes = make_zip(spec);
  bytes[0] = 'X';  // local signature of "a"
  // The search finds the header of "b", as the signature of "a" is already overwritten. Adding the
  // 30 fixed bytes and the 1-byte name gives the first data byte.
  const std::size_t b_data = bytes.find("PK\x03\x04", 1) + 30 + 1;
  bytes[b_data + 10] ^= 0x55;  // corrupt the deflate stream of "b"
  Served served(bytes);
  auto zip = served.open();
  // Opening still succeeds, since the damage lies outside the central directory.
  ASSERT_TRUE(zip);
  TempDir dir;
  auto bad = zip->extract("a", dir / "a", entry_for("alpha"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), std::string(kArchive) + ": cabecalho local invalido (a)");
  auto corrupt = zip->extract("b", dir / "b", entry_for(text_of(5000, 'q')), {});
  ASSERT_FALSE(corrupt);
  // Damaged deflate data may fail to decode or may decode to other bytes, so both kinds are
  // accepted.
  EXPECT_TRUE(corrupt.error().is(PatchError::Kind::Io) || corrupt.error().is(PatchError::Kind::HashMismatch));
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

TEST(RemoteZip, ExtractFromDecodesBlocksWithoutRequests) {
  const std::string c_data = text_of(3000, 'c');
  Served served(make_zip({{{"a", "alpha", 0}, {"b", "beta", 8}, {"c", c_data, 8}}}));
  auto zip = served.open();
  ASSERT_TRUE(zip);
  auto first = zip->span("a")->first;
  auto last = zip->span("c")->second;
  // One block spanning all three entries. extract_from also takes first, the block's archive
  // offset, to turn the directory's absolute offsets into positions in the block.
  const std::string block = served.archive.substr(first, last - first);
  const int after_open = served.server.count();
  TempDir dir;
  ASSERT_TRUE(zip->extract_from(block, first, "b", dir / "b", entry_for("beta"), {}));
  ASSERT_TRUE(zip->extract_from(block, first, "c", dir / "c", entry_for(c_data), {}));
  EXPECT_EQ(kel::test::read_file(dir / "c"), c_data);
  EXPECT_EQ(served.server.count(), after_open);
  // A block that ends inside the data falls back to a request of its own.
  const std::string cut = block.substr(0, zip->span("c")->first - first + 33);  // header, name, 2 data bytes
  ASSERT_TRUE(zip->extract_from(cut, first, "c", dir / "c2", entry_for(c_data), {}));
  EXPECT_EQ(kel::test::read_file(dir / "c2"), c_data);
  // The fallback costs exactly one request, and the two extractions above cost none.
  EXPECT_EQ(served.server.count(), after_open + 1);
}

}  // namespace
}  // namespace patchcore
