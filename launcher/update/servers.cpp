/*
 * Picks the servers the launcher talks to and builds the HTTP remotes that reach them. For the
 * patch server, an explicit option wins over the signed configuration, which wins over the
 * built-in value; the status URL has only the last two steps. Both choices fall back silently, so
 * a bad value leads to a different server, not to an error.
 */
#include "launcher/update/servers.hpp"

#include <algorithm>

#include "patchcore/game_layout.hpp"
#include "patchcore/ignore.hpp"

#include "kel/build_config.hpp"
#include "patchcore/url.hpp"
#include "patchcore/user_agent.hpp"

namespace kel::update {

std::string user_agent() { return patchcore::launcher_user_agent(); }

std::optional<patchcore::LauncherConfig> open_launcher_config(const std::optional<std::string>& launcher_json,
                                                              const patchcore::VerifyingKey& key) {
  if (!launcher_json) return std::nullopt;
  auto config = patchcore::open_json<patchcore::LauncherConfig>(*launcher_json, key);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::vector<std::string> resolve_base_urls(const std::optional<std::string>& option,
                                           const std::optional<std::string>& launcher_json,
                                           const patchcore::VerifyingKey& key) {
  if (option) {
    // An option that does not normalise falls through to the configuration; a good one replaces
    // the whole list, leaving no configured mirror behind it.
    if (auto base = patchcore::url::mirror_base(*option)) return {*base};
  }
  if (auto config = open_launcher_config(launcher_json, key)) {
    std::vector<std::string> bases;
    for (const std::string& url : config->base_urls) {
      if (auto base = patchcore::url::mirror_base(url)) bases.push_back(std::move(*base));
    }
    // Without this check, a signed configuration whose URLs all fail to normalise would yield an
    // empty list and skip the default.
    if (!bases.empty()) return bases;
  }
  return {build::kDefaultBaseUrl};
}

bool has_patch_server(const std::vector<std::string>& bases) {
  // resolve_base_urls returns the default without normalising it, so a non-empty list proves
  // nothing; one entry that normalises is enough.
  return std::any_of(bases.begin(), bases.end(), [](const std::string& b) { return patchcore::url::mirror_base(b); });
}

std::string resolve_status_url(const std::optional<patchcore::LauncherConfig>& config) {
  if (config && config->status_url) {
    if (auto url = patchcore::url::status_address(*config->status_url)) return std::move(*url);
  }
  return build::kDefaultStatusUrl;
}

std::shared_ptr<patchcore::HttpRemote> job_remote(const std::vector<std::string>& bases,
                                                  std::optional<std::uint32_t> max_kbps) {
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
