#pragma once
// The post file format of `kelpatch publish-news`: a front-matter block of
// "key: value" lines between two "---" lines, then the Markdown body.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kelpatch {

struct FrontMatter {
  std::map<std::string, std::string> fields;  // slug, kind, title, date; summary, cover, url when given
  std::string body;                           // everything after the closing line, byte for byte
};

// Splits a post's text. A leading byte-order mark, blank lines and "#" comment
// lines in the block are skipped; a value wrapped in double quotes keeps the
// white space at its ends. Refuses, with a message for the operator that names
// `file` (and the line), a missing or unterminated block, a line without a
// colon, an unknown or repeated key and a missing required key.
[[nodiscard]] std::expected<FrontMatter, std::string> split_front_matter(const std::filesystem::path& file,
                                                                         std::string_view text);

}  // namespace kelpatch
