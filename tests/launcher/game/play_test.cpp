/*
 * Checks how the launcher starts the game and itself, from a single child process up to the whole
 * play decision. The lower tests run real shell scripts that record their working directory,
 * streams and arguments in a report file, which the test reads back. The Play tests replace the
 * launch step and the window with callbacks in a PlayHost, so play() is steered through a few
 * fixture fields and its effects are counted. Events posted while a game runs arrive through
 * PostedEvents, which has to be waited on before it is drained.
 */
#include "launcher/game/play.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kel/build_config.hpp"
#include "launcher/selfupdate/install.hpp"
#include "launcher/options/prefs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kel::test::eventually;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;
using platform::Child;
using platform::ExitStatus;
using platform::SpawnSpec;
using platform::Stdio;

// Generous: only a hung child reaches it.
constexpr auto kChildTimeout = 60s;

// A script that records how it was started in `report` and exits: its working
// directory, where its standard streams point, and one line per argument.
std::string recorder_script(const fs::path& report) {
  // The report is written under a .tmp name and then renamed, so a test that polls for the final
  // name never sees half of it. The stream links are read before the braces, because inside them
  // descriptor 1 already points at the report.
  return "#!/bin/sh\n"
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
         "{ echo \"cwd=$(pwd)\"; echo \"stdio=$in $out $err\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '" +
         report.string() + ".tmp'\n" + "mv '" + report.string() + ".tmp' '" + report.string() + "'\n";
}

void write_executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// ---- platform::Child ----

TEST(Child, ReportsExitCodeSignalAndStartFailure) {
  auto code = platform::run_to_end({"/bin/sh", {"-c", "exit 3"}, {}, Stdio::Null});
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->code, 3);

  auto killed = platform::run_to_end({"/bin/sh", {"-c", "kill -TERM $$"}, {}, Stdio::Null});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(killed->signal, SIGTERM);

  TempDir dir;
  auto missing = Child::spawn({dir / "nothing-here", {}, {}, Stdio::Null});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), patchcore::IoKind::NotFound);

  // Arguments are passed as they are, never through a shell.
  fs::path report = dir / "report";
  write_executable(dir / "rec", recorder_script(report));
  // Each argument would change if a shell saw it: the space would split, $HOME would expand, the
  // semicolon would end the command and the empty string would vanish.
  auto run = platform::run_to_end({dir / "rec", {"a b", "$HOME", ";", ""}, dir.path(), Stdio::Null});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 0);
  EXPECT_EQ(read_file(report), "cwd=" + dir.path().string() + "\nstdio=/dev/null /dev/null /dev/null\n" +
                                   "arg=a b\narg=$HOME\narg=;\narg=\n");
}

TEST(Child, SecondWaitFailsInsteadOfReapingAStranger) {
  auto child = Child::spawn({"/bin/true", {}, {}, Stdio::Null});
  ASSERT_TRUE(child);
  // The first wait collects the child, after which the kernel may give its pid to an unrelated
  // process. A second wait on that number could collect the wrong one, so it has to fail.
  EXPECT_TRUE(child->wait());
  auto again = child->wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), patchcore::IoKind::InvalidInput);
}

TEST(Child, DroppedChildRunsOnAndIsReaped) {
  pid_t pid = 0;
  {
    auto child = Child::spawn({"/bin/true", {}, {}, Stdio::Null});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Once ended it must vanish from the process table instead of staying a
  // zombie (which the running-game check would still count).
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, kChildTimeout));
}

// ---- is_game_running ----

TEST(IsGameRunning, OnlyADefiniteNoMeansNotRunning) {
  struct Case {
    const char* name;
    std::expected<bool, IoError> outcome;
    bool running;
  };
  const Case kCases[] = {
      {"found", true, true},
      {"not found", false, false},
      {"process table unreadable", std::unexpected(IoError(patchcore::IoKind::PermissionDenied, "denied")), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    bool running = is_game_running([&](std::string_view name) {
      asked.emplace_back(name);
      return c.outcome;
    });
    EXPECT_EQ(running, c.running);
    EXPECT_EQ(asked, std::vector<std::string>{"VYN"});
  }
}

// The launcher's own check on this machine: a game started through a wrapper
// script runs as /bin/sh under the script's name, and once it has ended it
// no longer counts, even before it is collected.
TEST(IsGameRunning, SeesAWrapperScriptNamedLikeTheGameUntilItEnds) {
  TempDir dir;
  write_executable(dir / "VYN", "#!/bin/sh\nsleep 60\n");
  kel::test::BackgroundProcess game({(dir / "VYN").string()}, {});
  const fs::path proc = "/proc/" + std::to_string(game.pid());
  // Started means exec'd: until then the child is a copy of this test.
  ASSERT_TRUE(eventually([&] { return read_file(proc / "comm") == "VYN\n"; }, kChildTimeout));
  // The exe link names the interpreter while comm holds the script's name, so a check that looked
  // only at the executable path would miss this game.
  EXPECT_EQ(fs::read_symlink(proc / "exe").filename(), fs::canonical("/bin/sh").filename());
  EXPECT_TRUE(is_game_running());

  ::kill(-game.pid(), SIGKILL);  // the script and its sleep; left uncollected
  // State Z is a zombie: ended, but still listed in /proc because its parent has not waited for
  // it. Waiting for that state first makes sure the next check meets the dead entry and not a
  // process that is still dying.
  ASSERT_TRUE(eventually([&] { return read_file(proc / "status").find("State:\tZ") != std::string::npos; },
                         kChildTimeout));
  EXPECT_FALSE(is_game_running());
}

// ---- server files ----

TEST(ServerFiles, AreExactlyWhatTheGameReads) {
  auto files = server_files("10.20.30.40");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "serverlist.txt");
  // The accented letters are spelled as UTF-8 bytes, so the comparison does not depend on the
  // source encoding. Each escape is followed by a character that is not a hex digit, otherwise C++
  // would read it into the same escape.
  EXPECT_EQ(files[0].content,
            "# grupo canal ip   (canal 0 = s\xC3\xB3 marca que o grupo existe; jogo conecta nos canais 1+, porta 8281)\n"
            "# grupo 0 = servidor Kel (produ\xC3\xA7\xC3\xA3o)\n"
            "0 0 10.20.30.40\n"
            "0 1 10.20.30.40\n"
            "# grupo extra sem nome no sn.bin: n\xC3\xA3o aparece na lista; evita que a troca de\n"
            "# canal dentro do jogo trate o grupo Kel como o \xC3\xBAltimo grupo (\"admit\")\n"
            "1 0 127.0.0.1\n");
  EXPECT_EQ(files[1].name, "sn.bin");
  EXPECT_EQ(files[1].content, "1 Kel\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
  EXPECT_EQ(files[1].content.size(), 26u);
  EXPECT_EQ(files[2].name, "server.txt");
  EXPECT_EQ(files[2].content, "10.20.30.40\n");
}

TEST(ServerFiles, WritingReplacesOldContentWhole) {
  TempDir dir;
  fs::path servers = dir / "deep" / "launcher-servers";
  // Longer than the new list, so a write that did not cut the old file off would leave x
  // characters behind the new text.
  write_file(servers / "serverlist.txt", std::string(5000, 'x'));
  write_file(servers / "sn.bin", "edited by the player");
  ASSERT_TRUE(write_server_files(servers, "1.2.3.4"));
  for (const ServerFile& file : server_files("1.2.3.4")) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(read_file(servers / file.name), file.content);
  }
  EXPECT_FALSE(fs::exists(servers / "serverlist.txt.tmp"));
}

// ---- launch_game ----

class LaunchGame : public ::testing::Test {
 protected:
  fs::path install() const { return dir_ / "install"; }
  fs::path profile() const { return dir_ / "profile"; }
  fs::path game() const { return dir_ / "game"; }
  fs::path report() const { return dir_ / "report"; }
  LaunchDirs dirs() const { return {install(), profile()}; }

  // A game executable that records its start, at `app` + "Contents/MacOS/VYN".
  fs::path make_bundle(const fs::path& app) const {
    fs::path exe = app / "Contents/MacOS/VYN";
    write_executable(exe, recorder_script(report()));
    return exe;
  }

  // Waits for the started game and returns what it recorded.
  std::string finish(Launched& launched) const {
    auto status = launched.child.wait();
    EXPECT_TRUE(status && status->exited_with(0));
    return read_file(report());
  }

  // Builds the text that recorder_script would write. The --assets pair comes first and only when
  // a folder is passed; the user data and server config pairs always follow, and both lie under
  // the profile, which is also the working directory.
  std::string expected_report(const std::optional<fs::path>& assets) const {
    std::string text = "cwd=" + profile().string() + "\nstdio=/dev/null /dev/null /dev/null\n";
    if (assets) text += "arg=--assets\narg=" + assets->string() + "\n";
    return text + "arg=--user-data\narg=" + profile().string() + "\narg=--server-config\narg=" +
           (profile() / "launcher-servers").string() + "\n";
  }

  TempDir dir_;
};

TEST_F(LaunchGame, StartsTheInstalledBundleWithServerFilesAndArguments) {
  fs::path exe = make_bundle(install() / "VYN.app");
  fs::create_directories(game());
  auto launched = launch_game(game(), dirs());
  ASSERT_TRUE(launched) << debug_string(launched.error());
  EXPECT_EQ(launched->exe, exe);
  // No "version.ini" in the game data directory: no assets folder.
  EXPECT_EQ(finish(*launched), expected_report(std::nullopt));
  for (const ServerFile& file : server_files(build::kGameServerAddr)) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(read_file(profile() / "launcher-servers" / file.name), file.content);
  }
  // The launch lock is released once the game has started.
  EXPECT_TRUE(install::lock(install()));
}

TEST_F(LaunchGame, AssetsFolderAndBundleInsideTheGameDirectory) {
  struct Case {
    const char* name;
    fs::path game_dir;
    fs::path bundle;  // where the started executable lives
  };
  // In the last row the empty path component adds a trailing slash. The bundle is still found, and
  // --assets receives the path exactly as it was passed, slash included.
  const Case kCases[] = {
      {"game dir beside VYN.app", game(), game() / "VYN.app"},
      {"game dir is VYN.app", dir_ / "VYN.app", dir_ / "VYN.app"},
      {"trailing slash", dir_ / "VYN.app" / "", dir_ / "VYN.app"},
  };
  make_bundle(install() / "VYN.app");  // never used when the game dir has its own
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path exe = make_bundle(c.bundle);
    write_file(c.game_dir / "version.ini", "[Version]\n");
    // Each round must read a report of its own; one left from the round before would hide a game
    // that recorded nothing.
    fs::remove(report());
    auto launched = launch_game(c.game_dir, dirs());
    ASSERT_TRUE(launched) << debug_string(launched.error());
    EXPECT_EQ(launched->exe, exe);
    EXPECT_EQ(finish(*launched), expected_report(c.game_dir));
    fs::remove_all(c.bundle);
  }
}

TEST_F(LaunchGame, MissingGameIsNotFoundAndWritesNothing) {
  fs::create_directories(install());
  auto launched = launch_game(game(), dirs());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind(), patchcore::IoKind::NotFound);
  EXPECT_EQ(launched.error().message(), "Coloque VYN.app ao lado do Kel Launcher.app.");
  // The profile is still missing, so the game is looked up before any server file is written.
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(LaunchGame, HeldInstallLockOrUnwritableProfileStartsNothing) {
  make_bundle(install() / "VYN.app");
  {
    auto held = install::lock(install());
    ASSERT_TRUE(held);
    auto launched = launch_game(game(), dirs());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), install::kLockBusyText);
  }
  write_file(profile(), "a file where the profile folder should be");
  auto launched = launch_game(game(), dirs());
  ASSERT_FALSE(launched);
  // Neither attempt ran the recorder, so a failure to write the server files stops the start as
  // well.
  EXPECT_FALSE(fs::exists(report()));
  // The failure released the lock.
  EXPECT_TRUE(install::lock(install()));
}

TEST_F(LaunchGame, ExecutableThatCannotStartIsAnError) {
  fs::path exe = install() / "VYN.app/Contents/MacOS/VYN";
  write_file(exe, "not executable");
  // With no execute bit at all even root gets a permission error, so the case works for any user
  // running the tests.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  auto launched = launch_game(game(), dirs());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind(), patchcore::IoKind::PermissionDenied);
}

// ---- play ----

// A main loop stand-in: collects what workers post and lets the test wait for it.
class PostedEvents {
 public:
  PostedEvents()
      : proxy_(EventLoopProxy::create([this](std::shared_ptr<EventLoopProxy>) {
          // The callback may run on a worker thread, hence the lock around the counter. It
          // captures this, so the object must stay where it is; the mutex member already rules out
          // copies and moves.
          std::lock_guard lock(mutex_);
          ++posts_;
          changed_.notify_all();
        })) {}

  EventLoopProxyPtr proxy() const { return proxy_; }

  bool wait_for_posts(int count) {
    // The count covers posts since construction, and take() does not reset it. The predicate also
    // catches a post that came before the wait, and false means that kChildTimeout passed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kChildTimeout, [&] { return posts_ >= count; });
  }

  std::vector<UserEvent> take() {
    // Does not wait: it hands over what is queued at this moment, so an empty result while the
    // game runs shows that nothing was posted.
    std::vector<UserEvent> events;
    proxy_->set_handler([&](UserEvent e) { events.push_back(std::move(e)); });
    proxy_->deliver();
    return events;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int posts_ = 0;
  // Declared last so that the mutex, condition variable and counter exist before the callback that
  // uses them is registered.
  EventLoopProxyPtr proxy_;
};

class Play : public ::testing::Test {
 protected:
  Play() {
    log_ = std::make_shared<Log>(dir_.path());
    host_.game_dir = dir_ / "game";
    fs::create_directories(host_.game_dir);
    host_.can_play = [this] { return allowed_; };
    host_.phase = [this] { return phase_; };
    host_.game_running = [this] { return running_; };
    host_.launch = [this](const fs::path& game_dir) -> std::expected<Launched, IoError> {
      launched_for_.push_back(game_dir);
      if (launch_error_) return std::unexpected(*launch_error_);
      // A game that runs until the test ends it.
      auto child = Child::spawn({"/bin/sleep", {"600"}, {}, Stdio::Null});
      if (!child) return std::unexpected(child.error());
      // The pid is taken before the child moves into Launched, since the destructor below needs it
      // after the test has lost the handle.
      games_.push_back(child->pid());
      return Launched{"/apps/VYN.app/Contents/MacOS/VYN", std::move(*child)};
    };
    host_.minimize_window = [this] { ++minimize_calls_; };
    host_.exit_with = [this](int code) { exit_codes_.push_back(code); };
    host_.proxy = events_.proxy();
    host_.log = log_;
  }

  // The launcher never kills the game; the test does, once it is done with it.
  ~Play() override {
    // A game the test has already ended must be taken out of the list first, because its pid may
    // belong to another process by now.
    for (pid_t pid : games_) ::kill(pid, SIGTERM);
  }

  // Saves the choice in the game folder, where play() picks it up. A failed ASSERT inside a helper
  // returns from the helper alone, and the test itself goes on.
  void set_on_play(prefs::OnPlay on_play) {
    prefs::Prefs p;
    p.on_play = on_play;
    ASSERT_TRUE(prefs::save(host_.game_dir, p));
  }

  std::string log() const { return read_file(log_->path()); }

  static std::string toast(ToastKind kind, std::string_view text) {
    return Event::toast(kind, std::string(text)).dump();
  }

  TempDir dir_;
  LogPtr log_;
  PlayHost host_;
  PostedEvents events_;
  bool allowed_ = true;
  bool running_ = false;
  Phase phase_ = Phase::Ready;
  std::optional<IoError> launch_error_;
  std::vector<fs::path> launched_for_;
  int minimize_calls_ = 0;
  std::vector<int> exit_codes_;
  std::vector<pid_t> games_;
};

TEST_F(Play, RefusesWhileTheGameRunsOrTheFlowIsNotReady) {
  struct Case {
    bool running;
    bool allowed;
    Phase phase;
    const char* text;
  };
  // The running check wins: in the second row the flow is not ready either, yet the player is told
  // that the game is open. The third row leaves only the flow to refuse.
  const Case kCases[] = {
      {true, true, Phase::Ready, "O jogo já está aberto."},
      {true, false, Phase::Downloading, "O jogo já está aberto."},
      {false, false, Phase::Offline, "O jogo ainda não pode ser aberto."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    running_ = c.running;
    allowed_ = c.allowed;
    phase_ = c.phase;
    auto event = play(host_);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dump(), toast(ToastKind::Error, c.text));
    EXPECT_NE(log().find("jogar recusado: fase " + std::string(as_str(c.phase)) + ": " + c.text), std::string::npos)
        << log();
  }
  EXPECT_TRUE(launched_for_.empty());
}

TEST_F(Play, LaunchFailuresBecomeToasts) {
  struct Case {
    IoError error;
    const char* toast;
  };
  // NotFound is replaced by a fixed text for the player, while the Other row keeps the error's own
  // message after a general prefix. The log gets the full error in both cases.
  const Case kCases[] = {
      {IoError(patchcore::IoKind::NotFound, "Coloque VYN.app ao lado do Kel Launcher.app."),
       "VYN.exe não encontrado na pasta do jogo."},
      {IoError(patchcore::IoKind::Other, "Outra operação está usando esta instalação.", 11),
       "Não foi possível abrir o jogo: Outra operação está usando esta instalação."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.toast);
    launch_error_ = c.error;
    auto event = play(host_);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dump(), toast(ToastKind::Error, c.toast));
    EXPECT_NE(log().find("jogar: falha ao abrir: " + debug_string(c.error)), std::string::npos) << log();
  }
  EXPECT_NE(log().find("jogar: falha ao abrir: NotFound: Coloque VYN.app"), std::string::npos) << log();
  EXPECT_EQ(minimize_calls_, 0);
  EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(Play, MinimizeThenGameExitIsPosted) {
  // Until the game ends, nothing is posted; then exactly GameExited.
  set_on_play(prefs::OnPlay::Minimize);
  auto event = play(host_);
  EXPECT_FALSE(event);
  EXPECT_EQ(launched_for_, std::vector<fs::path>{host_.game_dir});
  EXPECT_EQ(minimize_calls_, 1);
  EXPECT_TRUE(exit_codes_.empty());
  EXPECT_NE(log().find("jogo iniciado: /apps/VYN.app/Contents/MacOS/VYN"), std::string::npos) << log();
  EXPECT_TRUE(events_.take().empty());  // nothing while the game runs

  ASSERT_EQ(games_.size(), 1u);
  ::kill(games_[0], SIGTERM);  // the game ends
  games_.clear();
  // The wait is needed because the exit is noticed on another thread; taking at once could find
  // the queue still empty.
  ASSERT_TRUE(events_.wait_for_posts(1));
  auto posted = events_.take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<user_event::GameExited>(posted[0]));
}

TEST_F(Play, CloseEndsTheLoopWithZeroAndKeepOpenSaysSo) {
  set_on_play(prefs::OnPlay::Close);
  EXPECT_FALSE(play(host_));
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(minimize_calls_, 0);

  set_on_play(prefs::OnPlay::KeepOpen);
  auto event = play(host_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dump(), toast(ToastKind::Info, "Jogo iniciado."));
  // Still the single zero from the first half: the second play() added no exit request.
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(minimize_calls_, 0);
}

// ---- relaunch ----

TEST(RelaunchSelf, StartsTheNewLauncherWithOurArgumentsAfterReleasingTheLock) {
  TempDir dir;
  fs::path report = dir / "report";
  write_executable(dir / "KelLauncher", recorder_script(report));
  Log log(dir.path());
  InstanceLock lock = InstanceLock::acquire(dir / "profile");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(relaunch_self(dir / "KelLauncher", lock, log));
  // The caller's lock object is emptied, which is what lets the new launcher take the same
  // profile.
  EXPECT_FALSE(lock);
  EXPECT_TRUE(InstanceLock::acquire(dir / "profile"));  // free for the new launcher
  // relaunch_self hands back no child to wait for, so the test polls for the report's final name.
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }, kChildTimeout));
  std::string expected;
  for (const std::string& arg : platform::current_args()) expected += "arg=" + arg + "\n";
  std::string got = read_file(report);
  // Cuts off the cwd and stdio lines, which are not under test here. If no argument was recorded,
  // find gives npos and substr(size()) gives an empty string, which matches an empty expected
  // list.
  EXPECT_EQ(got.substr(got.find("arg=") == std::string::npos ? got.size() : got.find("arg=")), expected);
  std::string text = read_file(log.path());
  EXPECT_NE(text.find("auto-atualizacao: reabrindo o launcher " + (dir / "KelLauncher").string()), std::string::npos);
  EXPECT_NE(text.find("auto-atualizacao: launcher novo aberto; saindo com 0"), std::string::npos);
}

TEST(RelaunchSelf, FailureTakesTheLockAgain) {
  TempDir dir;
  Log log(dir.path());
  InstanceLock lock = InstanceLock::acquire(dir / "profile");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(relaunch_self(dir / "missing", lock, log));
  EXPECT_TRUE(lock);
  EXPECT_FALSE(InstanceLock::acquire(dir / "profile"));  // held again
  EXPECT_NE(read_file(log.path()).find("auto-atualizacao: falha ao reabrir: "), std::string::npos);
}

}  // namespace
}  // namespace kel::play
