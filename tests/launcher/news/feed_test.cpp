// The news cache and feed against a real HTTP server: the cached feed first,
// the refresh, digest checks and size limits of cached files, pruning, and
// opening posts and patch notes.

#include "launcher/news/feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "launcher/shell/assets.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/dir_read_fault.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchcore::NewsIndex;
using patchcore::NewsKind;
using patchcore::NewsPost;

// "2025-03-{day}" style texts: printf formatting into a string.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// A patch server with a signed news index and its content-addressed files.
class NewsServer {
 public:
  // Serves `bytes` as a news file; returns its relative path.
  std::string file(const std::string& bytes, const std::string& ext) {
    // The name is the SHA-256 of the bytes, so equal content gets the same path and a changed byte
    // gets a new one. A download or a cached copy can be checked against its own name.
    std::string rel = "news/files/" + sha256_hex(bytes) + "." + ext;
    http.put("/" + rel, bytes);
    return rel;
  }
  NewsPost post(const std::string& slug, int day, bool cover) {
    // Body and cover bytes follow from the slug alone, which lets a test write a matching cached
    // copy by hand, as "cover of " plus the slug. The files are served at once, but the post is
    // not listed until an index with it is published.
    NewsPost post;
    post.slug = slug;
    post.kind = NewsKind::News;
    post.title = "Titulo " + slug;
    post.date = format("2025-03-%02dT12:00:00Z", day);
    post.body = file("# " + slug + "\n", "md");
    if (cover) post.cover = file("cover of " + slug, "png");
    post.url = "https://example.org/" + slug;
    return post;
  }
  std::string sign(const NewsIndex& index) const { return signer.sign_json(index.to_json()); }
  void publish(const NewsIndex& index) { http.put("/news/index.json", sign(index)); }
  std::shared_ptr<patchcore::HttpRemote> remote() const {
    return patchcore::HttpRemote::with_timings({http.base_url()}, "t", 10s, {1ms, 1ms, 1ms});
  }

  TestSigner signer;
  TestHttpServer http;
};

class NewsCache : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "profile"); }

  fs::path game() const { return dir_ / "game"; }
  fs::path cache() const { return news::cache_dir(game()); }
  // Keeps the part after the last slash: news/files/ab.png is cached as ab.png directly in the
  // cache folder.
  fs::path cached(const std::string& rel) const { return cache() / rel.substr(rel.rfind('/') + 1); }
  // What the page server reads for "cache/news/".
  assets::CacheAreas page_areas() const { return {.root = game(), .news = cache().lexically_relative(game())}; }
  std::string log_text() const { return read_file(log_->path()); }

  void refresh(NewsServer& server) {
    news::refresh(*news_, *server.remote(), server.signer.verifying_key(), recorder_.sink(), *log_);
  }
  std::vector<FeedEv> feeds() const { return recorder_.all<FeedEv>(); }

  TempDir dir_;
  LogPtr log_ = std::make_shared<Log>(dir_ / "profile");
  news::NewsPtr news_ = std::make_shared<news::News>(dir_ / "game");
  EventRecorder recorder_;
};

TEST_F(NewsCache, RefreshShowsTheIndexAndFetchesTheFirstThreeCovers) {
  NewsServer server;
  NewsIndex index;
  // Days 1 to 5 put the posts oldest first in the index, the reverse of the order the feed must
  // show.
  for (int i = 1; i <= 5; ++i) index.posts.push_back(server.post("post-" + std::to_string(i), i, true));
  index.posts[2].url = "https://example.org/a \"b\"";  // valid in the index, unsafe for the browser
  server.publish(index);
  refresh(server);

  auto sent = feeds();
  ASSERT_EQ(sent.size(), 2u) << "without covers first, then with the fetched ones";
  ASSERT_EQ(sent[0].items.size(), 5u);
  EXPECT_EQ(*sent[0].items[0].slug, "post-5") << "newest first";
  for (const FeedItem& item : sent[0].items) EXPECT_FALSE(item.image);
  const std::vector<FeedItem>& items = sent[1].items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    // The feed is reversed against the index: item 0 is posts[4], dated the 5th, and item 4 is
    // posts[0], dated the 1st.
    const NewsPost& post = index.posts[4 - i];
    EXPECT_EQ(items[i].date, format("2025-03-%02d", int(5 - i)));
    EXPECT_EQ(items[i].title, post.title);
    EXPECT_EQ(items[i].image.has_value(), i < 3);
    if (i < 3) {
      EXPECT_EQ(*items[i].image, "cache/news/" + cached(*post.cover).filename().string());
    }
  }
  EXPECT_FALSE(items[2].url) << "only web addresses reach the page";
  // posts[0] is the oldest, so it stands fifth in the feed and outside the three covers that are
  // fetched.
  EXPECT_EQ(server.http.count("/" + *index.posts[0].cover), 0) << "later covers are not downloaded";
  EXPECT_TRUE(fs::exists(cache() / "index.json"));
  EXPECT_TRUE(news_->has_index());
  EXPECT_NE(log_text().find("noticias: 5 na lista"), std::string::npos);

  // The page server shows the cached cover.
  auto answer = assets::respond("kel://app/" + *items[0].image, page_areas());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "cover of post-5");
}

TEST_F(NewsCache, TheCachedFeedComesFirstAndStaysWhenTheServerFails) {
  NewsServer server;
  NewsIndex index;
  index.posts = {server.post("old-news", 1, true)};
  server.publish(index);
  refresh(server);
  recorder_ = EventRecorder();

  struct Case {
    std::string name;
    Reply reply;
    std::string log;
  };
  TestSigner stranger;
  // The three failures end at different points: no usable answer, an index signed by another key,
  // and 8 MiB of blanks against a limit of 1048576 bytes.
  const Case kCases[] = {
      {"network", Reply::with_status(503), "noticias: Network(\""},
      {"bad signature", Reply::with_body(stranger.sign_json(index.to_json())),
       "noticias: indice recusado ("},
      // Read no further than an index may be.
      {"too large", Reply::with_body(std::string(8 << 20, ' ')),
       "noticias: Other(\"resposta maior que 1048576 bytes: news/index.json\")"},
  };
  std::string cached_index = read_file(cache() / "index.json");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.http.always("/news/index.json", c.reply);
    // A new News object has no index in memory, so the post found below can only have come from
    // the cached index file.
    auto fresh_news = std::make_shared<news::News>(game());
    news_ = fresh_news;
    EventRecorder recorder;
    // The rounds write to one log, so each message is counted before and after instead of just
    // searched for.
    std::size_t lines_before = count_of(log_text(), c.log);
    news::refresh(*news_, *server.remote(), server.signer.verifying_key(), recorder.sink(), *log_);
    auto sent = recorder.all<FeedEv>();
    ASSERT_EQ(sent.size(), 1u) << "only the cached feed";
    ASSERT_EQ(sent[0].items.size(), 1u);
    EXPECT_EQ(*sent[0].items[0].image, "cache/news/" + cached(*index.posts[0].cover).filename().string());
    EXPECT_TRUE(news_->find_post("old-news"));
    EXPECT_EQ(count_of(log_text(), c.log), lines_before + 1) << log_text();
    EXPECT_EQ(read_file(cache() / "index.json"), cached_index);
    server.http.clear_behaviour();
  }
}

TEST_F(NewsCache, TheWorkerShowsTheCacheBeforeTheServerAnswers) {
  NewsServer server;
  NewsIndex index;
  index.posts = {server.post("cached-news", 1, true)};
  server.publish(index);
  refresh(server);
  recorder_ = EventRecorder();

  // The server holds its answer until the cached feed has reached the page.
  std::promise<void> shown;
  // A shared_future can be copied into the handler and waited on again if the index is requested
  // more than once; a plain future allows neither.
  std::shared_future<void> released = shown.get_future().share();
  std::string signed_index = server.sign(index);
  server.http.set_handler("/news/index.json", [released, signed_index](const RecordedRequest&) {
    released.wait();
    return Reply::with_body(signed_index);
  });
  // Released on every way out, so the server never waits forever.
  std::shared_ptr<void> release(nullptr, [&shown](void*) { shown.set_value(); });
  auto news = news::spawn_news(server.remote(), server.signer.verifying_key(), game(), recorder_.sink(), log_);
  ASSERT_TRUE(recorder_.wait_for<FeedEv>(1));
  // Copied before the release: while the server is blocked, this one event can only come from the
  // cache.
  auto first = recorder_.all<FeedEv>();
  // Resetting the pointer runs its deleter, which fulfils the promise and lets the server answer.
  // If an assertion above returns early, the end of the scope does the same.
  release.reset();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].items.size(), 1u);
  EXPECT_EQ(*first[0].items[0].image, "cache/news/" + cached(*index.posts[0].cover).filename().string());
  EXPECT_TRUE(news->find_post("cached-news"));
  ASSERT_TRUE(recorder_.wait_for<FeedEv>(2)) << "then the fresh index";
}

TEST_F(NewsCache, NoIndexOnTheServerEmptiesTheCacheButNotItsFolders) {
  NewsServer server;
  NewsIndex index;
  index.posts = {server.post("some-news", 1, true)};
  server.publish(index);
  refresh(server);
  write_file(cache() / "keep" / "inner.txt", "x");
  write_file(cache() / "stray.png", "x");

  // A 404 means that no news is published, unlike a 503 or a bad signature, after which the cached
  // feed stays.
  server.http.always("/news/index.json", Reply::with_status(404));
  EventRecorder recorder;
  news::refresh(*news_, *server.remote(), server.signer.verifying_key(), recorder.sink(), *log_);
  auto sent = recorder.all<FeedEv>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].items.size(), 1u) << "the cache shows first";
  EXPECT_TRUE(sent[1].items.empty());
  EXPECT_FALSE(news_->has_index());
  std::vector<std::string> left;
  // Lists paths relative to the cache, so the folder and its inner file are the only entries
  // allowed to remain; index.json, the cached cover and the stray picture must be gone.
  for (const auto& entry : fs::recursive_directory_iterator(cache())) left.push_back(entry.path().lexically_relative(cache()).string());
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "keep/inner.txt"}));
  EXPECT_NE(log_text().find("noticias: nenhum indice publicado; cache de noticias apagado"), std::string::npos);
}

TEST_F(NewsCache, FortyFivePostsShowThirtyAndKeepTheFilesOfAll) {
  NewsServer server;
  NewsIndex index;
  for (int i = 0; i < 45; ++i) {
    NewsPost post = server.post(format("post-%02d", i), 1 + i % 28, true);
    // Days run from 1 to 28 so the date is valid in February too: i = 27 gives 2025-01-28, i = 28
    // gives 2025-02-01 and i = 44 gives 2025-02-17, the newest.
    post.date = format("2025-%02d-%02dT12:00:00Z", 1 + i / 28, 1 + i % 28);
    index.posts.push_back(post);
  }
  // Every file of every post is already cached, plus one that no post names.
  for (const NewsPost& post : index.posts) {
    write_file(cached(post.body), "# " + post.slug + "\n");
    write_file(cached(*post.cover), "cover of " + post.slug);
  }
  write_file(cache() / (std::string(64, 'f') + ".png"), "gone");
  server.publish(index);
  refresh(server);

  auto sent = feeds();
  ASSERT_FALSE(sent.empty());
  // The page gets 30 items, while the files of the other 15 posts stay, because pruning goes by
  // the whole index and not by what is shown.
  ASSERT_EQ(sent.back().items.size(), 30u);
  EXPECT_EQ(*sent.back().items[0].slug, "post-44");
  for (const FeedItem& item : sent.back().items) EXPECT_TRUE(item.image) << "covers already cached are shown";
  for (const NewsPost& post : index.posts) {
    EXPECT_TRUE(fs::exists(cached(post.body))) << post.slug;
    EXPECT_TRUE(fs::exists(cached(*post.cover))) << post.slug;
  }
  EXPECT_FALSE(fs::exists(cache() / (std::string(64, 'f') + ".png")));
  EXPECT_EQ(server.http.count(), 1) << "nothing but the index was downloaded";
}

TEST_F(NewsCache, AnAlteredCachedFileIsDeletedAndFetchedAgain) {
  NewsServer server;
  NewsIndex index;
  index.posts = {server.post("one-post", 1, true)};
  server.publish(index);
  // The name carries the right digest but the bytes do not match it, so the copy has to be
  // rejected by content.
  write_file(cached(*index.posts[0].cover), "altered");
  refresh(server);

  auto sent = feeds();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].items[0].image) << "the altered copy is never shown";
  EXPECT_TRUE(sent[1].items[0].image);
  EXPECT_EQ(read_file(cached(*index.posts[0].cover)), "cover of one-post");
  EXPECT_EQ(server.http.count("/" + *index.posts[0].cover), 1);
}

// Someone who can write the profile made the cache folder, or the folder above
// it, a link to another folder: the news shows without the cache, and nothing
// there is read, pruned, overwritten or added.
TEST_F(NewsCache, ALinkInPlaceOfTheCacheFolderIsNeverFollowed) {
  struct Case {
    const char* linked;  // below the game folder
    const char* refused;
  };
  // The two rows put the link at different depths: first the news folder itself, then its parent.
  // The refusal names the linked part.
  const Case kCases[] = {
      {"launcher_cache/news", "caminho inseguro: launcher_cache/news"},
      {"launcher_cache", "caminho inseguro: launcher_cache"},
  };
  NewsServer server;
  NewsIndex index;
  index.posts = {server.post("one-post", 1, true)};
  server.publish(index);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.linked);
    TempDir outside;
    const std::string cover_name = cached(*index.posts[0].cover).filename().string();
    write_file(outside / "victim.txt", "theirs");
    // Index copies lie at the top and under news, so in either row following the link would find a
    // validly signed index where the cache is expected.
    write_file(outside / "index.json", server.sign(index));
    write_file(outside / "news" / "victim.txt", "theirs");
    write_file(outside / "news" / "index.json", server.sign(index));
    write_file(outside / "news" / cover_name, "cover of one-post");
    auto before = file_digests(outside.path());
    fs::remove_all(game());
    // Creates the full path and then removes just the last folder, which leaves the parents in
    // place for the link to stand in.
    fs::create_directories(game() / c.linked);
    fs::remove(game() / c.linked);
    fs::create_directory_symlink(outside.path(), game() / c.linked);
    news_ = std::make_shared<news::News>(game());
    recorder_ = EventRecorder();

    refresh(server);
    auto sent = feeds();
    ASSERT_EQ(sent.size(), 1u) << "no cached feed first";
    ASSERT_EQ(sent[0].items.size(), 1u);
    EXPECT_FALSE(sent[0].items[0].image) << "no cover without a cache";
    EXPECT_EQ(file_digests(outside.path()), before);
    EXPECT_TRUE(fs::is_symlink(game() / c.linked));
    EXPECT_NE(log_text().find("noticias: cache de noticias recusado: " + std::string(c.refused)), std::string::npos)
        << log_text();
    // Neither does the page server show what lies behind the link.
    auto answer = assets::respond("kel://app/cache/news/" + cover_name, page_areas());
    EXPECT_EQ(answer.status, 404);
  }
}

TEST(ReadCached, ChecksNameSizeAndDigest) {
  TempDir dir;
  std::string bytes(100, 'p');
  std::string rel = "news/files/" + sha256_hex(bytes) + ".png";
  fs::path path = dir / (sha256_hex(bytes) + ".png");
  write_file(path, bytes);

  // A limit equal to the file size still passes: 100 bytes are read at 100 and refused at 99.
  auto file = news::read_cached(dir.path(), rel, 100);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, sha256_hex(bytes) + ".png");
  EXPECT_EQ(file->bytes, bytes);
  EXPECT_FALSE(news::read_cached(dir.path(), "news/files/x.png", 100));
  EXPECT_FALSE(news::read_cached(dir.path(), rel, 99)) << "over the limit";
  EXPECT_FALSE(fs::exists(path)) << "and deleted";

  fs::create_directories(path);  // not a file: left alone
  // A folder under the expected name gives no file, and unlike an oversized or altered file it is
  // not deleted.
  EXPECT_FALSE(news::read_cached(dir.path(), rel, 100));
  EXPECT_TRUE(fs::is_directory(path));
}

// The cache is pruned on the news worker, where an exception would end the
// launcher: a listing that fails midway (a failing disk) stops the prune, and
// what was not listed stays.
TEST(Prune, AReadErrorMidwayStopsWithoutThrowing) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) write_file(dir / (std::string(64, 'a' + i) + ".png"), "old");
  {
    FailingDirReads failing(dir.path(), 4);
    EXPECT_NO_THROW(news::prune(dir.path(), {}));
    // Shows that the fault was really hit; otherwise a prune that met no error would pass the
    // check above.
    EXPECT_GT(failing.failures(), 0u);
  }
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) left += entry.is_regular_file();
  EXPECT_GE(left, 4u) << "a prune goes no further than the listing";
}

TEST(LoadIndex, AcceptsOnlySmallSignedValidIndexes) {
  TestSigner signer;
  NewsIndex index;
  NewsPost post;
  post.slug = "a-1";
  post.title = "t";
  post.date = "2025-03-01T12:00:00Z";
  post.body = "news/files/" + std::string(64, 'a') + ".md";
  index.posts = {post};
  // The same index passes first, so each refusal below comes from the one thing changed: the
  // signer, the slug or the size.
  EXPECT_TRUE(news::load_index(signer.sign_json(index.to_json()), signer.verifying_key()));

  TestSigner stranger;
  EXPECT_FALSE(news::load_index(stranger.sign_json(index.to_json()), signer.verifying_key()));
  NewsIndex invalid = index;
  invalid.posts[0].slug = "A";
  EXPECT_FALSE(news::load_index(signer.sign_json(invalid.to_json()), signer.verifying_key()));
  NewsIndex padded = index;
  // This field alone is as long as the limit, so the JSON around it pushes the signed text over.
  padded.generated = std::string(1048576, 'g');
  EXPECT_FALSE(news::load_index(signer.sign_json(padded.to_json()), signer.verifying_key()));
}

TEST(Day, TakesTheDayInTheServersTime) {
  struct Case {
    const char* date;
    const char* day;
  };
  // 01:00 UTC still falls on the evening before in the server's time, so the day steps back to
  // 2025-02-28, while 12:30 stays on the 1st. Text without a usable time keeps its first ten
  // characters if they form a date, and the remaining rows give an empty string: 2025-3-01 has a
  // one-digit month.
  const Case kCases[] = {
      {"2025-03-01T01:00:00Z", "2025-02-28"},
      {"2025-03-01T12:30:45.5Z", "2025-03-01"},
      {"2025-03-01", "2025-03-01"},
      {"2025-03-01 de manha", "2025-03-01"},
      {"amanha", ""},
      {"2025-3-01", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(news::day(c.date), c.day);
  }
}

class OpenPost : public NewsCache {
 protected:
  // Opens `slug` and waits for its final answer.
  std::vector<PostEv> open(const std::string& slug, NewsServer& server) {
    // A recorder for each call keeps the answers of two openings apart. The wait ends once the
    // last event is no longer Loading, so open() serves both posts that load first and slugs that
    // fail at once.
    EventRecorder recorder;
    news::open_post(news_, slug, server.remote(), recorder.sink());
    recorder.wait_until([](const std::vector<Event>& events) {
      return !events.empty() && events.back().get<PostEv>()->state != PostState::Loading;
    });
    return recorder.all<PostEv>();
  }
};

TEST_F(OpenPost, ShowsTheBodyWithItsPicturesFromTheCache) {
  NewsServer server;
  NewsPost post = server.post("with-pictures", 1, false);
  std::string small(3000, 's');
  std::string big(3 * 1024 * 1024, 'b');
  // Both pictures are served and listed in the post, so only their size decides: 3000 bytes are
  // shown, 3 MiB are not.
  post.assets = {{"small.png", server.file(small, "png")}, {"big.png", server.file(big, "png")}};
  // Replaces the default body; its path has to be assigned again because the name depends on the
  // bytes.
  post.body = server.file("Texto ![pequena](small.png) ![grande](big.png) ![fora](http://x/y.png)\n", "md");
  NewsIndex index;
  index.posts = {post};
  news_->set_index(index);

  auto sent = open("with-pictures", server);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].state, PostState::Loading);
  EXPECT_EQ(sent[0].title, post.title);
  EXPECT_EQ(sent[0].date, "2025-03-01");
  EXPECT_EQ(sent[0].url, post.url);
  EXPECT_EQ(sent[1].state, PostState::Ready);
  std::string small_page = "cache/news/" + sha256_hex(small) + ".png";
  // The refused picture and the external one are replaced by their alternative texts, which join
  // the blanks between them into one run, " grande fora".
  EXPECT_EQ(sent[1].blocks.dump(),
            R"([{"t":"para","c":[{"t":"text","s":"Texto "},{"t":"image","src":")" + small_page +
                R"(","alt":"pequena"},{"t":"text","s":" grande fora"}]}])");
  EXPECT_EQ(assets::respond("kel://app/" + small_page, page_areas()).body, small);
  EXPECT_FALSE(fs::exists(cache() / (sha256_hex(big) + ".png"))) << "a 3 MiB picture is refused";

  // Opened again, everything comes from the cache.
  server.http.reset_records();
  EXPECT_EQ(open("with-pictures", server).back().blocks, sent[1].blocks);
  // The body and the small picture are not requested again and the blocks are still equal, so both
  // came from the cache. The picture that was too large to keep is left out of these checks.
  EXPECT_EQ(server.http.count("/" + post.body), 0);
  EXPECT_EQ(server.http.count("/" + post.assets["small.png"]), 0);
}

TEST_F(OpenPost, UnknownSlugsAndOversizedBodiesFail) {
  NewsServer server;
  NewsPost post = server.post("too-long", 1, false);
  post.body = server.file(std::string(600 * 1024, 'x'), "md");
  NewsIndex index;
  index.posts = {post};
  news_->set_index(index);

  auto sent = open("too-long", server);
  // The post is known, so Loading with its title comes before the failure. An unknown slug has no
  // title to show and fails in a single event, with the slug as key.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].state, PostState::Failed);
  EXPECT_EQ(sent[1].title, post.title);

  sent = open("unknown", server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, PostState::Failed);
  EXPECT_EQ(sent[0].key, "unknown");
  EXPECT_EQ(sent[0].title, "");
}

TEST(OpenNote, ShowsTheNotesOfAKnownRelease) {
  TempDir dir;
  news::News news(dir.path());
  // The fields are the release number, version, date and Markdown text; open_note looks the
  // release up by the number.
  news.set_notes({{42, "1.4.2", "2026-10-19", "**Novidades**\n- Um ![x](a.png)"}});
  EventRecorder recorder;
  news::open_note(news, 42, recorder.sink());
  news::open_note(news, 7, recorder.sink());
  auto sent = recorder.all<PostEv>();
  // One event for each call: the notes are already in memory, so there is no Loading state before
  // the answer.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, "patch-42");
  EXPECT_EQ(sent[0].kind, FeedKind::Patch);
  EXPECT_EQ(sent[0].title, "Notas do patch 1.4.2");
  EXPECT_EQ(sent[0].date, "2026-10-19");
  EXPECT_EQ(sent[0].state, PostState::Ready);
  EXPECT_EQ(sent[0].blocks.dump(),
            R"([{"t":"para","c":[{"t":"strong","c":[{"t":"text","s":"Novidades"}]}]},)"
            R"({"t":"list","ordered":false,"items":[[{"t":"para","c":[{"t":"text","s":"Um x"}]}]]}])");
  EXPECT_EQ(sent[1].key, "patch-7");
  EXPECT_EQ(sent[1].state, PostState::Failed);
}

}  // namespace
}  // namespace kel::test
