#pragma once
// The game server's status, polled every 30 seconds. It never reports an error
// to the player: a failed poll reads "Offline".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "patchcore/remote/client.hpp"

namespace kel::server_status {

inline constexpr std::uint64_t kMaxStatusBytes = 4096;
inline constexpr std::chrono::seconds kStatusInterval{30};

// What a status body says: online only when "online" is true; players only
// when "players" is a non-negative integer (limited to u32). A body that is not
// JSON, or whose "online" is not a boolean, means offline.
StatusEv read_status_body(std::string_view body);

// One poller's memory between polls: the last online state, unknown at first.
class StatusPoll {
 public:
  // GETs `url` (at most 4096 bytes, no retry) and decides the report. Logs a
  // failed request only after an online or unknown state, and every change of
  // the online state, so a long outage costs two lines.
  StatusEv poll(const patchcore::HttpClient& client, const std::string& url, Log& log);

 private:
  std::optional<bool> previous_;
};

// Starts the status thread, which never ends: a poll as soon as it starts,
// then one every `interval`, each sent as a "status" event. Without a URL it
// logs "offline" once and reports offline forever.
void spawn_status_poller(std::optional<std::string> url, patchcore::HttpClient client, EventSink emit, LogPtr log,
                         std::chrono::milliseconds interval = kStatusInterval);

}  // namespace kel::server_status
