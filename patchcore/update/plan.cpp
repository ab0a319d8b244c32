/*
 * Fetches the signed release documents, checks them against each other and decides between a patch
 * chain and a full update. The pointer comes first, since its cliver selects the manifest, and
 * check_belongs then ties the two by version. Fetched manifests are decoded, matched to the
 * requested release and walked for bad paths before callers see them. collect_chain gathers
 * releases under the same cost limit plan_update applies, so a chain it cuts short leads there to
 * a full update. Failures are passed up as they occur.
 */
#include "patchcore/update/plan.hpp"

#include "patchcore/version_ini.hpp"

#include "patchcore/text.hpp"

namespace patchcore {

namespace {

// Below 2^63 a sum can be doubled without wrapping, so both cost checks test this bound before
// they compute twice the sum.
constexpr std::uint64_t kHalfRange = std::uint64_t(1) << 63;

// The one pass behind index_manifest and check_manifest: every key must be a
// safe path, every digest 64 lower-case hex digits, and no two keys may name
// the same file without regard to case; `add` gets each key's normalised text
// with its entry, in key order.
template <class Add>
Result<void> walk_manifest(const Manifest& manifest, std::unordered_set<std::string>& folded, Add add) {
  folded.reserve(manifest.files.size());
  for (const auto& [key, entry] : manifest.files) {
    std::string text = PC_TRY(safe_rel_text(key));
    // A malformed digest is reported as UnsafePath too, under the key that carries it.
    if (!is_sha256_hex(entry.sha256)) return std::unexpected(PatchError::unsafe_path(key));
    // Data/a.txt and data/A.TXT are distinct map keys but one file where case is ignored, so the
    // second is refused.
    if (!folded.insert(ascii_lower(text)).second) return std::unexpected(PatchError::unsafe_path(key));
    add(std::move(text), entry);
  }
  return {};
}

// A package name must be one plain file name below its server folder.
Result<void> check_package_name(const std::string& name) {
  SafePath safe = PC_TRY(safe_rel_path(name));
  // safe_rel_path accepts nested paths, so a name such as sub/x.zip has to be refused here.
  if (safe.text.find('/') != std::string::npos) return std::unexpected(PatchError::unsafe_path(name));
  return {};
}

}  // namespace

std::uint64_t manifest_total(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [path, entry] : manifest.files) total = saturating_add(total, entry.size);
  return total;
}

Result<Latest> fetch_latest_pointer(const UpdateContext& ctx) {
  Latest latest = PC_TRY(fetch_signed<Latest>(ctx, kLatestRel));
  // Installed, it could not be recorded in "version.ini": every later run would
  // take the installation for empty and hash everything again.
  if (latest.cliver > kMaxRecordedCliver) {
    return std::unexpected(PatchError::other("cliver " + std::to_string(latest.cliver) + " acima de " +
                                             std::to_string(kMaxRecordedCliver)));
  }
  // The manifest is later fetched by number, so this field is only compared, never followed: for
  // cliver 12 it must equal manifest_rel(12).
  if (latest.manifest != manifest_rel(latest.cliver)) {
    return std::unexpected(PatchError::bad_signature(std::string(kLatestRel) + " (manifest " + latest.manifest +
                                                     " em vez de " + manifest_rel(latest.cliver) + ")"));
  }
  if (latest.full) PC_TRY(check_package_name(latest.full->name));
  // The full package may lag behind the latest release but not run ahead of it. With cliver 12, a
  // full_cliver of 10 passes if a package is given, while 13 is refused.
  if (latest.full_cliver && (*latest.full_cliver > latest.cliver || !latest.full)) {
    return std::unexpected(PatchError::bad_signature(std::string(kLatestRel) + " (full_cliver sem pacote valido)"));
  }
  return latest;
}

Result<void> check_belongs(const Latest& latest, const Manifest& manifest) {
  if (!(manifest.version == latest.version)) {
    return std::unexpected(PatchError::bad_signature(manifest_rel(latest.cliver) + " (versao diferente do " +
                                                     std::string(kLatestRel) + ")"));
  }
  return {};
}

Result<Manifest> fetch_latest_manifest(const UpdateContext& ctx, const Latest& latest) {
  Manifest manifest = PC_TRY(fetch_manifest(ctx, latest.cliver));
  PC_TRY(check_belongs(latest, manifest));
  return manifest;
}

Result<std::pair<Latest, Manifest>> fetch_latest(const UpdateContext& ctx) {
  Latest latest = PC_TRY(fetch_latest_pointer(ctx));
  Manifest manifest = PC_TRY(fetch_latest_manifest(ctx, latest));
  return std::pair{std::move(latest), std::move(manifest)};
}

Result<Release> fetch_release(const UpdateContext& ctx, std::uint32_t cliver) {
  Release release = PC_TRY(fetch_signed<Release>(ctx, release_rel(cliver)));
  // A signature shows who made the document, not which path it belongs to. Without this check a
  // validly signed release 7 served under the name of release 9 would be accepted as 9.
  if (release.cliver != cliver) {
    return std::unexpected(PatchError::bad_signature(release_rel(cliver) + " (de outro release)"));
  }
  if (release.patch) PC_TRY(check_package_name(release.patch->name));
  // Only the verdict is kept; the deleted paths stay in the release as they were written, not
  // normalised.
  for (const std::string& deleted : release.deleted) PC_TRY(safe_rel_path(deleted));
  return release;
}

Result<Manifest> fetch_manifest(const UpdateContext& ctx, std::uint32_t cliver) {
  FetchedManifest fetched = PC_TRY(fetch_manifest_signed(ctx, cliver));
  return std::move(fetched.manifest);
}

Result<FetchedManifest> fetch_manifest_signed(const UpdateContext& ctx, std::uint32_t cliver) {
  const std::string rel = manifest_rel(cliver);
  auto bytes = PC_TRY(ctx.remote->fetch(rel, [](std::uint64_t) {}));
  SignedPayload signed_payload = PC_TRY(open_signed(bytes, ctx.key, rel));
  Manifest manifest = PC_TRY(decode_manifest(signed_payload.payload, cliver));
  return FetchedManifest{std::move(manifest), std::move(signed_payload)};
}

Result<Manifest> decode_manifest(std::string_view payload, std::uint32_t cliver) {
  Manifest manifest = PC_TRY(decode_payload<Manifest>(payload));
  if (manifest.cliver != cliver) {
    return std::unexpected(PatchError::bad_signature(manifest_rel(cliver) + " (de outro release)"));
  }
  PC_TRY(check_manifest(manifest));
  return manifest;
}

Result<Index> index_manifest(const Manifest& manifest) {
  Index index;
  index.entries.reserve(manifest.files.size());
  index.by_path.reserve(manifest.files.size());
  PC_TRY(walk_manifest(manifest, index.folded, [&](std::string text, const FileEntry& entry) {
    // The map copies the text and the path below is built from it before the last statement moves
    // it away, so the order matters. walk_manifest has already refused duplicates, so the emplace
    // finds no earlier entry.
    index.by_path.emplace(text, entry);
    // The text passed safe_rel_text: its path is the one safe_rel_path builds.
    std::filesystem::path path(text);
    index.entries.emplace_back(SafePath{std::move(text), std::move(path)}, entry);
  }));
  return index;
}

Result<void> check_manifest(const Manifest& manifest) {
  std::unordered_set<std::string> folded;
  return walk_manifest(manifest, folded, [](std::string, const FileEntry&) {});
}

Plan plan_update(std::optional<std::uint32_t> installed, const Latest& latest, const std::vector<Release>& releases,
                 const Manifest& manifest) {
  // An installed release newer than the server's counts as up to date too, so no downgrade is
  // planned.
  if (installed && latest.cliver <= *installed) return {Plan::UpToDate{}};
  auto full = [&] {
    Plan::Full f;
    f.files.reserve(manifest.files.size());
    for (const auto& [key, entry] : manifest.files) f.files.push_back(key);
    return Plan{std::move(f)};
  };
  // The chain must cover each step: going from 10 to 12 takes exactly two releases. The
  // subtraction cannot go below zero, because the first check returned for any installed release
  // at or above the latest. Release 0 is treated like no installation.
  if (!installed || *installed == 0 || releases.size() != std::uint64_t(latest.cliver) - *installed) return full();
  std::uint64_t patch_sum = 0;
  std::uint32_t previous = *installed;
  for (const Release& r : releases) {
    // The count alone does not prove the order, so each release must follow the one before it. The
    // sum is taken in 64 bits so that it cannot wrap at UINT32_MAX.
    if (!r.patch || r.cliver != std::uint64_t(previous) + 1) return full();
    patch_sum = saturating_add(patch_sum, r.patch->size);
    previous = r.cliver;
  }
  std::uint64_t total = manifest_total(manifest);
  // With a total of 1000 bytes, patches adding up to 499 are used, and 500 already means a full
  // update.
  if (patch_sum >= kHalfRange || 2 * patch_sum >= total) return full();
  return {Plan::Patches{releases}};
}

Result<std::vector<Release>> collect_chain(const UpdateContext& ctx, std::uint32_t installed, std::uint32_t latest,
                                           std::uint64_t total) {
  std::vector<Release> chain;
  std::uint64_t sum = 0;
  // The counter is 64 bits wide because a 32-bit one could never exceed UINT32_MAX and end the
  // loop.
  for (std::uint64_t n = std::uint64_t(installed) + 1; n <= UINT32_MAX; ++n) {
    auto release = fetch_release(ctx, static_cast<std::uint32_t>(n));
    if (!release) {
      // A release that is not published ends the chain without an error, while other failures stop
      // the run.
      if (release.error().is(PatchError::Kind::NotFound)) break;
      return std::unexpected(std::move(release).error());
    }
    if (!release->patch) break;
    sum = saturating_add(sum, release->patch->size);
    chain.push_back(std::move(*release));
    // The release that breaks the limit is already in the chain. With a total of 1000 and patches
    // of 300 and 250, the loop goes on after 300 and stops at 550; plan_update then rejects the
    // chain by its sum, or by its count if releases are still lacking.
    if (!(sum < kHalfRange && 2 * sum < total && n < latest)) break;
  }
  return chain;
}

}  // namespace patchcore
