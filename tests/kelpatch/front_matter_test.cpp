#include "tools/kelpatch/front_matter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelpatch {
namespace {

const std::filesystem::path kFile = "posts/a.md";
constexpr std::string_view kRequired = "slug: a\nkind: news\ntitle: T\ndate: 2024-05-01\n";

std::string post(std::string_view block, std::string_view after = "---\nBody\n") {
  return "---\n" + std::string(block) + std::string(after);
}

TEST(SplitFrontMatter, ReadsFieldsAndKeepsTheBodyByteForByte) {
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> extra;  // beyond the four required ones
    std::string body;
  };
  const Case kCases[] = {
      {"plain", post(kRequired), {}, "Body\n"},
      {"optional keys",
       post(std::string(kRequired) + "summary: S\ncover: c.png\nurl: https://x.example/a\n"),
       {{"summary", "S"}, {"cover", "c.png"}, {"url", "https://x.example/a"}},
       "Body\n"},
      {"quotes keep outer spaces", post(std::string(kRequired) + "summary: \"  S: x  \"\n"),
       {{"summary", "  S: x  "}}, "Body\n"},
      {"comments and blank lines", post("# note\n\n" + std::string(kRequired)), {}, "Body\n"},
      {"byte-order mark", "\xEF\xBB\xBF" + post(kRequired), {}, "Body\n"},
      {"CRLF lines", "---\r\nslug: a\r\nkind: news\r\ntitle: T\r\ndate: 2024-05-01\r\n---\r\nBody\r\n", {},
       "Body\r\n"},
      {"fence lines with spaces", "  ---  \n" + std::string(kRequired) + " ---\nBody\n", {}, "Body\n"},
      // Whatever follows the closing line is the body, however it looks.
      {"trailing text after the block", post(kRequired, "---\n---\nslug: b\n\n  # x\n"), {},
       "---\nslug: b\n\n  # x\n"},
      {"no body", post(kRequired, "---"), {}, ""},
      {"empty body", post(kRequired, "---\n"), {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fm = split_front_matter(kFile, c.text);
    ASSERT_TRUE(fm) << fm.error();
    std::map<std::string, std::string> fields = {
        {"slug", "a"}, {"kind", "news"}, {"title", "T"}, {"date", "2024-05-01"}};
    fields.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(fm->fields, fields);
    EXPECT_EQ(fm->body, c.body);
  }
}

TEST(SplitFrontMatter, RefusesWithTheFileAndLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case kCases[] = {
      {"empty", "", "posts/a.md: o post precisa comecar com um bloco '---' (slug, kind, title, date)"},
      {"no block", "slug: a\n---\n", "posts/a.md: o post precisa comecar com um bloco '---' (slug, kind, title, date)"},
      {"garbage on the opening line", "--- x\n" + std::string(kRequired) + "---\n",
       "posts/a.md: o post precisa comecar com um bloco '---' (slug, kind, title, date)"},
      {"line without a colon", post("slug: a\nkind news\n"),
       "posts/a.md:3: linha sem 'chave: valor' no bloco inicial"},
      {"unknown key", post(std::string(kRequired) + "author: x\n"),
       "posts/a.md:6: chave desconhecida 'author' (use slug, kind, title, date, summary, cover, url)"},
      {"repeated key", post("slug: a\nslug: b\n"), "posts/a.md:3: chave repetida 'slug'"},
      {"missing key", post("slug: a\nkind: news\ndate: 2024-05-01\n"), "posts/a.md: falta 'title' no bloco inicial"},
      // Truncated: the closing line never comes.
      {"unterminated", "---\n" + std::string(kRequired), "posts/a.md: o bloco inicial nao termina com '---'"},
      {"opening line only", "---", "posts/a.md: o bloco inicial nao termina com '---'"},
      // Trailing garbage on what would be the closing line makes it a field line.
      {"garbage on the closing line", post(kRequired, "---x\nBody\n"),
       "posts/a.md:6: linha sem 'chave: valor' no bloco inicial"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fm = split_front_matter(kFile, c.text);
    ASSERT_FALSE(fm);
    EXPECT_EQ(fm.error(), c.error);
  }
}

}  // namespace
}  // namespace kelpatch
