/*
 * Checks how one settings record travels between two files in a game folder, the binary Config.bin
 * and the text client_settings.ini, and the JSON form exchanged with a page. The loading tests
 * write a file, load it and compare the whole record with the defaults plus a small change, so a
 * side effect on another field fails too. The JSON tests go through to_dto and from_json without
 * touching the disk. The saving tests call save and then look at raw bytes, at text or at what a
 * fresh load returns. Tests that need files work in a TempDir of their own, so no state passes
 * between them.
 */
#include "launcher/options/game_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace kel::game_settings {

// Readable failures: records print as their JSON form.
void PrintTo(const SettingsData& s, std::ostream* os) {
  // GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace
  // of SettingsData and outside the anonymous namespace below.
  auto dto = to_dto(s);
  // The list of 19 resolutions is not a field of the record, and printing it would bury the values
  // that differ.
  dto.erase("resolutions");
  *os << dto.dump();
}

namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;
using Mutate = void (*)(SettingsData&);

// The client's 30-byte file as 16-bit words; its known words read as the defaults.
const std::vector<std::int16_t> kTemplate = {7000, 7, 2, 50, 50, -1, 57, 2, 1, 1, 1, 0, 0, 0, 1};

// Lays words out low byte first, the order word_at expects. Word i starts at byte 2 * i, so the
// word at offset 14 is element 7 of the vector.
std::string to_bytes(const std::vector<std::int16_t>& words) {
  std::string bytes;
  for (std::int16_t w : words) {
    // The unsigned copy gives the raw bit pattern of negative words: -2 becomes 0xFFFE and is
    // stored as the bytes FE FF.
    auto u = static_cast<std::uint16_t>(w);
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

// The caller must make sure that offset + 1 is still inside the string, since neither index is
// checked.
std::int16_t word_at(const std::string& bytes, std::size_t offset) {
  // Without the unsigned char casts, a byte from 0x80 up could be sign-extended where char is
  // signed, and its set upper bits would overwrite the high byte in the OR.
  return static_cast<std::int16_t>(static_cast<unsigned char>(bytes[offset]) |
                                   (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// Builds an expected record as the defaults plus the listed changes. Mutate is a plain function
// pointer, so the lambdas passed here cannot capture anything.
SettingsData with(Mutate mutate) {
  SettingsData s;
  mutate(s);
  return s;
}

// Uses EXPECT and not ASSERT because the fatal macros only work in functions returning void. After
// a failed load the test goes on with a default record, so the comparison that follows may report
// a second failure.
SettingsData load_ok(const fs::path& dir) {
  auto loaded = try_load(dir);
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
  return loaded.value_or(SettingsData{});
}

// The effective user id is what decides file access, and permission bits do not stop root from
// reading, so tests built on them have to be skipped for it.
bool running_as_root() { return ::geteuid() == 0; }

// A record far from the defaults in every field, to catch swapped or dropped fields.
SettingsData unusual_record() {
  // The numbers stay inside the accepted ranges and 175 is a multiple of 5, so a save and a load
  // must return this record exactly, with no clamping or rounding to hide a mistake.
  SettingsData s;
  s.res_index = 12;
  s.display_mode = DisplayMode::Borderless;
  s.sfx_volume = 0;
  s.music_volume = 100;
  s.brightness = 3;
  s.hardware_cursor = false;
  s.camera_rotation = true;
  s.camera_lock = true;
  s.dxt_textures = false;
  s.key_type = 1;
  s.view_distance = 2;
  s.hide_scenery = true;
  s.hide_effects = true;
  s.hide_skill_effects = true;
  s.show_fps = true;
  s.ui_scale_percent = 175;
  return s;
}

// A word counts only when both of its bytes are present. The resolution index at offset 2 needs 4
// bytes, so a 3-byte file leaves the default, and the key type at offset 26 is still ignored at 27
// bytes. Bytes past the 30th change nothing.
TEST(ConfigBin, EachWordIsReadOnlyWhenTheFileReachesPastIt) {
  // Every known word differs from its default, so each threshold shows.
  const std::string full = to_bytes({123, 12, 9, 70, 20, 5, 90, 1, 0, 2, 0, 1, 1, 1, 3}) + std::string(10, '\x7f');
  struct Case {
    std::size_t size;
    Mutate expect;
  };
  const Case cases[] = {
      {0, [](SettingsData&) {}},
      {3, [](SettingsData&) {}},
      {4, [](SettingsData& s) { s.res_index = 12; }},
      {9, [](SettingsData& s) { s.res_index = 12, s.sfx_volume = 70; }},
      {10, [](SettingsData& s) { s.res_index = 12, s.sfx_volume = 70, s.music_volume = 20; }},
      {27,
       [](SettingsData& s) {
         s.res_index = 12, s.sfx_volume = 70, s.music_volume = 20, s.brightness = 90, s.hardware_cursor = false;
         s.display_mode = DisplayMode::Borderless, s.camera_rotation = true, s.dxt_textures = false;
       }},
      {30,
       [](SettingsData& s) {
         s.res_index = 12, s.sfx_volume = 70, s.music_volume = 20, s.brightness = 90, s.hardware_cursor = false;
         s.display_mode = DisplayMode::Borderless, s.camera_rotation = true, s.dxt_textures = false, s.key_type = 1;
       }},
      {40,
       [](SettingsData& s) {
         s.res_index = 12, s.sfx_volume = 70, s.music_volume = 20, s.brightness = 90, s.hardware_cursor = false;
         s.display_mode = DisplayMode::Borderless, s.camera_rotation = true, s.dxt_textures = false, s.key_type = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes");
    TempDir dir;
    // Size 0 still creates an empty file, which is a different case from having no file at all.
    write_file(dir / "Config.bin", full.substr(0, c.size));
    EXPECT_EQ(load_ok(dir.path()), with(c.expect));
  }
}

// Each field has its own rule for a bad word. Volumes and brightness are clamped to 0..100, while
// a resolution index outside 1..19 becomes 2, which is not the default of 7. A display mode below
// 1 is fullscreen and 3 falls back to the default; camera rotation is on from 1 upwards.
TEST(ConfigBin, OutOfRangeWordsReadAsDocumented) {
  struct Case {
    std::size_t offset;
    std::int16_t word;
    Mutate expect;
  };
  const Case cases[] = {
      {2, 0, [](SettingsData& s) { s.res_index = 2; }},
      {2, 20, [](SettingsData& s) { s.res_index = 2; }},
      {2, -1, [](SettingsData& s) { s.res_index = 2; }},
      {2, 1, [](SettingsData& s) { s.res_index = 1; }},
      {2, 19, [](SettingsData& s) { s.res_index = 19; }},
      {6, -5, [](SettingsData& s) { s.sfx_volume = 0; }},
      {8, 300, [](SettingsData& s) { s.music_volume = 100; }},
      {12, 32767, [](SettingsData& s) { s.brightness = 100; }},
      {14, 0, [](SettingsData&) {}},  // anything but 1 is the hardware cursor
      {14, -1, [](SettingsData&) {}},
      {14, 1, [](SettingsData& s) { s.hardware_cursor = false; }},
      {18, -5, [](SettingsData& s) { s.display_mode = DisplayMode::Fullscreen; }},
      {18, 0, [](SettingsData& s) { s.display_mode = DisplayMode::Fullscreen; }},
      {18, 2, [](SettingsData& s) { s.display_mode = DisplayMode::Borderless; }},
      {18, 3, [](SettingsData&) {}},
      {22, -1, [](SettingsData&) {}},
      {22, 5, [](SettingsData& s) { s.camera_rotation = true; }},
      {24, -3, [](SettingsData&) {}},  // below 1 means compressed textures on
      {24, 2, [](SettingsData& s) { s.dxt_textures = false; }},
      {26, 2, [](SettingsData&) {}},
      {26, -1, [](SettingsData&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "word " << c.word << " at offset " << c.offset);
    auto words = kTemplate;
    // Only one word of the template changes, and offsets are even byte positions: offset 18 is
    // element 9, the display mode.
    words[c.offset / 2] = c.word;
    TempDir dir;
    write_file(dir / "Config.bin", to_bytes(words));
    EXPECT_EQ(load_ok(dir.path()), with(c.expect));
  }
}

// A missing file is a success with empty contents, so a new folder loads as defaults. A file that
// exists but cannot be read must stay an error, otherwise a later save could replace the player's
// values with defaults.
TEST(ConfigBin, UnreadableFileIsAnErrorButMissingFileIsEmpty) {
  TempDir dir;
  auto missing = read_config_bin(dir.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");

  // A directory under the file's name makes reading fail for root as well, which removed
  // permissions would not.
  fs::create_directory(dir / "Config.bin");
  EXPECT_FALSE(read_config_bin(dir.path()).has_value());
  auto loaded = try_load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code(), EISDIR);
}

TEST(ConfigBin, FileWithoutReadPermissionIsAnError) {
  if (running_as_root()) GTEST_SKIP() << "root reads files without read permission";
  TempDir dir;
  write_file(dir / "Config.bin", to_bytes(kTemplate));
  fs::permissions(dir / "Config.bin", fs::perms::none);
  auto loaded = try_load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), patchcore::IoKind::PermissionDenied);
}

// Keys match in any case, blanks around key and value are dropped, and a line that cannot be used
// is skipped without stopping the ones after it. Keys that belong to Config.bin, such as
// res_index, have no effect here.
TEST(ClientIni, LinesAreParsedLikeTheClientDoes) {
  struct Case {
    const char* text;
    Mutate expect;
  };
  // The scale is rounded to the nearest 5 and held in 75..200: 123 becomes 125, 97 becomes 95 and
  // 10 becomes 75. Text without a number differs by key: ui_scale=abc keeps the value read so far,
  // but view_distance=far gives 0, although the default is 1.
  const Case cases[] = {
      {"UI_Scale = 123 \n", [](SettingsData& s) { s.ui_scale_percent = 125; }},
      {"ui_scale=abc\n", [](SettingsData&) {}},
      {"ui_scale=150\nui_scale=abc\n", [](SettingsData& s) { s.ui_scale_percent = 150; }},
      {"ui_scale=150px", [](SettingsData& s) { s.ui_scale_percent = 150; }},
      {"view_distance=far", [](SettingsData& s) { s.view_distance = 0; }},
      {"view_distance=7", [](SettingsData& s) { s.view_distance = 2; }},
      {"view_distance=-3", [](SettingsData& s) { s.view_distance = 0; }},
      {"VIEW_DISTANCE=2", [](SettingsData& s) { s.view_distance = 2; }},
      {"hide_scenery=SIM", [](SettingsData& s) { s.hide_scenery = true; }},
      {"show_fps=n\xc3\xa3o", [](SettingsData&) {}},
      {"show_fps=yes\nshow_fps=n\xc3\xa3o", [](SettingsData& s) { s.show_fps = true; }},  // unknown keeps current
      {"hide_effects=yes\nhide_effects=0\n", [](SettingsData&) {}},                       // later line wins
      {"; camera_lock=yes", [](SettingsData&) {}},
      {"# camera_lock=yes", [](SettingsData&) {}},
      {"camera_lock yes", [](SettingsData&) {}},
      {"camera_lock=yes\r\nhide_skill_effects = TRUE\r\n",
       [](SettingsData& s) { s.camera_lock = true, s.hide_skill_effects = true; }},
      {" \t hide_effects\t=\t1 \r", [](SettingsData& s) { s.hide_effects = true; }},
      {"\xff\xfe\nshow_fps=1\nres_index=3\nsfx_volume=1", [](SettingsData& s) { s.show_fps = true; }},
      {"hide_scenery==yes", [](SettingsData&) {}},  // value "=yes" is not a boolean
      {"ui_scale=97", [](SettingsData& s) { s.ui_scale_percent = 95; }},
      {"ui_scale=98", [](SettingsData&) {}},
      {"ui_scale=102", [](SettingsData&) {}},
      {"ui_scale=103", [](SettingsData& s) { s.ui_scale_percent = 105; }},
      {"ui_scale=10", [](SettingsData& s) { s.ui_scale_percent = 75; }},
      {"ui_scale=-99999999999", [](SettingsData& s) { s.ui_scale_percent = 75; }},
      {"ui_scale=99999999999", [](SettingsData& s) { s.ui_scale_percent = 200; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_file(dir / "client_settings.ini", c.text);
    EXPECT_EQ(load_ok(dir.path()), with(c.expect));
  }
}

// An unreadable ini is not fatal, unlike an unreadable Config.bin: its fields fall back to
// defaults and the resolution index from the other file still arrives.
TEST(ClientIni, UnreadableFileGivesDefaultsAlongsideConfigBin) {
  TempDir dir;
  auto words = kTemplate;
  words[1] = 14;
  write_file(dir / "Config.bin", to_bytes(words));
  fs::create_directory(dir / "client_settings.ini");
  EXPECT_EQ(load_ok(dir.path()), with([](SettingsData& s) { s.res_index = 14; }));
}

// An optional result separates "no number" from a real 0, which is what lets ui_scale=abc keep its
// value. Digits must follow the sign directly, so " - 5" has no number, and reading stops at the
// first other character, so "12px" is 12.
TEST(ParseCInt, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit in an int, so
  // the minus sign would apply to a wider type.
  const Case cases[] = {
      {"  -12abc", -12},        {"+", std::nullopt},     {"-", std::nullopt},        {"x1", std::nullopt},
      {"", std::nullopt},       {"+-1", std::nullopt},   {" - 5", std::nullopt},     {"\t\n\v\f\r 42", 42},
      {"0007", 7},              {"12px", 12},            {"99999999999", 2147483647}, {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1}, {"-99999999999", -2147483647 - 1}, {"+2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_c_int(c.text), c.expected);
  }
}

// The second argument is returned for unknown words. Each known word is tried with the opposite
// fallback, so a word that is not recognised cannot pass by luck.
TEST(ParseBool, KnowsPortugueseAndEnglishWordsInAnyCase) {
  for (const char* yes : {"1", "yes", "YES", "sim", "Sim", "true", "TrUe"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(parse_bool(yes, false));
  }
  for (const char* no : {"0", "no", "NO", "nao", "NAO", "false", "False"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(parse_bool(no, true));
  }
  // Blanks are not trimmed here, so " yes" is unknown; the ini reader has to strip them before the
  // value gets this far. Only the unaccented "nao" is known.
  for (const char* other : {"", "y", "n\xc3\xa3o", "2", " yes", "on"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(parse_bool(other, true));
    EXPECT_FALSE(parse_bool(other, false));
  }
}

TEST(SettingsJson, OutgoingFormCarriesEveryFieldAndTheResolutionTable) {
  nlohmann::ordered_json dto = to_dto(unusual_record());
  EXPECT_EQ(dto["display_mode"], "borderless");
  EXPECT_EQ(dto["res_index"], 12);
  EXPECT_EQ(dto["hardware_cursor"], false);
  // The 16 fields of the record plus the resolution list. A new field changes this number and also
  // needs a line in unusual_record.
  ASSERT_EQ(dto.size(), 17u);
  EXPECT_EQ(dto.begin().key(), "res_index");
  EXPECT_EQ(std::prev(dto.end()).key(), "resolutions");
  ASSERT_EQ(dto["resolutions"].size(), 19u);
  // Labels carry an index that starts at 1, the same numbering as res_index, so array position 11
  // holds index 12.
  EXPECT_EQ(dto["resolutions"][0], (nlohmann::ordered_json{{"index", 1}, {"label", "640x480"}}));
  EXPECT_EQ(dto["resolutions"][11], (nlohmann::ordered_json{{"index", 12}, {"label", "1366x768"}}));
  EXPECT_EQ(dto["resolutions"][18], (nlohmann::ordered_json{{"index", 19}, {"label", "3840x2160"}}));

  // The page sends the same form back, resolution list included.
  EXPECT_EQ(from_json(dto), unusual_record());
  EXPECT_EQ(from_json(to_dto(SettingsData{})), SettingsData{});
}

// A member of the wrong type or with an unknown name leaves its default and does not affect its
// neighbours. Numbers are rounded first and checked afterwards: 19.6 becomes 20, which is out of
// range and gives 2, while 18.5 becomes 19 and is kept.
TEST(SettingsJson, IncomingMembersAreValidatedOneByOne) {
  struct Case {
    const char* json;
    Mutate expect;
  };
  // Large numbers must be limited before they are narrowed. 18446744073709551615 taken as a signed
  // 64-bit value would be -1 and give volume 0 instead of 100, and -2147483649 wrapped to 32 bits
  // would be 2147483647 and give view distance 2 instead of 0.
  const Case cases[] = {
      {R"({})", [](SettingsData&) {}},
      {R"([1,2])", [](SettingsData&) {}},
      {R"(null)", [](SettingsData&) {}},
      {R"({"ui_scale_percent":77})", [](SettingsData& s) { s.ui_scale_percent = 75; }},
      {R"({"ui_scale_percent":199})", [](SettingsData& s) { s.ui_scale_percent = 200; }},
      {R"({"ui_scale_percent":1000})", [](SettingsData& s) { s.ui_scale_percent = 200; }},
      {R"({"ui_scale_percent":97.5})", [](SettingsData&) {}},  // 98, which the 5-step rule makes 100
      {R"({"ui_scale_percent":"150"})", [](SettingsData&) {}},
      {R"({"display_mode":"Window"})", [](SettingsData&) {}},
      {R"({"display_mode":"FULLSCREEN"})", [](SettingsData&) {}},
      {R"({"display_mode":"fullscreen"})", [](SettingsData& s) { s.display_mode = DisplayMode::Fullscreen; }},
      {R"({"display_mode":"borderless"})", [](SettingsData& s) { s.display_mode = DisplayMode::Borderless; }},
      {R"({"display_mode":2})", [](SettingsData&) {}},
      {R"({"res_index":19.6})", [](SettingsData& s) { s.res_index = 2; }},
      {R"({"res_index":18.5})", [](SettingsData& s) { s.res_index = 19; }},
      {R"({"res_index":2.5})", [](SettingsData& s) { s.res_index = 3; }},  // half away from zero, not to even
      {R"({"res_index":0})", [](SettingsData& s) { s.res_index = 2; }},
      {R"({"res_index":1e300})", [](SettingsData& s) { s.res_index = 2; }},
      {R"({"res_index":"7"})", [](SettingsData&) {}},
      {R"({"res_index":true})", [](SettingsData&) {}},
      {R"({"sfx_volume":10.5,"music_volume":-0.4,"brightness":1e10})",
       [](SettingsData& s) { s.sfx_volume = 11, s.music_volume = 0, s.brightness = 100; }},
      {R"({"sfx_volume":18446744073709551615,"music_volume":-9999999999,"brightness":null})",
       [](SettingsData& s) { s.sfx_volume = 100, s.music_volume = 0; }},
      {R"({"key_type":0.5})", [](SettingsData& s) { s.key_type = 1; }},
      {R"({"key_type":1.5})", [](SettingsData&) {}},
      {R"({"key_type":-1})", [](SettingsData&) {}},
      {R"({"view_distance":5})", [](SettingsData& s) { s.view_distance = 2; }},
      {R"({"view_distance":-1})", [](SettingsData& s) { s.view_distance = 0; }},
      {R"({"view_distance":-2147483649})", [](SettingsData& s) { s.view_distance = 0; }},
      {R"({"hardware_cursor":false,"dxt_textures":false})",
       [](SettingsData& s) { s.hardware_cursor = false, s.dxt_textures = false; }},
      {R"({"hardware_cursor":"false","dxt_textures":0})", [](SettingsData&) {}},
      {R"({"camera_rotation":true,"camera_lock":true,"hide_scenery":true,"hide_effects":true,
           "hide_skill_effects":true,"show_fps":true})",
       [](SettingsData& s) {
         s.camera_rotation = s.camera_lock = s.hide_scenery = s.hide_effects = s.hide_skill_effects = s.show_fps = true;
       }},
      {R"({"camera_rotation":1,"show_fps":"true","hide_scenery":null})", [](SettingsData&) {}},
      {R"({"unknown":1,"resolutions":[]})", [](SettingsData&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(from_json(*value), with(c.expect));
  }
}

TEST(SettingsSave, MissingFilesAreCreatedFromTheTemplate) {
  TempDir dir;
  ASSERT_TRUE(save(dir.path(), SettingsData{}).has_value());
  // With no file to start from, the words the record does not cover come from the template, and
  // the default record writes back the template's own values for the rest.
  EXPECT_EQ(read_file(dir / "Config.bin"), to_bytes(kTemplate));
  // The whole text is compared, so key order, the comment line and the final newline are all fixed
  // by this test.
  EXPECT_EQ(read_file(dir / "client_settings.ini"),
            "# Opcoes extras do cliente (painel Opcoes no jogo). O resto fica no Config.bin.\n"
            "view_distance=1\nhide_scenery=no\nhide_effects=no\nhide_skill_effects=no\nshow_fps=no\n"
            "camera_lock=no\nui_scale=100\n");
  // No temporary may remain after a successful save.
  EXPECT_FALSE(fs::exists(dir / "Config.bin.tmp"));
  EXPECT_FALSE(fs::exists(dir / "client_settings.ini.tmp"));
}

TEST(SettingsSave, SavedRecordLoadsBackUnchanged) {
  // The third record takes the low ends that unusual_record does not reach: resolution 1, scale 75
  // and view distance 0, together with fullscreen.
  for (const SettingsData& record : {SettingsData{}, unusual_record(), from_json(json::Value{
                                                                            {"display_mode", "fullscreen"},
                                                                            {"hardware_cursor", true},
                                                                            {"res_index", 1},
                                                                            {"ui_scale_percent", 75},
                                                                            {"view_distance", 0},
                                                                        })}) {
    SCOPED_TRACE(json::dump(to_dto(record)).substr(0, 200));
    TempDir dir;
    ASSERT_TRUE(save(dir.path(), record).has_value());
    EXPECT_EQ(load_ok(dir.path()), record);
    // A second save over the first must not drift.
    ASSERT_TRUE(save(dir.path(), record).has_value());
    EXPECT_EQ(load_ok(dir.path()), record);
  }
}

// The record owns nine words, at offsets 2, 6, 8, 12, 14, 18, 22, 24 and 26. The rest belongs to
// the client and must survive a save.
TEST(SettingsSave, LongerFileKeepsItsLengthAndEveryByteItDoesNotOwn) {
  TempDir dir;
  std::string original;
  // Each byte gets a different value, from 0xA0 to 0xC7, so data copied from the wrong position
  // would show.
  for (int i = 0; i < 40; ++i) original += static_cast<char>(0xA0 + i);
  write_file(dir / "Config.bin", original);

  ASSERT_TRUE(save(dir.path(), unusual_record()).has_value());
  std::string saved = read_file(dir / "Config.bin");
  ASSERT_EQ(saved.size(), 40u);
  for (std::size_t offset : {0, 4, 10, 16, 20}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(saved.substr(offset, 2), original.substr(offset, 2));
  }
  // The tail covers the unowned word at offset 28 and the 10 bytes beyond the normal 30-byte size.
  EXPECT_EQ(saved.substr(28), original.substr(28));
  EXPECT_EQ(load_ok(dir.path()), unusual_record());
}

TEST(SettingsSave, ShortFileIsCompletedFromTheTemplate) {
  TempDir dir;
  const std::string original = to_bytes({-2, 3, 4, 5, 6});  // 10 bytes
  write_file(dir / "Config.bin", original);

  ASSERT_TRUE(save(dir.path(), unusual_record()).has_value());
  std::string saved = read_file(dir / "Config.bin");
  // Three sources are mixed here. -2 and 4 are unowned words kept from the short file, -1 and the
  // 1s at elements 8, 10 and 14 come from the template, and the remaining nine are the record's
  // values, such as resolution 12 and music volume 100.
  auto expected = std::vector<std::int16_t>{-2, 12, 4, 0, 100, -1, 3, 1, 1, 2, 1, 1, 1, 1, 1};
  EXPECT_EQ(saved, to_bytes(expected));
}

// A record can be filled in code without passing through from_json, so save must apply the limits
// itself. Brightness 70000 does not even fit in 16 bits: narrowed without a clamp it would be
// stored as 4464.
TEST(SettingsSave, OutOfRangeValuesAreClampedOnWrite) {
  SettingsData wild;
  wild.res_index = 25;
  wild.sfx_volume = 150;
  wild.music_volume = -7;
  wild.brightness = 70000;
  wild.key_type = 7;
  wild.view_distance = 9;
  wild.ui_scale_percent = 97;
  TempDir dir;
  ASSERT_TRUE(save(dir.path(), wild).has_value());
  std::string bin = read_file(dir / "Config.bin");
  EXPECT_EQ(word_at(bin, 2), 2);
  EXPECT_EQ(word_at(bin, 6), 100);
  EXPECT_EQ(word_at(bin, 8), 0);
  EXPECT_EQ(word_at(bin, 12), 100);
  EXPECT_EQ(word_at(bin, 26), 0);
  std::string ini = read_file(dir / "client_settings.ini");
  // The newlines on both sides make the search match a complete line, so a longer number or key
  // cannot satisfy it.
  EXPECT_NE(ini.find("\nview_distance=2\n"), std::string::npos);
  EXPECT_NE(ini.find("\nui_scale=95\n"), std::string::npos);
}

// Loading accepts many words as the hardware cursor, but saving writes only one form for it. A 0
// is therefore read as true and turned into 2 by the next save.
TEST(SettingsSave, CursorWordZeroIsRewrittenAsHardwareCursor) {
  TempDir dir;
  auto words = kTemplate;
  words[7] = 0;
  write_file(dir / "Config.bin", to_bytes(words));
  SettingsData loaded = load_ok(dir.path());
  EXPECT_TRUE(loaded.hardware_cursor);
  ASSERT_TRUE(save(dir.path(), loaded).has_value());
  EXPECT_EQ(word_at(read_file(dir / "Config.bin"), 14), 2);
}

// Replacing a file needs write permission on its folder, not on the file, so the owner-read bits
// set here must not stop a save. Opening the old files for writing would fail for an ordinary
// user.
TEST(SettingsSave, ReadOnlyFilesAreReplaced) {
  TempDir dir;
  write_file(dir / "Config.bin", to_bytes(kTemplate));
  write_file(dir / "client_settings.ini", "show_fps=no\n");
  fs::permissions(dir / "Config.bin", fs::perms::owner_read);
  fs::permissions(dir / "client_settings.ini", fs::perms::owner_read);
  ASSERT_TRUE(save(dir.path(), unusual_record()).has_value());
  EXPECT_EQ(load_ok(dir.path()), unusual_record());
}

// Config.bin has to be read before anything is written, because its unowned words must be carried
// over. When that read fails, the ini file must not be created either.
TEST(SettingsSave, UnreadableConfigBinWritesNothing) {
  TempDir dir;
  fs::create_directory(dir / "Config.bin");
  auto saved = save(dir.path(), unusual_record());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), SaveError::Kind::ConfigUnreadable);
  EXPECT_FALSE(fs::exists(dir / "client_settings.ini"));
  EXPECT_TRUE(fs::is_directory(dir / "Config.bin"));
}

TEST(SettingsSave, BothFilesAreAttemptedAndTheFirstFailureIsReturned) {
  // A folder at a file's temporary name is never removed, so that file's write
  // fails (EEXIST) while the other one is still written.
  auto block = [](const fs::path& dir, const char* name) { fs::create_directories(dir / name / "x"); };
  struct Case {
    const char* blocked;
    const char* written;
  };
  const Case kCases[] = {{"Config.bin.tmp", "client_settings.ini"}, {"client_settings.ini.tmp", "Config.bin"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.blocked);
    TempDir dir;
    block(dir.path(), c.blocked);
    auto saved = save(dir.path(), unusual_record());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), SaveError::Kind::WriteFailed);
    // The first error() gives the SaveError and the second the system error inside it.
    EXPECT_EQ(saved.error().error().code(), EEXIST);
    EXPECT_TRUE(fs::exists(dir / c.written));
  }
  {
    // The two files are not saved as one unit. When the ini write fails, Config.bin already holds
    // the new resolution 12, so a failed save can leave one file updated and the other not.
    SCOPED_TRACE("Config.bin contents");
    TempDir dir;
    block(dir.path(), "client_settings.ini.tmp");
    ASSERT_FALSE(save(dir.path(), unusual_record()).has_value());
    EXPECT_EQ(word_at(read_file(dir / "Config.bin"), 2), 12);
    EXPECT_FALSE(fs::exists(dir / "client_settings.ini"));
  }
}

// A link planted at a temporary's name is replaced, never written through.
TEST(SettingsSave, LinkAtTheTemporaryIsReplacedNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  // The link's target does not exist, so a write that followed the link would create it, and its
  // absence afterwards proves that none did.
  fs::create_symlink(dir / "outside" / "f", dir / "client_settings.ini.tmp");
  ASSERT_TRUE(save(dir.path(), unusual_record()).has_value());
  EXPECT_FALSE(fs::exists(dir / "outside" / "f"));
  // is_symlink looks at the name itself, while exists would follow a link, so this catches a link
  // that was merely moved to the final name.
  EXPECT_FALSE(fs::is_symlink(dir / "client_settings.ini"));
  EXPECT_NE(read_file(dir / "client_settings.ini").find("ui_scale=175"), std::string::npos);
}

}  // namespace
}  // namespace kel::game_settings
