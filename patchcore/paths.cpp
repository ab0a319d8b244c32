/*
 * Checks a relative path piece by piece and rejects the whole text at the first piece that fails.
 * safe_rel_path unifies the separators, then passes each part between slashes to
 * is_safe_component, which looks at dots and endings, then at each code point, and last at the
 * reserved names. The work is on text alone; the file system is not consulted.
 */
#include "patchcore/paths.hpp"

#include "patchcore/text.hpp"

#include <array>
#include <optional>
#include <vector>

namespace patchcore {

namespace {

bool is_forbidden_char(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '*':
    case '<':
    case '>':
    case '?':
    case '|':
    case '"':
      return true;
    default:
      return false;
  }
}

// Windows device names stay reserved with any extension ("aux.txt") and with
// trailing spaces before it ("nul .log"); such files cannot be created there.
bool is_reserved_device_name(std::string_view component) {
  // Cuts at the first dot, so "aux.tar.gz" is compared as "AUX".
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kNames) {
    if (stem == name) return true;
  }
  // Only one digit may follow: "COM1" is reserved, "COM10" and "COMET" are not.
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  std::string_view rest = std::string_view(stem).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";  // superscript 1, 2, 3
}

bool is_safe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  for (std::size_t i = 0; i < component.size();) {
    // next_code_point advances i, which is why the loop has no increment.
    auto cp = next_code_point(component, i);
    if (!cp || is_forbidden_char(*cp)) return false;
  }
  return !is_reserved_device_name(component);
}

}  // namespace

Result<SafePath> safe_rel_path(std::string_view text) {
  // Captures the text before backslashes are replaced, so the error shows the original input.
  auto unsafe = [&] { return std::unexpected(PatchError::unsafe_path(std::string(text))); };
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find(':') != std::string_view::npos) {
    return unsafe();
  }
  std::string normalised(text);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  SafePath out;
  std::size_t start = 0;
  while (true) {
    // A leading, doubled or trailing slash yields an empty component and is thus refused: "a//b"
    // fails at its second piece.
    std::size_t slash = normalised.find('/', start);
    std::string_view component = std::string_view(normalised).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!is_safe_component(component)) return unsafe();
    out.path /= std::string(component);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  out.text = std::move(normalised);
  return out;
}

}  // namespace patchcore
