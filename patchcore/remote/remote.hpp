#pragma once
// The source of every server file: an ordered list of mirrors behind one
// interface, plus the streaming helpers shared by its implementations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patchcore/cancel.hpp"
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

// Consumes one response body. Read errors of the body carry a Network error
// (see unwrap_io), which the remote retries with the body starting over; any
// other error ends the request.
using BodyConsumer = std::function<Result<void>(ByteReader& body)>;

// The longest body `fetch` brings (64 MiB).
inline constexpr std::uint64_t kMaxFetchBytes = 64ull * 1024 * 1024;

// Requests a fetch queue keeps in flight beyond the body being read, and the
// most their bodies may take together: enough to cover a round trip of small
// files at the rate of one connection. Callers queue this far ahead.
inline constexpr std::size_t kQueueAhead = 16;
inline constexpr std::uint64_t kQueueAheadBytes = 1024 * 1024;

// Downloads for one thread, handed out strictly in the order they were queued.
// An implementation may send queued requests ahead of their turn (over one
// connection where the server multiplexes requests), so a small file costs no
// round trip of its own. Used by one thread at a time.
class FetchQueue {
 public:
  virtual ~FetchQueue() = default;
  // Queues `rel`, whose body may be at most `max_bytes` long.
  virtual void push(std::string rel, std::uint64_t max_bytes) = 0;
  // Streams the oldest queued body into `consume` with the remote's attempts
  // and mirror order, reporting its bytes to `progress` (never twice across
  // attempts), and drops it from the queue. A body longer than its `max_bytes`
  // fails with Other "resposta maior que {max_bytes} bytes: {rel}". The queue
  // must not be empty.
  [[nodiscard]] virtual Result<void> pop(const ProgressFn& progress, const BodyConsumer& consume) = 0;
  // How many downloads are queued.
  [[nodiscard]] virtual std::size_t size() const = 0;
};

// The server's files, addressed by relative paths below the mirror base URLs
// ("latest.json", "zips/1-2.zip"). Implementations are safe to call from several
// threads at once; every operation returns a PatchError on failure.
class Remote {
 public:
  virtual ~Remote() = default;

  // The whole body (at most kMaxFetchBytes; larger fails with Other "resposta maior que 64 MiB: {rel}").
  [[nodiscard]] virtual Result<std::string> fetch(std::string_view rel, const ProgressFn& progress) = 0;

  // The whole body when it is at most `max_bytes` (at most 64 MiB) long: a
  // longer body fails with response_too_large(max_bytes, rel) as soon as its
  // byte max_bytes + 1 arrives, so no more of it is ever held. For documents
  // whose real size is far below fetch's cap. This base version fetches the
  // body with `fetch` and checks its size afterwards.
  [[nodiscard]] virtual Result<std::string> fetch_limited(std::string_view rel, std::uint64_t max_bytes,
                                                          const ProgressFn& progress);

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

  // Streams the bytes [start, start + length) of a file of `total` bytes into
  // `consume` without holding them (the range checks of fetch_range, without
  // its 64 MiB cap). The consumer may stop early. This base version reads the
  // range in blocks of at most 8 MiB through fetch_range.
  [[nodiscard]] virtual Result<void> stream_range(std::string_view rel, std::uint64_t start, std::uint64_t length,
                                                  std::uint64_t total, const BodyConsumer& consume);

  // A queue of streamed downloads for the calling thread. This base version
  // fetches each body whole with `fetch` when its turn comes.
  [[nodiscard]] virtual std::unique_ptr<FetchQueue> open_queue();

  // The download limit in KiB/s (absent or 0: none) shared by every transfer
  // of this remote, those already running included, which follow it within
  // about a second. Any thread. This base version has no limit and ignores it.
  virtual void set_rate_limit(std::optional<std::uint32_t> kib_per_second);

  // Transfers of this remote end soon after `token` asks to stop, failing
  // with Cancelled, and none starts after that. Meant to be called before the
  // first transfer. This base version never interrupts a transfer (an engine
  // run given the token still stops between files).
  virtual void set_cancel(std::shared_ptr<const CancelToken> token);
};

// A forward-only reader over the bytes [start, end) of a remote file, fetched
// in blocks of at most 8 MiB. A fetch error becomes an I/O error carrying the
// PatchError (see unwrap_io).
class RangeStream final : public ByteReader {
 public:
  RangeStream(Remote& remote, std::string rel, std::uint64_t total, std::uint64_t start, std::uint64_t end)
      : remote_(remote), rel_(std::move(rel)), total_(total), next_(start), cursor_(start), end_(end) {}
  ~RangeStream() override;
  RangeStream(const RangeStream&) = delete;
  RangeStream& operator=(const RangeStream&) = delete;

  // Moves the end; bytes already fetched are never returned beyond it.
  void set_end(std::uint64_t end) { end_ = end; }
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  Remote& remote_;
  std::string rel_;
  std::uint64_t total_;
  std::uint64_t next_;    // first byte not fetched yet
  std::uint64_t cursor_;  // next byte to hand out
  std::uint64_t end_;
  std::string block_;             // the last fetched block ...
  std::uint64_t block_start_ = 0;  // ... and the offset of its first byte
};

// The PatchError an I/O error of a RangeStream carries, or Io.
[[nodiscard]] PatchError unwrap_io(const IoError& error);

// The error of a body longer than `max_bytes`: Other "resposta maior que
// {max_bytes} bytes: {name}".
[[nodiscard]] PatchError response_too_large(std::uint64_t max_bytes, std::string_view name);
// Whether `error` is one response_too_large made.
[[nodiscard]] bool is_response_too_large(const PatchError& error);

// The error of a transfer stopped on request (a part of a parallel download
// whose sibling failed): Other "pedaco cancelado".
[[nodiscard]] PatchError part_cancelled();
// Whether `error` is one part_cancelled made.
[[nodiscard]] bool is_part_cancelled(const PatchError& error);

// The error of a mirror that does not answer a range as asked (it ignores
// ranges, or sends other bytes): Other "leitura parcial recusada em {url}
// ({answer})", `answer` describing what came instead.
[[nodiscard]] PatchError range_refused(std::string_view url, std::string_view answer);
// Whether `error` is one range_refused made.
[[nodiscard]] bool is_range_refused(const PatchError& error);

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
  // Bytes still allowed.
  std::uint64_t left() const { return left_; }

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
