#pragma once
// Where the launcher finds its servers and how it names itself to them: the
// patch server's base URLs, the server status URL, the User-Agent, the remotes
// built over the base URLs, and the built-in list of files the patcher never
// touches in the game directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/release.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/sign.hpp"

namespace kel::update {

// "KelLauncher/1.0.0": the User-Agent of every request the launcher makes.
std::string user_agent();

// The patch server's base URLs, never empty: "--base-url" when it normalises;
// else the base URLs of a correctly signed "launcher.json" (bytes as read) that
// normalise, in order, when any do; else the built-in default.
std::vector<std::string> resolve_base_urls(const std::optional<std::string>& option,
                                           const std::optional<std::string>& launcher_json,
                                           const patchcore::VerifyingKey& key);

// Whether `bases` (from resolve_base_urls) names a patch server at all: a
// development build has no built-in one, and without "--base-url" or a
// "launcher.json" it has nowhere to look.
bool has_patch_server(const std::vector<std::string>& bases);

// The log's "bases: " line when has_patch_server is false.
inline constexpr std::string_view kNoServerLogText =
    "nenhuma (build sem servidor embutido, KEL_DEFAULT_BASE_URL vazio; use --base-url ou um launcher.json assinado)";

// Opens "launcher.json" as a signed configuration; nothing on any failure.
std::optional<patchcore::LauncherConfig> open_launcher_config(const std::optional<std::string>& launcher_json,
                                                              const patchcore::VerifyingKey& key);

// The status endpoint: the configuration's "status_url" (trimmed) when it is an
// http(s) address of at most 2048 bytes without white space or control
// characters, otherwise the built-in default.
std::string resolve_status_url(const std::optional<patchcore::LauncherConfig>& config);

// The remote of one update or verify job: the base URLs, our User-Agent, the
// quick "latest.json" agent, and the download limit in KiB/s (none when absent).
std::shared_ptr<patchcore::HttpRemote> job_remote(const std::vector<std::string>& bases,
                                                  std::optional<std::uint32_t> max_kbps);

// The remote of the patch-notes job: a job remote without a limit.
std::shared_ptr<patchcore::HttpRemote> notes_remote(const std::vector<std::string>& bases);

// The built-in ignore list, in the ignore-rule syntax: the player's files, the
// launcher's own, diagnostics, tool output and leftovers the patcher must never
// download, replace or delete.
std::string_view builtin_ignore_list();

}  // namespace kel::update
