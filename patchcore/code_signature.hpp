#pragma once
// The code signature of an application bundle: "Contents/_CodeSignature/
// CodeResources" lists every file of the bundle with its SHA-256 and every
// symbolic link with its target, and is itself a signed document. A bundle is
// intact when its files are exactly the listed ones, unchanged, its links stay
// inside it, and every bundle nested in it is intact too.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "patchcore/json.hpp"
#include "patchcore/sign.hpp"

namespace patchcore {

// The listing's place inside a bundle.
inline constexpr std::string_view kCodeResourcesPath = "Contents/_CodeSignature/CodeResources";

// The signed listing: relative paths ("/"-separated) to lower-case SHA-256 hex
// digits, and links to their target text. Unknown members are refused.
struct CodeResources {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;

  bool operator==(const CodeResources&) const = default;
  static json::Decoded<CodeResources> from_json(const json::Value& v);
  json::Value to_json() const;
};

// Lists what `bundle` holds now: every regular file but its own listing, and
// every link. Fails on anything else (a device, a socket), on a link whose
// target leaves the bundle, and on read errors.
[[nodiscard]] std::expected<CodeResources, std::string> scan_bundle(const std::filesystem::path& bundle);

// Checks `bundle` against its signed listing (opened with `key`), then every
// nested bundle (a folder named "*.app", "*.framework", "*.bundle", "*.plugin",
// "*.appex" or "*.xpc" inside it) against its own. The error names the first
// difference found.
[[nodiscard]] std::expected<void, std::string> verify_bundle(const std::filesystem::path& bundle,
                                                             const VerifyingKey& key);

// Writes the signed listing of `bundle` as it is now, nested bundles first.
[[nodiscard]] std::expected<void, std::string> sign_bundle(const std::filesystem::path& bundle,
                                                           const SigningKey& key);

}  // namespace patchcore
