#pragma once
// Markdown of news bodies and patch notes turned into a small closed tree of
// blocks and inlines. The page renders only these node types, so raw HTML,
// scripts, foreign link schemes and remote pictures never reach it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace patchcore {

struct Inline;
struct Block;
using Inlines = std::vector<Inline>;
using Blocks = std::vector<Block>;

struct Inline {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Strong {
    Inlines children;
    bool operator==(const Strong&) const = default;
  };
  struct Em {
    Inlines children;
    bool operator==(const Em&) const = default;
  };
  struct Code {
    std::string text;
    bool operator==(const Code&) const = default;
  };
  struct Link {
    std::string href;
    Inlines children;
    bool operator==(const Link&) const = default;
  };
  struct Image {
    std::string src;
    std::string alt;
    bool operator==(const Image&) const = default;
  };
  struct Break {
    bool operator==(const Break&) const = default;
  };
  using Node = std::variant<Text, Strong, Em, Code, Link, Image, Break>;

  Node node;

  template <class T>
  const T* get() const { return std::get_if<T>(&node); }
  bool operator==(const Inline&) const = default;
};

struct Block {
  struct Heading {
    std::uint8_t level = 1;  // 1 to 6
    Inlines children;
    bool operator==(const Heading&) const = default;
  };
  struct Para {
    Inlines children;
    bool operator==(const Para&) const = default;
  };
  struct List {
    bool ordered = false;
    std::vector<Blocks> items;  // one block list per item
    bool operator==(const List&) const = default;
  };
  struct Quote {
    Blocks children;
    bool operator==(const Quote&) const = default;
  };
  struct Code {
    std::string text;  // the code block's content, final line break included
    bool operator==(const Code&) const = default;
  };
  struct Rule {
    bool operator==(const Rule&) const = default;
  };
  using Node = std::variant<Heading, Para, List, Quote, Code, Rule>;

  Node node;

  template <class T>
  const T* get() const { return std::get_if<T>(&node); }
  bool operator==(const Block&) const = default;
};

// Gives the src a picture of the body is shown from, given its destination
// exactly as written in the Markdown; nothing drops the picture (its alt text
// stays). Whatever context it needs (the post's assets, a cache) it captures.
using ImageResolver = std::function<std::optional<std::string>(std::string_view destination)>;

// Converts Markdown (CommonMark, no extensions) in one pass over the parser's
// events. Never fails: raw HTML is dropped, links keep their href only for
// http(s) addresses, and elements nested 32 deep or more are dropped whole.
Blocks to_blocks(std::string_view markdown, const ImageResolver& resolve_image);

// The page's JSON form: an array of objects whose "t" member comes first and
// whose other members follow in their fixed order.
nlohmann::ordered_json blocks_to_json(const Blocks& blocks);
// The same as compact text (no white space).
std::string blocks_to_json_text(const Blocks& blocks);

}  // namespace patchcore
