#pragma once
// Shared set-up for engine tests: a server tree on disk served by a DirRemote, a
// game directory, and an UpdateContext that records every progress report.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/ignore.hpp"
#include "patchcore/update/context.hpp"
#include "patchcore/update/preview.hpp"
#include "tests/support/dir_remote.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace kel::test {

struct EngineHarness {
  TempDir dir;
  std::filesystem::path game = dir / "game";
  TreeBuilder tree{dir / "server"};
  std::shared_ptr<DirRemote> remote = std::make_shared<DirRemote>(dir / "server");
  patchcore::IgnoreRules ignore;
  std::vector<patchcore::Progress> reports;
  bool game_running = false;
  std::optional<std::uint64_t> fail_after;
  bool in_place = false;
  std::function<patchcore::Result<void>(std::string_view)> before_replace;
  std::function<patchcore::Result<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::vector<patchcore::UpdatePreview> plans;  // what each run announced

  EngineHarness() { std::filesystem::create_directories(game); }

  patchcore::UpdateContext context() {
    return patchcore::UpdateContext{
        .fail_after = fail_after,
        .in_place = in_place,
        .game_dir = game,
        .remote = remote,
        .key = tree.signer().verifying_key(),
        .ignore = ignore,
        .is_game_running = [this] { return game_running; },
        .progress = [this](const patchcore::Progress& p) { reports.push_back(p); },
        .before_replace = before_replace,
        .free_space = free_space,
        .planned = [this](const patchcore::UpdatePreview& p) { plans.push_back(p); },
    };
  }

  // Writes the files of release `cliver` and its version.ini into the game.
  void install(std::uint32_t cliver);
};

// Every regular file below `root` (relative path -> content), optionally
// leaving out "version.ini"; the engine's resume area and kept documents are
// always left out.
Files dir_files(const std::filesystem::path& root, bool skip_version_ini = true);

// The release (version, cliver) recorded in game/version.ini, as "1.0.12/12".
std::string recorded_release(const std::filesystem::path& game);

}  // namespace kel::test
