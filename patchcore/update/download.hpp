#pragma once
// Parallel single-file downloads: each file comes from the object store or out
// of the full package read in place over byte ranges, neighbouring package
// entries fetched together. Up to eight workers; progress is reported on the
// calling thread only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "patchcore/cancel.hpp"
#include "patchcore/channel.hpp"
#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/update/cache.hpp"
#include "patchcore/update/delta.hpp"
#include "patchcore/update/plan.hpp"
#include "patchcore/update/resume.hpp"

namespace patchcore {

class RemoteZip;

inline constexpr std::size_t kMaxDownloadWorkers = 8;
inline constexpr std::uint64_t kMaxSpanBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxSpanGap = 256 * 1024;

// One file to fetch, as the caller lists it.
struct FetchItem {
  SafePath rel;
  FileEntry entry;
};

// One file to obtain. `rel` and `entry` point into the caller's FetchItem list,
// which must outlive the job.
struct Job {
  std::filesystem::path dest;  // destination directory / rel
  std::filesystem::path tmp;   // run_download / "{i}.gz": the compressed object
  const SafePath* rel = nullptr;
  const FileEntry* entry = nullptr;
  bool from_zip = false;  // take it out of the full package
  // The resume area: a good stored copy is used instead of a download, and the
  // verified result is kept there until the update succeeds. Null: none.
  const ResumeStore* store = nullptr;
  // The object may be downloaded into the resume area (when it has room), so
  // an interrupted download continues; else into `tmp`.
  bool resumable = false;
  FileFlush flush = FileFlush::Each;  // Deferred when the file is staged
  // Set: the file is assembled from chunks, and fetched whole (the fields
  // above) only when that fails.
  std::shared_ptr<DeltaJob> delta = nullptr;
  // The bytes download_all counts for it; empty: its size.
  std::optional<std::uint64_t> cost = std::nullopt;

  std::uint64_t counted_bytes() const { return cost ? *cost : entry->size; }
};

// One unit of work for a worker.
struct Work {
  struct One {
    std::size_t job;
  };
  // Package bytes [start, end) fetched in one request, holding these jobs.
  struct Span {
    std::vector<std::size_t> jobs;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  // One chunk downloaded for the assembled files waiting for it; the last
  // chunk of a file to arrive assembles it.
  struct Chunk {
    const ChunkFetch* fetch = nullptr;
    std::vector<std::size_t> jobs;
  };
  std::variant<One, Span, Chunk> value;
};

// What a worker tells the calling thread.
struct WorkerEvent {
  struct Bytes {
    std::size_t job;
    std::uint64_t count;  // a delta
  };
  struct Done {
    std::size_t job;
  };
  // The job's file, planned from chunks, is now downloaded whole: it counts
  // its whole size from here on.
  struct Whole {
    std::size_t job;
  };
  struct Failed {
    PatchError error;
  };
  std::variant<Bytes, Done, Whole, Failed> value;
};

// What the workers of download_all send to the calling thread.
using EventChannel = Channel<WorkerEvent>;

// Jobs for the files in order; from_zip when the full package's index holds the
// same content for the path.
// With a usable `store`, each distinct content's object is downloaded into
// the resume area.
std::vector<Job> build_jobs(const std::vector<FetchItem>& files, const std::filesystem::path& dest_dir,
                            const Cache& cache, const Index* full_index, const ResumeStore* store = nullptr);

// One unit per job, except package entries that group into spans of at most
// 4 MiB with gaps of at most 256 KiB, and files assembled from chunks, which
// get one unit per chunk they download (`deltas`: the plans their jobs point
// to). All One units come first, then the chunks, then the spans.
std::vector<Work> build_work(const std::vector<Job>& jobs, const RemoteZip* zip, const DeltaSet* deltas = nullptr);

// Points the jobs of the files `deltas` plans at their plans (jobs and plan
// items in the same order), counting each by its chunk bytes. `place` is
// where their chunks are kept.
void attach_deltas(std::vector<Job>& jobs, const DeltaSet& deltas, const ChunkPlace& place);

// Runs the work on min(units, 8) threads, reporting Downloading on this thread
// out of `total` (the jobs' counted bytes), which grows by the difference when
// a file planned from chunks falls back to its whole size.
// Returns the first error; no new unit starts after it. Once `cancel` asks to
// stop, no new unit starts either and the call ends with Cancelled unless
// every unit was done (what the units finished stays where it was put).
[[nodiscard]] Result<void> download_all(Remote& remote, const RemoteZip* zip, const std::vector<Job>& jobs,
                                        const std::vector<Work>& work,
                                        const std::function<void(const Progress&)>& progress, std::uint64_t total,
                                        const CancelToken* cancel = nullptr);

// Performs one unit on a worker thread; a Span stops between entries once
// `abort` is set.
[[nodiscard]] Result<void> run_work(Remote& remote, const RemoteZip* zip, const std::vector<Job>& jobs,
                                    const Work& work, const std::atomic<bool>& abort,
                                    const EventChannel::Sender& sender);

}  // namespace patchcore
