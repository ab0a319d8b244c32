#include "patchcore/update/delta.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "patchcore/fsutil.hpp"
#include "patchcore/pool.hpp"
#include "patchcore/thread.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/download.hpp"
#include "patchcore/update/plan.hpp"

namespace patchcore {

namespace fs = std::filesystem;

const DeltaFile* DeltaSet::for_item(std::size_t i) const {
  if (i >= by_item.size() || !by_item[i]) return nullptr;
  return &files[*by_item[i]];
}

std::unordered_set<std::string> DeltaSet::chunk_digests() const {
  std::unordered_set<std::string> out;
  for (const DeltaFile& file : files) {
    for (std::size_t c = 0; c < file.pieces.size(); ++c) {
      if (!file.pieces[c].seed) out.insert(chunks::to_hex(file.index.chunks[c].sha256));
    }
  }
  return out;
}

std::uint64_t fetch_cost(const std::vector<FetchItem>& items, const DeltaSet& deltas) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DeltaFile* delta = deltas.for_item(i);
    total = saturating_add(total, delta ? delta->cost : items[i].entry.size);
  }
  return total;
}

namespace {

// Index requests in flight at once, spread over this many threads (each with
// its own queue, so an HTTP/1.1 mirror gets as many connections).
constexpr std::size_t kIndexThreads = kMaxDownloadWorkers;

// The size of game_dir/rel when it is a regular file of the game folder
// itself (no link on the way), else nothing.
std::optional<std::uint64_t> own_file_size(const fs::path& game_dir, const SafePath& rel) {
  struct stat st;
  if (!parents_are_real(game_dir, rel.path) || ::lstat((game_dir / rel.path).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Appends the whole body to `out`; the caller's queue bounds its length.
Result<void> read_all(ByteReader& body, std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    auto got = body.read(buffer);
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(PatchError(got.error()));
    }
    if (*got == 0) return {};
    out.append(buffer, *got);
  }
}

struct IndexWant {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<chunks::ChunkIndex> index;
};

// Fetches the indexes of `want` from `remote`, each bounded by what an honest
// index of its file can take. Whatever fails (missing, too large, invalid,
// unreachable) is left without an index.
void fetch_indexes(Remote& remote, std::vector<IndexWant>& want) {
  const std::size_t threads = std::min(want.size(), kIndexThreads);
  auto fetch_share = [&](std::size_t first) {
    std::unique_ptr<FetchQueue> queue = remote.open_queue();
    for (std::size_t i = first; i < want.size(); i += threads) {
      queue->push(chunk_index_rel(want[i].sha256), chunks::max_index_bytes(want[i].size));
    }
    for (std::size_t i = first; i < want.size(); i += threads) {
      std::string bytes;
      auto got = queue->pop({}, [&](ByteReader& body) { return read_all(body, bytes); });
      if (!got) continue;
      auto index = chunks::decode_index(bytes, want[i].size);
      if (index) want[i].index = std::move(*index);
    }
  };
  std::vector<std::jthread> workers;
  std::vector<std::exception_ptr> crashes(threads);
  for (std::size_t w = 0; w < threads; ++w) {
    auto worker = spawn_thread([&, w] {
      try {
        fetch_share(w);
      } catch (...) {
        crashes[w] = std::current_exception();
      }
    });
    // A share whose thread cannot start has no index: its files travel whole.
    if (worker) workers.push_back(std::move(*worker));
  }
  for (std::jthread& t : workers) t.join();
  for (const std::exception_ptr& crash : crashes) {
    if (crash) std::rethrow_exception(crash);
  }
}

// One block of a local file being cut: its bytes from the first chunk not cut
// yet, and the chunks found in it.
struct CutBlock {
  struct Found {
    std::size_t at;
    std::size_t length;
    chunks::Digest sha256;
  };
  static constexpr std::size_t kBytes = kCutBlockBytes + chunks::kMaxChunk;
  // Not cleared: only the pages a read fills cost memory.
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBytes);
  std::size_t filled = 0;
  std::uint64_t offset = 0;  // in the file, of bytes[0]
  std::size_t cut = 0;       // bytes[0, cut) are the found chunks
  bool at_end = false;
  std::vector<Found> found;

  // Fills the block after the `filled` bytes carried over and finds its cuts:
  // each cut sees kMaxChunk bytes or everything up to the end of the file,
  // exactly as the publisher's streaming cutter does. False on a read error.
  bool fill_and_cut(int fd) {
    while (!at_end && filled < kBytes) {
      ssize_t n = ::pread(fd, bytes.get() + filled, kBytes - filled, static_cast<off_t>(offset + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) at_end = true;
      filled += static_cast<std::size_t>(n);
    }
    found.clear();
    cut = 0;
    while (cut < filled && (at_end || filled - cut >= chunks::kMaxChunk)) {
      const std::size_t length = chunks::next_cut(std::span<const char>(bytes.get() + cut, filled - cut));
      found.push_back({cut, length, {}});
      cut += length;
    }
    return true;
  }
  // Starts `next` with what this block holds beyond its chunks.
  void carry_into(CutBlock& next) const {
    next.filled = filled - cut;
    std::memcpy(next.bytes.get(), bytes.get() + cut, next.filled);
    next.offset = offset + cut;
    next.at_end = at_end;
  }
  // Starts the block at the beginning of another file.
  void rewind() {
    filled = 0;
    offset = 0;
    cut = 0;
    at_end = false;
    found.clear();
  }
  bool done() const { return at_end && cut == filled; }
};

// Chunks hashed per task: enough bytes that a task costs far more than its
// scheduling.
constexpr std::size_t kChunksPerTask = 16;

// Cuts local files one after the other into the same two read blocks.
class LocalCutter {
 public:
  // The chunks of the file open on `fd`, as cut_local_file.
  std::optional<DeltaPlanner::Cuts> cut(int fd);

 private:
  // While the pool hashes one block's chunks, one of its tasks reads and cuts
  // the next block into the other buffer.
  CutBlock blocks_[2];
};

std::optional<DeltaPlanner::Cuts> LocalCutter::cut(int fd) {
  DeltaPlanner::Cuts cuts;
  for (CutBlock& block : blocks_) block.rewind();
  std::size_t current = 0;
  if (!blocks_[current].fill_and_cut(fd)) return std::nullopt;
  for (;;) {
    CutBlock& block = blocks_[current];
    CutBlock& next = blocks_[1 - current];
    const bool more = !block.done();
    if (more) block.carry_into(next);
    const std::size_t groups = (block.found.size() + kChunksPerTask - 1) / kChunksPerTask;
    bool read_failed = false;
    parallel_for(groups + (more ? 1 : 0), [&](std::size_t task) {
      if (more && task == 0) {
        read_failed = !next.fill_and_cut(fd);
        return;
      }
      const std::size_t group = more ? task - 1 : task;
      const std::size_t end = std::min(block.found.size(), (group + 1) * kChunksPerTask);
      for (std::size_t i = group * kChunksPerTask; i < end; ++i) {
        CutBlock::Found& f = block.found[i];
        f.sha256 = chunks::digest_of(std::span<const char>(block.bytes.get() + f.at, f.length));
      }
    });
    for (const CutBlock::Found& f : block.found) cuts.offsets.try_emplace(f.sha256, block.offset + f.at);
    if (read_failed) return std::nullopt;
    if (!more) return cuts;
    current = 1 - current;
  }
}

}  // namespace

std::optional<DeltaPlanner::Cuts> cut_local_file(int fd) { return LocalCutter().cut(fd); }

std::vector<std::optional<DeltaPlanner::Cuts>> cut_local_files(const fs::path& root, std::span<const SafePath> files) {
  // A few files at a time, each cut with its chunks hashed on the whole
  // pool: the blocks they are read into are all the memory cutting takes,
  // whatever the core count or the number of files.
  std::vector<std::optional<DeltaPlanner::Cuts>> cuts(files.size());
  std::atomic<std::size_t> next{0};
  parallel_for(std::min(kFilesCutAtOnce, files.size()), [&](std::size_t) {
    LocalCutter cutter;
    for (std::size_t k = next++; k < files.size(); k = next++) {
      auto fd = open_regular_below(root, files[k].path);
      if (fd) cuts[k] = cutter.cut(fd->get());
    }
  });
  return cuts;
}

void DeltaPlanner::check_kept(const std::vector<FetchItem>& items, std::span<const Candidate> candidates,
                              const LocalChunks& local) {
  std::vector<const chunks::ChunkRef*> unknown;
  std::unordered_set<chunks::Digest, chunks::DigestHash> listed;
  for (const Candidate& c : candidates) {
    for (const chunks::ChunkRef& ref : indexes_.at(items[c.item].entry.sha256)->chunks) {
      if (!local.contains(ref.sha256) && !kept_.contains(ref.sha256) && listed.insert(ref.sha256).second) {
        unknown.push_back(&ref);
      }
    }
  }
  std::vector<char> held(unknown.size(), 0);
  parallel_for(unknown.size(), [&](std::size_t k) {
    held[k] = store_.holds_chunk(chunks::to_hex(unknown[k]->sha256), unknown[k]->length);
  });
  for (std::size_t k = 0; k < unknown.size(); ++k) kept_.emplace(unknown[k]->sha256, held[k] != 0);
}

std::vector<DeltaPlanner::Candidate> DeltaPlanner::find_candidates(const std::vector<FetchItem>& items,
                                                                   std::span<const SafePath> removed,
                                                                   DeltaSet& set) const {
  // Local sources: the file's own older version, else a removed file of a
  // close size (a rename), each removed file used once.
  std::vector<std::pair<SafePath, std::uint64_t>> gone;
  for (const SafePath& p : removed) {
    auto size = own_file_size(ctx_.game_dir, p);
    if (size && *size >= chunks::kChunkedFileMin) gone.emplace_back(p, *size);
  }
  std::map<std::string, std::size_t> seed_of;
  auto add_seed = [&](const SafePath& p) {
    auto [it, fresh] = seed_of.try_emplace(p.text, set.seeds.size());
    if (fresh) set.seeds.push_back(p);
    return it->second;
  };
  std::vector<Candidate> candidates;
  std::size_t removed_used = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FetchItem& item = items[i];
    if (item.entry.size < chunks::kChunkedFileMin || ctx_.untouchable(item.rel.text)) continue;
    // Assembled (or downloaded) whole by an earlier run: it is placed from there.
    if (store_.held_bytes(item.entry.sha256, item.entry.size) == item.entry.size) continue;
    auto own = own_file_size(ctx_.game_dir, item.rel);
    if (own && *own > 0) {
      candidates.push_back({i, add_seed(item.rel)});
      continue;
    }
    if (removed_used == kMaxRemovedSeeds) continue;
    auto distance = [&](std::uint64_t size) { return size > item.entry.size ? size - item.entry.size : item.entry.size - size; };
    auto best = gone.end();
    for (auto it = gone.begin(); it != gone.end(); ++it) {
      const bool close = it->second / 2 <= item.entry.size && item.entry.size / 2 <= it->second;
      if (close && (best == gone.end() || distance(it->second) < distance(best->second))) best = it;
    }
    if (best == gone.end()) continue;
    candidates.push_back({i, add_seed(best->first)});
    gone.erase(best);
    ++removed_used;
  }
  return candidates;
}

void DeltaPlanner::fetch_missing_indexes(const std::vector<FetchItem>& items, std::vector<Candidate>& candidates) {
  std::vector<IndexWant> want;
  for (const Candidate& c : candidates) {
    const FileEntry& e = items[c.item].entry;
    if (!indexes_.contains(e.sha256) &&
        std::none_of(want.begin(), want.end(), [&](const IndexWant& w) { return w.sha256 == e.sha256; })) {
      want.push_back({e.sha256, e.size, std::nullopt});
    }
  }
  fetch_indexes(*ctx_.remote, want);
  for (IndexWant& w : want) indexes_[w.sha256] = std::move(w.index);
  std::erase_if(candidates, [&](const Candidate& c) { return !indexes_[items[c.item].entry.sha256]; });
}

void DeltaPlanner::cut_seeds(const DeltaSet& set, std::span<const Candidate> candidates) {
  std::vector<SafePath> to_cut;
  for (const Candidate& c : candidates) {
    const SafePath& seed = set.seeds[c.seed];
    if (!cuts_.contains(seed.text) &&
        std::none_of(to_cut.begin(), to_cut.end(), [&](const SafePath& p) { return p.text == seed.text; })) {
      to_cut.push_back(seed);
    }
  }
  std::vector<std::optional<Cuts>> cut = cut_local_files(ctx_.game_dir, to_cut);
  for (std::size_t k = 0; k < to_cut.size(); ++k) cuts_[to_cut[k].text] = std::move(cut[k]);
}

DeltaPlanner::LocalChunks DeltaPlanner::local_chunks(const DeltaSet& set) const {
  LocalChunks local;
  for (std::size_t s = 0; s < set.seeds.size(); ++s) {
    auto seed_cuts = cuts_.find(set.seeds[s].text);
    if (seed_cuts == cuts_.end() || !seed_cuts->second) continue;
    for (const auto& [digest, offset] : seed_cuts->second->offsets) {
      local.try_emplace(digest, DeltaFile::Piece{s, offset});
    }
  }
  return local;
}

DeltaPlanner::ChunkSources DeltaPlanner::sort_chunks(DeltaFile& file, const LocalChunks& local) const {
  ChunkSources sources;
  file.pieces.reserve(file.index.chunks.size());
  std::unordered_set<chunks::Digest, chunks::DigestHash> seen;
  for (const chunks::ChunkRef& ref : file.index.chunks) {
    sources.whole = saturating_add(sources.whole, ref.stored);
    auto at = local.find(ref.sha256);
    if (at != local.end()) {
      file.pieces.push_back(at->second);
      file.reused += ref.length;
      continue;
    }
    file.pieces.push_back({});
    if (!seen.insert(ref.sha256).second) continue;
    if (kept_.at(ref.sha256)) {
      sources.held.push_back(&ref);
    } else {
      sources.missing.push_back(&ref);
      sources.missing_stored += ref.stored;
    }
  }
  return sources;
}

void DeltaPlanner::add_plan(const FetchItem& item, std::size_t i, const LocalChunks& local, SharedChunks& shared,
                            DeltaSet& set) const {
  DeltaFile file;
  file.item = i;
  file.index = *indexes_.at(item.entry.sha256);
  const ChunkSources sources = sort_chunks(file, local);
  // The file whole costs about its chunks' stored bytes (never more than its
  // object may take); chunks are used only when they cost less.
  const std::uint64_t whole = std::min(sources.whole, max_object_bytes(item.entry.size));
  const std::uint64_t chunked =
      saturating_add(sources.missing_stored, sources.missing.size() * kChunkRequestBytes);
  if (chunked >= whole) return;
  const std::size_t f = set.files.size();
  // A kept chunk counts under the first file that needs it, as a download does.
  for (const chunks::ChunkRef* ref : sources.held) {
    if (shared.held_once.insert(ref->sha256).second) file.held += ref->stored;
  }
  file.cost = file.held;
  for (const chunks::ChunkRef* ref : sources.missing) {
    auto [it, fresh] = shared.fetch_of.try_emplace(ref->sha256, set.fetches.size());
    if (fresh) {
      set.fetches.push_back({*ref, {}});
      file.cost += ref->stored;
      file.chunk_disk = saturating_add(file.chunk_disk, ref->length);
    }
    set.fetches[it->second].files.push_back(f);
    file.fetches.push_back(it->second);
  }
  set.by_item[i] = f;
  set.files.push_back(std::move(file));
}

Result<DeltaSet> DeltaPlanner::plan(const std::vector<FetchItem>& items, std::span<const SafePath> removed) {
  DeltaSet set;
  set.root = ctx_.game_dir;
  set.by_item.assign(items.size(), std::nullopt);
  std::vector<Candidate> candidates = find_candidates(items, removed, set);
  if (candidates.empty()) return set;
  fetch_missing_indexes(items, candidates);
  if (candidates.empty()) return set;
  cut_seeds(set, candidates);
  const LocalChunks local = local_chunks(set);
  check_kept(items, candidates, local);
  SharedChunks shared;
  for (const Candidate& c : candidates) add_plan(items[c.item], c.item, local, shared, set);
  return set;
}

Result<std::string> read_chunk(ByteReader& body, const chunks::ChunkRef& ref) {
  std::string stored;
  PC_TRY(read_all(body, stored));
  const std::string name = chunk_rel(chunks::to_hex(ref.sha256));
  if (stored.size() > ref.stored) return std::unexpected(response_too_large(ref.stored, name));
  std::string bytes(ref.length, '\0');
  PC_TRY(chunks::expand_chunk(stored, ref.sha256, bytes, name));
  return bytes;
}

Result<std::optional<ResumeStore::Lease>> keep_chunk(const ChunkPlace& place, const chunks::ChunkRef& ref,
                                                     std::string_view bytes) {
  const std::string hex = chunks::to_hex(ref.sha256);
  std::optional<ResumeStore::Lease> lease;
  if (place.store) lease = place.store->reserve(hex, ref.length);
  const fs::path target = lease ? place.store->chunk(hex) : place.spill / hex;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(PatchError(ec));
  TempFile file = PC_TRY(TempFile::create_beside(target, 0644));
  PC_TRY(write_all(file.fd(), bytes));
  // Kept for this update only, and checked again when read.
  PC_TRY(file.commit(target, CommitFlush::None));
  return lease;
}

namespace {

// The distinct chunks `file` takes from kept chunks rather than local files.
std::vector<chunks::Digest> kept_pieces(const DeltaFile& file) {
  std::vector<chunks::Digest> out;
  std::unordered_set<chunks::Digest, chunks::DigestHash> seen;
  for (std::size_t c = 0; c < file.pieces.size(); ++c) {
    const chunks::Digest& d = file.index.chunks[c].sha256;
    if (!file.pieces[c].seed && seen.insert(d).second) out.push_back(d);
  }
  return out;
}

}  // namespace

ChunkClaims::ChunkClaims(const DeltaSet& set, const ResumeStore* store) {
  for (const DeltaFile& file : set.files) {
    for (const chunks::Digest& d : kept_pieces(file)) claims_[d].files += 1;
  }
  if (!store) return;
  // Chunks still to download have no entry yet: they are held once kept.
  std::unordered_set<chunks::Digest, chunks::DigestHash> fetched;
  for (const ChunkFetch& fetch : set.fetches) fetched.insert(fetch.ref.sha256);
  for (auto& [digest, claim] : claims_) {
    if (!fetched.contains(digest)) claim.lease = store->claim(chunks::to_hex(digest));
  }
}

void ChunkClaims::hold(const chunks::Digest& sha256, ResumeStore::Lease lease) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(sha256);
  // Not needed any more: the lease goes as this returns, after the lock.
  if (it == claims_.end() || it->second.files == 0 || it->second.lease) return;
  it->second.lease = std::move(lease);
}

void ChunkClaims::release(const DeltaFile& file) {
  std::vector<ResumeStore::Lease> done;
  {
    std::lock_guard lock(mutex_);
    for (const chunks::Digest& d : kept_pieces(file)) {
      auto it = claims_.find(d);
      if (it == claims_.end() || it->second.files == 0) continue;
      if (--it->second.files == 0 && it->second.lease) {
        done.push_back(std::move(*it->second.lease));
        it->second.lease.reset();
      }
    }
  }
  // The leases record their entries under the area's own lock, after this one.
}

void DeltaJob::release_chunks() {
  if (claims && !released.exchange(true)) claims->release(*file);
}

namespace {

// The bytes of a planned file in order, read from its seeds and kept chunks.
// A source that fails (a kept chunk that is damaged or gone, a seed that
// cannot be read) ends the data with an error and marks the reader failed.
class AssemblyReader final : public ByteReader {
 public:
  explicit AssemblyReader(const DeltaJob& job) : job_(job), seeds_(job.set->seeds.size()) {}

  bool failed() const { return failed_; }

  std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    const DeltaFile& file = *job_.file;
    while (piece_ < file.pieces.size()) {
      const chunks::ChunkRef& ref = file.index.chunks[piece_];
      if (within_ == ref.length) {
        ++piece_;
        within_ = 0;
        kept_.clear();
        continue;
      }
      const std::size_t want = std::min<std::size_t>(buffer.size(), ref.length - within_);
      const DeltaFile::Piece& piece = file.pieces[piece_];
      if (piece.seed) {
        auto got = read_seed(*piece.seed, piece.offset + within_, buffer.first(want));
        if (!got) return fail(got.error());
        within_ += *got;
        return *got;
      }
      if (kept_.empty()) {
        auto loaded = load_kept(ref);
        if (!loaded) return fail(loaded.error());
      }
      std::memcpy(buffer.data(), kept_.data() + within_, want);
      within_ += want;
      return want;
    }
    return 0;
  }

 private:
  std::unexpected<IoError> fail(IoError error) {
    failed_ = true;
    return std::unexpected(std::move(error));
  }

  std::expected<std::size_t, IoError> read_seed(std::size_t seed, std::uint64_t offset, std::span<char> out) {
    if (!seeds_[seed]) {
      seeds_[seed] = PC_TRY(open_regular_below(job_.set->root, job_.set->seeds[seed].path));
    }
    for (;;) {
      ssize_t n = ::pread(seeds_[seed]->get(), out.data(), out.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      // The file became shorter since it was cut.
      if (n == 0) return std::unexpected(IoError(IoKind::UnexpectedEof, "arquivo local encolheu"));
      return static_cast<std::size_t>(n);
    }
  }

  // Reads the kept chunk of `ref` whole and checks it against its name; a
  // damaged one is deleted so that no later run trusts it.
  std::expected<void, IoError> load_kept(const chunks::ChunkRef& ref) {
    const std::string hex = chunks::to_hex(ref.sha256);
    std::optional<std::string> bytes;
    if (job_.place.store) bytes = job_.place.store->read_chunk(hex, ref.length);
    if (!bytes && !job_.place.spill.empty()) bytes = read_kept_chunk(job_.place.spill, hex, hex, ref.length);
    if (!bytes) return std::unexpected(IoError(IoKind::NotFound, "chunk ausente: " + hex));
    kept_ = std::move(*bytes);
    return {};
  }

  const DeltaJob& job_;
  std::vector<std::optional<UniqueFd>> seeds_;
  std::size_t piece_ = 0;
  std::uint32_t within_ = 0;
  std::string kept_;
  bool failed_ = false;
};

}  // namespace

Result<bool> assemble(const DeltaJob& job, const fs::path& dest, const FileEntry& entry, FileFlush flush) {
  AssemblyReader reader(job);
  auto written = write_verified(reader, dest, entry, {}, flush);
  if (written) return true;
  if (reader.failed() || written.error().is(PatchError::Kind::HashMismatch)) return false;
  return std::unexpected(std::move(written).error());
}

}  // namespace patchcore
