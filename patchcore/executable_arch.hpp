#pragma once
// Which processor an executable file is for, read from its header (ELF,
// Mach-O, or a universal Mach-O holding several), so a launcher bundle can be
// checked by the launcher that installs it and by the tool that publishes it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace patchcore {

// The architectures an executable holds, in lipo's names ("arm64", "x86_64"):
// one for a plain ELF or Mach-O file, several for a universal binary, none for
// anything else. An unreadable file is its error text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> executable_architectures(
    const std::filesystem::path& executable);

// The architecture this program was compiled for, in the same names: the only
// one a launcher can run, and so the only one it may install over itself.
std::string_view own_architecture();

}  // namespace patchcore
