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
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // The longest name is "CONOUT$"; checked on every path of every manifest, so
  // the upper-case copy lives on the stack.
  std::array<char, 7> upper{};
  if (stem.size() < 3 || stem.size() > upper.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view name(upper.data(), stem.size());
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto reserved : kNames) {
    if (name == reserved) return true;
  }
  if (name.size() < 4 || (!name.starts_with("COM") && !name.starts_with("LPT"))) return false;
  std::string_view rest = name.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";  // superscript 1, 2, 3
}

bool is_safe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  for (std::size_t i = 0; i < component.size();) {
    // Most names are ASCII: a byte below 0x80 is its own code point.
    const auto byte = static_cast<unsigned char>(component[i]);
    if (byte < 0x80) {
      if (is_forbidden_char(byte)) return false;
      ++i;
      continue;
    }
    auto cp = next_code_point(component, i);
    if (!cp || is_forbidden_char(*cp)) return false;
  }
  return !is_reserved_device_name(component);
}

}  // namespace

Result<std::string> safe_rel_text(std::string_view text) {
  auto unsafe = [&] { return std::unexpected(PatchError::unsafe_path(std::string(text))); };
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find(':') != std::string_view::npos) {
    return unsafe();
  }
  std::string normalised(text);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = normalised.find('/', start);
    std::string_view component = std::string_view(normalised).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!is_safe_component(component)) return unsafe();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalised;
}

Result<SafePath> safe_rel_path(std::string_view text) {
  SafePath out;
  out.text = PC_TRY(safe_rel_text(text));
  // Non-empty components joined by "/": the same relative path as appending
  // them one by one, built in one go.
  out.path = out.text;
  return out;
}

}  // namespace patchcore
