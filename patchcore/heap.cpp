#include "patchcore/heap.hpp"

#include <malloc.h>

namespace patchcore {

void limit_heap_retention() {
  // Blocks of 4 MiB and more (span and in-place blocks) are mapped on their own
  // and returned to the system when freed, whatever glibc's adaptive threshold
  // would have grown to.
  constexpr int kMmapThreshold = 4 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace patchcore
