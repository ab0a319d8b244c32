/*
 * Runs one verify-and-repair pass over a game directory. The outer function checks that the game
 * is closed, takes the folder lock and opens the cache; the inner one fetches the newest release,
 * has its files repaired and then brings the version record up to date. The record comes after the
 * repair, so a failed repair leaves it as it was.
 */
#include "patchcore/verify.hpp"

#include "patchcore/fsutil.hpp"
#include "patchcore/update/cache.hpp"
#include "patchcore/update/game_lock.hpp"
#include "patchcore/update/repair.hpp"
#include "patchcore/update/resume.hpp"
#include "patchcore/version_ini.hpp"

namespace patchcore {

namespace {

Result<RepairReport> verify_with_cache(const UpdateContext& ctx, const Cache& cache) {
  auto [latest, manifest] = PC_TRY(fetch_latest(ctx));
  auto installed = read_version_ini(ctx.game_dir);
  // A newer installation ends the run as finished with an empty report, before any file is
  // compared.
  if (installed && installed->second > latest.cliver) {
    ctx.report(Progress::Finished{installed->first, installed->second});
    return RepairReport{};
  }
  Index index = PC_TRY(index_manifest(manifest));
  std::vector<std::string> files;
  files.reserve(manifest.files.size());
  std::unordered_set<std::string> needed;
  for (const auto& [key, entry] : manifest.files) {
    files.push_back(key);
    needed.insert(entry.sha256);
  }
  const ResumeStore store(cache.root, true, ctx.resume_cap);
  store.prune(needed);
  RepairOptions options;
  // Runs once the fetch plan is known, so a lack of disk space is found before the download
  // begins.
  options.before_fetch = [&](const FetchPlan& plan) -> Result<void> {
    UpdatePreview preview;
    preview_fetch(store, plan, preview);
    return check_disk_space(ctx, preview);
  };
  RepairReport report = PC_TRY(repair_files(ctx, cache, files, index, latest, options));
  if (!installed || !(installed->first == latest.version) || installed->second != latest.cliver) {
    if (report.repaired.empty()) PC_TRY(ctx.begin_change());
    PC_TRY(write_version_ini(ctx.game_dir, latest.version, latest.cliver));
  } else if (!report.repaired.empty()) {
    // No record to write, but the repaired files' renames still reach the disk
    // before the run reports them repaired.
    PC_TRY(sync_file_system(ctx.game_dir));
  }
  ctx.report(Progress::Finished{latest.version, latest.cliver});
  return report;
}

}  // namespace

Result<RepairReport> verify_and_repair(const UpdateContext& ctx) {
  ctx.report(Progress::Checking{});
  if (ctx.game_running()) return std::unexpected(PatchError::game_running());
  GameDirLock lock = PC_TRY(GameDirLock::take(ctx.game_dir));
  PC_TRY(check_cache_dirs(ctx.game_dir));
  Cache cache = Cache::open(ctx.game_dir);
  auto report = verify_with_cache(ctx, cache);
  // Kept downloads are cleared after success alone; after a failure or a stop they remain for the
  // next run to resume.
  if (report) ResumeStore(cache.root, true).clear();
  if (!report && ctx.stop_requested()) return std::unexpected(PatchError::cancelled());
  return report;
}

}  // namespace patchcore
