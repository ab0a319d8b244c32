// kelpatch publish: adds a release of a game folder to a patch-server tree.
#include <charconv>
#include <iostream>

#include "patchcore/fsutil.hpp"
#include "patchcore/ignore.hpp"
#include "patchcore/pool.hpp"
#include "patchcore/news.hpp"
#include "patchcore/release.hpp"
#include "patchcore/text.hpp"
#include "patchcore/version_ini.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"
#include "tools/kelpatch/progress.hpp"
#include "tools/kelpatch/publisher.hpp"

namespace kelpatch {

namespace {

// Turns the command line into a PublishRequest, hands it to publish_release with the signing key
// and a progress bar, and prints the PublishReport that comes back. run_publish checks the
// arguments and reads the notes and rules files before it loads the key, and the tree is passed on
// only after all of that has succeeded, so a mistyped option stops the run early. A wrong or
// missing argument is answered through usage_error, while a value or file that cannot be used goes
// through fail. print_summary runs only for a release that was published.
const char kUsage[] =
    "uso: kelpatch publish --key KEYFILE --tree SERVERDIR --version X.Y.Z --cliver N\n"
    "                      [--notes NOTES.md] [--date RFC3339] [--full] [--ignore RULESFILE] [--no-chunks]\n"
    "                      GAMEDIR\n"
    "\n"
    "Publica os arquivos de GAMEDIR como o release N na arvore SERVERDIR (criada se\n"
    "nao existir): objetos comprimidos, os chunks dos arquivos grandes, manifests/N.json,\n"
    "releases/N.json com o pacote de patch a partir do release N-1, e por ultimo\n"
    "latest.json.\n"
    "\n"
    "  --key KEYFILE       chave privada de assinatura (kelpatch keygen)\n"
    "  --cliver N          numero do release: o latest atual + 1 (1 numa arvore nova)\n"
    "  --notes NOTES.md    notas do release (texto UTF-8)\n"
    "  --date RFC3339      data de publicacao (padrao: agora, em UTC)\n"
    "  --full              gera tambem o pacote completo full/ e aponta o latest.json para ele\n"
    "  --ignore RULESFILE  regras de ignorar do launcher: arquivos que casam ficam de fora\n"
    "  --no-chunks         nao grava chunks/: os launchers baixam os arquivos grandes que\n"
    "                      mudaram inteiros, em vez de so os trechos que mudaram\n";

constexpr std::size_t kMaxNotesBytes = 1024 * 1024;
constexpr std::size_t kMaxRulesBytes = 1024 * 1024;

// Accepts only the plain decimal form of 1 to kMaxRecordedCliver. The first test drops empty text,
// more than ten characters and leading zeros, so "07" is refused. from_chars then stops at the
// first non-digit, which makes "12a" fail because end is not the end of the text, and it reports a
// range error for "4294967296", which has ten digits but does not fit 32 bits. A lone "0" passes
// the first test and is refused by value.
std::optional<std::uint32_t> parse_cliver(const std::string& text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > patchcore::kMaxRecordedCliver) {
    return std::nullopt;
  }
  return value;
}

// Both error texts begin with the path, so the caller can pass them to fail unchanged.
std::expected<std::string, std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
  auto bytes = patchcore::read_file(path, max_bytes);
  if (!bytes) return std::unexpected(path + ": " + bytes.error().message());
  if (!patchcore::is_valid_utf8(*bytes)) return std::unexpected(path + ": o texto precisa ser UTF-8");
  return *bytes;
}

// Gives one decimal place: 50 of 200 becomes "25.0%". A whole of zero, as in a release without any
// bytes, is answered first because the division would have no usable result.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0%";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// The patch, full and chunks parts of the report are optional, and each missing one still gets its
// own line saying why or how to obtain it. Patch size is compared with r.bytes, the size of the
// release's files before compression.
void print_summary(const PublishRequest& request, const PublishReport& r) {
  std::cout << "release " << request.cliver << " (" << request.version.to_string() << ") publicado em "
            << request.tree.string() << "\n";
  std::cout << "  arquivos:        " << r.files << " (" << format_bytes(r.bytes) << ")";
  if (r.executables) std::cout << ", " << r.executables << (r.executables == 1 ? " executavel" : " executaveis");
  if (r.ignored) std::cout << ", " << r.ignored << " ignorados";
  std::cout << "\n";
  std::cout << "  objetos novos:   " << r.new_objects << " (" << format_bytes(r.new_object_bytes)
            << " comprimidos), " << r.reused_objects << " ja existentes\n";
  if (r.patch) {
    std::cout << "  patch:           zips/" << r.patch->name << " " << format_bytes(r.patch->size) << " ("
              << r.changed << " arquivos alterados ou novos, " << r.deleted.size() << " removidos; "
              << percent(r.patch->size, r.bytes) << " do tamanho completo)\n";
  } else {
    std::cout << "  patch:           nenhum (primeiro release da arvore)\n";
  }
  if (r.full) {
    // The full package can belong to an earlier release than the one just published, so its own
    // cliver is shown, along with whether this run built it or kept it.
    std::cout << "  pacote completo: full/" << r.full->name << " " << format_bytes(r.full->size) << " (release "
              << r.full_cliver.value_or(0) << (r.full_built ? ", novo" : ", mantido") << ")\n";
  } else {
    std::cout << "  pacote completo: nenhum (use --full)\n";
  }
  if (r.chunks) {
    const ChunkReport& c = *r.chunks;
    std::cout << "  chunks:          " << c.new_chunks << " novos (" << format_bytes(c.new_chunk_bytes)
              << " comprimidos), " << c.reused_chunks << " ja existentes; " << c.new_indexes << " indices novos, "
              << c.reused_indexes << " ja existentes\n";
  } else {
    std::cout << "  chunks:          nenhum (--no-chunks)\n";
  }
  std::cout << "  latest.json -> cliver " << request.cliver << "\n";
}

// Fills the request step by step and returns at the first problem, so later steps can rely on the
// earlier ones having passed.
int run_publish(const std::vector<std::string>& argv) {
  const Command& self = commands().at("publish");
  std::string error;
  auto args = Args::parse(argv, {"key", "tree", "version", "cliver", "notes", "date", "ignore"}, {"full", "no-chunks"},
                          error);
  if (!args) return usage_error(self, error);
  auto key_path = args->value("key");
  auto tree = args->value("tree");
  auto version_text = args->value("version");
  auto cliver_text = args->value("cliver");
  if (!key_path || !tree || !version_text || !cliver_text || args->positional().size() != 1) {
    return usage_error(self, "informe --key, --tree, --version, --cliver e uma GAMEDIR");
  }
  PublishRequest request;
  request.tree = *tree;
  request.game_dir = args->positional()[0];
  request.full = args->has("full");
  request.chunking = args->has("no-chunks") ? Chunking::Off : Chunking::On;
  auto version = patchcore::Version::parse(*version_text);
  if (!version) return fail("versao invalida: " + *version_text + " (use X.Y.Z)");
  request.version = *version;
  auto cliver = parse_cliver(*cliver_text);
  if (!cliver) return fail("cliver invalido: " + *cliver_text + " (um inteiro de 1 a " +
                          std::to_string(patchcore::kMaxRecordedCliver) + ")");
  request.cliver = *cliver;
  // The default goes through the same check as a date given by the user, so whatever reaches the
  // request has been parsed as RFC 3339 once.
  request.date = args->value("date").value_or(patchcore::now_rfc3339());
  if (!patchcore::parse_rfc3339(request.date)) return fail("data invalida: " + request.date + " (use RFC 3339)");
  if (auto notes = args->value("notes")) {
    auto text = read_text_file(*notes, kMaxNotesBytes);
    if (!text) return fail(text.error());
    request.notes = std::move(*text);
  }
  if (auto rules = args->value("ignore")) {
    auto text = read_text_file(*rules, kMaxRulesBytes);
    if (!text) return fail(text.error());
    // Without --ignore the request keeps its default-constructed rules.
    request.ignore = patchcore::IgnoreRules::parse(*text);
  }
  auto key = load_signing_key(*key_path);
  if (!key) return fail(key.error());

  // The workers allocate and free compression state and blocks for every file.
  patchcore::limit_heap_retention();
  ProgressBar progress(ProgressBar::stderr_is_terminal());
  // The bar is finished before the warning is written because both use the terminal's error output
  // and would otherwise mix on one line. The lambda holds progress by reference, so it must not be
  // called once this function has returned.
  request.warn = [&progress](const std::string& warning) {
    progress.finish();
    std::cerr << "aviso: " << warning << "\n";
  };
  auto report = publish_release(request, *key, progress);
  // Runs before the result is looked at, so that an error message and the summary both start after
  // the bar has ended. It may follow earlier finish calls made by the warning callback, so finish
  // has to tolerate being repeated.
  progress.finish();
  if (!report) return fail(report.error());
  print_summary(request, *report);
  return 0;
}

// Constructed during static initialization, before main. The name must stay equal to the one
// run_publish looks up with commands().at.
const CommandRegistration kRegistration({"publish", "publica um release numa arvore do servidor de patch", kUsage,
                                         run_publish});

}  // namespace

}  // namespace kelpatch
