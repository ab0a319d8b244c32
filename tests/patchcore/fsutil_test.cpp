/*
 * Exercises the file helpers on real files in temporary folders: atomic writes, temporary files,
 * flushing, folder creation and reads that refuse links. The write path under test fills a
 * temporary file, flushes it, renames it over the target and flushes the folder, so a failure or a
 * power cut leaves either the old or the new file whole. SyncRecorder watches the calls made while
 * it lives and reports renames whose content was not flushed first; it has its own test here,
 * because the durability checks depend on its verdicts.
 */
#include "patchcore/fsutil.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/sync_recorder.hpp"
#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(MakeWritable, AddsOwnerWriteOnlyWhereNobodyMayWrite) {
  TempDir dir;
  write_file(dir / "ro", "x");
  ::chmod((dir / "ro").c_str(), 0444);
  write_file(dir / "group", "x");
  ::chmod((dir / "group").c_str(), 0464);
  fs::create_directory(dir / "d");
  ::chmod((dir / "d").c_str(), 0555);

  ASSERT_TRUE(make_writable(dir / "ro").has_value());
  ASSERT_TRUE(make_writable(dir / "group").has_value());
  ASSERT_TRUE(make_writable(dir / "d").has_value());
  // Owner write is added to what was there: 0444 | 0200 = 0644.
  EXPECT_EQ(mode_of(dir / "ro"), 0644u);
  EXPECT_EQ(mode_of(dir / "group"), 0464u);  // someone may write: left alone
  EXPECT_EQ(mode_of(dir / "d"), 0555u);      // directories are left alone
}

TEST(MakeWritable, MissingPathSucceedsAndCreatesNothing) {
  TempDir dir;
  ASSERT_TRUE(make_writable(dir / "missing").has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(MakeWritable, LeavesSymlinkTargetAlone) {
  TempDir dir;
  write_file(dir / "target", "x");
  ::chmod((dir / "target").c_str(), 0444);
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(make_writable(dir / "link").has_value());
  // A plain chmod on the link would follow it and change this file to 0644.
  EXPECT_EQ(mode_of(dir / "target"), 0444u);
}

TEST(WriteAtomic, ReplacesReadOnlyFileAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "f.ini", "old");
  ::chmod((dir / "f.ini").c_str(), 0444);
  // A rename needs write permission on the folder, not on the file it replaces, so the 0444 target
  // is no obstacle.
  ASSERT_TRUE(write_atomic(dir / "f.ini", "new content").has_value());
  EXPECT_EQ(read_file(dir / "f.ini"), "new content");
  EXPECT_FALSE(fs::exists(dir / "f.ini.tmp"));
}

TEST(WriteAtomic, ContentAndNameReachTheDiskBeforeItReturns) {
  // A power cut right after the call leaves the new file, complete.
  TempDir dir;
  write_file(dir / "f.ini", "old");
  // Created after the old file is written, so that only the calls made by write_atomic are
  // counted.
  kel::test::SyncRecorder recorder(dir.path());
  ASSERT_TRUE(write_atomic(dir / "f.ini", "new").has_value());
  EXPECT_EQ(recorder.renames(), 1u);
  EXPECT_EQ(recorder.unflushed_renames(), std::vector<std::string>{});
  EXPECT_EQ(recorder.pending(), std::vector<std::string>{});
}

TEST(SyncRecorder, NamesAFileOnlyWhenAFlushFollowedItsLastWrite) {
  // The engine's durability tests rely on these verdicts: a staged file written
  // after the flush that should cover it must be caught, whichever flush it is.
  enum class Step { Write, Pwrite, Fdatasync, Syncfs, RenameInStaging };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool caught;
  };
  const Case kCases[] = {
      {"never flushed", {Step::Write}, true},
      {"file flushed after its write", {Step::Write, Step::Fdatasync}, false},
      {"file system flushed after its write", {Step::Write, Step::Syncfs}, false},
      {"moved within staging, then the file system flushed", {Step::Write, Step::RenameInStaging, Step::Syncfs}, false},
      {"flushed, then moved within staging", {Step::Write, Step::Syncfs, Step::RenameInStaging}, false},
      {"written again after the file system flush", {Step::Write, Step::Syncfs, Step::Write}, true},
      {"written in place after the file flush", {Step::Write, Step::Fdatasync, Step::Pwrite}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The steps act on a file in the staging folder. A fresh folder for each case keeps one case's
    // renames and flushes out of the next.
    fs::path staged = dir / "launcher_cache/staging/f.tmp";
    fs::create_directories(staged.parent_path());
    std::vector<std::string> caught;
    {
      kel::test::SyncRecorder recorder(dir.path());
      UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      ASSERT_TRUE(fd);
      for (Step step : c.steps) {
        switch (step) {
          case Step::Write: ASSERT_TRUE(write_all(fd.get(), "content")); break;
          // Overwrites one byte without changing the size. Even so small a write makes an earlier
          // flush stale.
          case Step::Pwrite: ASSERT_EQ(::pwrite(fd.get(), "C", 1, 0), 1); break;
          case Step::Fdatasync: ASSERT_TRUE(sync_data(fd.get())); break;
          case Step::Syncfs: ASSERT_TRUE(sync_file_system(dir.path())); break;
          case Step::RenameInStaging: {
            fs::path moved = dir / "launcher_cache/staging/f";
            ASSERT_EQ(::rename(staged.c_str(), moved.c_str()), 0);
            // The final rename below must start from the new name. The descriptor stays valid,
            // since it follows the file and not its name.
            staged = moved;
            break;
          }
        }
      }
      // Closing is not a flush: the "never flushed" case closes its file too and must still be
      // caught.
      ASSERT_TRUE(fd.close());
      ASSERT_EQ(::rename(staged.c_str(), (dir / "f").c_str()), 0);
      // This flushes the folder entry in every case, so pending() is empty throughout and only the
      // verdict on the content differs.
      ASSERT_TRUE(sync_dir(dir.path()));
      caught = recorder.unflushed_renames();
      // The move within staging is not counted: the cases with that step rename twice and still
      // expect 1.
      EXPECT_EQ(recorder.renames(), 1u);
      EXPECT_EQ(recorder.pending(), std::vector<std::string>{});
    }
    // A caught file is reported by the name it got from the final rename, not by its staging name.
    EXPECT_EQ(caught, c.caught ? std::vector<std::string>{"f"} : std::vector<std::string>{});
  }
}

TEST(SyncFileSystem, FlushesAndFailsOnlyForAMissingPath) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_TRUE(sync_file_system(dir.path()).has_value());
  EXPECT_TRUE(sync_dir(dir.path()).has_value());
  auto missing = sync_file_system(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

TEST(WriteAtomic, FailureKeepsTheOldContent) {
  TempDir dir;
  write_file(dir / "f.ini", "old");
  // A folder at the temporary name cannot be opened for writing, so the call has to fail before it
  // touches the target.
  fs::create_directory(dir / "f.ini.tmp");
  auto r = write_atomic(dir / "f.ini", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(dir / "f.ini"), "old");
}

TEST(WriteAtomic, ReplacesALinkAtTheTemporaryNameInsteadOfWritingThroughIt) {
  TempDir dir;
  write_file(dir / "outside", "theirs");
  // Opening this name without care would follow the link and truncate the file outside.
  fs::create_symlink(dir / "outside", dir / "f.ini.tmp");
  ASSERT_TRUE(write_atomic(dir / "f.ini", "ours"));
  EXPECT_EQ(read_file(dir / "f.ini"), "ours");
  EXPECT_EQ(read_file(dir / "outside"), "theirs");
  // symlink_status looks at the name itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "f.ini.tmp")));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Hidden names are listed too, which lets the tests notice a forgotten temporary file. The order
  // of a directory iterator is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Create { Beside, At };

std::expected<TempFile, IoError> create(Create how, const fs::path& target) {
  // The first way picks a unique name next to the target and takes a mode; the second uses the
  // fixed name from tmp_path().
  return how == Create::Beside ? TempFile::create_beside(target, 0640) : TempFile::create_at(tmp_path(target));
}

TEST(TempFile, CommitFlushesAsAskedAndLeavesOnlyTheTarget) {
  struct Case {
    const char* name;
    Create create;
    CommitFlush flush;
    bool close_first;
    bool flushed;  // the content is on disk when the new name is
  };
  // WriteBack only starts the writing, so it counts as unflushed just like None. The case closed
  // first asks for None, which needs no open descriptor.
  const Case kCases[] = {
      {"beside, everything", Create::Beside, CommitFlush::Everything, false, true},
      {"beside, data", Create::Beside, CommitFlush::Data, false, true},
      {"at, data", Create::At, CommitFlush::Data, false, true},
      {"at, none", Create::At, CommitFlush::None, false, false},
      {"at, write-back started, not waited for", Create::At, CommitFlush::WriteBack, false, false},
      {"beside, closed first, none", Create::Beside, CommitFlush::None, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "f.bin", "old");
    kel::test::SyncRecorder recorder(dir.path());
    auto temp = create(c.create, dir / "f.bin");
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_TRUE(write_all(temp->fd(), "new content"));
    if (c.close_first) {
      ASSERT_TRUE(temp->close());
    }
    ASSERT_TRUE(temp->commit(dir / "f.bin", c.flush));
    // An empty path means the holder has given up the file, so its destructor has nothing left to
    // remove.
    EXPECT_TRUE(temp->path().empty());
    EXPECT_EQ(read_file(dir / "f.bin"), "new content");
    // Checked while the holder is still alive, so a leftover temporary could not be hidden by its
    // clean-up.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(recorder.renames(), 1u);
    EXPECT_EQ(recorder.unflushed_renames(),
              c.flushed ? std::vector<std::string>{} : std::vector<std::string>{"f.bin"});
  }
}

TEST(TempFile, CreateBesideUsesAHiddenUniqueNameWithTheModeAsked) {
  TempDir dir;
  // This mask would cut 0644 down to 0600 if the mode were only passed to open(). The mask belongs
  // to the whole process, so it is put back before the assertions, which may leave the test early.
  const mode_t old_mask = ::umask(077);
  auto a = TempFile::create_beside(dir / "pkg.zip", 0644);
  auto b = TempFile::create_beside(dir / "pkg.zip", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  // Being in the target's folder keeps both names on one file system, which rename() requires.
  EXPECT_EQ(a->path().parent_path(), dir.path());
  EXPECT_TRUE(a->path().filename().string().starts_with(".pkg.zip."));
  EXPECT_EQ(mode_of(a->path()), 0644u);
}

TEST(TempFile, WhatIsNotCommittedIsRemoved) {
  TempDir dir;
  write_file(dir / "f.bin", "old");
  {
    auto dropped = TempFile::create_beside(dir / "f.bin", 0644);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(write_all(dropped->fd(), "partial"));
    auto moved = std::move(*dropped);  // the moved-from holder owns nothing
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.bin"});
  {
    // A folder at the target's name refuses the rename.
    fs::create_directory(dir / "d");
    // After the refused commit the holder still owns its file and removes it at the end of the
    // block; the listing below would show it otherwise.
    auto refused = TempFile::create_at(tmp_path(dir / "d"));
    ASSERT_TRUE(refused);
    auto committed = refused->commit(dir / "d", CommitFlush::Data);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code(), EISDIR);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d", "f.bin"}));
  EXPECT_EQ(read_file(dir / "f.bin"), "old");
}

TEST(MakeParentsBelow, CreatesRealFoldersAndReplacesLinks) {
  TempDir dir;
  write_file(dir / "outside/keep", "k");
  fs::create_directories(dir / "root/a");
  // This link sits in the middle of the path. It must be removed as a link and a real folder put
  // in its place, leaving the folder it points to and its contents untouched.
  fs::create_directory_symlink(dir / "outside", dir / "root/a/b");
  ASSERT_TRUE(make_parents_below(dir / "root", "a/b/c/file.bin"));
  EXPECT_FALSE(fs::is_symlink(dir / "root/a/b"));
  EXPECT_TRUE(fs::is_directory(dir / "root/a/b/c"));
  // Only the parents are made; the last name in the path is left for the caller to create.
  EXPECT_FALSE(fs::exists(dir / "root/a/b/c/file.bin"));
  EXPECT_EQ(read_file(dir / "outside/keep"), "k");
  EXPECT_TRUE(parents_are_real(dir / "root", "a/b/c/file.bin"));

  // A file where a folder belongs is not the engine's to remove.
  write_file(dir / "root/plain", "p");
  auto blocked = make_parents_below(dir / "root", "plain/x");
  ASSERT_FALSE(blocked);
  // The caller gets the same kind that from_errno() gives for ENOENT, although a plain file stands
  // in the way.
  EXPECT_EQ(blocked.error().kind(), IoKind::NotFound);
  EXPECT_EQ(read_file(dir / "root/plain"), "p");
  fs::create_directory_symlink(dir / "outside", dir / "root/link");
  // The file can be reached through the link, yet the answer is no: each parent must be a folder
  // itself. A missing parent fails as well.
  EXPECT_FALSE(parents_are_real(dir / "root", "link/keep"));
  EXPECT_FALSE(parents_are_real(dir / "root", "missing/keep"));
}

TEST(ReplaceFile, MovesOverTheDestination) {
  TempDir dir;
  write_file(dir / "src", "fresh");
  write_file(dir / "Data.bin", "stale");
  ASSERT_TRUE(replace_file(dir / "src", dir / "Data.bin").has_value());
  EXPECT_EQ(read_file(dir / "Data.bin"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "src"));
}

TEST(ReplaceFile, ReportsTheRenameErrorKind) {
  TempDir dir;
  auto r = replace_file(dir / "missing", dir / "dest");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  // An IoError converts straight to a PatchError of kind Io and stays available through
  // io_error().
  PatchError e = r.error();
  EXPECT_EQ(e.kind(), PatchError::Kind::Io);
  // rfind with position 0 tests for a prefix. The rest of the text is left open.
  EXPECT_EQ(e.message().rfind("erro de E/S: ", 0), 0u);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind(), IoKind::NotFound);
}

TEST(ReadFile, RefusesFilesOverTheLimit) {
  TempDir dir;
  write_file(dir / "f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with 100 and fail with 99. The name is qualified
  // because the plain read_file here is the test helper.
  EXPECT_TRUE(patchcore::read_file(dir / "f", 100).has_value());
  EXPECT_FALSE(patchcore::read_file(dir / "f", 99).has_value());
}

TEST(ReadFileBelow, ReadsRealFilesAndRefusesEveryLinkOnTheWay) {
  TempDir dir;
  write_file(dir / "outside/secret.png", "theirs");
  write_file(dir / "root/a/b/own.png", "ours");
  fs::create_directory_symlink(dir / "outside", dir / "root/linked");
  fs::create_directory_symlink(dir / "outside", dir / "root/a/inner");
  fs::create_symlink(dir / "outside/secret.png", dir / "root/a/b/file_link.png");
  ::mkfifo((dir / "root/a/pipe.png").c_str(), 0666);
  fs::create_directory(dir / "root/a/folder.png");

  auto own = read_file_below(dir / "root", "a/b/own.png", 100);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, "ours");
  // The file holds 4 bytes, one more than this limit.
  EXPECT_FALSE(read_file_below(dir / "root", "a/b/own.png", 3));

  struct Case {
    const char* rel;
  };
  // The secret files exist and could be read through the links, so these refusals come from the
  // links and not from missing files. The pipe has no writer: a blocking open would hang the test.
  // The path with ".." leads to the same real file that was read above and is refused for its form
  // alone.
  constexpr Case kRefused[] = {
      {"linked/secret.png"}, {"a/inner/secret.png"}, {"a/b/file_link.png"}, {"a/pipe.png"},
      {"a/folder.png"},      {"a/../a/b/own.png"},   {"missing/own.png"},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.rel);
    EXPECT_FALSE(read_file_below(dir / "root", c.rel, 100));
  }
  // The root itself may be reached through a link: it is the caller's choice.
  fs::create_directory_symlink(dir / "root", dir / "root_link");
  EXPECT_TRUE(read_file_below(dir / "root_link", "a/b/own.png", 100));
}

}  // namespace
}  // namespace patchcore
