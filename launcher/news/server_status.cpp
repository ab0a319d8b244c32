/*
 * Polls a status URL from a detached thread and sends each result as an event. The loop in
 * spawn_status_poller calls StatusPoll::poll, which fetches the body and leaves its reading to
 * read_status_body. Whatever cannot be fetched or understood becomes an offline report.
 */
#include "launcher/news/server_status.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "launcher/shell/log.hpp"
#include "launcher/shell/thread.hpp"
#include "patchcore/json.hpp"

namespace kel::server_status {

namespace json = patchcore::json;

namespace {

StatusEv offline() { return StatusEv{.online = false, .players = 0}; }

}  // namespace

StatusEv read_status_body(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return offline();
  auto online = value->find("online");
  if (online == value->end() || !online->is_boolean()) return offline();
  // No count means unknown, unlike the 0 of an offline report.
  StatusEv report{.online = online->get<bool>(), .players = std::nullopt};
  auto players = value->find("players");
  if (players != value->end()) {
    // Counts too large for 32 bits saturate: 5000000000 becomes 4294967295. A negative or
    // fractional one stays unknown.
    if (players->is_number_unsigned()) {
      report.players = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(players->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
    } else if (players->is_number_integer() && players->get<std::int64_t>() >= 0) {
      report.players = static_cast<std::uint32_t>(
          std::min<std::int64_t>(players->get<std::int64_t>(), std::numeric_limits<std::uint32_t>::max()));
    }
  }
  return report;
}

StatusEv StatusPoll::poll(const patchcore::HttpClient& client, const std::string& url, Log& log) {
  StatusEv report = offline();
  if (auto body = client.get(url, kMaxStatusBytes)) {
    report = read_status_body(body->bytes);
  } else if (previous_.value_or(true)) {
    log.line("status: " + log_form(body.error()));
  }
  // An empty optional differs from both states, so the first poll logs its state too.
  if (previous_ != report.online) log.line(std::string("status: servidor ") + (report.online ? "online" : "offline"));
  previous_ = report.online;
  return report;
}

void spawn_status_poller(std::optional<std::string> url, patchcore::HttpClient client, EventSink emit, LogPtr log,
                         std::chrono::milliseconds interval) {
  spawn_detached([url = std::move(url), client = std::move(client), emit = std::move(emit), log = std::move(log),
                  interval] {
    if (!url) log->line("status: servidor offline");
    // Lives outside the loop so the last state carries over between polls.
    StatusPoll poll;
    for (;;) {
      emit(url ? poll.poll(client, *url, *log) : offline());
      // The pause begins after the report is sent, so a slow request lengthens the cycle.
      std::this_thread::sleep_for(interval);
    }
  });
}

}  // namespace kel::server_status
