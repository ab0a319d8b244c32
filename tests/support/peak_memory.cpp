/*
 * Measures how far the resident size peaked above a baseline, from the VmRSS and VmHWM lines of
 * /proc/self/status. start resets the peak before reading the baseline, so growth compares it with
 * a peak from the measured stretch.
 */
#include "tests/support/peak_memory.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace kel::test {
namespace {

// A "Name:   123 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(name + ":")) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeakMemory> PeakMemory::start() {
  // "5" resets the peak resident size to the current one.
  std::ofstream clear("/proc/self/clear_refs");
  // The flush sends the write to the kernel now, so a refusal shows in the stream state.
  if (!(clear << "5" << std::flush)) return std::nullopt;
  auto resident = status_bytes("VmRSS");
  if (!resident || !status_bytes("VmHWM")) return std::nullopt;
  return PeakMemory(*resident);
}

std::uint64_t PeakMemory::growth() const {
  std::uint64_t peak = status_bytes("VmHWM").value_or(0);
  // A peak below the baseline gives 0 instead of wrapping the unsigned subtraction.
  return peak > resident_at_start_ ? peak - resident_at_start_ : 0;
}

}  // namespace kel::test
