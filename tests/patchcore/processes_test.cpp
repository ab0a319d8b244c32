// Telling a running program by its names, over a process table laid out as
// the system lays out /proc, and over the real one.

#include "patchcore/processes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;
using kel::test::TempDir;
using kel::test::write_file;

// One entry of a process table; what is absent could not be read.
struct Entry {
  const char* dir;
  std::optional<std::string> exe;      // the target of the "exe" link
  std::optional<std::string> cmdline;  // arguments, each ended by '\0'
  std::optional<std::string> comm;     // the command name and a line feed
  std::optional<std::string> status = "State:\tS (sleeping)\nThreads:\t1\n";
};

void lay_out(const fs::path& table, const std::vector<Entry>& entries) {
  fs::create_directories(table);
  for (const Entry& e : entries) {
    const fs::path dir = table / e.dir;
    fs::create_directories(dir);
    if (e.exe) fs::create_symlink(*e.exe, dir / "exe");
    if (e.cmdline) write_file(dir / "cmdline", *e.cmdline);
    if (e.comm) write_file(dir / "comm", *e.comm);
    if (e.status) write_file(dir / "status", *e.status);
  }
}

using namespace std::string_literals;

TEST(ProgramRunning, TellsAProgramByItsFileFirstArgumentOrCommandName) {
  const std::string kLong = "VYNGameClient-x86_64";  // longer than the kernel's 15-character command name
  const std::string kCut = "VYNGameClient-x";
  const std::string kZombie = "Name:\tVYN\nState:\tZ (zombie)\nThreads:\t1\n";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string name;
    bool running;
  };
  const Case kCases[] = {
      {"program file", {{"41", "/opt/game/VYN.app/Contents/MacOS/VYN", "VYN\0"s, "VYN\n"}}, "VYN", true},
      {"program file replaced since", {{"41", "/opt/VYN (deleted)", std::nullopt, "VYN\n"}}, "VYN", true},
      // The kernel names a script's process after the script and starts its
      // interpreter with the script as the second argument.
      {"wrapper script", {{"41", "/usr/bin/dash", "/bin/sh\0./VYN\0--assets\0"s, "VYN\n"}}, "VYN", true},
      {"started under another first argument", {{"41", "/usr/bin/python3", "VYN\0-u\0"s, "python3\n"}}, "VYN", true},
      {"another user's process: its first argument",
       {{"7", std::nullopt, "/opt/" + kLong + "\0--assets\0"s, kCut + "\n"}}, kLong, true},
      {"renamed itself: still its program file", {{"41", "/opt/VYN", "render\0"s, "render\n"}}, "VYN", true},
      {"another program renamed after the game (pgrep -x sees it)",
       {{"41", "/usr/bin/python3", "python3\0"s, "VYN\n"}}, "VYN", true},
      {"an interpreter given the program as a later argument",
       {{"41", "/usr/bin/dash", "sh\0./VYN\0"s, "sh\n"}}, "VYN", false},
      {"another program with the name as an argument", {{"41", "/bin/sleep", "sleep\0VYN\0"s, "sleep\n"}}, "VYN",
       false},
      {"a name is compared whole", {{"41", "/opt/VYNX", "VYNX\0"s, "VYNX\n"}}, "VYN", false},

      {"long program file", {{"41", "/opt/" + kLong, "x\0"s, kCut + "\n"}}, kLong, true},
      {"long wrapper script: its cut command name",
       {{"41", "/usr/bin/dash", "/bin/sh\0/opt/" + kLong + "\0"s, kCut + "\n"}}, kLong, true},
      {"long name, nothing but the command name", {{"7", std::nullopt, ""s, kCut + "\n"}}, kLong, true},
      {"a sibling program sharing the first 15 characters",
       {{"41", "/opt/VYNGameClient-xtool", "x\0"s, kCut + "\n"}}, kLong, false},
      {"another user's sibling: its first argument",
       {{"7", std::nullopt, "/opt/VYNGameClient-xtool\0"s, kCut + "\n"}}, kLong, false},
      {"the cut name of a long program (pgrep -x sees it)", {{"41", "/opt/" + kLong, "x\0"s, kCut + "\n"}}, kCut,
       true},

      {"a zombie", {{"41", std::nullopt, ""s, "VYN\n", kZombie}}, "VYN", false},
      {"its first thread ended, others run",
       {{"41", std::nullopt, ""s, "VYN\n", "State:\tZ (zombie)\nThreads:\t3\n"}}, "VYN", true},
      {"state unreadable", {{"41", "/opt/VYN", "VYN\0"s, "VYN\n", std::nullopt}}, "VYN", true},
      {"nothing readable", {{"7", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}, "VYN", false},
      {"an entry that is no process", {{"acpi", "/opt/VYN", "VYN\0"s, "VYN\n"}}, "VYN", false},
      {"one of several", {{"1", "/sbin/init", "/sbin/init\0"s, "init\n"}, {"2", "/opt/VYN", "VYN\0"s, "VYN\n"}},
       "VYN", true},
      {"empty table", {}, "VYN", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    lay_out(dir / "proc", c.entries);
    auto running = program_running(c.name, dir / "proc");
    ASSERT_TRUE(running.has_value()) << running.error().message();
    EXPECT_EQ(*running, c.running);
  }
}

TEST(ProgramRunning, ATableThatCannotBeListedIsAnError) {
  TempDir dir;
  auto running = program_running("VYN", dir / "missing");
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().kind(), IoKind::NotFound);
}

TEST(ProgramRunning, SeesThisTestOnTheRealTable) {
  // This program's own name is longer than a command name.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  ASSERT_GT(self.size(), kCommandNameMax);
  auto whole = program_running(self);
  auto cut = program_running(self.substr(0, kCommandNameMax));
  // Not this program's name with something added: other copies of this test
  // program run beside it, and one that is exiting shows only its command name,
  // which a longer name sharing its first characters matches by design (the
  // fake tables above cover that case).
  auto other = program_running("no-such-program-" + self);
  ASSERT_TRUE(whole.has_value() && cut.has_value() && other.has_value());
  EXPECT_TRUE(*whole);
  EXPECT_TRUE(*cut);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace patchcore
