#pragma once
// A file's mode as a release gives it: the execute bit of the programs it
// ships, set on every file the engine places and mended by a verification.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "patchcore/error.hpp"
#include "patchcore/manifest.hpp"

namespace patchcore {

// The permission bits a file created with `current` gets as `mode`: an
// Executable may be run by whoever may read it (0644 becomes 0755, 0600
// becomes 0700), Data by nobody (0755 becomes 0644). Other bits stay.
[[nodiscard]] mode_t permissions_for(mode_t current, FileMode mode);

// The mode of a file whose owner has the permissions in `st_mode`: Executable
// when the owner may run it.
[[nodiscard]] FileMode mode_of(mode_t st_mode);

// Gives the open regular file `fd` the permissions of `mode` (nothing changes
// when it has them already). Used on the descriptor the engine wrote, so the
// mode never reaches another file through a planted link.
[[nodiscard]] std::expected<void, IoError> apply_mode(int fd, FileMode mode);

// Gives root/rel the permissions of `mode` without following a symbolic link
// anywhere below `root` (open_regular_below). Fails with EMLINK when the file
// has other names (hard links), whose mode would change with it.
[[nodiscard]] std::expected<void, IoError> apply_mode_below(const std::filesystem::path& root,
                                                            const std::filesystem::path& rel, FileMode mode);

}  // namespace patchcore
