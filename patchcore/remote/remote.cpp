/*
 * Supplies what downloads share: URL building, reuse of large string blocks, the side files next
 * to a destination, errors recognised by their text, and fallback versions of Remote operations.
 * The fallbacks reduce to fetch, fetch_to, fetch_to_sized or fetch_range. Body bytes flow from a
 * ByteReader through pump into a sink, with Take capping how many are read; stream_to_file joins
 * these to fill a temporary file and commits it last. The block pool is process-wide and guarded
 * by its mutex.
 */
#include "patchcore/remote/remote.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/remote/buffered_file.hpp"
#include "patchcore/remote/part_map.hpp"

namespace patchcore {
namespace {

constexpr std::size_t kPumpBuffer = 64 * 1024;
// The largest block a RangeStream holds.
constexpr std::uint64_t kRangeBlock = 8 * 1024 * 1024;

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr std::size_t kMinRecycledBlock = 1024 * 1024;
constexpr std::size_t kMaxSpareBlockBytes = 8 * 1024 * 1024;
// Fresh blocks get at least this capacity, so a spare fits any span.
constexpr std::size_t kFreshBlockCapacity = 4 * 1024 * 1024;

// spare_bytes is the sum of the capacities in spares, not of their lengths, and must change
// together with the list under the mutex.
struct BlockPool {
  std::mutex mutex;
  std::vector<std::string> spares;
  std::size_t spare_bytes = 0;
};

BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool;  // never destroyed: workers may recycle during exit
  return *pool;
}

}  // namespace

// Escapes byte by byte, so a UTF-8 character becomes several escapes: "a b/é" ends up as
// "a%20b/%C3%A9". Slashes stay as separators. A percent sign is escaped too, so rel must not be
// encoded beforehand.
std::string join_url(std::string_view base, std::string_view rel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(base);
  if (!url.ends_with('/')) url += '/';
  for (unsigned char c : rel) {
    if (c == '/' || is_unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

// Returns an empty string whose capacity, not its size, covers the request. Lengths under 1 MiB
// skip the pool and its lock and get a plain empty string.
std::string take_block(std::size_t length) {
  std::string block;
  if (length >= kMinRecycledBlock) {
    BlockPool& pool = block_pool();
    std::lock_guard lock(pool.mutex);
    // The smallest spare that holds `length`.
    auto best = pool.spares.end();
    for (auto it = pool.spares.begin(); it != pool.spares.end(); ++it) {
      if (it->capacity() >= length && (best == pool.spares.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != pool.spares.end()) {
      // The capacity must be subtracted before the move, which leaves the spare without its
      // buffer.
      pool.spare_bytes -= best->capacity();
      block = std::move(*best);
      pool.spares.erase(best);
      return block;
    }
  }
  if (length >= kMinRecycledBlock) block.reserve(std::max(length, kFreshBlockCapacity));
  return block;
}

void recycle_block(std::string block) {
  if (block.capacity() < kMinRecycledBlock) return;
  block.clear();
  BlockPool& pool = block_pool();
  std::lock_guard lock(pool.mutex);
  // A block that would take the pool over its limit is simply freed. Two spares of exactly 4 MiB
  // fill it.
  if (pool.spare_bytes + block.capacity() > kMaxSpareBlockBytes) return;
  pool.spare_bytes += block.capacity();
  pool.spares.push_back(std::move(block));
}

std::filesystem::path part_path(const std::filesystem::path& path) {
  auto text = path.native();
  text += ".part";
  return std::filesystem::path(std::move(text));
}

std::filesystem::path part_map_path(const std::filesystem::path& destination) {
  auto text = destination.native();
  text += ".part.map";
  return std::filesystem::path(std::move(text));
}

std::uint64_t partial_bytes(const std::filesystem::path& destination, std::uint64_t size) {
  std::error_code ec;
  // The record takes precedence because a parallel piece is laid out at full size from the start,
  // so its file length says nothing about how much arrived.
  if (std::filesystem::exists(std::filesystem::symlink_status(part_map_path(destination), ec))) {
    return PartMap::held(part_map_path(destination), size);
  }
  auto status = std::filesystem::symlink_status(part_path(destination), ec);
  if (ec || !std::filesystem::is_regular_file(status)) return 0;
  std::uint64_t held = std::filesystem::file_size(part_path(destination), ec);
  if (ec) return 0;
  // A size of 0 means unknown and leaves the count uncapped; with a size of 100, a 150-byte piece
  // counts as 100.
  return size > 0 ? std::min(held, size) : held;
}

void discard_partial(const std::filesystem::path& destination) {
  std::error_code ignored;
  std::filesystem::remove(part_map_path(destination), ignored);
  std::filesystem::remove(part_path(destination), ignored);
}

// The limit is checked after the whole body is in memory, so it bounds what the caller receives,
// not what is downloaded.
Result<std::string> Remote::fetch_limited(std::string_view rel, std::uint64_t max_bytes, const ProgressFn& progress) {
  std::string body = PC_TRY(fetch(rel, progress));
  if (body.size() > max_bytes) return std::unexpected(response_too_large(max_bytes, rel));
  return body;
}

// This version does not resume: it drops any earlier piece and fetches the file whole, so a
// success returns false. A size of 0 means unknown, and then max_bytes is the bound.
Result<bool> Remote::fetch_resumable(std::string_view rel, const std::filesystem::path& destination,
                                     std::uint64_t size, std::uint64_t max_bytes, const ProgressFn& progress) {
  discard_partial(destination);
  if (size > 0) {
    PC_TRY(fetch_to_sized(rel, destination, size, progress));
  } else {
    PC_TRY(fetch_to(rel, destination, max_bytes, progress));
  }
  return false;
}

RangeStream::~RangeStream() { recycle_block(std::move(block_)); }

// Serves reads from one block in memory and fetches the next when the cursor leaves it. A 20 MiB
// range is fetched as 8, 8 and 4 MiB. A read may return less than the buffer holds, since it stops
// at the block's end; 0 means the range is finished or the buffer is empty.
std::expected<std::size_t, IoError> RangeStream::read(std::span<char> buffer) {
  if (buffer.empty() || cursor_ >= end_) return 0;
  const std::uint64_t block_end = block_start_ + block_.size();
  if (cursor_ >= block_end || cursor_ < block_start_) {
    // Bytes the cursor has already passed are not fetched.
    next_ = std::max(next_, cursor_);
    if (next_ >= end_) return 0;
    const std::uint64_t length = std::min(end_ - next_, kRangeBlock);
    auto fetched = remote_.fetch_range(rel_, next_, length, total_);
    // The network error travels inside an IoError, the only error type a reader can return;
    // unwrap_io takes it out again. The block and its position stay as they were.
    if (!fetched) return std::unexpected(IoError::carrying(std::move(fetched.error())));
    recycle_block(std::exchange(block_, std::move(*fetched)));
    block_start_ = next_;
    next_ += length;
  }
  const std::uint64_t available = std::min(block_start_ + block_.size(), end_) - cursor_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, buffer.size()));
  std::memcpy(buffer.data(), block_.data() + (cursor_ - block_start_), n);
  cursor_ += n;
  return n;
}

// An error that did not start as a PatchError is wrapped as a plain I/O error instead.
PatchError unwrap_io(const IoError& error) {
  if (const PatchError* carried = error.carried()) return *carried;
  return PatchError(error);
}

namespace {
// is_response_too_large recognises the error by this prefix, so building and testing must share
// the constant.
constexpr std::string_view kTooLarge = "resposta maior que ";
}  // namespace

PatchError response_too_large(std::uint64_t max_bytes, std::string_view name) {
  return PatchError::other(std::string(kTooLarge) + std::to_string(max_bytes) + " bytes: " + std::string(name));
}

bool is_response_too_large(const PatchError& error) {
  return error.is(PatchError::Kind::Other) && error.detail().starts_with(kTooLarge);
}

void Remote::set_rate_limit(std::optional<std::uint32_t>) {}

void Remote::set_cancel(std::shared_ptr<const CancelToken>) {}

namespace {
constexpr std::string_view kCancelled = "pedaco cancelado";
constexpr std::string_view kRangeRefused = "leitura parcial recusada em ";
}  // namespace

PatchError part_cancelled() { return PatchError::other(std::string(kCancelled)); }

// Compares the whole text, as this message has no variable tail; the refused-range and too-large
// errors carry details and are matched by prefix.
bool is_part_cancelled(const PatchError& error) {
  return error.is(PatchError::Kind::Other) && error.detail() == kCancelled;
}

PatchError range_refused(std::string_view url, std::string_view answer) {
  return PatchError::other(std::string(kRangeRefused) + std::string(url) + " (" + std::string(answer) + ")");
}

bool is_range_refused(const PatchError& error) {
  return error.is(PatchError::Kind::Other) && error.detail().starts_with(kRangeRefused);
}

Result<void> Remote::stream_range(std::string_view rel, std::uint64_t start, std::uint64_t length,
                                  std::uint64_t total, const BodyConsumer& consume) {
  // Testing start first keeps total - start from wrapping, and subtracting avoids an overflow in
  // start + length. With a total of 100, a start of 90 and a length of 20 fail because 20 > 10.
  if (length == 0 || start > total || length > total - start) {
    return std::unexpected(PatchError::other("leitura fora de " + std::string(rel) + ": " + std::to_string(start) +
                                             "+" + std::to_string(length) + " de " + std::to_string(total)));
  }
  RangeStream stream(*this, std::string(rel), total, start, start + length);
  return consume(stream);
}

namespace {

// Fetches each queued body whole when its turn comes.
class SequentialQueue final : public FetchQueue {
 public:
  // Holds a reference, so the remote must outlive the queue.
  explicit SequentialQueue(Remote& remote) : remote_(remote) {}
  void push(std::string rel, std::uint64_t max_bytes) override { queued_.push_back({std::move(rel), max_bytes}); }
  // The queue must not be empty. The entry is removed before the fetch, so a failed one is not
  // tried again by the next pop.
  Result<void> pop(const ProgressFn& progress, const BodyConsumer& consume) override {
    const Queued next = std::move(queued_.front());
    queued_.pop_front();
    std::string body = PC_TRY(remote_.fetch(next.rel, progress));
    if (body.size() > next.max_bytes) {
      return std::unexpected(response_too_large(next.max_bytes, next.rel));
    }
    MemoryReader reader(body);
    return consume(reader);
  }
  std::size_t size() const override { return queued_.size(); }

 private:
  struct Queued {
    std::string rel;
    std::uint64_t max_bytes;
  };
  Remote& remote_;
  std::deque<Queued> queued_;
};

}  // namespace

std::unique_ptr<FetchQueue> Remote::open_queue() { return std::make_unique<SequentialQueue>(*this); }

// Runs until the reader returns 0 bytes. Progress is reported after the sink accepted a chunk, so
// refused bytes are not counted. The view given to the sink is valid only during that call,
// because the buffer is reused.
Result<void> pump(ByteReader& reader, const ChunkSink& sink, const ProgressFn& progress,
                  const ReadErrorMap& map_error) {
  std::vector<char> buffer(kPumpBuffer);
  while (true) {
    auto got = reader.read(buffer);
    if (!got) {
      // An interrupted read is no failure and is simply repeated.
      if (got.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(map_error(got.error()));
    }
    if (*got == 0) return {};
    PC_TRY(sink(std::string_view(buffer.data(), *got)));
    if (progress) progress(*got);
  }
}

std::expected<std::size_t, IoError> Take::read(std::span<char> buffer) {
  if (left_ == 0) return 0;
  auto got = inner_.read(buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_))));
  // Only bytes really delivered use up the allowance; a failed read leaves it unchanged. Once it
  // is spent, the reader looks finished even if the inner one has more.
  if (got) left_ -= *got;
  return got;
}

// The destination is touched only by the final commit, after the whole body was accepted. An
// unlimited max_bytes is passed on as it is, since adding 1 would wrap to 0 and read nothing.
Result<void> stream_to_file(ByteReader& reader, const std::filesystem::path& destination, std::uint64_t max_bytes,
                            std::string_view name, const ProgressFn& progress, const ReadErrorMap& map_error) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(PatchError(ec));
  }
  TempFile part = PC_TRY(TempFile::create_at(part_path(destination)));
  BufferedFile file(part.fd());
  // One byte beyond the limit tells a longer body from one of exactly that size.
  Take bounded(reader, max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1);
  std::uint64_t total = 0;
  PC_TRY(pump(bounded, [&](std::string_view chunk) -> Result<void> {
    total += chunk.size();
    // Checked before the write: with a limit of 100, a longer body yields 101 bytes and fails
    // here, and the chunk that crosses the limit is not written.
    if (total > max_bytes) {
      return std::unexpected(response_too_large(max_bytes, name));
    }
    PC_TRY(file.write(chunk));
    return {};
  }, progress, map_error));
  // Bytes still in the buffer must reach the file before the commit, or it would lack its tail.
  PC_TRY(file.flush());
  // A download lands in the engine's staging folder; whoever moves it into the
  // game flushes first.
  PC_TRY(part.commit(destination, CommitFlush::None));
  return {};
}

}  // namespace patchcore
