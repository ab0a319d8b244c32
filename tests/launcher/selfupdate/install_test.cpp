/*
 * Covers the steps that put a launcher bundle in place: locking the folder, checking the bundle
 * and the package digest, unpacking the ZIP, and exchanging the old bundle for the new one. Tests
 * call one step at a time in temporary folders, so a failure can be staged without running the
 * steps before it. The lock tests depend on real files, accounts and permissions, and some skip
 * where the machine cannot provide them. The replace tests use plain folders and pass in the
 * acceptance check, and in one case the swap itself, as functions.
 */
#include "launcher/selfupdate/install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "tests/support/digest.hpp"
#include "tests/support/launcher_bundle.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_writer.hpp"

namespace kel::install {
namespace {

namespace fs = std::filesystem;

TEST(InstallLock, SecondHolderIsRefusedUntilTheFirstDrops) {
  test::TempDir dir;
  {
    // The inner scope ends the life of this lock and so releases it; the last line of the test
    // then takes the same file again.
    auto first = lock(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->target(), dir.path());
    // flock locks belong to the open file, so a second open in this process
    // contends exactly like another process would.
    auto second = lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kLockBusyText);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / ".vyn-install.lock"));  // the file stays
  EXPECT_TRUE(lock(dir.path()));
}

TEST(InstallLock, GameBundleAsInstallDirLocksInItsParent) {
  test::TempDir dir;
  fs::create_directories(dir / "VYN.app");
  // When the install folder is itself the bundle, the lock file goes beside it, so that nothing is
  // added inside the bundle.
  auto held = lock(dir / "VYN.app");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(fs::exists(dir / ".vyn-install.lock"));
  EXPECT_FALSE(fs::exists(dir / "VYN.app" / ".vyn-install.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".vyn-install.lock").c_str(), &st), 0);
  // The mask drops the file-type bits, leaving read and write for everyone.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Runs `body` in a child process that has become the unprivileged account
// "nobody"; its exit code (or 125 when the switch failed).
int as_other_account(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once setuid() has given up root, the process may no longer
    // call setgid() for another group. The child leaves through _exit() so that destructors and
    // buffered output copied from the parent do not run a second time.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  // A failed fork or wait, or a child killed by a signal, gives -1, which cannot be confused with
  // an exit code from the body.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The game's lock is shared by every account of the machine: a player whose
// account did not create it must still be able to play.
TEST(InstallLock, AnotherAccountTakesTheLockFileThisOneCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  test::TempDir dir;
  // The other account must be able to enter this folder; otherwise it would fail for a reason
  // unrelated to the lock file.
  fs::permissions(dir.path(), fs::perms::all);
  // Under this mask a file created with 0666 would end up as 0600. Finding 0666 below therefore
  // shows that lock() sets the mode despite the mask. The old mask is restored before the first
  // assertion, so an early return cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(077);
  // Held in an optional so that reset() can release the lock in the middle of the test.
  std::optional<InstallLock> held;
  if (auto taken = lock(dir.path())) held = std::move(*taken);
  ::umask(old_mask);
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".vyn-install.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  enum : int { kTaken = 0, kBusy = 1, kFailed = 2 };
  // The forked child shares no memory with the parent, so the outcome has to fit in an exit code.
  // The child inherits the parent's descriptor, but lock() opens the file anew and therefore still
  // contends with it.
  auto take = [&] {
    auto taken = lock(dir.path());
    if (taken) return int(kTaken);
    return taken.error().message() == kLockBusyText ? int(kBusy) : int(kFailed);
  };
  EXPECT_EQ(as_other_account(take), kBusy);
  held.reset();
  EXPECT_EQ(as_other_account(take), kTaken);
  // A lock file that refuses writing to others is still taken, read-only.
  fs::permissions(dir / ".vyn-install.lock", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                  fs::perms::others_read);
  // flock works on a descriptor opened only for reading, so mode 0644 is enough for an account
  // that does not own the file.
  EXPECT_EQ(as_other_account(take), kTaken);
}

TEST(InstallLock, RefusesSymbolicLinkAndMissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere", "x");
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  // The link points at an existing file, so the refusal comes from the link itself and not from a
  // missing target.
  EXPECT_FALSE(lock_named(dir.path(), "link.lock", dir.path()));
  // lock() does not create the folder it is asked to lock; the caller gets NotFound instead.
  auto missing = lock(dir / "missing" / "deeper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), patchcore::IoKind::NotFound);
}

TEST(LaunchLock, ReadOnlyFolderWithoutLockFileLaunchesUnlocked) {
  test::TempDir dir;
  fs::path ro = dir / "ro";
  fs::create_directories(ro);
  // Read and execute allow the folder to be entered and listed, but no file can be created in it.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits; sysfs refuses new files even to root.
  if (::geteuid() == 0) ro = "/sys";
  auto plain = lock(ro);
  // A plain lock() is tried first to prove that the condition holds. If it succeeds, or fails with
  // something other than EACCES or EROFS, the folder does not show the case under test and the
  // result would mean nothing.
  if (plain || (plain.error().code() != EACCES && plain.error().code() != EROFS)) {
    GTEST_SKIP() << "no folder here refuses the lock file";
  }
  auto unlocked = launch_lock(ro);
  // Restored before the assertions so that a failure still leaves the folder writable. The path is
  // spelled out because ro may by now be /sys.
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  // The result has two layers: the call succeeded, yet the optional inside is empty, meaning that
  // the launch goes ahead with no lock held.
  EXPECT_FALSE(unlocked->has_value());
}

TEST(LaunchLock, BusyLockIsAnError) {
  test::TempDir dir;
  auto held = lock(dir.path());
  ASSERT_TRUE(held);
  // Only a lock file that cannot be created is tolerated. A lock held by someone else still stops
  // the launch.
  auto launch = launch_lock(dir.path());
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), kLockBusyText);
}

}  // namespace
}  // namespace kel::install

// ---- Bundle installation ----

namespace kel::install {
namespace {

namespace fs = std::filesystem;

using test::make_zip;
using test::TempDir;
using test::write_file;
using test::ZipEntrySpec;

// A folder holding one intact launcher bundle built from /bin/echo.
class LauncherBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp() also keeps the test body from running, so bundle_ is not used while
    // empty.
    if (!test::dev_signing_key()) GTEST_SKIP() << "this build signs launcher code with a key of its own";
    bundle_ = test::make_launcher_bundle(dir_.path(), test::echo_executable());
  }

  TempDir dir_;
  fs::path bundle_;
};

TEST_F(LauncherBundle, IntactBundlePassesAndEachDefectFails) {
  EXPECT_TRUE(valid_launcher(bundle_));
  struct Case {
    const char* what;
    void (*change)(const fs::path& bundle);
  };
  // Every change except the last signs the bundle again, leaving the staged defect as the only
  // reason for refusal. The last one adds a file without signing, so there the stale signature is
  // the defect. A new case needs the same care, or it will pass for the wrong reason.
  const Case kCases[] = {
      {"icon missing", [](const fs::path& b) { fs::remove(b / kLauncherIcon); test::resign_bundle(b); }},
      {"not executable",
       [](const fs::path& b) {
         fs::permissions(b / "Contents/MacOS/KelLauncher", fs::perms(0644));
         test::resign_bundle(b);
       }},
      {"other identifier",
       [](const fs::path& b) {
         std::string plist = test::read_file(b / "Contents/Info.plist");
         // Both texts are 16 characters long and differ only in the last letter. If the identifier
         // were absent, find() would give npos and replace() would throw, so a changed template
         // cannot go unnoticed.
         plist.replace(plist.find("org.kel.launcher"), 16, "org.kel.launchex");
         write_file(b / "Contents/Info.plist", plist);
         test::resign_bundle(b);
       }},
      {"other executable name",
       [](const fs::path& b) {
         std::string plist = test::read_file(b / "Contents/Info.plist");
         // The file on disk keeps its name, so the plist now names an executable that the bundle
         // does not hold under that name.
         plist.replace(plist.find("<string>KelLauncher</string>"), 28, "<string>Other</string>");
         write_file(b / "Contents/Info.plist", plist);
         test::resign_bundle(b);
       }},
      {"universal executable",
       [](const fs::path& b) {
         // A Mach-O universal header naming two architectures.
         std::string fat("\xCA\xFE\xBA\xBE\x00\x00\x00\x02", 8);
         // The explicit lengths keep the zero bytes, at which a plain C string constructor would
         // stop. The header's 8 bytes and two entries of 20 bytes make 48 in all.
         fat += std::string("\x01\x00\x00\x0C", 4) + std::string(16, '\0');
         fat += std::string("\x01\x00\x00\x07", 4) + std::string(16, '\0');
         write_file(b / "Contents/MacOS/KelLauncher", fat);
         // The execute bits are set again so that the permissions cannot be the cause of the
         // refusal.
         fs::permissions(b / "Contents/MacOS/KelLauncher", fs::perms(0755));
         test::resign_bundle(b);
       }},
      {"unsigned change", [](const fs::path& b) { write_file(b / "Contents/Resources/extra.txt", "x"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so defects do not add up. Links are copied as links,
    // which keeps the bundle's layout as it was signed.
    TempDir scratch;
    fs::path copy = scratch / "Kel Launcher.app";
    fs::copy(bundle_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Checking the untouched copy first shows that the refusal below comes from the change and not
    // from the copying.
    ASSERT_TRUE(valid_launcher(copy));
    c.change(copy);
    EXPECT_FALSE(valid_launcher(copy));
  }
  EXPECT_FALSE(valid_launcher(dir_ / "missing.app"));
}

TEST(Checksum, DigestFileRules) {
  TempDir dir;
  fs::path package = dir / "launcher.zip";
  write_file(package, "package bytes");
  const std::string digest = test::sha256_hex("package bytes");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::optional<std::string> digest_file;
    std::optional<std::string> error;
  };
  // A malformed digest file and a wrong digest are told apart. 63 digits, or 64 letters that are
  // not hex, blame the digest file; 64 times 'a' is well formed but does not match, so the ZIP is
  // blamed. The "too large" file begins with the right digest and is still refused, at 64 + 16,400
  // = 16,464 bytes. With no digest file, the message asks for both files.
  const Case kCases[] = {
      {"lower case with name", digest + "  launcher.zip\n", std::nullopt},
      {"upper case", upper + "\n", std::nullopt},
      {"63 digits", digest.substr(1) + "\n", "O arquivo de integridade do pacote é inválido."},
      {"not hex", std::string(64, 'g'), "O arquivo de integridade do pacote é inválido."},
      {"too large", digest + std::string(16'400, ' '), "O arquivo de integridade do pacote é inválido."},
      {"other digest", std::string(64, 'a'), "O ZIP macOS está incompleto ou corrompido. Baixe o pacote novamente."},
      {"missing", std::nullopt, "Para reparar, coloque o ZIP macOS e seu arquivo .sha256 na pasta do jogo."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Without this, the "missing" case would find the file left by the case before it.
    fs::remove(dir / "launcher.zip.sha256");
    if (c.digest_file) write_file(dir / "launcher.zip.sha256", *c.digest_file);
    auto result = checksum(package);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
  // A link in place of the digest file is not a regular file.
  fs::create_symlink("elsewhere", dir / "launcher.zip.sha256");
  EXPECT_EQ(checksum(package).error(), "Para reparar, coloque o ZIP macOS e seu arquivo .sha256 na pasta do jogo.");
}

std::expected<void, std::string> extract(const std::vector<ZipEntrySpec>& entries, const fs::path& destination,
                                         const ExtractLimits& limits = kLauncherLimits) {
  // The archive is written beside the destination, not inside it, so tests can tell whether
  // extraction created the destination at all.
  fs::path package = destination.parent_path() / "package.zip";
  write_file(package, make_zip({entries}));
  return extract_root(package, destination, kLauncherBundleName, limits);
}

TEST(ExtractRoot, UnpacksOneBundleWithItsModes) {
  TempDir dir;
  // unix_mode holds the file type as well as the permissions: 0100755 is a regular file with 0755,
  // and 040755 is a directory. Method 0 is a stored, uncompressed entry.
  auto done = extract({{.name = "Kel Launcher.app/"},
                       {.name = "Kel Launcher.app/Contents/MacOS/KelLauncher", .data = "exe", .unix_mode = 0100755},
                       {.name = "Kel Launcher.app/Contents/Info.plist", .data = "plist", .method = 0},
                       {.name = "Kel Launcher.app/Contents/Resources/", .unix_mode = 040755}},
                      dir / "out");
  ASSERT_TRUE(done.has_value()) << done.error();
  fs::path bundle = dir / "out" / "Kel Launcher.app";
  EXPECT_EQ(test::read_file(bundle / "Contents/MacOS/KelLauncher"), "exe");
  EXPECT_EQ(fs::status(bundle / "Contents/MacOS/KelLauncher").permissions() & fs::perms::all, fs::perms(0755));
  // This entry names no mode in the test, and plain 0644 without execute bits is expected for it.
  EXPECT_EQ(fs::status(bundle / "Contents/Info.plist").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(fs::is_directory(bundle / "Contents/Resources"));
}

TEST(ExtractRoot, RefusesTheWholePackageForOneBadEntry) {
  const std::string incompatible = "O ZIP não é um pacote macOS compatível.";
  struct Case {
    const char* what;
    std::vector<ZipEntrySpec> entries;
  };
  // Names must be plain relative paths under the expected bundle, with no "..", ".", empty part,
  // colon or backslash. "A" and "a" are refused together because they would be one file on a
  // volume that ignores case. Both link entries carry the symbolic-link type 0120000. The second
  // would lead from Contents up through the bundle to the folder that holds it.
  const Case kCases[] = {
      {"other bundle", {{.name = "Other.app/x", .data = "x"}}},
      {"zip-slip", {{.name = "Kel Launcher.app/../x", .data = "x"}}},
      {"absolute", {{.name = "/Kel Launcher.app/x", .data = "x"}}},
      {"colon", {{.name = "Kel Launcher.app/a:b", .data = "x"}}},
      {"backslash", {{.name = "Kel Launcher.app\\..\\x", .data = "x"}}},
      {"dot component", {{.name = "Kel Launcher.app/./x", .data = "x"}}},
      {"empty component", {{.name = "Kel Launcher.app//x", .data = "x"}}},
      {"case twins", {{.name = "Kel Launcher.app/A", .data = "1"}, {.name = "Kel Launcher.app/a", .data = "2"}}},
      {"symbolic link", {{.name = "Kel Launcher.app/link", .data = "/etc/passwd", .unix_mode = 0120777}}},
      {"link out of the bundle", {{.name = "Kel Launcher.app/Contents/up", .data = "../..", .unix_mode = 0120755}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The good entry comes first, so an extractor that wrote files while still checking would
    // leave the destination behind.
    std::vector<ZipEntrySpec> entries = {{.name = "Kel Launcher.app/Contents/ok", .data = "ok"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto result = extract(entries, dir / "out");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), incompatible);
    EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is written before every entry passed";
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

TEST(ExtractRoot, EntryCountAndSizeLimits) {
  const std::string too_large = "O pacote ultrapassa o tamanho permitido.";
  TempDir dir;
  // The launcher's own limits, read from the central directory before any data.
  auto claimed = [](std::uint32_t size, int i = 0) {
    return ZipEntrySpec{.name = "Kel Launcher.app/f" + std::to_string(i), .data = "x", .claimed_size = size};
  };
  // The data is a single byte, so only the declared size can cause the refusal: 268,435,456 is 256
  // MiB, and this is one byte more.
  auto one_too_big = extract({claimed(268'435'456u + 1)}, dir / "a");
  EXPECT_EQ(one_too_big.error(), too_large);
  // No entry here exceeds 256 MiB, but together they declare 536,870,913 bytes, one more than 512
  // MiB, so the sum has to be checked as well.
  auto sum_too_big = extract({claimed(268'435'456u, 1), claimed(268'435'456u, 2), claimed(1, 3)}, dir / "b");
  EXPECT_EQ(sum_too_big.error(), too_large);

  std::vector<ZipEntrySpec> many;
  // A name ending in a slash is a folder without data, so 30,001 entries stay cheap and only their
  // number can be at fault.
  for (int i = 0; i < 30'001; ++i) many.push_back({.name = "Kel Launcher.app/" + std::to_string(i) + "/", .method = 0});
  EXPECT_EQ(extract(many, dir / "c").error(), "O pacote contém arquivos demais.");
}

TEST(ExtractRoot, EachLimitIsInclusive) {
  // The same comparisons as with the launcher's limits, on numbers small enough
  // to unpack quickly.
  const ExtractLimits small{3, 10, 25};
  auto entries = [](std::vector<std::string> contents) {
    std::vector<ZipEntrySpec> out;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      out.push_back({.name = "Kel Launcher.app/f" + std::to_string(i), .data = contents[i]});
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> contents;
    std::optional<std::string> error;
  };
  // 10 + 10 + 5 = 25 with three entries meets all three limits exactly and passes. Each of the
  // other cases breaks just one limit: four entries, a single entry of 11 bytes, or 10 + 10 + 6 =
  // 26.
  const Case kCases[] = {
      {"at every limit", {std::string(10, 'a'), std::string(10, 'b'), std::string(5, 'c')}, std::nullopt},
      {"one entry too many", {"a", "b", "c", "d"}, "O pacote contém arquivos demais."},
      {"one entry a byte too large", {std::string(11, 'a')}, "O pacote ultrapassa o tamanho permitido."},
      {"sum a byte too large", {std::string(10, 'a'), std::string(10, 'b'), std::string(6, 'c')},
       "O pacote ultrapassa o tamanho permitido."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto result = extract(entries(c.contents), dir / "out", small);
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

TEST(ExtractRoot, EmptyArchiveExtractsNothing) {
  TempDir dir;
  // Success does not prove that a bundle was unpacked, so a caller has to check for the bundle
  // separately.
  EXPECT_TRUE(extract({}, dir / "out").has_value());
  EXPECT_FALSE(fs::exists(dir / "out" / "Kel Launcher.app"));
}

// A bundle folder standing in for a launcher: "ok" inside marks a bundle the
// check accepts.
void make_app(const fs::path& app, const std::string& name, bool ok) {
  // write_file() also creates missing parent folders, which is how "work" comes to exist in the
  // tests below.
  write_file(app / "name", name);
  if (ok) write_file(app / "ok", "");
}
bool accepts(const fs::path& app) { return fs::exists(app / "ok"); }

TEST(Replace, SwapsAndKeepsThePreviousCopy) {
  TempDir dir;
  make_app(dir / "Kel Launcher.app", "old", true);
  make_app(dir / "work/Kel Launcher.app", "new", true);
  // The arguments are the installed bundle, the new one, the place for the previous copy, and the
  // check. After the swap the old bundle sits where the new one was and is moved from there to
  // previous.app, which is why the work path ends up empty.
  auto done = replace(dir / "Kel Launcher.app", dir / "work/Kel Launcher.app", dir / "work/previous.app", accepts);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(dir / "Kel Launcher.app/name"), "new");
  EXPECT_EQ(test::read_file(dir / "work/previous.app/name"), "old");
  EXPECT_FALSE(fs::exists(dir / "work/Kel Launcher.app"));
}

TEST(Replace, RefusedNewBundleIsRolledBack) {
  TempDir dir;
  make_app(dir / "Kel Launcher.app", "old", true);
  make_app(dir / "work/Kel Launcher.app", "new", false);
  // The check refuses the new bundle for lack of an "ok" file, and both bundles must return to
  // where they started.
  auto done = replace(dir / "Kel Launcher.app", dir / "work/Kel Launcher.app", dir / "work/previous.app", accepts);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "A instalação não passou na verificação; a cópia anterior foi restaurada.");
  EXPECT_EQ(test::read_file(dir / "Kel Launcher.app/name"), "old");
  EXPECT_EQ(test::read_file(dir / "work/Kel Launcher.app/name"), "new") << "the refused copy is kept aside";
}

TEST(Replace, MissingCurrentBundleIsInstalledByRenameAndMovedBackWhenRefused) {
  TempDir dir;
  make_app(dir / "work/Kel Launcher.app", "new", false);
  // With no installed bundle there is nothing to swap or restore, hence a different message from
  // the one for a rolled-back swap.
  auto refused = replace(dir / "Kel Launcher.app", dir / "work/Kel Launcher.app", dir / "work/previous.app", accepts);
  EXPECT_EQ(refused.error(), "A nova instalação não passou na verificação.");
  EXPECT_FALSE(fs::exists(dir / "Kel Launcher.app"));
  EXPECT_TRUE(fs::exists(dir / "work/Kel Launcher.app"));

  // The same moved-back folder is made acceptable and tried again, which shows that a refusal
  // leaves it complete and usable.
  write_file(dir / "work/Kel Launcher.app/ok", "");
  EXPECT_TRUE(replace(dir / "Kel Launcher.app", dir / "work/Kel Launcher.app", dir / "work/previous.app", accepts));
  EXPECT_EQ(test::read_file(dir / "Kel Launcher.app/name"), "new");
}

TEST(Replace, VolumeThatCannotSwapKeepsTheOldBundle) {
  TempDir dir;
  make_app(dir / "Kel Launcher.app", "old", true);
  make_app(dir / "work/Kel Launcher.app", "new", true);
  // Passed in place of the real swap, this fails without touching either folder, as a volume
  // without support for exchanging would.
  Exchanger cannot_swap = [](const fs::path&, const fs::path&) -> std::expected<void, patchcore::IoError> {
    return std::unexpected(patchcore::IoError::from_errno(EINVAL));
  };
  auto done = replace(dir / "Kel Launcher.app", dir / "work/Kel Launcher.app", dir / "work/previous.app", accepts,
                      cannot_swap);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "O volume não permitiu trocar os aplicativos; a instalação anterior foi mantida: " +
                              patchcore::IoError::from_errno(EINVAL).message());
  EXPECT_EQ(test::read_file(dir / "Kel Launcher.app/name"), "old");
  // Nothing may be moved aside when the swap itself failed.
  EXPECT_FALSE(fs::exists(dir / "work/previous.app"));
}

TEST(Replace, FailedMoveAsideSwapsBack) {
  TempDir dir;
  make_app(dir / "Kel Launcher.app", "old", true);
  make_app(dir / "work/Kel Launcher.app", "new", true);
  // The previous copy's folder does not exist: moving the old bundle there fails.
  auto done = replace(dir / "Kel Launcher.app", dir / "work/Kel Launcher.app", dir / "gone/previous.app", accepts);
  ASSERT_FALSE(done.has_value());
  // The swap has already happened when this move fails, so it has to be undone. The caller sees
  // the error of the move, not one about the swap back.
  EXPECT_EQ(done.error(), patchcore::IoError::from_errno(ENOENT).message());
  EXPECT_EQ(test::read_file(dir / "Kel Launcher.app/name"), "old");
  EXPECT_EQ(test::read_file(dir / "work/Kel Launcher.app/name"), "new");
}

TEST(Exchange, SwapsTwoFoldersInOneStep) {
  TempDir dir;
  write_file(dir / "a/name", "a");
  write_file(dir / "b/name", "b");
  ASSERT_TRUE(exchange(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "a/name"), "b");
  EXPECT_EQ(test::read_file(dir / "b/name"), "a");
  // Both folders must exist. An exchange does not fall back to a plain rename, so replace() needs
  // its own path for a missing installed bundle.
  EXPECT_FALSE(exchange(dir / "a", dir / "missing"));
}

}  // namespace
}  // namespace kel::install
