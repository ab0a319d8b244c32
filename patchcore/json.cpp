#include "patchcore/json.hpp"

#include <limits>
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
  // The reader would skip a leading UTF-8 byte-order mark, but a document is
  // exactly one JSON value and signatures cover its bytes as they are.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("parse error at line 1, column 1: syntax error while parsing value - byte-order mark");
  }
  // The reader takes a NUL byte for the end of the text; JSON has no raw NUL, so
  // a text holding one is refused rather than cut short.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL byte at offset " + std::to_string(nul));
  }
  return {};
}

Decoded<Value> parse(std::string_view text) {
  PC_TRY(check_plain_text(text));
  Value root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
  if (!ok) return std::unexpected(builder.error());
  return root;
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
