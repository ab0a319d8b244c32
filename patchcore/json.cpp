#include "patchcore/json.hpp"

#include <limits>
#include <set>

namespace patchcore::json {

namespace {

struct DuplicateField {
  std::string name;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string without_exception_tag(std::string message) {
  if (!message.empty() && message.front() == '[') {
    std::size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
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

// Builds the document exactly like the library's own reader and refuses a key
// seen twice in one object, at the moment it is read. (The library's reader
// with a callback could do the check, but it rescans the parent object every
// time a child object closes: quadratic, seconds for a manifest of 30,000 files.)
class DuplicateCheckingReader {
 public:
  explicit DuplicateCheckingReader(Value& result) : dom_(result) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& text) { return dom_.number_float(v, text); }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    open_objects_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Value::string_t& name) {
    if (!open_objects_.empty() && !open_objects_.back().insert(name).second) throw DuplicateField{name};
    return dom_.key(name);
  }
  bool end_object() {
    if (!open_objects_.empty()) open_objects_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);  // throws it
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::vector<std::set<std::string>> open_objects_;
};

}  // namespace

Decoded<Value> parse(std::string_view text) {
  // The reader would skip a leading UTF-8 byte-order mark, but a document is
  // exactly one JSON value and signatures cover its bytes as they are.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("parse error at line 1, column 1: syntax error while parsing value - byte-order mark");
  }
  try {
    Value result;
    DuplicateCheckingReader reader(result);
    Value::sax_parse(text.begin(), text.end(), &reader);
    return result;
  } catch (const DuplicateField& dup) {
    return std::unexpected("duplicate field `" + dup.name + "`");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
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
