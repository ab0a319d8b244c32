/*
 * Starts the game and restarts the launcher, returning expected failures as values instead of
 * throwing them. A Play request passes the checks in play, goes through the host's launch
 * function, and ends in a log line plus, depending on the outcome, a toast, a minimised window or
 * the end of the event loop. launch_game does its work in a fixed order: choose the folder, check
 * the executable, take the install lock, write the server files, spawn. PC_TRY leaves a function
 * at the first failed step, so later steps can rely on the earlier ones.
 */
#include "launcher/game/play.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kel/build_config.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/thread.hpp"
#include "launcher/shell/dirs.hpp"
#include "launcher/selfupdate/install.hpp"
#include "launcher/options/prefs.hpp"

namespace kel::play {

namespace fs = std::filesystem;
using patchcore::IoKind;

namespace {


// The last component of `dir`, also when it is written with a trailing "/".
fs::path own_name(const fs::path& dir) {
  // A path such as "/a/VYN.app/" has an empty filename, so the name is read from its parent path
  // "/a/VYN.app". Without this, exe_from would take a bundle for a plain folder.
  return dir.has_filename() ? dir.filename() : dir.parent_path().filename();
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  // Links are followed.
  return fs::is_regular_file(path, ec);
}

// The game executable seen from `folder`: inside it when it is the bundle.
fs::path exe_from(const fs::path& folder) {
  return folder / (own_name(folder) == patchcore::kGameBundleName ? patchcore::kGameExeInBundle
                                                                 : patchcore::kGameExeInFolder);
}

std::vector<std::string> game_arguments(const std::optional<fs::path>& assets, const fs::path& profile,
                                        const fs::path& servers) {
  std::vector<std::string> args;
  // Without assets the option is left out together with its value. Each path is its own element,
  // so spaces in it need no quoting here.
  if (assets) args.insert(args.end(), {"--assets", assets->string()});
  args.insert(args.end(), {"--user-data", profile.string(), "--server-config", servers.string()});
  return args;
}

std::expected<void, IoError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Success is judged by the error code, because create_directories also returns false when the
  // folder already exists.
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

}  // namespace

bool is_game_running(const platform::ProgramCheck& check) {
  // Only a definite "no such process" lets an update or a start go ahead.
  return check(patchcore::kGameProcessName).value_or(true);
}

bool is_game_running() { return is_game_running(platform::program_running); }

std::vector<ServerFile> server_files(std::string_view address) {
  std::string addr(address);
  std::string list =
      "# grupo canal ip   (canal 0 = só marca que o grupo existe; jogo conecta nos canais 1+, porta 8281)\n"
      "# grupo 0 = servidor Kel (produção)\n"
      "0 0 " + addr + "\n"
      "0 1 " + addr + "\n"
      "# grupo extra sem nome no sn.bin: não aparece na lista; evita que a troca de\n"
      "# canal dentro do jogo trate o grupo Kel como o último grupo (\"admit\")\n"
      "1 0 127.0.0.1\n";
  std::string names = "1 Kel\n";
  // Gives eleven lines in all: the Kel line and ten that hold only 0.
  for (int i = 0; i < 10; ++i) names += "0\n";
  return {{"serverlist.txt", std::move(list)}, {"sn.bin", std::move(names)}, {"server.txt", addr + "\n"}};
}

std::expected<void, IoError> write_server_files(const fs::path& servers_dir, std::string_view address) {
  PC_TRY(create_dirs(servers_dir));
  // Files are replaced one at a time, so when a later one fails, those before it already have the
  // new content.
  for (const ServerFile& file : server_files(address)) PC_TRY(patchcore::write_atomic(servers_dir / file.name, file.content));
  return {};
}

LaunchDirs launch_dirs() { return {dirs::install_dir(), dirs::profile_dir()}; }

std::expected<Launched, IoError> launch_game(const fs::path& game_dir, const LaunchDirs& dirs) {
  // A game data directory that is itself a complete bundle is used as the bundle.
  fs::path app_folder = is_regular(exe_from(game_dir)) ? game_dir : dirs.install_dir;
  fs::path exe = exe_from(app_folder);
  std::optional<fs::path> assets;
  if (is_regular(game_dir / patchcore::kVersionIniName)) assets = game_dir;
  // Checked before the lock and the writes, so a missing game leaves the profile untouched.
  if (!is_regular(exe)) return std::unexpected(IoError(IoKind::NotFound, std::string(kMissingGameText)));

  // Held until the game has started, so no bundle installation runs under it.
  auto lock = PC_TRY(install::launch_lock(app_folder));
  PC_TRY(create_dirs(dirs.profile_dir));
  fs::path servers = dirs.profile_dir / kServersDirName;
  // Must come before the spawn, because the game is handed this folder through "--server-config".
  PC_TRY(write_server_files(servers, build::kGameServerAddr));
  platform::SpawnSpec spec{exe, game_arguments(assets, dirs.profile_dir, servers), dirs.profile_dir,
                           platform::Stdio::Null};
  auto child = PC_TRY(platform::Child::spawn(spec));
  (void)lock;
  return Launched{std::move(exe), std::move(child)};
}

std::optional<Event> play(const PlayHost& host) {
  bool running = host.game_running();
  bool allowed = host.can_play();
  if (running || !allowed) {
    // When both checks refuse, the running game decides the text.
    std::string_view text = running ? kAlreadyRunningText : kNotReadyText;
    host.log->line("jogar recusado: fase " + std::string(as_str(host.phase())) + ": " + std::string(text));
    return Event::toast(ToastKind::Error, std::string(text));
  }
  auto launched = host.launch(host.game_dir);
  if (!launched) {
    host.log->line("jogar: falha ao abrir: " + debug_string(launched.error()));
    // The kind alone picks the text, so a NotFound from a later step, such as the spawn, shows the
    // same toast; the log line above keeps the details.
    std::string text = launched.error().kind() == IoKind::NotFound
                           ? std::string(kNotFoundToastText)
                           : std::string(kOpenFailedPrefix) + launched.error().message();
    return Event::toast(ToastKind::Error, std::move(text));
  }
  host.log->line("jogo iniciado: " + launched->exe.string());
  // Read only after a successful start, so a refused or failed one leaves the window as it was.
  switch (prefs::load(host.game_dir).on_play) {
    case prefs::OnPlay::Minimize:
      host.minimize_window();
      restore_when_game_exits(std::move(launched->child), host.proxy);
      return std::nullopt;
    case prefs::OnPlay::Close:
      host.exit_with(0);
      return std::nullopt;
    case prefs::OnPlay::KeepOpen:
      return Event::toast(ToastKind::Info, std::string(kStartedToastText));
  }
  // Reached only if the preference holds a value outside the cases above.
  return std::nullopt;
}

void restore_when_game_exits(platform::Child child, EventLoopProxyPtr proxy) {
  // The lambda owns the child and the proxy, since play may return long before the game ends. It
  // is mutable because captured values would otherwise be const.
  patchcore::spawn_detached([child = std::move(child), proxy = std::move(proxy)]() mutable {
    (void)child.wait();
    // The window is not touched from this thread; the event hands that work to the event loop.
    proxy->post(user_event::GameExited{});
  });
}

bool relaunch_self(const fs::path& path, InstanceLock& lock, Log& log) {
  log.line("auto-atualizacao: reabrindo o launcher " + path.string());
  // The new launcher takes the single-instance lock as soon as it starts.
  lock.release();
  auto started = relaunch(path, platform::current_args());
  if (!started) {
    log.line("auto-atualizacao: falha ao reabrir: " + started.error().message());
    // Undoes the release above, as this launcher keeps running after a failed start.
    lock.take_again();
    return false;
  }
  log.line("auto-atualizacao: launcher novo aberto; saindo com 0");
  return true;
}

std::expected<void, IoError> relaunch(const fs::path& path, const std::vector<std::string>& args) {
  auto child = PC_TRY(platform::Child::spawn({path, args, {}, platform::Stdio::Inherit}));
  // Gives up the handle without waiting, so this process can exit while the new one runs on.
  child.detach();
  return {};
}

std::string debug_string(const IoError& error) {
  std::string text = std::string(patchcore::io_kind_name(error.kind()));
  // With code 2 the result is the kind name, " (os error 2)", then ": " and the message; code 0
  // drops the middle part.
  if (error.code() != 0) text += " (os error " + std::to_string(error.code()) + ")";
  return text + ": " + error.message();
}

}  // namespace kel::play
