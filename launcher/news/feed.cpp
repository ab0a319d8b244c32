/*
 * Keeps a checked disk cache of news and turns posts and patch notes into events for the page.
 * spawn_news creates the shared News state and runs refresh on a worker: it shows the cached
 * index, then the fetched one, then covers, and prunes last. open_post looks a post up in the
 * index refresh stored and loads its body on another thread, while open_note answers directly from
 * the notes handed to set_notes. Disk work goes through with_files, whose mutex is not recursive:
 * local_file, cached_bytes and cached_file_io take it themselves and must not be called from
 * inside its body.
 */
#include "launcher/news/feed.hpp"

#include <set>
#include <system_error>

#include "launcher/shell/assets.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/thread.hpp"
#include "patchcore/news_md.hpp"
#include "patchcore/release.hpp"
#include "patchcore/text.hpp"
#include "patchcore/url.hpp"
#include "patchcore/update/cache.hpp"

namespace kel::news {

namespace fs = std::filesystem;
using patchcore::NewsIndex;
using patchcore::NewsPost;

namespace {

constexpr std::string_view kIndexName = "index.json";

FeedKind feed_kind(patchcore::NewsKind kind) {
  switch (kind) {
    case patchcore::NewsKind::News: return FeedKind::News;
    case patchcore::NewsKind::Event: return FeedKind::Event;
    case patchcore::NewsKind::Warn: return FeedKind::Warn;
    case patchcore::NewsKind::Patch: return FeedKind::Patch;
  }
  // Reached only by a value outside the enumerators, which is then shown as plain news.
  return FeedKind::News;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" at the start of `text`.
bool starts_with_day(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    // Checks the shape, not the calendar: "2024-99-99" passes, while "2024/05/01" fails at index
    // 4.
    if (dash ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  return true;
}

// The newest posts, in display order, as many as the feed shows.
std::vector<NewsPost> feed_posts(std::vector<NewsPost> posts) {
  // Sorting must come before the cut, or the posts dropped would depend on the order in the index.
  // The vector is a by-value copy, so the caller's posts keep their order and number.
  patchcore::sort_posts(posts);
  if (posts.size() > kMaxFeedItems) posts.resize(kMaxFeedItems);
  return posts;
}

FeedItem feed_item(const NewsPost& post) {
  FeedItem item;
  item.kind = feed_kind(post.kind);
  item.date = day(post.date);
  item.title = post.title;
  item.summary = post.summary;
  // A link that fails the check is dropped and the item is still shown, without a link.
  if (post.url && patchcore::url::is_page_link(*post.url)) item.url = post.url;
  item.slug = post.slug;
  return item;
}

std::string page_path(std::string_view name) { return std::string(assets::kNewsRoute) + std::string(name); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

PostEv post_event(std::string key, FeedKind kind, std::string title, std::string date,
                  std::optional<std::string> url, PostState state) {
  return PostEv{.key = std::move(key), .kind = kind, .title = std::move(title), .date = std::move(date),
                .url = std::move(url), .state = state};
}

// The post's blocks, its pictures fetched into the cache and shown from there.
OrderedJson post_blocks(News& news, const NewsPost& post, std::string_view body, patchcore::Remote& remote) {
  // Maps a picture name used in the body to its news file through the post's assets; a name not
  // listed there yields nothing and causes no download. A fetch here blocks the calling thread, so
  // open_post builds the blocks on its own thread.
  auto resolve = [&](std::string_view destination) -> std::optional<std::string> {
    auto asset = post.assets.find(std::string(destination));
    if (asset == post.assets.end()) return std::nullopt;
    return news.cached_file_io(asset->second, remote, kMaxPictureBytes);
  };
  return patchcore::blocks_to_json(patchcore::to_blocks(patchcore::utf8_lossy(body), resolve));
}

}  // namespace

fs::path cache_dir(const fs::path& game_dir) { return patchcore::cache_dir(game_dir) / patchcore::kNewsCacheDirName; }

News::News(fs::path game_dir) : game_dir_(std::move(game_dir)), cache_dir_(news::cache_dir(game_dir_)) {}

patchcore::Result<void> News::check_cache() const {
  return patchcore::check_cache_dir(game_dir_, patchcore::kNewsCacheDirName);
}

void News::set_index(std::optional<NewsIndex> index) {
  std::lock_guard lock(index_mutex_);
  index_ = std::move(index);
}

void News::set_notes(std::vector<NoteItem> notes) {
  std::lock_guard lock(notes_mutex_);
  notes_ = std::move(notes);
}

// Returns a copy, so the caller can go on using the post after the lock is released, even if
// refresh replaces the index meanwhile.
std::optional<NewsPost> News::find_post(std::string_view slug) const {
  std::lock_guard lock(index_mutex_);
  if (!index_) return std::nullopt;
  for (const NewsPost& post : index_->posts) {
    if (post.slug == slug) return post;
  }
  return std::nullopt;
}

std::optional<NoteItem> News::find_note(std::uint32_t cliver) const {
  std::lock_guard lock(notes_mutex_);
  for (const NoteItem& note : notes_) {
    if (note.cliver == cliver) return note;
  }
  return std::nullopt;
}

bool News::has_index() const {
  std::lock_guard lock(index_mutex_);
  return index_.has_value();
}

std::optional<std::string> News::local_file(std::string_view rel) {
  auto file = with_files([&] { return read_cached(cache_dir_, rel, kMaxPictureBytes); });
  if (!file) return std::nullopt;
  return page_path(file->name);
}

std::optional<CachedFile> News::cached_bytes(std::string_view rel, patchcore::Remote& remote, std::size_t limit) {
  // The lock is taken twice, once to look in the cache and once to store, and is free during the
  // download between them. A path that does not parse also misses here, and the split below stops
  // it before any request.
  if (auto cached = with_files([&] { return read_cached(cache_dir_, rel, limit); })) return cached;
  auto name = patchcore::split_file_rel(rel);
  if (!name) return std::nullopt;
  // Downloaded without the lock: two threads may fetch the same file, and the
  // later write replaces the earlier with the same bytes.
  auto bytes = remote.fetch_limited(rel, limit, {});
  if (!bytes || !patchcore::verify_file(rel, *bytes)) return std::nullopt;
  // False when the cache is refused, the folder cannot be created or the write fails. The good
  // bytes are then dropped too, because a result promises a file that the page can load by its
  // name.
  bool stored = with_files([&] {
    std::error_code ec;
    fs::create_directories(cache_dir_, ec);
    return !ec && patchcore::write_atomic(cache_dir_ / name->file_name(), *bytes).has_value();
  });
  if (!stored) return std::nullopt;
  return CachedFile{name->file_name(), std::move(*bytes)};
}

std::optional<std::string> News::cached_file_io(std::string_view rel, patchcore::Remote& remote, std::size_t limit) {
  auto file = cached_bytes(rel, remote, limit);
  if (!file) return std::nullopt;
  return page_path(file->name);
}

std::optional<CachedFile> read_cached(const fs::path& dir, std::string_view rel, std::size_t limit) {
  auto name = patchcore::split_file_rel(rel);
  if (!name) return std::nullopt;
  fs::path path = dir / name->file_name();
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as something other than a regular file
  // and is neither read nor deleted.
  auto status = fs::symlink_status(path, ec);
  // Only plain files are ours; anything else someone put here is left alone.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> bytes;
  // An oversized file is never read into memory; bytes stays empty and the check below deletes the
  // file. The limit is passed to the read as well, since the file may grow after its size was
  // taken.
  if (size <= limit) {
    if (auto read = patchcore::read_file(path, limit)) bytes = std::move(*read);
  }
  // Deleting a bad copy lets a later cached_bytes call download a fresh one.
  if (!bytes || !patchcore::verify_file(rel, *bytes)) {
    remove_quietly(path);
    return std::nullopt;
  }
  return CachedFile{name->file_name(), std::move(*bytes)};
}

void prune(const fs::path& dir, const std::vector<NewsPost>& posts) {
  std::set<std::string, std::less<>> keep;
  auto add = [&keep](std::string_view rel) {
    // The cache is one flat folder, so files are compared by name alone, the same name
    // cached_bytes stores them under. A path that does not parse protects nothing.
    if (auto name = patchcore::split_file_rel(rel)) keep.insert(name->file_name());
  };
  for (const NewsPost& post : posts) {
    add(post.body);
    if (post.cover) add(*post.cover);
    for (const auto& [name, rel] : post.assets) add(rel);
  }
  // Never the throwing iteration: this runs on worker threads, where an
  // exception would end the launcher. A listing that fails midway stops here.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so the separate symlink test is what leaves a link to a
    // regular file in place.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
    std::string name = it->path().filename().string();
    if (name == kIndexName || keep.contains(name)) continue;
    remove_quietly(it->path());
  }
}

std::optional<NewsIndex> load_index(std::string_view bytes, const patchcore::VerifyingKey& key) {
  // The order matters: size first, so an oversized input costs no signature work, then the
  // signature, then the rules on the parsed content.
  if (bytes.size() > kMaxIndexBytes) return std::nullopt;
  auto index = patchcore::open_json<NewsIndex>(bytes, key);
  if (!index || !patchcore::validate_index(*index)) return std::nullopt;
  return std::move(*index);
}

// Converting before cutting can change the day: "2024-05-01T01:30:00Z" is 22:30 of the previous
// day at -03:00, which gives "2024-04-30".
std::string day(std::string_view date) {
  auto local = patchcore::to_sao_paulo(date);
  std::string text = local ? std::move(*local) : std::string(date);
  return starts_with_day(text) ? text.substr(0, 10) : std::string();
}

std::vector<FeedItem> feed_items(const std::vector<NewsPost>& posts) {
  std::vector<FeedItem> items;
  for (const NewsPost& post : feed_posts(posts)) items.push_back(feed_item(post));
  return items;
}

void refresh(News& news, patchcore::Remote& remote, const patchcore::VerifyingKey& key, const EventSink& emit,
             Log& log) {
  const fs::path& dir = news.cache_dir();
  fs::path index_path = dir / kIndexName;
  // Only logs the refusal and goes on. with_files repeats the check and skips its body, so the
  // refresh still shows fetched news, just without the cache.
  if (auto usable = news.check_cache(); !usable) {
    log.line("noticias: cache de noticias recusado: " + usable.error().message());
  }

  // The last known news first, before any network answer.
  auto cached = news.with_files([&]() -> std::optional<std::string> {
    auto bytes = patchcore::read_file(index_path, kMaxIndexBytes);
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
  });
  if (cached) {
    // The stored copy passes the same signature and rule checks as a download. If it fails,
    // nothing is shown until the network answers.
    if (auto index = load_index(*cached, key)) {
      std::vector<FeedItem> items;
      for (const NewsPost& post : feed_posts(index->posts)) {
        FeedItem item = feed_item(post);
        if (post.cover) item.image = news.local_file(*post.cover);
        items.push_back(std::move(item));
      }
      // Set before the event goes out, so that a click on a shown item finds its post in
      // open_post.
      news.set_index(std::move(*index));
      emit(FeedEv{std::move(items)});
    }
  }

  auto fetched = remote.fetch_limited(patchcore::news_index_rel(), kMaxIndexBytes, {});
  if (!fetched) {
    if (fetched.error().is(patchcore::PatchError::Kind::NotFound)) {
      log.line("noticias: nenhum indice publicado; cache de noticias apagado");
      news.set_index(std::nullopt);
      // The index needs its own removal because prune spares that name; with no posts to keep,
      // prune then deletes the other regular files.
      news.with_files([&] {
        remove_quietly(index_path);
        prune(dir, {});
      });
      emit(FeedEv{});
    } else {
      // Any other failure, such as being offline, leaves the cached feed, the index and the files
      // as they are.
      log.line("noticias: " + log_form(fetched.error()));
    }
    return;
  }
  auto index = load_index(*fetched, key);
  if (!index) {
    log.line("noticias: indice recusado (" + std::to_string(fetched->size()) +
             " bytes; tamanho, assinatura ou formato)");
    return;
  }

  // Stores the signed bytes as received, not the parsed index, so load_index can verify them again
  // at the next start. A failed write is logged and the feed is shown anyway.
  news.with_files([&] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto saved = ec ? std::unexpected(patchcore::IoError::from_error_code(ec)) : patchcore::write_atomic(index_path, *fetched);
    if (!saved) log.line("noticias: indice nao gravado no cache: " + saved.error().message());
  });

  std::vector<NewsPost> shown = feed_posts(index->posts);
  log.line("noticias: " + std::to_string(shown.size()) + " na lista");
  // Copied before the index is moved away. Pruning needs the full list: with 40 posts, the 10
  // beyond the feed's 30 can still be found by slug and keep their files.
  std::vector<NewsPost> all_posts = index->posts;
  news.set_index(std::move(*index));

  std::vector<FeedItem> items;
  for (const NewsPost& post : shown) {
    FeedItem item = feed_item(post);
    if (post.cover) item.image = news.local_file(*post.cover);
    items.push_back(std::move(item));
  }
  emit(FeedEv{items});

  // The first covers are worth a download; the rest show once cached.
  std::vector<FeedItem> with_covers;
  std::size_t covers = 0;
  for (const NewsPost& post : shown) {
    FeedItem item = feed_item(post);
    if (post.cover) {
      // Only posts with a cover advance the counter. If the first post has none, the covers of the
      // second, third and fourth are fetched; one already cached or failing to download still uses
      // up a place.
      item.image = covers++ < kCoversFetched ? news.cached_file_io(*post.cover, remote, kMaxPictureBytes)
                                             : news.local_file(*post.cover);
    }
    with_covers.push_back(std::move(item));
  }
  // When the covers were already cached both lists are equal, and the page is spared a second
  // identical event.
  if (with_covers != items) emit(FeedEv{std::move(with_covers)});

  news.with_files([&] { prune(dir, all_posts); });
}

NewsPtr spawn_news(std::shared_ptr<patchcore::Remote> remote, patchcore::VerifyingKey key, fs::path game_dir,
                   EventSink emit, LogPtr log) {
  auto news = std::make_shared<News>(std::move(game_dir));
  // The thread holds its own shared references to the state, the remote and the log, so they
  // outlive the caller's. The state is returned at once, and until refresh sets an index open_post
  // answers Failed.
  patchcore::spawn_detached([news, remote = std::move(remote), key, emit = std::move(emit), log = std::move(log)] {
    refresh(*news, *remote, key, emit, *log);
  });
  return news;
}

void open_post(const NewsPtr& news, std::string_view slug, std::shared_ptr<patchcore::Remote> remote,
               const EventSink& emit) {
  auto post = news->find_post(slug);
  if (!post) {
    // The requested slug is sent back as the key, so the page can match the failure to its
    // request.
    emit(post_event(std::string(slug), FeedKind::News, {}, {}, std::nullopt, PostState::Failed));
    return;
  }
  std::optional<std::string> url;
  if (post->url && patchcore::url::is_page_link(*post->url)) url = post->url;
  PostEv shown = post_event(post->slug, feed_kind(post->kind), post->title, day(post->date), std::move(url),
                            PostState::Loading);
  emit(shown);
  // The lambda owns a copy of the post, so a refresh that replaces the index cannot affect it. It
  // is mutable because it completes and moves out its own copy of the event already sent as
  // Loading.
  patchcore::spawn_detached([news, post = std::move(*post), remote = std::move(remote), emit, shown = std::move(shown)]() mutable {
    auto body = news->cached_bytes(post.body, *remote, kMaxBodyBytes);
    if (!body) {
      shown.state = PostState::Failed;
      emit(std::move(shown));
      return;
    }
    shown.blocks = post_blocks(*news, post, body->bytes, *remote);
    shown.state = PostState::Ready;
    emit(std::move(shown));
  });
}

void open_note(const News& news, std::uint32_t cliver, const EventSink& emit) {
  std::string key = "patch-" + std::to_string(cliver);
  auto note = news.find_note(cliver);
  if (!note) {
    emit(post_event(std::move(key), FeedKind::Patch, {}, {}, std::nullopt, PostState::Failed));
    return;
  }
  PostEv post = post_event(std::move(key), FeedKind::Patch, "Notas do patch " + note->version, day(note->date),
                           std::nullopt, PostState::Ready);
  // The resolver refuses every picture, so this does no network work and can answer on the calling
  // thread, with no Loading state first.
  post.blocks = patchcore::blocks_to_json(
      patchcore::to_blocks(note->notes, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }));
  emit(std::move(post));
}

}  // namespace kel::news
