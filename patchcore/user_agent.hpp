#pragma once
// The User-Agent texts our programs send, so a mirror's logs tell them apart.

#include <string>
#include <string_view>

namespace patchcore {

// "KelLauncher/{version}": every request of the launcher's update, news, notes
// and status services; `kelpatch fetch` sends it too, so an operator can fetch
// exactly as a player's launcher does.
std::string launcher_user_agent();
// The launcher's own self-update transport.
inline constexpr std::string_view kLauncherFeedUserAgent = "KelLauncher/macOS";
// The operator tool's update, verify and plan commands.
inline constexpr std::string_view kKelpatchUserAgent = "kelpatch/1.0.0";

}  // namespace patchcore
