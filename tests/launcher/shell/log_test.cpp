/*
 * Checks the log file: the form of an entry, rotation by size, behaviour on file errors and
 * writing from several threads. Each entry is one line ending in CRLF, with a UTC timestamp, a
 * space and the message. When the file has reached its limit, it becomes launcher.log.1 before the
 * new entry is written, replacing the older generation.
 */
#include "launcher/shell/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace kel {
namespace {

namespace fs = std::filesystem;

TEST(Log, WritesTimestampedCrlfLinesWithLineBreaksFlattened) {
  test::TempDir dir;
  Log log(dir.path());
  EXPECT_FALSE(fs::exists(log.path()));  // construction creates nothing
  // Each line-break character becomes one space, so "\r\n" turns into two. Other control
  // characters, such as the tab and \x01 below, stay as they are.
  log.line("a\r\nb");
  log.line("fase ready: Pronto para jogar\t\x01");
  std::string text = test::read_file(dir / "launcher.log");
  // The fraction of a second is optional, with one to nine digits. Group 3 is the message, since
  // group 2 is the fraction inside the timestamp.
  std::regex entry(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z) ([^\r\n]*)\r\n)");
  std::vector<std::string> messages;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
    messages.push_back((*it)[3]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"a  b", "fase ready: Pronto para jogar\t\x01"}));
  EXPECT_EQ(format_log_entry("T", "x\ry\nz"), "T x y z\r\n");
}

TEST(Log, RotatesAtOneMebibyteKeepingOneGeneration) {
  struct Case {
    std::size_t size;
    bool rotates;
  };
  // The limit is checked against the size before the write: at kMaxBytes - 1 the entry is still
  // appended, although the file then exceeds the limit, and at exactly kMaxBytes the file rotates
  // first.
  const Case kCases[] = {{Log::kMaxBytes - 1, false}, {Log::kMaxBytes, true}, {Log::kMaxBytes + 5, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    test::TempDir dir;
    test::write_file(dir / "launcher.log.1", "older generation");
    std::string big(c.size, 'x');
    test::write_file(dir / "launcher.log", big);
    Log(dir.path()).line("new");
    std::string current = test::read_file(dir / "launcher.log");
    if (c.rotates) {
      EXPECT_EQ(test::read_file(dir / "launcher.log.1"), big);
      EXPECT_TRUE(current.ends_with(" new\r\n"));
      // A fresh file holds just the new entry: at most 30 bytes of timestamp plus 6 for "
      // new\r\n", so 36.
      EXPECT_LT(current.size(), 64u);
    } else {
      EXPECT_EQ(test::read_file(dir / "launcher.log.1"), "older generation");
      EXPECT_EQ(current.substr(0, big.size()), big);
      EXPECT_TRUE(current.ends_with(" new\r\n"));
    }
  }
}

TEST(Log, FileSystemErrorsLoseTheEntrySilently) {
  test::TempDir dir;
  fs::create_directories(dir / "launcher.log");  // a directory: no rotation, open fails
  Log(dir.path()).line("lost");
  EXPECT_TRUE(fs::is_directory(dir / "launcher.log"));
  EXPECT_FALSE(fs::exists(dir / "launcher.log.1"));
  // The log doesn't create its folder; the entry is lost instead.
  Log(dir / "missing").line("lost too");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Log, ConcurrentWritersNeverInterleaveAcrossRotation) {
  test::TempDir dir;
  auto log = std::make_shared<Log>(dir.path());
  // Start close to the limit so the writers cross a rotation.
  test::write_file(dir / "launcher.log", std::string(Log::kMaxBytes - 2000, 'x') + "\r\n");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log->line("t" + std::to_string(t) + " " + std::string(40, char('a' + t)));
    });
  }
  for (auto& w : writers) w.join();
  // The rotated file holds the older entries, so it goes first. Counting across both shows that
  // none were lost at the switch.
  std::string all = test::read_file(dir / "launcher.log.1") + test::read_file(dir / "launcher.log");
  int count = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view entry(all.data() + pos, end - pos);
    pos = end + 2;
    std::size_t space = entry.find(' ');
    if (space == std::string_view::npos || entry.substr(space + 1, 1) != "t") continue;  // the filler line
    std::string_view message = entry.substr(space + 1);
    ASSERT_EQ(message.size(), 43u) << message;
    // The digit after "t" picks the expected letter, so "t2" must be followed by forty "c"; a
    // piece of another thread's entry would break the match.
    EXPECT_EQ(message.substr(3), std::string(40, char('a' + (message[1] - '0'))));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_TRUE(fs::exists(dir / "launcher.log.1"));
}

TEST(LogForm, NamesTheKindAndQuotesItsText) {
  // Quotes inside the text are escaped, and a kind without text is written as its bare name.
  EXPECT_EQ(log_form(patchcore::PatchError::network("x: \"y\"")), R"(Network("x: \"y\""))");
  EXPECT_EQ(log_form(patchcore::PatchError::bad_signature()), "BadSignature");
  EXPECT_EQ(log_form(patchcore::PatchError::not_found("news/index.json")), R"(NotFound("news/index.json"))");
}

}  // namespace
}  // namespace kel
