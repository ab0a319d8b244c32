#pragma once
// The page server behind the private "kel" scheme: the page files compiled
// into the executable, plus the news images cached on disk. Every answer is
// built synchronously and never cached by the web view.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::assets {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (exact, lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A file compiled into the executable.
struct EmbeddedFile {
  std::string_view name;   // "index.html", "assets/kel_mark.png", ...
  std::string_view bytes;
};

// The page files this build carries (only the names the page server serves).
std::span<const EmbeddedFile> embedded_files();

// The page addresses of the two cache areas: a file there is asked for as the
// route followed by its name.
inline constexpr std::string_view kFeedRoute = "cache/feed/";
inline constexpr std::string_view kNewsRoute = "cache/news/";

// Where cached pictures are read: the folders of the two cache areas,
// relative to `root` (the game data folder, taken as it is). A folder or
// file below `root` that is a symbolic link is never followed, so a link
// planted in the cache cannot make the page show a file from elsewhere. An
// empty area serves nothing.
struct CacheAreas {
  std::filesystem::path root;
  std::filesystem::path feed;  // served as kFeedRoute
  std::filesystem::path news;  // served as kNewsRoute
};

// The answer to a request for `uri` (only its path is used; percent-escapes
// stay as received): an embedded file, a cached image of one of the `areas`,
// or 404 "nao encontrado".
Response respond(std::string_view uri, const CacheAreas& areas);

// The 200 answer for `path` with `bytes`: content type from the extension and
// "cache-control: no-store".
Response ok(std::string_view path, std::string bytes);

// The bytes of the cache file `path` names below `prefix` (a route),
// read from root/dir as read_file_below does (a regular file reached without
// a link); nothing unless the name is 64 lower-case hex digits and an image
// extension (so nothing with "/" or ".." is ever looked up).
std::optional<std::string> cache_file(std::string_view path, std::string_view prefix, const std::filesystem::path& root,
                                      const std::filesystem::path& dir);

// The "content-type" for a path, chosen by the text after its last ".".
std::string_view content_type(std::string_view path);

// The path part of a URI: after "scheme://authority", up to "?" or "#"; "/" when empty.
std::string_view uri_path(std::string_view uri);

}  // namespace kel::assets
