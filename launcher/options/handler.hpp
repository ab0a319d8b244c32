#pragma once
// The options handler: answers the page's options commands ("settings_get",
// "settings_save", "prefs_save") with events. The window's command dispatcher
// offers every command here first and processes the ones declined itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "launcher/shell/ipc.hpp"

namespace kel::options {

// Asks whether the game is running (the process check); called only where a
// command needs the answer.
using GameRunningQuery = std::function<bool()>;

inline constexpr std::string_view kReadErrorText =
    "Não foi possível ler o Config.bin (arquivo em uso?). Tente de novo.";

// The "settings" event for game_dir: the game settings (the defaults and the
// read error text when "Config.bin" cannot be read) and the preferences.
Event settings_event(const std::filesystem::path& game_dir, bool game_running);

// The events answering `command`, in order, or nothing when the command is not
// an options command. Game files are never written while the game runs; the
// launcher's own preferences are.
std::optional<std::vector<Event>> handle(const Command& command, const std::filesystem::path& game_dir,
                                         const GameRunningQuery& game_running);

// Same contract for the demo, which shows the real files but writes nothing.
std::optional<std::vector<Event>> handle_demo(const Command& command, const std::filesystem::path& game_dir,
                                              const GameRunningQuery& game_running);

}  // namespace kel::options
