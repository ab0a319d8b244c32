#include "patchcore/update/apply.hpp"

#include "patchcore/pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "patchcore/file_mode.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/delta.hpp"
#include "patchcore/update/doc_cache.hpp"
#include "patchcore/update/game_lock.hpp"
#include "patchcore/update/preview.hpp"
#include "patchcore/update/repair.hpp"
#include "patchcore/update/resume.hpp"
#include "patchcore/version_ini.hpp"
#include "patchcore/zipio.hpp"

namespace patchcore {

namespace fs = std::filesystem;

void DownloadProgress::operator()(std::uint64_t delta) {
  received = saturating_add(received, delta);
  ctx.report(Progress::Downloading{file, saturating_add(base, std::min(received, size)), total});
}

namespace {

std::optional<std::uint64_t> regular_size(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

Result<bool> package_matches(const fs::path& zip, const ZipRef& patch) {
  auto hash = hash_file(zip);
  if (!hash) return std::unexpected(PatchError(hash.error()));
  return hash->sha256 == patch.sha256 && hash->size == patch.size;
}

// Downloads and checks one package; returns the local ZIP path. With room in
// the resume area the package is kept there under its digest until the update
// succeeds, and an interrupted download of it continues where it stopped; a
// continued download whose digest is wrong is discarded and fetched whole once
// more. Without room it is fetched for this run only.
Result<fs::path> download_package(const UpdateContext& ctx, const Cache& cache, const ResumeStore& store,
                                  const Release& r, std::uint64_t base, std::uint64_t total) {
  const ZipRef& patch = *r.patch;
  ctx.report(Progress::Downloading{patch.name, base, total});
  auto delta = [&](DownloadProgress& progress) { return [&progress](std::uint64_t n) { progress(n); }; };
  const fs::path kept = store.file(patch.sha256);
  if (store.holds(patch.sha256, patch.size)) {
    ctx.report(Progress::Downloading{patch.name, saturating_add(base, patch.size), total});
    return kept;
  }
  auto lease = store.reserve(patch.sha256, patch.size);
  if (!lease) {
    fs::path zip = cache.run_download / (std::to_string(r.cliver) + ".zip");
    DownloadProgress progress{ctx, patch.name, base, patch.size, total};
    PC_TRY(ctx.remote->fetch_to_sized(patch_rel(patch.name), zip, patch.size, delta(progress)));
    ctx.report(Progress::Downloading{patch.name, saturating_add(base, patch.size), total});
    if (!PC_TRY(package_matches(zip, patch))) return std::unexpected(PatchError::hash_mismatch(patch.name));
    return zip;
  }
  const fs::path download = store.package_download(patch.sha256);
  for (int round = 0; round < 2; ++round) {
    DownloadProgress progress{ctx, patch.name, base, patch.size, total};
    // A download an earlier run finished but never checked counts as reused.
    bool reused = regular_size(download) == patch.size;
    if (!reused) {
      reused = PC_TRY(ctx.remote->fetch_resumable(patch_rel(patch.name), download, patch.size, patch.size,
                                                   delta(progress)));
    }
    ctx.report(Progress::Downloading{patch.name, saturating_add(base, patch.size), total});
    if (PC_TRY(package_matches(download, patch))) {
      std::error_code ec;
      fs::rename(download, kept, ec);
      if (ec) return std::unexpected(PatchError(ec));
      return kept;
    }
    std::error_code ignored;
    fs::remove(download, ignored);
    if (!reused) break;
  }
  return std::unexpected(PatchError::hash_mismatch(patch.name));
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
      if (!it->second.same_content(FileEntry{hash->sha256, hash->size})) {
        return std::unexpected(PatchError::hash_mismatch(rel->text));
      }
      // The package's own entry attributes are not trusted for the mode: the
      // signed manifest says which files are programs.
      if (auto moded = apply_mode_below(dir, rel->path, it->second.mode); !moded) {
        return std::unexpected(PatchError(moded.error()));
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

namespace {

// The manifests of the chain's releases, each checked to be its release's.
Result<std::vector<Index>> chain_indexes(const UpdateContext& ctx, const std::vector<Release>& chain) {
  std::vector<Index> out;
  for (const Release& r : chain) {
    Manifest m = PC_TRY(fetch_manifest(ctx, r.cliver));
    if (!(m.version == r.version)) {
      return std::unexpected(PatchError::bad_signature(manifest_rel(r.cliver) + " (versao diferente do " +
                                                       release_rel(r.cliver) + ")"));
    }
    out.push_back(PC_TRY(index_manifest(m)));
  }
  return out;
}

// stage_patches with the chain's manifests already fetched (or fetched here,
// one after each package, when `indexes` is null).
Result<std::optional<std::vector<StagedRelease>>> stage_chain(const UpdateContext& ctx, const Cache& cache,
                                                              const std::vector<Release>& chain,
                                                              const Index& installed, const Index& latest,
                                                              const std::vector<Index>* indexes) {
  const ResumeStore store(cache.root, true, ctx.resume_cap);
  std::uint64_t total = 0;
  for (const Release& r : chain) total = saturating_add(total, r.patch ? r.patch->size : 0);
  std::uint64_t base = 0;
  std::vector<StagedRelease> out;
  std::optional<Index> previous_owned;
  const Index* previous = &installed;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Release& r = chain[i];
    if (!r.patch) return std::unexpected(PatchError::other("release " + std::to_string(r.cliver) + " sem patch"));
    fs::path zip = PC_TRY(download_package(ctx, cache, store, r, base, total));
    fs::path dir = cache.run_staging / std::to_string(r.cliver);
    std::vector<std::string> extracted = PC_TRY(extract_zip(zip, dir, FileFlush::Deferred));
    if (zip.parent_path() == cache.run_download) {
      std::error_code ignored;
      fs::remove(zip, ignored);
    }

    Index fetched;
    if (!indexes) {
      std::vector<Index> one = PC_TRY(chain_indexes(ctx, std::vector<Release>{r}));
      fetched = std::move(one.front());
    }
    const Index& idx = indexes ? (*indexes)[i] : fetched;
    std::vector<Staged> staged = PC_TRY(check_extracted(ctx, dir, extracted, idx));
    if (!complete(ctx, idx, *previous, staged)) return std::optional<std::vector<StagedRelease>>();
    std::vector<SafePath> deleted = PC_TRY(release_deletions(ctx, r, idx, latest));
    out.push_back({std::move(staged), std::move(deleted), r.version, r.cliver});
    base = saturating_add(base, r.patch->size);
    if (indexes) {
      previous = &idx;
    } else {
      previous_owned = std::move(fetched);
      previous = &*previous_owned;
    }
  }
  return std::optional(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<StagedRelease>>> stage_patches(const UpdateContext& ctx, const Cache& cache,
                                                                const std::vector<Release>& chain,
                                                                const Index& installed, const Index& latest) {
  return stage_chain(ctx, cache, chain, installed, latest, nullptr);
}

Result<Version> apply_staged(const UpdateContext& ctx, const std::vector<StagedRelease>& staged,
                             const Manifest& latest) {
  std::uint64_t total = 0;
  for (const StagedRelease& r : staged) total += r.files.size();
  Mover mover(ctx, total);
  PC_TRY(ctx.begin_change());
  for (const StagedRelease& r : staged) {
    for (const SafePath& p : r.deleted) PC_TRY(delete_file(ctx.game_dir, p));
    for (const Staged& s : r.files) PC_TRY(mover.move_in(s));
    PC_TRY(write_version_ini(ctx.game_dir, r.version, r.cliver));
  }
  ctx.report(Progress::Finished{latest.version, latest.cliver});
  return latest.version;
}

namespace {

// The files the releases after `installed` delete that the latest release no
// longer has (none when a release document is missing: without every
// release's list, a deletion could remove a file some release in the gap still
// needs).
Result<std::vector<SafePath>> gather_deletions(const UpdateContext& ctx, const Latest& latest, const Index& index,
                                               std::optional<std::uint32_t> installed,
                                               const std::vector<Release>& releases) {
  std::vector<SafePath> deletions;
  if (!installed || *installed == 0 || *installed >= latest.cliver) return deletions;
  std::unordered_set<std::string> taken;
  for (std::uint64_t n = std::uint64_t(*installed) + 1; n <= latest.cliver; ++n) {
    auto known = std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.cliver == n; });
    Release fetched;
    if (known == releases.end()) {
      auto r = fetch_release(ctx, static_cast<std::uint32_t>(n));
      if (!r && r.error().is(PatchError::Kind::NotFound)) return std::vector<SafePath>();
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
  return deletions;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The deletions that will remove something: regular files that exist.
void preview_deletions(const UpdateContext& ctx, const std::vector<SafePath>& deletions, UpdatePreview& preview) {
  for (const SafePath& p : deletions) {
    if (regular_file(ctx.game_dir / p.path)) preview.remove.push_back(p.text);
  }
}

using BeforeFullFetch = std::function<Result<void>(const FetchPlan&, const std::vector<SafePath>&)>;

Result<Version> apply_files_checked(const UpdateContext& ctx, const Cache& cache,
                                    const std::vector<std::string>& files, InstalledCopies copies,
                                    const Latest& latest, const Index& index, std::optional<std::uint32_t> installed,
                                    const std::vector<Release>& releases, DeltaPlanner* planner,
                                    const BeforeFullFetch& before_fetch) {
  std::vector<SafePath> deletions = PC_TRY(gather_deletions(ctx, latest, index, installed, releases));
  RepairOptions options;
  options.copies = copies;
  if (before_fetch) options.before_fetch = [&](const FetchPlan& plan) { return before_fetch(plan, deletions); };
  options.removed = deletions;
  options.planner = planner;
  RepairReport repaired = PC_TRY(repair_files(ctx, cache, files, index, latest, options));
  if (repaired.repaired.empty()) PC_TRY(ctx.begin_change());
  for (const SafePath& p : deletions) PC_TRY(delete_file(ctx.game_dir, p));
  PC_TRY(write_version_ini(ctx.game_dir, latest.version, latest.cliver));
  ctx.report(Progress::Finished{latest.version, latest.cliver});
  return latest.version;
}

}  // namespace

Result<Version> apply_files(const UpdateContext& ctx, const Cache& cache, const std::vector<std::string>& files,
                            const Latest& latest, const Index& index, std::optional<std::uint32_t> installed,
                            const std::vector<Release>& releases) {
  return apply_files_checked(ctx, cache, files, InstalledCopies::Unknown, latest, index, installed, releases, nullptr,
                             {});
}

namespace {

std::string full_reason(std::optional<std::uint32_t> installed, std::uint32_t latest,
                        const std::vector<Release>& chain, std::uint64_t total) {
  if (!installed) return "nada instalado";
  if (*installed == 0) return "release instalado desconhecido (0)";
  std::uint64_t sum = 0;
  for (const Release& r : chain) sum = saturating_add(sum, r.patch ? r.patch->size : 0);
  const bool costly = !(sum < (std::uint64_t(1) << 63) && 2 * sum < total);
  if (chain.size() == std::uint64_t(latest) - *installed || costly) {
    return "patches somam " + std::to_string(sum) + " bytes ou mais, pelo menos metade dos " +
           std::to_string(total) + " bytes do release";
  }
  return "cadeia de patches interrompida no release " + std::to_string(std::uint64_t(*installed) + chain.size() + 1);
}

// The Patches route's figures: the packages, the files their releases change
// (all staged before the first is applied), and the deletions.
Result<void> preview_chain(const UpdateContext& ctx, const ResumeStore& store, const std::vector<Release>& chain,
                           const Index& installed, const std::vector<Index>& indexes, const Index& latest,
                           UpdatePreview& preview) {
  std::set<std::string> written;
  std::uint64_t staged = 0;
  const Index* previous = &installed;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ZipRef& patch = *chain[i].patch;
    const std::uint64_t held = store.held_bytes(patch.sha256, patch.size);
    preview.releases.push_back(chain[i].cliver);
    preview.download_bytes = saturating_add(preview.download_bytes, patch.size);
    preview.cached_bytes = saturating_add(preview.cached_bytes, held);
    preview.peak_bytes = saturating_add(preview.peak_bytes, on_disk(patch.size - held));
    for (const auto& [path, entry] : indexes[i].entries) {
      if (ctx.untouchable(path.text)) continue;
      auto it = previous->by_path.find(path.text);
      if (it != previous->by_path.end() && it->second == entry) continue;
      staged = saturating_add(staged, on_disk(entry.size));
      if (latest.by_path.contains(path.text)) written.insert(path.text);
    }
    std::vector<SafePath> deleted = PC_TRY(release_deletions(ctx, chain[i], indexes[i], latest));
    for (const SafePath& p : deleted) {
      if (std::find(preview.remove.begin(), preview.remove.end(), p.text) != preview.remove.end()) continue;
      if (regular_file(ctx.game_dir / p.path)) preview.remove.push_back(p.text);
    }
    previous = &indexes[i];
  }
  preview.peak_bytes = saturating_add(preview.peak_bytes, staged);
  preview.write.assign(written.begin(), written.end());
  return {};
}

// Where a path of the game folder lies as seen from the folder itself.
enum class Reach { Own, Linked };

// Whether game_dir/rel is reached through a symbolic link: a link where one
// of its folders belongs, or in its own place. Folders already looked at are
// remembered in `seen`; a missing folder or file is not linked.
Reach reach(const fs::path& game_dir, const SafePath& rel, std::unordered_map<std::string, Reach>& seen) {
  fs::path at = game_dir;
  for (const fs::path& part : rel.path) {
    at /= part;
    auto known = seen.find(at.native());
    if (known != seen.end()) {
      if (known->second == Reach::Linked) return Reach::Linked;
      continue;
    }
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return Reach::Own;
    const Reach here = S_ISLNK(st.st_mode) ? Reach::Linked : Reach::Own;
    if (S_ISDIR(st.st_mode) || here == Reach::Linked) seen.emplace(at.native(), here);
    if (here == Reach::Linked) return Reach::Linked;
  }
  return Reach::Own;
}

// The first file of the release the game folder holds only through a link.
// Placing any file below a linked folder replaces the link by a real folder,
// and the patch route never looks at the files a release leaves unchanged, so
// those would vanish from the game while the update reports success.
std::optional<std::string> first_linked_file(const UpdateContext& ctx, const Index& latest) {
  std::unordered_map<std::string, Reach> seen;
  for (const auto& [path, entry] : latest.entries) {
    if (ctx.untouchable(path.text)) continue;
    if (reach(ctx.game_dir, path, seen) == Reach::Linked) return path.text;
  }
  return std::nullopt;
}

// Every digest the update may still need: its packages and its files.
std::unordered_set<std::string> needed_digests(const std::vector<Release>& chain, const Manifest& manifest) {
  std::unordered_set<std::string> keep;
  for (const Release& r : chain) {
    if (r.patch) keep.insert(r.patch->sha256);
  }
  for (const auto& [key, entry] : manifest.files) keep.insert(entry.sha256);
  return keep;
}

// The files the chain would change, as a full update would fetch them when
// the installation is what its record says, and the files it would remove.
std::pair<std::vector<FetchItem>, std::vector<SafePath>> chain_changes(const UpdateContext& ctx,
                                                                       const Index& installed, const Index& latest) {
  std::vector<FetchItem> changed;
  for (const auto& [path, entry] : latest.entries) {
    if (ctx.untouchable(path.text)) continue;
    auto it = installed.by_path.find(path.text);
    if (it == installed.by_path.end() || !(it->second == entry)) changed.push_back({path, entry});
  }
  std::vector<SafePath> removed;
  for (const auto& [path, entry] : installed.entries) {
    if (!ctx.untouchable(path.text) && !latest.folded.contains(ascii_lower(path.text))) removed.push_back(path);
  }
  return {std::move(changed), std::move(removed)};
}

// The full route over the files a patch chain changes, taken when their
// chunks download fewer bytes than the chain's packages.
struct ChunkRoute {
  std::string reason;
  // The files the chain would change. The others are trusted to be what the
  // installed release's record says, as the chain route trusts them: hashing
  // a large game would cost more than the chunks save.
  std::vector<std::string> files;
};

// The chunk route, when chunks make the download of the files the chain
// changes smaller than the chain's packages; nothing when the chain stays.
Result<std::optional<ChunkRoute>> chunks_beat_chain(const UpdateContext& ctx, DeltaPlanner& planner,
                                                    const std::vector<Release>& chain, const Index& installed,
                                                    const Index& latest) {
  std::uint64_t packages = 0;
  for (const Release& r : chain) packages = saturating_add(packages, r.patch->size);
  auto [changed, removed] = chain_changes(ctx, installed, latest);
  // Only a file of chunk size that changed can make the difference.
  std::uint64_t small = 0;
  bool large = false;
  for (const FetchItem& item : changed) {
    if (item.entry.size >= chunks::kChunkedFileMin) {
      large = true;
    } else {
      small = saturating_add(small, item.entry.size);
    }
  }
  if (!large || small >= packages) return std::nullopt;
  DeltaSet deltas = PC_TRY(planner.plan(changed, removed));
  if (deltas.files.empty()) return std::nullopt;
  const std::uint64_t full = fetch_cost(changed, deltas);
  if (full >= packages) return std::nullopt;
  ChunkRoute route;
  route.reason = "chunks baixam " + std::to_string(full) + " bytes, menos que os " + std::to_string(packages) +
                 " bytes dos patches";
  route.files.reserve(changed.size());
  for (const FetchItem& item : changed) route.files.push_back(item.rel.text);
  return route;
}

// The one sequence behind run_update (cache given) and preview_update (dry
// given: it stops before the first download, with *dry filled in), so a
// preview is always what the run then does.
Result<Version> update_or_preview(const UpdateContext& ctx, const Cache* cache, UpdatePreview* dry) {
  const ResumeStore store(cache ? cache->root : ctx.game_dir / kCacheDirName, true, ctx.resume_cap);
  DeltaPlanner planner(ctx, store);
  auto installed = read_version_ini(ctx.game_dir);
  Latest latest = PC_TRY(fetch_latest_pointer(ctx));
  const std::optional<std::uint32_t> installed_cliver =
      installed ? std::optional(installed->second) : std::nullopt;
  UpdatePreview preview;
  preview.installed = installed_cliver;
  preview.latest = latest.cliver;
  preview.latest_version = latest.version;
  // What the run is about to do: told to the caller and checked against the
  // free disk space; a preview stops here.
  auto announce = [&](const UpdatePreview& p) -> Result<bool> {
    if (dry) {
      *dry = p;
      return false;
    }
    if (ctx.planned) ctx.planned(p);
    PC_TRY(check_disk_space(ctx, p));
    return true;
  };

  if (installed && installed->second >= latest.cliver) {
    // Nothing to do: the newest manifest is only confirmed, from the copy kept
    // by an earlier start when it still passes every check.
    PC_TRY(check_latest_manifest(ctx, latest, dry ? KeepCopy::No : KeepCopy::Yes));
    preview.reason = "instalado " + std::to_string(installed->second) + " >= ultimo " + std::to_string(latest.cliver);
    if (!PC_TRY(announce(preview))) return installed->first;
    ctx.report(Progress::Finished{installed->first, installed->second});
    return installed->first;
  }
  // The copy kept for the installed release is of no use once the game
  // changes, and a run that changes it leaves none of its cache behind.
  if (!dry) KeptManifests(ctx.game_dir).clear();
  Manifest manifest = PC_TRY(fetch_latest_manifest(ctx, latest));
  const std::uint64_t total = manifest_total(manifest);
  std::vector<Release> chain;
  if (installed) chain = PC_TRY(collect_chain(ctx, installed->second, latest.cliver, total));
  Index index = PC_TRY(index_manifest(manifest));
  Plan plan = plan_update(installed_cliver, latest, chain, manifest);

  if (!std::holds_alternative<Plan::Full>(plan.value) && !installed) {
    return std::unexpected(PatchError::other("plano inconsistente"));
  }
  if (std::holds_alternative<Plan::UpToDate>(plan.value)) {
    preview.reason = "o servidor nao tem release mais novo";
    if (!PC_TRY(announce(preview))) return installed->first;
    ctx.report(Progress::Finished{installed->first, installed->second});
    return installed->first;
  }
  if (!dry) store.prune(needed_digests(chain, manifest));
  std::string reason = full_reason(installed_cliver, latest.cliver, chain, total);
  auto* patches = std::get_if<Plan::Patches>(&plan.value);
  std::optional<ChunkRoute> chunked;
  if (patches) {
    if (auto linked = first_linked_file(ctx, index)) {
      // Only the full route looks at every file and fetches what a link hid.
      reason = "arquivo do release atras de um link: " + *linked;
      patches = nullptr;
    }
  }
  if (patches) {
    auto installed_manifest = fetch_manifest(ctx, installed->second);
    std::optional<Index> installed_index;
    if (installed_manifest) {
      installed_index = PC_TRY(index_manifest(*installed_manifest));
      chunked = PC_TRY(chunks_beat_chain(ctx, planner, patches->releases, *installed_index, index));
    }
    if (chunked) {
      reason = chunked->reason;
    } else if (installed_index) {
      std::vector<Index> indexes = PC_TRY(chain_indexes(ctx, patches->releases));
      UpdatePreview p = preview;
      p.route = UpdatePreview::Route::Patches;
      std::uint64_t sum = 0;
      for (const Release& r : patches->releases) sum = saturating_add(sum, r.patch->size);
      p.reason = "patches somam " + std::to_string(sum) + " bytes, menos da metade dos " + std::to_string(total) +
                 " bytes do release";
      PC_TRY(preview_chain(ctx, store, patches->releases, *installed_index, indexes, index, p));
      if (!PC_TRY(announce(p))) return installed->first;
      auto staged = PC_TRY(stage_chain(ctx, *cache, patches->releases, *installed_index, index, &indexes));
      if (staged) return apply_staged(ctx, *staged, manifest);
      for (const Release& r : patches->releases) {
        std::error_code ignored;
        fs::remove_all(cache->run_staging / std::to_string(r.cliver), ignored);
      }
      reason = "cadeia de patches incompleta: um pacote nao traz todos os arquivos do seu release";
    } else if (!installed_manifest.error().is(PatchError::Kind::NotFound)) {
      return std::unexpected(std::move(installed_manifest).error());
    } else {
      reason = "manifesto do release instalado " + std::to_string(installed->second) + " ausente no servidor";
    }
  }
  std::vector<std::string> files;
  InstalledCopies copies = InstalledCopies::Unknown;
  if (chunked) {
    files = std::move(chunked->files);
    copies = InstalledCopies::Outdated;
  } else {
    files.reserve(manifest.files.size());
    for (const auto& [key, entry] : manifest.files) files.push_back(key);
  }
  preview.route = UpdatePreview::Route::Full;
  preview.reason = reason;
  if (dry) {
    std::vector<SafePath> deletions = PC_TRY(gather_deletions(ctx, latest, index, installed_cliver, chain));
    FetchPlan plan;
    plan.check = PC_TRY(find_damaged(ctx, files, index, copies));
    plan.deltas = PC_TRY(planner.plan(plan.check.fetch, deletions));
    preview_fetch(store, plan, preview);
    preview_deletions(ctx, deletions, preview);
    *dry = std::move(preview);
    return latest.version;
  }
  return apply_files_checked(ctx, *cache, files, copies, latest, index, installed_cliver, chain, &planner,
                             [&](const FetchPlan& plan, const std::vector<SafePath>& deletions) -> Result<void> {
                               UpdatePreview p = preview;
                               preview_fetch(store, plan, p);
                               preview_deletions(ctx, deletions, p);
                               PC_TRY(announce(p));
                               return Result<void>();
                             });
}

}  // namespace

Result<UpdatePreview> preview_update(const UpdateContext& ctx) {
  UpdatePreview preview;
  PC_TRY(update_or_preview(ctx, nullptr, &preview));
  return preview;
}

Result<Version> run_update(const UpdateContext& ctx) {
  ctx.report(Progress::Checking{});
  if (ctx.game_running()) return std::unexpected(PatchError::game_running());
  // Held to the end, past the cache's clean-up: a second run must not clear
  // this run's downloads nor move files in beside it.
  GameDirLock lock = PC_TRY(GameDirLock::take(ctx.game_dir));
  PC_TRY(check_cache_dirs(ctx.game_dir));
  Cache cache = Cache::open(ctx.game_dir);
  auto result = update_or_preview(ctx, &cache, nullptr);
  // Downloads survive a failed or interrupted run for the next one to
  // continue; after success nothing in the resume area is needed any more.
  if (result) ResumeStore(cache.root, true).clear();
  // A stop breaks transfers in ways each layer reports in its own words; the
  // run reports the stop.
  if (!result && ctx.stop_requested()) return std::unexpected(PatchError::cancelled());
  return result;
}

}  // namespace patchcore
