#pragma once
// Verifying an installation against the newest manifest and repairing exactly
// the files that differ or are missing.

#include "patchcore/error.hpp"
#include "patchcore/update/context.hpp"
#include "patchcore/update/repair.hpp"

namespace patchcore {

// Checks every manifest file (ignored and engine-owned ones excluded), fetches
// and replaces the damaged ones and records the newest release in
// "version.ini" when it was not recorded. Never deletes anything. An
// installation newer than the server is left alone. Holds the folder's
// GameDirLock throughout, like run_update.
[[nodiscard]] Result<RepairReport> verify_and_repair(const UpdateContext& ctx);

}  // namespace patchcore
