/*
 * Converts the launcher preferences between three forms: the key=value file, the Prefs struct and
 * the page's JSON. Limits from the file and from the page both go through capped_limit, so a
 * parsed limit is either absent or between 1 and kMaxKbps. Input that cannot be understood falls
 * back to a default instead of failing; writing the file is the one step that reports an error.
 */
#include "launcher/options/prefs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace kel::prefs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPrefsBytes = 1 << 20;

constexpr std::string_view kPrefsComment = "# Preferencias do Kel Launcher (nao e alterado pelos patches).";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of valid UTF-8 starting at `s[0]`; returns its length.
std::size_t decode_utf8(std::string_view s, char32_t& out) {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative numbers.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t len = b(0) < 0x80 ? 1 : b(0) < 0xE0 ? 2 : b(0) < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as one byte, so the loop below never reads
  // past it.
  if (len > s.size()) len = 1;
  char32_t c = len == 1 ? b(0) : len == 2 ? (b(0) & 0x1F) : len == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (b(i) & 0x3F);
  out = c;
  return len;
}

// Trims Unicode white space (a no-break space pasted from a web page included)
// at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  char32_t c;
  while (!s.empty()) {
    std::size_t len = decode_utf8(s, c);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the first byte of the last character. For a no-break
    // space, C2 A0, it moves from A0 to C2, decodes 0xA0 and removes both bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    decode_utf8(s.substr(start), c);
    if (!is_unicode_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<std::uint32_t> capped_limit(std::uint64_t kbps) {
  // Zero stands for no limit. The cap is applied in 64 bits before narrowing, so 5000000 becomes
  // 1000000 and 4294967296 does not wrap to 0.
  if (kbps == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, kMaxKbps));
}

// An unsigned decimal: an optional "+", then digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a final digit 5
    // still fits, while 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint32_t> limit_from_json(const json::Value& v) {
  // Must come before the is_number_integer test, which is also true for unsigned values; read as
  // signed, a huge one could turn negative.
  if (v.is_number_unsigned()) return capped_limit(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    // A value built as a signed integer (not parsed from text) may well be positive.
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return capped_limit(static_cast<std::uint64_t>(n));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN needs its own test because d < 0 is false for it.
    if (std::isnan(d) || d < 0) return std::nullopt;
    d = std::round(d);
    // Compares with the cap before converting, since casting a double too large for the integer
    // type is undefined; infinity ends at the cap too. After rounding, 2047.5 gives 2048 and 0.4
    // gives 0, which means no limit.
    return capped_limit(d >= static_cast<double>(kMaxKbps) ? kMaxKbps : static_cast<std::uint64_t>(d));
  }
  return std::nullopt;
}

}  // namespace

std::optional<OnPlay> OnPlay::parse(std::string_view text) {
  for (OnPlay candidate : {Minimize, Close, KeepOpen}) {
    // Compares with as_str, so the accepted names and the written ones cannot drift apart.
    if (patchcore::equals_ascii_ci(text, candidate.as_str())) return candidate;
  }
  return std::nullopt;
}

std::string_view OnPlay::as_str() const {
  switch (value_) {
    case Close:
      return "close";
    case KeepOpen:
      return "keep_open";
    case Minimize:
      break;
  }
  return "minimize";
}

nlohmann::ordered_json Prefs::to_json() const {
  // Starts as null so the key is present in the object even without a limit.
  nlohmann::ordered_json limit = nullptr;
  if (max_kbps) limit = *max_kbps;
  return {{"on_play", on_play.as_str()}, {"max_kbps", limit}};
}

Prefs load(const fs::path& game_dir) {
  Prefs prefs;
  auto raw = patchcore::read_file(game_dir / kPrefsFileName, kMaxPrefsBytes);
  if (!raw) return prefs;
  std::string text = patchcore::utf8_lossy(*raw);
  // The line, key and value views point into text, which must outlive the loop. A repeated key
  // overrides the earlier one, even when its value is bad: max_kbps=500 followed by max_kbps=abc
  // ends with no limit.
  for (std::string_view line : patchcore::split_lines(text)) {
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode(line.substr(0, eq));
    std::string_view value = trim_unicode(line.substr(eq + 1));
    if (patchcore::equals_ascii_ci(key, "max_kbps")) {
      auto n = parse_unsigned(value);
      prefs.max_kbps = n ? capped_limit(*n) : std::nullopt;
    } else if (patchcore::equals_ascii_ci(key, "on_play")) {
      prefs.on_play = OnPlay::parse(value).value_or(OnPlay::Minimize);
    }
  }
  return prefs;
}

// Rebuilds the whole file from the two values, so other lines in it do not survive. No limit is
// written as 0, which load turns back into nothing.
std::expected<void, IoError> save(const fs::path& game_dir, const Prefs& prefs) {
  std::string text(kPrefsComment);
  text += "\non_play=";
  text += prefs.on_play.as_str();
  text += "\nmax_kbps=" + std::to_string(prefs.max_kbps.value_or(0)) + "\n";
  return patchcore::write_atomic(game_dir / kPrefsFileName, text);
}

Prefs from_json(const json::Value& value) {
  Prefs prefs;
  if (!value.is_object()) return prefs;
  if (auto it = value.find("on_play"); it != value.end() && it->is_string()) {
    prefs.on_play = OnPlay::parse(it->get_ref<const std::string&>()).value_or(OnPlay::Minimize);
  }
  if (auto it = value.find("max_kbps"); it != value.end()) prefs.max_kbps = limit_from_json(*it);
  return prefs;
}

}  // namespace kel::prefs
