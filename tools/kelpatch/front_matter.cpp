/*
 * Splits a news post into checked header fields and an untouched body. It first reads trimmed
 * lines between the two fences, then goes back to the raw text to cut out the body, so that
 * splitting and trimming cannot alter it. The first problem found ends the work with a message for
 * the operator. Only key names, repeats and required keys are checked here, not the values.
 */
#include "tools/kelpatch/front_matter.hpp"

#include <set>
#include <string_view>

#include "patchcore/text.hpp"

namespace kelpatch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "---";

std::string where(const fs::path& file, std::size_t line) { return file.string() + ":" + std::to_string(line); }

// Values may be wrapped in double quotes to keep white space at their ends.
std::string unquote(std::string_view value) {
  // The length test keeps a lone quote character as it is. The caller trims first, so only space
  // inside the quotes survives: `" a "` becomes ` a `.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

std::expected<FrontMatter, std::string> split_front_matter(const fs::path& file, std::string_view text) {
  static const std::set<std::string, std::less<>> kKeys = {"slug", "kind", "title", "date", "summary", "cover", "url"};
  // Editors that save a byte-order mark must not hide the opening line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = patchcore::split_lines(text);
  if (lines.empty() || patchcore::trim(lines[0]) != kFence) {
    return std::unexpected(file.string() + ": o post precisa comecar com um bloco '---' (slug, kind, title, date)");
  }
  FrontMatter fm;
  // Starts after the opening fence and ends on the index of the closing one, which the body search
  // below relies on. Messages use i + 1 because people count lines from 1.
  std::size_t i = 1;
  for (; i < lines.size(); ++i) {
    std::string_view line = patchcore::trim(lines[i]);
    if (line == kFence) break;
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon separates, so "title: Patch: notes" gives the value "Patch: notes", and
    // a url keeps its own colons.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(where(file, i + 1) + ": linha sem 'chave: valor' no bloco inicial");
    }
    std::string key(patchcore::trim(line.substr(0, colon)));
    if (!kKeys.count(key)) {
      return std::unexpected(where(file, i + 1) + ": chave desconhecida '" + key +
                             "' (use slug, kind, title, date, summary, cover, url)");
    }
    if (fm.fields.count(key)) return std::unexpected(where(file, i + 1) + ": chave repetida '" + key + "'");
    fm.fields[key] = unquote(patchcore::trim(line.substr(colon + 1)));
  }
  // The loop ran out of lines without meeting a closing fence.
  if (i == lines.size()) return std::unexpected(file.string() + ": o bloco inicial nao termina com '---'");
  // The body is the text after the closing line, byte for byte.
  std::size_t offset = 0;
  // Steps past one newline for each line up to the closing fence: with the fence at index 5, six
  // newlines. If the fence ends the text without a newline, find returns npos, and adding 1 wraps
  // to 0, which the next line reads as an empty body.
  for (std::size_t k = 0; k <= i; ++k) offset = text.find('\n', offset) + 1;
  fm.body = offset == 0 ? std::string() : std::string(text.substr(offset));
  // Tests presence only: "title:" with nothing after it passes as an empty value.
  for (const char* required : {"slug", "kind", "title", "date"}) {
    if (!fm.fields.count(required)) return std::unexpected(file.string() + ": falta '" + required + "' no bloco inicial");
  }
  return fm;
}

}  // namespace kelpatch
