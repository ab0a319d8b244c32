/*
 * Drives the options commands the way the launcher page sends them: JSON text is parsed into a
 * command, passed to handle or handle_demo with a folder and a game-running query, and the
 * returned events are compared. A result without a value means the command belongs to someone
 * else, while an empty list means it was handled with nothing to report. The tests also look at
 * the folder afterwards, since a refused or demo command must leave it unchanged. GameCheck
 * scripts the answer about the game and counts the questions, which shows that a settings reply
 * asks once and a declined command not at all.
 */
#include "launcher/options/handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "launcher/options/prefs.hpp"
#include "launcher/options/game_settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::options {
namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

// Compared as a whole string, both as the read_error of a settings event and as the text of an
// error toast, so the two places must use the same wording.
constexpr const char* kReadError = "Não foi possível ler o Config.bin (arquivo em uso?). Tente de novo.";

// A scripted process check that counts how often it is asked.
struct GameCheck {
  bool running = false;
  int calls = 0;
  // The returned query holds a pointer to this object, so the GameCheck must stay alive and in
  // place while the query is in use. The tests keep it as a local variable beside the call.
  GameRunningQuery query() {
    return [this] {
      ++calls;
      return running;
    };
  }
};

// Bad test input is reported here, and Play then stands in for it. The handler declines Play, so
// the caller's has_value check fails too and the test stops there.
Command command(std::string_view text) {
  auto parsed = Command::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Command(cmd::Play{}));
}

// Returns a reference, so the event list has to outlive its use. The static empty event gives the
// reference something valid to name when the event is of another kind, and the mismatch has
// already been recorded as a failure.
const SettingsEv& settings_of(const Event& event) {
  const SettingsEv* ev = event.get<SettingsEv>();
  EXPECT_NE(ev, nullptr) << event.dump();
  static const SettingsEv kEmpty;
  return ev ? *ev : kEmpty;
}

// Comparing as string_view checks the characters and not the pointers. A kind other than "ok" or
// "error" becomes Info, so a misspelt kind shows up as a wrong toast in the comparison.
std::string toast_json(const char* kind, std::string_view text) {
  return Event::toast(kind == std::string_view("ok")      ? ToastKind::Ok
                      : kind == std::string_view("error") ? ToastKind::Error
                                                          : ToastKind::Info,
                      std::string(text))
      .dump();
}

// The directory's entry names, sorted and joined by blanks.
std::string list_dir(const fs::path& dir) {
  // directory_iterator gives no fixed order, so the set sorts the names to make the result
  // comparable.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  std::string joined;
  // Each name is followed by a blank, the last one included, so expected strings must end with a
  // blank too. An empty folder gives an empty string.
  for (const auto& name : names) joined += name + " ";
  return joined;
}

// A settings_save whose game settings differ from the defaults.
constexpr const char* kSaveCommand =
    R"({"cmd":"settings_save","settings":{"res_index":14,"display_mode":"fullscreen","show_fps":true,"ui_scale_percent":150}})";

void write_prefs(const fs::path& dir) {
  write_file(dir / "launcher_settings.ini", "on_play=close\nmax_kbps=300\n");
}

TEST(SettingsEvent, CarriesFilesPrefsAndTheCallersGameState) {
  TempDir dir;
  ASSERT_TRUE(game_settings::save(dir.path(), game_settings::from_json({{"res_index", 14}})).has_value());
  write_prefs(dir.path());
  GameCheck game{.running = true};

  auto events = handle(command(R"({"cmd":"settings_get"})"), dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const SettingsEv& ev = settings_of(events->front());
  EXPECT_EQ(ev.settings["res_index"], 14);
  EXPECT_EQ(ev.settings["resolutions"].size(), 19u);
  // Comparing the dumped text also fixes the order of the members, not only their values.
  EXPECT_EQ(ev.prefs.dump(), R"({"on_play":"close","max_kbps":300})");
  EXPECT_TRUE(ev.game_running);
  // One question per command keeps the answer consistent within a reply.
  EXPECT_EQ(game.calls, 1);
  std::string dumped = events->front().dump();
  // Members that do not apply are left out of the JSON altogether, not sent as null or false.
  EXPECT_EQ(dumped.find("read_error"), std::string::npos);
  EXPECT_EQ(dumped.find("saved"), std::string::npos);
}

// A read problem does not suppress the settings event: the page still gets defaults to show, the
// launcher's own preferences and the reason.
TEST(SettingsEvent, UnreadableConfigBinGivesDefaultsAndTheReadError) {
  struct Case {
    const char* name;
    bool needs_non_root;  // root reads files without read permission
    void (*make_unreadable)(const fs::path&);
  };
  const Case cases[] = {
      {"directory in its place", false, [](const fs::path& dir) { fs::create_directory(dir / "Config.bin"); }},
      {"no read permission", true,
       [](const fs::path& dir) {
         // These bytes would not load as defaults: each word is 0x0505, or 1285, which clamps a
         // volume to 100 instead of 50. The comparison with defaults below would therefore fail if
         // the file were read after all.
         write_file(dir / "Config.bin", std::string(30, '\x05'));
         fs::permissions(dir / "Config.bin", fs::perms::none);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping with continue keeps the directory case running for root, where GTEST_SKIP would end
    // the whole test.
    if (c.needs_non_root && ::geteuid() == 0) continue;
    TempDir dir;
    c.make_unreadable(dir.path());
    write_prefs(dir.path());
    GameCheck game;

    auto events = handle(command(R"({"cmd":"settings_get"})"), dir.path(), game.query());
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    const SettingsEv& ev = settings_of(events->front());
    // Both sides are converted to the JSON type that sorts its keys, so only the contents count
    // and not the order of members.
    EXPECT_EQ(nlohmann::json(ev.settings), nlohmann::json(game_settings::to_dto(game_settings::SettingsData{})));
    EXPECT_EQ(ev.read_error, kReadError);
    EXPECT_EQ(ev.prefs.dump(), R"({"on_play":"close","max_kbps":300})");
    EXPECT_FALSE(ev.saved);

    // Saving is refused the same way, and nothing is written.
    auto saved = handle(command(kSaveCommand), dir.path(), game.query());
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().dump(), toast_json("error", kReadError));
    // The ini file could have been written without trouble, so its absence shows that the save
    // gave up before writing either file.
    EXPECT_FALSE(fs::exists(dir / "client_settings.ini"));
  }
}

TEST(SettingsSaveCommand, SavesThenConfirmsWithTheSavedSettings) {
  TempDir dir;
  write_prefs(dir.path());
  GameCheck game;

  auto events = handle(command(kSaveCommand), dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  // The order matters: the confirmation comes first and the settings event with the saved flag
  // second.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].dump(), toast_json("ok", "Opções salvas."));
  const SettingsEv& ev = settings_of((*events)[1]);
  EXPECT_TRUE(ev.saved);
  EXPECT_FALSE(ev.game_running);
  EXPECT_FALSE(ev.read_error.has_value());
  EXPECT_EQ(ev.settings["res_index"], 14);
  EXPECT_EQ(ev.settings["display_mode"], "fullscreen");
  EXPECT_EQ(ev.prefs.dump(), R"({"on_play":"close","max_kbps":300})");
  // The same answer serves both the check before saving and the game_running member of the reply.
  EXPECT_EQ(game.calls, 1);

  // Loading from disk shows that the values really reached the files and were not just echoed from
  // the command.
  auto loaded = game_settings::try_load(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->res_index, 14);
  EXPECT_TRUE(loaded->show_fps);
  EXPECT_EQ(loaded->ui_scale_percent, 150);
}

TEST(SettingsSaveCommand, WritesNothingWhileTheGameRuns) {
  TempDir dir;
  GameCheck game{.running = true};
  auto events = handle(command(kSaveCommand), dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  // A refusal is a single toast. With no settings event, the page gets no saved flag and no
  // replacement values.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().dump(), toast_json("error", "Feche o jogo para alterar as opções."));
  // The empty listing also rules out a leftover temporary file.
  EXPECT_EQ(list_dir(dir.path()), "");
}

TEST(SettingsSaveCommand, ReadOnlyFilesAreStillSaved) {
  TempDir dir;
  ASSERT_TRUE(game_settings::save(dir.path(), game_settings::SettingsData{}).has_value());
  fs::permissions(dir / "Config.bin", fs::perms::owner_read);
  fs::permissions(dir / "client_settings.ini", fs::perms::owner_read);
  GameCheck game;
  auto events = handle(command(kSaveCommand), dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE(settings_of((*events)[1]).saved);
  // The files started from defaults with resolution 7, so 14 proves that the read-only copy was
  // replaced.
  EXPECT_EQ(game_settings::try_load(dir.path())->res_index, 14);
}

// Values the page sent but that cannot mean what it shows: nothing is written,
// and the player is told, never "Opções salvas.".
TEST(SettingsSaveCommand, RefusesValuesOfTheWrongTypeAndWritesNothing) {
  // from_json would skip a member of the wrong type and keep its default, so the handler has to
  // check types before relying on it. In the case with res_index 14 and show_fps "yes", one bad
  // member is enough to refuse the valid one as well.
  const char* kCases[] = {
      R"({"cmd":"settings_save","settings":"res_index=14"})",
      R"({"cmd":"settings_save","settings":[14]})",
      R"({"cmd":"settings_save","settings":null})",
      R"({"cmd":"settings_save","settings":{"res_index":"14"}})",
      R"({"cmd":"settings_save","settings":{"res_index":14,"show_fps":"yes"}})",
      R"({"cmd":"settings_save","settings":{"display_mode":1}})",
      R"({"cmd":"settings_save","settings":{"sfx_volume":null}})",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    TempDir dir;
    GameCheck game;
    auto events = handle(command(text), dir.path(), game.query());
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().dump(), toast_json("error", "Não foi possível salvar as opções: dados inválidos."));
    EXPECT_EQ(list_dir(dir.path()), "");
  }
  // Unknown members, the resolution list among them, are no reason to refuse.
  TempDir dir;
  GameCheck game;
  auto events = handle(command(R"({"cmd":"settings_save","settings":{"res_index":3,"resolutions":[],"x":"y"}})"),
                       dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE(settings_of((*events)[1]).saved);
}

TEST(SettingsSaveCommand, WriteFailureIsReportedWithTheSystemError) {
  TempDir dir;
  fs::create_directories(dir / "Config.bin.tmp" / "x");  // the temporary cannot be created
  GameCheck game;
  auto events = handle(command(kSaveCommand), dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  // A failed write sends no settings event, although save tries both files and may have written
  // client_settings.ini before the error is reported.
  ASSERT_EQ(events->size(), 1u);
  const ToastEv* toast = events->front().get<ToastEv>();
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->kind, ToastKind::Error);
  // A folder at the temporary's name is never removed, so creating it fails.
  EXPECT_EQ(toast->text, "Não foi possível salvar as opções: " + patchcore::IoError::from_errno(EEXIST).message());
}

// The running game blocks only changes to its own files. Launcher preferences are saved
// regardless, and the reply is a settings event without the saved flag, since that flag stands for
// game settings.
TEST(PrefsSaveCommand, SavesEvenWhileTheGameRunsAndAnswersWithSettings) {
  TempDir dir;
  GameCheck game{.running = true};
  auto events = handle(command(R"({"cmd":"prefs_save","prefs":{"on_play":"keep_open","max_kbps":2048.4}})"),
                       dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const SettingsEv& ev = settings_of(events->front());
  // The limit is rounded to a whole number, 2048.4 to 2048, and the reply shows the stored value
  // and not the one sent.
  EXPECT_EQ(ev.prefs.dump(), R"({"on_play":"keep_open","max_kbps":2048})");
  EXPECT_TRUE(ev.game_running);
  EXPECT_FALSE(ev.saved);
  EXPECT_EQ(game.calls, 1);
  EXPECT_EQ(prefs::load(dir.path()), (prefs::Prefs{prefs::OnPlay::KeepOpen, 2048}));
  EXPECT_FALSE(fs::exists(dir / "Config.bin"));  // only the launcher's own file is written
}

TEST(PrefsSaveCommand, WriteFailureIsAnErrorToast) {
  TempDir dir;
  // A folder that is not empty stands where the preferences file should go, so the file cannot be
  // put in place, even by root.
  fs::create_directories(dir / "launcher_settings.ini" / "x");
  GameCheck game;
  auto events = handle(command(R"({"cmd":"prefs_save","prefs":{}})"), dir.path(), game.query());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const ToastEv* toast = events->front().get<ToastEv>();
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->kind, ToastKind::Error);
  EXPECT_TRUE(toast->text.starts_with("Não foi possível salvar as preferências: ")) << toast->text;
  // The text must be longer than its fixed opening, so the system's reason cannot be missing. Its
  // exact wording is left open.
  EXPECT_GT(toast->text.size(), std::string_view("Não foi possível salvar as preferências: ").size());
}

// Declining must cost nothing: the query stays unasked and the folder untouched, for the demo
// handler as well as the real one.
TEST(OptionsHandler, DeclinesOtherCommandsWithoutAskingForTheGame) {
  for (const char* text : {R"({"cmd":"play"})", R"({"cmd":"drag"})", R"({"cmd":"close"})", R"({"cmd":"verify"})",
                           R"({"cmd":"open_url","url":"https://example.org/"})", R"({"cmd":"open_note","cliver":3})"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    GameCheck game;
    EXPECT_FALSE(handle(command(text), dir.path(), game.query()).has_value());
    EXPECT_FALSE(handle_demo(command(text), dir.path(), game.query()).has_value());
    EXPECT_EQ(game.calls, 0);
    EXPECT_EQ(list_dir(dir.path()), "");
  }
}

TEST(OptionsHandlerDemo, ReadsRealFilesButWritesNothing) {
  TempDir dir;
  ASSERT_TRUE(game_settings::save(dir.path(), game_settings::from_json({{"res_index", 3}})).has_value());
  write_prefs(dir.path());
  const std::string config_before = read_file(dir / "Config.bin");
  const std::string ini_before = read_file(dir / "client_settings.ini");
  // With the game running, the real handler would refuse this save. The demo accepts it because it
  // has nothing to write.
  GameCheck game{.running = true};

  auto saved = handle_demo(command(kSaveCommand), dir.path(), game.query());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].dump(), toast_json("info", "Demonstração: as opções não são gravadas."));
  const SettingsEv& ev = settings_of((*saved)[1]);
  EXPECT_TRUE(ev.saved);
  EXPECT_TRUE(ev.game_running);
  // The reply is marked as saved but carries the 3 from disk, not the 14 that was sent.
  EXPECT_EQ(ev.settings["res_index"], 3);

  auto prefs_saved = handle_demo(command(R"({"cmd":"prefs_save","prefs":{"on_play":"keep_open"}})"), dir.path(),
                                 game.query());
  ASSERT_TRUE(prefs_saved.has_value());
  // The list is present but empty: the command counts as handled, so it is not offered elsewhere,
  // yet there is nothing to tell the page.
  EXPECT_TRUE(prefs_saved->empty());

  auto got = handle_demo(command(R"({"cmd":"settings_get"})"), dir.path(), game.query());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE(settings_of(got->front()).saved);

  EXPECT_EQ(read_file(dir / "Config.bin"), config_before);
  EXPECT_EQ(read_file(dir / "client_settings.ini"), ini_before);
  // Still the values from write_prefs, so the keep_open sent above was dropped.
  EXPECT_EQ(prefs::load(dir.path()), (prefs::Prefs{prefs::OnPlay::Close, 300}));
  // The exact listing shows that the demo added no file, temporaries included.
  EXPECT_EQ(list_dir(dir.path()), "Config.bin client_settings.ini launcher_settings.ini ");
}

}  // namespace
}  // namespace kel::options
