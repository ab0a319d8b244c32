// Ignore rules and glob: any rule text parses, every match ends (no backtracking
// blow-up on "*" and "**" runs), and a pattern without wildcards matches itself.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/ignore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Matching takes time pattern x name; real rules and paths are short.
  if (size > 16 * 1024) return 0;
  auto parts = kel::fuzz::split(kel::fuzz::as_text(data, size), '\n', 2);
  std::u32string pattern = patchcore::to_code_points(parts[0]);
  std::u32string text = patchcore::to_code_points(parts.size() > 1 ? parts[1] : parts[0]);
  (void)patchcore::glob(pattern, text);
  if (pattern.find_first_of(U"*?") == std::u32string::npos && !patchcore::glob(pattern, pattern)) std::abort();

  auto rules = patchcore::IgnoreRules::parse(kel::fuzz::as_text(data, size));
  for (std::string_view line : kel::fuzz::split(kel::fuzz::as_text(data, size), '\n', 16)) {
    (void)rules.matches(line, false);
    (void)rules.matches(line, true);
  }
  static const auto builtin = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  (void)builtin.matches(kel::fuzz::as_text(data, size), false);
  return 0;
}
