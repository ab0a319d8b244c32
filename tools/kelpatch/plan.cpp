// kelpatch plan: shows what `kelpatch update` (and the launcher) would do to a
// game directory now, without downloading a package or writing anything.

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "patchcore/pool.hpp"
#include "patchcore/update/plan.hpp"
#include "patchcore/update/preview.hpp"
#include "tools/kelpatch/engine_cli.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;
using patchcore::UpdatePreview;

// Works out an update with patchcore::preview_update and reports it without carrying it out.
// run_plan_command parses the options, builds the engine context and obtains one UpdatePreview,
// which it combines with the free disk space. Both forms of the report come from that preview:
// print_text and print_list write the text, while the JSON form adds fields to what preview_json
// returns. The exit code tells whether a preview could be made, not whether the update would fit.
const std::string kUsage = std::string(
    "uso: kelpatch plan --game-dir DIR --base-url URL [--base-url URL ...] --public-key PUBFILE\n"
    "                   [--ignore RULESFILE] [--json] [--summary]\n"
    "\n"
    "Mostra o que uma atualizacao faria agora, sem baixar pacotes nem gravar nada:\n"
    "a rota (em dia, cadeia de patches com seus releases, ou atualizacao completa)\n"
    "e por que o planejador a escolheu, os bytes a baixar (e quantos ja estao no\n"
    "cache de retomada; um arquivo grande que muda pode vir por chunks, so as partes\n"
    "que os arquivos ja no disco nao tem), os arquivos a gravar e a apagar, e o\n"
    "espaco extra em disco no pico comparado com o livre. Numa atualizacao completa\n"
    "os arquivos instalados sao conferidos (lidos) para saber quais seriam baixados.\n"
    "\n"
    "  --json                a mesma informacao como um objeto JSON\n"
    "  --summary             so as contagens e os primeiros caminhos de cada lista\n"
    "                        (para releases de dezenas de milhares de arquivos)\n") +
    engine_options_usage(GameDirUse::ReadOnly);

// How many paths of each list the summary shows.
constexpr std::size_t kSummaryPaths = 10;

// Whether each list shows every path or only the first few.
enum class Listing { Full, Summary };

// Free bytes where the game directory is, or would be created.
std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
  // A failed query becomes nullopt, which the callers treat as unknown and not as a full disk.
  auto free = patchcore::free_disk_space(dir);
  return free ? std::optional(*free) : std::nullopt;
}

void print_list(const char* label, const std::vector<std::string>& paths, Listing listing) {
  std::printf("%s: %zu %s\n", label, paths.size(), paths.size() == 1 ? "arquivo" : "arquivos");
  // With 25 paths, Summary prints the first 10 and then "... mais 15"; Full prints all 25 and
  // leaves no remainder line.
  std::size_t shown = listing == Listing::Summary ? std::min(paths.size(), kSummaryPaths) : paths.size();
  for (std::size_t i = 0; i < shown; ++i) std::printf("  %s\n", paths[i].c_str());
  if (shown < paths.size()) std::printf("  ... mais %zu\n", paths.size() - shown);
}

void print_text(const UpdatePreview& p, std::optional<std::uint64_t> free, Listing listing) {
  std::string route = patchcore::route_name(p.route);
  if (p.route == UpdatePreview::Route::Patches) {
    route += " (releases";
    // The first number follows a space and later ones a comma, so releases 7 and 8 read "(releases
    // 7, 8)".
    for (std::size_t i = 0; i < p.releases.size(); ++i) route += (i ? ", " : " ") + std::to_string(p.releases[i]);
    route += ")";
  }
  std::printf("rota: %s\n", route.c_str());
  // The temporary string behind c_str() lives until the printf call ends, so the pointer is valid
  // for the call but must not be kept beyond it.
  std::printf("instalado: %s; ultimo: %u (%s)\n", p.installed ? std::to_string(*p.installed).c_str() : "nenhum",
              p.latest, p.latest_version.to_string().c_str());
  std::printf("baixar: %llu bytes (%s), %llu ja no cache\n", static_cast<unsigned long long>(p.download_bytes),
              format_bytes(p.download_bytes).c_str(), static_cast<unsigned long long>(p.cached_bytes));
  if (p.chunk_files > 0) {
    std::printf("por chunks: %llu %s, %llu bytes (%s) a baixar, %llu bytes (%s) reaproveitados do disco\n",
                static_cast<unsigned long long>(p.chunk_files), p.chunk_files == 1 ? "arquivo" : "arquivos",
                static_cast<unsigned long long>(p.chunk_bytes), format_bytes(p.chunk_bytes).c_str(),
                static_cast<unsigned long long>(p.reused_bytes), format_bytes(p.reused_bytes).c_str());
  }
  print_list("gravar", p.write, listing);
  print_list("apagar", p.remove, listing);
  std::printf("espaco extra no pico: %llu bytes (%s)", static_cast<unsigned long long>(p.peak_bytes),
              format_bytes(p.peak_bytes).c_str());
  // Unknown free space is left out of the line instead of being shown as zero.
  if (free) std::printf("; livre: %llu bytes (%s)", static_cast<unsigned long long>(*free), format_bytes(*free).c_str());
  std::printf("\n");
  std::printf("motivo: %s\n", p.reason.c_str());
}

int run_plan_command(const std::vector<std::string>& argv) {
  std::string error;
  auto args = Args::parse(argv, kEngineOptions, {"json", "summary"}, error);
  if (!args) return usage_error(commands().at("plan"), error);
  auto setup = load_engine_setup(*args, false);
  if (!setup) return fail(setup.error());
  patchcore::limit_heap_retention();
  const bool json = args->has("json");
  const Listing listing = args->has("summary") ? Listing::Summary : Listing::Full;
  // The report is the whole output: progress shows only while it is worked out.
  ProgressPrinter printer(!json && ProgressBar::stderr_is_terminal(), ProgressPrinter::Lines::Transient);
  auto preview = patchcore::preview_update(make_context(*setup, printer));
  // Ends the progress line before either the error or the report is printed, so neither lands on
  // the same terminal line.
  printer.end_line();
  if (!preview) return fail(preview.error().message());
  const std::optional<std::uint64_t> free = free_bytes(setup->game_dir);
  // The peak plus a margin derived from it. An update that needs no extra space gets no margin, so
  // it fits even on a full disk, and the saturating addition keeps a huge peak from wrapping round
  // to a small need.
  const std::uint64_t needed =
      preview->peak_bytes == 0 ? 0 : patchcore::saturating_add(preview->peak_bytes, patchcore::disk_margin(preview->peak_bytes));
  // Unknown free space counts as fitting: the command reports a shortage only when it has measured
  // one.
  const bool fits = !free || *free >= needed;
  if (json) {
    // The engine's JSON is parsed back so that the disk fields can be added after its own keys, in
    // the order they are assigned here.
    auto out = nlohmann::ordered_json::parse(patchcore::preview_json(*preview));
    out["needed_bytes"] = needed;
    out["free_bytes"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
    out["fits"] = fits;
    if (listing == Listing::Summary) {
      // Counts stand in for the lists; a script needing paths asks without --summary.
      out["write_count"] = preview->write.size();
      out["delete_count"] = preview->remove.size();
      // The counts were taken from the preview itself, so dropping the arrays loses only the
      // paths. The preview's remove list goes by the key "delete" in the JSON.
      out.erase("write");
      out.erase("delete");
    }
    std::printf("%s\n", out.dump(2).c_str());
  } else {
    print_text(*preview, free, listing);
    if (!fits) std::printf("Sem espaço em disco para atualizar.\n");
  }
  // An update that does not fit still returns 0; a script has to read "fits" from the JSON to
  // notice it.
  return 0;
}

// Has to stay below kUsage: both are initialised at run time in the order they appear here, and
// the registration reads that string.
const CommandRegistration kRegistration({"plan", "mostra o que uma atualizacao faria, sem fazer", kUsage,
                                         run_plan_command});

}  // namespace

}  // namespace kelpatch
