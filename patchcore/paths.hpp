#pragma once
// Validated relative paths: everything named by the server, a manifest or an
// archive passes safe_rel_path before it touches the file system.

#include <filesystem>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"

namespace patchcore {

// A relative path that cannot leave the directory it is joined onto.
struct SafePath {
  std::string text;            // components joined by "/"; the key form
  std::filesystem::path path;  // the same components as a relative path

  bool operator==(const SafePath& other) const { return text == other.text; }
};

// Accepts a relative path with "/" or "\" separators. Rejects empty input, NUL
// and ":", empty, "." and ".." components, components ending in a space or dot,
// control and wildcard characters, reserved device names and invalid UTF-8.
// Fails with UnsafePath carrying the input exactly as received.
[[nodiscard]] Result<SafePath> safe_rel_path(std::string_view text);

// The text safe_rel_path gives (the same checks and the same error), without
// the path: for checking many paths that are not joined onto a folder yet.
[[nodiscard]] Result<std::string> safe_rel_text(std::string_view text);

}  // namespace patchcore
