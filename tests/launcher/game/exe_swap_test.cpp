/*
 * Tests how the launcher replaces its own running executable: ExeSwap moves the file aside before
 * the new one is written, and puts it back if none arrives. before_replace comes first, as the
 * update engine's hook, then restore_after_failure after a failed update or ensure_exe_present at
 * exit. At the next start cleanup_on_start removes what was left aside or finishes an interrupted
 * swap. The last tests cover the verify note, a short text kept in launcher_cache until it is
 * taken once.
 */
#include "launcher/game/exe_swap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "patchcore/text.hpp"
#include "patchcore/update/apply.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::exe_swap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

// Lists files and folders at the top level only. The set makes the comparison independent of the
// order in which the directory is read.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A game directory whose "KelLauncher.exe" stands for the running executable.
class Swap : public ::testing::Test {
 protected:
  Swap() {
    // The file must exist before the next line, because fs::canonical throws for a missing path.
    // That is also why swap_ is a pointer filled in here and not a plain member.
    write_file(exe(), "old launcher");
    swap_ = std::make_unique<ExeSwap>(dir_.path(), fs::canonical(exe()));
  }
  fs::path exe() const { return dir_ / "KelLauncher.exe"; }
  fs::path old() const { return dir_ / "KelLauncher.exe.old"; }

  // Declared before swap_, so the directory outlives the object that works in it.
  TempDir dir_;
  std::unique_ptr<ExeSwap> swap_;
};

TEST_F(Swap, ReplacingTheRunningExecutableMovesItAsideOnce) {
  EXPECT_FALSE(swap_->pending_relaunch());
  // Other files, and the same name below the top, are never moved.
  for (const char* rel : {"data/KelLauncher.exe", "KelLauncher.exe.new", "Config.bin"}) {
    SCOPED_TRACE(rel);
    // Success here means only that the engine may go on with the file; moved() tells whether
    // anything was moved.
    EXPECT_TRUE(swap_->before_replace(rel));
    EXPECT_FALSE(swap_->moved());
  }
  // The name is matched without regard to case, while the file on disk keeps its own spelling.
  ASSERT_TRUE(swap_->before_replace("kellauncher.EXE"));
  EXPECT_EQ(swap_->moved(), old());
  EXPECT_EQ(read_file(old()), "old launcher");
  EXPECT_FALSE(fs::exists(exe()));
  // The relaunch path is the original name, where the new file will be, not the name the old one
  // was moved to.
  EXPECT_EQ(swap_->pending_relaunch(), exe());

  // The engine writes the new file; a second replacement moves nothing more.
  write_file(exe(), "new launcher");
  // Moving again would put "new launcher" in the place of the old file and lose the copy that a
  // failed update needs.
  ASSERT_TRUE(swap_->before_replace("KelLauncher.exe"));
  EXPECT_EQ(read_file(old()), "old launcher");
  EXPECT_EQ(swap_->moved(), old());
}

TEST_F(Swap, AFileThatIsNotTheRunningOneStaysPut) {
  ExeSwap other(dir_.path(), fs::path("/somewhere/else/KelLauncher"));
  ASSERT_TRUE(other.before_replace("KelLauncher.exe"));
  EXPECT_FALSE(other.moved());
  // Without a known path for the running executable, nothing counts as the running one and the
  // file stays.
  ExeSwap unknown(dir_.path(), std::nullopt);
  ASSERT_TRUE(unknown.before_replace("KelLauncher.exe"));
  EXPECT_FALSE(unknown.moved());
  EXPECT_EQ(read_file(exe()), "old launcher");
}

TEST_F(Swap, ExitingRefusesEveryReplacement) {
  // From here on every file is refused, not just the executable, so an update cannot go on
  // changing the game while the launcher exits.
  swap_->set_exiting();
  for (const char* rel : {"KelLauncher.exe", "Config.bin"}) {
    SCOPED_TRACE(rel);
    auto result = swap_->before_replace(rel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "launcher saindo");
  }
  EXPECT_TRUE(fs::exists(exe()));
}

TEST_F(Swap, OldNameThatCannotBeFreedUsesThePidSuffix) {
  // A folder under the plain name cannot be deleted like a file.
  fs::create_directories(old() / "busy");
  ASSERT_TRUE(swap_->before_replace("KelLauncher.exe"));
  // The process id gives a second name when the plain one is taken. moved() must report the name
  // really used, since that is where the file has to be fetched from.
  fs::path expected = dir_ / ("KelLauncher.exe.old." + std::to_string(::getpid()));
  EXPECT_EQ(swap_->moved(), expected);
  EXPECT_EQ(read_file(expected), "old launcher");
}

TEST_F(Swap, ReadOnlyLeftoverIsReplaced) {
  // The different text shows that the leftover was replaced and not kept.
  write_file(old(), "older launcher");
  fs::permissions(old(), fs::perms::owner_read);
  ASSERT_TRUE(swap_->before_replace("KelLauncher.exe"));
  EXPECT_EQ(swap_->moved(), old());
  EXPECT_EQ(read_file(old()), "old launcher");
}

TEST_F(Swap, FailureOrExitWithoutANewFilePutsTheOldOneBack) {
  // Nothing moved: nothing to restore.
  auto nothing = swap_->restore_after_failure();
  // Two levels: the outer result says whether the call worked, the inner optional holds the
  // restored path. Having nothing to restore is a success with an empty optional.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  ASSERT_TRUE(swap_->before_replace("KelLauncher.exe"));
  auto restored = swap_->ensure_exe_present(50ms, 10ms);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, exe());
  EXPECT_EQ(read_file(exe()), "old launcher");
  EXPECT_FALSE(fs::exists(old()));
  // Once the file is back the swap is forgotten, so no relaunch is pending for an update that
  // never arrived.
  EXPECT_FALSE(swap_->moved());
  EXPECT_FALSE(swap_->pending_relaunch());
  // The exit check also ends swapping for good.
  EXPECT_FALSE(swap_->before_replace("KelLauncher.exe"));
}

TEST_F(Swap, ANewFileInPlaceIsKept) {
  ASSERT_TRUE(swap_->before_replace("KelLauncher.exe"));
  write_file(exe(), "new launcher");
  // A file under the original name is taken as the new launcher. Both calls then leave it alone,
  // and the old one stays aside.
  auto after_failure = swap_->restore_after_failure();
  ASSERT_TRUE(after_failure);
  EXPECT_FALSE(*after_failure);
  auto at_exit = swap_->ensure_exe_present();
  ASSERT_TRUE(at_exit);
  EXPECT_FALSE(*at_exit);
  EXPECT_EQ(read_file(exe()), "new launcher");
  EXPECT_EQ(read_file(old()), "old launcher");
}

// The update engine calls the hook before each file it replaces: an update
// that brings a new launcher executable moves the running one aside first.
TEST(ExeSwapInAnUpdate, NewLauncherReplacesTheRunningOneWhichWaitsAside) {
  kel::test::EngineHarness h;
  kel::test::Files r1{{"KelLauncher.exe", "launcher 1"}, {"data/a.bin", "a1"}};
  kel::test::Files r2{{"KelLauncher.exe", "launcher 2"}, {"data/a.bin", "a2"}};
  h.tree.publish(1, r1);
  h.install(1);
  h.tree.publish(2, r2);
  // Created after install, because fs::canonical needs the executable to exist.
  ExeSwap swap(h.game, fs::canonical(h.game / "KelLauncher.exe"));
  h.before_replace = [&](std::string_view rel) { return swap.before_replace(rel); };
  auto updated = patchcore::run_update(h.context());
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(read_file(h.game / "KelLauncher.exe"), "launcher 2");
  EXPECT_EQ(read_file(h.game / "KelLauncher.exe.old"), "launcher 1");
  EXPECT_EQ(swap.pending_relaunch(), h.game / "KelLauncher.exe");
  // At exit the new file is there: nothing is put back.
  auto at_exit = swap.ensure_exe_present();
  ASSERT_TRUE(at_exit);
  EXPECT_FALSE(*at_exit);
  // The next start removes the old file.
  cleanup_on_start(h.game);
  EXPECT_FALSE(fs::exists(h.game / "KelLauncher.exe.old"));
  EXPECT_EQ(read_file(h.game / "KelLauncher.exe"), "launcher 2");
}

TEST(ExeSwapInAnUpdate, FailedUpdateGivesTheOldLauncherBack) {
  kel::test::EngineHarness h;
  h.tree.publish(1, {{"KelLauncher.exe", "launcher 1"}, {"z.bin", "z1"}});
  h.install(1);
  h.tree.publish(2, {{"KelLauncher.exe", "launcher 2"}, {"z.bin", "z2"}});
  ExeSwap swap(h.game, fs::canonical(h.game / "KelLauncher.exe"));
  h.before_replace = [&](std::string_view rel) -> patchcore::Result<void> {
    PC_TRY(swap.before_replace(rel));
    // The swap happened; the engine then fails before writing the new file.
    if (rel == "KelLauncher.exe") return std::unexpected(PatchError::other("falha simulada"));
    return {};
  };
  ASSERT_FALSE(patchcore::run_update(h.context()));
  // The failed engine does not bring the file back itself, so until restore_after_failure runs
  // there is no launcher under its name.
  EXPECT_FALSE(fs::exists(h.game / "KelLauncher.exe"));
  auto restored = swap.restore_after_failure();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, h.game / "KelLauncher.exe");
  EXPECT_EQ(read_file(h.game / "KelLauncher.exe"), "launcher 1");
  EXPECT_FALSE(swap.pending_relaunch());
}

// A leftover is named ".exe.old", or that plus a dot and a suffix, in any case. The bare trailing
// dot has no suffix and ".older" has no dot after ".old", so both stay, as does the file in the
// subfolder.
TEST(CleanupOnStart, RemovesLeftoversAndFinishesAnInterruptedSwap) {
  TempDir dir;
  write_file(dir / "KelLauncher.exe.old", "interrupted");
  write_file(dir / "KELLAUNCHER.EXE.OLD.1234", "x");
  write_file(dir / "kellauncher.exe.old.", "20 characters, kept");
  write_file(dir / "KelLauncher.exe.older", "kept");
  write_file(dir / "sub/KelLauncher.exe.old", "kept");
  fs::permissions(dir / "KELLAUNCHER.EXE.OLD.1234", fs::perms::owner_read);
  cleanup_on_start(dir.path());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"KelLauncher.exe", "kellauncher.exe.old.", "KelLauncher.exe.older", "sub"}));
  // No executable was there, so the old file was renamed to take its place instead of being
  // deleted.
  EXPECT_EQ(read_file(dir / "KelLauncher.exe"), "interrupted");

  // With the executable present the old file is only a leftover.
  write_file(dir / "KelLauncher.exe.old", "leftover");
  cleanup_on_start(dir.path());
  EXPECT_EQ(read_file(dir / "KelLauncher.exe"), "interrupted");
  EXPECT_FALSE(fs::exists(dir / "KelLauncher.exe.old"));
}

TEST(RemoveOldExes, CountsWhatCouldNotBeRemoved) {
  TempDir dir;
  fs::create_directories(dir / "KelLauncher.exe.old.99" / "inside");  // a folder: cannot be unlinked
  write_file(dir / "KelLauncher.exe.old", "x");
  // The folder matches the name with suffix 99 and is counted as a failure, but it does not stop
  // the removal of the other file.
  EXPECT_EQ(remove_old_exes(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / "KelLauncher.exe.old"));
  // A missing directory has nothing to remove and counts no failure.
  EXPECT_EQ(remove_old_exes(dir / "missing"), 0u);
}

TEST(VerifyNote, ComesBackOnceCleanedAndShortened) {
  TempDir dir;
  EXPECT_FALSE(take_verify_note(dir.path()));
  save_verify_note(dir.path(), "Tudo certo: 12 arquivos verificados.");
  EXPECT_TRUE(fs::exists(dir / "launcher_cache/last_verify.txt"));
  EXPECT_EQ(take_verify_note(dir.path()), "Tudo certo: 12 arquivos verificados.");
  EXPECT_FALSE(take_verify_note(dir.path()));  // taken means gone

  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> shown;
  };
  std::string long_text = "  ";
  // Two spaces plus 40 times 9 gives the 362 characters.
  for (int i = 0; i < 40; ++i) long_text += "linha " + std::to_string(i % 10) + "\r\n";  // 40 x 9 characters
  // Line breaks go first, then the text is cut to 200 characters, and only then trimmed. The two
  // leading spaces count towards the 200: with them come 28 pieces of 7 characters and "li", so
  // 198 are shown after trimming.
  std::string first_200;
  for (char c : long_text) {
    if (c != '\r' && c != '\n' && first_200.size() < 200) first_200 += c;
  }
  // In the accents case 199 letters and two accented ones make 201 characters. The cut keeps the
  // first accented letter whole, although the result then has 201 bytes; a cut by bytes would
  // split it. The controls case ends in a no-break space, which is trimmed like a plain one.
  const Case kCases[] = {
      {"362 characters with line breaks", long_text, std::string(patchcore::trim(first_200))},
      {"accents count as one character", std::string(199, 'a') + "\xC3\xA7\xC3\xA3", std::string(199, 'a') + "\xC3\xA7"},
      {"invalid UTF-8 becomes U+FFFD", "ok \xFF", "ok \xEF\xBF\xBD"},
      {"only controls and spaces", "\t\n \x01 \xC2\xA0", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "launcher_cache/last_verify.txt", c.stored);
    EXPECT_EQ(take_verify_note(dir.path()), c.shown);
    // The note is deleted even when there was nothing to show.
    EXPECT_FALSE(fs::exists(dir / "launcher_cache/last_verify.txt"));
  }

  // A read-only note is still taken away; discarding ignores a missing note.
  write_file(dir / "launcher_cache/last_verify.txt", "x");
  fs::permissions(dir / "launcher_cache/last_verify.txt", fs::perms::owner_read);
  EXPECT_EQ(take_verify_note(dir.path()), "x");
  EXPECT_FALSE(fs::exists(dir / "launcher_cache/last_verify.txt"));
  save_verify_note(dir.path(), "y");
  discard_verify_note(dir.path());
  discard_verify_note(dir.path());
  EXPECT_FALSE(take_verify_note(dir.path()));
}

// "launcher_cache" made a link to another folder: no note is written there,
// and the one there is neither read nor deleted.
TEST(VerifyNote, ALinkInPlaceOfTheCacheFolderIsNeverFollowed) {
  TempDir dir;
  write_file(dir / "elsewhere/last_verify.txt", "deles");
  fs::create_directories(dir / "game");
  fs::create_directory_symlink(dir / "elsewhere", dir / "game/launcher_cache");
  save_verify_note(dir / "game", "nossa");
  EXPECT_FALSE(take_verify_note(dir / "game"));
  discard_verify_note(dir / "game");
  EXPECT_EQ(read_file(dir / "elsewhere/last_verify.txt"), "deles");
  // Still one entry, so saving left no other file behind in the linked folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kel::exe_swap
