#pragma once
// Content-defined chunks: the rule that cuts a file into chunks, the chunk
// index published for a file version ("chunks/{h2}/{file-sha256}.idx") and the
// compressed chunk object ("chunks/{h2}/{chunk-sha256}").
//
// The publisher and every launcher cut with the same rule, so a chunk that an
// old version of a file shares with the new one is found on disk by its digest
// and never downloaded. Nothing here is signed: an index or a chunk that lies
// can only cost bytes, because every assembled file is checked against the
// signed manifest before it is used, and every chunk against its name.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"

namespace patchcore::chunks {

// The cutting rule. Changing any of these changes every cut: a publisher and a
// launcher with different values share no chunks (still correct, only costly).
inline constexpr std::uint32_t kMinChunk = 8 * 1024;
inline constexpr std::uint32_t kAvgChunk = 32 * 1024;
inline constexpr std::uint32_t kMaxChunk = 128 * 1024;

// Files at or above this size get a chunk index; smaller ones travel whole.
inline constexpr std::uint64_t kChunkedFileMin = 1024 * 1024;

// A raw SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

// Hashes a digest by its first bytes (they are already uniformly spread), for
// unordered containers of chunks.
struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | d[i];
    return h;
  }
};

// SHA-256 of `bytes`.
[[nodiscard]] Digest digest_of(std::span<const char> bytes);
// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string to_hex(const Digest& digest);
// The digest of 64 hexadecimal characters (either case); nullopt otherwise.
[[nodiscard]] std::optional<Digest> digest_from_hex(std::string_view hex);

// The length of the chunk that starts at `data[0]`. `data` holds at least
// kMaxChunk bytes, or everything up to the end of the file. Always in
// [1, min(kMaxChunk, data.size())] for non-empty data; 0 for empty data.
[[nodiscard]] std::size_t next_cut(std::span<const char> data);

// One chunk found while cutting: its place in the file and its digest.
struct Cut {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Digest sha256{};
};

// Cuts the file open on `fd` from its start (reading with pread, so the file
// position is left alone) and calls `on_chunk` with each chunk's place, digest
// and bytes, in file order. Stops at the first error of `on_chunk` or of a
// read and returns it. Safe to call from many threads on distinct files.
[[nodiscard]] std::expected<void, IoError> cut_fd(
    int fd, const std::function<std::expected<void, IoError>(const Cut&, std::span<const char> bytes)>& on_chunk);

// A run of consecutive chunks found by cut_batches: `bytes` holds them back to
// back from file offset `offset`, and `lengths` lists their lengths in order.
// Both are valid only during the call that receives the batch.
struct CutBatch {
  std::uint64_t offset = 0;
  std::span<const char> bytes;
  std::span<const std::uint32_t> lengths;
};

// Cuts the file open on `fd` exactly as cut_fd does, but without digests, and
// hands the chunks over several MiB at a time, so that a caller can hash and
// store the chunks of one batch in parallel. Batches come in file order and
// together cover the whole file; an empty file gives none. Stops at the first
// error of `on_batch` or of a read and returns it.
[[nodiscard]] std::expected<void, IoError> cut_batches(
    int fd, const std::function<std::expected<void, IoError>(const CutBatch& batch)>& on_batch);

// One entry of a chunk index.
struct ChunkRef {
  std::uint32_t length = 0;  // bytes of the chunk itself
  std::uint32_t stored = 0;  // bytes of its compressed object on the server
  Digest sha256{};

  bool operator==(const ChunkRef&) const = default;
};

// The chunk index of one file version: its chunks in file order.
struct ChunkIndex {
  std::uint64_t file_size = 0;
  std::vector<ChunkRef> chunks;

  bool operator==(const ChunkIndex&) const = default;
};

// The most chunks an honest index of a file of `file_size` bytes can list.
[[nodiscard]] std::uint64_t max_chunk_count(std::uint64_t file_size);
// The most bytes the index of a file of `file_size` bytes can take.
[[nodiscard]] std::uint64_t max_index_bytes(std::uint64_t file_size);
// The most bytes the compressed object of a chunk of `length` bytes can take.
[[nodiscard]] std::uint64_t max_stored_bytes(std::uint32_t length);

// The binary form: "KELCIDX1", the file size (u64), the chunk count (u32),
// then per chunk its length (u32), stored size (u32) and raw digest (32
// bytes); integers little-endian.
[[nodiscard]] std::string encode_index(const ChunkIndex& index);

// Reads an index for a file whose signed manifest entry says `file_size`.
// InvalidData (an Io error carrying the reason) unless the magic, the sizes
// and the count agree exactly: the lengths sum to `file_size`, each is in
// [1, kMaxChunk], each stored size is at most max_stored_bytes(length), the
// count is at most max_chunk_count(file_size) and nothing follows the last
// entry.
[[nodiscard]] Result<ChunkIndex> decode_index(std::string_view bytes, std::uint64_t file_size);

// The compressed object of a chunk (one zstd frame that records its size).
// `level` is zstd's compression level.
[[nodiscard]] std::string compress_chunk(std::span<const char> bytes, int level = 3);

// Decompresses a chunk object into `out`, which must be exactly the chunk's
// length, and checks the bytes against `sha256`. HashMismatch naming `name`
// when the digest differs; InvalidData when the frame is corrupt, declares
// another size or is followed by anything.
[[nodiscard]] Result<void> expand_chunk(std::string_view stored, const Digest& sha256, std::span<char> out,
                                        std::string_view name);

}  // namespace patchcore::chunks
