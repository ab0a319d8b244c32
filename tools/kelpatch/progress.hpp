#pragma once
// A one-line progress bar for long operator commands; silent when standard
// error is not a terminal, so scripts and logs only see the final summary.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace kelpatch {

class ProgressBar {
 public:
  // Draws only when `enabled` (normally: standard error is a terminal).
  explicit ProgressBar(bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // True when standard error is a terminal.
  static bool stderr_is_terminal();

  // What the phase counts: files and entries, or bytes (drawn with sizes and speed).
  enum class Units { Count, Bytes };

  // Starts a new phase with its label and total units (0: unknown).
  void start(std::string label, std::uint64_t total, Units units = Units::Count);
  // Adds `units` to the current phase; safe from any thread, redraws at most
  // ten times a second.
  void advance(std::uint64_t units);
  // Sets the absolute position of the current phase (for callbacks that report
  // fractions rather than deltas).
  void set(std::uint64_t done);
  // Ends the current phase and clears the line.
  void finish();

 private:
  void draw(bool force);

  bool enabled_;
  std::mutex mutex_;
  std::string label_;
  std::uint64_t total_ = 0;
  Units units_ = Units::Count;
  std::atomic<std::uint64_t> done_{0};
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point last_draw_{};
};

// "12.3 MiB": a byte count for people.
std::string format_bytes(std::uint64_t bytes);

}  // namespace kelpatch
