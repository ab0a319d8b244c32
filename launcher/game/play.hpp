#pragma once
// Starting the game and watching it: the running-game check, the server files
// the game reads to find the game server, the start of "VYN.app" with its
// arguments, what Play does with the window afterwards, and the restart of the
// launcher after it replaced its own executable.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/shell/startup.hpp"
#include "launcher/platform/process.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/error.hpp"

namespace kel::play {

using patchcore::IoError;

// The profile's folder holding the server files.
inline constexpr std::string_view kServersDirName = "launcher-servers";

inline constexpr std::string_view kMissingGameText = "Coloque VYN.app ao lado do Kel Launcher.app.";
inline constexpr std::string_view kAlreadyRunningText = "O jogo já está aberto.";
inline constexpr std::string_view kNotReadyText = "O jogo ainda não pode ser aberto.";
inline constexpr std::string_view kNotFoundToastText = "VYN.exe não encontrado na pasta do jogo.";
inline constexpr std::string_view kOpenFailedPrefix = "Não foi possível abrir o jogo: ";
inline constexpr std::string_view kStartedToastText = "Jogo iniciado.";
inline constexpr std::string_view kRelaunchFailedText =
    "Não foi possível reiniciar o launcher. Abra o KelLauncher.exe de novo.";

// Whether the game runs: a process of the program "VYN", as `check` tells. A
// check that fails counts as running, so a broken check blocks updates and
// play instead of letting them touch a running game. Any thread.
bool is_game_running(const platform::ProgramCheck& check);

// is_game_running over this machine's processes (platform::program_running).
bool is_game_running();

// One of the files written for the game before every start.
struct ServerFile {
  std::string_view name;
  std::string content;
};

// "serverlist.txt", "sn.bin" and "server.txt" for a game server at `address`
// (dotted IPv4), in that order: UTF-8, every line ending in a line feed.
std::vector<ServerFile> server_files(std::string_view address);

// Creates `servers_dir` (with its parents) and replaces the three server files
// there whole; the first failure is returned.
[[nodiscard]] std::expected<void, IoError> write_server_files(const std::filesystem::path& servers_dir,
                                                              std::string_view address);

// Where a game start looks for things.
struct LaunchDirs {
  std::filesystem::path install_dir;  // the folder holding "VYN.app"
  std::filesystem::path profile_dir;  // gets the server files; the game's working directory
};

// The real directories: the process's install directory and profile directory.
LaunchDirs launch_dirs();

// A started game: its executable and its process.
struct Launched {
  std::filesystem::path exe;
  platform::Child child;
};

// Starts the game for the game data directory `game_dir`. The bundle is
// `game_dir` itself when it holds the game executable, else the one in the
// install directory; "--assets" names `game_dir` only when it holds
// "version.ini". Holds the game install lock while it writes the server files
// and starts the game with its standard streams on the null device. A missing
// executable fails with kind NotFound and kMissingGameText. Main thread.
[[nodiscard]] std::expected<Launched, IoError> launch_game(const std::filesystem::path& game_dir,
                                                           const LaunchDirs& dirs = launch_dirs());

// What Play needs from the rest of the launcher. Every member is required.
struct PlayHost {
  std::filesystem::path game_dir;
  std::function<bool()> can_play;      // the update flow allows a start now
  std::function<Phase()> phase;        // the update flow's current phase, for the log
  std::function<bool()> game_running;  // normally is_game_running
  std::function<std::expected<Launched, IoError>(const std::filesystem::path& game_dir)> launch;  // launch_game
  std::function<void()> minimize_window;    // miniaturizes the window unless it already is
  std::function<void(int code)> exit_with;  // ends the event loop with this exit code
  EventLoopProxyPtr proxy;                   // receives GameExited in the "minimize" case
  LogPtr log;
};

// The page's Play: refuses while the game runs or the flow is not ready,
// starts the game and then minimises the window (and restores it when the
// game exits), closes the launcher with code 0, or leaves it open, as the
// player's "on_play" preference says. Returns the toast to show, if any; the
// game is never killed by the launcher. Main thread.
std::optional<Event> play(const PlayHost& host);

// Waits for `child` on a thread of its own (a wait error counts as ended) and
// then posts GameExited. Failing to start the thread is fatal.
void restore_when_game_exits(platform::Child child, EventLoopProxyPtr proxy);

// Starts the new launcher executable `path` with this process's arguments
// after releasing the single-instance lock. True when it started (the caller
// then exits with code 0); false, with the lock taken again, when it did not.
// Main thread.
bool relaunch_self(const std::filesystem::path& path, InstanceLock& lock, Log& log);

// Starts `path` with `args`, inheriting the standard streams, without waiting.
[[nodiscard]] std::expected<void, IoError> relaunch(const std::filesystem::path& path,
                                                    const std::vector<std::string>& args);

// A diagnostic form of an I/O error for the log: kind, OS error number and text.
std::string debug_string(const IoError& error);

}  // namespace kel::play
