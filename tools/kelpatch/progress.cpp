/*
 * Keeps one status line on standard error, rewriting it in place as work advances. A phase begins
 * with start, moves through advance or set, and ends with finish, after which another start may
 * follow. These calls lead to draw, which throttles itself and gives up at once if another thread
 * holds the mutex. The mutex guards the label, total, units and times, while the position is
 * atomic, so progress still counts when its frame is skipped.
 */
#include "tools/kelpatch/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace kelpatch {

namespace {

constexpr std::size_t kBarWidth = 30;
constexpr std::size_t kLabelWidth = 22;
// Carriage return, then the terminal sequence that erases to the end of the line, so a shorter
// frame leaves no tail of a longer one.
constexpr std::string_view kClearPrefix = "\r\033[K";
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled) {}

ProgressBar::~ProgressBar() { finish(); }

bool ProgressBar::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void ProgressBar::start(std::string label, std::uint64_t total, Units units) {
  {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
    total_ = total;
    units_ = units;
    done_.store(0);
    started_ = std::chrono::steady_clock::now();
    last_draw_ = {};
  }
  // Called after the block has released the mutex, because draw tries to lock the same
  // non-recursive mutex.
  draw(true);
}

void ProgressBar::advance(std::uint64_t units) {
  done_.fetch_add(units, std::memory_order_relaxed);
  draw(false);
}

void ProgressBar::set(std::uint64_t done) {
  done_.store(done, std::memory_order_relaxed);
  draw(false);
}

void ProgressBar::finish() {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  // An empty label means no phase is active, so the destructor writes nothing after an explicit
  // finish.
  if (label_.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  label_.clear();
}

void ProgressBar::draw(bool force) {
  if (!enabled_) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is drawing; skipping one frame is fine
  auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  std::uint64_t done = done_.load(std::memory_order_relaxed);
  // Without this clamp an overshoot would make filled exceed kBarWidth, and the unsigned
  // subtraction below would wrap to a huge padding length.
  if (total_ > 0) done = std::min(done, total_);
  std::string line(kClearPrefix);
  line += label_;
  line.resize(std::max(line.size(), kClearPrefix.size() + kLabelWidth), ' ');
  if (total_ > 0 || units_ == Units::Count) {
    // For 50 of 200 the fraction is 0.25, giving 7 filled cells of 30 and "25%". A count phase
    // with total 0 is drawn as complete.
    double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    auto filled = static_cast<std::size_t>(fraction * kBarWidth);
    line.append(" [").append(filled, '#').append(kBarWidth - filled, ' ').append("] ");
    line.append(std::to_string(static_cast<int>(fraction * 100))).append("%");
  }
  if (units_ == Units::Bytes) {
    double seconds = std::chrono::duration<double>(now - started_).count();
    line.append("  ").append(format_bytes(done));
    if (total_ > 0) line.append(" / ").append(format_bytes(total_));
    if (seconds > 0) {
      // The average since start, not the current speed.
      line.append("  ").append(format_bytes(static_cast<std::uint64_t>(static_cast<double>(done) / seconds))).append("/s");
    }
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

}  // namespace kelpatch
