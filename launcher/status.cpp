/*
 * Turns signed release documents into a short list of notes, and status bodies into online or
 * offline reports, each service on its own detached thread. The notes job fetches "latest.json",
 * then the releases in parallel, saves the cache, updates the news state, emits the event and only
 * then marks its state cell delivered. What the cache saves through to_json is read back by
 * decode_note, so the two must agree on field names. The poller's memory, the last online state,
 * lives on its own thread and needs no lock.
 */
#include "launcher/status.hpp"

#include <array>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/fsutil.hpp"
#include "launcher/thread.hpp"
#include "patchcore/json.hpp"
#include "patchcore/news.hpp"
#include "patchcore/release.hpp"
#include "patchcore/text.hpp"

namespace kel::status {

namespace fs = std::filesystem;
namespace json = patchcore::json;
using patchcore::PatchError;

namespace {

constexpr std::string_view kNotesFile = "notes.json";
// The notes cache holds ten short notes; anything far larger is not ours.
constexpr std::size_t kMaxNotesCacheBytes = std::size_t(4) << 20;
// Compared exactly and without the dot, so "PNG" or "jpeg" does not match.
constexpr std::array<std::string_view, 4> kImageExtensions = {"webp", "png", "jpg", "gif"};

std::string_view kind_name(PatchError::Kind kind) {
  switch (kind) {
    case PatchError::Kind::Io: return "Io";
    case PatchError::Kind::BadVersion: return "BadVersion";
    case PatchError::Kind::NotFound: return "NotFound";
    case PatchError::Kind::BadSignature: return "BadSignature";
    case PatchError::Kind::UnsafePath: return "UnsafePath";
    case PatchError::Kind::HashMismatch: return "HashMismatch";
    case PatchError::Kind::GameRunning: return "GameRunning";
    case PatchError::Kind::Network: return "Network";
    case PatchError::Kind::Injected: return "Injected";
    case PatchError::Kind::Other: return "Other";
  }
  return "Other";
}

// The first `max_chars` Unicode characters of valid UTF-8 text.
std::string cut_chars(std::string text, std::size_t max_chars) {
  // A byte offset, while `chars` counts characters: "ação" cut to 2 stops at i = 3, because "ç"
  // takes two bytes. Resizing there never splits a character.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    if (!patchcore::next_code_point(text, i)) ++i;  // never stall on a stray byte
  }
  if (i < text.size()) text.resize(i);
  return text;
}

fs::path launcher_cache(const fs::path& game_dir) { return game_dir / "launcher_cache"; }

// A release's failure that only leaves its notes out.
bool skips_release(const PatchError& error) {
  // Every other kind, Network and Io included, makes fetch_notes fail as a whole, so a dropped
  // connection does not replace the cached list with a partial one.
  return error.is(PatchError::Kind::NotFound) || error.is(PatchError::Kind::BadSignature) ||
         error.is(PatchError::Kind::Other);
}

NoteItem note_of(patchcore::Release release) {
  auto local = patchcore::to_sao_paulo(release.date);
  // A date that cannot be converted to local time is shown as the release wrote it, under the same
  // length limit.
  return NoteItem{
      .cliver = release.cliver,
      .version = release.version.to_string(),
      .date = cut_chars(local ? std::move(*local) : std::move(release.date), kMaxNoteDateChars),
      .notes = cut_chars(std::move(release.notes), kMaxNoteChars),
  };
}

json::Decoded<NoteItem> decode_note(const json::Value& v) {
  auto obj = json::Object::of(v, "a note");
  if (!obj) return std::unexpected(obj.error());
  auto cliver = obj->required("cliver", json::decode_u32);
  if (!cliver) return std::unexpected(cliver.error());
  NoteItem item;
  item.cliver = *cliver;
  // The pairs point into `item`, so the loop fills its fields directly. One missing or non-text
  // field rejects the note.
  for (auto [name, field] : {std::pair{"version", &item.version}, {"date", &item.date}, {"notes", &item.notes}}) {
    auto text = obj->required(name, json::decode_string);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return item;
}

// Zero players rather than none: an absent count is kept for a server that is online without
// telling its number.
StatusEv offline() { return StatusEv{.online = false, .players = 0}; }

}  // namespace

std::string diagnostic(const PatchError& error) {
  std::string out(kind_name(error.kind()));
  if (!error.detail().empty()) out += "(" + json::dump(json::Value(patchcore::utf8_lossy(error.detail()))) + ")";
  return out;
}

patchcore::Result<std::vector<NoteItem>> fetch_notes(patchcore::Remote& remote, const patchcore::VerifyingKey& key) {
  auto latest_bytes = PC_TRY(remote.fetch("latest.json", {}));
  auto latest = PC_TRY(patchcore::open_json<patchcore::Latest>(latest_bytes, key));
  std::uint32_t last = latest.cliver;
  if (last == 0) return std::vector<NoteItem>{};
  // For L = 25 this gives 16, ten releases in all; for L = 10 or less it gives 1. Comparing first
  // keeps the unsigned subtraction from wrapping.
  std::uint32_t first = last > kNoteReleases ? last - (kNoteReleases - 1) : 1;

  // One slot per release, sized before any thread starts and never resized, so each thread writes
  // its own element without a lock.
  std::vector<std::optional<patchcore::Result<patchcore::Release>>> results(last - first + 1);
  {
    // The jthreads join when this scope ends. The references they hold to `results`, `remote` and
    // `key` depend on that, and `remote` must accept concurrent fetches.
    std::vector<std::jthread> fetchers;
    fetchers.reserve(results.size());
    for (std::uint32_t v = first; v <= last; ++v) {
      auto fetch_one = [&remote, &key, &slot = results[v - first], v] {
        auto bytes = remote.fetch("releases/" + std::to_string(v) + ".json", {});
        slot = bytes ? patchcore::open_json<patchcore::Release>(*bytes, key)
                     : patchcore::Result<patchcore::Release>(std::unexpected(std::move(bytes).error()));
      };
      fetchers.push_back(start_thread(fetch_one));
    }
  }  // every fetch has finished here

  std::vector<NoteItem> items;
  for (std::uint32_t v = first; v <= last; ++v) {
    auto& result = *results[v - first];
    if (!result) {
      // The slots are read in ascending order, so with several hard failures the lowest-numbered
      // release decides the error returned.
      if (skips_release(result.error())) continue;
      return std::unexpected(std::move(result).error());
    }
    // The signature vouches for the content, not for the file name: release 12 served as
    // "releases/13.json" opens correctly and is dropped only here.
    if (result->cliver != v) continue;
    items.push_back(note_of(std::move(*result)));
  }
  return items;
}

NotesState spawn_notes(std::shared_ptr<patchcore::Remote> remote, patchcore::VerifyingKey key, fs::path game_dir,
                       EventSink emit, LogPtr log, news::NewsPtr news) {
  auto state = std::make_shared<std::atomic<std::uint8_t>>(kNotesRunning);
  // Captures copies, so the shared objects stay alive for a thread nobody joins.
  spawn_detached([=] {
    auto started = std::chrono::steady_clock::now();
    auto notes = fetch_notes(*remote, key);
    if (!notes) {
      log->line("notas: " + diagnostic(notes.error()));
      state->store(kNotesFailed);
      return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log->line("notas: " + std::to_string(notes->size()) + " releases (" + std::to_string(ms.count()) + " ms)");
    if (auto saved = save_notes_cache(game_dir, *notes); !saved) {
      log->line("notas: cache nao gravado: " + saved.error().message());
    }
    // Must come before the event, which moves the list out.
    news->set_notes(*notes);
    emit(NotesEv{std::move(*notes)});
    // Stored last, so a reader that sees "delivered" knows the event was already emitted.
    state->store(kNotesDelivered);
  });
  return state;
}

std::vector<NoteItem> load_notes_cache(const fs::path& game_dir) {
  auto bytes = patchcore::read_file(launcher_cache(game_dir) / kNotesFile, kMaxNotesCacheBytes);
  if (!bytes) return {};
  auto items = json::parse_and_decode(*bytes, [](const json::Value& v) { return json::decode_array(v, decode_note); });
  if (!items) return {};
  // Keeps the front of the list. fetch_notes yields at most ten items, so this matters only for a
  // file written some other way.
  if (items->size() > kNoteReleases) items->resize(kNoteReleases);
  for (NoteItem& item : *items) item.notes = cut_chars(std::move(item.notes), kMaxNoteChars);
  return std::move(*items);
}

std::expected<void, patchcore::IoError> save_notes_cache(const fs::path& game_dir, const std::vector<NoteItem>& items) {
  std::error_code ec;
  fs::create_directories(launcher_cache(game_dir), ec);
  if (ec) return std::unexpected(patchcore::IoError::from_error_code(ec));
  OrderedJson list = OrderedJson::array();
  for (const NoteItem& item : items) list.push_back(item.to_json());
  return write_atomic(launcher_cache(game_dir) / kNotesFile, list.dump());
}

bool is_cache_file_name(std::string_view name) {
  constexpr std::size_t kHexDigits = 64;
  // Guarantees that index 64 exists and that at least one character follows the dot. With 64 hex
  // digits and a listed extension, an accepted name cannot contain a path separator.
  if (name.size() <= kHexDigits + 1 || name[kHexDigits] != '.') return false;
  if (!patchcore::is_sha256_hex(name.substr(0, kHexDigits))) return false;
  std::string_view extension = name.substr(kHexDigits + 1);
  for (std::string_view allowed : kImageExtensions) {
    if (extension == allowed) return true;
  }
  return false;
}

StatusEv read_status_body(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return offline();
  auto online = value->find("online");
  if (online == value->end() || !online->is_boolean()) return offline();
  // From here a bad count no longer changes the online state: {"online": true, "players": -3} is
  // online with no count.
  StatusEv report{.online = online->get<bool>(), .players = std::nullopt};
  auto players = value->find("players");
  if (players != value->end()) {
    if (players->is_number_unsigned()) {
      // Limited while still 64 bits wide: 5000000000 becomes 4294967295, where a bare cast would
      // wrap to 705032704.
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
    log.line("status: " + diagnostic(body.error()));
  }
  // An empty optional differs from both true and false, so the first poll always logs the state.
  // Failure, failure, success logs two lines, none, then one.
  if (previous_ != report.online) log.line(std::string("status: servidor ") + (report.online ? "online" : "offline"));
  previous_ = report.online;
  return report;
}

void spawn_status_poller(std::optional<std::string> url, patchcore::HttpClient client, EventSink emit, LogPtr log,
                         std::chrono::milliseconds interval) {
  spawn_detached([url = std::move(url), client = std::move(client), emit = std::move(emit), log = std::move(log),
                  interval] {
    if (!url) log->line("status: servidor offline");
    StatusPoll poll;
    for (;;) {
      emit(url ? poll.poll(client, *url, *log) : offline());
      // The pause starts after the poll has ended: a request taking 2 s with a 30 s interval puts
      // the starts 32 s apart.
      std::this_thread::sleep_for(interval);
    }
  });
}

}  // namespace kel::status
