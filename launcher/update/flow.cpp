/*
 * Runs the update and verify jobs on a background thread, one at a time, and reports them as
 * events for the page and lines in the log. A job opens its remote, calls the engine with
 * callbacks for progress and file replacement, and ends in the success, failure or pause path,
 * which sets the final phase. Flow is a handle on a shared Inner that the detached threads also
 * hold. One mutex guards the phase, another the token and remote through which other threads pause
 * the job or change its limit. When a job ends because the game is running, a watcher starts a new
 * update once the game has closed.
 */
#include "launcher/update/flow.hpp"

#include <exception>
#include <thread>

#include "launcher/options/prefs.hpp"
#include "patchcore/update/apply.hpp"
#include "patchcore/update/game_lock.hpp"
#include "patchcore/update/preview.hpp"
#include "patchcore/verify.hpp"
#include "patchcore/version_ini.hpp"
#include "patchcore/thread.hpp"

namespace kel::update {

namespace fs = std::filesystem;
using patchcore::PatchError;

namespace {

// The page needs no more than this many preparing states per second.
constexpr auto kPrepareStateInterval = std::chrono::milliseconds(100);
// The fallback for errors without a text of their own and for a job ended by an exception.
constexpr std::string_view kFailedText = "Erro na atualização. Tente de novo.";
constexpr std::string_view kOfflineInstalledText =
    "Servidor de atualização indisponível. Você pode jogar com a versão instalada.";
constexpr std::string_view kBusyText = "Aguarde a atualização em andamento terminar.";
constexpr std::string_view kCloseGameToVerifyText = "Feche o jogo para verificar os arquivos.";
constexpr std::string_view kResumeToVerifyText = "Continue a atualização antes de verificar os arquivos.";
constexpr std::string_view kNoServerText = "Nenhum servidor de atualização configurado neste launcher.";
constexpr std::string_view kOtherUpdateText =
    "Outra atualização dos arquivos do jogo está em andamento. Tente de novo quando ela terminar.";

std::string error_text(const PatchError& error) {
  using Kind = PatchError::Kind;
  // Tested before the kind, so a busy game folder gets its own text whatever kind the error
  // carries.
  if (patchcore::is_update_running(error)) return std::string(kOtherUpdateText);
  switch (error.kind()) {
    case Kind::Io:
      // An I/O error without details is treated as Other and gets the general write-error text.
      switch (error.io_error() ? error.io_error()->kind() : patchcore::IoKind::Other) {
        case patchcore::IoKind::PermissionDenied:
          return "Sem permissão para gravar na pasta do jogo. Feche o jogo ou abra o launcher como administrador.";
        case patchcore::IoKind::StorageFull:
          return "Sem espaço em disco para atualizar.";
        default:
          return "Erro ao gravar os arquivos do jogo. Tente de novo.";
      }
    case Kind::BadVersion:
    case Kind::UnsafePath:
      return "Atualização inválida. Tente mais tarde.";
    case Kind::NotFound:
      return "Atualização não encontrada no servidor. Tente mais tarde.";
    case Kind::BadSignature:
      return "Atualização inválida (assinatura). Tente mais tarde.";
    case Kind::HashMismatch:
      return "Arquivo baixado com defeito. Tente de novo.";
    case Kind::GameRunning:
      return "Feche o jogo para atualizar.";
    case Kind::Network:
      return "Sem conexão com o servidor de atualização.";
    case Kind::Cancelled:
      return std::string(kPausedText);
    case Kind::Injected:
    case Kind::Other:
      break;
  }
  return std::string(kFailedText);
}

// ["a", "b"]: the names as the log shows lists.
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      // Escapes quotes and backslashes so that each name's end stays clear in the log: a"b is
      // written as "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The log line of a download limit: "limite de download: 512 KB/s", or
// "removido" for none.
std::string limit_line(std::optional<std::uint32_t> kib_per_second) {
  return "limite de download: " + (kib_per_second ? std::to_string(*kib_per_second) + " KB/s" : "removido");
}

// What a job ended with: the installed version text (if any) and, for a
// verify, its report.
struct JobOutcome {
  // An update takes this from the engine's result, a verify from the version file, where it is
  // absent if that cannot be read.
  std::optional<std::string> installed;
  std::optional<patchcore::RepairReport> report;
};

}  // namespace

Engine patch_engine() {
  return Engine{
      .update = [](const patchcore::UpdateContext& ctx) { return patchcore::run_update(ctx); },
      .verify = [](const patchcore::UpdateContext& ctx) { return patchcore::verify_and_repair(ctx); },
  };
}

// The order of the tests decides. With a game installed, a BadSignature before any work gives
// Offline and the text that play is possible; the same error after work has started gives Error. A
// Network error before work gives Offline even without an installed game, but keeps its own text.
std::pair<Phase, std::string> map_error(const PatchError& error, bool work_started, bool installed) {
  using Kind = PatchError::Kind;
  std::string text = error_text(error);
  if (error.is(Kind::GameRunning)) return {Phase::GameRunning, text};
  if (error.is(Kind::Cancelled)) return {Phase::Paused, text};
  // Not the server's doing: the game folder is busy, nothing was changed.
  if (patchcore::is_update_running(error)) return {Phase::Error, text};
  // Before anything was downloaded or replaced, a server that does not answer
  // properly still leaves an installed game playable.
  if (!work_started) {
    bool server_side = error.is(Kind::BadVersion) || error.is(Kind::NotFound) || error.is(Kind::BadSignature) ||
                       error.is(Kind::Other);
    if (installed && server_side) return {Phase::Offline, std::string(kOfflineInstalledText)};
    if (error.is(Kind::Network)) return {Phase::Offline, text};
  }
  return {Phase::Error, text};
}

// Repairs take precedence over the number examined: 120 examined and 3 repaired gives "3 arquivos
// reparados.", and 120 with none repaired gives "Tudo certo: 120 arquivos verificados."
std::string verify_message(std::uint64_t examined, std::size_t repaired) {
  if (repaired == 1) return "1 arquivo reparado.";
  if (repaired > 1) return std::to_string(repaired) + " arquivos reparados.";
  if (examined == 1) return "Tudo certo: 1 arquivo verificado.";
  return "Tudo certo: " + std::to_string(examined) + " arquivos verificados.";
}

// Must be owned by a shared_ptr: start_job and watch_game call shared_from_this so that their
// threads keep it alive after the last Flow is gone.
struct Flow::Inner : std::enable_shared_from_this<Flow::Inner> {
  explicit Inner(FlowSetup setup) : s(std::move(setup)) {}

  bool start_job(JobKind kind);
  Phase run(JobKind kind);
  std::shared_ptr<patchcore::Remote> open_remote(const std::shared_ptr<patchcore::CancelToken>& token);
  void close_job();
  void prepare_game_dir();
  std::expected<JobOutcome, PatchError> run_engine(JobKind kind, const patchcore::UpdateContext& ctx) const;
  Phase fail(const PatchError& error, bool work_started);
  Phase paused(JobKind kind, ProgressMapper::Amounts at);
  Phase succeed(JobKind kind, const JobOutcome& outcome);
  Phase after_panic(std::string_view message);
  void restore_after_failure(std::string_view restored_prefix);
  void emit_state(StateReport report);
  void emit_version(std::optional<std::string> latest);
  void watch_game();
  // A readable version file is what counts as an installed game here.
  bool installed() const { return patchcore::read_version_ini(s.game_dir).has_value(); }
  Phase current_phase() const {
    std::lock_guard lock(phase_mutex);
    return phase;
  }

  FlowSetup s;
  mutable std::mutex phase_mutex;
  // Starts as Checking, for which can_play is false, so play is refused until a job has ended.
  Phase phase = Phase::Checking;
  // Claimed by start_job and cleared when the job's thread is done; it is what keeps two jobs from
  // overlapping.
  std::atomic<bool> running{false};
  // True while a watcher thread exists, so that a second one is not started.
  std::atomic<bool> watching{false};
  // Set when the first file is about to be replaced; close_action reads it from outside the job's
  // thread.
  std::atomic<bool> applying{false};
  // Set by the first update that has a prepare step, so the step runs once per Inner, even if it
  // fails.
  std::atomic<bool> prepared{false};
  // What other threads reach of the running job (pause, a new limit) and the
  // kind of job a pause ended; held only to copy or replace.
  mutable std::mutex job_mutex;
  std::shared_ptr<patchcore::CancelToken> cancel;  // of the running job
  std::shared_ptr<patchcore::Remote> remote;       // of the running job, once made
  std::optional<std::uint32_t> limit;              // what that remote's limit is now
  // Cleared when a job starts and set when one is paused; resume repeats this kind.
  std::optional<JobKind> paused_kind;
};

bool Flow::Inner::start_job(JobKind kind) {
  // The exchange tests and claims in one step, so of two simultaneous calls exactly one starts a
  // job.
  if (running.exchange(true)) return false;
  patchcore::spawn_detached([self = shared_from_this(), kind] {
    Phase phase;
    // Whatever escapes the engine ends this job, never the launcher.
    try {
      phase = self->run(kind);
    } catch (const std::exception& e) {
      phase = self->after_panic(e.what());
    } catch (...) {
      phase = self->after_panic("?");
    }
    // Also after an escape: a pause or a limit must never reach a job that is over.
    self->close_job();
    self->applying = false;
    // Must follow close_job: once this is false another job can start and store its own token and
    // remote, which a late close_job would erase.
    self->running = false;
    // Runs on the job's thread with running already false, so the callback can start another job
    // or ask for a pending relaunch.
    if (self->s.on_finished) self->s.on_finished(phase);
    if (phase == Phase::GameRunning) self->watch_game();
  });
  return true;
}

// Runs the setup's prepare step and forwards its progress. A failure becomes an error toast and
// the job goes on.
void Flow::Inner::prepare_game_dir() {
  std::optional<std::chrono::steady_clock::time_point> shown;
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    const auto now = s.clock();
    // The first and the last amounts always show.
    if (shown && done < total && now - *shown < kPrepareStateInterval) return;
    // Moves on only for reports that are sent: of calls at 0, 60 and 110 ms, the first and third
    // go out. When the total is 0 the limit does not apply.
    shown = now;
    emit_state(StateReport::of(Phase::Preparing, std::string(kPreparingText), done, total));
  };
  if (std::optional<std::string> failed = s.prepare(report)) {
    s.sink(Event::toast(ToastKind::Error, std::move(*failed)));
  }
}

// Carries out one job on its thread and returns the final phase, which start_job hands to
// on_finished.
Phase Flow::Inner::run(JobKind kind) {
  auto token = std::make_shared<patchcore::CancelToken>();
  {
    std::lock_guard lock(job_mutex);
    // Published before the preparation and the remote, so a pause has a token to reach from the
    // start; the engine gets the same token through the context.
    cancel = token;
    paused_kind.reset();
  }
  // The exchange comes last in the condition, so a verify that runs first does not use up the one
  // preparation.
  if (kind == JobKind::Update && s.prepare && !prepared.exchange(true)) prepare_game_dir();
  s.log->line(kind == JobKind::Update ? "atualizacao: inicio" : "verificar arquivos: inicio");
  {
    // Not Checking: the job's first state must count as a phase change, so
    // every job logs its start phase.
    std::lock_guard lock(phase_mutex);
    phase = Phase::Error;
  }
  emit_version(std::nullopt);
  emit_state(StateReport::of(Phase::Checking, std::string(kCheckingText)));
  if (s.no_server) {
    s.log->line("atualizacao: nenhum servidor de patch configurado");
    emit_state(StateReport::of(Phase::Offline, std::string(kNoServerText)));
    return Phase::Offline;
  }

  std::shared_ptr<patchcore::Remote> remote = open_remote(token);
  // Noted before the engine runs, so that the rename is logged by the job in which it happened and
  // not again by later ones.
  bool moved_before = s.swap && s.swap->moved();

  applying = false;
  // The context's progress callback refers to this local, so the mapper must outlive the engine
  // call; its amounts are read afterwards.
  ProgressMapper mapper(s.clock, [this](StateReport report) { emit_state(std::move(report)); });
  patchcore::UpdateContext ctx{
      .fail_after = std::nullopt,
      .in_place = false,
      .game_dir = s.game_dir,
      .remote = remote,
      .key = s.key,
      .ignore = s.ignore,
      .is_game_running = s.game_check,
      .progress = [&mapper](const patchcore::Progress& p) { mapper(p); },
      .before_replace = [this](std::string_view rel) -> patchcore::Result<void> {
        // Set before the swap acts, so close_action already reports the replacement while the
        // launcher's own file is being moved. An error from the swap goes back to the engine.
        applying = true;
        if (!s.swap) return {};
        return s.swap->before_replace(rel);
      },
      .free_space = s.free_space,
      .planned = [this](const patchcore::UpdatePreview& preview) {
        s.log->line("atualizacao: " + patchcore::summary_line(preview));
      },
      .cancel = token,
  };
  auto outcome = run_engine(kind, ctx);
  applying = false;
  // Done before the result is reported, so that pause and prefs_changed no longer find this job.
  // The second call in start_job then has nothing left to clear.
  close_job();

  if (!moved_before && s.swap) {
    if (auto moved = s.swap->moved()) {
      s.log->line("auto-atualizacao: launcher em execucao renomeado para " + moved->string());
    }
  }
  bool work_started = mapper.work_started();
  // Handled apart from other errors, so a pause is not logged as one and the page keeps the
  // downloaded amounts.
  if (!outcome && outcome.error().is(PatchError::Kind::Cancelled)) return paused(kind, mapper.downloaded());
  if (!outcome) return fail(outcome.error(), work_started);
  return succeed(kind, *outcome);
}

std::shared_ptr<patchcore::Remote> Flow::Inner::open_remote(const std::shared_ptr<patchcore::CancelToken>& token) {
  std::shared_ptr<patchcore::Remote> made;
  std::optional<std::uint32_t> max_kbps;
  {
    // A limit saved meanwhile is either read here or given to this remote by
    // prefs_changed, never lost between the two.
    std::lock_guard lock(job_mutex);
    max_kbps = prefs::load(s.game_dir).max_kbps;
    made = s.remote_factory(max_kbps);
    if (made) made->set_cancel(token);
    remote = made;
    // Remembered so that prefs_changed can tell whether a saved limit really differs from the one
    // in use.
    limit = max_kbps;
  }
  if (max_kbps) s.log->line(limit_line(max_kbps));
  return made;
}

// Leaves the limit as it is: prefs_changed does not read it without a remote, and open_remote
// overwrites it for the next job.
void Flow::Inner::close_job() {
  std::lock_guard lock(job_mutex);
  cancel.reset();
  remote.reset();
}

std::expected<JobOutcome, PatchError> Flow::Inner::run_engine(JobKind kind,
                                                               const patchcore::UpdateContext& ctx) const {
  if (kind == JobKind::Update) {
    // PC_TRY returns the error from this function, so the lines after it see a successful result.
    patchcore::Version version = PC_TRY(s.engine.update(ctx));
    return JobOutcome{version.to_string(), std::nullopt};
  }
  patchcore::RepairReport report = PC_TRY(s.engine.verify(ctx));
  // Read after the repair, so it shows the version file as the verify left it.
  auto ini = patchcore::read_version_ini(s.game_dir);
  return JobOutcome{ini ? std::optional(ini->first.to_string()) : std::nullopt, std::move(report)};
}

Phase Flow::Inner::fail(const PatchError& error, bool work_started) {
  s.log->line("atualizacao: erro " + error.debug());
  // Puts the launcher back before the page hears of the failure and before installed() chooses
  // between Offline and Error.
  restore_after_failure("auto-atualizacao: falhou; launcher devolvido de ");
  auto [phase, text] = map_error(error, work_started, installed());
  emit_version(std::nullopt);
  emit_state(StateReport::of(phase, std::move(text)));
  return phase;
}

Phase Flow::Inner::paused(JobKind kind, ProgressMapper::Amounts at) {
  s.log->line("atualizacao: pausada em " + std::to_string(at.done) + " de " + std::to_string(at.total) + " bytes");
  // A stop is refused once files are replaced, so nothing was moved; this
  // only makes sure the launcher is never left moved aside.
  restore_after_failure("auto-atualizacao: falhou; launcher devolvido de ");
  {
    std::lock_guard lock(job_mutex);
    // Stored before the Paused state goes out. resume needs this kind, the Paused phase and
    // running to be false.
    paused_kind = kind;
  }
  emit_version(std::nullopt);
  emit_state(StateReport::of(Phase::Paused, std::string(kPausedText), at.done, at.total));
  return Phase::Paused;
}

// Sends the version before the Ready state. An update carries no report and is finished there; a
// verify goes on to log and announce its result.
Phase Flow::Inner::succeed(JobKind kind, const JobOutcome& outcome) {
  s.log->line("atualizacao: cliente " + outcome.installed.value_or("?"));
  emit_version(outcome.installed);
  emit_state(StateReport::of(Phase::Ready, std::string(kReadyText)));
  if (kind == JobKind::Verify && outcome.report) {
    const patchcore::RepairReport& report = *outcome.report;
    s.log->line("verificar arquivos: " + std::to_string(report.verified) + " conferidos, " +
                std::to_string(report.repaired.size()) + " reparados " + debug_list(report.repaired));
    std::string message = verify_message(report.verified, report.repaired.size());
    // A launcher replaced by this verify restarts soon; the new one shows the result.
    if (s.swap && s.swap->pending_relaunch()) {
      s.log->line("verificar arquivos: aviso para o launcher novo: " + message);
      // Must come before the toast, which moves the message away.
      s.swap->save_verify_note(message);
    }
    s.sink(Event::toast(ToastKind::Ok, std::move(message)));
  }
  return Phase::Ready;
}

// Replaces the normal ending when an exception left run early: the launcher is put back and the
// page gets the general error, but no version event.
Phase Flow::Inner::after_panic(std::string_view message) {
  s.log->line("fluxo: panico: " + std::string(message));
  restore_after_failure("auto-atualizacao: falhou; launcher devolvido de ");
  emit_state(StateReport::of(Phase::Error, std::string(kFailedText)));
  return Phase::Error;
}

// Has three results: an error is logged, a returned path is logged after the given prefix, and an
// empty result means nothing was put back and adds no line.
void Flow::Inner::restore_after_failure(std::string_view restored_prefix) {
  if (!s.swap) return;
  auto restored = s.swap->restore_after_failure();
  if (!restored) {
    s.log->line("auto-atualizacao: falhou ao devolver o launcher: " + restored.error().message());
  } else if (*restored) {
    s.log->line(std::string(restored_prefix) + (*restored)->string());
  }
}

void Flow::Inner::emit_state(StateReport report) {
  {
    std::lock_guard lock(phase_mutex);
    // Logs changes of phase only, so repeated progress states within one phase add no lines. A new
    // text in the same phase is not logged either.
    if (report.phase != phase) s.log->line("fase " + std::string(as_str(report.phase)) + ": " + report.text);
    phase = report.phase;
  }
  // Called after the lock is dropped, since a sink that asked for the phase would otherwise wait
  // on a mutex its own thread holds.
  s.sink(StateEv{report.phase, std::move(report.text), report.done, report.total, report.speed_bps, report.eta_s});
}

// Without a readable version file the version and cliver fields keep their defaults. `latest` is
// passed only by succeed and is empty elsewhere.
void Flow::Inner::emit_version(std::optional<std::string> latest) {
  auto ini = patchcore::read_version_ini(s.game_dir);
  VersionEv event;
  if (ini) {
    event.version = ini->first.to_string();
    event.cliver = ini->second;
  }
  event.latest = std::move(latest);
  s.sink(std::move(event));
}

// Checks the game at each interval. The first check comes after a full interval, as the job has
// only just found the game running.
void Flow::Inner::watch_game() {
  if (watching.exchange(true)) return;
  patchcore::spawn_detached([self = shared_from_this()] {
    while (true) {
      std::this_thread::sleep_for(self->s.watch_interval);
      bool busy = self->running;
      // A job started by someone else, or a phase it left behind, makes this watcher pointless, so
      // it ends without starting anything.
      if (busy || self->current_phase() != Phase::GameRunning) break;
      if (self->s.game_check()) continue;
      self->s.log->line("jogo fechado: atualizacao recomeca");
      // Cleared before the new job starts: if that job also ends with the game running, its
      // watch_game call would otherwise return at once and nobody would watch.
      self->watching = false;
      self->start_job(JobKind::Update);
      return;
    }
    self->watching = false;
  });
}

Flow::Flow(FlowSetup setup) : inner_(std::make_shared<Inner>(std::move(setup))) {}

bool Flow::start_job(JobKind kind) const { return inner_->start_job(kind); }

// Ready is enough by itself; Offline and Paused also need an installed version. In Error or
// GameRunning the answer is no.
bool Flow::can_play() const {
  if (inner_->running) return false;
  Phase phase = inner_->current_phase();
  // A paused update has not touched the installed game yet.
  return phase == Phase::Ready || ((phase == Phase::Offline || phase == Phase::Paused) && inner_->installed());
}

// Returns the text that explains a refusal, or nothing when the verify has started.
std::optional<std::string> Flow::verify() const {
  if (inner_->running) return std::string(kBusyText);
  // A verify keeps only what its own files need in the resume area: the
  // paused download would be thrown away.
  if (inner_->current_phase() == Phase::Paused) return std::string(kResumeToVerifyText);
  if (inner_->s.game_check()) return std::string(kCloseGameToVerifyText);
  // Another thread may have started a job since the first check, so the claim inside start_job has
  // the last word.
  if (!inner_->start_job(JobKind::Verify)) return std::string(kBusyText);
  return std::nullopt;
}

// Returns a text only when the pause is refused; with no job to pause it does nothing.
std::optional<std::string> Flow::pause() const {
  std::shared_ptr<patchcore::CancelToken> token;
  {
    std::lock_guard lock(inner_->job_mutex);
    // Copies the pointer out, so the token stays alive without the lock even if the job ends at
    // this moment.
    token = inner_->cancel;
  }
  if (!token) return std::nullopt;
  if (!token->request()) {
    inner_->s.log->line("atualizacao: pausa recusada, arquivos sendo aplicados");
    return std::string(kCannotPauseText);
  }
  inner_->s.log->line("atualizacao: pausa pedida");
  return std::nullopt;
}

// Starts a new job of the paused kind, so a paused verify continues as a verify. False means
// nothing was resumed.
bool Flow::resume() const {
  std::optional<JobKind> kind;
  {
    std::lock_guard lock(inner_->job_mutex);
    kind = inner_->paused_kind;
  }
  if (!kind || inner_->running || inner_->current_phase() != Phase::Paused) return false;
  inner_->s.log->line("atualizacao: continua");
  return inner_->start_job(*kind);
}

void Flow::prefs_changed() const {
  Inner& in = *inner_;
  std::optional<std::uint32_t> now;
  {
    std::lock_guard lock(in.job_mutex);
    if (!in.remote) return;  // the next job reads the preferences itself
    now = prefs::load(in.s.game_dir).max_kbps;
    // An unchanged limit stops here: saving 512 over 512 neither touches the remote nor logs,
    // while going from 512 to none logs "removido".
    if (now == in.limit) return;
    in.limit = now;
    in.remote->set_rate_limit(now);
  }
  in.s.log->line(limit_line(now));
}

// True while a running job is replacing files. The flag covers the time from the first
// replacement, even if the reported phase is not Applying yet.
bool Flow::close_action() const {
  return inner_->running && (inner_->current_phase() == Phase::Applying || inner_->applying);
}

// Answers only after a job has ended in Ready, so no relaunch is offered during a job or after a
// failed or paused one.
std::optional<fs::path> Flow::pending_relaunch() const {
  if (inner_->running || inner_->current_phase() != Phase::Ready || !inner_->s.swap) return std::nullopt;
  return inner_->s.swap->pending_relaunch();
}

Phase Flow::phase() const { return inner_->current_phase(); }

bool Flow::running() const { return inner_->running; }

// The first busy request starts the clock and later ones leave it alone, so asking repeatedly does
// not extend the wait. Once nothing is busy the answer is ExitNow, even after a deferral.
CloseDeferral::Action CloseDeferral::request(bool busy) {
  if (!busy) return Action::ExitNow;
  if (since_) return Action::AlreadyDeferred;
  since_ = clock_();
  return Action::Defer;
}

// False when nothing was deferred; reaching the limit exactly counts as expired.
bool CloseDeferral::expired() const { return since_ && clock_() - *since_ >= limit_; }

// Posts a single CloseCheck after the delay without blocking the caller. The thread holds its own
// proxy pointer during the sleep.
void spawn_after(std::chrono::milliseconds delay, EventLoopProxyPtr proxy) {
  patchcore::spawn_detached([delay, proxy = std::move(proxy)] {
    std::this_thread::sleep_for(delay);
    proxy->post(user_event::CloseCheck{});
  });
}

}  // namespace kel::update
