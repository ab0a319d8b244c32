/*
 * Checks the news index from its smallest parts up to the signed document. Slugs, file paths and
 * digests are tested first, then whole indexes, which validate_index judges by the first broken
 * rule while index_problems lists one problem for each broken post. Further tests open the index
 * from an envelope, sort posts by instant and convert dates to a fixed offset. Most expected
 * messages are compared in full, so they change together with the code that writes them.
 */
#include "patchcore/news.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "tests/support/digest.hpp"

namespace patchcore {
namespace {

// Has the form of a digest, 64 lower-case hex digits, without being computed from a content; the
// index checks look at the form of a path and not at a file.
const std::string kDigest(64, 'a');
// Built from kDigest while the program starts. Globals of one source file are set up in the order
// they are written, so kDigest has to stay above this line and the next.
const std::string kBody = news_file_rel(kDigest, "md");
const std::string kPng = news_file_rel(kDigest, "png");

// Makes a post that passes validation as long as its slug and date do. Cover, summary, assets and
// link are left for the tests to fill in. Nothing is checked here, so a test can pass a bad slug
// on purpose.
NewsPost post(std::string slug, std::string date = "2025-03-01T12:00:00Z", NewsKind kind = NewsKind::News) {
  NewsPost p;
  p.slug = std::move(slug);
  p.kind = kind;
  p.title = "Titulo";
  p.date = std::move(date);
  p.body = kBody;
  return p;
}

// Repeats a piece of several bytes, such as an accented letter, where the std::string fill
// constructor repeats a single char.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(IsValidSlug, FollowsTheSlugRules) {
  struct Case {
    std::string slug;
    NewsKind kind;
    bool valid;
  };
  // Slugs run from 3 to 80 bytes of lower-case letters, digits and inner hyphens. A patch slug is
  // `patch-` and numbers joined by single dots, and other kinds may not begin that way, which is
  // why `patch-notes` fails as news. The longest patch row has 6 + 36 * 2 + 2 = 80 bytes and the
  // one after it 6 + 37 * 2 + 1 = 81.
  const Case cases[] = {
      {"a-1", NewsKind::News, true},
      {"ab", NewsKind::News, false},
      {std::string(80, 'a'), NewsKind::News, true},
      {std::string(81, 'a'), NewsKind::News, false},
      {"-abc", NewsKind::News, false},
      {"abc-", NewsKind::Event, false},
      {"Abc", NewsKind::News, false},
      {"a_b", NewsKind::Warn, false},
      {"caf\xC3\xA9", NewsKind::News, false},
      {"patch-notes", NewsKind::News, false},
      {"patch-1.2", NewsKind::Patch, true},
      {"patch-1.2.10", NewsKind::Patch, true},
      {"patch-7", NewsKind::Patch, true},
      {"patch-1..2", NewsKind::Patch, false},
      {"patch-1.", NewsKind::Patch, false},
      {"patch-.1", NewsKind::Patch, false},
      {"patch-x1", NewsKind::Patch, false},
      {"patch-", NewsKind::Patch, false},
      {"update-1", NewsKind::Patch, false},
      {"patch-" + repeat("1.", 36) + "11", NewsKind::Patch, true},  // 80 bytes
      {"patch-" + repeat("1.", 37) + "1", NewsKind::Patch, false},  // 81 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(is_valid_slug(c.slug, c.kind), c.valid);
  }
}

TEST(SplitFileRel, AcceptsOnlyExactNewsFilePaths) {
  const std::string upper(64, 'A');
  struct Case {
    std::string rel;
    std::optional<std::string> ext;
  };
  // The digest must be 64 lower-case hex digits and the extension one of five in lower case, so
  // `jpeg` fails where `jpg` passes. The whole text has to fit: a leading slash, a doubled slash
  // or a line break at the end is enough to refuse it.
  const Case cases[] = {
      {kBody, "md"},
      {kPng, "png"},
      {news_file_rel(kDigest, "webp"), "webp"},
      {news_file_rel(kDigest, "jpg"), "jpg"},
      {news_file_rel(kDigest, "gif"), "gif"},
      {news_file_rel(upper, "png"), std::nullopt},
      {news_file_rel(kDigest, "MD"), std::nullopt},
      {news_file_rel(kDigest, "md.png"), std::nullopt},
      {news_file_rel(kDigest, "jpeg"), std::nullopt},
      {news_file_rel(kDigest, ""), std::nullopt},
      {news_file_rel(kDigest.substr(1), "png"), std::nullopt},
      {news_file_rel(kDigest + "a", "png"), std::nullopt},
      {"news/files/x" + kDigest + ".png", std::nullopt},
      {"news/files//" + kDigest + ".png", std::nullopt},
      {"news/" + kDigest + ".png", std::nullopt},
      {"/news/files/" + kDigest + ".png", std::nullopt},
      {kPng + "\n", std::nullopt},
      {"news/files/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto split = split_file_rel(c.rel);
    // Stops the test on a mismatch, since the lines below read c.ext whenever there is a split.
    ASSERT_EQ(split.has_value(), c.ext.has_value());
    if (split) {
      EXPECT_EQ(split->digest, kDigest);
      EXPECT_EQ(split->ext, *c.ext);
      EXPECT_EQ(split->file_name(), kDigest + "." + *c.ext);
    }
  }
}

TEST(VerifyFile, ComparesTheContentDigestWithTheName) {
  const std::string bytes = "# Ola\n";
  // Computed by the test helper from the real bytes, as verify_file compares the content with the
  // digest in the name.
  const std::string digest = kel::test::sha256_hex(bytes);
  EXPECT_TRUE(verify_file(news_file_rel(digest, "md"), bytes));
  EXPECT_TRUE(verify_file(news_file_rel(digest, "png"), bytes));  // the extension says nothing of the content
  EXPECT_FALSE(verify_file(news_file_rel(digest, "md"), bytes + " "));
  // Digest and content agree here, but the path is not a news file path, and that alone gives
  // false.
  EXPECT_FALSE(verify_file(news_file_rel(digest, "txt"), bytes));
  EXPECT_FALSE(verify_file("news/" + digest + ".md", bytes));
}

TEST(ValidateIndex, ReportsTheFirstBrokenRule) {
  // 60 letters of two bytes and 60 of one make 180 bytes but 120 characters, so this title passes
  // only if the limit counts characters.
  const std::string accented_title = repeat("\xC3\xA1", 60) + std::string(60, 'b');  // 120 characters
  struct Case {
    const char* name;
    // A std::function, because two of the rows capture accented_title, which a plain function
    // pointer could not hold.
    std::function<void(NewsIndex&)> edit;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"valid", [](NewsIndex&) {}, std::nullopt},
      {"no posts", [](NewsIndex& i) { i.posts.clear(); }, std::nullopt},
      {"format 2", [](NewsIndex& i) { i.format = 2; }, "formato de noticias nao suportado: 2"},
      {"bad slug", [](NewsIndex& i) { i.posts[1].slug = "Bad"; }, "slug invalido: 'Bad'"},
      {"patch slug on news", [](NewsIndex& i) { i.posts[0].slug = "patch-notes"; }, "slug invalido: 'patch-notes'"},
      {"repeated slug", [](NewsIndex& i) { i.posts[1].slug = "first"; }, "slug repetido: 'first'"},
      {"120 accented characters", [&](NewsIndex& i) { i.posts[0].title = accented_title; }, std::nullopt},
      {"121 characters", [&](NewsIndex& i) { i.posts[0].title = accented_title + "c"; }, "titulo invalido em 'first'"},
      {"blank title", [](NewsIndex& i) { i.posts[0].title = "   "; }, "titulo invalido em 'first'"},
      {"no-break-space title", [](NewsIndex& i) { i.posts[0].title = "\xC2\xA0\t"; }, "titulo invalido em 'first'"},
      {"empty title", [](NewsIndex& i) { i.posts[0].title = ""; }, "titulo invalido em 'first'"},
      {"300-character summary", [](NewsIndex& i) { i.posts[0].summary = repeat("\xC3\xA9", 300); }, std::nullopt},
      {"long summary", [](NewsIndex& i) { i.posts[0].summary = std::string(301, 's'); },
       "resumo longo demais em 'first'"},
      {"bad date", [](NewsIndex& i) { i.posts[1].date = "2025-02-30T00:00:00Z"; },
       "data invalida em 'second': valor fora do intervalo"},
      {"short date", [](NewsIndex& i) { i.posts[1].date = "2025-02-03"; }, "data invalida em 'second': fim prematuro"},
      {"png body", [](NewsIndex& i) { i.posts[0].body = kPng; }, "corpo invalido em 'first': " + kPng},
      {"MD body", [](NewsIndex& i) { i.posts[0].body = news_file_rel(kDigest, "MD"); },
       "corpo invalido em 'first': " + news_file_rel(kDigest, "MD")},
      {"md cover", [](NewsIndex& i) { i.posts[0].cover = kBody; }, "capa invalida em 'first': " + kBody},
      {"assets in name order",
       [](NewsIndex& i) { i.posts[0].assets = {{"b.png", "x"}, {"a.png", "y"}, {"c.png", kPng}}; },
       "imagem invalida em 'first': y"},
      {"ftp url", [](NewsIndex& i) { i.posts[0].url = "ftp://example.org/"; },
       "link invalido em 'first': ftp://example.org/"},
      {"upper-case scheme", [](NewsIndex& i) { i.posts[0].url = "HTTPS://example.org/"; },
       "link invalido em 'first': HTTPS://example.org/"},
      {"first broken post wins", [](NewsIndex& i) {
         i.posts[0].url = "x";
         i.posts[1].slug = "-";
       },
       "link invalido em 'first': x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row. The first post gets a cover, an asset and a link, and the second
    // stays bare, so the valid row covers both a full post and a minimal one.
    NewsIndex index{1, "2025-03-01", {post("first"), post("second")}};
    index.posts[0].cover = kPng;
    index.posts[0].assets = {{"mapa.png", kPng}};
    index.posts[0].url = "https://example.org/post";
    c.edit(index);
    auto valid = validate_index(index);
    if (!c.error) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value());
      // Kind::Other is shared by all these errors; the message is what tells them apart.
      EXPECT_EQ(valid.error().kind(), PatchError::Kind::Other);
      EXPECT_EQ(valid.error().message(), *c.error);
    }
  }
}

TEST(IndexProblems, ListsEveryBrokenPostWithItsRule) {
  // The format is wrong as well, which belongs to no post. Posts 0 and 2 share the slug `bom`, and
  // the later one takes the blame.
  NewsIndex index{2, "2025-03-01", {post("bom"), post("Bad"), post("bom"), post("dated", "ontem"), post("fine")}};
  index.posts[4].url = "ftp://x";
  index.posts[2].url = "also broken, but the repeated slug comes first";
  // The second member is the post's position counted from 0, empty for a problem of the index as a
  // whole. Post 2 appears once although its link is bad too: checking a post ends at its first
  // broken rule.
  const std::vector<NewsProblem> expected = {
      {NewsRule::Format, std::nullopt, "formato de noticias nao suportado: 2"},
      {NewsRule::Slug, 1, "slug invalido: 'Bad'"},
      {NewsRule::RepeatedSlug, 2, "slug repetido: 'bom'"},
      {NewsRule::Date, 3, "data invalida em 'dated': caractere invalido"},
      {NewsRule::Url, 4, "link invalido em 'fine': ftp://x"},
  };
  EXPECT_EQ(index_problems(index), expected);
  // validate_index reports the first of them.
  EXPECT_EQ(validate_index(index).error().message(), expected.front().message);
  // With the format mended and just the first `bom` left, nothing is repeated and the list must
  // come out empty.
  index.format = 1;
  index.posts.resize(1);
  EXPECT_TRUE(index_problems(index).empty());
}

TEST(NewsIndex, DecodesFromASignedDocumentAndRejectsUnknownKinds) {
  // A fixed seed gives the same key, and so the same envelopes, on each run.
  SigningKey key = SigningKey::from_seed({1, 2, 3});
  // `extra` and `unknown` are members the index does not know and must read past, so a newer index
  // can still be opened. `generated` is free text, since `hoje` is accepted.
  const std::string payload = R"({"format":1,"generated":"hoje","extra":true,"posts":[{"slug":"abc","kind":"warn",)"
                              R"("title":"T","date":"2025-01-01T00:00:00Z","body":")" +
                              kBody + R"(","assets":{"a b.png":")" + kPng + R"("},"unknown":1}]})";
  auto index = open_json<NewsIndex>(make_envelope(payload, key), key.public_key);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  ASSERT_EQ(index->posts.size(), 1u);
  EXPECT_EQ(index->posts[0].kind, NewsKind::Warn);
  EXPECT_EQ(index->posts[0].assets.at("a b.png"), kPng);
  // The payload has no `cover`, and leaving it out is not an error.
  EXPECT_FALSE(index->posts[0].cover.has_value());
  // What the tool writes reads back the same.
  auto again = open_json<NewsIndex>(make_envelope(json::dump(index->to_json()), key), key.public_key);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *index);

  std::string bad_kind = payload;
  // The 6 counts `"warn"` with its quotes. The changed text is then signed again; under the old
  // signature it would be refused before its content was decoded.
  bad_kind.replace(bad_kind.find("\"warn\""), 6, "\"aviso\"");
  auto refused = open_json<NewsIndex>(make_envelope(bad_kind, key), key.public_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "payload assinado invalido: unknown variant `aviso`, expected one of `news`, `event`, `warn`, `patch`");
  // An empty `posts` list is fine, so the error must name `generated`, which has no default.
  auto missing = open_json<NewsIndex>(make_envelope(R"({"format":1,"posts":[]})", key), key.public_key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "payload assinado invalido: missing field `generated`");
}

TEST(SortPosts, NewestFirstThenSlugDescending) {
  // Dates are compared as instants, not as text. `noon-a` and `noon-b` are both 12:00 UTC, so the
  // slug decides and b comes before a. `early-utc` reads 12:00 but is 11:00 UTC. The unreadable
  // date lands next to the 1970 post and ahead of it, as it would if it counted as instant zero
  // and the slug settled the tie.
  std::vector<NewsPost> posts = {
      post("old", "2024-12-31T23:59:59Z"),
      post("noon-a", "2025-03-01T12:00:00Z"),
      post("unreadable", "ontem"),
      post("noon-b", "2025-03-01T09:00:00-03:00"),  // the same instant
      post("newest", "2025-03-01T12:00:00.5Z"),
      post("early-utc", "2025-03-01T12:00:00+01:00"),
      post("epoch", "1970-01-01T00:00:00Z"),
  };
  sort_posts(posts);
  std::vector<std::string> order;
  for (const auto& p : posts) order.push_back(p.slug);
  EXPECT_EQ(order, (std::vector<std::string>{"newest", "noon-b", "noon-a", "early-utc", "old", "unreadable", "epoch"}));
}

TEST(ToSaoPaulo, ConvertsToTheFixedOffset) {
  struct Case {
    std::string date;
    std::optional<std::string> local;
  };
  // 23:30 at +05:30 is 18:00 UTC, which gives 15:00 at -03:00. Fractions of a second are dropped,
  // a second of 60 is kept, and `t` and `z` may be lower case. The result must still have a year
  // from 0000 to 9999, so 03:00 UTC on the first day of year 0 is the earliest time that fits. An
  // offset is required and has to be written with its colon.
  const Case cases[] = {
      {"2025-03-01T12:30:45.5Z", "2025-03-01T09:30:45-03:00"},
      {"2025-03-01T01:00:00Z", "2025-02-28T22:00:00-03:00"},
      {"2024-03-01T01:00:00z", "2024-02-29T22:00:00-03:00"},
      {"2025-01-01T02:59:59+00:00", "2024-12-31T23:59:59-03:00"},
      {"2025-06-10t08:15:00-03:00", "2025-06-10T08:15:00-03:00"},
      {"2025-06-10T23:30:00+05:30", "2025-06-10T15:00:00-03:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31T20:59:60-03:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T20:59:59-03:00"},
      {"0000-01-01T03:00:00Z", "0000-01-01T00:00:00-03:00"},
      {"0000-01-01T02:59:59Z", std::nullopt},         // year -1 at -03:00
      {"9999-12-31T23:00:00-05:00", std::nullopt},    // year 10000
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01 12:00:00Z", std::nullopt},
      {"2025-03-01T12:00:00", std::nullopt},
      {"2025-03-01T12:00:00.Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T12:00:00+24:00", std::nullopt},
      {"2025-03-01T12:00:00+0300", std::nullopt},
      {"2025-03-01T12:00:00Z ", std::nullopt},
      {"+2025-03-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    auto local = to_sao_paulo(c.date);
    // The two must agree on having a value before either is read. On a mismatch the log shows the
    // date produced or the error given.
    ASSERT_EQ(local.has_value(), c.local.has_value()) << (local ? *local : local.error().message());
    if (local) {
      EXPECT_EQ(*local, *c.local);
    }
  }
}

TEST(ToSaoPaulo, NamesTheDateAndTheReason) {
  struct Case {
    std::string date;
    std::string error;
  };
  // The last date is well formed, but three hours earlier falls before year 0, so the result gets
  // the same reason as a month of 13. Text that stops too soon, a wrong character and text left
  // over each have a reason of their own.
  const Case cases[] = {
      {"2025-03-01T12:00", "data invalida '2025-03-01T12:00': fim prematuro"},
      {"2025-13-01T12:00:00Z", "data invalida '2025-13-01T12:00:00Z': valor fora do intervalo"},
      {"2025/03/01T12:00:00Z", "data invalida '2025/03/01T12:00:00Z': caractere invalido"},
      {"2025-03-01T12:00:00Zx", "data invalida '2025-03-01T12:00:00Zx': texto apos a data"},
      {"0000-01-01T00:00:00Z", "data invalida '0000-01-01T00:00:00Z': valor fora do intervalo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    auto local = to_sao_paulo(c.date);
    ASSERT_FALSE(local.has_value());
    EXPECT_EQ(local.error().kind(), PatchError::Kind::Other);
    EXPECT_EQ(local.error().message(), c.error);
  }
}

TEST(CachedPictureName, OnlyDigestNamedPictures) {
  const std::string hex(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // A name is 64 lower-case hex digits and a picture extension; `md` is a news file but no
  // picture. The row with `../` gives up three digits for those three characters, so it is as long
  // as a good name and has to be refused for its characters, not its length.
  const Case kCases[] = {
      {hex + ".png", true},
      {hex + ".webp", true},
      {hex + ".jpg", true},
      {hex + ".gif", true},
      {hex + ".md", false},
      {hex + ".PNG", false},
      {hex + ".png.exe", false},
      {std::string(64, 'A') + ".png", false},
      {std::string(63, 'a') + ".png", false},
      {"../" + hex.substr(3) + ".png", false},
      {hex + ".", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cached_picture_name(c.name), c.ok);
  }
}

}  // namespace
}  // namespace patchcore
