#pragma once
// Update planning: what the server offers, what is installed, and whether to
// apply a chain of patch packages or bring files up to date one by one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/update/context.hpp"

namespace patchcore {

// A validated, searchable manifest.
struct Index {
  std::vector<std::pair<SafePath, FileEntry>> entries;  // in the manifest's key order
  std::unordered_map<std::string, FileEntry> by_path;  // normalised path text -> entry
  std::unordered_set<std::string> folded;              // normalised texts, ASCII lower case
};

// The outcome of plan_update.
struct Plan {
  struct UpToDate {};
  struct Patches {
    std::vector<Release> releases;  // ascending cliver
  };
  struct Full {
    std::vector<std::string> files;  // every manifest key, in key order
  };
  std::variant<UpToDate, Patches, Full> value;
};

// Sums that stop at the largest u64 instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint64_t manifest_total(const Manifest& manifest);

// Fetches a whole server document, no larger than its kind may be, and opens
// it as a signed T.
template <class T>
[[nodiscard]] Result<T> fetch_signed(const UpdateContext& ctx, std::string_view rel) {
  auto bytes = PC_TRY(ctx.remote->fetch_limited(rel, max_document_bytes(rel), [](std::uint64_t) {}));
  return open_json<T>(bytes, ctx.key, rel);
}

// "latest.json" and the manifest it names, both checked to belong together:
// fetch_latest_pointer, then fetch_latest_manifest.
[[nodiscard]] Result<std::pair<Latest, Manifest>> fetch_latest(const UpdateContext& ctx);
// "latest.json" alone with its own checks (the release number's bound, the
// manifest name, the full package).
[[nodiscard]] Result<Latest> fetch_latest_pointer(const UpdateContext& ctx);
// The manifest `latest` names (fetch_manifest), checked to belong to it.
[[nodiscard]] Result<Manifest> fetch_latest_manifest(const UpdateContext& ctx, const Latest& latest);
// BadSignature unless `manifest` has the version of `latest`.
[[nodiscard]] Result<void> check_belongs(const Latest& latest, const Manifest& manifest);
// "releases/{n}.json", checked to be release n with safe package and deleted paths.
[[nodiscard]] Result<Release> fetch_release(const UpdateContext& ctx, std::uint32_t cliver);
// "manifests/{n}.json", checked to be release n and to index cleanly.
[[nodiscard]] Result<Manifest> fetch_manifest(const UpdateContext& ctx, std::uint32_t cliver);
// A fetched manifest with the signed payload it was read from.
struct FetchedManifest {
  Manifest manifest;
  SignedPayload signed_payload;
};
// fetch_manifest that also hands back the signed payload, to keep a copy.
[[nodiscard]] Result<FetchedManifest> fetch_manifest_signed(const UpdateContext& ctx, std::uint32_t cliver);
// The checks of fetch_manifest on a manifest payload whose signature is
// already checked: decoded, release `cliver`'s, indexing cleanly.
[[nodiscard]] Result<Manifest> decode_manifest(std::string_view payload, std::uint32_t cliver);
// Validates every path and digest of a manifest; two keys naming the same file
// without regard to case are UnsafePath.
[[nodiscard]] Result<Index> index_manifest(const Manifest& manifest);
// The checks of index_manifest (the same error for the same manifest) without
// building the index.
[[nodiscard]] Result<void> check_manifest(const Manifest& manifest);

// Chooses between nothing, a patch chain and a full update; a chain is used only
// while it costs strictly less than half of the whole release.
Plan plan_update(std::optional<std::uint32_t> installed, const Latest& latest, const std::vector<Release>& releases,
                 const Manifest& manifest);

// Fetches release documents installed+1, installed+2, … while they carry a
// patch and the chain stays cheaper than half of `total`.
[[nodiscard]] Result<std::vector<Release>> collect_chain(const UpdateContext& ctx, std::uint32_t installed,
                                                         std::uint32_t latest, std::uint64_t total);

}  // namespace patchcore
