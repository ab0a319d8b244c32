#include "patchcore/update/apply.hpp"

#include "patchcore/pool.hpp"

#include <algorithm>
#include <set>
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
#include "patchcore/update/route.hpp"
#include "patchcore/version_ini.hpp"
#include "patchcore/zipio.hpp"

namespace patchcore {

namespace fs = std::filesystem;

// Both the clamp and the saturation keep the bar within this package's share: with base 300 and
// size 100, 120 received bytes report 400, not 420, so the next package, starting at base 400,
// never makes the figure jump back.
void DownloadProgress::operator()(std::uint64_t delta) {
  received = saturating_add(received, delta);
  ctx.report(Progress::Downloading{file, saturating_add(base, std::min(received, size)), total});
}

namespace {

// Uses symlink_status, so a link to a file has no size here. Missing paths and errors also give
// nullopt, which compares unequal to any expected size and so reads as "not there yet" in
// download_package.
std::optional<std::uint64_t> regular_size(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// A wrong digest or size is the value false, while an error means the file could not be hashed.
// download_package depends on the difference: it may discard and refetch on false but gives up at
// once on an error.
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
  // A package already held costs no transfer, but its full size is still reported so that the
  // chain's progress moves on as if it had been downloaded.
  if (store.holds(patch.sha256, patch.size)) {
    ctx.report(Progress::Downloading{patch.name, saturating_add(base, patch.size), total});
    return kept;
  }
  // The lease stays in scope until the function returns, so the reservation covers both download
  // rounds and the rename below.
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
  // The second round runs only if the first one built on bytes from an earlier run, since those
  // may be what spoiled the digest. Each round gets a new DownloadProgress, so received restarts
  // at 0 and a refetch is not counted on top of the discarded bytes.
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
      // The final name is given only after the digest matched, so a partial or unchecked download
      // stays under its separate download name.
      fs::rename(download, kept, ec);
      if (ec) return std::unexpected(PatchError(ec));
      return kept;
    }
    std::error_code ignored;
    fs::remove(download, ignored);
    // These bytes all came from this run, so the server's copy itself does not match and fetching
    // it again would not help.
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
  // Only files already verified by check_extracted are in staged, so a path found here has the
  // right content. Example: if the release changes a and b against the previous manifest and the
  // package brings only a, the result is false because of b.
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

// Paths are compared in lower case, so a listed "Data/A.txt" is kept when the release or the
// latest one has "data/a.txt"; on a file system that ignores case, deleting it would remove the
// live file. Sparing what the latest release has also avoids deleting a file that a later step of
// the chain needs. An unsafe path fails the whole call instead of being skipped.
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
  // The total is fixed before the first download, so progress is measured against the whole chain.
  // A release without a patch adds 0 here and is rejected in the loop.
  for (const Release& r : chain) total = saturating_add(total, r.patch ? r.patch->size : 0);
  std::uint64_t base = 0;
  std::vector<StagedRelease> out;
  std::optional<Index> previous_owned;
  // Points to the manifest the current package is compared with: the installed one first, then
  // that of the release just staged. The first package must therefore cover the changes from
  // installed to the first release, the second those from first to second.
  const Index* previous = &installed;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Release& r = chain[i];
    if (!r.patch) return std::unexpected(PatchError::other("release " + std::to_string(r.cliver) + " sem patch"));
    fs::path zip = PC_TRY(download_package(ctx, cache, store, r, base, total));
    fs::path dir = cache.run_staging / std::to_string(r.cliver);
    std::vector<std::string> extracted = PC_TRY(extract_zip(zip, dir, FileFlush::Deferred));
    // Only a package fetched for this run alone is deleted after extraction, to free its space
    // early. One kept in the resume area has another parent folder and stays for a later run in
    // case this one fails.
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
    // An empty optional, not an error: the package is valid but not enough to build the release.
    // Nothing in the game directory has changed yet, so the caller can still take the Full route.
    if (!complete(ctx, idx, *previous, staged)) return std::optional<std::vector<StagedRelease>>();
    std::vector<SafePath> deleted = PC_TRY(release_deletions(ctx, r, idx, latest));
    out.push_back({std::move(staged), std::move(deleted), r.version, r.cliver});
    base = saturating_add(base, r.patch->size);
    if (indexes) {
      previous = &idx;
    } else {
      // fetched dies at the end of this iteration, so it is moved into storage that outlives it.
      // idx refers to fetched and must not be used after this point.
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
  // Without a known installed release there is no gap to walk. Zero counts as unknown, and an
  // installed release at or above the latest has nothing after it.
  if (!installed || *installed == 0 || *installed >= latest.cliver) return deletions;
  std::unordered_set<std::string> taken;
  // With release 5 installed and 8 the latest, this visits 6, 7 and 8. The 64-bit counter lets the
  // loop end even when latest.cliver is the largest 32-bit value, where a 32-bit counter would
  // wrap to 0.
  for (std::uint64_t n = std::uint64_t(*installed) + 1; n <= latest.cliver; ++n) {
    auto known = std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.cliver == n; });
    Release fetched;
    if (known == releases.end()) {
      auto r = fetch_release(ctx, static_cast<std::uint32_t>(n));
      // Drops the deletions gathered so far too. Leaving stale files behind is harmless to the
      // update, so only a missing release is tolerated this way; other errors stop it.
      if (!r && r.error().is(PatchError::Kind::NotFound)) return std::vector<SafePath>();
      if (!r) return std::unexpected(std::move(r).error());
      fetched = std::move(*r);
    }
    const Release& release = known == releases.end() ? fetched : *known;
    for (const std::string& text : release.deleted) {
      SafePath p = PC_TRY(safe_rel_path(text));
      std::string folded = ascii_lower(p.text);
      // insert fails for a path an earlier release in the gap already listed, ignoring case, so
      // each file is planned for deletion once.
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

// Explains why the Full route was chosen. It assumes installed is below latest; update_or_preview
// returns earlier otherwise.
std::string full_reason(std::optional<std::uint32_t> installed, std::uint32_t latest,
                        const std::vector<Release>& chain, std::uint64_t total) {
  if (!installed) return "nada instalado";
  if (*installed == 0) return "release instalado desconhecido (0)";
  std::uint64_t sum = 0;
  for (const Release& r : chain) sum = saturating_add(sum, r.patch ? r.patch->size : 0);
  // Patches pay off only below half the release size: for a total of 1000, a sum of 499 is cheap
  // and 500 is costly. The 2^63 bound is tested first because doubling a larger sum would overflow
  // and could look small.
  const bool costly = !(sum < (std::uint64_t(1) << 63) && 2 * sum < total);
  if (chain.size() == std::uint64_t(latest) - *installed || costly) {
    return "patches somam " + std::to_string(sum) + " bytes ou mais, pelo menos metade dos " +
           std::to_string(total) + " bytes do release";
  }
  // The chain holds consecutive releases after the installed one, so its length gives the first
  // gap: installed 5 with two releases collected (6 and 7) names release 8.
  return "cadeia de patches interrompida no release " + std::to_string(std::uint64_t(*installed) + chain.size() + 1);
}

// The Patches route's figures: the packages, the files their releases change
// (all staged before the first is applied), and the deletions.
Result<void> preview_chain(const UpdateContext& ctx, const ResumeStore& store, const std::vector<Release>& chain,
                           const Index& installed, const std::vector<Index>& indexes, const Index& latest,
                           UpdatePreview& preview) {
  std::set<std::string> written;
  // A file changed by two releases is counted twice, since both copies sit in staging together.
  // written is a set, so the same file appears once in the list of paths to write.
  std::uint64_t staged = 0;
  const Index* previous = &installed;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Each release must have a patch here, and held must not exceed patch.size, or the unsigned
    // subtraction below would wrap.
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
      // A file that a middle release changes but the latest no longer has still needs staging
      // space, though it is not listed as written because it does not last.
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

// Every digest the update may still need: its packages and its files.
std::unordered_set<std::string> needed_digests(const std::vector<Release>& chain, const Manifest& manifest) {
  std::unordered_set<std::string> keep;
  for (const Release& r : chain) {
    if (r.patch) keep.insert(r.patch->sha256);
  }
  for (const auto& [key, entry] : manifest.files) keep.insert(entry.sha256);
  return keep;
}

using InstalledRelease = std::pair<Version, std::uint32_t>;

// What the steps of one update_or_preview share.
struct UpdateRun {
  const UpdateContext& ctx;
  const Cache* cache;  // null for a preview
  UpdatePreview* dry;  // set for a preview: filled in where the run stops
  const ResumeStore& store;
  DeltaPlanner& planner;
  UpdatePreview preview;  // the releases on both sides, which every route reports

  // What the run is about to do: told to the caller and checked against the
  // free disk space. False for a preview, which stops here with it.
  Result<bool> announce(const UpdatePreview& p) const {
    if (dry) {
      *dry = p;
      return false;
    }
    if (ctx.planned) ctx.planned(p);
    PC_TRY(check_disk_space(ctx, p));
    return true;
  }
};

// The release the server offers and the way to it from the installed one.
struct Target {
  Latest latest;
  Manifest manifest;
  std::uint64_t total = 0;     // bytes of the release's files
  std::vector<Release> chain;  // the releases after the installed one
  Index index;
  Plan plan;
};

Result<Target> fetch_target(const UpdateContext& ctx, Latest latest, std::optional<std::uint32_t> installed) {
  Target t;
  t.latest = std::move(latest);
  t.manifest = PC_TRY(fetch_latest_manifest(ctx, t.latest));
  t.total = manifest_total(t.manifest);
  if (installed) t.chain = PC_TRY(collect_chain(ctx, *installed, t.latest.cliver, t.total));
  t.index = PC_TRY(index_manifest(t.manifest));
  t.plan = plan_update(installed, t.latest, t.chain, t.manifest);
  return t;
}

// Ends a run that changes nothing: the installed release stays.
Result<Version> keep_installed(const UpdateRun& run, const InstalledRelease& installed, std::string reason) {
  UpdatePreview p = run.preview;
  p.reason = std::move(reason);
  if (!PC_TRY(run.announce(p))) return installed.first;
  run.ctx.report(Progress::Finished{installed.first, installed.second});
  return installed.first;
}

// Why the full route runs, and over which files.
struct FullRoute {
  std::string reason;
  std::optional<ChunkRoute> chunked;  // set: only the files the chain changes, unread
};

// Previews, announces, stages and applies the patch chain `chain`. Nothing
// when a package turns out not to bring every file of its release: the full
// route follows, `full` saying so.
Result<std::optional<Version>> run_chain(const UpdateRun& run, const Target& target,
                                         const InstalledRelease& installed, const std::vector<Release>& chain,
                                         const Index& installed_index, FullRoute& full) {
  const UpdateContext& ctx = run.ctx;
  std::vector<Index> indexes = PC_TRY(chain_indexes(ctx, chain));
  UpdatePreview p = run.preview;
  p.route = UpdatePreview::Route::Patches;
  std::uint64_t sum = 0;
  for (const Release& r : chain) sum = saturating_add(sum, r.patch->size);
  p.reason = "patches somam " + std::to_string(sum) + " bytes, menos da metade dos " + std::to_string(target.total) +
             " bytes do release";
  PC_TRY(preview_chain(ctx, run.store, chain, installed_index, indexes, target.index, p));
  if (!PC_TRY(run.announce(p))) return installed.first;
  auto staged = PC_TRY(stage_chain(ctx, *run.cache, chain, installed_index, target.index, &indexes));
  if (staged) return PC_TRY(apply_staged(ctx, *staged, target.manifest));
  for (const Release& r : chain) {
    std::error_code ignored;
    fs::remove_all(run.cache->run_staging / std::to_string(r.cliver), ignored);
  }
  full.reason = "cadeia de patches incompleta: um pacote nao traz todos os arquivos do seu release";
  return std::nullopt;
}

// The patch route the plan chose, when it can run: the version the run ends
// with (the installed one for a preview). Nothing when the full route runs
// instead, `full` saying why (and over which files when chunks beat the chain).
Result<std::optional<Version>> try_patches(const UpdateRun& run, const Target& target,
                                           const InstalledRelease& installed, const Plan::Patches& patches,
                                           FullRoute& full) {
  const UpdateContext& ctx = run.ctx;
  if (auto linked = first_linked_file(ctx, target.index)) {
    // Only the full route looks at every file and fetches what a link hid.
    full.reason = "arquivo do release atras de um link: " + *linked;
    return std::nullopt;
  }
  auto installed_manifest = fetch_manifest(ctx, installed.second);
  if (!installed_manifest) {
    if (!installed_manifest.error().is(PatchError::Kind::NotFound)) {
      return std::unexpected(std::move(installed_manifest).error());
    }
    full.reason = "manifesto do release instalado " + std::to_string(installed.second) + " ausente no servidor";
    return std::nullopt;
  }
  const Index installed_index = PC_TRY(index_manifest(*installed_manifest));
  full.chunked = PC_TRY(chunks_beat_chain(ctx, run.planner, patches.releases, installed_index, target.index));
  if (full.chunked) {
    full.reason = full.chunked->reason;
    return std::nullopt;
  }
  return run_chain(run, target, installed, patches.releases, installed_index, full);
}

// The full route: every file of the release checked and those that differ
// fetched, or, when chunks beat the chain, the files the chain changes
// fetched without being read first. A preview stops before the first download.
Result<Version> run_full(const UpdateRun& run, const Target& target, std::optional<std::uint32_t> installed,
                         FullRoute full) {
  const UpdateContext& ctx = run.ctx;
  std::vector<std::string> files;
  InstalledCopies copies = InstalledCopies::Unknown;
  if (full.chunked) {
    files = std::move(full.chunked->files);
    copies = InstalledCopies::Outdated;
  } else {
    files.reserve(target.manifest.files.size());
    for (const auto& [key, entry] : target.manifest.files) files.push_back(key);
  }
  UpdatePreview preview = run.preview;
  preview.route = UpdatePreview::Route::Full;
  preview.reason = std::move(full.reason);
  if (run.dry) {
    std::vector<SafePath> deletions =
        PC_TRY(gather_deletions(ctx, target.latest, target.index, installed, target.chain));
    FetchPlan plan;
    plan.check = PC_TRY(find_damaged(ctx, files, target.index, copies));
    plan.deltas = PC_TRY(run.planner.plan(plan.check.fetch, deletions));
    preview_fetch(run.store, plan, preview);
    preview_deletions(ctx, deletions, preview);
    *run.dry = std::move(preview);
    return target.latest.version;
  }
  return apply_files_checked(ctx, *run.cache, files, copies, target.latest, target.index, installed, target.chain,
                             &run.planner,
                             [&](const FetchPlan& plan, const std::vector<SafePath>& deletions) -> Result<void> {
                               UpdatePreview p = preview;
                               preview_fetch(run.store, plan, p);
                               preview_deletions(ctx, deletions, p);
                               PC_TRY(run.announce(p));
                               return Result<void>();
                             });
}

// The one sequence behind run_update (cache given) and preview_update (dry
// given: it stops before the first download, with *dry filled in), so a
// preview is always what the run then does.
Result<Version> update_or_preview(const UpdateContext& ctx, const Cache* cache, UpdatePreview* dry) {
  const ResumeStore store(cache ? cache->root : ctx.game_dir / kCacheDirName, true, ctx.resume_cap);
  DeltaPlanner planner(ctx, store);
  const std::optional<InstalledRelease> installed = read_version_ini(ctx.game_dir);
  Latest latest = PC_TRY(fetch_latest_pointer(ctx));
  const std::optional<std::uint32_t> installed_cliver =
      installed ? std::optional(installed->second) : std::nullopt;
  UpdateRun run{ctx, cache, dry, store, planner, {}};
  run.preview.installed = installed_cliver;
  run.preview.latest = latest.cliver;
  run.preview.latest_version = latest.version;

  if (installed && installed->second >= latest.cliver) {
    // Nothing to do: the newest manifest is only confirmed, from the copy kept
    // by an earlier start when it still passes every check.
    PC_TRY(check_latest_manifest(ctx, latest, dry ? KeepCopy::No : KeepCopy::Yes));
    return keep_installed(run, *installed,
                          "instalado " + std::to_string(installed->second) + " >= ultimo " +
                              std::to_string(latest.cliver));
  }
  // The copy kept for the installed release is of no use once the game
  // changes, and a run that changes it leaves none of its cache behind.
  if (!dry) KeptManifests(ctx.game_dir).clear();
  const Target target = PC_TRY(fetch_target(ctx, std::move(latest), installed_cliver));
  if (!std::holds_alternative<Plan::Full>(target.plan.value) && !installed) {
    return std::unexpected(PatchError::other("plano inconsistente"));
  }
  if (std::holds_alternative<Plan::UpToDate>(target.plan.value)) {
    return keep_installed(run, *installed, "o servidor nao tem release mais novo");
  }
  if (!dry) store.prune(needed_digests(target.chain, target.manifest));
  FullRoute full{full_reason(installed_cliver, target.latest.cliver, target.chain, target.total), std::nullopt};
  if (const auto* patches = std::get_if<Plan::Patches>(&target.plan.value)) {
    if (auto done = PC_TRY(try_patches(run, target, *installed, *patches, full))) return *done;
  }
  return run_full(run, target, installed_cliver, std::move(full));
}

}  // namespace

// Opens no Cache, so leftovers of other runs are not cleared. The version returned by the shared
// sequence is dropped; the result is what it wrote to preview.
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
