// The real KelLauncher's news under a private X server, against a patch server
// on 127.0.0.1 whose news were published with `kelpatch publish-news`: the feed
// shown from the news cache while the server has not answered, and a post
// opened from the page with its pictures served to it from "cache/news/".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/digest.hpp"
#include "tests/support/launcher_fixture.hpp"
#include "tests/support/published_server.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchcore::json::Value;

// The middle of the news panel's large picture, which opens its post.
constexpr PagePoint kHero{300, 230};

const GameFiles kRelease1 = {{"data/a.bin", "first release a"}};

// Enough of a PNG for the publishing tool; the page only has to ask for it.
std::string png(const std::string& tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR" + tag; }

std::string post(const std::string& front, const std::string& body) { return "---\n" + front + "---\n" + body; }

// The page path the launcher gives a cached news picture.
std::string cache_path(const std::string& bytes) { return "cache/news/" + sha256_hex(bytes) + ".png"; }

class LauncherNews : public LauncherFixture {
 protected:
  void SetUp() override {
    if (!PublishedServer::build_key_available()) GTEST_SKIP() << "this build trusts a release key, not a test one";
    server_.emplace(PublishedServer::Signing::BuildDevKey);
    server_->publish(1, kRelease1, true);
  }

  std::unique_ptr<BackgroundProcess> start_launcher(const XDisplay& display) {
    return start(display,
                 {"--skip-launcher-update", "--client-dir", client().string(), "--base-url",
                  server_->http().base_url()},
                 "launcher");
  }

  // Publishes a folder of posts (name -> content) as the server's news.
  void publish_news(const std::string& folder, const GameFiles& files) {
    for (const auto& [rel, content] : files) write_file(dir_ / folder / rel, content);
    server_->publish_news(dir_ / folder);
  }

  // Copies the server's news as they are now into the profile's news cache,
  // as an earlier run of the launcher would have left them.
  void cache_current_news() {
    fs::path cache = profile() / "launcher_cache/news";
    fs::create_directories(cache);
    fs::copy_file(server_->tree() / "news/index.json", cache / "index.json");
    for (const auto& entry : fs::directory_iterator(server_->tree() / "news/files")) {
      fs::copy_file(entry.path(), cache / entry.path().filename());
    }
  }

  // Whether the page server answered the page's request for `path` with `bytes`.
  bool served(const std::string& path, const std::string& bytes) const {
    for (const PageRequest& request : page_requests()) {
      if (request.uri == "kel://app/" + path && request.status == 200 && request.size == bytes.size()) return true;
    }
    return false;
  }

  std::optional<PublishedServer> server_;
};

TEST_F(LauncherNews, FeedComesFromTheCacheBeforeAnyNetworkAnswer) {
  const std::string cover = png("capa guardada");
  publish_news("cached", {{"a.md", post("slug: guardada\nkind: news\ntitle: Guardada no cache\n"
                                        "date: 2026-02-01T12:00:00Z\ncover: capa.png\n",
                                        "Texto guardado.\n")},
                          {"capa.png", cover}});
  cache_current_news();
  // What the server publishes now is something else: the launcher only shows
  // it after an answer, and no answer comes.
  publish_news("fresh", {{"b.md", post("slug: nova\nkind: news\ntitle: Nova do servidor\n"
                                       "date: 2026-02-02T12:00:00Z\n",
                                       "Texto novo.\n")}});
  server_->http().hold();

  XDisplay display(1280, 800);
  auto launcher = start_launcher(display);
  ASSERT_TRUE(wait_for_event("feed", [](const Value& e) { return !e.value("items", Value::array()).empty(); }))
      << log() << stderr_of("launcher");
  auto feeds = page_events("feed");
  ASSERT_EQ(feeds.front()["items"].size(), 1u);
  const Value& item = feeds.front()["items"][0];
  EXPECT_EQ(item.value("slug", ""), "guardada");
  EXPECT_EQ(item.value("title", ""), "Guardada no cache");
  EXPECT_EQ(item.value("image", ""), cache_path(cover));
  // The launcher did ask for the news, and is still waiting for the answer (or
  // gave up waiting, when the page took long to load: still no answer).
  EXPECT_TRUE(eventually([&] { return server_->http().count("/news/index.json") > 0; }, kLauncherStartTimeout));
  // The cached cover reaches the page from the launcher itself.
  EXPECT_TRUE(eventually([&] { return served(cache_path(cover), cover); }, kLauncherStartTimeout)) << log();
  server_->http().release();
}

TEST_F(LauncherNews, PostOpensFromThePageWithItsPicturesServedFromTheCache) {
  const std::string cover = png("capa");
  const std::string picture = png("vale");
  publish_news("posts", {{"a.md", post("slug: com-fotos\nkind: news\ntitle: Com fotos\n"
                                       "date: 2026-02-01T12:00:00Z\ncover: imagens/capa.png\n",
                                       "# Fotos\n\n![O vale](imagens/vale.png)\n")},
                         {"imagens/capa.png", cover},
                         {"imagens/vale.png", picture}});
  XDisplay display(1280, 800);
  auto launcher = start_launcher(display);
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_event("feed", [&](const Value& e) {
    Value items = e.value("items", Value::array());
    return !items.empty() && items[0].value("image", "") == cache_path(cover);
  })) << log() << stderr_of("launcher");

  auto ready = [](const Value& e) { return e.value("key", "") == "com-fotos" && e.value("state", "") == "ready"; };
  ASSERT_TRUE(click_until(display, window, kHero, [&] { return wait_for_event("post", ready, 0s); })) << log();
  std::string blocks;
  for (const Value& e : page_events("post")) {
    if (ready(e)) blocks = patchcore::json::dump(e.value("blocks", Value()));
  }
  EXPECT_NE(blocks.find("\"" + cache_path(picture) + "\""), std::string::npos) << blocks;
  EXPECT_EQ(read_file(profile() / "launcher_cache" / "news" / fs::path(cache_path(picture)).filename()), picture);
  // The page asked the launcher for the picture and got it from the cache.
  EXPECT_TRUE(eventually([&] { return served(cache_path(picture), picture); }, kLauncherStartTimeout))
      << read_file(dir_ / "page-events.txt");
  EXPECT_TRUE(display.screenshot(artifacts_dir() / "launcher_news_post.png"));
}

}  // namespace
}  // namespace kel::test
