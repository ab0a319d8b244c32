/*
 * Turns Markdown into a tree of Blocks and Inlines and writes that tree as JSON. to_blocks lets
 * cmark parse the text and passes each node visit through feed to a Fold, which keeps a stack of
 * open frames: start pushes a frame, content lands in the top one, and end pops it and adds the
 * finished node to the frame below. Starts and ends must arrive in balanced pairs, and finish
 * comes last because it moves the result out. Link addresses and picture sources are decided
 * during the fold, so the JSON functions just copy what the tree holds.
 */
#include "patchcore/news_md.hpp"

#include <cmark.h>

#include <memory>
#include <utility>

#include "patchcore/text.hpp"
#include "patchcore/url.hpp"

namespace patchcore {

namespace {

// Elements nested this deep are dropped whole, contents included: the page's
// renderer and every recursive walk over the tree stay shallow.
constexpr int kMaxDepth = 32;

// ---- frames of the fold -----------------------------------------------------

struct BlocksFrame {
  // The document's own blocks. The Fold constructor pushes this frame as the root, and finish
  // takes the result from it.
  Blocks blocks;
};
// Holds the same data as BlocksFrame and ItemFrame; the separate type lets pop tell which element
// is being closed.
struct QuoteFrame {
  Blocks blocks;
};
struct ItemFrame {
  Blocks blocks;
};
struct ListFrame {
  bool ordered = false;
  std::vector<Blocks> items;
};
// Implicit: a paragraph the fold opened itself for inlines that arrived
// directly in a block container.
enum class InlineKind { Heading, Para, Implicit, Strong, Em, Link };
struct InlinesFrame {
  InlineKind kind = InlineKind::Para;
  std::uint8_t level = 0;            // for Heading
  std::optional<std::string> href;   // for Link; absent when the address is refused
  Inlines inlines;

  static InlinesFrame of(InlineKind kind, std::uint8_t level = 0) {
    InlinesFrame frame;
    frame.kind = kind;
    frame.level = level;
    return frame;
  }
};
struct ImageFrame {
  // Absent when there is no resolver or it returned nothing; the picture then ends up as its alt
  // text.
  std::optional<std::string> src;
  std::string alt;
};
struct CodeFrame {
  std::string text;
};
using Frame = std::variant<BlocksFrame, QuoteFrame, ItemFrame, ListFrame, InlinesFrame, ImageFrame, CodeFrame>;

// The block list of a block container frame; nothing for other frames.
Blocks* container_blocks(Frame& frame) {
  // The pointer leads into the frame itself, so it must not be kept across a push or pop of the
  // stack.
  if (auto* f = std::get_if<BlocksFrame>(&frame)) return &f->blocks;
  if (auto* f = std::get_if<QuoteFrame>(&frame)) return &f->blocks;
  if (auto* f = std::get_if<ItemFrame>(&frame)) return &f->blocks;
  return nullptr;
}

// The plain text of an inline, as an image's alt text shows it.
std::string alt_text(const Inline& in);

// Calls the overload for one inline, which calls back here for nodes with children, so nested
// emphasis and links are flattened to their words.
std::string alt_text(const Inlines& list) {
  std::string out;
  for (const Inline& child : list) out += alt_text(child);
  return out;
}

std::string alt_text(const Inline& in) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Inline::Text> || std::is_same_v<T, Inline::Code>) return n.text;
        else if constexpr (std::is_same_v<T, Inline::Image>) return n.alt;
        else if constexpr (std::is_same_v<T, Inline::Break>) return " ";
        else return alt_text(n.children);
      },
      in.node);
}

// Appends to an inline list: empty text is dropped and neighbouring texts are
// merged, so the page receives few nodes.
void push_inline(Inlines& list, Inline in) {
  if (const auto* text = in.get<Inline::Text>()) {
    if (text->text.empty()) return;
    if (!list.empty()) {
      // Only direct neighbours merge: "a", a soft break and "b" become the single text "a b",
      // while a code span in between keeps two texts apart.
      if (auto* last = std::get_if<Inline::Text>(&list.back().node)) {
        last->text += text->text;
        return;
      }
    }
  }
  list.push_back(std::move(in));
}

// What a start event opens. Tag::Other stands for every element without a
// frame of its own (raw HTML and the like).
enum class Tag { Paragraph, Heading, Quote, CodeBlock, List, Item, Emph, Strong, Link, Image, Other };

// url borrows cmark's string and is valid only while the parsed document lives; Fold copies a link
// address it keeps.
struct StartEvent {
  Tag tag = Tag::Other;
  std::uint8_t level = 0;   // Heading
  bool ordered = false;     // List
  std::string_view url;     // Link and Image destination
};

StartEvent start_of(Tag tag, std::uint8_t level = 0, bool ordered = false, std::string_view url = {}) {
  return {tag, level, ordered, url};
}

// Folds the parser's start, end and content events into the block tree.
class Fold {
 public:
  explicit Fold(const ImageResolver& resolve) : resolve_(resolve) { stack_.emplace_back(BlocksFrame{}); }

  void start(const StartEvent& ev) {
    if (skip_ > 0) {
      // Starts inside a dropped element are counted so that its own end can be found. With 32
      // elements open, the next start sets skip_ to 1, a child raises it to 2, and their two ends
      // bring it back to 0.
      ++skip_;
      return;
    }
    if (depth_ >= kMaxDepth) {
      skip_ = 1;
      return;
    }
    // Elements being skipped do not reach this line, and end does not lower depth_ for them, so
    // the count stays balanced. Tag::Other counts as well, although it opens no frame.
    ++depth_;
    switch (ev.tag) {
      case Tag::Paragraph:
        // An implicit paragraph still on top has to be closed before a block opens; otherwise the
        // finished block would meet an inline frame and add_block would drop it.
        flush_implicit();
        stack_.emplace_back(InlinesFrame::of(InlineKind::Para));
        break;
      case Tag::Heading:
        flush_implicit();
        stack_.emplace_back(InlinesFrame::of(InlineKind::Heading, ev.level));
        break;
      case Tag::Quote:
        flush_implicit();
        stack_.emplace_back(QuoteFrame{});
        break;
      case Tag::CodeBlock:
        flush_implicit();
        stack_.emplace_back(CodeFrame{});
        break;
      case Tag::List:
        flush_implicit();
        stack_.emplace_back(ListFrame{ev.ordered, {}});
        break;
      case Tag::Item:
        flush_implicit();
        stack_.emplace_back(ItemFrame{});
        break;
      case Tag::Emph:
        // Emphasis needs no paragraph opened first: when it ends, add_inline opens an implicit one
        // if the frame below is a container.
        stack_.emplace_back(InlinesFrame::of(InlineKind::Em));
        break;
      case Tag::Strong:
        stack_.emplace_back(InlinesFrame::of(InlineKind::Strong));
        break;
      case Tag::Link: {
        InlinesFrame link = InlinesFrame::of(InlineKind::Link);
        // A refused address leaves href absent. The frame is pushed all the same, so that the
        // matching end has something to pop.
        if (url::is_markdown_link(ev.url)) link.href = std::string(ev.url);
        stack_.emplace_back(std::move(link));
        break;
      }
      case Tag::Image:
        // A picture straight inside a container still needs a paragraph.
        if (container_blocks(stack_.back())) stack_.emplace_back(InlinesFrame::of(InlineKind::Implicit));
        stack_.emplace_back(ImageFrame{resolve_ ? resolve_(ev.url) : std::nullopt, {}});
        break;
      case Tag::Other:
        break;
    }
  }

  // The tag must be the one given to the matching start, since it selects the frame type to pop. A
  // frame of another type is discarded with its content.
  void end(Tag tag) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (depth_ > 0) --depth_;
    switch (tag) {
      case Tag::Paragraph:
      case Tag::Heading:
        end_text_block();
        break;
      case Tag::Quote:
        flush_implicit();
        if (auto f = pop<QuoteFrame>()) add_block({Block::Quote{std::move(f->blocks)}});
        break;
      case Tag::CodeBlock:
        flush_implicit();
        if (auto f = pop<CodeFrame>()) add_block({Block::Code{std::move(f->text)}});
        break;
      case Tag::List:
        flush_implicit();
        if (auto f = pop<ListFrame>()) add_block({Block::List{f->ordered, std::move(f->items)}});
        break;
      case Tag::Item:
        flush_implicit();
        if (auto f = pop<ItemFrame>()) {
          // The parent is looked up after the pop, when the list is on top again. An item whose
          // parent is not a list is dropped.
          if (auto* list = std::get_if<ListFrame>(&stack_.back())) list->items.push_back(std::move(f->blocks));
        }
        break;
      case Tag::Emph:
      case Tag::Strong:
        if (auto f = pop<InlinesFrame>()) {
          if (f->kind == InlineKind::Strong) add_inline({Inline::Strong{std::move(f->inlines)}});
          else add_inline({Inline::Em{std::move(f->inlines)}});
        }
        break;
      case Tag::Link:
        end_link();
        break;
      case Tag::Image:
        if (auto f = pop<ImageFrame>()) {
          if (f->src) add_inline({Inline::Image{std::move(*f->src), std::move(f->alt)}});
          else add_inline({Inline::Text{std::move(f->alt)}});
        }
        break;
      case Tag::Other:
        break;
    }
  }

  void text(std::string_view s) {
    if (skip_ == 0) add_inline({Inline::Text{std::string(s)}});
  }
  void code(std::string_view s) {
    if (skip_ == 0) add_inline({Inline::Code{std::string(s)}});
  }
  // Goes in as text, so it merges with the words on both sides; text also does the check for
  // skipped content.
  void soft_break() { text(" "); }
  void hard_break() {
    if (skip_ == 0) add_inline({Inline::Break{}});
  }
  void rule() {
    if (skip_ > 0) return;
    flush_implicit();
    add_block({Block::Rule{}});
  }

  // Closes what is still open (its content is discarded) and hands out the root.
  Blocks finish() && {
    // Must come before the resize, which would otherwise throw away a last implicit paragraph.
    flush_implicit();
    stack_.resize(1);
    return std::move(std::get<BlocksFrame>(stack_.front()).blocks);
  }

 private:
  // Pops the top frame (never the root); nothing unless it is a T, in which
  // case the popped frame is discarded as malformed nesting.
  template <class T>
  std::optional<T> pop() {
    if (stack_.size() <= 1) return std::nullopt;
    // The frame is moved out before pop_back destroys its slot, so its content survives for the
    // caller.
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    if (auto* f = std::get_if<T>(&top)) return std::move(*f);
    return std::nullopt;
  }

  void add_block(Block block) {
    // A block that finishes above a frame which is no container, such as a list, is silently
    // dropped.
    if (Blocks* blocks = container_blocks(stack_.back())) blocks->push_back(std::move(block));
  }

  void add_inline(Inline in) {
    Frame& top = stack_.back();
    if (container_blocks(top)) {
      InlinesFrame implicit = InlinesFrame::of(InlineKind::Implicit);
      push_inline(implicit.inlines, std::move(in));
      // This push may relocate the frames, so top must not be used after it.
      stack_.emplace_back(std::move(implicit));
    } else if (auto* f = std::get_if<InlinesFrame>(&top)) {
      push_inline(f->inlines, std::move(in));
    } else if (auto* f = std::get_if<ImageFrame>(&top)) {
      // Pictures keep plain text only: in "![a *b*](x)" the text gives "a ", the finished emphasis
      // gives "b", and alt becomes "a b".
      f->alt += alt_text(in);
    } else if (auto* f = std::get_if<CodeFrame>(&top)) {
      if (const auto* t = in.get<Inline::Text>()) f->text += t->text;
    }
    // A list accepts finished items only: the inline is dropped.
  }

  void flush_implicit() {
    auto* top = std::get_if<InlinesFrame>(&stack_.back());
    if (!top || top->kind != InlineKind::Implicit) return;
    // Taken out before the pop, because top points into the frame that pop_back destroys.
    Inlines inlines = std::move(top->inlines);
    stack_.pop_back();
    // An empty text can open an implicit frame and leave it without inlines; no paragraph is made
    // from that.
    if (!inlines.empty()) add_block({Block::Para{std::move(inlines)}});
  }

  void end_text_block() {
    flush_implicit();
    auto f = pop<InlinesFrame>();
    // Headings and paragraphs without content produce no block.
    if (!f || f->inlines.empty()) return;
    if (f->kind == InlineKind::Heading) add_block({Block::Heading{f->level, std::move(f->inlines)}});
    else add_block({Block::Para{std::move(f->inlines)}});
  }

  void end_link() {
    auto f = pop<InlinesFrame>();
    if (!f || f->kind != InlineKind::Link) return;
    if (f->href) {
      add_inline({Inline::Link{std::move(*f->href), std::move(f->inlines)}});
      return;
    }
    // A refused address: the words stay, the link goes.
    for (Inline& in : f->inlines) add_inline(std::move(in));
  }

  // Held by reference, so the resolver must outlive the fold; in to_blocks both last for the whole
  // call.
  const ImageResolver& resolve_;
  std::vector<Frame> stack_;
  // Counts open elements that were accepted, while skip_ counts those open inside a dropped one,
  // itself included. While skip_ is above zero, depth_ does not change.
  int depth_ = 0;
  int skip_ = 0;
};

struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

std::string_view literal(cmark_node* node) {
  // cmark may return null here, and a string_view must not be built from a null pointer. The view
  // lives as long as the node does.
  const char* text = cmark_node_get_literal(node);
  return text ? std::string_view(text) : std::string_view();
}

std::string_view url_of(cmark_node* node) {
  const char* url = cmark_node_get_url(node);
  return url ? std::string_view(url) : std::string_view();
}

// The start event of a container node; leaves are handled by the caller.
StartEvent start_event(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      return start_of(Tag::Paragraph);
    case CMARK_NODE_HEADING:
      return start_of(Tag::Heading, static_cast<std::uint8_t>(cmark_node_get_heading_level(node)));
    case CMARK_NODE_BLOCK_QUOTE:
      return start_of(Tag::Quote);
    case CMARK_NODE_LIST:
      return start_of(Tag::List, 0, cmark_node_get_list_type(node) == CMARK_ORDERED_LIST);
    case CMARK_NODE_ITEM:
      return start_of(Tag::Item);
    case CMARK_NODE_EMPH:
      return start_of(Tag::Emph);
    case CMARK_NODE_STRONG:
      return start_of(Tag::Strong);
    case CMARK_NODE_LINK:
      return start_of(Tag::Link, 0, false, url_of(node));
    case CMARK_NODE_IMAGE:
      return start_of(Tag::Image, 0, false, url_of(node));
    default:
      return start_of(Tag::Other);
  }
}

// Feeds one node visit of cmark's tree walk to the fold. cmark reports leaves
// (text, code, breaks, code blocks, raw HTML) with one visit; a code block is
// unfolded into start, text and end like any other container.
void feed(Fold& fold, cmark_node* node, cmark_event_type event) {
  cmark_node_type type = cmark_node_get_type(node);
  switch (type) {
    // The document needs no frame because the fold starts with its root. Raw HTML is left out on
    // every visit, so tags never reach the tree, but text between inline tags does: "<b>x</b>"
    // leaves "x".
    case CMARK_NODE_DOCUMENT:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_CUSTOM_BLOCK:
    case CMARK_NODE_CUSTOM_INLINE:
      return;
    case CMARK_NODE_TEXT:
      fold.text(literal(node));
      return;
    case CMARK_NODE_CODE:
      fold.code(literal(node));
      return;
    case CMARK_NODE_SOFTBREAK:
      fold.soft_break();
      return;
    case CMARK_NODE_LINEBREAK:
      fold.hard_break();
      return;
    case CMARK_NODE_THEMATIC_BREAK:
      fold.rule();
      return;
    case CMARK_NODE_CODE_BLOCK:
      // The three calls stay balanced even when the depth limit drops the block: start sets skip_,
      // text is ignored and end clears it.
      fold.start(start_of(Tag::CodeBlock));
      fold.text(literal(node));
      fold.end(Tag::CodeBlock);
      return;
    default:
      break;
  }
  // Built on exit too, because end needs the same tag that start was given.
  StartEvent start = start_event(node);
  if (event == CMARK_EVENT_ENTER) fold.start(start);
  else if (event == CMARK_EVENT_EXIT) fold.end(start.tag);
}

// ---- JSON form --------------------------------------------------------------

using OrderedJson = nlohmann::ordered_json;

OrderedJson inlines_json(const Inlines& list);

OrderedJson inline_json(const Inline& in) {
  return std::visit(
      [](const auto& n) -> OrderedJson {
        using T = std::decay_t<decltype(n)>;
        // ordered_json keeps insertion order, so "t", set first in each branch, leads the written
        // object.
        OrderedJson o = OrderedJson::object();
        if constexpr (std::is_same_v<T, Inline::Text>) {
          o["t"] = "text";
          o["s"] = n.text;
        } else if constexpr (std::is_same_v<T, Inline::Strong>) {
          o["t"] = "strong";
          o["c"] = inlines_json(n.children);
        } else if constexpr (std::is_same_v<T, Inline::Em>) {
          o["t"] = "em";
          o["c"] = inlines_json(n.children);
        } else if constexpr (std::is_same_v<T, Inline::Code>) {
          o["t"] = "code";
          o["s"] = n.text;
        } else if constexpr (std::is_same_v<T, Inline::Link>) {
          o["t"] = "link";
          o["href"] = n.href;
          o["c"] = inlines_json(n.children);
        } else if constexpr (std::is_same_v<T, Inline::Image>) {
          o["t"] = "image";
          o["src"] = n.src;
          o["alt"] = n.alt;
        } else {
          // Takes whatever the branches above do not name: a new inline type needs its own branch,
          // or it is written as a break.
          o["t"] = "break";
        }
        return o;
      },
      in.node);
}

OrderedJson inlines_json(const Inlines& list) {
  OrderedJson out = OrderedJson::array();
  for (const Inline& in : list) out.push_back(inline_json(in));
  return out;
}

OrderedJson block_json(const Block& block) {
  return std::visit(
      [](const auto& n) -> OrderedJson {
        using T = std::decay_t<decltype(n)>;
        OrderedJson o = OrderedJson::object();
        if constexpr (std::is_same_v<T, Block::Heading>) {
          o["t"] = "heading";
          o["level"] = n.level;
          o["c"] = inlines_json(n.children);
        } else if constexpr (std::is_same_v<T, Block::Para>) {
          o["t"] = "para";
          o["c"] = inlines_json(n.children);
        } else if constexpr (std::is_same_v<T, Block::List>) {
          o["t"] = "list";
          o["ordered"] = n.ordered;
          OrderedJson items = OrderedJson::array();
          // Each item becomes an array of its own, so "items" is an array of block arrays. The
          // recursion is bounded for trees from to_blocks by kMaxDepth.
          for (const Blocks& item : n.items) items.push_back(blocks_to_json(item));
          o["items"] = std::move(items);
        } else if constexpr (std::is_same_v<T, Block::Quote>) {
          o["t"] = "quote";
          o["c"] = blocks_to_json(n.children);
        } else if constexpr (std::is_same_v<T, Block::Code>) {
          o["t"] = "code";
          o["s"] = n.text;
        } else {
          o["t"] = "rule";
        }
        return o;
      },
      block.node);
}

}  // namespace

// An empty view may carry a null pointer, so cmark is given an empty literal in that case. The
// resolver is called during the walk, once for each picture that is not skipped.
Blocks to_blocks(std::string_view markdown, const ImageResolver& resolve_image) {
  // Invalid UTF-8 is replaced while parsing, so every text in the tree can be
  // written as JSON.
  std::unique_ptr<cmark_node, NodeDeleter> doc(
      cmark_parse_document(markdown.empty() ? "" : markdown.data(), markdown.size(), CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
  Fold fold(resolve_image);
  // When cmark returns no document the untouched root is handed out, so the caller gets an empty
  // list.
  if (!doc) return std::move(fold).finish();
  // Declared after doc and therefore destroyed before it, so the iterator is freed while the nodes
  // still exist.
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    feed(fold, cmark_iter_get_node(iter.get()), event);
  }
  return std::move(fold).finish();
}


nlohmann::ordered_json blocks_to_json(const Blocks& blocks) {
  OrderedJson out = OrderedJson::array();
  for (const Block& block : blocks) out.push_back(block_json(block));
  return out;
}

std::string blocks_to_json_text(const Blocks& blocks) {
  // Writes one line without indentation and keeps non-ASCII text as UTF-8. The replace handler
  // substitutes invalid bytes instead of throwing, which covers strings that did not pass through
  // cmark, such as a resolver's picture source.
  return blocks_to_json(blocks).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace patchcore
