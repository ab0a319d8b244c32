/*
 * Turns the lock's "already held" errno into an error other code can recognise: update_running
 * opens its text with kRunning, and is_update_running matches that same prefix, so changing the
 * constant changes both sides together.
 */
#include "patchcore/update/game_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "patchcore/text.hpp"

namespace patchcore {

namespace {
constexpr std::string_view kRunning = "outra atualizacao esta em andamento nesta pasta do jogo: ";
}  // namespace

Result<GameDirLock> GameDirLock::take(const std::filesystem::path& game_dir) {
  std::error_code ec;
  std::filesystem::create_directories(game_dir, ec);
  if (ec) return std::unexpected(PatchError(ec));
  // The lock sits on the folder's own descriptor, so the folder has to exist first.
  auto taken = FileLock::try_take(game_dir, O_RDONLY | O_DIRECTORY);
  if (!taken) {
    if (taken.error().code() == EWOULDBLOCK) return std::unexpected(update_running(game_dir));
    return std::unexpected(PatchError(taken.error()));
  }
  return GameDirLock(std::move(*taken));
}

PatchError update_running(const std::filesystem::path& game_dir) {
  return PatchError::other(std::string(kRunning) + escape_controls(game_dir.string()));
}

bool is_update_running(const PatchError& error) {
  return error.is(PatchError::Kind::Other) && error.detail().starts_with(kRunning);
}

}  // namespace patchcore
