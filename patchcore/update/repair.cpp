#include "patchcore/update/repair.hpp"

#include <sys/stat.h>

#include "patchcore/pool.hpp"

#include <algorithm>

#include "patchcore/file_mode.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/fullzip.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/update/download.hpp"
#include "patchcore/version_ini.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

Result<std::vector<FetchItem>> files_to_check(const UpdateContext& ctx, const std::vector<std::string>& files,
                                              const Index& index) {
  std::vector<FetchItem> kept;
  kept.reserve(files.size());
  for (const std::string& text : files) {
    SafePath rel = PC_TRY(safe_rel_path(text));
    if (ctx.untouchable(rel.text)) continue;
    auto it = index.by_path.find(rel.text);
    if (it == index.by_path.end()) return std::unexpected(PatchError::not_found(rel.text));
    FileEntry entry = it->second;
    kept.push_back({std::move(rel), std::move(entry)});
  }
  return kept;
}

// What the installed copy of one file is worth.
enum class Found : char { Damaged, Good, ModeOnly };

// What a manifest says of the files' modes.
enum class ModeRecord : char {
  // It marks its programs: a data file with execute bits is mended.
  Recorded,
  // It marks none, so it may come from before modes were recorded and says
  // nothing about them: its data files keep whatever execute bits they have
  // (a player may have set them to run a program it does not mark).
  Absent,
};

ModeRecord mode_record(const Index& index) {
  const bool marks_programs = std::any_of(index.entries.begin(), index.entries.end(),
                                          [](const auto& e) { return e.second.mode == FileMode::Executable; });
  return marks_programs ? ModeRecord::Recorded : ModeRecord::Absent;
}

// Checks game_dir/rel against `entry`. A copy reached through a symbolic link
// counts as missing and is replaced; a file of the wrong mode is mended in
// place unless it has other names (hard links), which would change with it.
Found check_installed(const fs::path& game_dir, const FetchItem& item, ModeRecord modes) {
  struct stat st;
  if (!parents_are_real(game_dir, item.rel.path) || ::lstat((game_dir / item.rel.path).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Found::Damaged;
  }
  auto hash = hash_file(game_dir / item.rel.path);
  if (!hash || !item.entry.same_content(FileEntry{hash->sha256, hash->size})) return Found::Damaged;
  const bool wrong =
      item.entry.mode == FileMode::Executable
          ? mode_of(st.st_mode) != FileMode::Executable
          : modes == ModeRecord::Recorded && permissions_for(st.st_mode, FileMode::Data) != st.st_mode;
  if (!wrong) return Found::Good;
  return st.st_nlink == 1 ? Found::ModeOnly : Found::Damaged;
}

// Sorts the files by what their installed copy is worth, in order. Hashing
// runs on the pool with a Verifying report every kHashBatch files; a large
// file does not hold back the files after it.
Result<InstalledCheck> check_files(const UpdateContext& ctx, std::vector<FetchItem> kept, const Index& index) {
  std::vector<Found> found(kept.size(), Found::Damaged);
  const ModeRecord modes = mode_record(index);
  ctx.report(Progress::Verifying{0, kept.size()});
  PC_TRY(parallel_for_reporting(
      kept.size(), kHashBatch,
      [&](std::size_t i) { found[i] = check_installed(ctx.game_dir, kept[i], modes); },
      [&](std::size_t finished) { ctx.report(Progress::Verifying{finished, kept.size()}); }));
  InstalledCheck check;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (found[i] == Found::Damaged) check.fetch.push_back(std::move(kept[i]));
    if (found[i] == Found::ModeOnly) check.fix_mode.push_back(std::move(kept[i]));
  }
  return check;
}

// check_files, or for copies known to be outdated every file to fetch, unread.
Result<InstalledCheck> sort_installed(const UpdateContext& ctx, std::vector<FetchItem> kept, const Index& index,
                                      InstalledCopies copies) {
  if (copies == InstalledCopies::Outdated) return InstalledCheck{std::move(kept), {}};
  return check_files(ctx, std::move(kept), index);
}

}  // namespace

Result<InstalledCheck> find_damaged(const UpdateContext& ctx, const std::vector<std::string>& files,
                                    const Index& index, InstalledCopies copies) {
  std::vector<FetchItem> kept = PC_TRY(files_to_check(ctx, files, index));
  return sort_installed(ctx, std::move(kept), index, copies);
}

void preview_fetch(const ResumeStore& store, const FetchPlan& plan, UpdatePreview& preview) {
  for (const FetchItem& item : plan.check.fix_mode) preview.write.push_back(item.rel.text);
  std::vector<std::uint64_t> in_flight;
  for (std::size_t i = 0; i < plan.check.fetch.size(); ++i) {
    const FetchItem& item = plan.check.fetch[i];
    preview.write.push_back(item.rel.text);
    if (const DeltaFile* delta = plan.deltas.for_item(i)) {
      preview.download_bytes = saturating_add(preview.download_bytes, delta->cost);
      preview.cached_bytes = saturating_add(preview.cached_bytes, delta->held);
      preview.chunk_files += 1;
      preview.chunk_bytes = saturating_add(preview.chunk_bytes, delta->cost);
      preview.reused_bytes = saturating_add(preview.reused_bytes, delta->reused);
      // The assembled copy waits in staging; its chunks stay until the end.
      preview.peak_bytes = saturating_add(preview.peak_bytes, on_disk(item.entry.size));
      preview.peak_bytes = saturating_add(preview.peak_bytes, on_disk(delta->chunk_disk));
      continue;
    }
    preview.download_bytes = saturating_add(preview.download_bytes, item.entry.size);
    const std::uint64_t held = store.held_bytes(item.entry.sha256, item.entry.size);
    preview.cached_bytes = saturating_add(preview.cached_bytes, held);
    // A file already complete in the resume area is linked, not copied.
    if (held == item.entry.size && item.entry.size > 0) continue;
    preview.peak_bytes = saturating_add(preview.peak_bytes, on_disk(item.entry.size));
    in_flight.push_back(on_disk(item.entry.size));
  }
  // Each worker may hold one compressed object beside the file it becomes.
  std::sort(in_flight.begin(), in_flight.end(), std::greater<>());
  for (std::size_t i = 0; i < in_flight.size() && i < kMaxDownloadWorkers; ++i) {
    preview.peak_bytes = saturating_add(preview.peak_bytes, in_flight[i]);
  }
  std::sort(preview.write.begin(), preview.write.end());
}

Result<RepairReport> repair_files(const UpdateContext& ctx, const Cache& cache, const std::vector<std::string>& files,
                                  const Index& index, const Latest& latest, const RepairOptions& options) {
  RepairReport report;
  const ResumeStore store(cache.root, true, ctx.resume_cap);
  std::optional<DeltaPlanner> own_planner;
  DeltaPlanner* planner = options.planner;
  if (!planner) planner = &own_planner.emplace(ctx, store);
  FetchPlan plan;
  std::vector<FetchItem> kept = PC_TRY(files_to_check(ctx, files, index));
  if (options.copies == InstalledCopies::Unknown) report.verified = kept.size();
  plan.check = PC_TRY(sort_installed(ctx, std::move(kept), index, options.copies));
  plan.deltas = PC_TRY(planner->plan(plan.check.fetch, options.removed));
  if (options.before_fetch) PC_TRY(options.before_fetch(plan));
  // Chunks an earlier run kept that this one does not need go now.
  store.prune_chunks(plan.deltas.chunk_digests());
  const InstalledCheck& check = plan.check;
  const std::vector<FetchItem>& fetch = check.fetch;

  std::optional<Index> older_full_index;
  const Index* full_index = nullptr;
  if (!fetch.empty() && latest.full && latest.full_cliver) {
    if (*latest.full_cliver == latest.cliver) {
      full_index = &index;
    } else {
      Manifest full_manifest = PC_TRY(fetch_manifest(ctx, *latest.full_cliver));
      older_full_index = PC_TRY(index_manifest(full_manifest));
      full_index = &*older_full_index;
    }
  }

  const bool in_place = ctx.in_place && !read_version_ini(ctx.game_dir);
  const fs::path dest_dir = in_place ? ctx.game_dir : cache.run_staging / "files";
  std::vector<Job> jobs = build_jobs(fetch, dest_dir, cache, full_index, &store);
  attach_deltas(jobs, plan.deltas, ChunkPlace{&store, cache.run_download / "chunks"});
  // Staged files are flushed all at once by the Mover; a file written in place
  // takes its final name as its write ends, so it is flushed on its own.
  if (!in_place) {
    for (Job& job : jobs) job.flush = FileFlush::Deferred;
  }
  std::optional<RemoteZip> zip;
  if (latest.full && std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.from_zip; })) {
    zip = PC_TRY(RemoteZip::open(*ctx.remote, full_rel(latest.full->name), latest.full->size));
  }
  const RemoteZip* package = zip ? &*zip : nullptr;
  if (in_place && !jobs.empty()) {
    PC_TRY(ctx.begin_change());
    // Written straight into the game folder: links where folders belong are
    // replaced first, so no download lands outside it.
    for (const FetchItem& item : fetch) {
      if (auto made = make_parents_below(ctx.game_dir, item.rel.path); !made) {
        return std::unexpected(PatchError(made.error()));
      }
    }
  }
  if (!jobs.empty()) {
    std::uint64_t total = 0;
    for (const Job& job : jobs) total = saturating_add(total, job.counted_bytes());
    std::vector<Work> work = build_work(jobs, package, &plan.deltas);
    PC_TRY(download_all(*ctx.remote, package, jobs, work, ctx.progress, total, ctx.cancel.get()));
  }
  if (!in_place && !jobs.empty()) {
    PC_TRY(ctx.begin_change());
    Mover mover(ctx, jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) PC_TRY(mover.move_in(Staged{fetch[i].rel, jobs[i].dest}));
  }
  if (!check.fix_mode.empty()) {
    if (jobs.empty()) PC_TRY(ctx.begin_change());
    for (const FetchItem& item : check.fix_mode) {
      PC_TRY(apply_mode_below(ctx.game_dir, item.rel.path, item.entry.mode));
    }
  }
  for (const FetchItem& item : fetch) report.repaired.push_back(item.rel.text);
  for (const FetchItem& item : check.fix_mode) report.repaired.push_back(item.rel.text);
  std::sort(report.repaired.begin(), report.repaired.end());
  return report;
}

}  // namespace patchcore
