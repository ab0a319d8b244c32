#pragma once
// Changed files from their content-defined chunks: a large file that must
// change while an older version of it (or a file the update removes) is on
// disk is assembled from the chunks those local files already hold plus the
// few chunks the server's index names that they lack. Indexes and chunks are
// not signed: the assembled file is checked against the signed manifest like
// any download, so a lying index or chunk costs bytes (bounded by the file's
// whole cost), never a wrong byte, and the file is then fetched whole.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "patchcore/chunks.hpp"
#include "patchcore/error.hpp"
#include "patchcore/objects.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/update/context.hpp"
#include "patchcore/update/resume.hpp"

namespace patchcore {

struct FetchItem;

// Local files a removed or renamed file may be found in, at most this many per
// plan (each is read whole to cut it).
inline constexpr std::size_t kMaxRemovedSeeds = 8;

// Bytes of a local file read and cut at a time; the pool hashes one block's
// chunks while the next block is read and cut.
inline constexpr std::size_t kCutBlockBytes = 2 * 1024 * 1024;

// Local files cut at once while planning, each read into two blocks of
// kCutBlockBytes (and a chunk), so planning holds a fixed amount of memory
// (about 34 MiB) however many files the mirror's indexes name and however
// many cores there are. Finding the cuts of one file is sequential: several
// files side by side keep the cores busy.
inline constexpr std::size_t kFilesCutAtOnce = 8;

// What one chunk request costs beyond its body (request and response heads),
// so that a file whose missing chunks are tiny and many still travels whole
// when that is cheaper.
inline constexpr std::uint64_t kChunkRequestBytes = 512;

// One chunk the run downloads once, for every file that needs it.
struct ChunkFetch {
  chunks::ChunkRef ref;
  std::vector<std::size_t> files;  // the DeltaSet::files waiting for it
};

// How one file is assembled.
struct DeltaFile {
  // A chunk's bytes: at `offset` of seed `seed`, or (no seed) a downloaded or
  // kept chunk.
  struct Piece {
    std::optional<std::size_t> seed;
    std::uint64_t offset = 0;
  };
  std::size_t item = 0;  // its place in the planned list of files
  chunks::ChunkIndex index;
  std::vector<Piece> pieces;          // one per chunk of the index, in order
  std::vector<std::size_t> fetches;   // the DeltaSet::fetches it waits for
  std::uint64_t cost = 0;             // stored bytes of the chunks it downloads or finds kept
  std::uint64_t held = 0;             // of those, already kept in the resume area
  std::uint64_t reused = 0;           // file bytes taken from local files
  std::uint64_t chunk_disk = 0;       // disk the downloaded chunks take until the update ends
};

// The chunk plans of one list of files.
struct DeltaSet {
  std::filesystem::path root;    // the game directory the seeds are below
  std::vector<SafePath> seeds;   // local files chunks are taken from
  std::vector<DeltaFile> files;
  std::vector<ChunkFetch> fetches;
  std::vector<std::optional<std::size_t>> by_item;  // item -> its DeltaFile

  // The plan of item `i`, or null when it travels whole.
  [[nodiscard]] const DeltaFile* for_item(std::size_t i) const;
  // Digests of every chunk the plans download or find kept.
  [[nodiscard]] std::unordered_set<std::string> chunk_digests() const;
};

// Plans chunked downloads for one run, remembering the indexes it fetched and
// the local files it cut, so planning the route first and the download later
// costs one fetch and one cut each. Calling thread only.
class DeltaPlanner {
 public:
  // `store` tells which chunks an earlier run already kept; both are borrowed.
  DeltaPlanner(const UpdateContext& ctx, const ResumeStore& store) : ctx_(ctx), store_(store) {}

  // The chunk plans for `items` (files that must change): a file qualifies
  // when its size is at least kChunkedFileMin, a local file at its path (or
  // one of `removed`, the files the update deletes, of a close size) is a
  // regular file of the game folder, its index is on the server and valid,
  // and its missing chunks cost less than the file whole. Everything else
  // travels whole: a missing, oversized or invalid index and an unreadable
  // local file are no error. Indexes are fetched in parallel, local files cut
  // kFilesCutAtOnce at a time with their chunks hashed on the shared pool.
  [[nodiscard]] Result<DeltaSet> plan(const std::vector<FetchItem>& items, std::span<const SafePath> removed);

  // The chunks of one local file: each digest with the offset where it first occurs.
  struct Cuts {
    std::unordered_map<chunks::Digest, std::uint64_t, chunks::DigestHash> offsets;
  };

 private:
  // A file that may be assembled, and the local file it would come from.
  struct Candidate {
    std::size_t item;
    std::size_t seed;  // in the plan's seed list
  };
  using LocalChunks = std::unordered_map<chunks::Digest, DeltaFile::Piece, chunks::DigestHash>;
  // The chunks of one file's index that local files lack: those the resume
  // area holds and those to download, each once.
  struct ChunkSources {
    std::vector<const chunks::ChunkRef*> held;
    std::vector<const chunks::ChunkRef*> missing;
    std::uint64_t whole = 0;           // stored bytes of every chunk of the index
    std::uint64_t missing_stored = 0;  // stored bytes of `missing`
  };
  // What the plans of one set share: a chunk is downloaded once, and a kept
  // chunk counted once, for every file that needs it.
  struct SharedChunks {
    std::unordered_map<chunks::Digest, std::size_t, chunks::DigestHash> fetch_of;  // chunk -> its DeltaSet::fetches
    std::unordered_set<chunks::Digest, chunks::DigestHash> held_once;
  };

  // The files of `items` that may be assembled, each with the local file it
  // would come from (added to set.seeds).
  std::vector<Candidate> find_candidates(const std::vector<FetchItem>& items, std::span<const SafePath> removed,
                                         DeltaSet& set) const;
  // Fetches the candidates' indexes not fetched yet in this run and drops the
  // candidates whose index is unusable.
  void fetch_missing_indexes(const std::vector<FetchItem>& items, std::vector<Candidate>& candidates);
  // Cuts the candidates' local files not cut yet in this run.
  void cut_seeds(const DeltaSet& set, std::span<const Candidate> candidates);
  // Every chunk of every readable local file of `set`, with the first one that has it.
  LocalChunks local_chunks(const DeltaSet& set) const;
  // Reads and checks, in parallel and once per run, the chunks kept in the
  // resume area that the candidates' indexes name and no local file has.
  void check_kept(const std::vector<FetchItem>& items, std::span<const Candidate> candidates,
                  const LocalChunks& local);
  // Fills in file.pieces (and file.reused) from `local`, and sorts the other
  // chunks by whether the resume area holds them.
  ChunkSources sort_chunks(DeltaFile& file, const LocalChunks& local) const;
  // Adds to `set` the plan of `item` (items[i]) when its missing chunks cost
  // less than the file whole.
  void add_plan(const FetchItem& item, std::size_t i, const LocalChunks& local, SharedChunks& shared,
                DeltaSet& set) const;

  const UpdateContext& ctx_;
  const ResumeStore& store_;
  std::map<std::string, std::optional<chunks::ChunkIndex>> indexes_;  // file digest -> index (none: unusable)
  std::map<std::string, std::optional<Cuts>> cuts_;                  // seed path text -> its chunks (none: unreadable)
  std::unordered_map<chunks::Digest, bool, chunks::DigestHash> kept_;   // chunk -> whether the resume area holds it
};

// The chunks of the file open on `fd` by the publisher's cutting rule, each
// digest with the offset where it first occurs; the chunks of each block read
// are hashed on the shared pool. Nothing when a read fails.
[[nodiscard]] std::optional<DeltaPlanner::Cuts> cut_local_file(int fd);

// The chunks of each of `files` (regular files below `root`, no link
// followed; nothing for one that cannot be opened or read), cut
// kFilesCutAtOnce at a time, as cut_local_file cuts each.
[[nodiscard]] std::vector<std::optional<DeltaPlanner::Cuts>> cut_local_files(const std::filesystem::path& root,
                                                                            std::span<const SafePath> files);

// Bytes a full update downloads for `items`: each planned file's cost, every
// other one whole (its size).
[[nodiscard]] std::uint64_t fetch_cost(const std::vector<FetchItem>& items, const DeltaSet& deltas);

// Where the chunks of one run are written: the resume area when it has room
// (a later run finds them there), else `spill` inside the run's download folder.
struct ChunkPlace {
  const ResumeStore* store = nullptr;
  std::filesystem::path spill;
};

// The chunks a run's assembled files take from the resume area, each held
// there (never removed to make room for another download) until every file
// needing it is assembled or travels whole, so a run never evicts its own
// chunks. Any thread.
class ChunkClaims {
 public:
  // Claims in `store` (null: nowhere) the chunks an earlier run kept that the
  // plans of `set` need.
  ChunkClaims(const DeltaSet& set, const ResumeStore* store);

  // Holds `lease`, the room of a chunk just kept, while a file still needs it.
  void hold(const chunks::Digest& sha256, ResumeStore::Lease lease);
  // Lets go of the chunks `file` needs: it is assembled or travels whole.
  // Once per file.
  void release(const DeltaFile& file);

 private:
  struct Claim {
    std::size_t files = 0;  // files still needing the chunk
    std::optional<ResumeStore::Lease> lease;
  };
  std::mutex mutex_;
  std::unordered_map<chunks::Digest, Claim, chunks::DigestHash> claims_;
};

// The state of one planned file that download_all's workers share: how many
// of its chunks are still to arrive, and whether it already travels whole
// (then its remaining chunks are no longer wanted for it).
struct DeltaJob {
  const DeltaSet* set = nullptr;
  const DeltaFile* file = nullptr;
  ChunkPlace place;
  std::shared_ptr<ChunkClaims> claims;  // null: nothing held for it
  std::atomic<std::size_t> waiting{0};  // chunks still to arrive
  std::atomic<bool> whole{false};      // it fell back to the whole-file route
  std::atomic<bool> released{false};   // its chunks are no longer held for it

  // Lets its claims go (once): it is assembled or travels whole.
  void release_chunks();
};

// Reads one chunk object from `body` (at most ref.stored bytes), expands it and
// checks it against its name. Any failure means the chunk is unusable here.
[[nodiscard]] Result<std::string> read_chunk(ByteReader& body, const chunks::ChunkRef& ref);

// Keeps a verified chunk for the files waiting for it (through a temporary
// name): in the resume area when it has room, else in place.spill. Returns
// its room in the area (empty: spilled), for the caller to hold while files
// still need it. Fails only on a local write error.
[[nodiscard]] Result<std::optional<ResumeStore::Lease>> keep_chunk(const ChunkPlace& place,
                                                                   const chunks::ChunkRef& ref,
                                                                   std::string_view bytes);

// Assembles `job`'s file at `dest` from local files and kept chunks, verified
// against `entry` as every download is. False when a source is unusable (a
// kept chunk is damaged, a local file changed or cannot be read) or the result
// does not match: the caller fetches the file whole. Errors are local write
// failures.
[[nodiscard]] Result<bool> assemble(const DeltaJob& job, const std::filesystem::path& dest, const FileEntry& entry,
                                    FileFlush flush);

}  // namespace patchcore
