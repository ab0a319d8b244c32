/*
 * Runs tables of rule texts, glob patterns and paths through the matcher and compares its answers.
 * IgnoreRules::parse turns a text into two lists, rules and negations, and matches then answers
 * for one path and a flag telling whether that path is a directory. The glob tests go below that
 * level and call the pattern matcher directly on char32_t text. The last test sends the built-in
 * list through the same two calls, so a change to that list or to the matching shows up there.
 */
#include "patchcore/game_layout.hpp"
#include "patchcore/ignore.hpp"

#include <gtest/gtest.h>

namespace {

using patchcore::IgnoreRules;

struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  bool ignored;
};

// A leading slash ties a rule to the top folder: `/Thumbs.db` leaves `a/Thumbs.db` alone, while
// plain `Thumbs.db` matches at any depth. A trailing slash covers a directory and what lies under
// it. The `cfg` rows ask about the directory itself: it is not ignored while a negation points
// inside it, since a walk that skipped it could not reach `cfg/main.ini`.
TEST(IgnoreRules, MatchesPathsAndNegations) {
  const Case cases[] = {
      {"/launcher_cache/\n*.log", "launcher_cache/x/y.bin", false, true},
      {"/launcher_cache/\n*.log", "logs/a.log", false, true},
      {"/launcher_cache/\n*.log", "data/launcher_cache.bin", false, false},
      {"/launcher_cache/\n*.log", "launcher_cache", false, false},  // a file of that name
      {"*.bak-*", "old.bak-2", false, true},
      {"*.bak-*", "old.bak", false, false},
      {"/game.exe.pre-*", "game.exe.pre-1", false, true},
      {"/game.exe.pre-*", "sub/game.exe.pre-1", false, false},
      {"Thumbs.db", "a/b/Thumbs.db", false, true},
      {"/Thumbs.db", "a/Thumbs.db", false, false},
      {"/Thumbs.db", "Thumbs.db", false, true},
      {"*.ini\n!/keep.ini", "keep.ini", false, false},
      {"*.ini\n!/keep.ini", "other.ini", false, true},
      {"*.ini\n!/keep.ini", "sub/keep.ini", false, true},
      {"/cfg/\n!/cfg/main.ini", "cfg/main.ini", false, false},
      {"/cfg/\n!/cfg/main.ini", "cfg/other.ini", false, true},
      {"/cfg/\n!/cfg/main.ini", "cfg", true, false},
      {"/cfg/\n!/other/x", "cfg", true, true},
      {"cfg/", "a/cfg/file", false, true},
      {"*.TMP", "a.tmp", false, false},  // case-sensitive
      {"# comment\n\r\n  *.log  \r\n", "x.log", false, true},
      {"!\n/\n", "anything", false, false},
      {"/dáta/*.bin", "dáta/ç.bin", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " | " + c.path);
    EXPECT_EQ(IgnoreRules::parse(c.rules).matches(c.path, c.is_dir), c.ignored);
  }
}

TEST(IgnoreRules, ParseMarksAnchorsAndDirectories) {
  // `c/d` counts as anchored because of its inner slash. `!` and `/` have nothing left once their
  // marks are taken off, so they add no rule, and the blanks after `!` are dropped.
  auto rules = IgnoreRules::parse("/a\nb/\nc/d\n!  /e/\n!\n/\n#x\n");
  ASSERT_EQ(rules.rules.size(), 3u);
  EXPECT_EQ(rules.rules[0], (patchcore::Rule{U"a", true, false}));
  EXPECT_EQ(rules.rules[1], (patchcore::Rule{U"b", false, true}));
  EXPECT_EQ(rules.rules[2], (patchcore::Rule{U"c/d", true, false}));
  ASSERT_EQ(rules.negations.size(), 1u);
  EXPECT_EQ(rules.negations[0], (patchcore::Rule{U"e", true, true}));
}

TEST(Glob, StarsQuestionMarksAndDoubleStars) {
  struct G {
    const char32_t* pattern;
    const char32_t* text;
    bool match;
  };
  const G cases[] = {
      {U"a/**/b", U"a/b", true},     {U"a/**/b", U"a/x/b", true},  {U"a/**/b", U"a/x/y/b", true},
      {U"a*b", U"a/b", false},       {U"a*b", U"axxb", true},      {U"**/x", U"x", true},
      {U"**/x", U"d/e/x", true},     {U"?", U"/", false},          {U"?b", U"ab", true},
      {U"", U"", true},              {U"", U"a", false},           {U"a", U"", false},
      {U"*", U"", true},             {U"**", U"a/b/c", true},      {U"a*", U"abc/d", false},
      {U"*.log", U"x.log.1", false},  {U"**/", U"b/bb", false},     {U"**/", U"b/bb/", true},
      {U"*/**/", U"/a", false},      {U"a/**/**/b", U"a/b", true}, {U"***", U"a/b", true},
  };
  for (const G& g : cases) {
    SCOPED_TRACE(std::u32string_view(g.pattern).size());
    EXPECT_EQ(patchcore::glob(g.pattern, g.text), g.match);
  }
}

// Trying every split of every star took time exponential in their number (a
// rule of 30 stars against a 60-character name never finished); the matcher
// now reads the text once.
TEST(Glob, ManyStarsMatchInOnePass) {
  const std::u32string name(60, U'a');
  for (const char32_t* unit : {U"*", U"**", U"*a", U"**/"}) {
    std::u32string pattern;
    for (int i = 0; i < 30; ++i) pattern += unit;
    SCOPED_TRACE(std::u32string_view(unit).size());
    // A pattern that fails at its last character is the costly case, because a backtracking
    // matcher would try the splits of all 30 stars before giving up.
    EXPECT_FALSE(patchcore::glob(pattern + U"b", name));
    EXPECT_EQ(patchcore::glob(pattern, name), std::u32string_view(unit) != U"**/");
  }
}

TEST(IgnoreRules, BuiltinListProtectsPlayerAndLauncherFiles) {
  auto rules = IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  // Pins the size of the list, so adding or removing a built-in rule means changing this number
  // too.
  EXPECT_EQ(rules.rules.size(), 66u);
  for (const char* path : {"Config.bin", "client_settings.ini", "launcher_settings.ini", "ScreenShot/shot1.png",
                           "launcher_cache/staging/x", "version.ini", "data/a.tmp", "game.log", "sub/Thumbs.db",
                           "VYN.exe", "bin/x.dll"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(rules.matches(path, false));
  }
  // `Config.bin` is protected at the top and not under `data`.
  for (const char* path : {"data/Config.bin", "data/model.pak", "VYN.app/Contents/MacOS/VYN"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(rules.matches(path, false));
  }
}

}  // namespace
