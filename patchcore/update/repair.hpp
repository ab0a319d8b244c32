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

// Hashes the installed copies of `files` (manifest keys) against `index`, fetches
// those that differ (from the full package when its content is unchanged, else
// from the object store) and moves them in, after the game-running and
// fail_after 0 checks. Reports Verifying, then Downloading and Applying.
// `before_fetch`, when given, sees the files about to be fetched before the
// first download; its error ends the run (the disk-space check).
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

}  // namespace patchcore
