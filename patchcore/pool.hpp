#pragma once
// Data-parallel work (hashing installed and extracted files) on oneTBB's shared
// worker threads, one per logical processor, kept for the life of the process.

#include <cstddef>
#include <functional>

#include "patchcore/error.hpp"

namespace patchcore {

// Calls fn(i) for every i in [0, count) on the shared pool and the calling
// thread, and returns when all calls have returned. Safe to call from several
// threads at once; fn must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

// Like parallel_for, but only the pool's threads run fn, while the calling
// thread calls report(finished) each time another `step` items (and the last
// one) have finished. Items are started in index order, so a slow item never
// holds back the next ones.
// Fails, before any item ran, only when its thread cannot be started.
[[nodiscard]] Result<void> parallel_for_reporting(std::size_t count, std::size_t step,
                                                  const std::function<void(std::size_t)>& fn,
                                                  const std::function<void(std::size_t finished)>& report);

// Tunes the process's allocator for update and verify runs; call once, early,
// from the main thread of a program that runs them. Blocks of 4 MiB and more
// (span and in-place download blocks) get their own mappings and go back to the
// system when freed, whatever glibc's adaptive threshold would have grown to, so
// eight workers' arenas never sit on freed download blocks; and an arena keeps
// up to 4 MiB of free space at its top instead of returning (and re-faulting)
// the pages of every buffer that is freed and allocated again per file.
void limit_heap_retention();

}  // namespace patchcore
