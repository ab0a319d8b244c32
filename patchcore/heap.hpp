#pragma once
// How the process heap treats the engine's large, short-lived download blocks.

namespace patchcore {

// Keeps the heap from holding on to freed download blocks: with eight download
// workers, each thread's malloc arena would otherwise keep several MiB it no
// longer uses. Call once before the first engine run; affects the whole process.
void limit_heap_retention();

}  // namespace patchcore
