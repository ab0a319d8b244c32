#pragma once
// The signed index that announces a native build of the launcher: platform,
// publication counter, version and the ZIP package that carries the bundle.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "patchcore/json.hpp"
#include "patchcore/release.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

// The platform tag of the launcher application's own builds.
inline constexpr std::string_view kLauncherPlatform = "macos-arm64-launcher";
// The largest launcher package an index may announce (256 MiB).
inline constexpr std::uint64_t kLauncherPackageMaxBytes = 268'435'456;
// The largest index document, on the server and as the accepted copy.
inline constexpr std::size_t kNativeIndexMaxBytes = 65'536;

// The payload of a native release index. Decoding refuses members it does not know.
struct NativeRelease {
  std::uint32_t schema = 1;
  std::string platform;
  std::uint64_t revision = 0;
  Version version;
  ZipRef package;

  bool operator==(const NativeRelease&) const = default;
  static json::Decoded<NativeRelease> from_json(const json::Value& v);
  json::Value to_json() const;
};

// Shown for an index that is not an acceptable artifact.
inline constexpr std::string_view kIncompatibleIndexText = "Índice de atualização macOS incompatível.";
// Shown when an index may not replace the one already installed.
inline constexpr std::string_view kOlderIndexText =
    "O índice macOS é anterior ou conflitante com a versão já instalada.";

// Accepts the index as an artifact of `platform` whose package lies below
// `name_prefix`, ends in ".zip", is a safe relative path and holds 1 to
// `max_size` bytes, with a non-zero revision and a 64-digit hex digest.
// Fails with kIncompatibleIndexText.
[[nodiscard]] std::expected<void, std::string> validate_artifact(const NativeRelease& index, std::string_view platform,
                                                                 std::string_view name_prefix, std::uint64_t max_size);
// validate_artifact with the launcher application's rule.
[[nodiscard]] std::expected<void, std::string> validate_launcher(const NativeRelease& index);
// Accepts `next` after `installed`: same platform and a higher revision, or the
// same publication seen again. Fails with kOlderIndexText.
[[nodiscard]] std::expected<void, std::string> follows(const NativeRelease& next, const NativeRelease& installed);

}  // namespace patchcore
