#pragma once
// The signed news index ("news/index.json"): its posts, the rules every index
// must pass before anything of it is shown, the names of the content-addressed
// news files, the display order, and dates shown in the server's local time.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/json.hpp"

namespace patchcore {

// What a post is about; the page styles each kind differently.
enum class NewsKind { News, Event, Warn, Patch };

// "news", "event", "warn" or "patch".
std::string_view news_kind_name(NewsKind kind);
// The kind named by its JSON text; nothing for any other text.
std::optional<NewsKind> parse_news_kind(std::string_view text);

// One post of the index. Paths name news files ("news/files/{sha256}.{ext}").
struct NewsPost {
  std::string slug;
  NewsKind kind = NewsKind::News;
  std::string title;
  std::string date;  // RFC 3339
  std::optional<std::string> summary;
  std::optional<std::string> cover;
  std::string body;
  // Images of the body: the name as written in the Markdown -> news file path.
  std::map<std::string, std::string> assets;
  std::optional<std::string> url;

  bool operator==(const NewsPost&) const = default;
  static json::Decoded<NewsPost> from_json(const json::Value& v);
  json::Value to_json() const;
};

// The payload of the signed news index.
struct NewsIndex {
  std::uint32_t format = 1;
  std::string generated;  // free text, never interpreted
  std::vector<NewsPost> posts;

  bool operator==(const NewsIndex&) const = default;
  static json::Decoded<NewsIndex> from_json(const json::Value& v);
  json::Value to_json() const;
};

// The only index format this launcher understands.
inline constexpr std::uint32_t kNewsFormat = 1;
// Size limits of what the launcher reads, in bytes: the signed index, one
// Markdown body, one picture. The tool that publishes refuses anything larger.
inline constexpr std::size_t kMaxNewsIndexBytes = 1024 * 1024;
inline constexpr std::size_t kMaxNewsBodyBytes = 512 * 1024;
inline constexpr std::size_t kMaxNewsImageBytes = 2 * 1024 * 1024;
// Length limits, in Unicode characters.
inline constexpr std::size_t kMaxNewsTitleChars = 120;
inline constexpr std::size_t kMaxNewsSummaryChars = 300;

// Checks every rule of an index, posts in order, and stops at the first broken
// one with Other and its message ("slug invalido: 'x'", "titulo invalido em 'x'",
// ...). One bad post rejects the whole index; an index without posts is valid.
[[nodiscard]] Result<void> validate_index(const NewsIndex& index);

// The rule of the index that a problem breaks, for a tool that explains it.
enum class NewsRule { Format, Slug, RepeatedSlug, Title, Summary, Date, Body, Cover, Image, Url };

// One broken rule: which, in which post, and validate_index's message for it.
struct NewsProblem {
  NewsRule rule;
  std::optional<std::size_t> post;  // index into the posts; none for the format
  std::string message;

  bool operator==(const NewsProblem&) const = default;
};

// What validate_index checks, without stopping: the format's problem, then the
// first broken rule of each post, in post order. Empty when the index is valid.
std::vector<NewsProblem> index_problems(const NewsIndex& index);

// 3 to 80 bytes, no hyphen at either end. Patch posts are "patch-" and a dotted
// run of digit groups (patch-1.2.10); every other kind uses lower-case ASCII
// letters, digits and hyphens and may not start with "patch-".
bool is_valid_slug(std::string_view slug, NewsKind kind);

// The parts of a news file path.
struct NewsFileName {
  std::string digest;  // 64 lower-case hex digits
  std::string ext;     // "md", "webp", "png", "jpg" or "gif"

  // "{digest}.{ext}": the file's name in the server's folder and in caches.
  std::string file_name() const { return digest + "." + ext; }
  bool operator==(const NewsFileName&) const = default;
};

// Splits "news/files/{sha256}.{ext}"; nothing for any other path (upper-case
// digits or extension, anything before the digest or after the extension).
std::optional<NewsFileName> split_file_rel(std::string_view rel);
// True for the image extensions a cover or asset may carry.
bool is_news_image_ext(std::string_view ext);
// The HTTP content type of a news picture by its extension ("png" →
// "image/png"); nothing for anything but the four picture extensions.
std::optional<std::string_view> news_image_content_type(std::string_view ext);
// True for "{64 lower-case hex digits}.{webp|png|jpg|gif}": a picture's name in
// the launcher's news cache, the only names the page server serves from it.
bool is_cached_picture_name(std::string_view name);

// True only when `rel` is a news file path and the SHA-256 of `bytes` is its
// digest part.
bool verify_file(std::string_view rel, std::string_view bytes);

// Orders posts for display, newest first: by instant (an unreadable date counts
// as the Unix epoch), equal instants by slug in descending byte order. Stable.
void sort_posts(std::vector<NewsPost>& posts);

// An instant read from RFC 3339 text, with the offset it was written at.
struct Rfc3339Time {
  std::int64_t unix_seconds = 0;   // the instant, seconds since the Unix epoch
  std::uint32_t nanos = 0;         // fraction of the second (a leap second adds 1e9)
  std::int32_t offset_minutes = 0;  // the offset east of UTC it was written with

  // Orders by instant only; the offset does not matter.
  std::strong_ordering operator<=>(const Rfc3339Time& other) const;
  bool operator==(const Rfc3339Time& other) const { return (*this <=> other) == 0; }
};

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" strictly ("t" and "z" also
// in lower case, second 60 for a leap second). The error describes what is wrong
// ("fim prematuro", "valor fora do intervalo", ...).
[[nodiscard]] std::expected<Rfc3339Time, std::string> parse_rfc3339(std::string_view text);

// The same instant at the fixed offset -03:00 (the server's local time, no
// daylight saving), as "YYYY-MM-DDTHH:MM:SS-03:00" without fractions. Other with
// "data invalida '{date}': {error}" when the text is not RFC 3339 or the local
// year would leave 0000-9999.
[[nodiscard]] Result<std::string> to_sao_paulo(std::string_view date);

}  // namespace patchcore
