#pragma once
// The patch notes of the last ten releases, from the signed release documents,
// cached in "launcher_cache/notes.json" so the list shows at once on the next
// start. The notes never report an error to the player: on failure the page
// keeps the cached list.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "launcher/news/feed.hpp"
#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "patchcore/error.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/sign.hpp"

namespace kel::notes {

// Releases whose notes are shown, newest last.
inline constexpr std::uint32_t kNoteReleases = 10;
inline constexpr std::size_t kMaxNoteChars = 4000;
inline constexpr std::size_t kMaxNoteDateChars = 40;

// The notes of releases max(1, L - 9) … L, L being the client version of the
// signed "latest.json", in ascending order. The releases are fetched in
// parallel; one that is missing, badly signed, undecodable or numbered
// otherwise than its file is left out; any other failure (network, I/O)
// fails the whole call.
[[nodiscard]] patchcore::Result<std::vector<NoteItem>> fetch_notes(patchcore::Remote& remote,
                                                                   const patchcore::VerifyingKey& key);

// Where the notes job stands.
enum class NotesJob : std::uint8_t { Running, Delivered, Failed };
// The notes job's state, shared with the thread that runs it.
using NotesState = std::shared_ptr<std::atomic<NotesJob>>;

// Starts the notes thread: fetch_notes, then on success the cache file, the
// news state's notes and a "notes" event; on failure only a log line, so the
// page keeps the cached notes. Returns the job's state cell.
NotesState spawn_notes(std::shared_ptr<patchcore::Remote> remote, patchcore::VerifyingKey key,
                       std::filesystem::path game_dir, EventSink emit, LogPtr log, news::NewsPtr news);

// The cached notes: at most the first ten, each cut to 4000 characters; none
// when the file is missing or not a list of complete note objects, or when
// "launcher_cache" is not a real folder (a link planted in its place).
std::vector<NoteItem> load_notes_cache(const std::filesystem::path& game_dir);
// Replaces "launcher_cache/notes.json" (created with its folder) atomically;
// fails ("caminho inseguro: launcher_cache") without writing anything when
// "launcher_cache" is not a real folder.
[[nodiscard]] std::expected<void, patchcore::IoError> save_notes_cache(const std::filesystem::path& game_dir,
                                                                       const std::vector<NoteItem>& items);

}  // namespace kel::notes
