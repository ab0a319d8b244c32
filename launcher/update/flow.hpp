#pragma once
// The update flow of the window: one update or verify job at a time on a
// worker thread, its progress as "state" events, the installed version as
// "version" events, engine errors as short messages and the phase the page
// shows, whether the game may start, the close deferral while files are being
// replaced, and the game watch that restarts an update blocked by the game.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/update/progress.hpp"
#include "patchcore/error.hpp"
#include "patchcore/ignore.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/update/plan.hpp"
#include "patchcore/update/repair.hpp"
#include "patchcore/version.hpp"

namespace kel::update {

enum class JobKind { Update, Verify };

// The running launcher's own executable among the game files: moved aside
// before the engine replaces it, put back when the job fails. Shared by the
// flow's job thread and the main thread; implementations lock their own state.
class ExeSwapHooks {
 public:
  virtual ~ExeSwapHooks() = default;
  // Called before the engine replaces `rel` in the game directory; an error
  // aborts the job.
  virtual patchcore::Result<void> before_replace(std::string_view rel) = 0;
  // Where the running executable was moved to, if it was.
  virtual std::optional<std::filesystem::path> moved() const = 0;
  // The new launcher executable to start once the job is over, if any.
  virtual std::optional<std::filesystem::path> pending_relaunch() const = 0;
  // Puts a moved executable back when no new one arrived: the restored path,
  // nothing when there was nothing to do, or the system error.
  virtual std::expected<std::optional<std::filesystem::path>, patchcore::IoError> restore_after_failure() = 0;
  // Keeps a one-line result for the relaunched launcher to show.
  virtual void save_verify_note(std::string_view text) = 0;
  // The launcher is closing: no more moves.
  virtual void set_exiting() = 0;
};

// The engine entry points a job calls; tests replace them.
struct Engine {
  std::function<patchcore::Result<patchcore::Version>(const patchcore::UpdateContext&)> update;
  std::function<patchcore::Result<patchcore::RepairReport>(const patchcore::UpdateContext&)> verify;
};

// The real engine.
Engine patch_engine();

// Bytes of the preparation done so far and in all.
using PrepareProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Everything a flow is made of.
struct FlowSetup {
  std::filesystem::path game_dir;
  patchcore::IgnoreRules ignore;
  // Builds the remote of one job for a download limit in KiB/s (none: no limit).
  std::function<std::shared_ptr<patchcore::Remote>(std::optional<std::uint32_t>)> remote_factory;
  // Whether the game runs; a failed check counts as running.
  std::function<bool()> game_check;
  patchcore::VerifyingKey key;
  EventSink sink;
  LogPtr log;
  // Called on the job thread when a job ended, after `running` was cleared.
  std::function<void(Phase)> on_finished;
  std::shared_ptr<ExeSwapHooks> swap;  // may be null: nothing is ever moved
  std::chrono::milliseconds watch_interval{3000};
  Clock clock = steady_clock();
  Engine engine = patch_engine();
  // Free bytes on the game's file system for the disk-space check before an
  // update downloads; empty: the operating system's answer.
  std::function<patchcore::Result<std::uint64_t>(const std::filesystem::path&)> free_space = {};
  // The game folder's preparation (the first-start game data seeding), run
  // once by the first update job on its thread before the engine and shown
  // as the phase Preparing with its bytes done and total. Returns the
  // player's text when it failed, shown as an error toast; the update then
  // goes on and fetches whatever is missing. Empty: nothing to prepare.
  std::function<std::optional<std::string>(const PrepareProgress&)> prepare = {};
  // The launcher knows no patch server (has_patch_server): every job ends
  // offline with "not configured" instead of asking the network, after the
  // preparation, so an installed or seeded game can still be played.
  bool no_server = false;
};

// The page's phase and text for a failed job. `work_started`: the job already
// downloaded or replaced something; `installed`: a version is installed.
std::pair<Phase, std::string> map_error(const patchcore::PatchError& error, bool work_started, bool installed);

// The toast text after a verify that examined `examined` files and repaired `repaired`.
std::string verify_message(std::uint64_t examined, std::size_t repaired);

class Flow {
 public:
  explicit Flow(FlowSetup setup);

  // Starts a job of `kind` on its own thread; false when one is already running.
  // Any thread.
  bool start_job(JobKind kind) const;
  // Whether the game may start now: no job running and ready, or offline or
  // paused with a version installed.
  bool can_play() const;
  // Starts a verify job, or says why not (a job runs or is paused, the game
  // runs).
  std::optional<std::string> verify() const;
  // Pauses the running job: its transfers stop within about a second, what
  // they downloaded stays in the resume area, and the job ends in Paused with
  // the bytes done. Nothing when accepted or when no job runs; the player's
  // text when the job is already replacing files, which always finishes.
  // Any thread.
  std::optional<std::string> pause() const;
  // Continues a paused flow with a new job of the paused kind, which takes
  // up what the resume area kept; false when the flow is not paused. Any thread.
  bool resume() const;
  // The download limit preference may have changed: the running job's
  // transfers follow the saved limit within a second (logged when it
  // changed). Without a job, the next one reads it. Any thread.
  void prefs_changed() const;
  // Whether a close must wait: a job is replacing files.
  bool close_action() const;
  // The new launcher executable to start, once a job ended ready after a swap.
  std::optional<std::filesystem::path> pending_relaunch() const;
  // The phase last shown.
  Phase phase() const;
  // Whether a job is running.
  bool running() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The close deferral of the window: a close asked while files are being
// replaced hides the window and waits for the job, at most `limit`. Main thread.
class CloseDeferral {
 public:
  enum class Action {
    ExitNow,          // nothing to wait for
    Defer,            // hide the window and start the deadline timer
    AlreadyDeferred,  // hide the window again, nothing else
  };

  explicit CloseDeferral(Clock clock = steady_clock(), std::chrono::milliseconds limit = std::chrono::seconds(30))
      : clock_(std::move(clock)), limit_(limit) {}

  // A close request; `busy` is Flow::close_action().
  Action request(bool busy);
  bool pending() const { return since_.has_value(); }
  // The deadline check: true when a close is pending and its time is up.
  bool expired() const;
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  Clock clock_;
  std::chrono::milliseconds limit_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// Starts a thread that sleeps `delay` and then posts CloseCheck.
void spawn_after(std::chrono::milliseconds delay, EventLoopProxyPtr proxy);

}  // namespace kel::update
