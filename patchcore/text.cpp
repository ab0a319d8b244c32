/*
 * Stateless text helpers that work on bytes, independent of the locale. The UTF-8 functions share
 * one decoder, next_code_point, which moves the caller's index only on success, so a loop that
 * goes on after a failure must step over the byte itself. The trimming and splitting functions
 * return views into the caller's buffer, which must outlive them; the others build new strings or
 * answer yes or no.
 */
#include "patchcore/text.hpp"

#include <algorithm>
#include <cstdio>

namespace patchcore {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  // Empty input gives one empty line, and a final newline adds one: "a\r\nb\n" becomes "a", "b",
  // "".
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// Bytes outside A-Z must match exactly, so accented letters that differ in case count as
// different.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The update code looks up deletion paths in folded sets by this result, so changing the folding
// changes which files get deleted.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The caller must ensure i < s.size(), because the lead byte is read unchecked.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Leads 0x80 to 0xBF are continuation bytes and give -1, which has to be rejected before extra
  // is used in the index sum or the shift.
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (extra < 0 || lead > 0xF4 || i + extra >= s.size()) return std::nullopt;
  // Keeps the lead's payload bits: 5, 4 or 3 for one, two or three extra bytes. E2 82 AC starts as
  // 0x2, becomes 0x82, then 0x20AC.
  char32_t c = lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char cont = byte(i + k);
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  constexpr char32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMinForLength[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_unicode(std::string_view s) {
  // These starting values leave begin >= end when nothing but white space is found, which yields
  // an empty view. Otherwise begin stays at the first kept character and end follows the last, so
  // inner spaces survive.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::optional<char32_t> c = next_code_point(s, i);
    if (!c) ++i;
    if (c && is_unicode_space(*c)) continue;
    begin = std::min(begin, start);
    end = i;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t start = i;
    if (next_code_point(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      // Replacement goes byte by byte: a cut-off E2 82 produces two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (!next_code_point(bytes, i)) return false;
  }
  return true;
}

namespace {

// The characters that reorder how a terminal or an editor shows the text
// around them (ALM, LRM, RLM, the embeddings and overrides, the isolates): a
// name holding one can look like another name.
bool is_bidi_format_char(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    std::size_t end = i;
    // Decoding advances end, not i, so a character that needs no escape is still copied from its
    // first byte; its continuation bytes then fail to decode alone and are copied in later rounds.
    const std::optional<char32_t> code = c < 0x80 ? std::nullopt : next_code_point(text, end);
    if (code && (is_control_char(*code) || is_bidi_format_char(*code))) {
      // The largest code point escaped here is U+2069, so the text takes at most 8 characters plus
      // the terminator.
      char digits[16];
      std::snprintf(digits, sizeof digits, "\\u{%x}", static_cast<unsigned>(*code));
      out += digits;
      i = end;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char shifted right would index before kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Empty input gives an empty string, not nullopt; one bad digit rejects the whole text.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]);
    int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Upper-case digits fail here although from_hex accepts them.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  // Every digit of every manifest entry passes here: without an early exit the
  // loop compiles to a few vector instructions.
  bool hex = true;
  for (char c : s) hex &= (c >= '0' && c <= '9') | (c >= 'a' && c <= 'f');
  return hex;
}

}  // namespace patchcore
