// The address rules: which text each caller accepts as a mirror, a feed, a
// news link or a link to open in the browser.

#include "patchcore/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace patchcore::url {
namespace {

TEST(Origin, SchemeAndHostOfHttpAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case kCases[] = {
      {"https://patch.example.com/kel/", "https://patch.example.com"},
      {"HTTPS://Patch.Example.com:8443/p", "https://Patch.Example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://host?x=1", "http://host"},
      {"http://host#frag", "http://host"},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"https:/host/", std::nullopt},
      {"http", std::nullopt},
      {"", std::nullopt},
      {"https://user@host/", std::nullopt},
      {"https://ho st/", std::nullopt},
      {"https://ho\u00A0st/", std::nullopt},
      {"https://ho\u0085st/", std::nullopt},
      {"https://ho\x7Fst/", std::nullopt},
      {"https://ho\tst/", std::nullopt},
      // Only the host decides: the rest of the address may hold anything.
      {"https://host/a b@c", "https://host"},
  };
  for (const Case& c : kCases) {
    // The rows share one EXPECT line, so the trace is what tells which address failed.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin(c.url), c.origin);
  }
}

// Outer white space goes first, Unicode spaces such as U+3000 included, while a space inside the
// address refuses it. A slash is added only where the text lacks one, and the letter case stays as
// typed, scheme included.
TEST(MirrorBase, TrimsChecksAndEndsWithSlash) {
  struct Case {
    std::string text;
    std::optional<std::string> base;
  };
  const Case kCases[] = {
      {"  HTTPS://Patch.Example.com:8443/p  ", "HTTPS://Patch.Example.com:8443/p/"},
      {"https://host/kel/", "https://host/kel/"},
      {"\u3000\u2003https://host\n", "https://host/"},
      {"https://host/a b/", std::nullopt},
      {"https://user@host/", std::nullopt},
      {"https://host/a\x01", std::nullopt},
      {"file:///etc/", std::nullopt},
      {"   ", std::nullopt},
      {"https://host/" + std::string(2048 - 13, 'a'), "https://host/" + std::string(2048 - 13, 'a') + "/"},
      {"https://host/" + std::string(2048 - 12, 'a'), std::nullopt},
      {"https://host/\xff", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mirror_base(c.text), c.base);
  }
}

// Unlike mirror_base, no slash is added, since this names one document rather than a folder to
// append paths to.
TEST(StatusAddress, TrimmedAndKeptAsWritten) {
  EXPECT_EQ(status_address(" https://host/api/status\n"), "https://host/api/status");
  EXPECT_EQ(status_address("https://host/a b"), std::nullopt);
  EXPECT_EQ(status_address("ftp://host/"), std::nullopt);
}

TEST(IsMarkdownLink, LooksAtTheSchemeOnly) {
  EXPECT_TRUE(is_markdown_link("https://example.org"));
  EXPECT_TRUE(is_markdown_link("HtTp://x"));
  EXPECT_TRUE(is_markdown_link("http://"));
  EXPECT_FALSE(is_markdown_link("https:/x"));
  EXPECT_FALSE(is_markdown_link("ftp://x"));
  EXPECT_FALSE(is_markdown_link(" https://x"));
  EXPECT_FALSE(is_markdown_link(""));
}

// One table runs through both checks to pin down where they differ: only the rows with capitals in
// the scheme have different answers.
TEST(LinkRules, NewsIndexLinksNeedALowerCaseSchemeMarkdownLinksDoNot) {
  struct Case {
    const char* url;
    bool news;
    bool markdown;
  };
  const Case kCases[] = {
      {"https://example.com/", true, true},
      {"http://example.com/", true, true},
      {"HTTPS://example.com/", false, true},
      {"Http://example.com/", false, true},
      {"ftp://example.com/", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_news_link(c.url), c.news);
    EXPECT_EQ(is_markdown_link(c.url), c.markdown);
  }
}

// The strictest link check here: it needs a host, takes the scheme in any case and does not trim.
// White space, control characters, quotes and invalid UTF-8 are refused, yet letters beyond ASCII
// pass, as in "ção".
TEST(IsPageLink, AcceptsOnlySafeHttpAddresses) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case kCases[] = {
      {"https://example.com/news/1", true},
      {"HTTPS://Example.com/Path?q=1#f", true},
      {"http://a", true},
      {"hTTp://a.b:8080/", true},
      {"https://example.com/ção", true},
      {"", false},
      {"https://", false},
      {"http://", false},
      {"https:///x", false},
      {"https//example.com", false},
      {"ftp://example.com/", false},
      {"kel://app/index.html", false},
      {"javascript:alert(1)", false},
      {"/relative/path", false},
      {"example.com", false},
      {" https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\"onclick", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},      // U+0085 next line
      {"https://example.com/\xc2\xa0", false},      // U+00A0 no-break space
      {"https://example.com/\xe3\x80\x80", false},  // U+3000 ideographic space
      {"https://example.com/\xe2\x80\xa8", false},  // U+2028 line separator
      {std::string("https://example.com/\0", 21), false},
      {"https://example.com/\xff", false},  // not UTF-8
      {"https://example.com/" + std::string(2048 - 20, 'a'), true},
      {"https://example.com/" + std::string(2049 - 20, 'a'), false},
  };
  for (const Case& c : kCases) {
    // Cut to 40 bytes so that a failing length row does not print some 2000 letters.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_page_link(c.text), c.accepted);
  }
}

}  // namespace
}  // namespace patchcore::url
