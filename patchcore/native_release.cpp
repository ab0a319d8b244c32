/*
 * Decodes and encodes the index of a native build, and decides whether it may be used. Decoding
 * settles only the shape and types of the members; validate_artifact then judges their values, and
 * follows compares the index with the installed one. The three steps are separate, so a caller
 * needs each of them.
 */
#include "patchcore/native_release.hpp"

#include <algorithm>
#include <array>

#include "patchcore/paths.hpp"

namespace patchcore {

namespace {

// Must stay in step with from_json and to_json: a member written but not listed here would make
// decoding refuse the document.
constexpr std::array<std::string_view, 5> kMembers = {"schema", "platform", "revision", "version", "package"};

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

json::Decoded<NativeRelease> NativeRelease::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct NativeRelease"));
  // Runs after the object check, because it.key() throws for iterators of other JSON types, and
  // before decoding, so an unknown member is reported ahead of a missing one.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::find(kMembers.begin(), kMembers.end(), it.key()) == kMembers.end()) {
      return std::unexpected("unknown field `" + it.key() + "`");
    }
  }
  NativeRelease r;
  r.schema = PC_TRY(obj.required("schema", json::decode_u32));
  r.platform = PC_TRY(obj.required("platform", json::decode_string));
  r.revision = PC_TRY(obj.required("revision", json::decode_u64));
  r.version = PC_TRY(obj.required("version", decode_version));
  r.package = PC_TRY(obj.required("package", ZipRef::from_json));
  return r;
}

json::Value NativeRelease::to_json() const {
  return {{"schema", schema},
          {"platform", platform},
          {"revision", revision},
          {"version", version.to_string()},
          {"package", package.to_json()}};
}

std::expected<void, std::string> validate_artifact(const NativeRelease& index, std::string_view platform,
                                                   std::string_view name_prefix, std::uint64_t max_size) {
  const ZipRef& package = index.package;
  // Both size limits are inclusive, and a failure of any condition gives the same text.
  bool ok = index.schema == 1 && index.platform == platform && package.size >= 1 && package.size <= max_size &&
            index.revision != 0 && is_hex_digest(package.sha256) && package.name.starts_with(name_prefix) &&
            package.name.ends_with(".zip") && safe_rel_path(package.name).has_value();
  if (!ok) return std::unexpected(std::string(kIncompatibleIndexText));
  return {};
}

std::expected<void, std::string> validate_launcher(const NativeRelease& index) {
  return validate_artifact(index, kLauncherPlatform, kLauncherPackagesPrefix, kLauncherPackageMaxBytes);
}

std::expected<void, std::string> follows(const NativeRelease& next, const NativeRelease& installed) {
  // With revision 7 installed, 8 passes even if its version is lower, 7 passes only with equal
  // schema, version and package, and 6 fails.
  bool same_publication = next.revision == installed.revision && next.schema == installed.schema &&
                          next.version == installed.version && next.package == installed.package;
  if (next.platform == installed.platform && (next.revision > installed.revision || same_publication)) return {};
  return std::unexpected(std::string(kOlderIndexText));
}

}  // namespace patchcore
