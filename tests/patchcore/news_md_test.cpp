/*
 * Converts small Markdown texts to blocks and compares the compact JSON written from them, byte
 * for byte, so member order counts as well. Pictures pass through a resolver given by the caller,
 * which maps a destination to a source or refuses it. Links, raw HTML, nesting and broken UTF-8
 * each have a test of what is dropped and what text survives.
 */
#include "patchcore/news_md.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace patchcore {
namespace {

// Resolves the names of this table and refuses everything else.
ImageResolver known_images(std::map<std::string, std::string> names) {
  // The map is moved into the lambda, so the resolver owns its table and can outlive the call that
  // made it.
  return [names = std::move(names)](std::string_view destination) -> std::optional<std::string> {
    // The map is keyed by std::string, so the view is copied into one for the lookup.
    auto it = names.find(std::string(destination));
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
}

std::string convert(std::string_view markdown, const ImageResolver& images = {}) {
  return blocks_to_json_text(to_blocks(markdown, images));
}

TEST(ToBlocks, ConvertsEachElementToItsJsonForm) {
  struct Case {
    const char* markdown;
    const char* json;
  };
  // A single line break becomes a space, and two blanks before it give a `break`. An empty heading
  // yields no block, yet an empty list item or quote stays as an empty list. The start number of
  // an ordered list and the language of a code fence are not kept, and a list with blank lines
  // between its items has the same form as one without.
  const Case cases[] = {
      {"# Ola", R"([{"t":"heading","level":1,"c":[{"t":"text","s":"Ola"}]}])"},
      {"###### Seis\n", R"([{"t":"heading","level":6,"c":[{"t":"text","s":"Seis"}]}])"},
      {"#\n", "[]"},
      {"", "[]"},
      {"linha um\nlinha dois", R"([{"t":"para","c":[{"t":"text","s":"linha um linha dois"}]}])"},
      {"um  \ndois", R"([{"t":"para","c":[{"t":"text","s":"um"},{"t":"break"},{"t":"text","s":"dois"}]}])"},
      {"*em* **forte** `x<y`",
       R"([{"t":"para","c":[{"t":"em","c":[{"t":"text","s":"em"}]},{"t":"text","s":" "},)"
       R"({"t":"strong","c":[{"t":"text","s":"forte"}]},{"t":"text","s":" "},{"t":"code","s":"x<y"}]}])"},
      {"- a\n- b\n",
       R"([{"t":"list","ordered":false,"items":[[{"t":"para","c":[{"t":"text","s":"a"}]}],)"
       R"([{"t":"para","c":[{"t":"text","s":"b"}]}]]}])"},
      {"- a\n\n- b\n\n  mais\n",
       R"([{"t":"list","ordered":false,"items":[[{"t":"para","c":[{"t":"text","s":"a"}]}],)"
       R"([{"t":"para","c":[{"t":"text","s":"b"}]},{"t":"para","c":[{"t":"text","s":"mais"}]}]]}])"},
      {"3. tres\n4. quatro\n",
       R"([{"t":"list","ordered":true,"items":[[{"t":"para","c":[{"t":"text","s":"tres"}]}],)"
       R"([{"t":"para","c":[{"t":"text","s":"quatro"}]}]]}])"},
      {"-\n", R"([{"t":"list","ordered":false,"items":[[]]}])"},
      {"> citado\n", R"([{"t":"quote","c":[{"t":"para","c":[{"t":"text","s":"citado"}]}]}])"},
      {">\n", R"([{"t":"quote","c":[]}])"},
      {"a\n\n---\n\nb",
       R"([{"t":"para","c":[{"t":"text","s":"a"}]},{"t":"rule"},{"t":"para","c":[{"t":"text","s":"b"}]}])"},
      {"```lua\nprint(1)\n```\n", R"([{"t":"code","s":"print(1)\n"}])"},
      {"    recuado\n", R"([{"t":"code","s":"recuado\n"}])"},
      {"Tom &amp; \"aspas\"", R"([{"t":"para","c":[{"t":"text","s":"Tom & \"aspas\""}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(convert(c.markdown), c.json);
  }
}

TEST(ToBlocks, KeepsOnlyWebLinks) {
  struct Case {
    const char* markdown;
    const char* json;
  };
  // Only http and https destinations stay links, whatever the case of the scheme, and the address
  // is kept as written. Any other link loses its wrapper but not its content: `[o
  // **mapa**](mapa.html)` still gives the bold word. `//example.org` names no scheme and is
  // dropped too.
  const Case cases[] = {
      {"[site](https://example.org/a?b=1)",
       R"([{"t":"para","c":[{"t":"link","href":"https://example.org/a?b=1","c":[{"t":"text","s":"site"}]}]}])"},
      {"[site](HTTP://example.org)",
       R"([{"t":"para","c":[{"t":"link","href":"HTTP://example.org","c":[{"t":"text","s":"site"}]}]}])"},
      {"<https://example.org>",
       R"([{"t":"para","c":[{"t":"link","href":"https://example.org","c":[{"t":"text","s":"https://example.org"}]}]}])"},
      {"ver [o **mapa**](mapa.html) agora",
       R"([{"t":"para","c":[{"t":"text","s":"ver o "},{"t":"strong","c":[{"t":"text","s":"mapa"}]},)"
       R"({"t":"text","s":" agora"}]}])"},
      {"[mail](mailto:a@b.c)", R"([{"t":"para","c":[{"t":"text","s":"mail"}]}])"},
      {"[x](javascript:alert(1))", R"([{"t":"para","c":[{"t":"text","s":"x"}]}])"},
      {"[x](//example.org)", R"([{"t":"para","c":[{"t":"text","s":"x"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(convert(c.markdown), c.json);
  }
}

TEST(ToBlocks, ResolvesOrDropsImages) {
  auto images = known_images({{"mapa.png", "cache/news/abc.png"}});
  struct Case {
    const char* markdown;
    const char* json;
  };
  // A refused picture leaves its alt text, which joins the text on both sides: `a ![b](nada.png)
  // c` becomes the single text `a b c`. With no alt text nothing is left, and the paragraph goes
  // as well. Alt text is flattened, so emphasis, code and links inside it keep just their words,
  // and a picture's title is not carried over.
  const Case cases[] = {
      {"![O *mapa*](mapa.png)",
       R"([{"t":"para","c":[{"t":"image","src":"cache/news/abc.png","alt":"O mapa"}]}])"},
      {"antes ![mapa](mapa.png \"titulo\") depois",
       R"([{"t":"para","c":[{"t":"text","s":"antes "},{"t":"image","src":"cache/news/abc.png","alt":"mapa"},)"
       R"({"t":"text","s":" depois"}]}])"},
      {"![Foto `x`](https://example.org/remote.png)", R"([{"t":"para","c":[{"t":"text","s":"Foto x"}]}])"},
      {"a ![b](nada.png) c", R"([{"t":"para","c":[{"t":"text","s":"a b c"}]}])"},
      {"[![capa](mapa.png)](https://example.org)",
       R"([{"t":"para","c":[{"t":"link","href":"https://example.org","c":[)"
       R"({"t":"image","src":"cache/news/abc.png","alt":"capa"}]}]}])"},
      {"![a [link](https://x.org) b](mapa.png)",
       R"([{"t":"para","c":[{"t":"image","src":"cache/news/abc.png","alt":"a link b"}]}])"},
      {"![](nada.png)", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(convert(c.markdown, images), c.json);
  }
}

TEST(ToBlocks, AsksTheResolverWithTheDestinationAsWritten) {
  std::vector<std::string> asked;
  ImageResolver resolver = [&](std::string_view destination) -> std::optional<std::string> {
    // Copies the text, because a view is good only as long as the characters it points to.
    asked.emplace_back(destination);
    return std::nullopt;
  };
  // The blocks are thrown away; what counts is the order of the questions and their spelling.
  // `%20` arrives undecoded, and the angle brackets around `x y.png` are taken off.
  to_blocks("![a](img/Mapa%20Novo.png) ![b](<x y.png>)", resolver);
  EXPECT_EQ(asked, (std::vector<std::string>{"img/Mapa%20Novo.png", "x y.png"}));
}

TEST(ToBlocks, DropsRawHtmlAndKeepsTheTextAround) {
  EXPECT_EQ(convert("antes\n\n<script>alert(1)</script>\n\ndepois"),
            R"([{"t":"para","c":[{"t":"text","s":"antes"}]},{"t":"para","c":[{"t":"text","s":"depois"}]}])");
  // Inline tags vanish one by one and the words between them stay, joined into one text. An HTML
  // block, as in the `div` case below, goes with everything in it up to the blank line or the end,
  // so `*nada*` is lost.
  EXPECT_EQ(convert("um <span class=\"x\">dois</span> tres"),
            R"([{"t":"para","c":[{"t":"text","s":"um dois tres"}]}])");
  EXPECT_EQ(convert("<div>\n*nada*\n</div>\n"), "[]");
}

TEST(ToBlocks, CutsNestingAtThirtyTwoLevels) {
  // Walks down while a level holds exactly one block and that block is a quote. Returns the number
  // of quotes passed and how many blocks the level below the last one holds, which tells an
  // emptied quote from one that kept its text.
  auto depth_of = [](const Blocks& blocks) {
    int depth = 0;
    const Blocks* level = &blocks;
    // The size is tested first, because front() on an empty level is undefined.
    while (level->size() == 1 && level->front().get<Block::Quote>()) {
      ++depth;
      level = &level->front().get<Block::Quote>()->children;
    }
    return std::pair(depth, level->size());
  };
  Blocks deep = to_blocks(std::string(33, '>') + " fundo\n", {});
  EXPECT_EQ(depth_of(deep), std::pair(32, std::size_t(0)));  // the 33rd and its text are gone
  Blocks fits = to_blocks(std::string(31, '>') + " fundo\n", {});
  EXPECT_EQ(depth_of(fits), std::pair(31, std::size_t(1)));  // the paragraph is the 32nd level

  // Very deep input stays cheap and shallow.
  Blocks huge = to_blocks(std::string(100000, '>') + " x\n" + std::string(5000, '*') + "y" + std::string(5000, '*'), {});
  // The starred line has no `>` of its own but continues the quoted paragraph, so the top level
  // still holds a single block, which depth_of needs to go down at all.
  EXPECT_EQ(depth_of(huge).first, 32);
}

TEST(ToBlocks, ReplacesInvalidUtf8SoTheJsonCanBeWritten) {
  // The byte FF cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literals
  // are split before `b` because a hex escape would take that letter as one more digit.
  EXPECT_EQ(convert("a\xFF" "b"), "[{\"t\":\"para\",\"c\":[{\"t\":\"text\",\"s\":\"a\xEF\xBF\xBD" "b\"}]}]");
}

}  // namespace
}  // namespace patchcore
