// Parallel ranged download of one large file into a preallocated ".part" file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "patchcore/pool.hpp"
#include "patchcore/remote/buffered_file.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/remote/part_map.hpp"

namespace patchcore {
namespace {

struct PartProgress {
  std::uint64_t bytes;
};
struct PartDone {
  Result<void> result;
};
using Msg = std::variant<PartProgress, PartDone>;

// An unbounded multi-producer channel; receive() ends once every sender is gone
// and the queue is drained.
class Channel {
 public:
  explicit Channel(std::size_t senders) : senders_(senders) {}

  void send(Msg msg) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = queue_.empty();
      queue_.push_back(std::move(msg));
    }
    // The receiver only sleeps on an empty queue: waking it for every chunk
    // would cost a system call per 64 KiB.
    if (was_empty) ready_.notify_one();
  }

  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_one();
  }

  std::optional<Msg> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    Msg msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Msg> queue_;
  std::size_t senders_;
};

std::unexpected<PatchError> io_failure(int err) { return std::unexpected(PatchError(IoError::from_errno(err))); }

Result<void> preallocate(const std::filesystem::path& part, std::uint64_t size) {
  auto created = create_fresh(part);
  if (!created) return std::unexpected(PatchError(created.error()));
  UniqueFd fd = std::move(*created);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return io_failure(errno);
  PC_TRY(fd.close());
  return {};
}

// Makes `part` exactly `size` bytes long, keeping what it holds.
Result<void> extend(const std::filesystem::path& part, std::uint64_t size) {
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return io_failure(errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return io_failure(errno);
  PC_TRY(fd.close());
  return {};
}

// Regular-file size of `path` without following a link; nothing otherwise.
std::optional<std::uint64_t> plain_size(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// What each part of `plan` already holds from an earlier call: its record, or
// for a piece written as one stream (no record) the prefix it covers.
std::vector<std::uint64_t> earlier_parts(const std::filesystem::path& destination, std::uint64_t size,
                                         std::uint32_t parts,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& plan) {
  std::vector<std::uint64_t> done(plan.size(), 0);
  auto held = plain_size(part_path(destination));
  if (!held) return done;
  if (plain_size(part_map_path(destination))) {
    auto recorded = PartMap::read(part_map_path(destination), size, parts);
    if (recorded && *held == size) return *recorded;
    return done;
  }
  if (*held > size) return done;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto [start, length] = plan[i];
    done[i] = *held > start ? std::min(length, *held - start) : 0;
  }
  return done;
}

// Continues (or starts) a download as one stream into part_path(destination):
// asks for the bytes after what the piece holds, takes a whole body from a
// mirror that ignores the range, and renames the piece when complete. A retry
// after a broken transfer continues the same way. The piece stays on failure.
// Returns whether the result joins bytes of more than one response.
Result<bool> resume_stream(HttpRemote& remote, std::string_view rel, const std::filesystem::path& destination,
                           std::uint64_t size, std::uint64_t max_bytes, const ProgressFn& progress) {
  // A known size bounds the file exactly; otherwise the caller's limit does.
  const std::uint64_t limit = size > 0 ? size : max_bytes;
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(PatchError(ec));
  }
  const auto part = part_path(destination);
  if (plain_size(part_map_path(destination))) discard_partial(destination);  // a parallel piece, not a prefix
  std::uint64_t held = plain_size(part).value_or(0);
  if (held > limit) {
    discard_partial(destination);
    held = 0;
  }
  if (held > 0 && progress) progress(held);
  // Bytes the piece holds now (written to the file, not only buffered).
  std::uint64_t piece = held;
  bool whole = false;
  bool joined = false;
  auto consume = [&](ByteReader& body, const ProgressFn& report) -> Result<void> {
    if (whole) piece = 0;
    joined |= piece > 0;
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return io_failure(errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(piece)) != 0 ||
        ::lseek(fd.get(), static_cast<off_t>(piece), SEEK_SET) < 0) {
      return io_failure(errno);
    }
    BufferedFile file(fd.get());
    // One byte past the limit is enough to know the body is too long.
    Take bounded(body, limit == UINT64_MAX ? limit : limit - piece + 1);
    std::uint64_t buffered = 0;
    auto pumped = pump(bounded, [&](std::string_view bytes) -> Result<void> {
      if (bytes.size() > limit - piece - buffered) {
        return std::unexpected(response_too_large(limit, rel));
      }
      PC_TRY(file.write(bytes));
      buffered += bytes.size();
      return {};
    }, report, net_err);
    // Every byte that arrived stays in the piece, also when the transfer
    // broke; a retry continues after it.
    PC_TRY(file.flush());
    piece += buffered;
    PC_TRY(pumped);
    PC_TRY(fd.close());
    return {};
  };
  const HttpRemote::ByteRange range{.start = held, .end = 0, .total = size};
  auto got = remote.get_range_until(rel, range, nullptr, progress, consume, &whole, nullptr,
                                    [&] { return piece; });
  if (!got) {
    // A body longer than the file can be is never kept for later.
    if (is_response_too_large(got.error())) {
      discard_partial(destination);
    }
    return std::unexpected(std::move(got).error());
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) return io_failure(errno);
  return joined;
}

}  // namespace

Result<void> HttpRemote::fetch_parts(std::string_view rel, const std::filesystem::path& destination,
                                     std::uint64_t size, std::uint32_t parts, const ProgressFn& progress,
                                     bool* reused) {
  const bool resumable = reused != nullptr;
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(PatchError(ec));
  }
  const auto part_file = part_path(destination);

  const std::uint64_t chunk = (size + parts - 1) / parts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;  // start, length
  for (std::uint64_t start = 0; start < size; start += chunk) plan.emplace_back(start, std::min(chunk, size - start));

  std::vector<std::uint64_t> done(plan.size(), 0);
  std::optional<PartMap> map;
  if (resumable) {
    done = earlier_parts(destination, size, parts, plan);
    auto made = PartMap::create(part_map_path(destination), size, done);
    if (!made) {
      discard_partial(destination);
      return std::unexpected(std::move(made).error());
    }
    map = std::move(*made);
  }
  bool earlier = false;
  for (std::uint64_t d : done) earlier |= d > 0;
  if (reused) *reused = earlier;
  if (auto made = earlier ? extend(part_file, size) : preallocate(part_file, size); !made) {
    discard_partial(destination);
    return made;
  }
  std::uint64_t reported = 0;
  for (std::uint64_t d : done) reported += d;
  if (reported > 0 && progress) progress(reported);

  Channel channel(plan.size());
  std::atomic<bool> cancel{false};
  // Whether some part was continued after a cut: the file then joins bytes of
  // two responses, like a piece of an earlier call.
  std::atomic<bool> continued{false};
  auto run_part = [&](std::size_t index) -> Result<void> {
    const std::uint64_t start = plan[index].first + done[index];
    const std::uint64_t length = plan[index].second - done[index];
    if (length == 0) return {};
    UniqueFd fd(::open(part_file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return io_failure(errno);
    const ByteRange range{.start = start, .end = start + length - 1, .total = size};
    const ProgressFn to_channel = [&](std::uint64_t n) { channel.send(PartProgress{n}); };
    // Bytes of the range written so far. In a resumable download a retry after
    // a cut asks only for the rest; otherwise it repeats the whole range.
    std::uint64_t written = 0;
    auto consume = [&](ByteReader& body, const ProgressFn& report) -> Result<void> {
      if (!resumable) written = 0;
      if (written > 0) continued.store(true);
      if (::lseek(fd.get(), static_cast<off_t>(start + written), SEEK_SET) < 0) return io_failure(errno);
      BufferedFile file(fd.get());
      std::uint64_t buffered = 0;
      Take limited(body, length - written);
      auto pumped = pump(limited, [&](std::string_view bytes) -> Result<void> {
        if (cancel.load()) return std::unexpected(part_cancelled());
        PC_TRY(file.write(bytes));
        buffered += bytes.size();
        if (map) {
          // The record never runs ahead of the bytes in the file.
          PC_TRY(file.flush());
          PC_TRY(map->update(index, done[index] + written + buffered));
        }
        return {};
      }, report, net_err);
      PC_TRY(file.flush());
      written += buffered;
      PC_TRY(pumped);
      if (written != length) {
        return std::unexpected(PatchError::network("leitura parcial incompleta: " + std::string(rel)));
      }
      return {};
    };
    NextStart next;
    if (resumable) next = [&] { return start + written; };
    return get_range_until(rel, range, &cancel, to_channel, consume, nullptr, nullptr, next);
  };

  std::vector<std::thread> threads;
  threads.reserve(plan.size());
  std::optional<PatchError> spawn_error;
  for (std::size_t index = 0; index < plan.size(); ++index) {
    if (spawn_error) {
      channel.drop_sender();  // this part never runs
      continue;
    }
    auto thread = spawn_thread([&, index] {
      auto result = run_part(index);
      if (!result) cancel.store(true);
      channel.send(PartDone{std::move(result)});
      channel.drop_sender();
    });
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      // The parts already running stop at their next chunk.
      cancel.store(true);
      spawn_error = std::move(thread.error());
      channel.drop_sender();
    }
  }

  std::optional<PatchError> first_error;
  while (auto msg = channel.receive()) {
    if (auto* step = std::get_if<PartProgress>(&*msg)) {
      reported += step->bytes;
      if (progress) progress(step->bytes);
    } else if (auto& done_msg = std::get<PartDone>(*msg).result; !done_msg) {
      if (!first_error || is_part_cancelled(*first_error)) first_error = std::move(done_msg.error());
    }
  }
  for (auto& thread : threads) thread.join();
  if (spawn_error) first_error = std::move(spawn_error);

  Result<void> result;
  if (first_error) {
    result = std::unexpected(std::move(*first_error));
  } else if (::rename(part_file.c_str(), destination.c_str()) != 0) {
    result = io_failure(errno);
  }
  const bool ranges_ignored = !result && is_range_refused(result.error());
  if (result) {
    if (reused && continued.load()) *reused = true;
    std::filesystem::remove(part_map_path(destination), ec);
  } else if (!resumable || ranges_ignored) {
    // A resumable piece survives a failure for the next try; one that this
    // mirror cannot continue does not.
    discard_partial(destination);
  }

  if (ranges_ignored) {
    // The server ignores ranges: one plain stream, reporting only bytes beyond
    // what the parts already reported.
    std::uint64_t high = reported;
    std::uint64_t seen = 0;
    const ProgressFn beyond = [&](std::uint64_t n) {
      seen += n;
      if (seen > high) {
        if (progress) progress(seen - high);
        high = seen;
      }
    };
    if (resumable) {
      *reused = false;
      PC_TRY(resume_stream(*this, rel, destination, size, size, beyond));
      return {};
    }
    return fetch_to(rel, destination, size, beyond);
  }
  return result;
}

Result<bool> HttpRemote::fetch_resumable(std::string_view rel, const std::filesystem::path& destination,
                                         std::uint64_t size, std::uint64_t max_bytes, const ProgressFn& progress) {
  const std::uint32_t parts = size > 0 && parallel_ ? part_count(size) : 1;
  if (parts > 1) {
    bool reused = false;
    PC_TRY(fetch_parts(rel, destination, size, parts, progress, &reused));
    return reused;
  }
  return resume_stream(*this, rel, destination, size, max_bytes, progress);
}

}  // namespace patchcore
