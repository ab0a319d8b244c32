#pragma once
// The identity a launcher build carries in its executable: its version and
// build identifier, the keys it trusts and the servers it is built for. The
// build writes it as a plain text record, so the operator tool can read it from
// any launcher executable (of any architecture) without running it, and refuse
// to publish a build that would strand its players.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "patchcore/sign.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

// The record's first line. The record follows as "name=value" lines and ends
// at a NUL byte; cmake/LauncherIdentity.cmake writes the same form.
inline constexpr std::string_view kLauncherIdentityMarker = "KEL-LAUNCHER-IDENTITY-1\n";

struct LauncherIdentity {
  Version version;
  std::string build;           // the build identifier shown beside the version
  VerifyingKey release_key;    // opens every signed document, the launcher feed's too
  VerifyingKey codesign_key;   // checks the code signature of launcher bundles
  std::string base_url;        // the built-in patch server; empty in development builds
  std::string status_url;      // the built-in server status address; may be empty

  bool operator==(const LauncherIdentity&) const = default;
};

// The record text for `identity`, NUL included: what a build embeds.
std::string render_launcher_identity(const LauncherIdentity& identity);

// Parses one record: `text` starts with the marker and runs at least to the
// NUL that ends it. Lines "version", "build", "release_key", "codesign_key",
// "base_url" and "status_url" are required; others are ignored. The error
// names the line at fault.
[[nodiscard]] std::expected<LauncherIdentity, std::string> parse_launcher_identity(std::string_view text);

// Finds the record in an executable file, reading it in blocks. Nothing when
// the file holds none (not a launcher, or one built before builds carried it);
// an error for a file that cannot be read or a record that does not parse.
[[nodiscard]] std::expected<std::optional<LauncherIdentity>, std::string> read_launcher_identity(
    const std::filesystem::path& executable);

}  // namespace patchcore
