#pragma once
// Two small background services: the patch notes of the last ten releases
// (from the signed release documents, cached in "launcher_cache/notes.json" so
// the list shows at once on the next start) and the game server's status,
// polled every 30 seconds. Neither ever reports an error to the player: the
// notes keep their cached list and the status reads "Offline".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/event_loop.hpp"
#include "launcher/ipc.hpp"
#include "launcher/log.hpp"
#include "launcher/news.hpp"
#include "patchcore/error.hpp"
#include "patchcore/remote/http.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/sign.hpp"

namespace kel::status {

// Releases whose notes are shown, newest last.
inline constexpr std::uint32_t kNoteReleases = 10;
inline constexpr std::size_t kMaxNoteChars = 4000;
inline constexpr std::size_t kMaxNoteDateChars = 40;
inline constexpr std::uint64_t kMaxStatusBytes = 4096;
inline constexpr std::chrono::seconds kStatusInterval{30};

// The error as the log shows it: the kind's name, then its payload quoted in
// parentheses when it has one: Network("http://...: connection refused").
std::string diagnostic(const patchcore::PatchError& error);

// The notes of releases max(1, L - 9) … L, L being the client version of the
// signed "latest.json", in ascending order. The releases are fetched in
// parallel; one that is missing, badly signed, undecodable or numbered
// otherwise than its file is left out; any other failure (network, I/O)
// fails the whole call.
[[nodiscard]] patchcore::Result<std::vector<NoteItem>> fetch_notes(patchcore::Remote& remote,
                                                                   const patchcore::VerifyingKey& key);

// The notes job's state: 0 while it runs, then 1 (notes delivered) or 2 (failed).
using NotesState = std::shared_ptr<std::atomic<std::uint8_t>>;
inline constexpr std::uint8_t kNotesRunning = 0;
inline constexpr std::uint8_t kNotesDelivered = 1;
inline constexpr std::uint8_t kNotesFailed = 2;

// Starts the notes thread: fetch_notes, then on success the cache file, the
// news state's notes and a "notes" event; on failure only a log line, so the
// page keeps the cached notes. Returns the job's state cell.
NotesState spawn_notes(std::shared_ptr<patchcore::Remote> remote, patchcore::VerifyingKey key,
                       std::filesystem::path game_dir, EventSink emit, LogPtr log, news::NewsPtr news);

// The cached notes: at most the first ten, each cut to 4000 characters; none
// when the file is missing or not a list of complete note objects.
std::vector<NoteItem> load_notes_cache(const std::filesystem::path& game_dir);
// Replaces "launcher_cache/notes.json" (created with its folder) atomically.
[[nodiscard]] std::expected<void, patchcore::IoError> save_notes_cache(const std::filesystem::path& game_dir,
                                                                       const std::vector<NoteItem>& items);

// True for "{64 lower-case hex digits}.{webp|png|jpg|gif}": the only names the
// page server serves from the news cache.
bool is_cache_file_name(std::string_view name);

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

}  // namespace kel::status
