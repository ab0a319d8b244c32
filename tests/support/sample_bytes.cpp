/*
 * Fills strings with reproducible bytes from two seeded generators.
 */
#include "tests/support/sample_bytes.hpp"

#include <random>

namespace kel::test {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a sequence repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kel::test
