// Telling a running program by its file name, over a process table laid out as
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
};

void lay_out(const fs::path& table, const std::vector<Entry>& entries) {
  fs::create_directories(table);
  for (const Entry& e : entries) {
    const fs::path dir = table / e.dir;
    fs::create_directories(dir);
    if (e.exe) fs::create_symlink(*e.exe, dir / "exe");
    if (e.cmdline) write_file(dir / "cmdline", *e.cmdline);
    if (e.comm) write_file(dir / "comm", *e.comm);
  }
}

using namespace std::string_literals;

TEST(ProgramRunning, TellsAProgramByItsWholeFileName) {
  const std::string kLong = "VYNGameClient-x86_64";  // longer than the kernel's 15-character command name
  const std::string kLongComm = "VYNGameClient-x\n";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string name;
    bool running;
  };
  const Case kCases[] = {
      {"program file", {{"41", "/opt/game/VYN.app/Contents/MacOS/VYN", "VYN\0"s, "VYN\n"}}, "VYN", true},
      {"long program file", {{"41", "/opt/" + kLong, "x\0"s, kLongComm}}, kLong, true},
      {"the command name of a long name is not the program",
       {{"41", "/opt/" + kLong, "x\0"s, kLongComm}}, "VYNGameClient-x", false},
      {"program file replaced since", {{"41", "/opt/VYN (deleted)", std::nullopt, "VYN\n"}}, "VYN", true},
      {"another program under that command name", {{"41", "/bin/sleep", "VYN\0"s, "VYN\n"}}, "VYN", false},
      {"another user's process: its first argument",
       {{"7", std::nullopt, "/opt/" + kLong + "\0--assets\0"s, kLongComm}}, kLong, true},
      {"another user's process: a later argument is not the program",
       {{"7", std::nullopt, "/bin/sleep\0VYN\0"s, "sleep\n"}}, "VYN", false},
      {"no arguments: a short command name", {{"7", std::nullopt, ""s, "VYN\n"}}, "VYN", true},
      {"no arguments: a long name cannot be told from its command name",
       {{"7", std::nullopt, ""s, kLongComm}}, kLong, false},
      {"nothing readable", {{"7", std::nullopt, std::nullopt, std::nullopt}}, "VYN", false},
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
  ASSERT_GT(self.size(), 15u);
  auto whole = program_running(self);
  auto cut = program_running(self.substr(0, 15));
  ASSERT_TRUE(whole.has_value() && cut.has_value());
  EXPECT_TRUE(*whole);
  EXPECT_FALSE(*cut);
}

}  // namespace
}  // namespace patchcore
