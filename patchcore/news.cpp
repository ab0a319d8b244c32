/*
 * Decodes, checks, orders and dates the posts of a news index. JSON becomes NewsIndex and NewsPost
 * values with little more than their shape checked; index_problems then runs post_problem over the
 * posts, and validate_index reports the first message of that list. Paths of bodies, covers and
 * assets go through split_file_rel, whose digest verify_file compares with the bytes of a file.
 * Dates stay text inside a post: parse_rfc3339 reads them anew for the check, for sort_posts and
 * for to_sao_paulo.
 */
#include "patchcore/news.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <utility>

#include "patchcore/release.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/url.hpp"

namespace patchcore {

namespace {

// Both directions of the mapping read this table. A new kind needs a row here, and the list
// spelled out in decode_kind's message has to be extended by hand.
constexpr std::array<std::pair<NewsKind, std::string_view>, 4> kKindNames = {{
    {NewsKind::News, "news"},
    {NewsKind::Event, "event"},
    {NewsKind::Warn, "warn"},
    {NewsKind::Patch, "patch"},
}};

constexpr std::string_view kPatchSlugPrefix = "patch-";
constexpr std::size_t kMinSlugBytes = 3;
constexpr std::size_t kMaxSlugBytes = 80;
constexpr std::size_t kDigestChars = 64;
// The offset of the server's local time, in minutes east of UTC.
constexpr std::int32_t kSaoPauloOffsetMinutes = -180;
constexpr std::int64_t kSecondsPerDay = 86400;

// White space as Unicode defines it: a title made only of these shows nothing.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode characters in a text; a byte that is not valid UTF-8 counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // A failed read is stepped over by one byte, so malformed input still moves forward: "a"
    // followed by the byte 0xFF counts as 2.
    if (!next_code_point(text, i)) ++i;
  }
  return count;
}

bool has_visible_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    // A byte that does not decode counts as visible, so this loop needs no step of its own past
    // it, unlike char_count.
    if (!c) return true;
    if (!is_unicode_space(*c)) return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more groups of ASCII digits separated by single dots.
bool is_dotted_number(std::string_view text) {
  if (text.empty()) return false;
  // True at the start and after each dot, which rejects a leading, doubled or trailing dot:
  // "1.2.10" passes, "1..2" fails at the second dot, and "1." fails at the final return.
  bool group_empty = true;
  for (char c : text) {
    if (c == '.') {
      if (group_empty) return false;
      group_empty = true;
    } else if (is_digit(c)) {
      group_empty = false;
    } else {
      return false;
    }
  }
  return !group_empty;
}

std::string quote_slug(std::string_view text) { return "'" + std::string(text) + "'"; }

// Returns the first broken rule, so a post yields at most one problem. The slug is checked first
// because the later messages quote it. A post that fails a later rule has already entered its slug
// in seen, and a second post with that slug is reported as repeated.
std::optional<NewsProblem> post_problem(const NewsPost& post, std::size_t at, std::set<std::string_view>& seen) {
  const std::string slug = quote_slug(post.slug);
  auto problem = [at](NewsRule rule, std::string message) {
    return std::optional<NewsProblem>(NewsProblem{rule, at, std::move(message)});
  };
  if (!is_valid_slug(post.slug, post.kind)) return problem(NewsRule::Slug, "slug invalido: " + slug);
  if (!seen.insert(post.slug).second) return problem(NewsRule::RepeatedSlug, "slug repetido: " + slug);
  if (!has_visible_char(post.title) || char_count(post.title) > kMaxNewsTitleChars) {
    return problem(NewsRule::Title, "titulo invalido em " + slug);
  }
  if (post.summary && char_count(*post.summary) > kMaxNewsSummaryChars) {
    return problem(NewsRule::Summary, "resumo longo demais em " + slug);
  }
  if (auto date = parse_rfc3339(post.date); !date) {
    return problem(NewsRule::Date, "data invalida em " + slug + ": " + date.error());
  }
  // split_file_rel accepts Markdown and pictures alike, so each use narrows the extension itself:
  // md here, a picture for cover and assets.
  if (auto body = split_file_rel(post.body); !body || body->ext != "md") {
    return problem(NewsRule::Body, "corpo invalido em " + slug + ": " + post.body);
  }
  if (post.cover) {
    auto cover = split_file_rel(*post.cover);
    if (!cover || !is_news_image_ext(cover->ext)) {
      return problem(NewsRule::Cover, "capa invalida em " + slug + ": " + *post.cover);
    }
  }
  for (const auto& [name, path] : post.assets) {
    auto asset = split_file_rel(path);
    if (!asset || !is_news_image_ext(asset->ext)) return problem(NewsRule::Image, "imagem invalida em " + slug + ": " + path);
  }
  if (post.url && !url::is_news_link(*post.url)) return problem(NewsRule::Url, "link invalido em " + slug + ": " + *post.url);
  return std::nullopt;
}

json::Decoded<NewsKind> decode_kind(const json::Value& v) {
  auto text = PC_TRY(json::decode_string(v));
  if (auto kind = parse_news_kind(text)) return *kind;
  return std::unexpected("unknown variant `" + text + "`, expected one of `news`, `event`, `warn`, `patch`");
}

// ---- RFC 3339 ---------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end of the year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first. January of year 0000
  // arrives as y = -1 and gives era -1 with yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. Day 0 becomes z = 719468, era 4, doe 135080, yoe 369 and doy
// 306; mp is then 10, which is January, so the year goes up by one to 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table; parse_rfc3339 has range-checked it
  // before calling.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Rounds down where plain division rounds toward zero: -10800 / 86400 is 0, but the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A cursor over the date text that reports the first problem it meets.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Reads exactly count digits and checks the range after the last one, so "1x" is an invalid
  // character and not a range error. The callers ask for at most four digits, which cannot
  // overflow value.
  std::expected<unsigned, std::string> digits(std::size_t count, unsigned min, unsigned max) {
    unsigned value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (pos_ >= text_.size()) return std::unexpected(kShort);
      if (!is_digit(text_[pos_])) return std::unexpected(kInvalid);
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    if (value < min || value > max) return std::unexpected(kRange);
    return value;
  }
  std::expected<void, std::string> expect(char a, char b = 0) {
    if (pos_ >= text_.size()) return std::unexpected(kShort);
    char c = text_[pos_];
    if (c != a && (b == 0 || c != b)) return std::unexpected(kInvalid);
    ++pos_;
    return {};
  }
  std::optional<char> peek() const { return pos_ < text_.size() ? std::optional(text_[pos_]) : std::nullopt; }
  // Call it only after peek has returned a character: at_end tests for equality and would not
  // recognise a position beyond the end.
  void skip() { ++pos_; }
  bool at_end() const { return pos_ == text_.size(); }

  static inline const std::string kShort = "fim prematuro";
  static inline const std::string kInvalid = "caractere invalido";
  static inline const std::string kRange = "valor fora do intervalo";
  static inline const std::string kTrailing = "texto apos a data";

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The fraction after ".": at least one digit; digits past nanoseconds are read
// and dropped.
std::expected<std::uint32_t, std::string> read_fraction(DateReader& r) {
  std::uint32_t nanos = 0;
  std::size_t count = 0;
  while (auto c = r.peek()) {
    if (!is_digit(*c)) break;
    // Nine digits give at most 999999999, which fits 32 bits; later digits are counted but not
    // added.
    if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(*c - '0');
    ++count;
    r.skip();
  }
  if (count == 0) return std::unexpected(r.peek() ? DateReader::kInvalid : DateReader::kShort);
  // Scales a short fraction to nanoseconds: ".5" leaves nanos at 5 and count at 1, and eight more
  // factors of ten make 500000000.
  for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  return nanos;
}

// Returns minutes east of UTC, so "-03:00" becomes -180 and "Z" becomes 0. The colon between hours
// and minutes is required.
std::expected<std::int32_t, std::string> read_offset(DateReader& r) {
  auto sign = r.peek();
  if (!sign) return std::unexpected(DateReader::kShort);
  if (*sign == 'Z' || *sign == 'z') {
    r.skip();
    return 0;
  }
  if (*sign != '+' && *sign != '-') return std::unexpected(DateReader::kInvalid);
  r.skip();
  unsigned hours = PC_TRY(r.digits(2, 0, 23));
  PC_TRY(r.expect(':'));
  unsigned minutes = PC_TRY(r.digits(2, 0, 59));
  auto total = static_cast<std::int32_t>(hours * 60 + minutes);
  return *sign == '-' ? -total : total;
}

std::string two_digits(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

std::string_view news_kind_name(NewsKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // Reached only for an enum value that has no row in the table.
  return "news";
}

std::optional<NewsKind> parse_news_kind(std::string_view text) {
  for (const auto& [kind, name] : kKindNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

json::Decoded<NewsPost> NewsPost::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct NewsPost"));
  NewsPost p;
  p.slug = PC_TRY(obj.required("slug", json::decode_string));
  p.kind = PC_TRY(obj.required("kind", decode_kind));
  p.title = PC_TRY(obj.required("title", json::decode_string));
  p.date = PC_TRY(obj.required("date", json::decode_string));
  p.summary = PC_TRY(obj.optional("summary", json::decode_string));
  p.cover = PC_TRY(obj.optional("cover", json::decode_string));
  p.body = PC_TRY(obj.required("body", json::decode_string));
  auto assets = PC_TRY(obj.optional("assets", [](const json::Value& a) { return json::decode_map(a, json::decode_string); }));
  if (assets) p.assets = std::move(*assets);
  p.url = PC_TRY(obj.optional("url", json::decode_string));
  return p;
}

json::Value NewsPost::to_json() const {
  json::Value v = {{"slug", slug},
                   {"kind", std::string(news_kind_name(kind))},
                   {"title", title},
                   {"date", date},
                   {"body", body}};
  if (summary) v["summary"] = *summary;
  if (cover) v["cover"] = *cover;
  // An empty map is left out. from_json leaves assets empty when the key is absent, so the post
  // reads back equal.
  if (!assets.empty()) v["assets"] = assets;
  if (url) v["url"] = *url;
  return v;
}

json::Decoded<NewsIndex> NewsIndex::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct NewsIndex"));
  NewsIndex index;
  index.format = PC_TRY(obj.required("format", json::decode_u32));
  index.generated = PC_TRY(obj.required("generated", json::decode_string));
  index.posts = PC_TRY(obj.required("posts", [](const json::Value& p) { return json::decode_array(p, NewsPost::from_json); }));
  return index;
}

json::Value NewsIndex::to_json() const {
  json::Value list = json::Value::array();
  for (const NewsPost& post : posts) list.push_back(post.to_json());
  return {{"format", format}, {"generated", generated}, {"posts", std::move(list)}};
}

std::vector<NewsProblem> index_problems(const NewsIndex& index) {
  std::vector<NewsProblem> problems;
  if (index.format != kNewsFormat) {
    problems.push_back({NewsRule::Format, std::nullopt,
                        "formato de noticias nao suportado: " + std::to_string(index.format)});
  }
  // The views borrow the slugs of index, which stays unchanged while the loop runs. One set serves
  // all posts, because a repeated slug shows only across them.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < index.posts.size(); ++i) {
    if (auto problem = post_problem(index.posts[i], i, seen)) problems.push_back(std::move(*problem));
  }
  return problems;
}

Result<void> validate_index(const NewsIndex& index) {
  auto problems = index_problems(index);
  // The full list is built and its front reported, so order and wording agree with index_problems
  // by construction. A format problem comes before those of the posts.
  if (!problems.empty()) return std::unexpected(PatchError::other(std::move(problems.front().message)));
  return {};
}

bool is_valid_slug(std::string_view slug, NewsKind kind) {
  if (slug.size() < kMinSlugBytes || slug.size() > kMaxSlugBytes) return false;
  // front and back need a non-empty slug, which the length check above has ensured.
  if (slug.front() == '-' || slug.back() == '-') return false;
  if (kind == NewsKind::Patch) {
    // What follows the prefix may hold digits and dots only: "patch-1.2" passes, while "patch-"
    // leaves an empty rest and fails.
    return slug.starts_with(kPatchSlugPrefix) && is_dotted_number(slug.substr(kPatchSlugPrefix.size()));
  }
  // Keeps the prefix for patch posts, so the slug alone tells them from the other kinds.
  if (slug.starts_with(kPatchSlugPrefix)) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
}

std::optional<NewsFileName> split_file_rel(std::string_view rel) {
  if (rel.size() <= 10 || !rel.starts_with(kNewsFilesPrefix)) return std::nullopt;
  std::string_view rest = rel.substr(kNewsFilesPrefix.size());
  std::size_t dot = rest.find('.');
  // The first dot must sit right after 64 characters. A path without a dot gives npos and fails
  // here too, and a second dot would end up in ext, which no known extension matches.
  if (dot != kDigestChars) return std::nullopt;
  std::string_view digest = rest.substr(0, dot);
  std::string_view ext = rest.substr(dot + 1);
  if (!is_sha256_hex(digest)) return std::nullopt;
  if (ext != "md" && !is_news_image_ext(ext)) return std::nullopt;
  return NewsFileName{std::string(digest), std::string(ext)};
}

namespace {

struct ImageType {
  std::string_view ext;
  std::string_view content_type;
};
// The one list of picture extensions: is_news_image_ext, split_file_rel and is_cached_picture_name
// all follow it. Matching is exact, so "jpeg" and "PNG" are not pictures.
constexpr ImageType kImageTypes[] = {
    {"webp", "image/webp"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}};

}  // namespace

std::optional<std::string_view> news_image_content_type(std::string_view ext) {
  for (const ImageType& type : kImageTypes) {
    if (type.ext == ext) return type.content_type;
  }
  return std::nullopt;
}

bool is_news_image_ext(std::string_view ext) { return news_image_content_type(ext).has_value(); }

bool is_cached_picture_name(std::string_view name) {
  // Demanding more than 65 characters keeps the index of the dot in range and leaves at least one
  // character of extension.
  if (name.size() <= kDigestChars + 1 || name[kDigestChars] != '.') return false;
  return is_sha256_hex(name.substr(0, kDigestChars)) && is_news_image_ext(name.substr(kDigestChars + 1));
}

bool verify_file(std::string_view rel, std::string_view bytes) {
  auto name = split_file_rel(rel);
  if (!name) return false;
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex() == name->digest;
}

void sort_posts(std::vector<NewsPost>& posts) {
  struct Keyed {
    Rfc3339Time when;
    NewsPost post;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(posts.size());
  for (NewsPost& post : posts) {
    // Each date is parsed once here rather than in every comparison, and before the post is moved
    // away on the next line.
    auto when = parse_rfc3339(post.date);
    keyed.push_back({when.value_or(Rfc3339Time{}), std::move(post)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.post.slug > b.post.slug;
  });
  for (std::size_t i = 0; i < posts.size(); ++i) posts[i] = std::move(keyed[i].post);
}

std::strong_ordering Rfc3339Time::operator<=>(const Rfc3339Time& other) const {
  if (auto c = unix_seconds <=> other.unix_seconds; c != 0) return c;
  return nanos <=> other.nanos;
}

std::expected<Rfc3339Time, std::string> parse_rfc3339(std::string_view text) {
  DateReader r(text);
  unsigned year = PC_TRY(r.digits(4, 0, 9999));
  PC_TRY(r.expect('-'));
  unsigned month = PC_TRY(r.digits(2, 1, 12));
  PC_TRY(r.expect('-'));
  unsigned day = PC_TRY(r.digits(2, 1, 31));
  // The range 1 to 31 is not enough: 2023-02-29 is refused here, 2024-02-29 passes.
  if (day > days_in_month(year, month)) return std::unexpected(DateReader::kRange);
  PC_TRY(r.expect('T', 't'));
  unsigned hour = PC_TRY(r.digits(2, 0, 23));
  PC_TRY(r.expect(':'));
  unsigned minute = PC_TRY(r.digits(2, 0, 59));
  PC_TRY(r.expect(':'));
  unsigned second = PC_TRY(r.digits(2, 0, 60));
  std::uint32_t nanos = 0;
  if (r.peek() == '.') {
    r.skip();
    nanos = PC_TRY(read_fraction(r));
  }
  std::int32_t offset = PC_TRY(read_offset(r));
  if (!r.at_end()) return std::unexpected(DateReader::kTrailing);
  // A leap second is the last second of its minute stretched: it sorts after
  // :59 and before the next minute.
  if (second == 60) {
    second = 59;
    // 23:59:60.5 becomes second 59 with 1500000000 nanos. The largest sum, 1999999999, still fits
    // 32 bits.
    nanos += 1'000'000'000;
  }
  Rfc3339Time t;
  // The offset is subtracted to reach UTC: 12:00 at -03:00 has offset -180, which adds 10800
  // seconds and gives 15:00 UTC.
  t.unix_seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
                   static_cast<std::int64_t>(offset) * 60;
  t.nanos = nanos;
  t.offset_minutes = offset;
  return t;
}

Result<std::string> to_sao_paulo(std::string_view date) {
  auto invalid = [&](const std::string& why) {
    return std::unexpected(PatchError::other("data invalida '" + std::string(date) + "': " + why));
  };
  auto t = parse_rfc3339(date);
  if (!t) return invalid(t.error());
  std::int64_t local = t->unix_seconds + static_cast<std::int64_t>(kSaoPauloOffsetMinutes) * 60;
  // Flooring keeps of_day within 0 to 86399 before 1970 as well. 1970-01-01T00:00:00Z is -10800
  // locally, so days is -1 and of_day 75600, which is 21:00 on 1969-12-31.
  std::int64_t days = floor_div(local, kSecondsPerDay);
  auto of_day = static_cast<unsigned>(local - days * kSecondsPerDay);
  CivilDate civil = civil_from_days(days);
  // The shift can cross the limit although the input year was valid: 0000-01-01T00:00:00Z falls in
  // the year -1 locally.
  if (civil.year < 0 || civil.year > 9999) return invalid(DateReader::kRange);
  // Undoes the folding of a leap second: the offset is whole minutes, so the second is still 59
  // and becomes 60 again.
  unsigned second = of_day % 60 + (t->nanos >= 1'000'000'000 ? 1 : 0);
  char year[8];
  std::snprintf(year, sizeof year, "%04d", static_cast<int>(civil.year));
  return std::string(year) + "-" + two_digits(civil.month) + "-" + two_digits(civil.day) + "T" +
         two_digits(of_day / 3600) + ":" + two_digits(of_day / 60 % 60) + ":" + two_digits(second) + "-03:00";
}

}  // namespace patchcore
