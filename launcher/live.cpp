// The live services of a normal run: the update flow, news, patch notes and the
// server status, started in a fixed order before the window is shown.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "launcher/game/seed.hpp"
#include "launcher/news/feed.hpp"
#include "launcher/news/notes.hpp"
#include "launcher/news/server_status.hpp"
#include "launcher/shell/dirs.hpp"
#include "launcher/game/play.hpp"
#include "launcher/game/exe_swap.hpp"
#include "launcher/services.hpp"
#include "launcher/update/flow.hpp"
#include "launcher/update/servers.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/pool.hpp"
#include "patchcore/update/game_lock.hpp"
#include "patchcore/version_ini.hpp"

namespace kel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "launcher.json" is a small signed document; anything larger is not one.
constexpr std::uint64_t kMaxLauncherJsonBytes = 1024 * 1024;
constexpr std::string_view kSeedFailedText =
    "Não foi possível preparar os arquivos do jogo; o que faltar será baixado.";

bool game_running() { return play::is_game_running(); }

// The executable swap of the game directory, as the update flow uses it.
class SwapHooks final : public update::ExeSwapHooks {
 public:
  SwapHooks(exe_swap::ExeSwapPtr swap, fs::path dir) : swap_(std::move(swap)), dir_(std::move(dir)) {}

  patchcore::Result<void> before_replace(std::string_view rel) override { return swap_->before_replace(rel); }
  std::optional<fs::path> moved() const override { return swap_->moved(); }
  std::optional<fs::path> pending_relaunch() const override { return swap_->pending_relaunch(); }
  std::expected<std::optional<fs::path>, patchcore::IoError> restore_after_failure() override {
    return swap_->restore_after_failure();
  }
  void save_verify_note(std::string_view text) override { exe_swap::save_verify_note(dir_, text); }
  void set_exiting() override { swap_->set_exiting(); }

 private:
  exe_swap::ExeSwapPtr swap_;
  fs::path dir_;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : " ") + text;
  return out;
}

// A patch-notes job over the notes remote of the base URLs.
notes::NotesState start_notes(const ServiceSetup& setup, const std::vector<std::string>& bases,
                               const news::NewsPtr& news) {
  return notes::spawn_notes(update::notes_remote(bases), patchcore::embedded_public_key(), setup.game_dir,
                             setup.sink, setup.log, news);
}

class Live final : public Services {
 public:
  Live(ServiceSetup setup, std::vector<std::string> bases, exe_swap::ExeSwapPtr swap, news::NewsPtr news,
       notes::NotesState notes, update::FlowSetup flow_setup)
      : setup_(std::move(setup)),
        bases_(std::move(bases)),
        swap_(std::move(swap)),
        news_(std::move(news)),
        notes_(std::move(notes)),
        flow_(std::move(flow_setup)) {}

  const update::Flow& flow() const { return flow_; }

  void on_command(const Command& command, Host& host) override;
  void request_close(Host& host) override;
  void on_job_finished(Phase phase, Host& host) override;
  void on_close_check(Host& host) override;
  void after_loop() override;

 private:
  void play(Host& host);
  void verify(Host& host);
  void pause(Host& host);
  // Starts the new launcher after a self-replacement; true when this one must exit.
  bool relaunch(const fs::path& exe, Host& host);
  // The patch-notes job that failed at start is fetched once more as soon as an
  // update job reached the server.
  void retry_notes(Phase phase);

  ServiceSetup setup_;
  std::vector<std::string> bases_;
  exe_swap::ExeSwapPtr swap_;
  news::NewsPtr news_;
  notes::NotesState notes_;
  update::Flow flow_;
  update::CloseDeferral deferral_;
  bool notes_retried_ = false;
};

void Live::on_command(const Command& command, Host& host) {
  if (offer_to_options(options::handle, command, setup_.profile_dir, game_running, host)) {
    // A new download limit reaches the running job at once, not only the next one.
    if (command.get<cmd::PrefsSave>()) flow_.prefs_changed();
    return;
  }
  if (command.get<cmd::Play>()) return play(host);
  if (command.get<cmd::Verify>()) return verify(host);
  if (command.get<cmd::Retry>()) {
    flow_.start_job(update::JobKind::Update);
    return;
  }
  if (command.get<cmd::Pause>()) return pause(host);
  if (command.get<cmd::Resume>()) {
    flow_.resume();
    return;
  }
  if (const auto* open = command.get<cmd::OpenPost>()) {
    auto remote = std::make_shared<patchcore::HttpRemote>(bases_, update::user_agent());
    return news::open_post(news_, open->slug, std::move(remote), setup_.sink);
  }
  if (const auto* open = command.get<cmd::OpenNote>()) return news::open_note(*news_, open->cliver, setup_.sink);
}

void Live::play(Host& host) {
  play::PlayHost play_host{
      .game_dir = setup_.game_dir,
      .can_play = [this] { return flow_.can_play(); },
      .phase = [this] { return flow_.phase(); },
      .game_running = game_running,
      .launch = [](const fs::path& dir) { return play::launch_game(dir); },
      .minimize_window = [&host] { host.minimize_window(); },
      .exit_with = [&host](int code) { host.exit_with(code); },
      .proxy = setup_.proxy,
      .log = setup_.log,
  };
  if (std::optional<Event> answer = play::play(play_host)) host.deliver(*answer);
}

void Live::verify(Host& host) {
  std::optional<std::string> refusal = flow_.verify();
  if (!refusal) return;
  setup_.log->line("verificar arquivos recusado: " + *refusal);
  host.deliver(Event::toast(ToastKind::Info, *refusal));
}

void Live::pause(Host& host) {
  if (std::optional<std::string> refusal = flow_.pause()) host.deliver(Event::toast(ToastKind::Info, *refusal));
}

void Live::request_close(Host& host) {
  switch (deferral_.request(flow_.close_action())) {
    case update::CloseDeferral::Action::Defer:
      // Files are being replaced: leaving now could leave the game half
      // patched, so the window goes away and the job gets time to finish.
      host.hide_window();
      setup_.log->line("fechar adiado: arquivos sendo aplicados");
      update::spawn_after(deferral_.limit(), setup_.proxy);
      return;
    case update::CloseDeferral::Action::AlreadyDeferred:
      host.hide_window();
      return;
    case update::CloseDeferral::Action::ExitNow:
      if (swap_) swap_->set_exiting();
      host.exit_with(0);
      return;
  }
}

void Live::on_job_finished(Phase phase, Host& host) {
  if (deferral_.pending()) {
    setup_.log->line("fechar adiado: fluxo terminou (" + std::string(as_str(phase)) + "), saindo");
    host.exit_with(0);
    return;
  }
  std::optional<fs::path> relaunch_exe = flow_.pending_relaunch();
  if (relaunch_exe) {
    if (host.exiting()) return;
    if (relaunch(*relaunch_exe, host)) return;
  }
  retry_notes(phase);
  if (host.exiting() || !setup_.cli.exit_when_ready) return;
  int code = phase == Phase::Ready && !relaunch_exe ? 0 : 1;
  setup_.log->line("--exit-when-ready: fase " + std::string(as_str(phase)) + ", saindo com " + std::to_string(code));
  host.exit_with(code);
}

bool Live::relaunch(const fs::path& exe, Host& host) {
  InstanceLock unheld;  // a run without a lock has none to hand on
  InstanceLock& lock = setup_.instance_lock ? *setup_.instance_lock : unheld;
  if (play::relaunch_self(exe, lock, *setup_.log)) {
    host.exit_with(0);
    return true;
  }
  exe_swap::discard_verify_note(setup_.game_dir);
  host.deliver(Event::toast(ToastKind::Error, std::string(play::kRelaunchFailedText)));
  return false;
}

void Live::retry_notes(Phase phase) {
  if (phase == Phase::Offline || notes_retried_ || notes_->load() != notes::NotesJob::Failed) return;
  notes_retried_ = true;
  notes_ = start_notes(setup_, bases_, news_);
}

void Live::after_loop() {
  // A new launcher executable that never arrived must not leave the game
  // folder without one: put the running one back.
  auto restored = swap_->ensure_exe_present(500ms, 50ms);
  if (!restored) {
    setup_.log->line("auto-atualizacao: falhou ao devolver o launcher: " + restored.error().message());
  } else if (*restored) {
    setup_.log->line("saida: launcher fora do lugar; devolvido de " + (*restored)->string());
  }
}

void Live::on_close_check(Host& host) {
  if (!deferral_.expired()) return;
  setup_.log->line("fechar adiado: prazo esgotado com o fluxo ainda rodando; saindo");
  host.exit_with(0);
}

std::optional<std::string> read_launcher_json(const fs::path& game_dir) {
  auto bytes = patchcore::read_file(game_dir / "launcher.json", kMaxLauncherJsonBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void log_seeded(Log& log, std::uint64_t copied, const fs::path& source) {
  log.line("dados do jogo: " + std::to_string(copied) + " arquivos copiados de " + source.string());
}

// The game data shipped inside the game bundle, when this profile still needs
// it (it has no release record) and the bundle carries it. A profile without
// a record and a bundle without data has nothing to copy, which is logged here.
std::optional<fs::path> pending_seed(const fs::path& game_dir, Log& log) {
  std::error_code ec;
  if (fs::is_regular_file(game_dir / patchcore::kVersionIniName, ec)) return std::nullopt;
  fs::path source = dirs::install_dir() / patchcore::kGameBundleName / seed::kSeedRelPath;
  if (fs::is_directory(source, ec)) return source;
  log_seeded(log, 0, source);
  return std::nullopt;
}

// The first update job's preparation: the seeding from `source`, its
// progress shown in the update area; the player's text when it failed.
std::function<std::optional<std::string>(const update::PrepareProgress&)> seeding(fs::path source, fs::path game_dir,
                                                                                 LogPtr log) {
  return [source = std::move(source), game_dir = std::move(game_dir),
          log = std::move(log)](const update::PrepareProgress& progress) -> std::optional<std::string> {
    // The engine's lock: no copy lands beside another update of this folder,
    // which then refuses this launcher's update as well and says why.
    auto lock = patchcore::GameDirLock::take(game_dir);
    if (!lock) {
      log->line("dados do jogo: copia adiada: " + lock.error().message());
      return std::nullopt;
    }
    auto copied = seed::seed_missing(source, game_dir, progress);
    if (copied) {
      log_seeded(*log, *copied, source);
      return std::nullopt;
    }
    log->line("dados do jogo: copia do aplicativo falhou: " + copied.error().message());
    return std::string(kSeedFailedText);
  };
}

// The result of a verify that a previous launcher could not show before it
// restarted into this one.
void show_verify_note(const fs::path& game_dir, Log& log, const EventSink& sink) {
  std::optional<std::string> note = exe_swap::take_verify_note(game_dir);
  if (!note) return;
  log.line("verificar arquivos (antes de reabrir): " + *note);
  sink(Event::toast(ToastKind::Ok, *note));
}

// Cached notes first, so the page shows them before any network answer.
void show_cached_notes(const ServiceSetup& setup, news::News& news) {
  std::vector<NoteItem> cached = notes::load_notes_cache(setup.game_dir);
  if (cached.empty()) return;
  news.set_notes(cached);
  setup.sink(Event(NotesEv{std::move(cached)}));
}

}  // namespace

std::unique_ptr<Services> start_live(ServiceSetup setup, const LiveSeams& seams) {
  const fs::path& game_dir = setup.game_dir;
  const LogPtr& log = setup.log;
  // Seeding runs in the first update job, so the window shows it instead of
  // staying closed while a large game is copied.
  std::optional<fs::path> seed_source = pending_seed(game_dir, *log);
  patchcore::IgnoreRules ignore = patchcore::IgnoreRules::parse(update::builtin_ignore_list());
  exe_swap::cleanup_on_start(game_dir);
  show_verify_note(game_dir, *log, setup.sink);
  const patchcore::VerifyingKey& key = patchcore::embedded_public_key();
  std::optional<std::string> launcher_json = read_launcher_json(game_dir);
  // Until seeding has copied it, the bundle's own copy of the signed
  // configuration names the servers.
  if (!launcher_json && seed_source) launcher_json = read_launcher_json(*seed_source);
  std::vector<std::string> bases = update::resolve_base_urls(setup.cli.base_url, launcher_json, key);
  const bool has_server = update::has_patch_server(bases);
  log->line("bases: " + (has_server ? joined(bases) : std::string(update::kNoServerLogText)));
  std::string status_url = update::resolve_status_url(update::open_launcher_config(launcher_json, key));
  log->line("status: " + status_url);
  server_status::spawn_status_poller(status_url, patchcore::HttpClient(patchcore::http_agent(update::user_agent())),
                              setup.sink, log);
  news::NewsPtr news = news::spawn_news(std::make_shared<patchcore::HttpRemote>(bases, update::user_agent()), key,
                                        game_dir, setup.sink, log);
  show_cached_notes(setup, *news);
  notes::NotesState notes = start_notes(setup, bases, news);

  patchcore::limit_heap_retention();
  auto swap = std::make_shared<exe_swap::ExeSwap>(game_dir);
  update::FlowSetup flow{
      .game_dir = game_dir,
      .ignore = std::move(ignore),
      .remote_factory = [bases](std::optional<std::uint32_t> max_kbps) -> std::shared_ptr<patchcore::Remote> {
        return update::job_remote(bases, max_kbps);
      },
      .game_check = game_running,
      .key = key,
      .sink = setup.sink,
      .log = log,
      .on_finished = [proxy = setup.proxy](Phase phase) { proxy->post(user_event::JobFinished{phase}); },
      .swap = std::make_shared<SwapHooks>(swap, game_dir),
      .no_server = !has_server,
  };
  if (seams.wrap_swap) flow.swap = seams.wrap_swap(std::move(flow.swap));
  if (seed_source) flow.prepare = seeding(*seed_source, game_dir, log);
  auto live = std::make_unique<Live>(std::move(setup), std::move(bases), swap, std::move(news), std::move(notes),
                                     std::move(flow));
  live->flow().start_job(update::JobKind::Update);
  return live;
}

}  // namespace kel
