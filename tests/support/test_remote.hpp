#pragma once
// The mirror remote the network tests use against servers on 127.0.0.1: short
// back-off between attempts, so scripted failures run quickly, and an idle
// limit that only a real hang reaches, so a loaded machine never turns a slow
// but healthy transfer into a retry the test did not script.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patchcore/remote/agent.hpp"
#include "patchcore/remote/http_remote.hpp"

namespace kel::test {

// Back-off of the test remotes: 10, 20, 40 ms.
inline constexpr patchcore::HttpRemote::Delays kTestDelays{std::chrono::milliseconds(10),
                                                           std::chrono::milliseconds(20),
                                                           std::chrono::milliseconds(40)};
// Idle and response-head limits of the test clients: what only a hang
// reaches, even on a machine running ten times more work than it has cores.
inline constexpr std::chrono::milliseconds kHangIdle{120'000};
inline constexpr std::uint32_t kHangConnectSecs = 120;

// An HttpRemote over `bases` with its own remembered mirror, kTestDelays and
// kHangIdle for idle waits (or the idle limit a time-out test chooses) and heads.
[[nodiscard]] inline std::unique_ptr<patchcore::HttpRemote> test_remote(
    std::vector<std::string> bases, std::chrono::milliseconds idle = kHangIdle) {
  return patchcore::HttpRemote::with_timings(std::move(bases), "kel-test/1", idle, kTestDelays, kHangIdle);
}

// An HttpAgent with the test clients' limits (connect, idle, head).
[[nodiscard]] inline patchcore::HttpAgent test_agent() {
  return patchcore::build_agent("kel-test/1", kHangIdle, kHangConnectSecs, kHangIdle);
}

}  // namespace kel::test
