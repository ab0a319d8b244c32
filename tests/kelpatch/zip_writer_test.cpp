/*
 * Checks two steps of packing gzip objects into a ZIP: gzip_member finds the deflate data inside
 * an object, and write_zip builds an archive that libzip then reads back. The helpers above the
 * tests make the gzip inputs and give libzip's view of the result. An entry is either stored from
 * its file or copied from a gzip object, which is named up front or handed over by a callback.
 * Where write_zip must refuse its input, the tests also check that no output file is left behind.
 */
#include "tools/kelpatch/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_writer.hpp"

namespace kelpatch {
namespace {

namespace fs = std::filesystem;
using kel::test::TempDir;
using kel::test::write_file;

constexpr std::int64_t kMtime = 1'700'000'000;  // even: DOS times count in two seconds

// Gives the same text for the same size on each call, so expected and actual content can be built
// separately. The last line is cut wherever the exact size falls.
std::string sample(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i % 97) + "\n";
  out.resize(size);
  return out;
}

// A gzip object with the optional header fields `flags` announces, `fields`
// being their bytes as they follow the fixed ten-byte header.
std::string gzip_with_fields(std::string_view content, char flags, std::string_view fields) {
  std::string object = kel::test::gzip(content);
  // Relies on the helper's header having no optional fields of its own. The insert moves the
  // deflate data from offset 10 to 10 + fields.size(), and the trailer stays valid because its CRC
  // and size cover only the content.
  object[3] = flags;
  object.insert(10, fields);
  return object;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_zip(const fs::path& path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's headers with each other, so one that is
  // merely readable does not pass. A failed open gives a null pointer, which callers must test
  // before use.
  return ZipPtr(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
}

// Returns a marker text instead of failing, so the caller's comparison shows what went wrong.
std::string entry_content(zip_t* za, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, index, 0), zip_fclose);
  if (!file) return "<cannot open>";
  std::string out;
  char buffer[65536];
  zip_int64_t n;
  while ((n = zip_fread(file.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return n < 0 ? "<read error>" : out;
}

TEST(GzipMember, LocatesTheDeflateDataPastOptionalHeaderFields) {
  struct Case {
    std::string name;
    char flags;
    std::string fields;
  };
  // Fields with zero bytes need an explicit length, or the string would end at the first one.
  // FEXTRA carries a little-endian length of 3 and then "abc", 5 bytes in all, which puts the data
  // at offset 15. The flags 0x1E set all four fields: 3 + 2 + 2 + 2 = 9 bytes, data at 19. The
  // literals are split because "\x00abc" would be read as one long hex escape.
  const Case kCases[] = {
      {"none", 0, ""},
      {"FEXTRA", 0x04, std::string("\x03\x00" "abc", 5)},
      {"FNAME", 0x08, std::string("name.bin\0", 9)},
      {"FCOMMENT", 0x10, std::string("a comment\0", 10)},
      {"FHCRC", 0x02, "\x12\x34"},
      {"all", 0x1E, std::string("\x01\x00" "x" "n\0" "c\0" "\x12\x34", 9)},
  };
  TempDir dir;
  const std::string content = sample(5000);
  const std::string plain = kel::test::gzip(content);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / (c.name + ".gz");
    std::string object = gzip_with_fields(content, c.flags, c.fields);
    write_file(path, object);
    auto member = gzip_member(path);
    ASSERT_TRUE(member) << member.error();
    EXPECT_EQ(member->data_offset, 10 + c.fields.size());
    // 18 is the ten-byte header plus the eight-byte trailer of CRC and size. Optional fields move
    // the data but must not change its length.
    EXPECT_EQ(member->data_size, plain.size() - 18);
    EXPECT_EQ(object.substr(member->data_offset, member->data_size), plain.substr(10, plain.size() - 18));
    EXPECT_EQ(member->size_mod_2_32, content.size());
    EXPECT_EQ(member->crc32, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                               static_cast<uInt>(content.size()))));
  }
}

TEST(GzipMember, RefusesWhatCannotHoldOneMember) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::string good = kel::test::gzip("content");
  // Each case breaks one thing. 17 bytes is one short of header plus trailer, the name runs to the
  // end without a zero byte, and the extra field announces 65535 bytes where 10 follow.
  const Case kCases[] = {
      {"empty", ""},
      {"truncated below header and trailer", good.substr(0, 17)},
      {"zip magic", "PK\x03\x04" + good.substr(4)},
      {"stored method", good.substr(0, 2) + '\x00' + good.substr(3)},
      {"unterminated name", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + std::string(20, 'x')},
      {"extra field past the end", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03", 10) + "\xff\xff" + std::string(10, 'x')},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / "object.gz";
    write_file(path, c.bytes);
    auto member = gzip_member(path);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error(), path.string() + ": objeto gzip invalido");
  }
}

TEST(WriteZip, ArchiveReadsBackWithLibzip) {
  TempDir dir;
  const std::string stored = "stored content\n";
  const std::string big = sample(300'000);
  const std::string late = sample(70'000);
  write_file(dir / "src/stored.txt", stored);
  // A stored entry takes its time from the file itself, which publishing
  // checks against the input's.
  const struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/stored.txt").c_str(), times, 0), 0);
  write_file(dir / "src/big.gz", kel::test::gzip(big));
  write_file(dir / "src/late.gz", kel::test::gzip(late));
  // One entry for each way in: stored from its file, a ready object, and an object awaited through
  // the callback. src/big.bin and src/late.bin are never created, so those two entries can only
  // come from their gzip objects.
  std::vector<ZipInput> inputs = {
      {"a/stored.txt", dir / "src/stored.txt", stored.size(), kMtime, std::nullopt, {}},
      {"b/big.bin", dir / "src/big.bin", big.size(), kMtime + 2, dir / "src/big.gz", {}, patchcore::FileMode::Executable},
      {"c/\xC3\xA7.bin", dir / "src/late.bin", late.size(), kMtime, std::nullopt,
       [&]() -> std::expected<fs::path, std::string> { return dir / "src/late.gz"; }},
  };
  const fs::path out = dir / "out.zip";
  auto written = write_zip(out, inputs, {});
  ASSERT_TRUE(written) << written.error();

  ZipPtr za = open_zip(out);
  ASSERT_TRUE(za);
  ASSERT_EQ(zip_get_num_entries(za.get(), 0), 3);
  const std::string contents[] = {stored, big, late};
  for (zip_uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(inputs[i].name);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za.get(), i, 0, &st), 0);
    EXPECT_EQ(std::string(st.name), inputs[i].name);
    EXPECT_EQ(st.size, contents[i].size());
    EXPECT_EQ(st.comp_method, i == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    EXPECT_EQ(st.mtime, inputs[i].mtime);
    EXPECT_EQ(entry_content(za.get(), i), contents[i]);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix, the upper 16 bits of the external attributes hold the file's mode.
    ASSERT_EQ(zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The program keeps its execute bit for whoever unpacks the package.
    EXPECT_EQ(attributes >> 16, S_IFREG | (i == 1 ? 0755u : 0644u));
  }
}

TEST(WriteZip, NoInputsGiveAnArchiveWithNoEntries) {
  TempDir dir;
  const fs::path out = dir / "empty.zip";
  write_file(out, "an older file");
  auto written = write_zip(out, {}, {});
  ASSERT_TRUE(written) << written.error();
  ZipPtr za = open_zip(out);
  ASSERT_TRUE(za);
  EXPECT_EQ(zip_get_num_entries(za.get(), 0), 0);
  // An empty archive is just the 22-byte end of central directory record, so nothing of the older
  // file may remain.
  EXPECT_EQ(fs::file_size(out), 22u);
}

// An object is copied into the archive without being inflated, so one that is
// not exactly the entry's content must stop the archive, naming the object.
TEST(WriteZip, RefusesAnObjectThatIsNotTheEntrysContent) {
  TempDir dir;
  const std::string content = sample(100'000);
  const std::string object = kel::test::gzip(content);
  const fs::path path = dir / "object.gz";
  const std::string mismatch = path.string() + ": o objeto nao corresponde a entry.bin";
  struct Case {
    std::string name;
    std::string object;
    bool awaited;
    std::string error;
  };
  // "garbage!" is eight bytes, exactly what a reader takes for the trailer at the end of the file.
  // The text that is not gzip has 24 bytes, enough for header and trailer, so it is refused for
  // its content and not for its length.
  const Case kCases[] = {
      {"truncated", object.substr(0, object.size() - 1), false, mismatch},
      {"trailing garbage", object + "garbage!", false, mismatch},
      {"other content", kel::test::gzip(content + "x"), false, mismatch},
      {"not gzip", "not a gzip object at all", false, path.string() + ": objeto gzip invalido"},
      {"truncated, awaited", object.substr(0, object.size() - 1), true, mismatch},
      {"trailing garbage, awaited", object + "garbage!", true, mismatch},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.object);
    ZipInput input{"entry.bin", dir / "entry.bin", content.size(), kMtime, path, {}};
    // The same object now arrives through the callback, which must lead to the same checks and the
    // same message.
    if (c.awaited) {
      input.deflated_object.reset();
      input.await_object = [&]() -> std::expected<fs::path, std::string> { return path; };
    }
    const fs::path out = dir / "out.zip";
    auto written = write_zip(out, {input}, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(WriteZip, AnAwaitedObjectsFailureIsTheArchivesError) {
  TempDir dir;
  ZipInput input{"entry.bin", dir / "entry.bin", 10, kMtime, std::nullopt,
                 []() -> std::expected<fs::path, std::string> { return std::unexpected("compressao falhou"); }};
  auto written = write_zip(dir / "out.zip", {input}, {});
  ASSERT_FALSE(written);
  // The callback's message comes through unchanged, with no path or entry name added.
  EXPECT_EQ(written.error(), "compressao falhou");
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
}

}  // namespace
}  // namespace kelpatch
