#pragma once
// A request to stop one engine run early, shared by whoever asks (the
// launcher's pause) and everything the run started: its download workers and
// its remote's transfers. A run has one step that must never stop halfway,
// the change of the game folder; once that has begun a stop is refused and the
// run finishes instead.

#include <atomic>
#include <string_view>

namespace patchcore {

class CancelToken {
 public:
  // Asks the run to stop. True when the request stands (also when it had been
  // made before); false when the run has already begun changing the game
  // folder and will finish instead. Any thread.
  bool request() {
    int open = kOpen;
    return state_.compare_exchange_strong(open, kRequested) || open == kRequested;
  }

  // Whether a stop was asked for and stands. Any thread; cheap enough to poll
  // for every read of a transfer.
  bool requested() const { return state_.load(std::memory_order_acquire) == kRequested; }

  // The run is about to change the game folder. True when it may go on: from
  // now on request() refuses. False when a stop came first: the run must end
  // now, having changed nothing. Any thread; may be called again.
  bool commit() {
    int open = kOpen;
    return state_.compare_exchange_strong(open, kCommitted) || open == kCommitted;
  }

 private:
  static constexpr int kOpen = 0;
  static constexpr int kRequested = 1;
  static constexpr int kCommitted = 2;
  std::atomic<int> state_{kOpen};
};

// The I/O failure text of a transfer stopped by its run's token; the
// operation around it reports Cancelled.
inline constexpr std::string_view kTransferStopped = "transferencia interrompida";

}  // namespace patchcore
