#pragma once
// The mirror remote of the launcher: an ordered list of mirror base URLs tried
// with retries and back-off, downloads split into parallel ranges, and queues
// of small requests sent ahead on one connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/remote/remote.hpp"

namespace patchcore {

using std::chrono::milliseconds;

struct PreferredMirror;
class RequestLoop;

// The Remote of the launcher: an ordered list of mirror base URLs, tried with a
// fixed number of attempts each and growing back-off, the mirror that answered
// last first. Safe to use from many threads at once; set_quick_latest and
// set_cancel are meant to be called right after construction, set_rate_limit
// at any time.
class HttpRemote final : public Remote {
 public:
  using Delays = std::array<milliseconds, 3>;

  // Idle time-out 30 s, back-off 0.5 s, 1 s, 2 s, sharing PREFERRED().
  HttpRemote(std::vector<std::string> bases, std::string user_agent);
  ~HttpRemote() override;
  // Chosen time-outs and back-off (tests shorten the back-off and stretch the
  // time-outs beyond what a loaded machine reaches), with a remembered mirror
  // of its own.
  [[nodiscard]] static std::unique_ptr<HttpRemote> with_timings(std::vector<std::string> bases,
                                                                std::string user_agent, milliseconds idle,
                                                                Delays delays,
                                                                milliseconds head_timeout = milliseconds(30'000));

  // true: "latest.json" goes through an agent with a 5 s connect time-out and
  // gets 2 attempts per mirror; false drops that agent.
  void set_quick_latest(bool on);
  // A non-zero limit in KiB/s starts a fresh bucket (empty, shared by all
  // transfers of this remote); absent or 0 removes the limit. Transfers
  // already running follow at their next read, readers pausing for the old
  // limit within 50 ms. Any thread.
  void set_rate_limit(std::optional<std::uint32_t> kib_per_second) override;
  // Every transfer of this remote fails within about a quarter of a second
  // once `token` asks to stop, and no request or retry starts after that: the
  // operation ends with Cancelled (what a resumable download wrote stays).
  void set_cancel(std::shared_ptr<const CancelToken> token) override;
  // Whether fetch_to_sized may split large files into parallel ranges (default on).
  void set_parallel(bool on) { parallel_ = on; }

  // The bases in the order they are tried: the remembered one first.
  [[nodiscard]] std::vector<std::string> ordered_bases() const;

  Result<std::string> fetch(std::string_view rel, const ProgressFn& progress) override;
  Result<std::string> fetch_limited(std::string_view rel, std::uint64_t max_bytes, const ProgressFn& progress) override;
  Result<void> fetch_to(std::string_view rel, const std::filesystem::path& destination, std::uint64_t max_bytes,
                        const ProgressFn& progress) override;
  Result<std::string> fetch_range(std::string_view rel, std::uint64_t start, std::uint64_t length,
                                  std::uint64_t total) override;
  Result<void> fetch_to_sized(std::string_view rel, const std::filesystem::path& destination, std::uint64_t size,
                              const ProgressFn& progress) override;
  Result<bool> fetch_resumable(std::string_view rel, const std::filesystem::path& destination, std::uint64_t size,
                               std::uint64_t max_bytes, const ProgressFn& progress) override;
  Result<void> stream_range(std::string_view rel, std::uint64_t start, std::uint64_t length, std::uint64_t total,
                            const BodyConsumer& consume) override;
  // Requests go out ahead of their turn on one lane of the calling thread, at
  // most kQueueAhead bodies of at most kQueueAheadBytes together beyond the one
  // being read.
  std::unique_ptr<FetchQueue> open_queue() override;

 private:
  HttpRemote(std::vector<std::string> bases, std::string user_agent, milliseconds idle, milliseconds head_timeout,
             Delays delays, std::shared_ptr<PreferredMirror> preferred);

  std::unique_ptr<RequestLoop> loop_;
  bool parallel_ = true;
};

// The number of parallel parts for a file of `size` bytes: 1 below 4 MiB,
// size / 4 MiB below 32 MiB, else 8.
[[nodiscard]] std::uint32_t part_count(std::uint64_t size);

}  // namespace patchcore
