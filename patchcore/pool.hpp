#pragma once
// The process-wide thread pool for data-parallel work (hashing installed and
// extracted files). One thread per logical processor, started on first use and
// kept for the life of the process.

#include <cstddef>
#include <functional>

namespace patchcore {

// Calls fn(i) for every i in [0, count) on the shared pool and the calling
// thread, and returns when all calls have returned. Safe to call from several
// threads at once; fn must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

}  // namespace patchcore
