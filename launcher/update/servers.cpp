/*
 * Decides which addresses the launcher talks to and builds the HTTP remotes over them. Candidates
 * are trimmed and checked by usable_url, which relies on origin for scheme and host; one that
 * fails is passed over, not reported. Both resolvers end in a built-in default, so callers get an
 * address even without a configuration.
 */
#include "launcher/update/servers.hpp"

#include "patchcore/ignore.hpp"

#include "kel/build_config.hpp"
#include "patchcore/text.hpp"

namespace kel::update {

namespace {

constexpr std::size_t kMaxUrlBytes = 2048;

// Whether the text is UTF-8 without white space, control characters or any of
// `also`. Bytes that are not UTF-8 never make a usable address.
bool clean_text(std::string_view text, std::u32string_view also = {}) {
  // The header has no step because next_code_point advances i past the character it read.
  for (std::size_t i = 0; i < text.size();) {
    std::optional<char32_t> c = patchcore::next_code_point(text, i);
    if (!c || patchcore::is_unicode_space(*c) || patchcore::is_control_char(*c) || also.find(*c) != also.npos) {
      return false;
    }
  }
  return true;
}

// A URL the launcher may use as given: an origin, a bounded length, no white
// space and no control characters.
bool usable_url(std::string_view text) {
  return origin(text) && text.size() <= kMaxUrlBytes && clean_text(text);
}

}  // namespace

std::string user_agent() { return std::string("KelLauncher/") + build::kLauncherVersion; }

std::optional<std::string> origin(std::string_view url) {
  std::string_view scheme;
  std::string_view rest;
  // substr clamps at the end of the text, so a URL shorter than the prefix simply fails the
  // comparison.
  std::string_view head = url.substr(0, 8);
  if (patchcore::equals_ascii_ci(head, "https://")) {
    scheme = "https";
    rest = url.substr(8);
  } else if (patchcore::equals_ascii_ci(url.substr(0, 7), "http://")) {
    scheme = "http";
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // The host runs to the first "/", "?" or "#", or to the end when there is none: "Host:8443/a?b"
  // leaves "Host:8443", with the port kept.
  std::string_view host = rest.substr(0, rest.find_first_of("#/?"));
  // "@" is refused because what stands before it is user information: "known@other" reads like
  // "known" but connects to "other".
  if (host.empty() || !clean_text(host, U"@")) return std::nullopt;
  return std::string(scheme) + "://" + std::string(host);
}

std::optional<std::string> normalize_base(std::string_view text) {
  std::string_view trimmed = patchcore::trim_unicode(text);
  if (!usable_url(trimmed)) return std::nullopt;
  std::string base(trimmed);
  if (!base.ends_with('/')) base += '/';
  return base;
}

std::optional<patchcore::LauncherConfig> open_launcher_config(const std::optional<std::string>& launcher_json,
                                                              const patchcore::VerifyingKey& key) {
  if (!launcher_json) return std::nullopt;
  auto config = patchcore::open_json<patchcore::LauncherConfig>(*launcher_json, key);
  // A bad signature and an unreadable document end alike in nothing, which sends resolve_base_urls
  // on to its default.
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::vector<std::string> resolve_base_urls(const std::optional<std::string>& option,
                                           const std::optional<std::string>& launcher_json,
                                           const patchcore::VerifyingKey& key) {
  // An option that does not normalise is no error; the search goes on with the signed
  // configuration.
  if (option) {
    if (auto base = normalize_base(*option)) return {*base};
  }
  if (auto config = open_launcher_config(launcher_json, key)) {
    std::vector<std::string> bases;
    // Bad entries are dropped one by one: three URLs with one unusable give two bases in their
    // original order. The default is used only when none is left.
    for (const std::string& url : config->base_urls) {
      if (auto base = normalize_base(url)) bases.push_back(std::move(*base));
    }
    if (!bases.empty()) return bases;
  }
  return {build::kDefaultBaseUrl};
}

// Takes the configuration already opened, so the caller has to go through open_launcher_config
// first to have its signature checked.
std::string resolve_status_url(const std::optional<patchcore::LauncherConfig>& config) {
  if (config && config->status_url) {
    std::string_view url = patchcore::trim_unicode(*config->status_url);
    if (usable_url(url)) return std::string(url);
  }
  return build::kDefaultStatusUrl;
}

std::shared_ptr<patchcore::HttpRemote> job_remote(const std::vector<std::string>& bases,
                                                  std::optional<std::uint32_t> max_kbps) {
  // The remote is fully set up before it is returned, so no caller can send a request ahead of the
  // agent choice or the rate limit.
  auto remote = std::make_shared<patchcore::HttpRemote>(bases, user_agent());
  remote->set_quick_latest(true);
  remote->set_rate_limit(max_kbps);
  return remote;
}

std::shared_ptr<patchcore::HttpRemote> notes_remote(const std::vector<std::string>& bases) {
  return job_remote(bases, std::nullopt);
}

std::string_view builtin_ignore_list() { return patchcore::kBuiltinIgnoreRules; }

}  // namespace kel::update
