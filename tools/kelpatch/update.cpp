// kelpatch update: brings a game directory to the newest release on the mirrors.

#include <cstdio>

#include "patchcore/update/apply.hpp"
#include "patchcore/pool.hpp"
#include "tools/kelpatch/engine_cli.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

namespace {

// Must stay above kRegistration: both are initialised at start-up in the order they are defined
// here, and the registration reads this text.
const std::string kUsage = std::string(
    "uso: kelpatch update --game-dir DIR --base-url URL [--base-url URL ...] --public-key PUBFILE\n"
    "                     [--limit-kbps K] [--ignore RULESFILE] [--game-process NAME]\n"
    "\n"
    "Atualiza a pasta do jogo para o release mais novo publicado nos espelhos, como\n"
    "o launcher faz: cadeia de patches ou arquivos avulsos, tudo conferido antes de\n"
    "entrar na pasta. Termina com a versao instalada; em erro, sai com codigo 1.\n"
    "Uma so atualizacao por pasta: enquanto outra (kelpatch ou o launcher) roda na\n"
    "mesma pasta, este comando para sem mudar nada.\n"
    "\n") + engine_options_usage(GameDirUse::Created);

// Bad arguments are answered through usage_error and a setup that cannot be loaded through fail,
// both before run_update is called. The status is 0 only when the engine reports success.
int run_update_command(const std::vector<std::string>& argv) {
  std::string error;
  auto args = Args::parse(argv, kEngineOptions, {}, error);
  if (!args) return usage_error(commands().at("update"), error);
  auto setup = load_engine_setup(*args);
  if (!setup) return fail(setup.error());
  patchcore::limit_heap_retention();
  ProgressPrinter printer(ProgressBar::stderr_is_terminal());
  auto result = patchcore::run_update(make_context(*setup, printer));
  // Comes before the result is examined, so the error texts and the version line are both printed
  // after the progress output has ended.
  printer.end_line();
  if (!result) {
    // The pointer is null-tested because not every failure has an I/O error behind it; those, and
    // I/O errors of another kind, fall through to the plain message below.
    const auto* io = result.error().io_error();
    if (io && io->kind() == patchcore::IoKind::StorageFull) {
      // The player's words first, as the launcher shows them; then the figures.
      return fail("Sem espaço em disco para atualizar.\n" + result.error().message());
    }
    return fail(result.error().message());
  }
  // Built from the folder after the run, not from the value run_update returned.
  std::printf("%s\n", installed_line(setup->game_dir).c_str());
  return 0;
}

const CommandRegistration kRegistration({"update", "atualiza uma pasta de jogo pelo servidor de patch", kUsage,
                                         run_update_command});

}  // namespace

}  // namespace kelpatch
