#include "patchcore/update/download.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <exception>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "patchcore/fullzip.hpp"
#include "patchcore/objects.hpp"
#include "patchcore/release.hpp"
#include "patchcore/thread.hpp"

namespace patchcore {

namespace fs = std::filesystem;

std::vector<Job> build_jobs(const std::vector<FetchItem>& files, const fs::path& dest_dir, const Cache& cache,
                            const Index* full_index, const ResumeStore* store) {
  std::vector<Job> jobs;
  jobs.reserve(files.size());
  if (store && !store->prepare()) store = nullptr;
  // Two jobs with the same content would write the same resume file at once:
  // only the first one downloads there.
  std::unordered_set<std::string> resumable;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FetchItem& item = files[i];
    bool from_zip = false;
    if (full_index) {
      auto it = full_index->by_path.find(item.rel.text);
      from_zip = it != full_index->by_path.end() && it->second.same_content(item.entry);
    }
    Job job{.dest = dest_dir / item.rel.path,
            .tmp = cache.run_download / (std::to_string(i) + ".gz"),
            .rel = &item.rel,
            .entry = &item.entry,
            .from_zip = from_zip,
            .store = store};
    if (store && !from_zip && resumable.insert(item.entry.sha256).second) job.resumable = true;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<Work> build_work(const std::vector<Job>& jobs, const RemoteZip* zip, const DeltaSet* deltas) {
  std::vector<Work> work;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> windows;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (jobs[j].delta) {
      // Assembled once its chunks are in; with none to download, at once.
      if (jobs[j].delta->file->fetches.empty()) work.push_back({Work::One{j}});
      continue;
    }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    if (zip && jobs[j].from_zip) window = zip->span(jobs[j].rel->text);
    if (window && window->second - window->first <= kMaxSpanBytes) {
      windows.emplace_back(window->first, window->second, j);
    } else {
      work.push_back({Work::One{j}});
    }
  }
  if (deltas) {
    for (const ChunkFetch& fetch : deltas->fetches) {
      Work::Chunk chunk{&fetch, {}};
      for (std::size_t f : fetch.files) chunk.jobs.push_back(deltas->files[f].item);
      work.push_back({std::move(chunk)});
    }
  }
  std::sort(windows.begin(), windows.end());
  auto gap = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  for (const auto& [s, e, j] : windows) {
    auto* last = work.empty() ? nullptr : std::get_if<Work::Span>(&work.back().value);
    if (last && gap(e, last->start) <= kMaxSpanBytes && gap(s, last->end) <= kMaxSpanGap) {
      last->end = std::max(last->end, e);
      last->jobs.push_back(j);
    } else {
      work.push_back({Work::Span{{j}, s, e}});
    }
  }
  return work;
}

void attach_deltas(std::vector<Job>& jobs, const DeltaSet& deltas, const ChunkPlace& place) {
  if (deltas.files.empty()) return;
  auto claims = std::make_shared<ChunkClaims>(deltas, place.store);
  for (const DeltaFile& file : deltas.files) {
    Job& job = jobs[file.item];
    job.delta = std::make_shared<DeltaJob>();
    job.delta->set = &deltas;
    job.delta->file = &file;
    job.delta->place = place;
    job.delta->claims = claims;
    job.delta->waiting = file.fetches.size();
    job.cost = file.cost;
  }
}

namespace {

// Objects up to this size are inflated and checked as they arrive, their
// requests sent ahead on the worker's connection. A larger one goes through
// the resume area, so an interrupted run keeps what it received of it.
constexpr std::uint64_t kStreamedObjectMax = 512 * 1024;

// The job of `work` when it is an object download that streams.
std::optional<std::size_t> streamed_job(const std::vector<Job>& jobs, const Work& work) {
  const auto* one = std::get_if<Work::One>(&work.value);
  if (!one) return std::nullopt;
  const Job& job = jobs[one->job];
  if (job.delta || job.from_zip || job.entry->size > kStreamedObjectMax) return std::nullopt;
  if (job.resumable && job.store->may_hold(job.entry->sha256)) {
    // A piece an earlier run left is continued instead.
    std::error_code ec;
    const fs::path piece = job.store->object(job.entry->sha256);
    if (fs::exists(fs::symlink_status(piece, ec)) || partial_bytes(piece, 0) > 0) return std::nullopt;
  }
  return one->job;
}

// Received bytes travel to the calling thread in batches of at least this
// many: an event per received block woke that thread tens of thousands of
// times per install. A job's Done event reports what is left of it.
constexpr std::uint64_t kProgressBatch = 256 * 1024;

ByteProgress bytes_to(const EventChannel::Sender& sender, std::size_t job) {
  return [&sender, job, pending = std::uint64_t{0}](std::uint64_t n) mutable {
    pending += n;
    if (pending < kProgressBatch) return;
    sender.send({WorkerEvent::Bytes{job, pending}});
    pending = 0;
  };
}

// Decodes the downloaded object at `object` into the destination of `job`.
Result<void> decode_object(const Job& job, const fs::path& object) {
  auto reader = FdReader::open(object);
  if (!reader) return std::unexpected(PatchError(reader.error()));
  return read_object_from(*reader, job.dest, *job.entry, job.flush);
}

// Fetches and decodes one object into `object` (job.tmp, or its place in the
// resume area with `resumable`). A download continued from an earlier run
// whose result does not decode to the right content is discarded and fetched
// whole once more: the piece may have come from a file that changed since.
Result<void> fetch_object(Remote& remote, const Job& job, const fs::path& object, bool resumable,
                          const ByteProgress& progress) {
  const std::string rel = object_rel(job.entry->sha256);
  const std::uint64_t max_bytes = max_object_bytes(job.entry->size);
  if (!resumable) {
    PC_TRY(remote.fetch_to(rel, object, max_bytes, progress));
    return decode_object(job, object);
  }
  // An object an earlier run finished downloading but never decoded.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(object, ec))) {
    if (decode_object(job, object)) return {};
    fs::remove(object, ec);
  }
  bool reused = PC_TRY(remote.fetch_resumable(rel, object, 0, max_bytes, progress));
  auto decoded = decode_object(job, object);
  if (!decoded && reused && (decoded.error().is(PatchError::Kind::HashMismatch) || decoded.error().is(PatchError::Kind::Io))) {
    std::error_code ignored;
    fs::remove(object, ignored);
    PC_TRY(remote.fetch_resumable(rel, object, 0, max_bytes, progress));
    decoded = decode_object(job, object);
  }
  if (!decoded && decoded.error().is(PatchError::Kind::HashMismatch)) {
    std::error_code ignored;
    fs::remove(object, ignored);  // a wrong object is never kept for later
  }
  return decoded;
}

// Obtains the job's file whole: from the resume area, the full package or the
// object store.
Result<void> run_whole(Remote& remote, const RemoteZip* zip, const Job& job, std::size_t j,
                       const EventChannel::Sender& sender) {
  if (job.store && job.store->place(*job.entry, job.dest)) {
    sender.send({WorkerEvent::Done{j}});
    return {};
  }
  if (job.from_zip) {
    if (!zip) return std::unexpected(PatchError::other("zip completo ausente"));
    PC_TRY(zip->extract(job.rel->text, job.dest, *job.entry, bytes_to(sender, j), job.flush));
  } else {
    // Room in the resume area for the compressed object, else a download for
    // this run only.
    std::optional<ResumeStore::Lease> lease;
    if (job.resumable) lease = job.store->reserve(job.entry->sha256, max_object_bytes(job.entry->size));
    const fs::path object = lease ? job.store->object(job.entry->sha256) : job.tmp;
    PC_TRY(fetch_object(remote, job, object, lease.has_value(), bytes_to(sender, j)));
    std::error_code ignored;
    fs::remove(object, ignored);
  }
  if (job.store) job.store->remember(job.dest, job.entry->sha256);
  sender.send({WorkerEvent::Done{j}});
  return {};
}

// An assembled file that cannot be made from its chunks is fetched whole, by
// the first worker that finds out (later ones leave it to that one).
Result<void> fall_back(Remote& remote, const RemoteZip* zip, const Job& job, std::size_t j,
                       const EventChannel::Sender& sender) {
  if (job.delta->whole.exchange(true)) return {};
  job.delta->release_chunks();
  // Its chunk cost may be nothing (its chunks counted under another file):
  // the bar moves with the whole download only once it counts the whole size.
  sender.send({WorkerEvent::Whole{j}});
  return run_whole(remote, zip, job, j, sender);
}

// Assembles a file whose chunks have all arrived.
Result<void> finish_delta(Remote& remote, const RemoteZip* zip, const Job& job, std::size_t j,
                          const EventChannel::Sender& sender) {
  if (!PC_TRY(assemble(*job.delta, job.dest, *job.entry, job.flush))) return fall_back(remote, zip, job, j, sender);
  job.delta->release_chunks();
  if (job.store) job.store->remember(job.dest, job.entry->sha256);
  sender.send({WorkerEvent::Done{j}});
  return {};
}

Result<void> run_one(Remote& remote, const RemoteZip* zip, const Job& job, std::size_t j,
                     const EventChannel::Sender& sender) {
  if (job.delta) return finish_delta(remote, zip, job, j, sender);
  return run_whole(remote, zip, job, j, sender);
}

// Called with a job whose chunks have all arrived.
using Completed = std::function<Result<void>(std::size_t job)>;

// Takes chunk `chunk`, queued earlier, off the queue, keeps it and hands the
// files it completes to `completed`. A chunk the mirrors lack or send wrong
// sends the files waiting for it down the whole-file route; a stop ends the
// work with Cancelled.
Result<void> run_chunk(FetchQueue& queue, Remote& remote, const RemoteZip* zip, const std::vector<Job>& jobs,
                       const Work::Chunk& chunk, const EventChannel::Sender& sender, const Completed& completed) {
  const chunks::ChunkRef& ref = chunk.fetch->ref;
  std::string bytes;
  // A chunk is smaller than a batch of progress: what it brought is told in
  // one report as it ends, under the file that counts it.
  std::uint64_t received = 0;
  auto popped = queue.pop([&](std::uint64_t n) { received += n; }, [&](ByteReader& body) -> Result<void> {
    bytes = PC_TRY(read_chunk(body, ref));
    return {};
  });
  if (received > 0) sender.send({WorkerEvent::Bytes{chunk.jobs.front(), received}});
  // A stop is not a chunk the mirrors lack: the run ends here, and the files
  // keep the chunks they have for the next one.
  if (!popped && popped.error().is(PatchError::Kind::Cancelled)) return std::unexpected(std::move(popped).error());
  if (popped) {
    const DeltaJob& first = *jobs[chunk.jobs.front()].delta;
    std::optional<ResumeStore::Lease> room = PC_TRY(keep_chunk(first.place, ref, bytes));
    if (room && first.claims) first.claims->hold(ref.sha256, std::move(*room));
  }
  for (std::size_t j : chunk.jobs) {
    const Job& job = jobs[j];
    if (!popped) {
      PC_TRY(fall_back(remote, zip, job, j, sender));
    } else if (job.delta->waiting.fetch_sub(1) == 1 && !job.delta->whole.load()) {
      PC_TRY(completed(j));
    }
  }
  return {};
}

// Queues the request for `chunk`'s object on `queue`.
void push_chunk(FetchQueue& queue, const Work::Chunk& chunk) {
  queue.push(chunk_rel(chunks::to_hex(chunk.fetch->ref.sha256)), chunk.fetch->ref.stored);
}

// Whether every file waiting for `chunk` already travels whole.
bool unwanted(const std::vector<Job>& jobs, const Work::Chunk& chunk) {
  return std::all_of(chunk.jobs.begin(), chunk.jobs.end(), [&](std::size_t j) { return jobs[j].delta->whole.load(); });
}

// Takes the object of job j, queued earlier, off the queue and decodes it as it arrives.
Result<void> run_streamed(FetchQueue& queue, const Job& job, std::size_t j, const EventChannel::Sender& sender) {
  PC_TRY(queue.pop(bytes_to(sender, j),
                   [&](ByteReader& body) { return read_object_from(body, job.dest, *job.entry, job.flush); }));
  if (job.store) job.store->remember(job.dest, job.entry->sha256);
  sender.send({WorkerEvent::Done{j}});
  return {};
}

Result<void> run_span(const RemoteZip* zip, const std::vector<Job>& jobs, const Work::Span& span,
                      const std::atomic<bool>& abort, const EventChannel::Sender& sender) {
  if (!zip) return std::unexpected(PatchError::other("zip completo ausente"));
  // Entries an interrupted earlier run already verified come from the resume
  // area; the block is fetched only when some entry is still missing.
  std::vector<std::size_t> missing;
  for (std::size_t j : span.jobs) {
    if (abort.load()) return {};
    const Job& job = jobs[j];
    if (job.store && job.store->place(*job.entry, job.dest)) {
      sender.send({WorkerEvent::Done{j}});
    } else {
      missing.push_back(j);
    }
  }
  if (missing.empty()) return {};
  // The entries are decoded as the span's bytes arrive: nothing of the span
  // is held. A retried request skips the entries already done; an entry that
  // cannot be decoded from the span is extracted on its own afterwards.
  std::size_t done = 0;
  std::vector<std::size_t> alone;
  bool stopped = false;
  PC_TRY(zip->remote().stream_range(
      zip->name(), span.start, span.end - span.start, zip->size(), [&](ByteReader& body) -> Result<void> {
        std::uint64_t at = span.start;
        for (; done < missing.size(); ++done) {
          if (abort.load()) {
            stopped = true;
            return {};
          }
          const std::size_t j = missing[done];
          const Job& job = jobs[j];
          if (!PC_TRY(zip->extract_next(body, at, span.end, job.rel->text, job.dest, *job.entry, bytes_to(sender, j),
                                        job.flush))) {
            alone.push_back(j);
            continue;
          }
          if (job.store) job.store->remember(job.dest, job.entry->sha256);
          sender.send({WorkerEvent::Done{j}});
        }
        return {};
      }));
  for (std::size_t j : alone) {
    if (stopped || abort.load()) break;
    const Job& job = jobs[j];
    PC_TRY(zip->extract(job.rel->text, job.dest, *job.entry, bytes_to(sender, j), job.flush));
    if (job.store) job.store->remember(job.dest, job.entry->sha256);
    sender.send({WorkerEvent::Done{j}});
  }
  return {};
}

}  // namespace

Result<void> run_work(Remote& remote, const RemoteZip* zip, const std::vector<Job>& jobs, const Work& work,
                      const std::atomic<bool>& abort, const EventChannel::Sender& sender) {
  if (const auto* one = std::get_if<Work::One>(&work.value)) return run_one(remote, zip, jobs[one->job], one->job, sender);
  if (const auto* chunk = std::get_if<Work::Chunk>(&work.value)) {
    if (unwanted(jobs, *chunk)) return {};
    std::unique_ptr<FetchQueue> queue = remote.open_queue();
    push_chunk(*queue, *chunk);
    return run_chunk(*queue, remote, zip, jobs, *chunk, sender,
                     [&](std::size_t j) { return finish_delta(remote, zip, jobs[j], j, sender); });
  }
  return run_span(zip, jobs, std::get<Work::Span>(work.value), abort, sender);
}

namespace {

// What the workers of one download_all share: the units, the next one to
// claim, whether to stop, and the files whose chunks have all arrived. Any
// worker thread.
class WorkPool {
 public:
  WorkPool(Remote& remote, const RemoteZip* zip, const std::vector<Job>& jobs, const std::vector<Work>& work,
           const CancelToken* cancel)
      : remote_(remote), zip_(zip), jobs_(jobs), work_(work), cancel_(cancel) {}

  // One worker's share: claims and runs units until none is left or the
  // work stops. A failed unit stops the work and is reported on `sender`.
  void work_on(const EventChannel::Sender& sender);

  // Starts no new unit from now on.
  void abort() { abort_.store(true); }

 private:
  // What one request of a worker's queue is for: a job's object, or a chunk.
  struct Queued {
    std::size_t job;
    const Work::Chunk* chunk = nullptr;
  };
  // One worker's own state. Small object downloads and chunks are queued
  // ahead of their turn, so their requests overlap on the worker's
  // connection; any other unit claimed is held until the queue is empty and
  // then runs on its own.
  struct Lane {
    std::unique_ptr<FetchQueue> queue;
    std::deque<Queued> queued;
    std::optional<std::size_t> held;  // a unit of work_
    bool exhausted = false;           // every unit is claimed
  };

  // A stop asked for ends the work like a failure: no new unit starts.
  bool stopping() const { return abort_.load() || (cancel_ && cancel_->requested()); }
  // Claims units into `lane` until its queue is full ahead, a unit must run
  // on its own, or none is left.
  void claim(Lane& lane, const EventChannel::Sender& sender);
  // Runs what `lane` does next: a file ready to assemble when nothing is
  // queued, else the first queued request, else the held unit. Nothing when
  // there is nothing left to do.
  std::optional<Result<void>> step(Lane& lane, const EventChannel::Sender& sender);
  // Assembling a file reads and writes it whole: the worker that completes
  // it goes on downloading, and a worker with nothing queued assembles it,
  // so no queued chunk waits behind an assembly.
  Result<void> assemble_later(std::size_t job);
  std::optional<std::size_t> take_ready();

  Remote& remote_;
  const RemoteZip* zip_;
  const std::vector<Job>& jobs_;
  const std::vector<Work>& work_;
  const CancelToken* cancel_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> abort_{false};
  std::mutex ready_mutex_;
  std::deque<std::size_t> ready_;
};

void WorkPool::work_on(const EventChannel::Sender& sender) {
  Lane lane{remote_.open_queue()};
  while (!stopping()) {
    claim(lane, sender);
    std::optional<Result<void>> r = step(lane, sender);
    if (!r) break;
    if (!*r) {
      abort_.store(true);
      sender.send({WorkerEvent::Failed{std::move(*r).error()}});
    }
  }
}

void WorkPool::claim(Lane& lane, const EventChannel::Sender& sender) {
  while (!lane.held && !lane.exhausted && lane.queued.size() <= kQueueAhead) {
    std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= work_.size()) {
      lane.exhausted = true;
      return;
    }
    if (const auto* chunk = std::get_if<Work::Chunk>(&work_[index].value)) {
      if (unwanted(jobs_, *chunk)) continue;
      push_chunk(*lane.queue, *chunk);
      lane.queued.push_back({chunk->jobs.front(), chunk});
      continue;
    }
    auto j = streamed_job(jobs_, work_[index]);
    if (!j) {
      lane.held = index;
      return;
    }
    const Job& job = jobs_[*j];
    if (job.store && job.store->place(*job.entry, job.dest)) {
      sender.send({WorkerEvent::Done{*j}});
      continue;
    }
    lane.queue->push(object_rel(job.entry->sha256), max_object_bytes(job.entry->size));
    lane.queued.push_back({*j});
  }
}

std::optional<Result<void>> WorkPool::step(Lane& lane, const EventChannel::Sender& sender) {
  std::optional<std::size_t> complete;
  if (lane.queued.empty()) complete = take_ready();
  if (complete) return finish_delta(remote_, zip_, jobs_[*complete], *complete, sender);
  if (!lane.queued.empty()) {
    const Queued q = lane.queued.front();
    lane.queued.pop_front();
    if (!q.chunk) return run_streamed(*lane.queue, jobs_[q.job], q.job, sender);
    return run_chunk(*lane.queue, remote_, zip_, jobs_, *q.chunk, sender,
                     [this](std::size_t j) { return assemble_later(j); });
  }
  if (lane.held) return run_work(remote_, zip_, jobs_, work_[*std::exchange(lane.held, std::nullopt)], abort_, sender);
  return std::nullopt;
}

Result<void> WorkPool::assemble_later(std::size_t job) {
  std::lock_guard lock(ready_mutex_);
  ready_.push_back(job);
  return {};
}

std::optional<std::size_t> WorkPool::take_ready() {
  std::lock_guard lock(ready_mutex_);
  if (ready_.empty()) return std::nullopt;
  const std::size_t j = ready_.front();
  ready_.pop_front();
  return j;
}

// The download threads of one download_all, each working on `pool` and
// reporting on its own sender of `channel`.
struct Workers {
  std::vector<std::jthread> threads;
  std::vector<std::exception_ptr> crashes;  // one per thread started
  std::optional<PatchError> spawn_error;    // a thread that could not start
};

Workers start_workers(WorkPool& pool, EventChannel& channel, std::size_t count) {
  Workers workers;
  workers.crashes.resize(count);
  workers.threads.reserve(count);
  // Every sender exists before the first worker runs, so the channel closes
  // only once all of them are done; those of workers never started close
  // with this vector.
  std::vector<EventChannel::Sender> senders;
  for (std::size_t w = 0; w < count; ++w) senders.emplace_back(channel);
  for (std::size_t w = 0; w < count && !workers.spawn_error; ++w) {
    auto worker = spawn_thread([&pool, &crash = workers.crashes[w], sender = std::move(senders[w])]() mutable {
      try {
        pool.work_on(sender);
      } catch (...) {
        crash = std::current_exception();
        pool.abort();
      }
      sender.drop();
    });
    if (worker) {
      workers.threads.push_back(std::move(*worker));
    } else {
      // The workers already running finish their unit and stop.
      pool.abort();
      workers.spawn_error = std::move(worker.error());
    }
  }
  return workers;
}

// The Downloading reports of one download_all, made on the calling thread
// from what the workers tell it: each job's bytes count up to what it is
// counted for, and its Done brings it there.
class ProgressTally {
 public:
  ProgressTally(const std::vector<Job>& jobs, std::uint64_t total, const std::function<void(const Progress&)>& progress)
      : jobs_(jobs), progress_(progress), total_(total), counted_(jobs.size()), delivered_(jobs.size(), 0),
        finished_(jobs.size(), false) {
    for (std::size_t j = 0; j < jobs.size(); ++j) counted_[j] = jobs[j].counted_bytes();
    report({});
  }

  // Counts one event of a worker; a failure is kept when it is the first.
  void count(WorkerEvent event);

  bool all_finished() const { return std::all_of(finished_.begin(), finished_.end(), [](bool f) { return f; }); }
  std::optional<PatchError>& first_error() { return first_error_; }

 private:
  void report(std::string file) {
    if (progress_) progress_(Progress{Progress::Downloading{std::move(file), std::min(sum_, total_), total_}});
  }

  const std::vector<Job>& jobs_;
  const std::function<void(const Progress&)>& progress_;
  std::uint64_t total_;
  std::vector<std::uint64_t> counted_;    // each job's bytes as counted now
  std::vector<std::uint64_t> delivered_;  // of those, how many were reported
  std::vector<bool> finished_;
  std::uint64_t sum_ = 0;
  std::optional<PatchError> first_error_;
};

void ProgressTally::count(WorkerEvent event) {
  std::size_t j = 0;
  std::uint64_t increment = 0;
  if (auto* bytes = std::get_if<WorkerEvent::Bytes>(&event.value)) {
    j = bytes->job;
    increment = std::min(bytes->count, counted_[j] - delivered_[j]);
  } else if (auto* done = std::get_if<WorkerEvent::Done>(&event.value)) {
    j = done->job;
    increment = counted_[j] - delivered_[j];
    finished_[j] = true;
  } else if (auto* whole = std::get_if<WorkerEvent::Whole>(&event.value)) {
    j = whole->job;
    const std::uint64_t size = std::max(counted_[j], jobs_[j].entry->size);
    total_ = saturating_add(total_, size - counted_[j]);
    counted_[j] = size;
  } else {
    if (!first_error_) first_error_ = std::move(std::get<WorkerEvent::Failed>(event.value).error);
    return;
  }
  delivered_[j] += increment;
  sum_ = saturating_add(sum_, increment);
  report(jobs_[j].rel->text);
}

}  // namespace

Result<void> download_all(Remote& remote, const RemoteZip* zip, const std::vector<Job>& jobs,
                          const std::vector<Work>& work, const std::function<void(const Progress&)>& progress,
                          std::uint64_t total, const CancelToken* cancel) {
  WorkPool pool(remote, zip, jobs, work, cancel);
  EventChannel channel;
  Workers workers = start_workers(pool, channel, std::min(work.size(), kMaxDownloadWorkers));
  ProgressTally tally(jobs, total, progress);
  while (auto event = channel.receive()) tally.count(std::move(*event));
  for (std::jthread& t : workers.threads) t.join();
  std::optional<PatchError>& first_error = tally.first_error();
  if (workers.spawn_error) first_error = std::move(workers.spawn_error);
  for (const std::exception_ptr& crash : workers.crashes) {
    if (crash) std::rethrow_exception(crash);
  }
  // Work cut short by a stop ends as stopped, whatever the transfers it broke
  // reported.
  if (cancel && cancel->requested() && (first_error || !tally.all_finished())) {
    return std::unexpected(PatchError::cancelled());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace patchcore
