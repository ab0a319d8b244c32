#include "tools/kelpatch/chunk_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "patchcore/chunks.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/release.hpp"

namespace kelpatch {

namespace fs = std::filesystem;
namespace chunks = patchcore::chunks;

namespace {

// zstd's default: on game data it keeps most of what higher levels find at a
// fraction of their time, and incompressible chunks pass at memory speed.
constexpr int kChunkLevel = 3;

// A chunk this run knows the stored size of: found in the tree, or written
// by this run under a temporary name.
struct KnownChunk {
  std::uint32_t stored = 0;
  std::optional<patchcore::TempFile> staged;
};

struct StagedIndex {
  patchcore::TempFile file;
  fs::path target;
};

// Whether the tree holds a chunk index for `file` that a launcher would accept.
bool has_readable_index(const fs::path& tree, const SourceFile& file) {
  auto bytes = patchcore::read_file(tree / patchcore::chunk_index_rel(file.entry.sha256),
                                    chunks::max_index_bytes(file.entry.size));
  return bytes && chunks::decode_index(*bytes, file.entry.size).has_value();
}

// The stored size of a chunk object already in the tree, when it is one that
// an index may name; a foreign or damaged file there is written again.
std::optional<std::uint32_t> stored_in_tree(const fs::path& target, std::uint32_t length) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > chunks::max_stored_bytes(length)) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

}  // namespace

struct ChunkWriter::State {
  fs::path tree;
  std::vector<const SourceFile*> files;
  std::uint64_t bytes = 0;
  ChunkReport report;

  std::mutex mutex;  // guards `known` and the chunk counts of `report`
  std::unordered_map<chunks::Digest, KnownChunk, chunks::DigestHash> known;
  std::array<std::atomic<bool>, 256> folder_made{};
  std::vector<StagedIndex> indexes;

  Expected<void> make_folder(const fs::path& target, std::uint8_t h2) {
    if (folder_made[h2].load(std::memory_order_relaxed)) return {};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(target.parent_path().string() + ": " + ec.message());
    folder_made[h2].store(true, std::memory_order_relaxed);
    return {};
  }

  // The stored size of the chunk `bytes` named `sha`: known already, found in
  // the tree, or compressed and written now. Two workers meeting the same new
  // chunk at once both write it; the second copy is dropped.
  Expected<std::uint32_t> stored_chunk(std::span<const char> bytes, const chunks::Digest& sha) {
    {
      std::lock_guard lock(mutex);
      if (auto it = known.find(sha); it != known.end()) return it->second.stored;
    }
    const fs::path target = tree / patchcore::chunk_rel(chunks::to_hex(sha));
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (auto stored = stored_in_tree(target, length)) {
      std::lock_guard lock(mutex);
      if (known.try_emplace(sha, KnownChunk{*stored, std::nullopt}).second) ++report.reused_chunks;
      return *stored;
    }
    std::string packed = chunks::compress_chunk(bytes, kChunkLevel);
    if (packed.empty()) return std::unexpected("zstd: compressao falhou");
    PC_TRY(make_folder(target, sha[0]));
    patchcore::TempFile temp = PC_TRY(with_path(target, patchcore::TempFile::create_beside(target, kServedFileMode)));
    PC_TRY(with_path(temp.path(), patchcore::write_all(temp.fd(), packed)));
    PC_TRY(with_path(temp.path(), temp.close()));
    const auto stored = static_cast<std::uint32_t>(packed.size());
    std::lock_guard lock(mutex);
    if (known.try_emplace(sha, KnownChunk{stored, std::move(temp)}).second) {
      ++report.new_chunks;
      report.new_chunk_bytes += stored;
    }
    return stored;
  }

  // Cuts one file, the chunks of each batch in parallel. The file is not
  // hashed again: like the packages, the chunk layer relies on the check that
  // no file changed during the publish before any document names them.
  Expected<void> stage_file(const SourceFile& file, ProgressBar& progress) {
    patchcore::UniqueFd fd(::open(file.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(io_text(file.abs, patchcore::IoError::from_errno(errno)));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    chunks::ChunkIndex index{.file_size = file.entry.size, .chunks = {}};
    std::vector<std::uint64_t> starts;
    std::optional<std::string> failure;
    auto cut = chunks::cut_batches(fd.get(), [&](const chunks::CutBatch& batch) -> std::expected<void, patchcore::IoError> {
      const std::size_t count = batch.lengths.size();
      starts.assign(count, 0);
      for (std::size_t i = 1; i < count; ++i) starts[i] = starts[i - 1] + batch.lengths[i - 1];
      const std::size_t base = index.chunks.size();
      index.chunks.resize(base + count);
      auto done = parallel_each(count, [&](std::size_t i) -> Expected<void> {
        std::span<const char> bytes = batch.bytes.subspan(starts[i], batch.lengths[i]);
        chunks::ChunkRef& ref = index.chunks[base + i];
        ref.length = batch.lengths[i];
        ref.sha256 = chunks::digest_of(bytes);
        ref.stored = PC_TRY(stored_chunk(bytes, ref.sha256));
        progress.advance(ref.length);
        return {};
      });
      if (done) return {};
      failure = std::move(done.error());
      return std::unexpected(patchcore::IoError(patchcore::IoKind::Other, *failure));
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (!cut) return std::unexpected(io_text(file.abs, cut.error()));
    std::uint64_t total = 0;
    for (const chunks::ChunkRef& ref : index.chunks) total += ref.length;
    if (total != file.entry.size) return std::unexpected(changed_during_publish(file.rel));
    const fs::path target = tree / patchcore::chunk_index_rel(file.entry.sha256);
    auto h2 = chunks::digest_from_hex(file.entry.sha256);
    PC_TRY(make_folder(target, h2 ? (*h2)[0] : 0));
    patchcore::TempFile temp = PC_TRY(with_path(target, patchcore::TempFile::create_beside(target, kServedFileMode)));
    PC_TRY(with_path(temp.path(), patchcore::write_all(temp.fd(), chunks::encode_index(index))));
    PC_TRY(with_path(temp.path(), temp.close()));
    indexes.push_back(StagedIndex{std::move(temp), target});
    ++report.new_indexes;
    return {};
  }
};

ChunkWriter::ChunkWriter(const fs::path& tree, const std::vector<SourceFile>& files)
    : state_(std::make_unique<State>()) {
  state_->tree = tree;
  std::set<std::string> seen;
  for (const SourceFile& file : files) {
    if (file.entry.size < chunks::kChunkedFileMin || !seen.insert(file.entry.sha256).second) continue;
    if (has_readable_index(tree, file)) {
      ++state_->report.reused_indexes;
      continue;
    }
    state_->files.push_back(&file);
    state_->bytes += file.entry.size;
  }
}

ChunkWriter::~ChunkWriter() = default;

std::uint64_t ChunkWriter::bytes() const { return state_->bytes; }

Expected<void> ChunkWriter::stage(ProgressBar& progress) {
  for (const SourceFile* file : state_->files) PC_TRY(state_->stage_file(*file, progress));
  return {};
}

Expected<void> ChunkWriter::commit_chunks() {
  for (auto& [sha, chunk] : state_->known) {
    if (!chunk.staged) continue;
    const fs::path target = state_->tree / patchcore::chunk_rel(chunks::to_hex(sha));
    PC_TRY(with_path(target, chunk.staged->commit(target, patchcore::CommitFlush::None)));
  }
  return {};
}

Expected<void> ChunkWriter::commit_indexes() {
  for (StagedIndex& index : state_->indexes) {
    PC_TRY(with_path(index.target, index.file.commit(index.target, patchcore::CommitFlush::None)));
  }
  return {};
}

const ChunkReport& ChunkWriter::report() const { return state_->report; }

}  // namespace kelpatch
