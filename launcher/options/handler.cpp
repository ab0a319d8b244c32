/*
 * Turns the page's options commands into the events that answer them, reading and writing the game
 * settings and the launcher preferences in the game directory. handle picks a branch by command
 * type, and a save that succeeds ends with a settings event built afresh from disk, so the page
 * shows what was stored rather than what it sent. handle_demo sits in front of handle: it answers
 * the two save commands itself and passes the others on. No state is kept between calls.
 */
#include "launcher/options/handler.hpp"

#include <string>
#include <utility>

#include "launcher/options/prefs.hpp"
#include "launcher/options/game_settings.hpp"

namespace kel::options {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameRunningText = "Feche o jogo para alterar as opções.";
constexpr std::string_view kSavedText = "Opções salvas.";
constexpr std::string_view kSaveFailedPrefix = "Não foi possível salvar as opções: ";
constexpr std::string_view kInvalidSettingsText = "Não foi possível salvar as opções: dados inválidos.";
constexpr std::string_view kPrefsFailedPrefix = "Não foi possível salvar as preferências: ";
constexpr std::string_view kDemoNotSavedText = "Demonstração: as opções não são gravadas.";

Event toast(ToastKind kind, std::string_view text) { return Event::toast(kind, std::string(text)); }

Event saved_settings_event(const fs::path& game_dir, bool game_running) {
  Event event = settings_event(game_dir, game_running);
  // std::get throws when the event holds another alternative, so settings_event must keep
  // returning a SettingsEv.
  std::get<SettingsEv>(event.value).saved = true;
  return event;
}

std::vector<Event> save_settings(const cmd::SettingsSave& command, const fs::path& game_dir,
                                 const GameRunningQuery& game_running) {
  // The running client holds and rewrites these files; never write under it.
  if (game_running()) return {toast(ToastKind::Error, kGameRunningText)};
  // Saving defaults in place of a value the page sent but nobody can read
  // would tell the player "saved" about settings that were not.
  if (game_settings::mistyped_member(command.settings)) return {toast(ToastKind::Error, kInvalidSettingsText)};
  auto saved = game_settings::save(game_dir, game_settings::from_json(command.settings));
  // A running game has already returned above, so the event reports false without asking again.
  if (saved) return {toast(ToastKind::Ok, kSavedText), saved_settings_event(game_dir, false)};
  // This kind gets the same fixed text as a failed load in settings_event; other failures append
  // their own message to the prefix.
  if (saved.error().kind() == game_settings::SaveError::Kind::ConfigUnreadable) {
    return {toast(ToastKind::Error, kReadErrorText)};
  }
  return {toast(ToastKind::Error, std::string(kSaveFailedPrefix) + saved.error().error().message())};
}

std::vector<Event> save_prefs(const cmd::PrefsSave& command, const fs::path& game_dir,
                              const GameRunningQuery& game_running) {
  auto saved = prefs::save(game_dir, prefs::from_json(command.prefs));
  if (!saved) return {toast(ToastKind::Error, std::string(kPrefsFailedPrefix) + saved.error().message())};
  // Success brings no toast, just the refreshed event. The game check does not hold back the
  // write; it fills the event's flag.
  return {settings_event(game_dir, game_running())};
}

}  // namespace

Event settings_event(const fs::path& game_dir, bool game_running) {
  SettingsEv event;
  auto loaded = game_settings::try_load(game_dir);
  if (!loaded) event.read_error = std::string(kReadErrorText);
  // After a failed load the page gets the defaults together with read_error, and the preferences
  // are still read.
  event.settings = game_settings::to_dto(loaded.value_or(game_settings::SettingsData{}));
  event.prefs = prefs::load(game_dir).to_json();
  event.game_running = game_running;
  return event;
}

std::optional<std::vector<Event>> handle(const Command& command, const fs::path& game_dir,
                                         const GameRunningQuery& game_running) {
  if (command.get<cmd::SettingsGet>()) return std::vector<Event>{settings_event(game_dir, game_running())};
  if (const auto* save = command.get<cmd::SettingsSave>()) return save_settings(*save, game_dir, game_running);
  if (const auto* save = command.get<cmd::PrefsSave>()) return save_prefs(*save, game_dir, game_running);
  return std::nullopt;
}

std::optional<std::vector<Event>> handle_demo(const Command& command, const fs::path& game_dir,
                                              const GameRunningQuery& game_running) {
  if (command.get<cmd::SettingsSave>()) {
    return std::vector<Event>{toast(ToastKind::Info, kDemoNotSavedText),
                              saved_settings_event(game_dir, game_running())};
  }
  // An empty list means handled with nothing to report; std::nullopt would mean declined.
  if (command.get<cmd::PrefsSave>()) return std::vector<Event>{};
  return handle(command, game_dir, game_running);
}

}  // namespace kel::options
