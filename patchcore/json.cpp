#include "patchcore/json.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace patchcore::json {

namespace {

// Documents need a handful of levels; the limit keeps hostile nesting from
// costing more than the text itself before the signature has been checked.
constexpr std::size_t kMaxDepth = 128;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string without_exception_tag(std::string message) {
  if (!message.empty() && message.front() == '[') {
    std::size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

// Builds the document from the reader's events in one pass. The library's own
// callback parser rescans the enclosing container at the end of every object,
// which makes an array or map of many objects quadratic; this builder does
// constant work per event and rejects duplicate member names on insertion.
class DomBuilder {
 public:
  explicit DomBuilder(Value& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(Value::number_integer_t n) { return put(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(n); }
  bool number_float(Value::number_float_t n, const Value::string_t&) { return put(n); }
  bool string(Value::string_t& s) { return put(std::move(s)); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& name) {
    auto& members = open_.back().container->get_ref<Value::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(name));
    if (!inserted) return fail("duplicate field `" + it->first + "`");
    open_.back().member = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(without_exception_tag(e.what()));
  }

  const Error& error() const { return error_; }

 private:
  struct Open {
    Value* container;
    Value* member = nullptr;  // the slot the next value of an object goes to
  };

  // Pointers into an array stay valid: only the innermost open container grows,
  // and no open container lives inside it.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.container->is_array()) {
      auto& items = top.container->get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *top.member = std::move(v);
    return top.member;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value v) {
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    open_.push_back({place(std::move(v))});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool fail(Error message) {
    error_ = std::move(message);
    return false;
  }

  Value& root_;
  std::vector<Open> open_;
  Error error_;
};

// The top-level object of a text with only the members asked for: each of
// them is built by a DomBuilder of its own, every other member is read past
// without keeping anything of it. Depth counts from the text's top, as in parse.
class MemberPicker {
 public:
  MemberPicker(Value& out, std::span<const std::string_view> wanted, std::string_view what)
      : out_(out), wanted_(wanted), what_(what) {
    out_ = Value::object();
  }

  bool null() { return scalar(Value(nullptr), [](DomBuilder& b) { return b.null(); }); }
  bool boolean(bool v) {
    return scalar(Value(v), [v](DomBuilder& b) { return b.boolean(v); });
  }
  bool number_integer(Value::number_integer_t v) {
    return scalar(Value(v), [v](DomBuilder& b) { return b.number_integer(v); });
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    return scalar(Value(v), [v](DomBuilder& b) { return b.number_unsigned(v); });
  }
  bool number_float(Value::number_float_t v, const Value::string_t& text) {
    return scalar(Value(v), [&](DomBuilder& b) { return b.number_float(v, text); });
  }
  bool string(Value::string_t& v) {
    // Only a text that is one string is described by it; the strings of
    // members are never copied.
    if (depth_ == 0) return fail(invalid_type(Value(v), what_));
    return scalar(Value(), [&](DomBuilder& b) { return b.string(v); });
  }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t n) {
    return open([n](DomBuilder& b) { return b.start_object(n); });
  }
  bool start_array(std::size_t n) {
    if (depth_ == 0) return fail(invalid_type(Value::array(), what_));
    return open([n](DomBuilder& b) { return b.start_array(n); });
  }
  bool end_object() {
    return close([](DomBuilder& b) { return b.end_object(); });
  }
  bool end_array() {
    return close([](DomBuilder& b) { return b.end_array(); });
  }

  bool key(Value::string_t& name) {
    if (depth_ > 1) return !member_ || member_->key(name) || fail(member_->error());
    member_.reset();
    if (std::find(wanted_.begin(), wanted_.end(), name) == wanted_.end()) return true;
    if (out_.contains(name)) return fail("duplicate field `" + name + "`");
    member_.emplace(out_[name]);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(without_exception_tag(e.what()));
  }

  const Error& error() const { return error_; }

 private:
  // A value that opens nothing (`v` describes it when it is the whole text):
  // built when it belongs to a wanted member, and the end of a top-level
  // member's value when it is one.
  template <class Build>
  bool scalar(const Value& v, Build build) {
    if (depth_ == 0) return fail(invalid_type(v, what_));
    if (member_ && !build(*member_)) return fail(member_->error());
    if (depth_ == 1) member_.reset();
    return true;
  }

  template <class Build>
  bool open(Build build) {
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    // The top-level object itself is this picker's.
    if (depth_++ == 0) return true;
    return !member_ || build(*member_) || fail(member_->error());
  }

  template <class Build>
  bool close(Build build) {
    if (--depth_ == 0) return true;
    if (member_ && !build(*member_)) return fail(member_->error());
    if (depth_ == 1) member_.reset();
    return true;
  }

  bool fail(Error message) {
    error_ = std::move(message);
    return false;
  }

  Value& out_;
  std::span<const std::string_view> wanted_;
  std::string_view what_;
  std::size_t depth_ = 0;
  std::optional<DomBuilder> member_;  // building the value of a wanted member
  Error error_;
};

// Bytes the reader would take in a way other than as they are: a leading
// byte-order mark it skips, a NUL byte it takes for the end of the text.
std::optional<Error> unreadable_bytes(std::string_view text) {
  // A document is exactly one JSON value and signatures cover its bytes as they are.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "parse error at line 1, column 1: syntax error while parsing value - byte-order mark";
  }
  // JSON has no raw NUL, so a text holding one is refused rather than cut short.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return "NUL byte at offset " + std::to_string(nul);
  }
  return std::nullopt;
}

// Runs the reader over the whole text with `handler`; its error on failure.
template <class Handler>
std::optional<Error> read_events(std::string_view text, Handler& handler) {
  if (auto refused = unreadable_bytes(text)) return refused;
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &handler)) return handler.error();
  } catch (const nlohmann::json::exception& e) {
    return without_exception_tag(e.what());
  }
  return std::nullopt;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Value::value_t::string:
      return "string " + v.dump();
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

Decoded<void> check_plain_text(std::string_view text) {
  if (auto refused = unreadable_bytes(text)) return std::unexpected(std::move(*refused));
  return {};
}

Decoded<Value> parse(std::string_view text) {
  Value root;
  DomBuilder builder(root);
  if (auto failed = read_events(text, builder)) return std::unexpected(std::move(*failed));
  return root;
}

Decoded<Value> parse_members(std::string_view text, std::span<const std::string_view> wanted, std::string_view what) {
  Value members;
  MemberPicker picker(members, wanted, what);
  if (auto failed = read_events(text, picker)) return std::unexpected(std::move(*failed));
  return members;
}

Error invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Error invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

Decoded<std::string> decode_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Decoded<std::uint64_t> decode_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, "u64"));
  return std::unexpected(invalid_type(v, "u64"));
}

Decoded<std::uint32_t> decode_u32(const Value& v) {
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, "u32"));
  return std::unexpected(invalid_type(v, "u32"));
}

Decoded<std::int64_t> decode_i64(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Decoded<double> decode_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Decoded<bool> decode_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Decoded<Object> Object::of(const Value& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, what));
  return Object(v);
}

const Value* Object::find(std::string_view name) const {
  auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

}  // namespace patchcore::json
