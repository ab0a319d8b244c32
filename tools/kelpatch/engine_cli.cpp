/*
 * Turns command-line options into what an engine run needs, and shows that run's progress on
 * standard error. load_engine_setup checks the options and builds the key, ignore rules and HTTP
 * remote; make_context then wraps that setup and a ProgressPrinter into an UpdateContext. The
 * engine's progress events reach the printer through the context's callback, where each kind of
 * event selects a phase and most also produce a line. The printer keeps the phase start and the
 * last draw between events, which gives it speed, time left and a limit on how often it prints.
 */
#include "tools/kelpatch/engine_cli.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "patchcore/game_layout.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/processes.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/text.hpp"
#include "patchcore/url.hpp"
#include "patchcore/user_agent.hpp"
#include "patchcore/version_ini.hpp"
#include "tools/kelpatch/keys.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

namespace fs = std::filesystem;
using namespace patchcore;

const std::set<std::string> kEngineOptions = {"game-dir", "base-url", "public-key", "limit-kbps", "ignore",
                                              "game-process"};

namespace {

const char kSharedOptionsUsage[] =
    "  --base-url URL        espelho do servidor de patch; repita para mais espelhos, na ordem\n"
    "  --public-key PUBFILE  chave publica que assina os documentos (patch-signing.pub)\n"
    "  --limit-kbps K        limite de download em KiB/s (padrao: sem limite)\n"
    "  --ignore RULESFILE    regras de arquivos a nunca tocar (padrao: a lista embutida do launcher)\n"
    "  --game-process NAME   recusa mexer nos arquivos enquanto um processo com este nome roda\n";

constexpr std::size_t kMaxRulesBytes = 1024 * 1024;
// Off a terminal a line is added at most every 5 s, which keeps logs short; on a terminal the line
// is redrawn at most ten times a second.
constexpr auto kPlainInterval = std::chrono::seconds(5);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Accepts the text only if all of it is one decimal number that fits. "500" gives 500; "500k"
// fails because parsing stops before the end, "-1" because an unsigned parse takes no minus sign,
// and "4294967296" because it is one past the 32-bit range.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds to the nearest second, then picks the form by length: 59.6 becomes 60 and prints "01:00",
// while 3725 prints "1:02:05". Negative values and anything over 100 hours print as unknown.
std::string format_duration(double seconds) {
  if (seconds < 0 || seconds > 360000) return "--:--";
  auto s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

std::string engine_options_usage(GameDirUse use) {
  // The std::string around the conditional is needed: two plain character arrays cannot be joined
  // with "+".
  return std::string(use == GameDirUse::Created ? "  --game-dir DIR        pasta do jogo (criada se nao existir)\n"
                                                : "  --game-dir DIR        pasta do jogo (so lida; nada e criado)\n") +
         kSharedOptionsUsage;
}

// Options are checked in a fixed order and the first problem is returned as the message, so the
// user sees one error at a time. The steps that touch the disk before the last one only read.
std::expected<EngineSetup, std::string> load_engine_setup(const Args& args, bool create_game_dir) {
  EngineSetup setup;
  auto game_dir = args.value("game-dir");
  if (!game_dir || game_dir->empty()) return std::unexpected("falta --game-dir");
  setup.game_dir = *game_dir;
  std::vector<std::string> bases = args.values("base-url");
  if (bases.empty()) return std::unexpected("falta --base-url");
  // Rewrites each address in place, keeping the order given, so the remote below receives the
  // normalised forms. One bad address refuses the whole list.
  for (std::string& base : bases) {
    auto normalized = patchcore::url::mirror_base(base);
    if (!normalized) return std::unexpected("--base-url invalida: " + base);
    base = std::move(*normalized);
  }
  auto key_file = args.value("public-key");
  if (!key_file) return std::unexpected("falta --public-key");
  setup.key = PC_TRY(load_public_key(*key_file));

  std::string rules_text(kBuiltinIgnoreRules);
  if (auto rules_file = args.value("ignore")) {
    auto text = read_file(*rules_file, kMaxRulesBytes);
    if (!text) return std::unexpected(*rules_file + ": " + text.error().message());
    // A rules file replaces the built-in list; the two are not merged. An operator who wants the
    // built-in rules as well has to repeat them in the file.
    rules_text = std::move(*text);
  }
  setup.ignore = IgnoreRules::parse(rules_text);
  setup.game_process = args.value("game-process");

  // Held as an HttpRemote until its settings are made, since setup.remote has only the general
  // Remote type. Without --limit-kbps no limit is set here at all.
  auto remote = std::make_shared<HttpRemote>(bases, std::string(patchcore::kKelpatchUserAgent));
  remote->set_quick_latest(true);
  if (auto limit = args.value("limit-kbps")) {
    auto kbps = parse_u32(*limit);
    if (!kbps) return std::unexpected("--limit-kbps invalido: " + *limit);
    remote->set_rate_limit(*kbps);
  }
  setup.remote = std::move(remote);

  // Creating the directory comes last, so a wrong option or unreadable key leaves nothing behind
  // on disk. A read-only caller gets the setup without the directory having been checked.
  if (!create_game_dir) return setup;
  std::error_code ec;
  fs::create_directories(setup.game_dir, ec);
  if (ec) return std::unexpected(setup.game_dir.string() + ": " + ec.message());
  return setup;
}

// Called for every event but acts only when the name changes. The early return matters:
// phase_start_ must stay at the first event of the phase, because speed and time left are measured
// from it.
void ProgressPrinter::phase(const char* name) {
  if (phase_ == name) return;
  end_line();
  phase_ = name;
  phase_start_ = std::chrono::steady_clock::now();
  // Back to the clock's epoch, so the first line of the new phase is not held back by a recent
  // draw in the previous one.
  last_draw_ = {};
  if (!terminal_ && !transient_) {
    std::fprintf(stderr, "%s\n", name);
    std::fflush(stderr);
  }
}

// Prints a line unless it repeats the last one or comes too soon after it. `plain_now` skips the
// wait, on a terminal too; callers set it when done equals total, so that the final count is not
// lost to the interval.
void ProgressPrinter::show(std::string line, bool plain_now) {
  if (line == last_line_) return;
  auto now = std::chrono::steady_clock::now();
  if (terminal_) {
    if (!plain_now && now - last_draw_ < kRedrawInterval) return;
    // "\r" goes back to the first column and "\033[K" clears the rest, so a shorter line leaves no
    // tail of a longer one. No newline is written, hence line_open_.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    line_open_ = true;
  } else {
    if (transient_ || (!plain_now && now - last_draw_ < kPlainInterval)) return;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
  last_draw_ = now;
  // Recorded only for lines really printed; a line dropped by the interval can still be shown by a
  // later call.
  last_line_ = std::move(line);
}

// Finishes the redrawn line so that later output starts on a clean row: a newline keeps it, the
// erase sequence removes it. Clearing line_open_ makes a second call harmless, as when the
// destructor follows an explicit call.
void ProgressPrinter::end_line() {
  if (terminal_ && line_open_) {
    std::fputs(transient_ ? "\r\033[K" : "\n", stderr);
    std::fflush(stderr);
  }
  line_open_ = false;
}

void ProgressPrinter::operator()(const Progress& progress) {
  using Clock = std::chrono::steady_clock;
  const auto& v = progress.value;
  if (std::holds_alternative<Progress::Checking>(v)) {
    phase("verificando o servidor");
  } else if (auto* d = std::get_if<Progress::Downloading>(&v)) {
    // Must come before the elapsed time is taken, since it resets phase_start_ when the download
    // begins.
    phase("baixando");
    double elapsed = std::chrono::duration<double>(Clock::now() - phase_start_).count();
    // The speed is the average since the phase began, and the first 0.2 s count as unknown to
    // avoid wild estimates. With 30 MB of 120 MB done after 10 s, it is 3 MB/s and the 90 MB left
    // give "00:30".
    double speed = elapsed > 0.2 ? static_cast<double>(d->done) / elapsed : 0;
    std::string left = speed > 0 ? format_duration(static_cast<double>(d->total - d->done) / speed) : "--:--";
    show("baixando " + format_bytes(d->done) + " de " + format_bytes(d->total) + "  " +
             format_bytes(static_cast<std::uint64_t>(speed)) + "/s  faltam " + left,
         d->done == d->total);
  } else if (auto* a = std::get_if<Progress::Applying>(&v)) {
    phase("aplicando");
    show("aplicando " + std::to_string(a->done) + " de " + std::to_string(a->total) + " arquivos", a->done == a->total);
  } else if (auto* f = std::get_if<Progress::Verifying>(&v)) {
    phase("verificando arquivos");
    double elapsed = std::chrono::duration<double>(Clock::now() - phase_start_).count();
    // Same estimate as for downloads, counted in files: 200 of 1000 after 4 s is 50 a second, so
    // 800 more take "00:16".
    double rate = elapsed > 0.2 ? static_cast<double>(f->done) / elapsed : 0;
    std::string left = rate > 0 ? format_duration(static_cast<double>(f->total - f->done) / rate) : "--:--";
    show("verificando " + std::to_string(f->done) + " de " + std::to_string(f->total) + " arquivos  faltam " + left,
         f->done == f->total);
  } else {
    // Any other event has no line of its own; it only closes the one still open.
    end_line();
  }
}

// The context keeps a reference to `printer`, which must outlive it, but its own copy of the
// process name. With no name given the game counts as not running and the process table is not
// consulted.
UpdateContext make_context(const EngineSetup& setup, ProgressPrinter& printer) {
  return UpdateContext{
      .fail_after = std::nullopt,
      .in_place = false,
      .game_dir = setup.game_dir,
      .remote = setup.remote,
      .key = setup.key,
      .ignore = setup.ignore,
      // A process table that cannot be read may hide the game: it counts as running.
      .is_game_running = [name = setup.game_process] { return name && program_running(*name).value_or(true); },
      .progress = [&printer](const Progress& p) { printer(p); },
      .before_replace = {},
      .free_space = {},
      .planned = {},
  };
}

std::string installed_line(const fs::path& game_dir) {
  auto installed = read_version_ini(game_dir);
  if (!installed) return "instalado: nenhum release";
  return "instalado " + installed->first.to_string() + " (" + std::to_string(installed->second) + ")";
}

}  // namespace kelpatch
