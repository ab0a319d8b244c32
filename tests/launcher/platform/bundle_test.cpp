/*
 * Checks two lookups on .app bundles: reading a text value from a property list, and listing the
 * processes whose program runs from inside a given bundle. The property lists are made in a
 * temporary folder, while the process test starts real children and asks the running system about
 * them.
 */
#include "launcher/platform/bundle.hpp"
#include "launcher/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(PlistString, ReadsXmlAndBinaryLists) {
  TempDir dir;
  write_file(dir / "xml.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>org.kel.launcher</string>"
             "<key>Count</key><integer>3</integer></dict></plist>\n");
  // Python's plistlib makes the binary form, so the reader is tested against an independent
  // writer. The path travels as an argument and needs no quoting inside the script.
  auto made = test::run_process(
      {"python3", "-c",
       "import plistlib,sys; open(sys.argv[1],'wb').write(plistlib.dumps({'CFBundleExecutable':'KelLauncher'},"
       "fmt=plistlib.FMT_BINARY))",
       (dir / "bin.plist").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_file(dir / "broken.plist", "<plist><dict><key>A</key>");

  EXPECT_EQ(plist_string(dir / "xml.plist", "CFBundleIdentifier").value_or("?"), "org.kel.launcher");
  EXPECT_EQ(plist_string(dir / "bin.plist", "CFBundleExecutable").value_or("?"), "KelLauncher");
  EXPECT_FALSE(plist_string(dir / "xml.plist", "Count").has_value()) << "not text";
  EXPECT_FALSE(plist_string(dir / "xml.plist", "Missing").has_value());
  EXPECT_FALSE(plist_string(dir / "broken.plist", "A").has_value());
  EXPECT_FALSE(plist_string(dir / "missing.plist", "A").has_value());
}

TEST(BundleProcesses, FindsOnlyProcessesRunningFromTheBundle) {
  TempDir dir;
  fs::path helper = dir / "Kel Launcher.app" / "Contents" / "Helpers" / "KelLauncher";
  fs::create_directories(helper.parent_path());
  // The program is copied, not linked, because a running process reports the resolved path of its
  // executable, and a link would lead back to /bin/sleep.
  fs::copy_file("/bin/sleep", helper);
  test::BackgroundProcess inside({helper.string(), "600"}, {});
  test::BackgroundProcess outside({"/bin/sleep", "600"}, {});
  // The child is running once its name shows in the process list.
  std::vector<pid_t> found;
  // Just after the fork the child may still be the test program, so an empty list is no failure
  // yet. The loop waits up to 3000 times 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && found.empty(); ++i) {
    auto listed = bundle_processes(dir / "Kel Launcher.app", "KelLauncher");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    found = *listed;
    if (found.empty()) ::usleep(10'000);
  }
  EXPECT_EQ(found, std::vector<pid_t>{inside.pid()});
  // The name matches but the bundle does not, so a process name alone must not be enough.
  EXPECT_TRUE(bundle_processes(dir / "Other.app", "KelLauncher").value().empty());

  // A launcher that has ended but is not reaped yet still carries the name, and
  // has no executable any more: it is not running.
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) {
    ::prctl(PR_SET_NAME, "KelLauncher");
    ::_exit(0);
  }
  siginfo_t info{};
  // WNOWAIT waits for the exit without collecting the child. A plain wait would remove it from the
  // process list, and the two checks below would then prove nothing.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_EQ(bundle_processes(dir / "Kel Launcher.app", "KelLauncher").value(), std::vector<pid_t>{inside.pid()});
  EXPECT_TRUE(bundle_processes(dir / "Other.app", "KelLauncher").value().empty());
  ::waitpid(ended, nullptr, 0);
}

}  // namespace
}  // namespace kel::platform
