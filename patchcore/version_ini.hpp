#pragma once
// "version.ini": which release is installed in a game directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "patchcore/error.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

// The highest release number "version.ini" can record: the game and the
// reader take it as a signed 32-bit number. A release above it could be
// installed but never recorded, so it is neither published nor installed.
inline constexpr std::uint32_t kMaxRecordedCliver = 2147483647;

// (version, cliver) from "[client]" of game_dir/version.ini. Never fails: a
// missing, unreadable or incomplete record reads as nothing installed.
std::optional<std::pair<Version, std::uint32_t>> read_version_ini(const std::filesystem::path& game_dir);

// Same, from the file's text; exposed for tests and tools.
std::optional<std::pair<Version, std::uint32_t>> parse_version_ini(std::string_view text);

// Replaces game_dir/version.ini through "version.ini.tmp" and a rename, so a
// reader sees the old or the new record, never a mixture.
[[nodiscard]] std::expected<void, IoError> write_version_ini(const std::filesystem::path& game_dir, const Version& version,
                                                             std::uint32_t cliver);

}  // namespace patchcore
