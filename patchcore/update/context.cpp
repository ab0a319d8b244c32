/*
 * Tells the engine's own paths apart from game files and gates a run's first change to the game
 * folder.
 */
#include "patchcore/update/context.hpp"

#include "patchcore/text.hpp"

namespace patchcore {

bool engine_owned(std::string_view rel_path) {
  if (equals_ascii_ci(rel_path, kVersionIniName)) return true;
  // Without a slash, find returns npos, so the whole path is compared.
  return equals_ascii_ci(rel_path.substr(0, rel_path.find('/')), kCacheDirName);
}

Result<void> UpdateContext::begin_change() const {
  if (game_running()) return std::unexpected(PatchError::game_running());
  // Failing here or above leaves the cancel token uncommitted.
  if (fail_after && *fail_after == 0) return std::unexpected(PatchError::injected());
  // Last: once committed, nothing may stop the change halfway.
  if (cancel && !cancel->commit()) return std::unexpected(PatchError::cancelled());
  return {};
}

}  // namespace patchcore
