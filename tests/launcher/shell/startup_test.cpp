/*
 * Checks what happens before the launcher's window exists: reading the command line, printing the
 * help, choosing the arguments for a relaunch and making sure one launcher runs per profile. The
 * instance lock is tied to a file in the profile folder and converts to true while it is held.
 * Dropping or releasing it lets another launcher in, and a released lock can be taken again.
 */
#include "launcher/shell/startup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace kel {
namespace {

namespace fs = std::filesystem;

// Returns default options changed by the given function, so a case names just the fields it
// expects to differ.
Options with(auto&& set) {
  Options o;
  set(o);
  return o;
}

TEST(ParseOptions, FollowsTheGrammar) {
  struct Case {
    std::vector<std::string> args;
    Options expected;
  };
  // The last use of an option wins, even when its value is bad: "--demo-exit-after=3" followed by
  // "-1" ends up unset. Flags ignore an inline value, so "--demo=0" still turns the demo on. A
  // value option at the end with nothing after it is ignored. Invalid UTF-8 is replaced by U+FFFD,
  // not refused.
  const Case kCases[] = {
      {{}, {}},
      {{"--client-dir", "/games", "--base-url=https://p/"},
       with([](Options& o) { o.client_dir = "/games"; o.base_url = "https://p/"; })},
      // An empty inline value clears and does not consume the next argument.
      {{"--base-url", "https://a/", "--base-url=", "--demo"}, with([](Options& o) { o.demo = true; })},
      // A value option takes the next argument, whatever it looks like.
      {{"--base-url", "--demo"}, with([](Options& o) { o.base_url = "--demo"; })},
      {{"--launcher-feed"}, {}},
      {{"--launcher-package", ""}, {}},
      {{"--launcher-feed", "a", "--launcher-feed", "b"}, with([](Options& o) { o.launcher_feed = "b"; })},
      {{"--launcher-package=x=y"}, with([](Options& o) { o.launcher_package = "x=y"; })},
      // The "=" split needs a leading "--" and a position above 1.
      {{"x=--demo", "-=1", "--demo=0"}, with([](Options& o) { o.demo = true; })},
      {{"--=x"}, {}},
      {{"--exit-when-ready=no", "--skip-launcher-update", "--macos-startup-check"},
       with([](Options& o) { o.exit_when_ready = o.skip_launcher_update = o.macos_startup_check = true; })},
      // Names are exact and case-sensitive; unknown tokens are ignored.
      {{"--Demo", "-demo", "demo", "--demo-mode", "--unknown", "value"}, {}},
      {{"--demo-exit-after", "+7"}, with([](Options& o) { o.demo_exit_after = 7; })},
      {{"--demo-exit-after=3", "--demo-exit-after", "-1"}, {}},
      {{"--demo-exit-after", "18446744073709551615"},
       with([](Options& o) { o.demo_exit_after = 18446744073709551615ull; })},
      {{"--demo-exit-after", "18446744073709551616"}, {}},
      {{"--client-dir", "a\xff" "b"}, with([](Options& o) { o.client_dir = "a\xEF\xBF\xBD" "b"; })},
      {{"--help", "--version=1", "-h"}, with([](Options& o) { o.help = o.version = true; })},
  };
  for (const Case& c : kCases) {
    std::string joined;
    // The brackets show where each argument begins and ends, so an empty one is visible in a
    // failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(parse_options(c.args), c.expected);
  }
}

TEST(HelpText, NamesEveryOptionTheProfileAndTheServer) {
  const std::string text = help_text("/home/p/Library/Application Support/VYN/Client", "https://patch.example.org/");
  // The space after "--demo" matters: without it, the line for "--demo-exit-after" would satisfy
  // the search.
  for (const char* option : {"--client-dir", "--base-url", "--launcher-feed", "--launcher-package", "--demo ",
                             "--demo-exit-after", "--exit-when-ready", "--skip-launcher-update",
                             "--macos-startup-check", "--help", "--version"}) {
    EXPECT_NE(text.find(std::string("  ") + option), std::string::npos) << option;
  }
  EXPECT_NE(text.find("\n  /home/p/Library/Application Support/VYN/Client\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Servidor de patch embutido: https://patch.example.org/\n")) << text;
  // With no built-in server, the text says so and points to the other ways of giving one.
  EXPECT_TRUE(help_text("/p", "").ends_with(
      "Servidor de patch embutido: nenhum (use --base-url ou um launcher.json assinado)\n"));
}

TEST(ParseSeconds, AcceptsOnlyPlainUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // One leading "+" and leading zeros are allowed, but spaces, a minus sign, fractions and hex are
  // not. 18446744073709551615 is the largest 64-bit value; one more yields nothing instead of
  // wrapping round to 0.
  const Case kCases[] = {
      {"0", 0}, {"2", 2}, {"+7", 7}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1.5", std::nullopt}, {"0x10", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_seconds(c.text), c.expected);
  }
}

TEST(RelaunchArgs, DropsTheInstallOptionsAndTheirValues) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // The separate form removes two arguments and the "=" form one: from "--launcher-feed X --foo
  // --launcher-package=Y bar" remain "--foo bar". Other value options keep their values, and a
  // trailing option without a value is dropped without reading past the end.
  const Case kCases[] = {
      {{"--launcher-feed", "X", "--foo", "--launcher-package=Y", "bar"}, {"--foo", "bar"}},
      {{"--launcher-package", "p.zip", "--launcher-feed=https://a/"}, {}},
      {{"--demo", "--client-dir", "d"}, {"--demo", "--client-dir", "d"}},
      {{"--launcher-feed"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(relaunch_args(c.in), c.out);
  }
}

TEST(InstanceLock, FirstHoldsTheLockSecondIsTurnedAway) {
  test::TempDir dir;
  fs::path profile = dir / "deep" / "profile";
  // Neither "deep" nor "profile" exists yet, so acquire has to create the whole path before it can
  // place the lock file.
  InstanceLock first = InstanceLock::acquire(profile);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat((profile / "launcher.lock").c_str(), &st), 0);
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nobody listens for the activation request: the second start still returns at once-ish.
  EXPECT_FALSE(InstanceLock::acquire(profile));
  // Assigning an empty lock gives up the held one, so the next acquire succeeds although the file
  // was already there.
  first = {};
  EXPECT_TRUE(InstanceLock::acquire(profile));
}

TEST(InstanceLock, ReleaseLetsAnotherLauncherInAndTakeAgainFailsWhileItHoldsIt) {
  test::TempDir dir;
  InstanceLock first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first);
  first.release();
  EXPECT_FALSE(first);
  InstanceLock second = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(second);
  // A released lock doesn't reserve its place: while second holds the file, taking it again fails
  // and can be tried later.
  EXPECT_FALSE(first.take_again());
  second = {};
  EXPECT_TRUE(first.take_again());
  EXPECT_TRUE(first);
  // Proves that take_again really locked the file again and didn't just change what first reports.
  EXPECT_FALSE(InstanceLock::acquire(dir.path()));
}

// When the lock can't be created or opened, acquire gives an empty lock, the same result as when
// another launcher holds it. The caller can't tell the two apart from the lock's truth value.
TEST(InstanceLock, UnusableProfileCountsAsRunning) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(InstanceLock::acquire(dir / "file" / "profile"));  // cannot create below a file
  fs::create_directories(dir / "p" / "launcher.lock");               // the lock file is a directory
  EXPECT_FALSE(InstanceLock::acquire(dir / "p"));
}

}  // namespace
}  // namespace kel
