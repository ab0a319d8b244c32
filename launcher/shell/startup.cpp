#include "launcher/shell/startup.hpp"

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

enum class OptionKind { Value, Flag };

// Whether a relaunched launcher gets the option again: a build installed from
// a feed or a package must not install itself once more.
enum class OnRelaunch { Keep, Drop };

struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  OnRelaunch relaunch = OnRelaunch::Keep;
};

constexpr OptionSpec kOptionSpecs[] = {
    {"--client-dir", OptionKind::Value},
    {"--base-url", OptionKind::Value},
    {"--launcher-feed", OptionKind::Value, OnRelaunch::Drop},
    {"--launcher-package", OptionKind::Value, OnRelaunch::Drop},
    {"--demo", OptionKind::Flag},
    {"--demo-exit-after", OptionKind::Value},
    {"--exit-when-ready", OptionKind::Flag},
    {"--skip-launcher-update", OptionKind::Flag},
    {"--macos-startup-check", OptionKind::Flag},
    {"--help", OptionKind::Flag},
    {"--version", OptionKind::Flag},
};

// The option a token names and its inline value ("--key=value"; only for
// tokens starting with "--" whose "=" is past position 1).
struct Token {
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

void apply_value(Options& options, std::string_view key, std::optional<std::string> value) {
  value = non_empty(std::move(value));
  if (key == "--client-dir") options.client_dir = std::move(value);
  else if (key == "--base-url") options.base_url = std::move(value);
  else if (key == "--launcher-feed") options.launcher_feed = std::move(value);
  else if (key == "--launcher-package") options.launcher_package = std::move(value);
  else if (key == "--demo-exit-after") options.demo_exit_after = value ? parse_seconds(*value) : std::nullopt;
}

void apply_flag(Options& options, std::string_view key) {
  if (key == "--demo") options.demo = true;
  else if (key == "--exit-when-ready") options.exit_when_ready = true;
  else if (key == "--skip-launcher-update") options.skip_launcher_update = true;
  else if (key == "--macos-startup-check") options.macos_startup_check = true;
  else if (key == "--help") options.help = true;
  else if (key == "--version") options.version = true;
}

}  // namespace

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Options parse_options(std::span<const std::string> raw_args) {
  std::vector<std::string> args;
  args.reserve(raw_args.size());
  for (const std::string& arg : raw_args) args.push_back(patchcore::utf8_lossy(arg));

  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [key, inline_value] = split_token(args[i]);
    const OptionSpec* spec = find_option(key);
    if (!spec) continue;
    if (spec->kind == OptionKind::Flag) {
      apply_flag(options, key);
      continue;
    }
    std::optional<std::string> value = std::move(inline_value);
    if (!value && i + 1 < args.size()) value = args[++i];
    apply_value(options, key, std::move(value));
  }
  return options;
}

std::string help_text(const fs::path& profile_dir, std::string_view base_url) {
  std::string text =
      "uso: KelLauncher [opções]\n"
      "\n"
      "O launcher do servidor Kel de VYN: mantém os arquivos do jogo em dia, abre o jogo\n"
      "e mostra notícias, notas do patch e o estado do servidor.\n"
      "\n"
      "  --client-dir PASTA       pasta onde está o VYN.app (padrão: a do Kel Launcher.app)\n"
      "  --base-url URL           servidor de patch, no lugar do embutido e do launcher.json\n"
      "  --skip-launcher-update   não procura um Kel Launcher novo ao abrir\n"
      "  --launcher-feed URL      instala o Kel Launcher do feed desse servidor e reabre\n"
      "  --launcher-package ZIP   instala o Kel Launcher deste pacote e reabre\n"
      "  --macos-startup-check    confere o Kel Launcher.app instalado, escreve\n"
      "                           MACOS_STARTUP_OK e a versão, e sai\n"
      "  --exit-when-ready        sai quando a primeira atualização termina\n"
      "  --demo                   demonstração, sem servidor nem jogo\n"
      "  --demo-exit-after S      fecha o launcher depois de S segundos\n"
      "  --help                   mostra esta ajuda e sai\n"
      "  --version                mostra a versão e o build e sai\n"
      "\n"
      "Perfil (arquivos do jogo, launcher.log, launcher.json; KEL_MAC_PROFILE muda):\n"
      "  " + profile_dir.string() + "\n";
  text += "Servidor de patch embutido: ";
  text += base_url.empty() ? "nenhum (use --base-url ou um launcher.json assinado)" : std::string(base_url);
  return text + "\n";
}

std::vector<std::string> relaunch_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto [key, inline_value] = split_token(args[i]);
    const OptionSpec* spec = find_option(key);
    if (!spec || spec->relaunch == OnRelaunch::Keep) {
      out.push_back(args[i]);
    } else if (spec->kind == OptionKind::Value && !inline_value) {
      ++i;  // its value goes too
    }
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_options(args);
}

namespace {

std::expected<patchcore::FileLock, patchcore::IoError> take_lock_file(const fs::path& profile_dir) {
  return patchcore::FileLock::try_take(profile_dir / "launcher.lock", O_RDWR | O_CREAT);
}

}  // namespace

InstanceLock InstanceLock::acquire() { return acquire(dirs::profile_dir()); }

InstanceLock InstanceLock::acquire(const fs::path& profile_dir) {
  std::error_code ec;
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

void InstanceLock::release() { lock_ = patchcore::FileLock(); }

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
