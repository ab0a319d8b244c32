#pragma once
// Whether a program runs on this machine: the one rule by which kelpatch and
// the launcher (through its platform layer) tell that the game is running.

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
// its names equals `name`: the file name of its program (the "exe" link,
// "… (deleted)" once the file was replaced), the file name of its first
// argument, or its command name, which is what "pgrep -x" compares, so every
// process pgrep sees is seen (a wrapper script named like the game runs as
// /bin/sh but bears the script's command name). A `name` longer than a
// command name matches a command name that is its first 15 characters,
// unless that process's program or first argument shows the longer name it
// was cut from is another one. A zombie (ended, not yet collected) does not
// count, but a process whose first thread ended while others run does. Names
// that cannot be read (another user's program file) are skipped, a process
// that ends while it is read is not counted, and an interpreter given the
// program as a later argument is not the program. Fails only when the table
// cannot be listed. `table` is kProcessTableDir except in tests. Any thread.
[[nodiscard]] std::expected<bool, IoError> program_running(std::string_view name,
                                                           const std::filesystem::path& table = kProcessTableDir);

}  // namespace patchcore
