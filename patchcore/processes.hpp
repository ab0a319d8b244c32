#pragma once
// Whether a program runs on this machine: the one rule by which kelpatch and
// the launcher (through its platform layer) tell that the game is running.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "patchcore/error.hpp"

namespace patchcore {

// Where the system lists its processes, one numbered folder each.
inline constexpr std::string_view kProcessTableDir = "/proc";

// The kernel keeps this many characters of a program's name as its command
// name ("comm").
inline constexpr std::size_t kCommandNameMax = 15;

// Whether a process of the program `name` runs. A process counts when any of
// its names equals `name`:
//  - the file name of its program (the "exe" link, "… (deleted)" once the
//    file was replaced);
//  - the file name of its first argument;
//  - its command name, which is what "pgrep -x" compares, so every live
//    process pgrep sees is seen: a wrapper script named like the game runs as
//    /bin/sh but bears the script's command name. A `name` longer than a
//    command name matches one equal to its first 15 characters, unless the
//    process's program or first argument shows it was cut from another name.
// A zombie (ended, not yet collected) does not count; a process whose first
// thread ended while others run does. An interpreter given the program as a
// later argument is not the program. Names that cannot be read (another
// user's program file) are skipped, and a process that ends while it is read
// is not counted. Fails only when the table cannot be listed. `table` is
// kProcessTableDir except in tests. Any thread.
[[nodiscard]] std::expected<bool, IoError> program_running(std::string_view name,
                                                           const std::filesystem::path& table = kProcessTableDir);

}  // namespace patchcore
