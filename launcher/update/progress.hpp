#pragma once
// Turns the engine's progress reports into "state" events for the page: the
// phase and its text, amounts, a smoothed download speed and the time left,
// at most one event per 100 ms within a phase.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/ipc.hpp"
#include "patchcore/update/plan.hpp"

namespace kel::update {

// What the update area says in each phase, wherever the state comes from (a
// real job or the demo).
inline constexpr std::string_view kPreparingText = "Preparando arquivos do jogo…";
inline constexpr std::string_view kCheckingText = "Verificando atualizações…";
inline constexpr std::string_view kDownloadingText = "Baixando atualização";
inline constexpr std::string_view kApplyingText = "Aplicando atualização";
inline constexpr std::string_view kVerifyingText = "Verificando arquivos";
inline constexpr std::string_view kReadyText = "Pronto para jogar";
inline constexpr std::string_view kPausedText = "Pausado";
// The toast of a pause that came once files were being replaced.
inline constexpr std::string_view kCannotPauseText = "A atualização já está sendo aplicada e não pode ser pausada.";

// The time source of everything timed in the update flow; tests drive it by hand.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The real monotonic clock.
Clock steady_clock();

// One state for the page: what emit_state shows.
struct StateReport {
  Phase phase = Phase::Checking;
  std::string text;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_s;

  // A state without speed or time left.
  static StateReport of(Phase phase, std::string text, std::uint64_t done = 0, std::uint64_t total = 0) {
    StateReport report;
    report.phase = phase;
    report.text = std::move(text);
    report.done = done;
    report.total = total;
    return report;
  }
};

// The engine's progress callback of one job. Safe to call from any engine
// thread; `emit` is called outside the mapper's lock.
class ProgressMapper {
 public:
  ProgressMapper(Clock clock, std::function<void(StateReport)> emit);

  void operator()(const patchcore::Progress& progress);

  // Whether this job downloaded or replaced anything yet.
  bool work_started() const;

  // Bytes done and in all of the latest download report, shown or not
  // (0 and 0 before the first).
  struct Amounts {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  Amounts downloaded() const;

 private:
  using Duration = std::chrono::steady_clock::duration;
  struct Sample {
    Duration t{};
    std::uint64_t done = 0;
  };

  // Updates the smoothed speed with a download report at `t` since the start.
  void sample_speed(Duration t, std::uint64_t done);

  Clock clock_;
  std::function<void(StateReport)> emit_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::optional<Phase> last_phase_;
  bool work_started_ = false;
  Amounts downloaded_;
  std::optional<double> speed_;  // bytes per second, smoothed
  std::optional<Sample> sample_;
  Duration last_emit_{};
};

}  // namespace kel::update
