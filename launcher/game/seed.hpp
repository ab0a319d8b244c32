#pragma once
// First-start game data: the game bundle carries a pristine copy of the game's
// data, which is copied into an empty profile so the game and the patcher have
// something to start from. Afterwards the profile belongs to the player and
// the patcher; seeding never overwrites a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "patchcore/error.hpp"

namespace kel::seed {

using patchcore::IoError;

// The game data inside the game bundle.
inline constexpr std::string_view kSeedRelPath = "Contents/Resources/game";

// Copies every regular file below `source` that is missing in `destination`
// (same relative path), creating folders as needed; symbolic links and special
// files are skipped. Each file is copied under a ".seed.tmp" name and renamed
// into place. Returns how many files were copied; a `source` that is not a
// folder copies nothing. The first failure stops the walk and is returned;
// files copied before it stay.
[[nodiscard]] std::expected<std::uint64_t, IoError> seed_missing(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination);

}  // namespace kel::seed
