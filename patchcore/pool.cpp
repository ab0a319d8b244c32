#include "patchcore/pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "patchcore/thread.hpp"

#if defined(__SANITIZE_THREAD__)
// oneTBB's runtime is not instrumented, so ThreadSanitizer cannot see the
// synchronisation inside it and reports every hand-over as a race. Sanitizer
// builds run the same contract on plain threads instead.
#include <atomic>
#include <deque>
#include <memory>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#endif

#if !defined(__SANITIZE_THREAD__)

namespace patchcore {

namespace {

// One item per task, claimed in index order by oneTBB's work stealing, so a slow
// file never holds back the files after it.
void run_all(std::size_t count, const std::function<void(std::size_t)>& fn,
             const std::function<void()>& after_each = {}) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          fn(i);
          if (after_each) after_each();
        }
      },
      tbb::simple_partitioner());
}

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  run_all(count, fn);
}

Result<void> parallel_for_reporting(std::size_t count, std::size_t step, const std::function<void(std::size_t)>& fn,
                                    const std::function<void(std::size_t finished)>& report) {
  if (count == 0) return {};
  step = std::max<std::size_t>(step, 1);
  std::mutex mutex;
  std::condition_variable progressed;
  std::size_t finished = 0;
  auto count_one = [&] {
    std::lock_guard lock(mutex);
    ++finished;
    if (finished == count || finished % step == 0) progressed.notify_one();
  };
  // The work runs on its own thread (joined by oneTBB's workers) so that the
  // caller stays free to report, even on a machine with a single worker.
  std::jthread runner = PC_TRY(spawn_thread([&] { run_all(count, fn, count_one); }));
  std::size_t reported = 0;
  std::unique_lock lock(mutex);
  while (reported < count) {
    // Every multiple of the step is reported, even when several pass at once.
    std::size_t target = std::min(reported + step, count);
    progressed.wait(lock, [&] { return finished >= target; });
    reported = target;
    lock.unlock();
    report(reported);
    lock.lock();
  }
  lock.unlock();
  runner.join();
  return {};
}

}  // namespace patchcore

#else

namespace patchcore {

namespace {

// One parallel_for call: items are claimed by index; the caller waits for the
// count of finished items.
struct Batch {
  const std::function<void(std::size_t)>* fn;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // under `mutex`
  std::size_t notify_step = 0;  // 0: wake the caller only at the end
  std::mutex mutex;
  std::condition_variable all_done;

  // Runs items until none is left to claim.
  void work() {
    std::size_t done_here = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      (*fn)(i);
      ++done_here;
      if (notify_step != 0) {
        finish(1);
        done_here = 0;
      }
    }
    if (done_here != 0) finish(done_here);
  }

  void finish(std::size_t items) {
    std::lock_guard lock(mutex);
    finished += items;
    if (finished == count || (notify_step != 0 && finished % notify_step == 0)) all_done.notify_all();
  }
  bool exhausted() const { return next.load() >= count; }
};

class Pool {
 public:
  // Starts the workers still missing. Threads that cannot start now (the
  // process is at its thread limit) are tried again on the next call; only a
  // pool left with no worker at all is an error.
  Result<void> start_workers() {
    std::lock_guard lock(mutex_);
    const unsigned wanted = std::max(1u, std::thread::hardware_concurrency());
    while (workers_ < wanted) {
      auto worker = spawn_thread([this] { run(); });
      if (!worker) {
        if (workers_ == 0) return std::unexpected(worker.error());
        break;
      }
      worker->detach();
      ++workers_;
    }
    return {};
  }

  void submit(const std::shared_ptr<Batch>& batch) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(batch);
    }
    ready_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] {
          while (!queue_.empty() && queue_.front()->exhausted()) queue_.pop_front();
          return !queue_.empty();
        });
        batch = queue_.front();
      }
      batch->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Batch>> queue_;
  unsigned workers_ = 0;  // under `mutex_`
};

Pool& shared_pool() {
  // Never destroyed: its threads live as long as the process.
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

Result<void> parallel_for_reporting(std::size_t count, std::size_t step, const std::function<void(std::size_t)>& fn,
                                    const std::function<void(std::size_t finished)>& report) {
  if (count == 0) return {};
  auto batch = std::make_shared<Batch>();
  batch->fn = &fn;
  batch->count = count;
  batch->notify_step = std::max<std::size_t>(step, 1);
  PC_TRY(shared_pool().start_workers());
  shared_pool().submit(batch);
  std::size_t reported = 0;
  std::unique_lock lock(batch->mutex);
  while (reported < count) {
    // Every multiple of the step is reported, even when several pass at once.
    std::size_t target = std::min(reported + batch->notify_step, count);
    batch->all_done.wait(lock, [&] { return batch->finished >= target; });
    reported = target;
    lock.unlock();
    report(reported);
    lock.lock();
  }
  return {};
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (count == 1) {
    fn(0);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->fn = &fn;
  batch->count = count;
  // Without workers the calling thread runs every item itself.
  (void)shared_pool().start_workers();
  shared_pool().submit(batch);
  batch->work();
  std::unique_lock lock(batch->mutex);
  batch->all_done.wait(lock, [&] { return batch->finished == batch->count; });
}

}  // namespace patchcore

#endif

namespace patchcore {

void limit_heap_retention() {
  constexpr int kMmapThreshold = 4 * 1024 * 1024;
  constexpr int kTrimThreshold = 4 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace patchcore
