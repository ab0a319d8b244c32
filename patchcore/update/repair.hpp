#pragma once
// Bringing listed files up to date: hash what is installed, fetch what differs
// or is missing, move the fetched files into the game directory.

#include <cstdint>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/cache.hpp"
#include "patchcore/update/plan.hpp"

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
[[nodiscard]] Result<RepairReport> repair_files(const UpdateContext& ctx, const Cache& cache,
                                                const std::vector<std::string>& files, const Index& index,
                                                const Latest& latest);

}  // namespace patchcore
