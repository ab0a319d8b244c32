/*
 * Turns the command line into Options, writes the help and the relaunch arguments, and holds the
 * single-instance lock. One table of options drives the parser, the help and the relaunch filter,
 * and the parser and the filter split and look up tokens through the same two helpers. The lock
 * comes from a file in the profile directory; when that file is already locked, the running
 * launcher is asked to come forward. For a relaunch the lock is released first and can be taken
 * again afterwards, because the object keeps its directory.
 */
#include "launcher/shell/startup.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <vector>

#include "launcher/shell/dirs.hpp"
#include "launcher/platform/activation.hpp"
#include "launcher/platform/desktop.hpp"
#include "patchcore/text.hpp"

namespace kel {

namespace fs = std::filesystem;

namespace {

// Whether a relaunched launcher gets the option again: a build installed from
// a feed or a package must not install itself once more.
enum class OnRelaunch { Keep, Drop };

// A value option's setter gets its text (absent when empty or missing); a
// flag's setter gets nothing.
using SetValue = void (*)(Options&, std::optional<std::string>);
using SetFlag = void (*)(Options&);

// Each option once: its name, what it sets, whether a relaunch keeps it and
// its line in the help (in the order the help lists them).
struct OptionSpec {
  std::string_view name;
  // takes_value tests this pointer alone, so a row without it must set set_flag, which
  // parse_options calls unchecked.
  SetValue set_value = nullptr;  // exactly one of the two
  SetFlag set_flag = nullptr;
  OnRelaunch relaunch = OnRelaunch::Keep;
  std::string_view value_name;  // what the help calls a value option's value
  std::string_view help;        // "\n" starts a continuation line

  bool takes_value() const { return set_value != nullptr; }
};

// A row here is enough to parse, list and filter an option. The setters must stay captureless
// lambdas, since only those convert to the plain function pointers above.
constexpr OptionSpec kOptionSpecs[] = {
    {.name = "--client-dir",
     .set_value = [](Options& o, std::optional<std::string> v) { o.client_dir = std::move(v); },
     .value_name = "PASTA",
     .help = "pasta onde está o VYN.app (padrão: a do Kel Launcher.app)"},
    {.name = "--base-url",
     .set_value = [](Options& o, std::optional<std::string> v) { o.base_url = std::move(v); },
     .value_name = "URL",
     .help = "servidor de patch, no lugar do embutido e do launcher.json"},
    {.name = "--skip-launcher-update",
     .set_flag = [](Options& o) { o.skip_launcher_update = true; },
     .help = "não procura um Kel Launcher novo ao abrir"},
    {.name = "--launcher-feed",
     .set_value = [](Options& o, std::optional<std::string> v) { o.launcher_feed = std::move(v); },
     .relaunch = OnRelaunch::Drop,
     .value_name = "URL",
     .help = "instala o Kel Launcher do feed desse servidor e reabre"},
    {.name = "--launcher-package",
     .set_value = [](Options& o, std::optional<std::string> v) { o.launcher_package = std::move(v); },
     .relaunch = OnRelaunch::Drop,
     .value_name = "ZIP",
     .help = "instala o Kel Launcher deste pacote e reabre"},
    {.name = "--macos-startup-check",
     .set_flag = [](Options& o) { o.macos_startup_check = true; },
     .help = "confere o Kel Launcher.app instalado, escreve\nMACOS_STARTUP_OK e a versão, e sai"},
    {.name = "--exit-when-ready",
     .set_flag = [](Options& o) { o.exit_when_ready = true; },
     .help = "sai quando a primeira atualização termina"},
    {.name = "--demo", .set_flag = [](Options& o) { o.demo = true; }, .help = "demonstração, sem servidor nem jogo"},
    {.name = "--demo-exit-after",
     .set_value = [](Options& o, std::optional<std::string> v) {
       // A text that is not a number clears the option, even one set before: "--demo-exit-after=5
       // --demo-exit-after=x" ends up absent.
       o.demo_exit_after = v ? parse_seconds(*v) : std::nullopt;
     },
     .value_name = "S",
     .help = "fecha o launcher depois de S segundos"},
    {.name = "--help", .set_flag = [](Options& o) { o.help = true; }, .help = "mostra esta ajuda e sai"},
    {.name = "--version", .set_flag = [](Options& o) { o.version = true; }, .help = "mostra a versão e o build e sai"},
};

// Where the help's descriptions start.
constexpr std::size_t kHelpColumn = 27;

// The option's help line(s), each ended by a line feed.
std::string help_lines(const OptionSpec& spec) {
  std::string line = "  " + std::string(spec.name);
  if (!spec.value_name.empty()) line += " " + std::string(spec.value_name);
  // Pads to column 27, or by one space when the left part is longer, so nothing is cut. "
  // --client-dir PASTA" has 20 characters and gets 7 spaces.
  line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
  for (char c : spec.help) {
    line += c;
    // Indents the continuation line so that it starts under the first line's description.
    if (c == '\n') line.append(kHelpColumn, ' ');
  }
  return line + "\n";
}

// The option a token names and its inline value ("--key=value"; only for
// tokens starting with "--" whose "=" is past position 1).
struct Token {
  // A view into the token passed to split_token, so that string must outlive it; the inline value
  // is a copy.
  std::string_view key;
  std::optional<std::string> inline_value;
};

Token split_token(std::string_view token) {
  std::size_t eq = token.find('=');
  if (eq != std::string_view::npos && eq > 1 && token.starts_with("--")) {
    return {token.substr(0, eq), std::string(token.substr(eq + 1))};
  }
  return {token, std::nullopt};
}

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid; null means an unknown option.
const OptionSpec* find_option(std::string_view key) {
  for (const OptionSpec& spec : kOptionSpecs) {
    if (spec.name == key) return &spec;
  }
  return nullptr;
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// Absent means "not a valid number", which differs from a valid 0.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // Drops a single sign: "+5" gives 5, "+" alone is then empty, and "++5" fails at its second "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the maximum and passes; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Options parse_options(std::span<const std::string> raw_args) {
  std::vector<std::string> args;
  args.reserve(raw_args.size());
  // Converted into a vector that the loop below leaves unchanged, since the keys from split_token
  // are views into these strings.
  for (const std::string& arg : raw_args) args.push_back(patchcore::utf8_lossy(arg));

  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [key, inline_value] = split_token(args[i]);
    const OptionSpec* spec = find_option(key);
    if (!spec) continue;
    if (!spec->takes_value()) {
      spec->set_flag(options);
      continue;
    }
    std::optional<std::string> value = std::move(inline_value);
    // Advancing the index keeps the value from being read as an option: "--base-url --demo" sets
    // the URL to "--demo" and leaves the demo off. "--base-url=" has an inline value, though
    // empty, so it takes no further argument.
    if (!value && i + 1 < args.size()) value = args[++i];
    // The setter runs for an empty value too, which is how a later "--base-url=" removes an
    // earlier URL.
    spec->set_value(options, non_empty(std::move(value)));
  }
  return options;
}

std::string help_text(const fs::path& profile_dir, std::string_view base_url) {
  std::string text =
      "uso: KelLauncher [opções]\n"
      "\n"
      "O launcher do servidor Kel de VYN: mantém os arquivos do jogo em dia, abre o jogo\n"
      "e mostra notícias, notas do patch e o estado do servidor.\n"
      "\n";
  for (const OptionSpec& spec : kOptionSpecs) text += help_lines(spec);
  text +=
      "\n"
      "Perfil (arquivos do jogo, launcher.log, launcher.json; KEL_MAC_PROFILE muda):\n"
      "  " + profile_dir.string() + "\n";
  text += "Servidor de patch embutido: ";
  text += base_url.empty() ? "nenhum (use --base-url ou um launcher.json assinado)" : std::string(base_url);
  return text + "\n";
}

// Copies the kept tokens unchanged, without the UTF-8 conversion of parse_options, and lets
// unknown ones through. From "--launcher-feed U --demo" only "--demo" is left; "--launcher-feed=U"
// carries its value and drops just itself.
std::vector<std::string> relaunch_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [key, inline_value] = split_token(args[i]);
    const OptionSpec* spec = find_option(key);
    if (!spec || spec->relaunch == OnRelaunch::Keep) {
      out.push_back(args[i]);
    } else if (spec->takes_value() && !inline_value) {
      ++i;  // its value goes too
    }
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_options(args);
}

namespace {

// Used by acquire and take_again, so both compete for the same file; O_CREAT makes it on the first
// start.
std::expected<patchcore::FileLock, patchcore::IoError> take_lock_file(const fs::path& profile_dir) {
  return patchcore::FileLock::try_take(profile_dir / "launcher.lock", O_RDWR | O_CREAT);
}

}  // namespace

InstanceLock InstanceLock::acquire() { return acquire(dirs::profile_dir()); }

InstanceLock InstanceLock::acquire(const fs::path& profile_dir) {
  std::error_code ec;
  // With an error code the call does not throw, and a directory that already exists is no error.
  fs::create_directories(profile_dir, ec);
  if (ec) return {};
  auto taken = take_lock_file(profile_dir);
  if (taken) return InstanceLock(profile_dir, std::move(*taken));
  if (taken.error().code() == EWOULDBLOCK) {
    // Another launcher runs: bring its window to the front instead.
    (void)platform::request_activation(profile_dir / platform::kActivationSocketName);
  }
  return {};
}

// Replaces the lock with an empty one and keeps profile_dir_, which take_again needs.
void InstanceLock::release() { lock_ = patchcore::FileLock(); }

// Succeeds at once while the lock is still held. An object that never held it has no directory and
// gets false.
bool InstanceLock::take_again() {
  if (lock_) return true;
  if (profile_dir_.empty()) return false;
  auto taken = take_lock_file(profile_dir_);
  if (!taken) return false;
  lock_ = std::move(*taken);
  return true;
}

void error_box(const std::string& message) { platform::show_alert("Kel Launcher", message); }

}  // namespace kel
