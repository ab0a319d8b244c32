#pragma once
// What keeps an update off the patch chain it was planned on: a release file
// the game folder holds only through a link, or chunks that bring the files
// the chain changes for fewer bytes than the chain's packages. Only reads the
// game folder (and the chunk indexes of the files the chain changes).

#include <optional>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/context.hpp"
#include "patchcore/update/delta.hpp"
#include "patchcore/update/plan.hpp"

namespace patchcore {

// The first file of `latest` (ignored and engine-owned paths aside) that the
// game folder holds only through a link. Placing any file below a linked
// folder replaces the link by a real folder, and the patch route never looks
// at the files a release leaves unchanged, so those would vanish from the
// game while the update reports success.
[[nodiscard]] std::optional<std::string> first_linked_file(const UpdateContext& ctx, const Index& latest);

// The full route over the files a patch chain changes, taken when their
// chunks download fewer bytes than the chain's packages.
struct ChunkRoute {
  std::string reason;
  // The files the chain would change. The others are trusted to be what the
  // installed release's record says, as the chain route trusts them: hashing
  // a large game would cost more than the chunks save.
  std::vector<std::string> files;
};

// The chunk route, when chunks make the download of the files `chain` changes
// smaller than its packages; nothing when the chain stays. The indexes it
// fetches and the local files it cuts stay with `planner` for the run.
[[nodiscard]] Result<std::optional<ChunkRoute>> chunks_beat_chain(const UpdateContext& ctx, DeltaPlanner& planner,
                                                                  const std::vector<Release>& chain,
                                                                  const Index& installed, const Index& latest);

}  // namespace patchcore
