#pragma once
// Ignore rules: the player's and the launcher's own files, which no update,
// deletion or verification may touch. A small gitignore-like pattern language.

#include <string>
#include <string_view>
#include <vector>

namespace patchcore {

// One pattern line.
struct Rule {
  std::u32string pattern;  // glob over Unicode code points
  bool anchored = false;   // matched against the path from the root, not one name
  bool dir_only = false;   // matches directories only

  bool operator==(const Rule&) const = default;
};

// Parsed rule text; read-only after parse and safe to share between threads.
struct IgnoreRules {
  std::vector<Rule> rules;      // paths to ignore
  std::vector<Rule> negations;  // "!" lines: exceptions

  // One rule per line: "#" comments and blank lines skipped, "!" negates, a
  // leading "/" or an inner "/" anchors, a trailing "/" limits to directories.
  // Never fails; lines with nothing left add no rule.
  static IgnoreRules parse(std::string_view text);

  // Whether a relative path ("/"-separated) is ignored. Ignoring a directory
  // ignores everything below it; a negation rescues a file only by its own name
  // or full path.
  bool matches(std::string_view path, bool is_dir) const;
};

// Whole-text match: "?" one character but "/", "*" any run without "/", "**" any
// run including "/" ("**/" may also match nothing). Everything else is literal.
bool glob(std::u32string_view pattern, std::u32string_view text);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string to_code_points(std::string_view utf8);

}  // namespace patchcore
