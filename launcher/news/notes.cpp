/*
 * Fetches the signed notes of the newest releases, keeps a JSON copy in the game directory and
 * hands the list to the page. spawn_notes drives the work on a detached thread: fetch_notes
 * gathers the list, save_notes_cache stores it, then the news state and the event sink receive it.
 * The atomic job state is the one value the thread shares with its caller through the returned
 * handle. load_notes_cache is the separate way back in, and reads the copy under its own size
 * limits.
 */
#include "launcher/news/notes.hpp"

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "patchcore/thread.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/json.hpp"
#include "patchcore/news.hpp"
#include "patchcore/release.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/cache.hpp"

namespace kel::notes {

namespace fs = std::filesystem;
namespace json = patchcore::json;
using patchcore::PatchError;

namespace {

// The notes cache holds ten short notes; anything far larger is not ours.
constexpr std::size_t kMaxNotesCacheBytes = std::size_t(4) << 20;

// The first `max_chars` Unicode characters of valid UTF-8 text.
std::string cut_chars(std::string text, std::size_t max_chars) {
  // `i` is a byte offset that moves one whole character at a time, so the cut does not split a
  // multi-byte sequence.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    if (!patchcore::next_code_point(text, i)) ++i;  // never stall on a stray byte
  }
  if (i < text.size()) text.resize(i);
  return text;
}

// A release's failure that only leaves its notes out.
bool skips_release(const PatchError& error) {
  // Kinds not listed here make fetch_notes fail as a whole, so a dropped connection cannot pass
  // for a shorter list and replace the cached one.
  return error.is(PatchError::Kind::NotFound) || error.is(PatchError::Kind::BadSignature) ||
         error.is(PatchError::Kind::Other);
}

NoteItem note_of(patchcore::Release release) {
  // The raw date text stands in when the conversion gives nothing; the length limit applies to
  // either form.
  auto local = patchcore::to_sao_paulo(release.date);
  return NoteItem{
      .cliver = release.cliver,
      .version = release.version.to_string(),
      .date = cut_chars(local ? std::move(*local) : std::move(release.date), kMaxNoteDateChars),
      .notes = cut_chars(std::move(release.notes), kMaxNoteChars),
  };
}

// All four members are required. One note that fails here makes load_notes_cache discard the
// entire list.
json::Decoded<NoteItem> decode_note(const json::Value& v) {
  auto obj = json::Object::of(v, "a note");
  if (!obj) return std::unexpected(obj.error());
  auto cliver = obj->required("cliver", json::decode_u32);
  if (!cliver) return std::unexpected(cliver.error());
  NoteItem item;
  item.cliver = *cliver;
  // The pairs point at the strings inside `item`, so the loop fills the record in place.
  for (auto [name, field] : {std::pair{"version", &item.version}, {"date", &item.date}, {"notes", &item.notes}}) {
    auto text = obj->required(name, json::decode_string);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return item;
}

}  // namespace

patchcore::Result<std::vector<NoteItem>> fetch_notes(patchcore::Remote& remote, const patchcore::VerifyingKey& key) {
  auto latest_bytes =
      PC_TRY(remote.fetch_limited(patchcore::kLatestRel, patchcore::max_document_bytes(patchcore::kLatestRel), {}));
  auto latest = PC_TRY(patchcore::open_json<patchcore::Latest>(latest_bytes, key, patchcore::kLatestRel));
  std::uint32_t last = latest.cliver;
  // Version 0 leaves no release to ask for; this is an empty success, not a failure.
  if (last == 0) return std::vector<NoteItem>{};
  // The comparison keeps the unsigned subtraction from wrapping: 25 gives 16 to 25, while 7 gives
  // 1 to 7.
  std::uint32_t first = last > kNoteReleases ? last - (kNoteReleases - 1) : 1;

  // Sized before any thread starts and not resized afterwards, so the reference each thread holds
  // to its own slot stays valid and no lock is needed.
  std::vector<std::optional<patchcore::Result<patchcore::Release>>> results(last - first + 1);
  {
    // A jthread joins when destroyed, even if an exception leaves this block, so no fetch outlives
    // the slots, `remote` or `key` it refers to.
    std::vector<std::jthread> fetchers;
    fetchers.reserve(results.size());
    for (std::uint32_t v = first; v <= last; ++v) {
      // Ten of these run at once: each holds no more than a release document
      // may take.
      auto fetch_one = [&remote, &key, &slot = results[v - first], v] {
        const std::string rel = patchcore::release_rel(v);
        auto bytes = remote.fetch_limited(rel, patchcore::max_document_bytes(rel), {});
        slot = bytes ? patchcore::open_json<patchcore::Release>(*bytes, key, rel)
                     : patchcore::Result<patchcore::Release>(std::unexpected(std::move(bytes).error()));
      };
      fetchers.push_back(patchcore::start_thread(fetch_one));
    }
  }  // every fetch has finished here

  std::vector<NoteItem> items;
  for (std::uint32_t v = first; v <= last; ++v) {
    // The thread for this slot has filled it by now, so the optional can be dereferenced; the
    // Result inside may still hold an error.
    auto& result = *results[v - first];
    if (!result) {
      if (skips_release(result.error())) continue;
      // Slots are read in ascending order, so with several fatal errors the lowest release's is
      // returned.
      return std::unexpected(std::move(result).error());
    }
    if (result->cliver != v) continue;
    items.push_back(note_of(std::move(*result)));
  }
  return items;
}

NotesState spawn_notes(std::shared_ptr<patchcore::Remote> remote, patchcore::VerifyingKey key, fs::path game_dir,
                       EventSink emit, LogPtr log, news::NewsPtr news) {
  auto state = std::make_shared<std::atomic<NotesJob>>(NotesJob::Running);
  // Captures by value because the thread goes on after this function returns; the shared pointer
  // copy keeps `remote` alive.
  patchcore::spawn_detached([=] {
    auto started = std::chrono::steady_clock::now();
    auto notes = fetch_notes(*remote, key);
    if (!notes) {
      log->line("notas: " + log_form(notes.error()));
      state->store(NotesJob::Failed);
      return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log->line("notas: " + std::to_string(notes->size()) + " releases (" + std::to_string(ms.count()) + " ms)");
    // A failed cache write costs only a log line; the fetched notes are still delivered.
    if (auto saved = save_notes_cache(game_dir, *notes); !saved) {
      log->line("notas: cache nao gravado: " + saved.error().message());
    }
    // Must come before the event, which moves the list away.
    news->set_notes(*notes);
    emit(NotesEv{std::move(*notes)});
    // Stored last: a caller that sees Delivered knows the cache write was tried and the event
    // handed over.
    state->store(NotesJob::Delivered);
  });
  return state;
}

std::vector<NoteItem> load_notes_cache(const fs::path& game_dir) {
  if (!patchcore::check_cache_dir(game_dir, "")) return {};
  auto bytes = patchcore::read_file(patchcore::cache_dir(game_dir) / patchcore::kNotesCacheName, kMaxNotesCacheBytes);
  if (!bytes) return {};
  auto items = json::parse_and_decode(*bytes, [](const json::Value& v) { return json::decode_array(v, decode_note); });
  if (!items) return {};
  // fetch_notes yields at most ten notes, so this trims only a file whose content came from
  // elsewhere.
  if (items->size() > kNoteReleases) items->resize(kNoteReleases);
  for (NoteItem& item : *items) item.notes = cut_chars(std::move(item.notes), kMaxNoteChars);
  return std::move(*items);
}

std::expected<void, patchcore::IoError> save_notes_cache(const fs::path& game_dir, const std::vector<NoteItem>& items) {
  // A link planted in place of the cache folder would take the write elsewhere.
  if (auto usable = patchcore::check_cache_dir(game_dir, ""); !usable) {
    // The folder check has its own error type; its message is carried over under the code for
    // symbolic link loops.
    return std::unexpected(patchcore::IoError(patchcore::IoKind::Other, usable.error().message(), ELOOP));
  }
  std::error_code ec;
  fs::create_directories(patchcore::cache_dir(game_dir), ec);
  if (ec) return std::unexpected(patchcore::IoError::from_error_code(ec));
  OrderedJson list = OrderedJson::array();
  // decode_note reads these objects back, so a member renamed on one side only would make the
  // cache load as empty.
  for (const NoteItem& item : items) list.push_back(item.to_json());
  return patchcore::write_atomic(patchcore::cache_dir(game_dir) / patchcore::kNotesCacheName, list.dump());
}

}  // namespace kel::notes
