#include "launcher/shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace kel::assets {
namespace {

namespace fs = std::filesystem;

const std::string kHex(64, 'a');

std::string_view embedded(std::string_view name) {
  for (const EmbeddedFile& file : embedded_files()) {
    if (file.name == name) return file.bytes;
  }
  // An unknown name looks the same as an empty file, so the page test first asserts that
  // index.html has content before it compares bodies.
  return {};
}

class Respond : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "feed" / (kHex + ".png"), "feed image");
    test::write_file(dir_ / "news" / (kHex + ".webp"), "news image");
    // This file and the next are really present under names that break the rules, in the digits
    // here and in the extension below.
    test::write_file(dir_ / "news" / (std::string(64, 'A') + ".png"), "upper");
    test::write_file(dir_ / "news" / (kHex + ".PNG"), "upper ext");
    // Lies one level above the cache folders, where "feed/../launcher.json" would lead if the path
    // were joined unchecked.
    test::write_file(dir_ / "launcher.json", "secret");
  }
  Response get(std::string_view uri) { return respond(uri, {.root = dir_.path(), .feed = "feed", .news = "news"}); }

  test::TempDir dir_;
};

TEST_F(Respond, ServesEmbeddedPageFiles) {
  ASSERT_FALSE(embedded("index.html").empty()) << "the build embeds the page";
  struct Case {
    const char* uri;
    const char* name;
    const char* type;
  };
  // An empty path means index.html, extra leading slashes are dropped, and anything from "?" or
  // "#" on is ignored. The host plays no part: "elsewhere" serves the same files as "app".
  const Case kCases[] = {
      {"kel://app/", "index.html", "text/html; charset=utf-8"},
      {"kel://app", "index.html", "text/html; charset=utf-8"},
      {"kel://app/index.html", "index.html", "text/html; charset=utf-8"},
      {"kel://app?x=1", "index.html", "text/html; charset=utf-8"},
      {"kel://app///app.js", "app.js", "text/javascript; charset=utf-8"},
      {"kel://app/app.js?v=2", "app.js", "text/javascript; charset=utf-8"},
      {"kel://app/app.css#top", "app.css", "text/css; charset=utf-8"},
      {"kel://elsewhere/assets/kel_mark.png", "assets/kel_mark.png", "image/png"},
      {"kel://app/assets/bg_battle.jpg", "assets/bg_battle.jpg", "image/jpeg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    Response r = get(c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.body, embedded(c.name));
  }
}

TEST_F(Respond, ServesWellFormedCacheNamesOnly) {
  struct Case {
    std::string uri;
    const char* body;  // null: 404
  };
  // A cache name is exactly 64 lower-case hex digits and a known lower-case image extension, so 63
  // or 65 digits fail. The areas stay apart: the .webp exists in news but is not found through
  // feed. "%2e%2e" is not accepted as a way up. Embedded names are matched by case, so APP.JS is
  // unknown.
  const Case kCases[] = {
      {"kel://app/cache/feed/" + kHex + ".png", "feed image"},
      {"kel://app//cache/news/" + kHex + ".webp", "news image"},
      {"kel://app/cache/news/" + kHex + ".png", nullptr},  // missing file
      {"kel://app/cache/feed/" + kHex + ".webp", nullptr},
      {"kel://app/cache/news/" + kHex + ".PNG", nullptr},
      {"kel://app/cache/news/" + std::string(64, 'A') + ".png", nullptr},
      {"kel://app/cache/news/" + std::string(63, 'a') + ".png", nullptr},
      {"kel://app/cache/news/" + kHex + "a.png", nullptr},
      {"kel://app/cache/news/" + kHex + ".svg", nullptr},
      {"kel://app/cache/news/" + kHex + ".", nullptr},
      {"kel://app/cache/feed/../launcher.json", nullptr},
      {"kel://app/cache/feed/%2e%2e/launcher.json", nullptr},
      {"kel://app/cache/feed/", nullptr},
      {"kel://app/cache/feed", nullptr},
      {"kel://app/APP.JS", nullptr},
      {"kel://app/page/index.html", nullptr},
      {"kel://app/assets/", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    Response r = get(c.uri);
    if (c.body) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("cache-control"), "no-store");
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "nao encontrado");
      // A 404 carries its content type alone, without the cache-control header that successful
      // answers have.
      EXPECT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ContentType, ByLastExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the text after the last dot of the last path part counts: "x.min.js" is a script,
  // "archive.tar.gz" is looked up as "gz", and the dot in "dir.html/file" belongs to the folder.
  // An unknown, empty or absent extension falls back to plain bytes.
  const Case kCases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.HTM", "text/html; charset=utf-8"},
      {"x.min.js", "text/javascript; charset=utf-8"}, {"d.json", "application/json"},
      {"i.JPEG", "image/jpeg"}, {"i.jpg", "image/jpeg"}, {"i.gif", "image/gif"}, {"i.webp", "image/webp"},
      {"i.svg", "image/svg+xml"}, {"favicon.ico", "image/x-icon"}, {"i.png", "image/png"},
      {"a.css", "text/css; charset=utf-8"}, {"archive.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type(c.path), c.type);
  }
}

// Someone who can write the profile plants links in the cache to make the page
// show a file from elsewhere: none is followed.
TEST_F(Respond, NeverFollowsALinkPlantedInTheCache) {
  // Well formed as a cache name, so in the link cases below only the link can be the reason for a
  // 404.
  const std::string picture = std::string(64, 'b') + ".png";
  test::write_file(dir_ / "elsewhere" / picture, "outside");
  fs::create_symlink(dir_ / "elsewhere" / picture, dir_ / "news" / picture);
  EXPECT_EQ(get("kel://app/cache/news/" + picture).status, 404);

  // The whole area, or the folder above it, made a link.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked_news");
  test::write_file(dir_ / "real" / "news" / picture, "real");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked_parent");
  // Followed, both paths would reach a real file: linked_news leads to elsewhere, and
  // linked_parent/news to elsewhere/news. Checking just the last folder would miss the second one.
  const CacheAreas kLinked[] = {
      {.root = dir_.path(), .news = "linked_news"},
      {.root = dir_.path(), .news = fs::path("linked_parent") / "news"},
  };
  fs::create_directories(dir_ / "elsewhere" / "news");
  test::write_file(dir_ / "elsewhere" / "news" / picture, "outside");
  for (const CacheAreas& areas : kLinked) {
    SCOPED_TRACE(areas.news.string());
    EXPECT_EQ(respond("kel://app/cache/news/" + picture, areas).status, 404);
  }
  // The same layout without links is served, so the refusals above are not due to the name or the
  // depth of the folders.
  EXPECT_EQ(respond("kel://app/cache/news/" + picture, {.root = dir_ / "real", .news = "news"}).body, "real");
}

TEST(CacheFile, ReadErrorsGiveNothing) {
  test::TempDir dir;
  fs::create_directories(dir / "area" / (kHex + ".png"));  // a directory named like an image
  // The name passes the rules, but a directory cannot be read as a file. The result is empty, just
  // as it is for an area that does not exist.
  EXPECT_FALSE(cache_file("cache/feed/" + kHex + ".png", "cache/feed/", dir.path(), "area"));
  EXPECT_FALSE(cache_file("cache/feed/" + kHex + ".png", "cache/feed/", dir.path(), "missing"));
}

}  // namespace
}  // namespace kel::assets
