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
  std::uint64_t verified = 0;         // manifest files hashed (owned and ignored ones excluded)
  // Files fetched and put in place, and files whose mode was mended,
  // ascending.
  std::vector<std::string> repaired;
};

// What a check of the installed files found, each list in manifest order.
struct InstalledCheck {
  // Missing, unreadable, different, or reached through a link: fetched again.
  std::vector<FetchItem> fetch;
  // The right bytes with the wrong mode: a program its owner may not run, or
  // a data file someone may run. The mode is set in place (a file with other
  // names, hard links, is fetched instead). A manifest that marks no program
  // may be from before modes were recorded, so its data files keep their
  // execute bits.
  std::vector<FetchItem> fix_mode;
};

// What a full update or a verification is about to fetch and mend, and which
// of the files to fetch are assembled from chunks.
struct FetchPlan {
  InstalledCheck check;
  DeltaSet deltas;  // its items are the places in check.fetch
};

// What repair_files knows of the installed copies of its files.
enum class InstalledCopies {
  // Nothing: each copy is hashed, and only those that differ are fetched.
  Unknown,
  // Each differs from the manifest by the installed release's own record (the
  // files a patch chain changes): all are fetched without being read first.
  Outdated,
};

// How repair_files fetches.
struct RepairOptions {
  InstalledCopies copies = InstalledCopies::Unknown;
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

// Hashes the installed copies of `files` (manifest keys) against `index`
// (unless options.copies says they are outdated), fetches those that differ
// (assembled from chunks where the old version on disk shares most of them,
// else from the full package when its content is unchanged, else from the
// object store) and moves them in, then mends the mode of the files
// whose bytes are right (InstalledCheck::fix_mode), after the game-running and
// fail_after 0 checks. Reports Verifying, then Downloading and Applying.
[[nodiscard]] Result<RepairReport> repair_files(const UpdateContext& ctx, const Cache& cache,
                                                const std::vector<std::string>& files, const Index& index,
                                                const Latest& latest, const RepairOptions& options = {});

// Checks the installed copies of `files` (manifest keys, untouchable ones
// left out) as repair_files does. Only reads. Copies known as Outdated are all
// fetched, and none is read.
[[nodiscard]] Result<InstalledCheck> find_damaged(const UpdateContext& ctx, const std::vector<std::string>& files,
                                                  const Index& index, InstalledCopies copies);

// The Full route's figures for what the plan fetches: bytes, cached bytes,
// files to write (the mode repairs among them) and the peak extra disk space
// (staged copies, and objects in flight). Files assembled from chunks count
// their chunks' bytes, and the disk their chunks take until the update ends.
void preview_fetch(const ResumeStore& store, const FetchPlan& plan, UpdatePreview& preview);

}  // namespace patchcore
