/*
 * Drives the launcher's update flow with fake engine functions, a fake clock and a recording
 * remote, so its jobs run without a real server or game. The first three tests cover helpers that
 * need no flow: the error table, the verify summary and the deferred close. The others build a
 * Flow with FlowTest::make_flow, start a job and block in wait_jobs until on_finished has stored
 * its end phase. They then check the collected events, the log text and what the player may do
 * next. Callbacks and test share events_ and finished_ under mutex_. Hooks such as prepare_ must
 * be set before make_flow, which copies them.
 */
#include "launcher/update/flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "launcher/options/prefs.hpp"
#include "patchcore/update/game_lock.hpp"
#include "patchcore/update/preview.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchcore::IoError;
using patchcore::IoKind;
using patchcore::PatchError;
using patchcore::Progress;

// Long enough that only a real hang reaches it.
constexpr auto kHang = 60s;

// The same error can give different results depending on the two flags. For example, not_found
// with an installed version is Offline before work has started, but Error once it has.
TEST(MapError, TextsAndPhases) {
  // Expected where an installed version stays playable although the server's answer was unusable.
  // It goes with Phase::Offline, so a change to this sentence affects four rows.
  const std::string kOfflineInstalled = "Servidor de atualização indisponível. Você pode jogar com a versão instalada.";
  struct Case {
    const char* name;
    PatchError error;
    bool work_started;
    bool installed;
    Phase phase;
    std::string text;
  };
  // Neighbouring rows differ in one flag where that flag decides the outcome. Network errors keep
  // one text and change only the phase, from Offline to Error, once work has started. An unsafe
  // path stays an Error even with a version installed and no work done, unlike a bad version or
  // signature. A cancel is Paused under both flag pairs tried.
  const Case kCases[] = {
      {"permission", IoError(IoKind::PermissionDenied, "x"), true, true, Phase::Error,
       "Sem permissão para gravar na pasta do jogo. Feche o jogo ou abra o launcher como administrador."},
      {"disk full", IoError(IoKind::StorageFull, "x"), true, true, Phase::Error, "Sem espaço em disco para atualizar."},
      {"other io", IoError(IoKind::NotFound, "x"), false, true, Phase::Error,
       "Erro ao gravar os arquivos do jogo. Tente de novo."},
      {"bad version, nothing installed", PatchError::bad_version("x"), false, false, Phase::Error,
       "Atualização inválida. Tente mais tarde."},
      {"bad version, installed", PatchError::bad_version("x"), false, true, Phase::Offline, kOfflineInstalled},
      {"not found before work", PatchError::not_found("latest.json"), false, true, Phase::Offline, kOfflineInstalled},
      {"not found after work", PatchError::not_found("latest.json"), true, true, Phase::Error,
       "Atualização não encontrada no servidor. Tente mais tarde."},
      {"bad signature, installed", PatchError::bad_signature(), false, true, Phase::Offline, kOfflineInstalled},
      {"bad signature after work", PatchError::bad_signature(), true, true, Phase::Error,
       "Atualização inválida (assinatura). Tente mais tarde."},
      {"unsafe path stays an error", PatchError::unsafe_path("../x"), false, true, Phase::Error,
       "Atualização inválida. Tente mais tarde."},
      {"hash", PatchError::hash_mismatch("a"), true, true, Phase::Error, "Arquivo baixado com defeito. Tente de novo."},
      {"game running", PatchError::game_running(), true, true, Phase::GameRunning, "Feche o jogo para atualizar."},
      {"stopped before work", PatchError::cancelled(), false, false, Phase::Paused, "Pausado"},
      {"stopped during a download", PatchError::cancelled(), true, true, Phase::Paused, "Pausado"},
      {"network before work, nothing installed", PatchError::network("x"), false, false, Phase::Offline,
       "Sem conexão com o servidor de atualização."},
      {"network before work, installed", PatchError::network("x"), false, true, Phase::Offline,
       "Sem conexão com o servidor de atualização."},
      {"network after work", PatchError::network("x"), true, true, Phase::Error,
       "Sem conexão com o servidor de atualização."},
      {"injected", PatchError::injected(), false, true, Phase::Error, "Erro na atualização. Tente de novo."},
      {"other, installed", PatchError::other("x"), false, true, Phase::Offline, kOfflineInstalled},
      {"other after work", PatchError::other("x"), true, false, Phase::Error, "Erro na atualização. Tente de novo."},
      // The folder is busy, not the server: never the offline text.
      {"another update of the folder", patchcore::update_running("/g"), false, true, Phase::Error,
       "Outra atualização dos arquivos do jogo está em andamento. Tente de novo quando ela terminar."},
  };
  for (const Case& c : kCases) {
    // The rows share the two checks below, so the trace is what tells which row failed. EXPECT
    // rather than ASSERT lets the remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    auto [phase, text] = map_error(c.error, c.work_started, c.installed);
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(text, c.text);
  }
}

// The first argument counts verified files, the second repaired ones. A non-zero repair count
// takes over the message, so (10, 3) mentions 3 and drops the 10. Exactly 1 takes the singular and
// 0 takes the plural.
TEST(VerifyMessage, CountsInWords) {
  EXPECT_EQ(verify_message(10, 1), "1 arquivo reparado.");
  EXPECT_EQ(verify_message(10, 3), "3 arquivos reparados.");
  EXPECT_EQ(verify_message(1, 0), "Tudo certo: 1 arquivo verificado.");
  EXPECT_EQ(verify_message(0, 0), "Tudo certo: 0 arquivos verificados.");
  EXPECT_EQ(verify_message(7, 0), "Tudo certo: 7 arquivos verificados.");
}

TEST(CloseDeferralTest, DefersOnceAndExpiresAfterThirtySeconds) {
  test::FakeClock clock;
  CloseDeferral deferral(clock.source());
  // With nothing to wait for, the request is answered with ExitNow and leaves no deferral behind.
  EXPECT_EQ(deferral.request(false), CloseDeferral::Action::ExitNow);
  EXPECT_FALSE(deferral.pending());
  EXPECT_FALSE(deferral.expired());  // a check without a deferred close does nothing

  EXPECT_EQ(deferral.request(true), CloseDeferral::Action::Defer);
  EXPECT_TRUE(deferral.pending());
  clock.advance(20s);
  // Closing again meanwhile keeps the first deadline.
  EXPECT_EQ(deferral.request(true), CloseDeferral::Action::AlreadyDeferred);
  EXPECT_FALSE(deferral.expired());
  // The deadline was set at 0 s. The repeated request at 20 s did not move it, so 29.999 s is
  // still inside and exactly 30 s counts as expired. A restarted deadline would have ended at 50
  // s.
  clock.advance(10s - 1ms);
  EXPECT_FALSE(deferral.expired());
  clock.advance(1ms);
  EXPECT_TRUE(deferral.expired());
}

// A remote that serves nothing and records what the flow tells it.
class RecordingRemote final : public patchcore::Remote {
 public:
  // The transfers in this class fail with NotFound. The fake engines report progress through their
  // context instead of fetching, so no test depends on content from here.
  patchcore::Result<std::string> fetch(std::string_view, const patchcore::ProgressFn&) override { return nothing(); }
  patchcore::Result<void> fetch_to(std::string_view, const fs::path&, std::uint64_t,
                                   const patchcore::ProgressFn&) override {
    return nothing();
  }
  patchcore::Result<std::string> fetch_range(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override {
    return nothing();
  }
  patchcore::Result<void> fetch_to_sized(std::string_view, const fs::path&, std::uint64_t,
                                         const patchcore::ProgressFn&) override {
    return nothing();
  }
  // An empty value means no limit. The lock is needed because the flow may call this while the
  // test thread reads the list.
  void set_rate_limit(std::optional<std::uint32_t> kib_per_second) override {
    std::lock_guard lock(mutex);
    limits.push_back(kib_per_second);
  }
  // Keeps the token alive after the job has ended, so a test can still ask whether a stop was
  // requested.
  void set_cancel(std::shared_ptr<const patchcore::CancelToken> token) override {
    std::lock_guard lock(mutex);
    cancel = std::move(token);
  }

  // Guards limits and cancel. made_with is written by make_flow's factory without this lock, so
  // read it after the job has reached its engine.
  std::mutex mutex;
  // The limit the factory was given. It is kept apart from limits so that the starting value is
  // not counted as a change.
  std::optional<std::uint32_t> made_with;
  std::vector<std::optional<std::uint32_t>> limits;  // every later change, in order
  std::shared_ptr<const patchcore::CancelToken> cancel;

 private:
  // std::unexpected converts to a Result of either value type, so one helper serves both the
  // string and the void transfers.
  static std::unexpected<PatchError> nothing() { return std::unexpected(PatchError::not_found("x")); }
};

// A flow over fake engine functions, recording every event and job end.
class FlowTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so it must outlive the flow; a Flow local to a test body
  // does not outlast it. free_space_, prepare_ and no_server_ are copied here and later changes to
  // them have no effect, while game_running_ and remote_ are read at the time of the call.
  Flow make_flow(Engine engine, std::chrono::milliseconds watch = 3s) {
    // Designated initialisers must follow the declaration order of FlowSetup, so a new field has
    // to be inserted at its matching place.
    FlowSetup setup{
        .game_dir = dir_ / "game",
        .ignore = patchcore::IgnoreRules::parse(""),
        .remote_factory = [this](std::optional<std::uint32_t> limit) -> std::shared_ptr<patchcore::Remote> {
          // Tests that do not look at the remote leave remote_ empty, and the flow then gets a
          // null pointer and must still run the job.
          if (!remote_) return nullptr;
          remote_->made_with = limit;
          return remote_;
        },
        .game_check = [this] { return game_running_.load(); },
        .key = signer_.verifying_key(),
        .sink = [this](Event e) {
          std::lock_guard lock(mutex_);
          events_.push_back(std::move(e));
        },
        .log = log_,
        .on_finished = [this](Phase phase) {
          // The phase is stored under the same mutex that wait_jobs checks its condition with, so
          // a job that ends before the wait begins is not missed.
          std::lock_guard lock(mutex_);
          finished_.push_back(phase);
          changed_.notify_all();
        },
        .swap = nullptr,
        .watch_interval = watch,
        .clock = clock_.source(),
        .engine = std::move(engine),
        .free_space = free_space_,
        .prepare = prepare_,
        .no_server = no_server_,
    };
    return Flow(std::move(setup));
  }

  // Waits until `n` jobs have ended; their phases.
  std::vector<Phase> wait_jobs(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count runs over the whole test, not per call: wait_jobs(2) waits for the second job
    // since the fixture was made, and wait_jobs(0) returns at once with what has ended so far. A
    // timeout records a failure but does not stop the test.
    EXPECT_TRUE(changed_.wait_for(lock, kHang, [&] { return finished_.size() >= n; }));
    return finished_;
  }

  std::vector<Event> events() {
    // Returns a copy, so a test can walk through the events without holding the lock while a job
    // adds more.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The pointers refer into the vector passed in, which must outlive them. Callers keep the copy
  // in a local, or finish using the result within the same expression, as in
  // states(events()).back()->text.
  std::vector<const StateEv*> states(const std::vector<Event>& events) {
    std::vector<const StateEv*> out;
    for (const Event& e : events) {
      if (auto* s = e.get<StateEv>()) out.push_back(s);
    }
    return out;
  }
  std::string log_text() const { return test::read_file(log_->path()); }
  // decltype takes the member's own type, so the helper follows any change of the engine's
  // signature. verify keeps its default, so a flow made from this should have its verify requests
  // refused or not made.
  static Engine updating(decltype(Engine::update) update) {
    Engine engine;
    engine.update = std::move(update);
    return engine;
  }
  static Engine verifying(decltype(Engine::verify) verify) {
    Engine engine;
    engine.verify = std::move(verify);
    return engine;
  }
  // Writes the version.ini that makes the game count as installed, with version 1.0.cliver. A
  // failed ASSERT here leaves just this function; the calling test carries on.
  void install(std::uint32_t cliver) {
    ASSERT_TRUE(patchcore::write_version_ini(dir_ / "game", patchcore::Version{1, 0, cliver}, cliver));
  }

  // Members are initialised in declaration order, and made_ and log_ use this path, so dir_ has to
  // stay first. It is also destroyed last.
  test::TempDir dir_;
  // An initialiser that creates the game folder while the fixture is built, so it exists before a
  // test body calls install or make_flow.
  bool made_ = fs::create_directories(dir_ / "game");
  test::TestSigner signer_;
  test::FakeClock clock_;
  LogPtr log_ = std::make_shared<Log>(dir_.path());
  // Atomic because the flow's game check may read it from another thread while the test changes
  // it.
  std::atomic<bool> game_running_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Phase> finished_;
  std::function<patchcore::Result<std::uint64_t>(const fs::path&)> free_space_;
  std::function<std::optional<std::string>(const PrepareProgress&)> prepare_;
  std::shared_ptr<RecordingRemote> remote_;
  bool no_server_ = false;
};

TEST_F(FlowTest, UpdateReportsVersionAndStatesInOrderAndEndsReady) {
  Flow flow = make_flow(updating([this](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::Version> {
                           ctx.report(Progress::Checking{});
                           ctx.report(Progress::Downloading{"a", 0, 10});
                           // The fake clock has not moved since the previous report, so the 100 ms
                           // limit would hold this one back. It is shown because done has reached
                           // total.
                           ctx.report(Progress::Downloading{"a", 10, 10});
                           // The fake has to write the installed version itself. Without
                           // version.ini can_play would stay false even after a successful job.
                           install(2);
                           return patchcore::Version{1, 0, 2};
                         }));
  EXPECT_FALSE(flow.can_play());
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Ready});
  EXPECT_TRUE(flow.can_play());
  EXPECT_FALSE(flow.running());

  std::vector<Event> all = events();
  // An ASSERT, because the accesses to the front and to the last two events below would be out of
  // bounds on a shorter list.
  ASSERT_GE(all.size(), 5u);
  const auto* first_version = all.front().get<VersionEv>();
  ASSERT_TRUE(first_version);
  EXPECT_FALSE(first_version->version);
  EXPECT_FALSE(first_version->latest);
  auto shown = states(all);
  ASSERT_EQ(shown.size(), 5u);  // the job's own checking, the engine's checking, two downloads, ready
  EXPECT_EQ(shown.front()->phase, Phase::Checking);
  EXPECT_EQ(shown[3]->done, 10u);
  EXPECT_EQ(shown.back()->phase, Phase::Ready);
  EXPECT_EQ(shown.back()->text, "Pronto para jogar");
  // The new version is sent just before the final state, so a listener already knows it when Ready
  // arrives.
  const auto* last_version = all[all.size() - 2].get<VersionEv>();
  ASSERT_TRUE(last_version);
  EXPECT_EQ(last_version->version, "1.0.2");
  EXPECT_EQ(last_version->cliver, 2u);
  EXPECT_EQ(last_version->latest, "1.0.2");

  std::string log = log_text();
  for (const char* line : {"atualizacao: inicio", "fase checking: Verificando atualizações…",
                           "fase downloading: Baixando atualização", "atualizacao: cliente 1.0.2",
                           "fase ready: Pronto para jogar"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A fresh profile is filled from the game application inside the first update
// job: shown in bytes, one job at a time, never again on a retry, and a
// failure is told to the player before the update fetches what is missing.
TEST_F(FlowTest, ThePreparationRunsOnceBeforeTheFirstUpdateAndShowsItsBytes) {
  // Plain variables are enough here: the job changes them before on_finished takes mutex_, and the
  // test reads them after wait_jobs has taken the same mutex.
  int prepared = 0;
  bool engine_ran = false;
  // The prepare hook refers to the flow, yet has to be set before make_flow copies it. The
  // optional breaks that circle: it is filled below, before the job that runs the hook starts.
  std::optional<Flow> flow;
  prepare_ = [&](const PrepareProgress& progress) -> std::optional<std::string> {
    ++prepared;
    EXPECT_FALSE(engine_ran);
    progress(0, 300);
    progress(100, 300);  // within 100 ms of the last one shown
    clock_.advance(150ms);
    progress(200, 300);
    progress(300, 300);  // the last amount always shows
    // These calls come from inside the hook while the job is still preparing. Flow must therefore
    // not hold a lock that they take while it runs the hook, or the job would deadlock.
    EXPECT_TRUE(flow->running());
    EXPECT_FALSE(flow->can_play());
    EXPECT_FALSE(flow->close_action()) << "an interrupted copy is completed at the next start";
    EXPECT_FALSE(flow->start_job(JobKind::Update));
    EXPECT_EQ(flow->verify(), "Aguarde a atualização em andamento terminar.");
    // A returned text reports a failed preparation, and an empty optional a good one. The failure
    // becomes a toast and the job still goes on to the engine and ends Ready.
    return "Não foi possível preparar os arquivos do jogo.";
  };
  flow.emplace(make_flow(updating([&](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::Version> {
    engine_ran = true;
    install(2);
    return patchcore::Version{1, 0, 2};
  })));
  ASSERT_TRUE(flow->start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Ready});
  // The second job must skip the preparation although the first one reported a failure, which is
  // why prepared stays at 1.
  ASSERT_TRUE(flow->start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(2).back(), Phase::Ready);
  EXPECT_EQ(prepared, 1);

  std::vector<Event> all = events();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> amounts;
  for (const StateEv* state : states(all)) {
    if (state->phase != Phase::Preparing) continue;
    EXPECT_EQ(state->text, "Preparando arquivos do jogo…");
    amounts.emplace_back(state->done, state->total);
  }
  // At 0 ms the amount 0 is shown and 100 is held back. At 150 ms 200 is shown because more than
  // 100 ms have passed, and 300 follows without a wait because it equals the total.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> kShown = {{0, 300}, {200, 300}, {300, 300}};
  EXPECT_EQ(amounts, kShown);
  const auto toast = std::find_if(all.begin(), all.end(), [](const Event& e) { return e.get<ToastEv>(); });
  ASSERT_NE(toast, all.end());
  EXPECT_EQ(toast->get<ToastEv>()->kind, ToastKind::Error);
  EXPECT_EQ(toast->get<ToastEv>()->text, "Não foi possível preparar os arquivos do jogo.");
  std::string log = log_text();
  const auto preparing = log.find("fase preparing: Preparando arquivos do jogo…");
  ASSERT_NE(preparing, std::string::npos) << log;
  EXPECT_LT(preparing, log.find("atualizacao: inicio"));
}

TEST_F(FlowTest, ThePlanIsLoggedAndADiskTooSmallStopsWithTheMessage) {
  // 5000000 free bytes would hold the 4000000 byte download but not the 8000000 byte peak, so the
  // test shows that the peak decides.
  free_space_ = [](const fs::path&) -> patchcore::Result<std::uint64_t> { return 5000000; };
  // An engine that announces its plan and checks the disk as run_update does.
  Flow flow = make_flow(updating([](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::Version> {
    ctx.report(Progress::Checking{});
    patchcore::UpdatePreview plan;
    plan.route = patchcore::UpdatePreview::Route::Patches;
    plan.releases = {2};
    plan.download_bytes = 4000000;
    plan.write = {"a.bin"};
    plan.peak_bytes = 8000000;
    plan.reason = "barato";
    // The plan is announced before the disk check, so the log explains the job even when the check
    // ends it.
    ctx.planned(plan);
    // PC_TRY returns the error from the lambda, so the version below is not reached and the flow
    // maps the failure to the disk-full text.
    PC_TRY(patchcore::check_disk_space(ctx, plan));
    return patchcore::Version{1, 0, 2};
  }));
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Error});
  std::vector<Event> all = events();
  auto shown = states(all);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back()->text, "Sem espaço em disco para atualizar.");
  std::string log = log_text();
  for (const char* line : {"atualizacao: plano patches [2]; baixar 4000000 bytes (0 no cache); gravar 1 arquivos; "
                           "apagar 0; pico 8000000 bytes; motivo: barato",
                           "livres 5000000 bytes"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(FlowTest, AnExceptionInsideTheEngineEndsTheJobAsAnError) {
  int calls = 0;
  Flow flow = make_flow(updating([&calls](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::Version> {
    // The first call throws a std::exception, whose text is logged. The second throws an int,
    // which a handler for std::exception does not match, so the flow needs a catch-all and logs
    // "?" instead.
    if (++calls == 1) throw std::runtime_error("boom");
    throw 42;
  }));
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1).back(), Phase::Error);
  // Accepted only if the first exception also cleared the running state; otherwise the launcher
  // could not retry.
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(2).back(), Phase::Error);
  EXPECT_FALSE(flow.running());
  const auto all = events();
  EXPECT_EQ(states(all).back()->text, "Erro na atualização. Tente de novo.");
  std::string log = log_text();
  EXPECT_NE(log.find("fluxo: panico: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("fluxo: panico: ?"), std::string::npos) << log;
}

TEST_F(FlowTest, WhileFilesAreReplacedCloseWaitsAndVerifyIsRefused) {
  // The two promises form a handshake: replacing tells the test that the engine is in the middle
  // of its replacement, and release keeps it there until the checks are done.
  std::promise<void> replacing;
  std::promise<void> release;
  auto released = release.get_future().share();
  Flow flow = make_flow(updating([&](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::Version> {
    // From this call until the job ends, close_action is true. It goes back to false below even
    // though the job fails.
    EXPECT_TRUE(ctx.before_replace("a.bin"));
    replacing.set_value();
    released.wait();
    return std::unexpected(PatchError::injected());
  }));
  EXPECT_FALSE(flow.close_action());
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  replacing.get_future().wait();
  EXPECT_TRUE(flow.close_action());
  EXPECT_FALSE(flow.can_play());
  EXPECT_FALSE(flow.start_job(JobKind::Update));
  EXPECT_EQ(flow.verify(), "Aguarde a atualização em andamento terminar.");
  // Must come before wait_jobs, because the engine is blocked on it and the job could not end.
  release.set_value();
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Error});
  EXPECT_FALSE(flow.close_action());
  EXPECT_NE(log_text().find("atualizacao: erro Injected"), std::string::npos) << log_text();
}

TEST_F(FlowTest, OfflineCanPlayOnlyWithAnInstalledVersion) {
  Flow flow = make_flow(updating([](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::Version> {
    return std::unexpected(PatchError::network("127.0.0.1: connection refused"));
  }));
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1).back(), Phase::Offline);
  EXPECT_FALSE(flow.can_play());
  // No job runs between the two can_play checks, so the answer follows the installation on disk
  // and not the result of the last job.
  install(1);
  EXPECT_TRUE(flow.can_play());
  // The log keeps the address and cause, which the player's message for a network error leaves
  // out.
  EXPECT_NE(log_text().find("atualizacao: erro Network(\"127.0.0.1: connection refused\")"), std::string::npos);
}

// A build without a built-in server, started without "--base-url" or a
// "launcher.json": the player is told the launcher has no server, not that the
// server is down, and the game's first-start copy still happens.
TEST_F(FlowTest, WithoutAServerEveryJobSaysSoAfterThePreparation) {
  no_server_ = true;
  int prepared = 0;
  prepare_ = [&](const PrepareProgress&) -> std::optional<std::string> {
    ++prepared;
    return std::nullopt;
  };
  // Set by both engine functions, so it proves that neither an update nor a verify job reached the
  // engine.
  bool asked = false;
  Engine engine;
  engine.update = [&](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::Version> {
    asked = true;
    return patchcore::Version{};
  };
  engine.verify = [&](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::RepairReport> {
    asked = true;
    return patchcore::RepairReport{};
  };
  Flow flow = make_flow(std::move(engine));
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Offline});
  EXPECT_FALSE(flow.can_play());
  install(1);
  // An empty result means the request was accepted. The job it starts then ends Offline like the
  // update, and prepared stays at 1 across both kinds of job.
  EXPECT_EQ(flow.verify(), std::nullopt);
  EXPECT_EQ(wait_jobs(2).back(), Phase::Offline);
  EXPECT_TRUE(flow.can_play());
  EXPECT_FALSE(asked);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(states(events()).back()->text, "Nenhum servidor de atualização configurado neste launcher.");
  EXPECT_NE(log_text().find("atualizacao: nenhum servidor de patch configurado"), std::string::npos) << log_text();
}

TEST_F(FlowTest, VerifyReportsTheResultAsAToastAndRefusesWhileTheGameRuns) {
  install(3);
  Flow flow = make_flow(verifying([](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::RepairReport> {
    // Two repaired files out of four give the toast "2 arquivos reparados.". The quotes in the
    // second name check that the log escapes them.
    return patchcore::RepairReport{.verified = 4, .repaired = {"a.bin", "b \"c\".bin"}};
  }));
  game_running_ = true;
  // The refusal comes from verify itself and starts no job, so the wait_jobs(1) below counts the
  // accepted request.
  EXPECT_EQ(flow.verify(), "Feche o jogo para verificar os arquivos.");
  game_running_ = false;
  EXPECT_EQ(flow.verify(), std::nullopt);
  EXPECT_EQ(wait_jobs(1).back(), Phase::Ready);
  const auto all = events();
  // The toast is the last event, after the Ready state, and has been delivered by the time
  // on_finished is called.
  const auto* toast = all.back().get<ToastEv>();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->kind, ToastKind::Ok);
  EXPECT_EQ(toast->text, "2 arquivos reparados.");
  std::string log = log_text();
  EXPECT_NE(log.find("verificar arquivos: inicio"), std::string::npos);
  EXPECT_NE(log.find(R"(verificar arquivos: 4 conferidos, 2 reparados ["a.bin", "b \"c\".bin"])"), std::string::npos)
      << log;
  EXPECT_NE(log.find("atualizacao: cliente 1.0.3"), std::string::npos) << log;
}

TEST_F(FlowTest, AnUpdateBlockedByTheGameStartsAgainOnceTheGameHasExited) {
  // Atomic because the watch can start a second job, and so a second engine call, while the test
  // is reading the count.
  std::atomic<int> calls{0};
  Flow flow = make_flow(
      updating([&](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::Version> {
         ++calls;
         if (ctx.game_running()) return std::unexpected(PatchError::game_running());
         return patchcore::Version{1, 0, 1};
       }),
      20ms);
  game_running_ = true;
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  EXPECT_EQ(wait_jobs(1).back(), Phase::GameRunning);
  const auto all = events();
  EXPECT_EQ(states(all).back()->text, "Feche o jogo para atualizar.");
  // The watch keeps polling while the game runs and starts no job.
  EXPECT_EQ(calls, 1);
  // The fake clock is not advanced in this test, so the 20 ms watch interval has to run on real
  // time. The next poll sees the flag cleared and starts the update without another start_job
  // call.
  game_running_ = false;
  EXPECT_EQ(wait_jobs(2).back(), Phase::Ready);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log_text().find("jogo fechado: atualizacao recomeca"), std::string::npos);
}

// An engine that reports `done` of `total` bytes, waits until the job is
// asked to stop (its remote was given the same token) and stops as
// run_update does; once the stop was asked for again, a second call finishes.
Engine pausable_engine(std::atomic<int>& calls, std::function<void()> downloading, std::uint64_t done,
                       std::uint64_t total) {
  Engine engine;
  // One body serves both job kinds. calls is captured by reference and must outlive the engine,
  // while the other values are copied into the lambda and stay valid after this function returns.
  auto run = [&calls, downloading, done, total](const patchcore::UpdateContext& ctx) -> patchcore::Result<void> {
    if (++calls > 1) return {};
    ctx.report(Progress::Downloading{"a.bin", done, total});
    // Signalled after the report, so a pause that waits for it finds the amounts already recorded.
    downloading();
    // Uses the real clock, since the fake one moves only when a test advances it. The deadline
    // keeps a lost stop request from blocking the job for good.
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!ctx.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return std::unexpected(PatchError::cancelled());
  };
  engine.update = [run](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::Version> {
    PC_TRY(run(ctx));
    return patchcore::Version{1, 0, 2};
  };
  engine.verify = [run](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::RepairReport> {
    PC_TRY(run(ctx));
    return patchcore::RepairReport{.verified = 1, .repaired = {}};
  };
  return engine;
}

// A pause ends the job in its own phase with the bytes it had, keeps "JOGAR"
// as the installation allows, and Continuar runs a new job of the same kind.
TEST_F(FlowTest, APauseEndsTheJobPausedAndResumeRunsTheSameKindAgain) {
  struct Case {
    const char* name;
    JobKind kind;
    bool installed;
  };
  const Case kCases[] = {
      {"first install", JobKind::Update, false},
      {"update of an installed game", JobKind::Update, true},
      {"repair", JobKind::Verify, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the version.ini left by the previous case has to go before a
    // first install can be tested.
    fs::remove(dir_ / "game" / "version.ini");
    if (c.installed) install(1);
    // A fresh remote for each case, so the token checked below belongs to this case's job and not
    // to an earlier one.
    remote_ = std::make_shared<RecordingRemote>();
    std::promise<void> downloading;
    std::atomic<int> calls{0};
    Flow flow = make_flow(pausable_engine(calls, [&] { downloading.set_value(); }, 400, 1000));
    // Jobs ended in earlier cases still count. Each case ends two, one paused and one finished, so
    // this is 0, 2 and then 4.
    const std::size_t ended = wait_jobs(0).size();
    EXPECT_FALSE(flow.resume()) << "nothing to continue";
    if (c.kind == JobKind::Update) {
      ASSERT_TRUE(flow.start_job(JobKind::Update));
    } else {
      ASSERT_EQ(flow.verify(), std::nullopt);
    }
    downloading.get_future().wait();
    EXPECT_EQ(flow.pause(), std::nullopt);
    EXPECT_EQ(wait_jobs(ended + 1).back(), Phase::Paused);
    {
      // The block releases the lock before resume. The new job hands its own token to this remote,
      // and would wait on the mutex while the test waits for the job.
      std::lock_guard lock(remote_->mutex);
      ASSERT_TRUE(remote_->cancel) << "the transfers stop with the job";
      EXPECT_TRUE(remote_->cancel->requested());
    }
    const std::vector<Event> all = events();
    const StateEv* last = states(all).back();
    EXPECT_EQ(last->phase, Phase::Paused);
    EXPECT_EQ(last->text, "Pausado");
    EXPECT_EQ(last->done, 400u);
    EXPECT_EQ(last->total, 1000u);
    EXPECT_EQ(flow.can_play(), c.installed);
    // A paused job no longer runs, but it still blocks a verify, with a different text from the
    // one used while a job is running.
    EXPECT_EQ(flow.verify(), "Continue a atualização antes de verificar os arquivos.");
    EXPECT_EQ(flow.pause(), std::nullopt) << "no job: nothing to pause";

    ASSERT_TRUE(flow.resume());
    EXPECT_EQ(wait_jobs(ended + 2).back(), Phase::Ready);
    EXPECT_EQ(calls, 2);
    // The resumed job has finished, so there is nothing left to continue.
    EXPECT_FALSE(flow.resume());
    std::string log = log_text();
    for (const char* line : {"atualizacao: pausa pedida", "atualizacao: pausada em 400 de 1000 bytes",
                             "fase paused: Pausado", "atualizacao: continua"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
  }
}

// Replacing files is never left halfway: a pause that comes then is refused
// with a toast text and the job finishes.
TEST_F(FlowTest, APauseWhileFilesAreReplacedIsRefusedAndTheJobFinishes) {
  std::promise<void> changing;
  std::promise<void> release;
  auto released = release.get_future().share();
  Flow flow = make_flow(updating([&](const patchcore::UpdateContext& ctx) -> patchcore::Result<patchcore::Version> {
    // Marks the point after which files change. It can fail, for which PC_TRY ends the job, and
    // once it succeeds a pause is refused.
    PC_TRY(ctx.begin_change());
    changing.set_value();
    released.wait();
    install(2);
    return patchcore::Version{1, 0, 2};
  }));
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  changing.get_future().wait();
  // pause returns a text when it refuses and an empty optional otherwise, so the caller can show
  // the result directly.
  EXPECT_EQ(flow.pause(), "A atualização já está sendo aplicada e não pode ser pausada.");
  release.set_value();
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Ready});
  EXPECT_NE(log_text().find("atualizacao: pausa recusada, arquivos sendo aplicados"), std::string::npos);
}

// A limit saved while a job downloads reaches that job's remote at once, in
// both directions, and is logged only when it changed; without a job the
// next one reads it.
TEST_F(FlowTest, ASavedDownloadLimitReachesTheRunningJob) {
  remote_ = std::make_shared<RecordingRemote>();
  std::promise<void> downloading;
  std::promise<void> release;
  auto released = release.get_future().share();
  Flow flow = make_flow(updating([&](const patchcore::UpdateContext&) -> patchcore::Result<patchcore::Version> {
    downloading.set_value();
    released.wait();
    return patchcore::Version{1, 0, 2};
  }));
  const fs::path game = dir_ / "game";
  // Saved before the job starts, because the limit is read when the job's remote is made.
  ASSERT_TRUE(prefs::save(game, prefs::Prefs{.max_kbps = 300}));
  ASSERT_TRUE(flow.start_job(JobKind::Update));
  downloading.get_future().wait();
  EXPECT_EQ(remote_->made_with, 300u);

  // Starting from 300, the first entry changes nothing. 1000, 100 and the removal are passed on,
  // the second removal is a repeat, and 50 is passed on, which leaves the four values in kApplied.
  const std::optional<std::uint32_t> kSaved[] = {300, 1000, 100, std::nullopt, std::nullopt, 50};
  for (std::optional<std::uint32_t> limit : kSaved) {
    ASSERT_TRUE(prefs::save(game, prefs::Prefs{.max_kbps = limit}));
    // Takes no argument: the flow reads the saved preferences again, so the save has to come
    // first.
    flow.prefs_changed();
  }
  {
    std::lock_guard lock(remote_->mutex);
    const std::vector<std::optional<std::uint32_t>> kApplied = {1000, 100, std::nullopt, 50};
    EXPECT_EQ(remote_->limits, kApplied);
  }
  release.set_value();
  EXPECT_EQ(wait_jobs(1), std::vector<Phase>{Phase::Ready});
  ASSERT_TRUE(prefs::save(game, prefs::Prefs{.max_kbps = 70}));
  flow.prefs_changed();
  {
    std::lock_guard lock(remote_->mutex);
    EXPECT_EQ(remote_->limits.size(), 4u) << "a finished job's remote is left alone";
  }
  std::string log = log_text();
  for (const char* line : {"limite de download: 300 KB/s", "limite de download: 1000 KB/s",
                           "limite de download: 100 KB/s", "limite de download: removido",
                           "limite de download: 50 KB/s"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Equal first and last positions mean the line occurs once, since the loop above has already
  // shown that it is present. The repeated removal was therefore not logged.
  EXPECT_EQ(log.find("limite de download: removido"), log.rfind("limite de download: removido")) << log;
  // 70 was saved with no job running, so it is neither sent to the old remote nor logged.
  EXPECT_EQ(log.find("limite de download: 70 KB/s"), std::string::npos) << log;
}

}  // namespace
}  // namespace kel::update
