#pragma once
// The one home of the rules for web addresses. Each place that takes an address
// from outside names the rule it needs: a mirror base, the launcher feed's
// base, a link in a news document, a link the page asks the launcher to open.
// They differ on purpose (a mirror may be plain HTTP on a test machine, the
// launcher feed never; our publisher writes lower-case schemes, a player's
// browser accepts any case) and share one length cap.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace patchcore::url {

// No address we use or open is longer; a longer one is refused, never cut.
inline constexpr std::size_t kMaxUrlBytes = 2048;

// The length of a leading "http://" or "https://" (ASCII case ignored); 0 when
// `url` starts with neither. The one test of a web address's scheme.
std::size_t http_scheme_size(std::string_view url);

// "scheme://host[:port]" of an http(s) address, the scheme in lower case; none
// when the host is empty or holds white space, a control character or "@".
std::optional<std::string> origin(std::string_view url);

// A patch mirror's base address as given on the command line or in
// "launcher.json": Unicode white space trimmed, http(s) with a host, no white
// space or control characters, at most kMaxUrlBytes, then ending in "/".
std::optional<std::string> mirror_base(std::string_view text);

// The game server's status address from "launcher.json": Unicode white space
// trimmed, otherwise the same rule as a mirror base, kept as written.
std::optional<std::string> status_address(std::string_view text);

// Why an address was refused as the launcher feed's base.
enum class FeedBaseError {
  NotHttps,   // another scheme, user information, a query, "#" or "\"
  Malformed,  // https, but not an address at all
};
// The launcher feed's base: HTTPS only, with a host, no query, no user
// information and no "#" or "\"; returned with exactly one trailing "/".
std::expected<std::string, FeedBaseError> feed_base(std::string_view text);

// A launcher build's built-in patch base, from which it also updates itself:
// "https://", a host, and a trailing "/", with no query, fragment, user
// information, backslash, white space or control character.
bool is_self_update_base(std::string_view url);

// A link in a post's Markdown body: an http(s) scheme in any case.
bool is_markdown_link(std::string_view url);

// A post's "url" in the signed news index. Our publisher always writes the
// scheme in lower case, so anything else is a malformed index.
bool is_news_link(std::string_view url);

// An address the page may ask the launcher to open in the player's browser:
// at most kMaxUrlBytes, "http://" or "https://" in any case followed by a host,
// and no white space, control character or '"' anywhere.
bool is_page_link(std::string_view text);

}  // namespace patchcore::url
