#pragma once
// How far this process's resident memory rises over a stretch of code, from
// the kernel's own high-water mark: for tests that bound what an input may
// make the program hold. It counts every thread of the process, so the
// measured code should be the only thing running.

#include <cstdint>
#include <optional>

namespace kel::test {

class PeakMemory {
 public:
  // Starts a measurement: the kernel's peak is reset to the resident size
  // now. Nothing where the kernel offers no reset (tests then skip).
  static std::optional<PeakMemory> start();
  // Bytes by which the peak since start() exceeds the resident size at start().
  std::uint64_t growth() const;

 private:
  explicit PeakMemory(std::uint64_t resident) : resident_at_start_(resident) {}
  std::uint64_t resident_at_start_;
};

}  // namespace kel::test
