#pragma once
// One engine run at a time per game folder: updates and verifications clear
// and fill the same cache and game files, so a second run beside a first
// (kelpatch twice, or kelpatch beside the window) would break both.

#include <filesystem>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

namespace patchcore {

// An exclusive advisory lock (flock) on the game folder itself, held for one
// engine run and released when dropped. It creates no file in the folder, so
// any local account that may open the folder can take it, and there is no
// file for anyone to replace by a link. Move-only.
class GameDirLock {
 public:
  // Creates the folder when missing and takes the lock without waiting. A
  // lock another run holds fails with update_running(game_dir) and changes
  // nothing; other failures are Io.
  [[nodiscard]] static Result<GameDirLock> take(const std::filesystem::path& game_dir);

 private:
  explicit GameDirLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

// "outra atualizacao esta em andamento nesta pasta do jogo: {game_dir}": the
// refusal of a second engine run on one folder.
[[nodiscard]] PatchError update_running(const std::filesystem::path& game_dir);
// Whether `error` is one update_running made.
[[nodiscard]] bool is_update_running(const PatchError& error);

}  // namespace patchcore
