// Keeping a mirror as operators do: the tree copied with real rsync in the
// order `kelpatch upload-order` gives while kelpatch reads the mirror, and the
// README's nginx site serving it with the caching each file needs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "patchcore/native_release.hpp"
#include "patchcore/news.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/kelpatch_server.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::kelpatch;
using kel::test::read_file;
using kel::test::run_process;
using kel::test::write_file;

// The order of this array is the upload order: the copy loop walks it from front to back, and
// "pointers" has to stay last because only after it is an updating player expected to see the new
// release.
const char* const kStages[] = {"content", "documents", "pointers"};

// The eight signature bytes of a PNG, the IHDR chunk name and the tag, not a picture that could be
// decoded. The tag makes the bytes differ between releases.
std::string png(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR" + tag; }

bool have_rsync() { return run_process({"rsync", "--version"}).exit_code == 0; }

// Publishing writes to tree(), upload() copies from it to mirror(), and the server and the direct
// file checks use mirror() alone, so a published release stays invisible until its stages are
// copied. The keys and `dir` come from the base fixture.
class MirrorUpload : public kel::test::KelpatchKeyTest {
 protected:
  fs::path tree() const { return dir / "srv"; }
  fs::path mirror() const { return dir / "mirror"; }

  // Release `n` of a small game: a changed, an added and a removed file each
  // time, a news post and a launcher build.
  void publish(int n) {
    // Each release gets a folder of its own, so nothing from the previous one is carried over
    // unless it is written again here.
    fs::path game = dir / ("game" + std::to_string(n));
    write_file(game / "data/common.bin", std::string(100000, 'c'));
    // Both size and content depend on n: release 1 has 50001 bytes of 'b', release 2 has 50002
    // bytes of 'c'. common.bin above is identical in each release.
    write_file(game / "data/changing.bin", std::string(50000 + n, static_cast<char>('a' + n)));
    // map1.dat exists only in game1 and map2.dat only in game2, so release 2 adds one file and
    // removes the other.
    write_file(game / ("maps/map" + std::to_string(n) + ".dat"), "map " + std::to_string(n));
    std::string v = std::to_string(n) + ".0.0";
    std::vector<std::string> args = {"publish", "--key", key_file().string(), "--tree", tree().string(), "--version",
                                     v, "--cliver", std::to_string(n), game.string()};
    if (n == 1) args.push_back("--full");
    auto published = kelpatch(args);
    // A failed ASSERT leaves only this helper, not the test, which is why callers wrap publish()
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(published.exit_code, 0) << published.err;

    fs::path posts = dir / ("posts" + std::to_string(n));
    // The day is a literal 0 followed by n, so n has to stay between 1 and 9 for the date to be
    // valid. The slug changes with n, so the second release adds a post instead of replacing the
    // first.
    write_file(posts / "p.md", "---\nslug: post-" + std::to_string(n) +
                                   "\nkind: news\ntitle: T\ndate: 2026-01-0" + std::to_string(n) +
                                   "T00:00:00Z\ncover: c.png\n---\ntexto\n");
    write_file(posts / "c.png", png(v));
    auto news = kelpatch({"publish-news", "--key", key_file().string(), "--tree", tree().string(), posts.string()});
    ASSERT_EQ(news.exit_code, 0) << news.err;

    fs::path build = dir / ("build" + std::to_string(n));
    // Appending the version to the bytes of a real executable gives each build different content.
    write_file(build / "KelLauncher", read_file("/bin/true") + v);
    auto bundled = kelpatch({"bundle", "--key", key_file().string(), "--out", build.string(), "--version", v,
                             "--allow-foreign-key", "--allow-missing-server", (build / "KelLauncher").string()});
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    // Depends on the bundle step before it: the app folder named here is what `bundle` put under
    // --out.
    auto launcher = kelpatch({"publish-launcher", "--key", key_file().string(), "--tree", tree().string(),
                              "--revision", std::to_string(n), "--version", v, "--allow-foreign-key",
                              "--allow-missing-server", (build / "Kel Launcher.app").string()});
    ASSERT_EQ(launcher.exit_code, 0) << launcher.err;
  }

  // The README's recipe for one stage: the list, then rsync from it.
  void upload(const std::string& stage) {
    auto list = kelpatch({"upload-order", "--stage", stage, tree().string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // The list lives beside the tree, not in it, so it can't become one of the files to upload.
    write_file(dir / ("list-" + stage), list.out);
    fs::create_directories(mirror());
    // With --files-from, rsync takes the paths relative to the source folder and recreates their
    // directories at the destination, so objects/ab/abcd lands at the same relative path in the
    // mirror.
    auto copied = run_process({"rsync", "-a", "--files-from=" + (dir / ("list-" + stage)).string(),
                               tree().string() + "/", mirror().string() + "/"});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
  }

  // What a player's launcher can do with the mirror now: install the latest
  // release from nothing, open the news with all its files, and find the
  // launcher package the feed announces. Empty when all of it works.
  std::string read_mirror(const std::string& url, int round) {
    // The folder must be new for each call, or the update would start from an earlier install.
    // Callers therefore never repeat a round number.
    fs::path game = dir / ("reader" + std::to_string(round));
    auto installed = kelpatch({"update", "--game-dir", game.string(), "--base-url", url, "--public-key", pub().string()});
    if (installed.exit_code != 0) return "update: " + installed.err;
    // From here on the files are read from the mirror directory itself, not through the url, so a
    // failure points at what has been copied so far.
    auto index = patchcore::open_json<patchcore::NewsIndex>(read_file(mirror() / patchcore::news_index_rel()), key);
    if (!index) return "news: " + index.error().message();
    for (const patchcore::NewsPost& post : index->posts) {
      // A post without a cover just has its body checked twice, which saves a separate branch.
      for (const std::string& rel : {post.body, post.cover.value_or(post.body)}) {
        if (!fs::exists(mirror() / rel)) return "news file missing: " + rel;
      }
    }
    auto feed = patchcore::open_json<patchcore::NativeRelease>(read_file(mirror() / patchcore::launcher_index_rel()), key);
    if (!feed) return "launcher feed: " + feed.error().message();
    // The package name is used as a path from the mirror's root, not from the folder of the feed.
    if (!fs::exists(mirror() / feed->package.name)) return "launcher package missing: " + feed->package.name;
    return {};
  }

  // Returns the line the command prints, such as "instalado 1.0.0 (1)". The check is an EXPECT
  // because ASSERT can't be used in a function that returns a value.
  std::string installed_after_update(const fs::path& game, const std::string& url) {
    auto r = kelpatch({"update", "--game-dir", game.string(), "--base-url", url, "--public-key", pub().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(MirrorUpload, ReadersSeeOneWholeReleaseWhileTheStagesAreCopied) {
  if (!have_rsync()) GTEST_SKIP() << "rsync is not installed";
  ASSERT_NO_FATAL_FAILURE(publish(1));
  // The first release is copied whole with no reader running, so the server starts on a complete
  // mirror.
  for (const char* stage : kStages) ASSERT_NO_FATAL_FAILURE(upload(stage));
  kel::test::KelpatchServer server(mirror());
  ASSERT_FALSE(server.url().empty()) << server.first_line();
  fs::path player = dir / "player";
  // This folder is kept for the whole test: it stands for an existing install, while read_mirror()
  // installs from nothing.
  EXPECT_EQ(installed_after_update(player, server.url()), "instalado 1.0.0 (1)\n");

  // Release 2 reaches only the tree here; the mirror still holds release 1 until the loop copies
  // it.
  ASSERT_NO_FATAL_FAILURE(publish(2));
  int round = 0;
  for (const char* stage : kStages) {
    SCOPED_TRACE(stage);
    // A reader goes on reading the mirror for as long as rsync writes to it;
    // whatever it meets must work.
    std::atomic<bool> copying = true;
    // `failures`, `reads` and `round` need no lock: the reader thread alone touches them until
    // join(), and the main thread only afterwards.
    std::vector<std::string> failures;
    int reads = 0;
    std::thread reader([&] {
      // The condition comes last so that at least one read happens even when rsync finishes before
      // the thread gets going.
      do {
        // Failures are collected as text and checked on the main thread after the join, together
        // with the stage that SCOPED_TRACE names.
        if (auto failure = read_mirror(server.url(), round++); !failure.empty()) failures.push_back(failure);
        ++reads;
      } while (copying.load());
    });
    // Not wrapped in ASSERT_NO_FATAL_FAILURE: returning here would destroy a thread that is still
    // joinable, which terminates the program. A failed copy is still recorded, and the reader is
    // stopped and joined first.
    upload(stage);
    copying = false;
    reader.join();
    EXPECT_GE(reads, 1);
    // Comparing with an empty vector, rather than testing empty(), prints the collected messages
    // on failure.
    EXPECT_EQ(failures, std::vector<std::string>{});
    // The installed player moves on only when the pointers arrive.
    std::string expected = std::string(stage) == "pointers" ? "instalado 2.0.0 (2)\n" : "instalado 1.0.0 (1)\n";
    // An update that finds nothing newer still prints the installed version, so the first two
    // stages expect the same line as before the copy.
    EXPECT_EQ(installed_after_update(player, server.url()), expected);
    EXPECT_EQ(read_mirror(server.url(), round++), "");
  }
  // Every file of the tree reached the mirror, hidden ones excepted.
  auto all = kelpatch({"upload-order", tree().string()});
  // Each path, the last included, ends with a newline, and remove_prefix drops both. `rest` is a
  // view into all.out, which has to outlive the loop.
  for (std::string_view rest = all.out; !rest.empty();) {
    std::string rel(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(rel.size() + 1);
    EXPECT_EQ(read_file(mirror() / rel), read_file(tree() / rel)) << rel;
  }
  EXPECT_FALSE(fs::exists(mirror() / ".kelpatch.lock"));
}

TEST(UploadOrder, ListsContentThenDocumentsThenEveryLatestJson) {
  kel::test::TempDir dir;
  // The names are given out of upload order, and the last two are hidden files that must be
  // missing from the output. The content doesn't matter, since the stage follows from the path.
  for (const char* rel : {"latest.json", "manifests/2.json", "releases/2.json", "objects/ab/abcd", "zips/patch-2-x.zip",
                          "chunks/cd/cdef", "chunks/cd/cdef.idx",
                          "full/full-1-y.zip", "news/index.json", "news/files/0123.png", "macos/launcher/latest.json",
                          "macos/launcher/packages/launcher-2.zip", "macos/launcher/packages/launcher-2.zip.sha256",
                          ".kelpatch.lock", "objects/.tmp-half-written"}) {
    write_file(dir / rel, "x");
  }
  auto r = kelpatch({"upload-order", dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Within a stage the paths are sorted. The folder alone doesn't decide the stage:
  // news/files/0123.png is content while news/index.json is a document, and a nested latest.json
  // waits with the pointers.
  EXPECT_EQ(r.out,
            "chunks/cd/cdef\n"
            "chunks/cd/cdef.idx\n"
            "full/full-1-y.zip\n"
            "macos/launcher/packages/launcher-2.zip\n"
            "macos/launcher/packages/launcher-2.zip.sha256\n"
            "news/files/0123.png\n"
            "objects/ab/abcd\n"
            "zips/patch-2-x.zip\n"
            "manifests/2.json\n"
            "news/index.json\n"
            "releases/2.json\n"
            "latest.json\n"
            "macos/launcher/latest.json\n");
  auto pointers = kelpatch({"upload-order", "--stage", "pointers", dir.path().string()});
  EXPECT_EQ(pointers.out, "latest.json\nmacos/launcher/latest.json\n");
  // An unknown stage has to fail, or the upload recipe would pass a wrong list on to rsync.
  auto bad = kelpatch({"upload-order", "--stage", "first", dir.path().string()});
  EXPECT_EQ(bad.exit_code, 2);
}

// The nginx site of the README, as written there, in front of a real nginx.
TEST(MirrorConfig, ReadmeNginxSiteKeepsPointersFreshAndContentCached) {
  std::string readme = read_file(fs::path(KEL_SOURCE_DIR) / "README.md");
  auto begin = readme.find("```nginx\n");
  ASSERT_NE(begin, std::string::npos);
  // Skips the opening fence: three backticks, "nginx" and the newline make 9 characters.
  begin += 9;
  std::string site = readme.substr(begin, readme.find("```", begin) - begin);
  // Everything but what the test server sets itself (address, TLS, root).
  std::string extra;
  for (std::string_view rest = site; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The last line may have no newline, and then line.size() + 1 would reach past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // On a blank line find_first_not_of gives npos; the min turns that into the line's length, so
    // `text` is empty and the line is dropped.
    std::string_view text = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    // The prefix "server" covers the block's opening as well as directives like server_name. Every
    // line with only a closing brace goes too, so a location block in the README has to close on
    // the line of its last directive.
    bool set_by_test = text.starts_with("server") || text.starts_with("listen ") || text.starts_with("ssl_") ||
                       text.starts_with("root ") || text == "}";
    if (!text.empty() && !set_by_test) extra += std::string(line) + "\n";
  }
  kel::test::TempDir root;
  // The lock file is created as well, so its 404 comes from the site's rules and not from a
  // missing file.
  const char* const kFiles[] = {"latest.json", "macos/launcher/latest.json", "news/index.json", "releases/2.json",
                                "manifests/2.json", "objects/ab/abcd", "chunks/cd/cdef", "chunks/cd/cdef.idx",
                                "zips/patch-2-x.zip", "full/full-1-y.zip",
                                "news/files/0123.png", "macos/launcher/packages/launcher-2.zip", ".kelpatch.lock"};
  for (const char* rel : kFiles) write_file(root / rel, "x");
  auto nginx = kel::test::NginxServer::start(root.path(), extra);
  if (!nginx) GTEST_SKIP() << "nginx is not available";
  struct Case {
    const char* rel;
    const char* answer;  // status line and Cache-Control
  };
  const Case kCases[] = {
      {"latest.json", "200 no-cache"},
      {"macos/launcher/latest.json", "200 no-cache"},
      {"news/index.json", "200 no-cache"},
      {"releases/2.json", "200 no-cache"},
      {"manifests/2.json", "200 no-cache"},
      {"objects/ab/abcd", "200 public, max-age=31536000, immutable"},
      {"chunks/cd/cdef", "200 public, max-age=31536000, immutable"},
      {"chunks/cd/cdef.idx", "200 public, max-age=31536000, immutable"},
      {"zips/patch-2-x.zip", "200 public, max-age=31536000, immutable"},
      {"full/full-1-y.zip", "200 public, max-age=31536000, immutable"},
      {"news/files/0123.png", "200 public, max-age=31536000, immutable"},
      {"macos/launcher/packages/launcher-2.zip", "200 public, max-age=31536000, immutable"},
      {".kelpatch.lock", "404 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    // The body is thrown away and curl prints the status, a space and the header. Without that
    // header nothing follows the space, hence the expected "404 ".
    auto r = run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %header{cache-control}",
                          nginx->base_url() + c.rel});
    EXPECT_EQ(r.out, c.answer) << extra;
  }
}

}  // namespace
