// kelpatch verify: checks every file of a game directory against the newest
// manifest and repairs exactly the ones that differ.

#include <cstdio>

#include "patchcore/verify.hpp"
#include "patchcore/pool.hpp"
#include "tools/kelpatch/engine_cli.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

namespace {

// Defined ahead of kRegistration, which reads it during start-up; objects in one source file are
// initialised from top to bottom.
const std::string kUsage = std::string(
    "uso: kelpatch verify --game-dir DIR --base-url URL [--base-url URL ...] --public-key PUBFILE\n"
    "                     [--limit-kbps K] [--ignore RULESFILE] [--game-process NAME]\n"
    "\n"
    "Confere cada arquivo da pasta do jogo com o manifest mais novo e baixa de novo\n"
    "so os que faltam ou diferem; um programa que perdeu a permissao de execucao a\n"
    "recebe de volta sem baixar nada. Nunca apaga nada. Lista os reparados e termina\n"
    "com o resumo e a versao instalada; em erro, sai com codigo 1. Outra atualizacao\n"
    "da mesma pasta em andamento faz este comando parar sem mudar nada.\n"
    "\n") + engine_options_usage(GameDirUse::Created);

// Finding damaged files is not a failure: the status is 0 whether or not anything was repaired,
// and a caller that needs to know must read the output. Errors in the arguments, the setup or the
// run itself return early.
int run_verify_command(const std::vector<std::string>& argv) {
  std::string error;
  auto args = Args::parse(argv, kEngineOptions, {}, error);
  if (!args) return usage_error(commands().at("verify"), error);
  auto setup = load_engine_setup(*args);
  if (!setup) return fail(setup.error());
  patchcore::limit_heap_retention();
  ProgressPrinter printer(ProgressBar::stderr_is_terminal());
  auto report = patchcore::verify_and_repair(make_context(*setup, printer));
  // Ends the progress output first, so neither the error text nor the report below is mixed into
  // it.
  printer.end_line();
  if (!report) return fail(report.error().message());
  for (const std::string& path : report->repaired) std::printf("reparado: %s\n", path.c_str());
  // The cast gives printf exactly the type %llu expects, whatever the platform's 64-bit type is.
  // With 1200 files checked and 3 repaired it prints "1200 arquivos verificados, 3 reparados".
  std::printf("%llu arquivos verificados, %zu reparados\n", static_cast<unsigned long long>(report->verified),
              report->repaired.size());
  // Asked of the folder once the repair has returned, so it is the last line of a successful run.
  std::printf("%s\n", installed_line(setup->game_dir).c_str());
  return 0;
}

const CommandRegistration kRegistration({"verify", "confere e repara os arquivos de uma pasta de jogo", kUsage,
                                         run_verify_command});

}  // namespace

}  // namespace kelpatch
