/*
 * Turns each engine report into a page state, adds download speed and time left, and drops states
 * that come too soon after the last one shown. A report is first described without the lock. The
 * mapper then updates its shared phase, amounts and speed under its mutex and decides whether to
 * show it, and the callback runs after the mutex is released.
 */
#include "launcher/update/progress.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace kel::update {

namespace {

using patchcore::Progress;

using namespace std::chrono_literals;

constexpr auto kSampleEvery = 200ms;  // between speed samples
constexpr auto kEmitEvery = 100ms;    // between state events within a phase

// Phase, text and amounts of one report; nothing for Finished, which the
// job's own ending state replaces.
std::optional<StateReport> describe(const Progress& progress) {
  return std::visit(
      [](const auto& p) -> std::optional<StateReport> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Progress::Checking>) {
          return StateReport::of(Phase::Checking, std::string(kCheckingText));
        } else if constexpr (std::is_same_v<T, Progress::Downloading>) {
          return StateReport::of(Phase::Downloading, std::string(kDownloadingText), p.done, p.total);
        } else if constexpr (std::is_same_v<T, Progress::Applying>) {
          return StateReport::of(Phase::Applying, std::string(kApplyingText), p.done, p.total);
        } else if constexpr (std::is_same_v<T, Progress::Verifying>) {
          return StateReport::of(Phase::Verifying, std::string(kVerifyingText), p.done, p.total);
        } else {
          return std::nullopt;
        }
      },
      progress.value);
}

}  // namespace

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// start_ reads the member clock_ because the parameter has been moved from, so clock_ must stay
// declared before start_.
ProgressMapper::ProgressMapper(Clock clock, std::function<void(StateReport)> emit)
    : clock_(std::move(clock)), emit_(std::move(emit)), start_(clock_()) {}

bool ProgressMapper::work_started() const {
  std::lock_guard lock(mutex_);
  return work_started_;
}

ProgressMapper::Amounts ProgressMapper::downloaded() const {
  std::lock_guard lock(mutex_);
  return downloaded_;
}

void ProgressMapper::sample_speed(Duration t, std::uint64_t done) {
  if (!sample_) {
    sample_ = Sample{t, done};
    return;
  }
  // The old sample stays in place, so bytes from skipped reports count in the next rate and dt is
  // never zero.
  if (t - sample_->t < kSampleEvery) return;
  double dt = std::chrono::duration<double>(t - sample_->t).count();
  // A count that went backwards gives rate 0 instead of wrapping the unsigned subtraction.
  double rate = done > sample_->done ? static_cast<double>(done - sample_->done) / dt : 0.0;
  // Exponential smoothing with a time constant of one second, whatever the
  // spacing of the samples.
  speed_ = speed_ ? *speed_ + (1 - std::exp(-dt)) * (rate - *speed_) : rate;
  sample_ = Sample{t, done};
}

void ProgressMapper::operator()(const Progress& progress) {
  std::optional<StateReport> report = describe(progress);
  if (!report) return;
  {
    std::lock_guard lock(mutex_);
    Duration t = clock_() - start_;
    bool changed = last_phase_ != report->phase;
    // A speed from an earlier phase must not leak into a new download. The first report also
    // counts as a change, since last_phase_ is empty.
    if (changed) {
      speed_.reset();
      sample_.reset();
    }
    // Recorded before the throttle below, so reports that are not shown still count.
    if (report->phase == Phase::Downloading || report->phase == Phase::Applying) work_started_ = true;
    if (report->phase == Phase::Downloading) {
      downloaded_ = {report->done, report->total};
      sample_speed(t, report->done);
      if (speed_) {
        report->speed_bps = static_cast<std::uint64_t>(std::llround(std::max(*speed_, 0.0)));
        if (report->speed_bps > 0) {
          std::uint64_t left = report->total > report->done ? report->total - report->done : 0;
          // Rounds up: 1001 bytes left at 500 per second gives 3 seconds.
          report->eta_s = left / report->speed_bps + (left % report->speed_bps != 0 ? 1 : 0);
        }
      }
    }
    // Completed amounts skip the throttle so the page reaches the full total; a total of 0 never
    // counts as complete.
    bool complete = report->total > 0 && report->done >= report->total;
    if (!changed && !complete && t - last_emit_ < kEmitEvery) return;
    last_phase_ = report->phase;
    last_emit_ = t;
  }
  emit_(std::move(*report));
}

}  // namespace kel::update
