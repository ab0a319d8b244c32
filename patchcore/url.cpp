/*
 * Decides whether an address given as text may be used, and brings some accepted ones into a fixed
 * form. Most rules rest on http_scheme_size, which recognises the scheme and gives its length:
 * origin cuts the host out after it, status_address adds trimming and whole-text checks, and
 * mirror_base adds the closing slash. feed_base instead hands its text to libcurl's URL parser,
 * and is_self_update_base compares bytes directly. The functions keep no state between calls, so
 * they can be used in any order.
 */
#include "patchcore/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "patchcore/text.hpp"

namespace patchcore::url {

namespace {

// Whether the text is UTF-8 without white space, control characters or any of
// `also`. Bytes that are not UTF-8 never make a usable address.
bool clean_text(std::string_view text, std::u32string_view also = {}) {
  // The loop has no step of its own: next_code_point moves i past the code point it reads.
  for (std::size_t i = 0; i < text.size();) {
    std::optional<char32_t> c = next_code_point(text, i);
    if (!c || is_unicode_space(*c) || is_control_char(*c) || also.find(*c) != also.npos) return false;
  }
  return true;
}

// "scheme:" at the start of the text, by the URI rule for schemes.
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  // A colon past index 0 means text[0] exists and colon - 1 below cannot wrap around.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (char c : text.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Owns one string that curl_url_get allocates through the address of `text`. It stays null when
// the part is absent, which curl_free accepts.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

}  // namespace

std::size_t http_scheme_size(std::string_view url) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (url.size() >= scheme.size() && equals_ascii_ci(url.substr(0, scheme.size()), scheme)) return scheme.size();
  }
  return 0;
}

std::optional<std::string> origin(std::string_view url) {
  std::size_t prefix = http_scheme_size(url);
  if (prefix == 0) return std::nullopt;
  std::string_view scheme = prefix == 8 ? "https" : "http";
  std::string_view rest = url.substr(prefix);
  std::string_view host = rest.substr(0, rest.find_first_of("#/?"));
  if (host.empty() || !clean_text(host, U"@")) return std::nullopt;
  return std::string(scheme) + "://" + std::string(host);
}

std::optional<std::string> mirror_base(std::string_view text) {
  auto base = status_address(text);
  if (base && !base->ends_with('/')) *base += '/';
  return base;
}

std::optional<std::string> status_address(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  // origin looks no further than the host, so clean_text runs again over the path and query. "@"
  // is refused in the host but may stand in a path.
  if (!origin(trimmed) || trimmed.size() > kMaxUrlBytes || !clean_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, FeedBaseError> feed_base(std::string_view text) {
  // Checked before parsing: some parsers read a backslash as a slash.
  if (!has_scheme(text) || text.find_first_of("#@\\") != std::string_view::npos) {
    return std::unexpected(FeedBaseError::NotHttps);
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  std::string owned(text);
  // c_str() would end at an embedded NUL, so libcurl would judge a shorter address than the one
  // returned. CURLU_NON_SUPPORT_SCHEME lets an unknown scheme parse, so it is reported below as
  // NotHttps and not as Malformed.
  if (!parsed || owned.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(FeedBaseError::Malformed);
  }
  CurlText scheme, host, query;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0);
  bool has_host = curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text && *host.text;
  bool has_query = curl_url_get(parsed.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK;
  bool is_https = scheme.text && ascii_lower(scheme.text) == "https";
  if (!is_https || !has_host || has_query) return std::unexpected(FeedBaseError::NotHttps);
  while (!owned.empty() && owned.back() == '/') owned.pop_back();
  return owned + "/";
}

bool is_self_update_base(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || !url.ends_with('/')) return false;
  std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.front() == '/') return false;
  for (char c : rest) {
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative, and so below a space,
    // where char is signed.
    if (c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

bool is_markdown_link(std::string_view url) { return http_scheme_size(url) > 0; }

bool is_news_link(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

bool is_page_link(std::string_view text) {
  if (text.empty() || text.size() > kMaxUrlBytes) return false;
  const std::size_t prefix = http_scheme_size(text);
  if (prefix == 0) return false;
  std::string_view rest = text.substr(prefix);
  if (rest.empty() || rest.front() == '/') return false;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<char32_t> c = next_code_point(text, i);
    if (!c || is_unicode_space(*c) || is_control_char(*c) || *c == U'"') return false;
  }
  return true;
}

}  // namespace patchcore::url
