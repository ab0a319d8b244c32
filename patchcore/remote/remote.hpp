#pragma once
// The source of every server file: an ordered list of mirrors behind one
// interface, plus the streaming helpers shared by its implementations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/objects.hpp"  // ByteReader, ByteProgress

namespace patchcore {

// Receives the number of bytes newly received since its previous call (a delta,
// never a total). Always invoked on the thread that called the operation; a
// retried transfer never reports the same bytes twice. May be empty.
using ProgressFn = ByteProgress;

// The most bytes a download of unknown size may bring (4 GiB): a mirror that
// answers with an endless body cannot fill the disk.
inline constexpr std::uint64_t kMaxUnsizedDownload = 4ull * 1024 * 1024 * 1024;

// The server's files, addressed by relative paths below the mirror base URLs
// ("latest.json", "zips/1-2.zip"). Implementations are safe to call from several
// threads at once; every operation returns a PatchError on failure.
class Remote {
 public:
  virtual ~Remote() = default;

  // The whole body (at most 64 MiB; larger fails with Other "resposta maior que 64 MiB: {rel}").
  [[nodiscard]] virtual Result<std::string> fetch(std::string_view rel, const ProgressFn& progress) = 0;

  // Streams the body into `destination` + ".part" and renames it over
  // `destination` when complete; on failure no ".part" file is left and the
  // destination keeps its old content. Creates missing parent directories. At
  // most `max_bytes` + 1 bytes are read: a longer body fails at once with Other
  // "resposta maior que {max_bytes} bytes: {rel}".
  [[nodiscard]] virtual Result<void> fetch_to(std::string_view rel, const std::filesystem::path& destination,
                                              std::uint64_t max_bytes, const ProgressFn& progress) = 0;

  // Exactly `length` bytes at `start` of a file of `total` bytes (a byte-range
  // request). `length` must be 1 … 64 MiB and the range inside `total`.
  [[nodiscard]] virtual Result<std::string> fetch_range(std::string_view rel, std::uint64_t start,
                                                        std::uint64_t length, std::uint64_t total) = 0;

  // Like fetch_to with max_bytes = `size`, for a file whose size is known in
  // advance; large files are fetched as parallel byte ranges into one
  // preallocated ".part" file, never reading past a range. The content is not
  // verified here: callers check size and digest afterwards.
  [[nodiscard]] virtual Result<void> fetch_to_sized(std::string_view rel, const std::filesystem::path& destination,
                                                    std::uint64_t size, const ProgressFn& progress) = 0;

  // Like fetch_to_sized (fetch_to with `max_bytes` when `size` is 0, unknown),
  // except that the
  // unfinished download an earlier call left (the ".part" file, and for
  // parallel parts its ".part.map" record) is continued with byte-range
  // requests instead of started over, and is kept when this call fails too.
  // Bytes already held are reported as progress first. A mirror that ignores
  // ranges sends the whole file, which replaces the piece. A transfer cut
  // inside this call is retried from the bytes already written, in the same
  // way. Returns whether the result joins bytes of more than one response (an
  // earlier call's piece, or a continued retry): the caller that finds the
  // result's digest wrong discards it and fetches it whole once more. This
  // base version never resumes.
  [[nodiscard]] virtual Result<bool> fetch_resumable(std::string_view rel, const std::filesystem::path& destination,
                                                     std::uint64_t size, std::uint64_t max_bytes,
                                                     const ProgressFn& progress);
};

// The progress record of a parallel download into part_path(destination).
[[nodiscard]] std::filesystem::path part_map_path(const std::filesystem::path& destination);

// Bytes an unfinished resumable download of `destination` already holds (0
// when there is none or its record is unusable).
[[nodiscard]] std::uint64_t partial_bytes(const std::filesystem::path& destination, std::uint64_t size);

// Deletes the unfinished download of `destination` and its record, if any.
void discard_partial(const std::filesystem::path& destination);

// The URL of `rel` below `base`: one "/" between them; every byte of a path
// segment other than ASCII letters, digits and "-._~" percent-encoded
// (upper-case hex); the "/" between segments kept, empty segments too.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view rel);

// Large range blocks (package spans, in-place reads of 4-8 MiB) are recycled:
// a fresh block is freshly mapped memory, and faulting its pages in for every
// block cost more CPU than the download itself. take_block returns an empty
// string whose capacity holds `length` when a spare one does (else an empty
// one); recycle_block keeps a block of at least 1 MiB for the next taker while
// the spares stay under 16 MiB, and frees it otherwise. Any thread.
[[nodiscard]] std::string take_block(std::size_t length);
void recycle_block(std::string block);

// `path` with ".part" appended to its full name (not replacing an extension).
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& path);

// Maps a read error of a body to the operation's PatchError.
using ReadErrorMap = std::function<PatchError(const IoError&)>;

// Receives one chunk of a body; an error ends the pump with that error.
using ChunkSink = std::function<Result<void>(std::string_view chunk)>;

// Copies `reader` into `sink` through one 64 KiB buffer until end of data,
// calling `progress` with each chunk's size after the sink took it. Interrupted
// reads are retried; other read errors go through `map_error`.
[[nodiscard]] Result<void> pump(ByteReader& reader, const ChunkSink& sink, const ProgressFn& progress,
                                const ReadErrorMap& map_error);

// Reads at most `limit` bytes of `inner`, then reports the end of the data: a
// server sending more never gets its extra bytes read.
class Take final : public ByteReader {
 public:
  Take(ByteReader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  ByteReader& inner_;
  std::uint64_t left_;
};

// Streams `reader` into `part_path(destination)` (parents created, truncated,
// 8 KiB write buffer) and renames it over `destination` when the body is
// complete. A body longer than `max_bytes` fails as soon as byte max_bytes + 1
// arrives, with Other "resposta maior que {max_bytes} bytes: {name}". On any
// failure the ".part" file is removed and the error returned.
[[nodiscard]] Result<void> stream_to_file(ByteReader& reader, const std::filesystem::path& destination,
                                          std::uint64_t max_bytes, std::string_view name, const ProgressFn& progress,
                                          const ReadErrorMap& map_error);

}  // namespace patchcore
