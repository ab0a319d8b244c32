#pragma once
// First-start game data: the game bundle carries a pristine copy of the game's
// data, which is copied into an empty profile so the game and the patcher have
// something to start from. Afterwards the profile belongs to the player and
// the patcher; seeding never overwrites a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "patchcore/error.hpp"

namespace kel::seed {

using patchcore::IoError;

// The game data inside the game bundle.
inline constexpr std::string_view kSeedRelPath = "Contents/Resources/game";

// Bytes copied so far and the bytes the whole copy takes; called on the
// copying thread as the copy goes, first with 0 done.
using SeedProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies every regular file below `source` that is missing in `destination`
// (same relative path), creating folders as needed; symbolic links and special
// files are skipped. Each file is copied under a ".seed.tmp" name and renamed
// into place; a copy that fails removes its temporary. The release record
// ("version.ini" at the top of `source`) is copied last, once every other
// file is on disk, so a destination that holds it holds the whole seed: an
// interrupted or failed copy leaves it missing, and the next call (which runs
// while it is missing) copies the rest. Returns how many files were copied; a
// `source` that is not a folder copies nothing. The first failure stops the
// copy and is returned; files copied before it stay.
[[nodiscard]] std::expected<std::uint64_t, IoError> seed_missing(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination,
                                                               const SeedProgress& progress = {});

}  // namespace kel::seed
