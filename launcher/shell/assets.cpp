#include "launcher/shell/assets.hpp"

#include <array>

#include "patchcore/news.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace kel::assets {

namespace {

constexpr std::string_view kNotFoundBody = "nao encontrado";
// Cached images are small; anything larger is not one of ours.

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr TypeEntry kContentTypes[] = {
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},         {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},             {"ico", "image/x-icon"},
};

std::string_view strip_leading_slashes(std::string_view path) {
  std::size_t first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : path.substr(first);
}

Response not_found() {
  Response response;
  response.status = 404;
  response.headers = {{"content-type", "text/plain; charset=utf-8"}};
  response.body = std::string(kNotFoundBody);
  return response;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension = patchcore::ascii_lower(path.substr(dot + 1));
    if (auto picture = patchcore::news_image_content_type(extension)) return *picture;
    for (const TypeEntry& entry : kContentTypes) {
      if (entry.extension == extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

std::string_view uri_path(std::string_view uri) {
  std::size_t scheme_end = uri.find("://");
  std::string_view rest = uri;
  if (scheme_end != std::string_view::npos) {
    rest = uri.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : rest;
}

Response ok(std::string_view path, std::string bytes) {
  Response response;
  response.headers = {{"content-type", std::string(content_type(path))}, {"cache-control", "no-store"}};
  response.body = std::move(bytes);
  return response;
}

std::optional<std::string> cache_file(std::string_view path, std::string_view prefix, const std::filesystem::path& root,
                                      const std::filesystem::path& dir) {
  path = strip_leading_slashes(path);
  if (dir.empty() || path.size() <= prefix.size() || !path.starts_with(prefix)) return std::nullopt;
  std::string_view name = path.substr(prefix.size());
  if (!patchcore::is_cached_picture_name(name)) return std::nullopt;
  auto bytes = patchcore::read_file_below(root, dir / name, patchcore::kMaxNewsImageBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Response respond(std::string_view uri, const CacheAreas& areas) {
  std::string_view path = uri_path(uri);
  if (path == "/") path = "/index.html";
  path = strip_leading_slashes(path);
  if (path.empty()) path = "index.html";
  for (const EmbeddedFile& file : embedded_files()) {
    if (file.name == path) return ok(path, std::string(file.bytes));
  }
  if (auto bytes = cache_file(path, kFeedRoute, areas.root, areas.feed)) return ok(path, std::move(*bytes));
  if (auto bytes = cache_file(path, kNewsRoute, areas.root, areas.news)) return ok(path, std::move(*bytes));
  return not_found();
}

}  // namespace kel::assets
