#pragma once
// Whether a program runs on this machine, told by its program file's name:
// the one rule the launcher's and kelpatch's game checks share.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "patchcore/error.hpp"

namespace patchcore {

// Where the system lists its processes, one numbered folder each.
inline constexpr std::string_view kProcessTableDir = "/proc";

// Whether a process runs whose program file is named exactly `name`, however
// long (not the kernel's command name, cut to 15 characters). A process is
// known by the target of its "exe" link ("… (deleted)" once the file was
// replaced); when that cannot be read (another user's process) by the file
// name of its first argument; and when neither can, by its command name, but
// only for a `name` that fits in one. Fails only when the table cannot be
// listed; a process that ends while it is read is skipped. `table` is
// kProcessTableDir except in tests. Any thread.
[[nodiscard]] std::expected<bool, IoError> program_running(std::string_view name,
                                                           const std::filesystem::path& table = kProcessTableDir);

// The signature of program_running without the table: the seam through which
// callers that must not look at the real machine in a test are given a check.
using ProgramCheck = std::function<std::expected<bool, IoError>(std::string_view name)>;

}  // namespace patchcore
