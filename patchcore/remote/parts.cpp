// Parallel ranged download of one large file into a preallocated ".part" file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "patchcore/pool.hpp"
#include "patchcore/remote/buffered_file.hpp"
#include "patchcore/remote/http.hpp"

namespace patchcore {
namespace {

constexpr std::string_view kCancelled = "pedaco cancelado";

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

bool is_cancellation(const PatchError& error) {
  return error.is(PatchError::Kind::Other) && error.detail() == kCancelled;
}

std::unexpected<PatchError> io_failure(int err) { return std::unexpected(PatchError(IoError::from_errno(err))); }

Result<void> preallocate(const std::filesystem::path& part, std::uint64_t size) {
  auto created = create_fresh(part);
  if (!created) return std::unexpected(PatchError(created.error()));
  UniqueFd fd = std::move(*created);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return io_failure(errno);
  PC_TRY(fd.close());
  return {};
}

}  // namespace

Result<void> HttpRemote::fetch_parts(std::string_view rel, const std::filesystem::path& destination,
                                     std::uint64_t size, std::uint32_t parts, const ProgressFn& progress) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(PatchError(ec));
  }
  const auto part_file = part_path(destination);
  if (auto made = preallocate(part_file, size); !made) {
    std::filesystem::remove(part_file, ec);
    return made;
  }

  const std::uint64_t chunk = (size + parts - 1) / parts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;  // start, length
  for (std::uint64_t start = 0; start < size; start += chunk) plan.emplace_back(start, std::min(chunk, size - start));

  Channel channel(plan.size());
  std::atomic<bool> cancel{false};
  auto run_part = [&](std::uint64_t start, std::uint64_t length) -> Result<void> {
    UniqueFd fd(::open(part_file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return io_failure(errno);
    const ByteRange range{.start = start, .end = start + length - 1, .total = size};
    const ProgressFn to_channel = [&](std::uint64_t n) { channel.send(PartProgress{n}); };
    return get_range_until(rel, range, &cancel, to_channel, [&](ByteReader& body, const ProgressFn& report) -> Result<void> {
      if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        return io_failure(errno);
      }
      BufferedFile file(fd.get());
      std::uint64_t written = 0;
      Take limited(body, length);
      PC_TRY(pump(limited, [&](std::string_view bytes) -> Result<void> {
        if (cancel.load()) return std::unexpected(PatchError::other(std::string(kCancelled)));
        written += bytes.size();
        PC_TRY(file.write(bytes));
        return {};
      }, report, net_err));
      PC_TRY(file.flush());
      if (written != length) {
        return std::unexpected(PatchError::network("leitura parcial incompleta: " + std::string(rel)));
      }
      return {};
    });
  };

  std::vector<std::thread> threads;
  threads.reserve(plan.size());
  std::optional<PatchError> spawn_error;
  for (auto [start, length] : plan) {
    if (spawn_error) {
      channel.drop_sender();  // this part never runs
      continue;
    }
    auto thread = spawn_thread([&, start, length] {
      auto result = run_part(start, length);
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

  std::uint64_t reported = 0;
  std::optional<PatchError> first_error;
  while (auto msg = channel.receive()) {
    if (auto* step = std::get_if<PartProgress>(&*msg)) {
      reported += step->bytes;
      if (progress) progress(step->bytes);
    } else if (auto& done = std::get<PartDone>(*msg).result; !done) {
      if (!first_error || is_cancellation(*first_error)) first_error = std::move(done.error());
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
  if (!result) std::filesystem::remove(part_file, ec);

  if (!result && result.error().is(PatchError::Kind::Other) &&
      result.error().detail().starts_with("leitura parcial recusada")) {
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
    return fetch_to(rel, destination, size, beyond);
  }
  return result;
}

}  // namespace patchcore
