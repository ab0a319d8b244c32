#pragma once
// The human-facing release version "major.minor.patch".

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"

namespace patchcore {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Exactly three dot-separated runs of ASCII digits, each fitting 32 bits
  // (leading zeros accepted). Fails with BadVersion carrying the whole input.
  [[nodiscard]] static Result<Version> parse(std::string_view text);

  // "{major}.{minor}.{patch}" in decimal, no leading zeros.
  std::string to_string() const;

  bool operator==(const Version&) const = default;
};

}  // namespace patchcore
