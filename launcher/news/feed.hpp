#pragma once
// The launcher side of the news: a verified copy of the signed news index and
// of the news files in "launcher_cache/news", so the home screen shows the last
// known news at once (even offline); a background refresh from the patch
// server; the page's feed items; and opening a post or a release's patch notes
// as blocks. No network transfer ever runs under one of the locks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "patchcore/news.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/sign.hpp"

namespace kel::news {

// Size limits, checked before a cached or downloaded file is used.
inline constexpr std::size_t kMaxIndexBytes = patchcore::kMaxNewsIndexBytes;
inline constexpr std::size_t kMaxBodyBytes = patchcore::kMaxNewsBodyBytes;
inline constexpr std::size_t kMaxPictureBytes = patchcore::kMaxNewsImageBytes;
// The feed shows the newest posts only.
inline constexpr std::size_t kMaxFeedItems = 30;
// Covers downloaded per refresh; later covers show only when already cached.
inline constexpr std::size_t kCoversFetched = 3;

// "launcher_cache/news" below the game data directory.
std::filesystem::path cache_dir(const std::filesystem::path& game_dir);

// A cached news file: its name ("{digest}.{ext}") and its checked bytes.
struct CachedFile {
  std::string name;
  std::string bytes;
};

// The news state shared by the event loop, the news worker, the post threads
// and the notes thread. Three independent leaf locks: `files` serialises every
// read, write and deletion in the cache directory; the index and the notes
// are only copied or replaced under theirs.
class News {
 public:
  explicit News(std::filesystem::path game_dir);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // Replaces the index that open_post looks posts up in (nothing clears it).
  void set_index(std::optional<patchcore::NewsIndex> index);
  // Replaces the patch notes that open_note looks versions up in.
  void set_notes(std::vector<NoteItem> notes);
  // Copies of one post of the index, or of one release's notes.
  std::optional<patchcore::NewsPost> find_post(std::string_view slug) const;
  std::optional<NoteItem> find_note(std::uint32_t cliver) const;
  bool has_index() const;

  // The page path of a cached news file that passes its checks (at most
  // 2 MiB); never touches the network.
  std::optional<std::string> local_file(std::string_view rel);
  // The cached file, or else the file downloaded, checked against its digest
  // and `limit`, and stored in the cache. Nothing on any failure.
  std::optional<CachedFile> cached_bytes(std::string_view rel, patchcore::Remote& remote, std::size_t limit);
  // cached_bytes as a page path: the news route followed by the file's name.
  std::optional<std::string> cached_file_io(std::string_view rel, patchcore::Remote& remote, std::size_t limit);

  // Whether the cache may be used: "launcher_cache" and its "news" folder are
  // each missing or a real folder. A link in their place (planted to make the
  // launcher read, write or delete elsewhere) fails with UnsafePath.
  [[nodiscard]] patchcore::Result<void> check_cache() const;

  // Runs `body` holding the lock of the cache directory and returns its
  // result. When check_cache fails, `body` does not run: nothing in the cache
  // is touched and the result is a default value (nothing, false, empty).
  template <class F>
  auto with_files(F&& body) {
    using R = std::invoke_result_t<F>;
    std::lock_guard lock(files_);
    if (!check_cache()) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    return body();
  }

 private:
  std::filesystem::path game_dir_;
  std::filesystem::path cache_dir_;
  std::mutex files_;
  mutable std::mutex index_mutex_;
  std::optional<patchcore::NewsIndex> index_;
  mutable std::mutex notes_mutex_;
  std::vector<NoteItem> notes_;
};

using NewsPtr = std::shared_ptr<News>;

// The cached file named by the news file path `rel` in `dir`, when it is a
// regular file of at most `limit` bytes whose content matches its digest. A
// file that is too large, unreadable or altered is deleted. No locking.
std::optional<CachedFile> read_cached(const std::filesystem::path& dir, std::string_view rel, std::size_t limit);

// Deletes every regular file of `dir` that is neither "index.json" nor a body,
// cover or asset of `posts`. Subdirectories and other entries stay. No locking.
void prune(const std::filesystem::path& dir, const std::vector<patchcore::NewsPost>& posts);

// The index in a signed file, when the file is at most 1 MiB, its signature
// holds and every rule of the index passes.
std::optional<patchcore::NewsIndex> load_index(std::string_view bytes, const patchcore::VerifyingKey& key);

// "YYYY-MM-DD" of a date in the server's local time (-03:00); for a text that is
// not RFC 3339, its own first ten characters when they have that shape; else "".
std::string day(std::string_view date);

// The 30 newest posts as feed items, newest first, without images.
std::vector<FeedItem> feed_items(const std::vector<patchcore::NewsPost>& posts);

// One refresh: shows the cached index, fetches "news/index.json", and on a valid
// index stores it, shows it (covers of the first three items fetched) and prunes
// files of posts that left it. Failures are logged ("noticias: ...").
void refresh(News& news, patchcore::Remote& remote, const patchcore::VerifyingKey& key, const EventSink& emit,
             Log& log);

// Creates the news state for `game_dir` and starts one worker thread that runs
// refresh once with `remote`.
NewsPtr spawn_news(std::shared_ptr<patchcore::Remote> remote, patchcore::VerifyingKey key,
                   std::filesystem::path game_dir, EventSink emit, LogPtr log);

// Answers the page's "open_post": a "post" in state loading at once (failed for
// an unknown slug), then, from a thread of its own, the body as blocks with
// its pictures fetched (state ready) or state failed. Event-loop thread.
void open_post(const NewsPtr& news, std::string_view slug, std::shared_ptr<patchcore::Remote> remote,
               const EventSink& emit);

// Answers the page's "open_note": the notes of release `cliver` as a ready
// "post" keyed "patch-{cliver}" (pictures refused), or state failed.
void open_note(const News& news, std::uint32_t cliver, const EventSink& emit);

}  // namespace kel::news
