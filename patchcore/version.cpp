/*
 * Converts release versions between text and three 32-bit numbers. Version::parse cuts the text at
 * its dots and gives each piece to parse_u32_digits, so one bad piece fails the whole text.
 */
#include "patchcore/version.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace patchcore {

namespace {

std::optional<std::uint32_t> parse_u32_digits(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value is below 2^32 before every multiplication and cannot wrap
    // 64 bits, however long the run of digits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  std::uint32_t numbers[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::unexpected(PatchError::bad_version(std::string(text)));
    std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    auto number = parse_u32_digits(part);
    if (!number) return std::unexpected(PatchError::bad_version(std::string(text)));
    numbers[i] = *number;
    start = dot + 1;
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace patchcore
