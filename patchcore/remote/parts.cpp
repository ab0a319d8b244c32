#include "patchcore/remote/parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "patchcore/channel.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/thread.hpp"
#include "patchcore/remote/buffered_file.hpp"
#include "patchcore/remote/part_map.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;

Result<void> make_parent(const fs::path& destination) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(PatchError(ec));
  }
  return {};
}

Result<void> preallocate(const fs::path& part, std::uint64_t size) {
  auto created = create_fresh(part);
  if (!created) return std::unexpected(PatchError(created.error()));
  UniqueFd fd = std::move(*created);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return errno_error(errno);
  PC_TRY(fd.close());
  return {};
}

// Makes `part` exactly `size` bytes long, keeping what it holds.
Result<void> extend(const fs::path& part, std::uint64_t size) {
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return errno_error(errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return errno_error(errno);
  PC_TRY(fd.close());
  return {};
}

// Regular-file size of `path` without following a link; nothing otherwise.
std::optional<std::uint64_t> plain_size(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// One range of a parallel download.
struct Part {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // Bytes at the range's start that an earlier call already wrote.
  std::uint64_t done = 0;
};

// What the thread of a part tells the calling thread.
struct PartEvent {
  struct Bytes {
    std::uint64_t count;  // a delta
  };
  struct Done {
    Result<void> result;
  };
  std::variant<Bytes, Done> value;
};
using PartChannel = Channel<PartEvent>;

// The ranges of a download of `size` bytes in `parts` parts, nothing done yet.
std::vector<Part> plan_parts(std::uint64_t size, std::uint32_t parts) {
  std::vector<Part> plan;
  std::uint64_t start = 0;
  for (std::uint64_t length : part_lengths(size, parts)) {
    plan.push_back({.start = start, .length = length});
    start += length;
  }
  return plan;
}

// Fills in what each part of `plan` already holds from an earlier call: its
// record, or for a piece written as one stream (no record) the prefix it covers.
void find_earlier_parts(const fs::path& destination, std::uint64_t size, std::uint32_t parts,
                        std::vector<Part>& plan) {
  auto held = plain_size(part_path(destination));
  if (!held) return;
  if (plain_size(part_map_path(destination))) {
    auto recorded = PartMap::read(part_map_path(destination), size, parts);
    if (!recorded || *held != size) return;
    for (std::size_t i = 0; i < plan.size(); ++i) plan[i].done = (*recorded)[i];
    return;
  }
  if (*held > size) return;
  for (Part& part : plan) part.done = *held > part.start ? std::min(part.length, *held - part.start) : 0;
}

std::uint64_t done_bytes(const std::vector<Part>& plan) {
  std::uint64_t sum = 0;
  for (const Part& part : plan) sum += part.done;
  return sum;
}

// Lays out the ".part" file of a parallel download: for a resumable one the
// earlier parts are found and a fresh record of them is written to `map`.
// Nothing is left behind on failure.
Result<void> prepare_piece(const fs::path& destination, std::uint64_t size, std::uint32_t parts,
                           Resumable resumable, std::vector<Part>& plan, std::optional<PartMap>& map) {
  if (resumable == Resumable::Yes) {
    find_earlier_parts(destination, size, parts, plan);
    std::vector<std::uint64_t> done;
    for (const Part& part : plan) done.push_back(part.done);
    auto made = PartMap::create(part_map_path(destination), size, done);
    if (!made) {
      discard_partial(destination);
      return std::unexpected(std::move(made).error());
    }
    map = std::move(*made);
  }
  const fs::path piece = part_path(destination);
  if (auto laid_out = done_bytes(plan) > 0 ? extend(piece, size) : preallocate(piece, size); !laid_out) {
    discard_partial(destination);
    return laid_out;
  }
  return {};
}

// What the threads of one parallel download share.
struct PartsRun {
  RequestLoop& loop;
  std::string_view rel;
  fs::path piece;
  std::uint64_t size;
  // Set: the download is resumable and each part's progress is recorded.
  const std::optional<PartMap>& map;
  // Set when a part failed: the others stop at their next chunk.
  std::atomic<bool> cancel{false};
  // Whether some part was continued after a cut: the file then joins bytes of
  // two responses, like a piece of an earlier call.
  std::atomic<bool> continued{false};
};

// Downloads what `part` (number `index`) still lacks into the piece, reporting
// its bytes to `sender`.
Result<void> run_part(PartsRun& run, const Part& part, std::size_t index, const PartChannel::Sender& sender) {
  const bool resumable = run.map.has_value();
  const std::uint64_t start = part.start + part.done;
  const std::uint64_t length = part.length - part.done;
  if (length == 0) return {};
  UniqueFd fd(::open(run.piece.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno_error(errno);
  const ProgressFn to_channel = [&](std::uint64_t n) { sender.send({PartEvent::Bytes{n}}); };
  // Bytes of the range written so far. In a resumable download a retry after
  // a cut asks only for the rest; otherwise it repeats the whole range.
  std::uint64_t written = 0;
  auto consume = [&](const Answer& answer) -> Result<void> {
    if (!resumable) written = 0;
    if (written > 0) run.continued.store(true);
    if (::lseek(fd.get(), static_cast<off_t>(start + written), SEEK_SET) < 0) return errno_error(errno);
    BufferedFile file(fd.get());
    std::uint64_t buffered = 0;
    Take limited(answer.body, length - written);
    auto pumped = pump(limited, [&](std::string_view bytes) -> Result<void> {
      if (run.cancel.load()) return std::unexpected(part_cancelled());
      PC_TRY(file.write(bytes));
      buffered += bytes.size();
      if (run.map) {
        // The record never runs ahead of the bytes in the file.
        PC_TRY(file.flush());
        PC_TRY(run.map->update(index, part.done + written + buffered));
      }
      return {};
    }, answer.progress, net_err);
    PC_TRY(file.flush());
    written += buffered;
    PC_TRY(pumped);
    if (written != length) {
      return std::unexpected(PatchError::network("leitura parcial incompleta: " + std::string(run.rel)));
    }
    return {};
  };
  Request request{.range = ByteRange{.start = start, .end = start + length - 1, .total = run.size},
                  .cancel = &run.cancel};
  if (resumable) request.next_start = [&] { return start + written; };
  return run.loop.run(run.rel, request, to_channel, consume);
}

// Starts one thread per part. When one cannot be started, the parts already
// running are cancelled and its error is returned after they were joined.
struct StartedParts {
  std::vector<std::jthread> threads;
  std::optional<PatchError> spawn_error;
};

StartedParts start_parts(PartsRun& run, const std::vector<Part>& plan, PartChannel& channel) {
  StartedParts started;
  started.threads.reserve(plan.size());
  // Each part's sender closes with its thread, or here for a part that never runs.
  std::vector<PartChannel::Sender> senders;
  for (std::size_t index = 0; index < plan.size(); ++index) senders.emplace_back(channel);
  for (std::size_t index = 0; index < plan.size() && !started.spawn_error; ++index) {
    auto thread = spawn_thread([&run, &plan, index, sender = std::move(senders[index])]() mutable {
      auto result = run_part(run, plan[index], index, sender);
      if (!result) run.cancel.store(true);
      sender.send({PartEvent::Done{std::move(result)}});
      sender.drop();
    });
    if (thread) {
      started.threads.push_back(std::move(*thread));
    } else {
      // The parts already running stop at their next chunk.
      run.cancel.store(true);
      started.spawn_error = std::move(thread.error());
    }
  }
  return started;
}

// Passes the parts' bytes on to `progress` on this thread until every part is
// done, counting them into `reported`. Returns the first failure, a
// cancelled part's only when no part failed for a reason of its own.
std::optional<PatchError> collect_parts(PartChannel& channel, const ProgressFn& progress, std::uint64_t& reported) {
  std::optional<PatchError> first_error;
  while (auto event = channel.receive()) {
    if (auto* bytes = std::get_if<PartEvent::Bytes>(&event->value)) {
      reported += bytes->count;
      if (progress) progress(bytes->count);
    } else if (auto& result = std::get<PartEvent::Done>(event->value).result; !result) {
      if (!first_error || is_part_cancelled(*first_error)) first_error = std::move(result.error());
    }
  }
  return first_error;
}

// The download of a mirror that ignores ranges: one plain stream, reporting
// only bytes beyond the `reported` ones the parts already reported.
Result<PartsOutcome> fall_back_to_stream(RequestLoop& loop, std::string_view rel, const fs::path& destination,
                                         std::uint64_t size, const ProgressFn& progress, Resumable resumable,
                                         std::uint64_t reported) {
  std::uint64_t high = reported;
  std::uint64_t seen = 0;
  const ProgressFn beyond = [&](std::uint64_t n) {
    seen += n;
    if (seen > high) {
      if (progress) progress(seen - high);
      high = seen;
    }
  };
  if (resumable == Resumable::Yes) {
    PC_TRY(resume_stream(loop, rel, destination, size, size, beyond));
    return PartsOutcome{.reused = false};
  }
  PC_TRY(fetch_whole_to(loop, rel, destination, size, beyond));
  return PartsOutcome{};
}

}  // namespace

Result<void> fetch_whole_to(RequestLoop& loop, std::string_view rel_text, const fs::path& destination,
                            std::uint64_t max_bytes, const ProgressFn& progress) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  return loop.run(rel.text, {}, progress, [&](const Answer& answer) {
    return stream_to_file(answer.body, destination, max_bytes, rel.text, answer.progress, net_err);
  });
}

Result<bool> resume_stream(RequestLoop& loop, std::string_view rel, const fs::path& destination, std::uint64_t size,
                           std::uint64_t max_bytes, const ProgressFn& progress) {
  // A known size bounds the file exactly; otherwise the caller's limit does.
  const std::uint64_t limit = size > 0 ? size : max_bytes;
  PC_TRY(make_parent(destination));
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
  bool joined = false;
  auto consume = [&](const Answer& answer) -> Result<void> {
    // A whole body starts the piece again; a continued one goes on after it.
    piece = answer.offset;
    joined |= piece > 0;
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return errno_error(errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(piece)) != 0 ||
        ::lseek(fd.get(), static_cast<off_t>(piece), SEEK_SET) < 0) {
      return errno_error(errno);
    }
    BufferedFile file(fd.get());
    // One byte past the limit is enough to know the body is too long.
    Take bounded(answer.body, limit == UINT64_MAX ? limit : limit - piece + 1);
    std::uint64_t buffered = 0;
    auto pumped = pump(bounded, [&](std::string_view bytes) -> Result<void> {
      if (bytes.size() > limit - piece - buffered) {
        return std::unexpected(response_too_large(limit, rel));
      }
      PC_TRY(file.write(bytes));
      buffered += bytes.size();
      return {};
    }, answer.progress, net_err);
    // Every byte that arrived stays in the piece, also when the transfer
    // broke; a retry continues after it.
    PC_TRY(file.flush());
    piece += buffered;
    PC_TRY(pumped);
    PC_TRY(fd.close());
    return {};
  };
  const Request request{.range = ByteRange{.start = held, .end = 0, .total = size},
                        .to_end = true,
                        .next_start = [&] { return piece; }};
  auto got = loop.run(rel, request, progress, consume);
  if (!got) {
    // A body longer than the file can be is never kept for later.
    if (is_response_too_large(got.error())) {
      discard_partial(destination);
    }
    return std::unexpected(std::move(got).error());
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) return errno_error(errno);
  return joined;
}

Result<PartsOutcome> fetch_parts(RequestLoop& loop, std::string_view rel, const fs::path& destination,
                                 std::uint64_t size, std::uint32_t parts, const ProgressFn& progress,
                                 Resumable resumable) {
  PC_TRY(make_parent(destination));
  std::vector<Part> plan = plan_parts(size, parts);
  std::optional<PartMap> map;
  PC_TRY(prepare_piece(destination, size, parts, resumable, plan, map));
  PartsOutcome outcome{.reused = done_bytes(plan) > 0};
  std::uint64_t reported = done_bytes(plan);
  if (reported > 0 && progress) progress(reported);

  PartChannel channel;
  PartsRun run{.loop = loop, .rel = rel, .piece = part_path(destination), .size = size, .map = map};
  StartedParts started = start_parts(run, plan, channel);
  std::optional<PatchError> first_error = collect_parts(channel, progress, reported);
  for (auto& thread : started.threads) thread.join();
  if (started.spawn_error) first_error = std::move(started.spawn_error);

  Result<void> result;
  if (first_error) {
    result = std::unexpected(std::move(*first_error));
  } else if (::rename(run.piece.c_str(), destination.c_str()) != 0) {
    result = errno_error(errno);
  }
  const bool ranges_ignored = !result && is_range_refused(result.error());
  if (result) {
    outcome.reused |= run.continued.load();
    std::error_code ec;
    fs::remove(part_map_path(destination), ec);
    return outcome;
  }
  if (resumable == Resumable::No || ranges_ignored) {
    // A resumable piece survives a failure for the next try; one that this
    // mirror cannot continue does not.
    discard_partial(destination);
  }
  if (ranges_ignored) return fall_back_to_stream(loop, rel, destination, size, progress, resumable, reported);
  return std::unexpected(std::move(result).error());
}

}  // namespace patchcore
