#pragma once
// Bringing listed files up to date: hash what is installed, fetch what differs
// or is missing, move the fetched files into the game directory.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/cache.hpp"
#include "patchcore/update/delta.hpp"
#include "patchcore/update/download.hpp"
#include "patchcore/update/plan.hpp"
#include "patchcore/update/preview.hpp"
#include "patchcore/update/resume.hpp"

namespace patchcore {

// Installed files are hashed with a Verifying report after every this many,
// which bounds the work between two reports.
inline constexpr std::size_t kHashBatch = 64;

// The outcome of a verification.
struct RepairReport {
  std::uint64_t verified = 0;         // manifest files compared (owned and ignored ones excluded)
  std::vector<std::string> repaired;  // files fetched and put in place, ascending
};

// The files a full update or a verification is about to fetch, and which of
// them are assembled from chunks.
struct FetchPlan {
  std::vector<FetchItem> fetch;  // in the order of the files checked
  DeltaSet deltas;               // its items are the places in `fetch`
};

// How repair_files fetches.
struct RepairOptions {
  // Sees what is about to be fetched before the first download; its error
  // ends the run (the disk-space check).
  std::function<Result<void>(const FetchPlan&)> before_fetch;
  // Files the update deletes: a file that takes the place of one of them may
  // reuse its chunks.
  std::vector<SafePath> removed;
  // The run's planner, so indexes fetched and files cut while choosing the
  // route are not fetched and cut again; null: one of its own.
  DeltaPlanner* planner = nullptr;
};

// Hashes the installed copies of `files` (manifest keys) against `index`, fetches
// those that differ (assembled from chunks where the old version on disk shares
// most of them, else from the full package when its content is unchanged, else
// from the object store) and moves them in, after the game-running and
// fail_after 0 checks. Reports Verifying, then Downloading and Applying.
[[nodiscard]] Result<RepairReport> repair_files(const UpdateContext& ctx, const Cache& cache,
                                                const std::vector<std::string>& files, const Index& index,
                                                const Latest& latest, const RepairOptions& options);

// repair_files whose `before_fetch`, when given, sees only the files about to
// be fetched.
[[nodiscard]] Result<RepairReport> repair_files(
    const UpdateContext& ctx, const Cache& cache, const std::vector<std::string>& files, const Index& index,
    const Latest& latest, const std::function<Result<void>(const std::vector<FetchItem>&)>& before_fetch = {});

// The files of `files` (manifest keys, untouchable ones left out) whose
// installed copy is missing, unreadable or different, in order. Only reads.
[[nodiscard]] Result<std::vector<FetchItem>> find_damaged(const UpdateContext& ctx,
                                                          const std::vector<std::string>& files, const Index& index);

// The Full route's figures for fetching `fetch`: bytes, cached bytes, files to
// write and the peak extra disk space (staged copies, and objects in flight).
void preview_fetch(const ResumeStore& store, const std::vector<FetchItem>& fetch,
                   UpdatePreview& preview);
// The same for a plan whose files may be assembled from chunks: those count
// their chunks' bytes, and the disk their chunks take until the update ends.
void preview_fetch(const ResumeStore& store, const FetchPlan& plan, UpdatePreview& preview);

}  // namespace patchcore
