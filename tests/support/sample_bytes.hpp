#pragma once
// File contents for tests: pseudo-random bytes that are the same on every run,
// so a failure can be repeated.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::test {

// Pseudo-random bytes (a Mersenne Twister), the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

// Bytes of a linear congruential sequence started at `seed`: cheaper than
// random_bytes for the many MiB transfer tests move, and barely compressible.
std::string pattern_bytes(std::size_t n, std::uint32_t seed);

}  // namespace kel::test
