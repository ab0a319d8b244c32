/*
 * Checks how a Prefs record passes between its three forms: the C++ struct, the
 * launcher_settings.ini file in a folder, and the JSON taken from and given to the page. The
 * readers run over tables in which a bad value falls back to the default of its own field,
 * minimize or no limit, while the other field keeps what it read. The file tests use real
 * temporary folders, so load and save meet the actual file system, and round trips tie what is
 * written to what is read back.
 */
#include "launcher/options/prefs.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/temp_dir.hpp"

namespace kel::prefs {

// googletest finds this overload through the namespace of Prefs, so it has to stay outside the
// unnamed namespace below. With it, a failed comparison prints both records as JSON.
void PrintTo(const Prefs& p, std::ostream* os) { *os << p.to_json().dump(); }

namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

// An empty max_kbps stands for no limit, so make(OnPlay::Minimize, std::nullopt) equals Prefs{}.
Prefs make(OnPlay on_play, std::optional<std::uint32_t> max_kbps) { return Prefs{on_play, max_kbps}; }

TEST(OnPlayParse, AcceptsTheThreeNamesInAnyCase) {
  struct Case {
    const char* text;
    std::optional<OnPlay> expected;
  };
  // Case is ignored but nothing else is: a space in place of the underscore or before the name is
  // refused. Trimming is therefore the job of the file reader, whose table below accepts blanks
  // around a value.
  const Case cases[] = {
      {"minimize", OnPlay::Minimize}, {"CLOSE", OnPlay::Close}, {"Keep_Open", OnPlay::KeepOpen},
      {"", std::nullopt},             {"hide", std::nullopt},   {"keep open", std::nullopt},
      {" close", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OnPlay::parse(c.text), c.expected);
  }
}

TEST(PrefsLoad, ReadsEachLineAndFallsBackPerValue) {
  struct Case {
    const char* text;
    Prefs expected;
  };
  // A number that fits in 64 bits but exceeds 1000000 is lowered to 1000000, so
  // 18446744073709551615 becomes the cap, while one more no longer fits and counts as a bad value.
  // Zero, negative numbers and trailing letters give no limit. When a key repeats, its last line
  // decides even if that line is bad, so 2048 followed by oops ends with no limit rather than
  // 2048.
  const Case cases[] = {
      {"", {}},
      {"max_kbps=0\n", {}},
      {"max_kbps=-5\n", {}},
      {"max_kbps=12k\n", {}},
      {"max_kbps=\n", {}},
      {"max_kbps=+\n", {}},
      {"max_kbps=18446744073709551616\n", {}},  // does not fit in 64 bits
      {"max_kbps=+2048\n", make(OnPlay::Minimize, 2048)},
      {"max_kbps=5000000\n", make(OnPlay::Minimize, 1000000)},
      {"max_kbps=18446744073709551615\n", make(OnPlay::Minimize, 1000000)},
      {"max_kbps=1\n", make(OnPlay::Minimize, 1)},
      {"max_kbps=2048\nmax_kbps=oops\n", {}},  // a later bad value clears the limit
      {"on_play=KEEP_OPEN\n", make(OnPlay::KeepOpen, std::nullopt)},
      {"on_play=close\non_play=hide\n", {}},  // a later bad value resets to minimize
      {"ON_PLAY = close\r\nMax_Kbps\t=\t300\r\n", make(OnPlay::Close, 300)},
      {"\xc2\xa0on_play=close\xe3\x80\x80\n", make(OnPlay::Close, std::nullopt)},  // Unicode blanks trimmed
      {"# on_play=close\n; max_kbps=5\non_play close\n", {}},
      {"\xff\nmax_kbps=7\nunknown=1\n", make(OnPlay::Minimize, 7)},
      {"max_kbps=7", make(OnPlay::Minimize, 7)},  // no final line end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row gets a folder of its own, so no row can read the file left by the one before.
    TempDir dir;
    write_file(dir / "launcher_settings.ini", c.text);
    EXPECT_EQ(load(dir.path()), c.expected);
  }
}

TEST(PrefsLoad, MissingOrUnreadableFileGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load(dir.path()), Prefs{});
  // A directory under the file's name cannot be read as text even by root, which makes this a
  // dependable way to force a read failure.
  fs::create_directory(dir / "launcher_settings.ini");
  EXPECT_EQ(load(dir.path()), Prefs{});
}

TEST(PrefsSave, WritesTheFixedLinesAndReadsBackTheSameRecord) {
  TempDir dir;
  ASSERT_TRUE(save(dir.path(), Prefs{}).has_value());
  // The absence of a limit is written as max_kbps=0, which load turns back into an empty value.
  // The whole text is compared, so a change to the comment line or the order of the keys shows up
  // here.
  EXPECT_EQ(read_file(dir / "launcher_settings.ini"),
            "# Preferencias do Kel Launcher (nao e alterado pelos patches).\non_play=minimize\nmax_kbps=0\n");

  // The limits 1 and 1000000 are the two ends of the accepted range. From the first round on, save
  // also has an existing file to replace.
  for (const Prefs& p : {Prefs{}, make(OnPlay::Close, 1), make(OnPlay::KeepOpen, 1000000), make(OnPlay::Minimize, 2048)}) {
    SCOPED_TRACE(p.to_json().dump());
    ASSERT_TRUE(save(dir.path(), p).has_value());
    EXPECT_EQ(load(dir.path()), p);
  }
  EXPECT_FALSE(fs::exists(dir / "launcher_settings.ini.tmp"));
}

TEST(PrefsSave, ReplacesReadOnlyFileAndReportsWriteFailure) {
  TempDir dir;
  write_file(dir / "launcher_settings.ini", "on_play=close\n");
  // An ordinary user could not open this file for writing, so a successful save shows that the
  // file is replaced and not rewritten in place.
  fs::permissions(dir / "launcher_settings.ini", fs::perms::owner_read);
  ASSERT_TRUE(save(dir.path(), make(OnPlay::KeepOpen, 10)).has_value());
  EXPECT_EQ(load(dir.path()), make(OnPlay::KeepOpen, 10));

  // A non-empty directory in place of the file cannot be replaced, even by root.
  TempDir blocked;
  fs::create_directories(blocked / "launcher_settings.ini" / "x");
  auto saved = save(blocked.path(), Prefs{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().message().empty());
}

TEST(PrefsJson, PageValuesAreValidated) {
  struct Case {
    const char* json;
    Prefs expected;
  };
  // Fractions are rounded before the test for zero: 0.4 becomes 0 and means no limit, 0.5 becomes
  // 1, and 1499.5 becomes 1500. A value such as 1e300 has to meet the cap before it is converted,
  // as it fits no integer type. Text and booleans are not converted to numbers, and a document
  // that is not an object gives the defaults.
  const Case cases[] = {
      {R"({})", {}},
      {R"("close")", {}},
      {R"({"on_play":"Close"})", make(OnPlay::Close, std::nullopt)},
      {R"({"on_play":"keep_open","max_kbps":300})", make(OnPlay::KeepOpen, 300)},
      {R"({"on_play":"hide"})", {}},
      {R"({"on_play":2})", {}},
      {R"({"max_kbps":0.4})", {}},
      {R"({"max_kbps":0.5})", make(OnPlay::Minimize, 1)},
      {R"({"max_kbps":1499.5})", make(OnPlay::Minimize, 1500)},
      {R"({"max_kbps":2500000})", make(OnPlay::Minimize, 1000000)},
      {R"({"max_kbps":1e300})", make(OnPlay::Minimize, 1000000)},
      {R"({"max_kbps":18446744073709551615})", make(OnPlay::Minimize, 1000000)},
      {R"({"max_kbps":0})", {}},
      {R"({"max_kbps":-5})", {}},
      {R"({"max_kbps":-0.4})", {}},
      {R"({"max_kbps":null})", {}},
      {R"({"max_kbps":"2048"})", {}},
      {R"({"max_kbps":true})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(from_json(*value), c.expected);
  }
}

TEST(PrefsJson, IntegersBuiltInCodeReadLikeParsedOnes) {
  // Values made in C++ keep their signedness; only the number counts.
  struct Case {
    json::Value limit;
    std::optional<std::uint32_t> expected;
  };
  const Case kCases[] = {
      {json::Value(std::int64_t{512}), 512},  {json::Value(int{512}), 512},
      {json::Value(std::uint64_t{512}), 512}, {json::Value(std::int64_t{0}), std::nullopt},
      {json::Value(-5), std::nullopt},        {json::Value(std::int64_t{INT64_MAX}), 1000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit.dump());
    // The valid on_play beside each limit shows that an unusable limit does not reset the other
    // field.
    json::Value value = {{"on_play", "close"}, {"max_kbps", c.limit}};
    EXPECT_EQ(from_json(value), make(OnPlay::Close, c.expected));
  }
}

TEST(PrefsJson, OutgoingFormRoundTrips) {
  // In JSON the missing limit is null, unlike the 0 of the settings file. Comparing the dumped
  // text also fixes the order of the members.
  EXPECT_EQ(Prefs{}.to_json().dump(), R"({"on_play":"minimize","max_kbps":null})");
  EXPECT_EQ(make(OnPlay::KeepOpen, 512).to_json().dump(), R"({"on_play":"keep_open","max_kbps":512})");
  for (const Prefs& p : {Prefs{}, make(OnPlay::Close, 1), make(OnPlay::KeepOpen, 1000000)}) {
    EXPECT_EQ(from_json(p.to_json()), p);
  }
}

}  // namespace
}  // namespace kel::prefs
