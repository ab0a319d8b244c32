#pragma once
// What the launcher asks of the operating system about application bundles: a
// value of a bundle's Info.plist, the bundle's code signature and the atomic
// exchange of two directory entries. Only this layer knows how the platform
// answers (libplist, the signed CodeResources listing, renameat2).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/sign.hpp"

namespace kel::platform {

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

}  // namespace kel::platform
