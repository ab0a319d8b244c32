#include "patchcore/update/plan.hpp"

#include "patchcore/version_ini.hpp"

#include "patchcore/text.hpp"

namespace patchcore {

namespace {

constexpr std::uint64_t kHalfRange = std::uint64_t(1) << 63;

// A package name must be one plain file name below its server folder.
Result<void> check_package_name(const std::string& name) {
  SafePath safe = PC_TRY(safe_rel_path(name));
  if (safe.text.find('/') != std::string::npos) return std::unexpected(PatchError::unsafe_path(name));
  return {};
}

}  // namespace

std::uint64_t manifest_total(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [path, entry] : manifest.files) total = saturating_add(total, entry.size);
  return total;
}

Result<std::pair<Latest, Manifest>> fetch_latest(const UpdateContext& ctx) {
  Latest latest = PC_TRY(fetch_signed<Latest>(ctx, kLatestRel));
  // Installed, it could not be recorded in "version.ini": every later run would
  // take the installation for empty and hash everything again.
  if (latest.cliver > kMaxRecordedCliver) {
    return std::unexpected(PatchError::other("cliver " + std::to_string(latest.cliver) + " acima de " +
                                             std::to_string(kMaxRecordedCliver)));
  }
  if (latest.manifest != manifest_rel(latest.cliver)) {
    return std::unexpected(PatchError::bad_signature(std::string(kLatestRel) + " (manifest " + latest.manifest +
                                                     " em vez de " + manifest_rel(latest.cliver) + ")"));
  }
  if (latest.full) PC_TRY(check_package_name(latest.full->name));
  if (latest.full_cliver && (*latest.full_cliver > latest.cliver || !latest.full)) {
    return std::unexpected(PatchError::bad_signature(std::string(kLatestRel) + " (full_cliver sem pacote valido)"));
  }
  Manifest manifest = PC_TRY(fetch_manifest(ctx, latest.cliver));
  if (!(manifest.version == latest.version)) {
    return std::unexpected(PatchError::bad_signature(manifest_rel(latest.cliver) + " (versao diferente do " +
                                                     std::string(kLatestRel) + ")"));
  }
  return std::pair{std::move(latest), std::move(manifest)};
}

Result<Release> fetch_release(const UpdateContext& ctx, std::uint32_t cliver) {
  Release release = PC_TRY(fetch_signed<Release>(ctx, release_rel(cliver)));
  if (release.cliver != cliver) {
    return std::unexpected(PatchError::bad_signature(release_rel(cliver) + " (de outro release)"));
  }
  if (release.patch) PC_TRY(check_package_name(release.patch->name));
  for (const std::string& deleted : release.deleted) PC_TRY(safe_rel_path(deleted));
  return release;
}

Result<Manifest> fetch_manifest(const UpdateContext& ctx, std::uint32_t cliver) {
  Manifest manifest = PC_TRY(fetch_signed<Manifest>(ctx, manifest_rel(cliver)));
  if (manifest.cliver != cliver) {
    return std::unexpected(PatchError::bad_signature(manifest_rel(cliver) + " (de outro release)"));
  }
  PC_TRY(index_manifest(manifest));
  return manifest;
}

Result<Index> index_manifest(const Manifest& manifest) {
  Index index;
  index.entries.reserve(manifest.files.size());
  index.by_path.reserve(manifest.files.size());
  index.folded.reserve(manifest.files.size());
  for (const auto& [key, entry] : manifest.files) {
    SafePath safe = PC_TRY(safe_rel_path(key));
    if (!is_sha256_hex(entry.sha256)) return std::unexpected(PatchError::unsafe_path(key));
    if (!index.folded.insert(ascii_lower(safe.text)).second) return std::unexpected(PatchError::unsafe_path(key));
    index.by_path.emplace(safe.text, entry);
    index.entries.emplace_back(std::move(safe), entry);
  }
  return index;
}

Plan plan_update(std::optional<std::uint32_t> installed, const Latest& latest, const std::vector<Release>& releases,
                 const Manifest& manifest) {
  if (installed && latest.cliver <= *installed) return {Plan::UpToDate{}};
  auto full = [&] {
    Plan::Full f;
    f.files.reserve(manifest.files.size());
    for (const auto& [key, entry] : manifest.files) f.files.push_back(key);
    return Plan{std::move(f)};
  };
  if (!installed || *installed == 0 || releases.size() != std::uint64_t(latest.cliver) - *installed) return full();
  std::uint64_t patch_sum = 0;
  std::uint32_t previous = *installed;
  for (const Release& r : releases) {
    if (!r.patch || r.cliver != std::uint64_t(previous) + 1) return full();
    patch_sum = saturating_add(patch_sum, r.patch->size);
    previous = r.cliver;
  }
  std::uint64_t total = manifest_total(manifest);
  if (patch_sum >= kHalfRange || 2 * patch_sum >= total) return full();
  return {Plan::Patches{releases}};
}

Result<std::vector<Release>> collect_chain(const UpdateContext& ctx, std::uint32_t installed, std::uint32_t latest,
                                           std::uint64_t total) {
  std::vector<Release> chain;
  std::uint64_t sum = 0;
  for (std::uint64_t n = std::uint64_t(installed) + 1; n <= UINT32_MAX; ++n) {
    auto release = fetch_release(ctx, static_cast<std::uint32_t>(n));
    if (!release) {
      if (release.error().is(PatchError::Kind::NotFound)) break;
      return std::unexpected(std::move(release).error());
    }
    if (!release->patch) break;
    sum = saturating_add(sum, release->patch->size);
    chain.push_back(std::move(*release));
    if (!(sum < kHalfRange && 2 * sum < total && n < latest)) break;
  }
  return chain;
}

}  // namespace patchcore
