#pragma once
// What the launcher asks of the operating system about application bundles: an
// executable's architectures, a value of a bundle's Info.plist, the bundle's
// code signature, the atomic exchange of two directory entries, the launcher
// processes running from a bundle, and replacing the running process. Only
// this layer knows how the platform answers (ELF headers, libplist, the signed
// CodeResources listing, renameat2, /proc, execv).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/sign.hpp"

namespace kel::platform {

// The architectures an executable holds, in lipo's names ("arm64", "x86_64"):
// one for a plain ELF or Mach-O file, several for a universal binary, none for
// anything else. An unreadable file is its error text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> executable_architectures(
    const std::filesystem::path& executable);

// The architecture a launcher bundle's executable must have: a build setting,
// the build host's by default.
std::string_view required_architecture();

// The text value of `key` at the top of the property list at `plist` (XML or
// binary). A missing file, a list that does not parse, a missing key or a value
// that is not text is an error text.
[[nodiscard]] std::expected<std::string, std::string> plist_string(const std::filesystem::path& plist,
                                                                   std::string_view key);

// The key launcher bundles are code-signed with (a build setting, by default
// the release signing key).
const patchcore::VerifyingKey& code_signing_key();

// Checks the bundle's signed CodeResources listing (and that of every bundle
// nested in it) with code_signing_key(); the error names the first difference.
[[nodiscard]] std::expected<void, std::string> verify_code_signature(const std::filesystem::path& bundle);

// Swaps the two directory entries in one step (renameat2 with RENAME_EXCHANGE).
// A file system that cannot swap fails with its error and changes nothing.
[[nodiscard]] std::expected<void, patchcore::IoError> exchange(const std::filesystem::path& a,
                                                               const std::filesystem::path& b);

// The processes named `name` whose executable lies inside `bundle`; a process
// whose executable cannot be read is counted too, as it may be one. Fails when
// the process list cannot be read.
[[nodiscard]] std::expected<std::vector<pid_t>, std::string> bundle_processes(const std::filesystem::path& bundle,
                                                                              std::string_view name);

// The running executable's path, or the system's error when it cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, patchcore::IoError> executable_path();

// Replaces the running process with `program`, started with `args` after its
// own path. Returns only on failure, with the system's error.
patchcore::IoError exec_replace(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kel::platform
