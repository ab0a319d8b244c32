#pragma once
// Small text helpers shared by the engine's readers (INI files, names, hex).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patchcore {

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim(std::string_view s);
// Lines split on "\n" with one trailing "\r" dropped from each.
std::vector<std::string_view> split_lines(std::string_view s);
bool equals_ascii_ci(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);
// Decodes the UTF-8 sequence starting at s[i] and advances i past it; nothing
// (and i unchanged) for bytes that are not valid UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);
// White space as Unicode defines it (White_Space property).
bool is_unicode_space(char32_t c);
// C0 and C1 control characters and DEL: U+0000-U+001F, U+007F-U+009F.
bool is_control_char(char32_t c);
// Trims Unicode white space at both ends; bytes that are not UTF-8 are kept.
std::string_view trim_unicode(std::string_view s);
// Valid UTF-8 kept as is; each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The text with every control character (C0, DEL and the C1 range U+0080 to
// U+009F) and every bidirectional formatting character (U+061C, U+200E/F,
// U+202A-U+202E, U+2066-U+2069) written as "\xHH" or "\u{H…}": a name from
// outside cannot move a terminal's cursor, clear its screen, change its title
// or make itself read as another name.
std::string escape_controls(std::string_view text);
// Lower-case hexadecimal of the bytes.
std::string to_hex(std::string_view bytes);
// Bytes of an even-length hexadecimal text (either case); nullopt otherwise.
std::optional<std::string> from_hex(std::string_view hex);
// True for exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view s);

}  // namespace patchcore
