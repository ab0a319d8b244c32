#include "patchcore/update/apply.hpp"

#include "patchcore/pool.hpp"

#include <algorithm>
#include <unordered_set>

#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/repair.hpp"
#include "patchcore/version_ini.hpp"
#include "patchcore/zipio.hpp"

namespace patchcore {

namespace fs = std::filesystem;

void DownloadProgress::operator()(std::uint64_t delta) {
  received = saturating_add(received, delta);
  ctx.report(Progress::Downloading{file, saturating_add(base, std::min(received, size)), total});
}

namespace {

Result<void> refuse_change(const UpdateContext& ctx) {
  if (ctx.game_running()) return std::unexpected(PatchError::game_running());
  if (ctx.fail_after && *ctx.fail_after == 0) return std::unexpected(PatchError::injected());
  return {};
}

// Downloads and checks one package; returns the local ZIP path.
Result<fs::path> download_package(const UpdateContext& ctx, const Cache& cache, const Release& r, std::uint64_t base,
                                  std::uint64_t total) {
  const ZipRef& patch = *r.patch;
  fs::path zip = cache.run_download / (std::to_string(r.cliver) + ".zip");
  ctx.report(Progress::Downloading{patch.name, base, total});
  DownloadProgress progress{ctx, patch.name, base, patch.size, total};
  PC_TRY(ctx.remote->fetch_to_sized(patch_rel(patch.name), zip, patch.size,
                                    [&progress](std::uint64_t n) { progress(n); }));
  ctx.report(Progress::Downloading{patch.name, saturating_add(base, patch.size), total});
  auto hash = hash_file(zip);
  if (!hash) return std::unexpected(PatchError(hash.error()));
  if (hash->sha256 != patch.sha256 || hash->size != patch.size) {
    return std::unexpected(PatchError::hash_mismatch(patch.name));
  }
  return zip;
}

// Checks every extracted file against the release's manifest, on the pool.
Result<std::vector<Staged>> check_extracted(const UpdateContext& ctx, const fs::path& dir,
                                            const std::vector<std::string>& extracted, const Index& idx) {
  std::vector<std::optional<Result<Staged>>> results(extracted.size());
  parallel_for(extracted.size(), [&](std::size_t i) {
    results[i] = [&]() -> std::optional<Result<Staged>> {
      auto rel = safe_rel_path(extracted[i]);
      if (!rel) return std::unexpected(std::move(rel).error());
      if (ctx.untouchable(rel->text)) return std::nullopt;
      auto it = idx.by_path.find(rel->text);
      if (it == idx.by_path.end()) return std::unexpected(PatchError::hash_mismatch(rel->text));
      fs::path src = dir / rel->path;
      auto hash = hash_file(src);
      if (!hash) return std::unexpected(PatchError(hash.error()));
      if (hash->sha256 != it->second.sha256 || hash->size != it->second.size) {
        return std::unexpected(PatchError::hash_mismatch(rel->text));
      }
      return Staged{std::move(*rel), std::move(src)};
    }();
  });
  std::vector<Staged> staged;
  for (auto& result : results) {
    if (!result) continue;
    if (!*result) return std::unexpected(std::move(*result).error());
    staged.push_back(std::move(**result));
  }
  return staged;
}

// Whether every file of the release is either unchanged since the previous
// release or brought by this package.
bool complete(const UpdateContext& ctx, const Index& idx, const Index& previous, const std::vector<Staged>& staged) {
  std::unordered_set<std::string> brought;
  for (const Staged& s : staged) brought.insert(s.rel.text);
  for (const auto& [path, entry] : idx.entries) {
    if (ctx.untouchable(path.text)) continue;
    auto it = previous.by_path.find(path.text);
    if (it != previous.by_path.end() && it->second == entry) continue;
    if (!brought.contains(path.text)) return false;
  }
  return true;
}

Result<std::vector<SafePath>> release_deletions(const UpdateContext& ctx, const Release& r, const Index& idx,
                                                const Index& latest) {
  std::vector<SafePath> deleted;
  for (const std::string& text : r.deleted) {
    SafePath p = PC_TRY(safe_rel_path(text));
    std::string folded = ascii_lower(p.text);
    if (ctx.untouchable(p.text) || idx.folded.contains(folded) || latest.folded.contains(folded)) continue;
    deleted.push_back(std::move(p));
  }
  return deleted;
}

}  // namespace

Result<std::optional<std::vector<StagedRelease>>> stage_patches(const UpdateContext& ctx, const Cache& cache,
                                                                const std::vector<Release>& chain,
                                                                const Index& installed, const Index& latest) {
  std::uint64_t total = 0;
  for (const Release& r : chain) total = saturating_add(total, r.patch ? r.patch->size : 0);
  std::uint64_t base = 0;
  std::vector<StagedRelease> out;
  std::optional<Index> previous_owned;
  const Index* previous = &installed;
  for (const Release& r : chain) {
    if (!r.patch) return std::unexpected(PatchError::other("release " + std::to_string(r.cliver) + " sem patch"));
    fs::path zip = PC_TRY(download_package(ctx, cache, r, base, total));
    fs::path dir = cache.run_staging / std::to_string(r.cliver);
    std::vector<std::string> extracted = PC_TRY(extract_zip(zip, dir));
    std::error_code ignored;
    fs::remove(zip, ignored);

    Manifest m = PC_TRY(fetch_manifest(ctx, r.cliver));
    if (!(m.version == r.version)) return std::unexpected(PatchError::bad_signature());
    Index idx = PC_TRY(index_manifest(m));
    std::vector<Staged> staged = PC_TRY(check_extracted(ctx, dir, extracted, idx));
    if (!complete(ctx, idx, *previous, staged)) return std::optional<std::vector<StagedRelease>>();
    std::vector<SafePath> deleted = PC_TRY(release_deletions(ctx, r, idx, latest));
    out.push_back({std::move(staged), std::move(deleted), r.version, r.cliver});
    base = saturating_add(base, r.patch->size);
    previous_owned = std::move(idx);
    previous = &*previous_owned;
  }
  return std::optional(std::move(out));
}

Result<Version> apply_staged(const UpdateContext& ctx, const std::vector<StagedRelease>& staged,
                             const Manifest& latest) {
  std::uint64_t total = 0;
  for (const StagedRelease& r : staged) total += r.files.size();
  Mover mover(ctx, total);
  PC_TRY(refuse_change(ctx));
  for (const StagedRelease& r : staged) {
    for (const SafePath& p : r.deleted) PC_TRY(delete_file(ctx.game_dir, p));
    for (const Staged& s : r.files) PC_TRY(mover.move_in(s));
    PC_TRY(write_version_ini(ctx.game_dir, r.version, r.cliver));
  }
  ctx.report(Progress::Finished{latest.version, latest.cliver});
  return latest.version;
}

Result<Version> apply_files(const UpdateContext& ctx, const Cache& cache, const std::vector<std::string>& files,
                            const Latest& latest, const Index& index, std::optional<std::uint32_t> installed,
                            const std::vector<Release>& releases) {
  std::vector<SafePath> deletions;
  if (installed && *installed > 0 && *installed < latest.cliver) {
    std::unordered_set<std::string> taken;
    for (std::uint64_t n = std::uint64_t(*installed) + 1; n <= latest.cliver; ++n) {
      auto known = std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.cliver == n; });
      Release fetched;
      if (known == releases.end()) {
        auto r = fetch_release(ctx, static_cast<std::uint32_t>(n));
        if (!r && r.error().is(PatchError::Kind::NotFound)) {
          // Without every release's list, a deletion could remove a file some
          // release in the gap still needs: delete nothing this time.
          deletions.clear();
          break;
        }
        if (!r) return std::unexpected(std::move(r).error());
        fetched = std::move(*r);
      }
      const Release& release = known == releases.end() ? fetched : *known;
      for (const std::string& text : release.deleted) {
        SafePath p = PC_TRY(safe_rel_path(text));
        std::string folded = ascii_lower(p.text);
        if (ctx.untouchable(p.text) || index.folded.contains(folded) || !taken.insert(folded).second) continue;
        deletions.push_back(std::move(p));
      }
    }
  }
  RepairReport repaired = PC_TRY(repair_files(ctx, cache, files, index, latest));
  if (repaired.repaired.empty()) PC_TRY(refuse_change(ctx));
  for (const SafePath& p : deletions) PC_TRY(delete_file(ctx.game_dir, p));
  PC_TRY(write_version_ini(ctx.game_dir, latest.version, latest.cliver));
  ctx.report(Progress::Finished{latest.version, latest.cliver});
  return latest.version;
}

namespace {

// Everything of run_update after the cache is open.
Result<Version> update_with_cache(const UpdateContext& ctx, const Cache& cache) {
  auto installed = read_version_ini(ctx.game_dir);
  auto [latest, manifest] = PC_TRY(fetch_latest(ctx));
  if (installed && installed->second >= latest.cliver) {
    ctx.report(Progress::Finished{installed->first, installed->second});
    return installed->first;
  }
  std::vector<Release> chain;
  if (installed) chain = PC_TRY(collect_chain(ctx, installed->second, latest.cliver, manifest_total(manifest)));
  Index index = PC_TRY(index_manifest(manifest));
  Plan plan = plan_update(installed ? std::optional(installed->second) : std::nullopt, latest, chain, manifest);

  if (!std::holds_alternative<Plan::Full>(plan.value) && !installed) {
    return std::unexpected(PatchError::other("plano inconsistente"));
  }
  if (std::holds_alternative<Plan::UpToDate>(plan.value)) {
    ctx.report(Progress::Finished{installed->first, installed->second});
    return installed->first;
  }
  if (auto* patches = std::get_if<Plan::Patches>(&plan.value)) {
    auto installed_manifest = fetch_manifest(ctx, installed->second);
    if (installed_manifest) {
      Index installed_index = PC_TRY(index_manifest(*installed_manifest));
      auto staged = PC_TRY(stage_patches(ctx, cache, patches->releases, installed_index, index));
      if (staged) return apply_staged(ctx, *staged, manifest);
      for (const Release& r : patches->releases) {
        std::error_code ignored;
        fs::remove_all(cache.run_staging / std::to_string(r.cliver), ignored);
      }
    } else if (!installed_manifest.error().is(PatchError::Kind::NotFound)) {
      return std::unexpected(std::move(installed_manifest).error());
    }
  }
  std::vector<std::string> files;
  files.reserve(manifest.files.size());
  for (const auto& [key, entry] : manifest.files) files.push_back(key);
  return apply_files(ctx, cache, files, latest, index, installed ? std::optional(installed->second) : std::nullopt,
                     chain);
}

}  // namespace

Result<Version> run_update(const UpdateContext& ctx) {
  ctx.report(Progress::Checking{});
  if (ctx.game_running()) return std::unexpected(PatchError::game_running());
  PC_TRY(check_cache_dirs(ctx.game_dir));
  Cache cache = Cache::open(ctx.game_dir);
  return update_with_cache(ctx, cache);
}

}  // namespace patchcore
