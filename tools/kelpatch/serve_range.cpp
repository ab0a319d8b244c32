/*
 * Turns the text of a Range header and a file size into an inclusive pair of offsets. Syntax is
 * judged before size, so a header that cannot be read yields the whole file even when the file is
 * empty. Huge numbers stay at the 64-bit maximum, and the later comparisons with the size treat
 * them like any other offset past the end.
 */
#include "tools/kelpatch/serve_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "patchcore/text.hpp"

namespace kelpatch {

namespace {

// Decimal digits only; values past 64 bits saturate (they are beyond any file).
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the maximum without computing it, since the product could
    // wrap. Once saturated, further digits keep the maximum, but a stray non-digit still rejects
    // the text.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  std::string_view spec = patchcore::trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (spec.size() < kUnit.size() || !patchcore::equals_ascii_ci(spec.substr(0, kUnit.size()), kUnit)) return whole;
  spec = patchcore::trim(spec.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = patchcore::trim(spec.substr(0, dash));
  std::string_view last_text = patchcore::trim(spec.substr(dash + 1));
  ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
  if (first_text.empty()) {  // suffix: the last n bytes
    auto n = parse_number(last_text);
    if (!n) return whole;
    // An empty file has no last byte, so size - 1 below would wrap around.
    if (*n == 0 || size == 0) return unsatisfiable;
    // With size 1000, "bytes=-200" gives 800 to 999; "bytes=-5000" is cut to n = 1000 and gives 0
    // to 999.
    return {ByteRange::Kind::Partial, size - std::min(*n, size), size - 1};
  }
  auto first = parse_number(first_text);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_number(last_text);
    if (!last || *last < *first) return whole;
  }
  // Also catches size 0, since any first is then >= size; that keeps size - 1 below from wrapping.
  if (*first >= size) return unsatisfiable;
  return {ByteRange::Kind::Partial, *first, std::min(last.value_or(size - 1), size - 1)};
}

}  // namespace kelpatch
