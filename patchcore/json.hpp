#pragma once
// Strict JSON reading for signed documents and page messages: duplicate members
// are errors, and decoding failures are reported in the reader's words
// ("missing field `cliver`", "invalid type: string \"x\", expected u32").

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "patchcore/error.hpp"

namespace patchcore::json {

using Value = nlohmann::json;
using Error = std::string;
template <class T>
using Decoded = std::expected<T, Error>;

// Parses exactly one JSON value (white space around it allowed) in time linear
// in the text. Syntax errors carry the line and column; a member name given twice
// in one object fails with "duplicate field `name`", a NUL byte anywhere with
// "NUL byte at offset N", nesting deeper than 128 levels with "recursion limit
// exceeded".
[[nodiscard]] Decoded<Value> parse(std::string_view text);

// Parses exactly one JSON object under the same rules as parse, building only
// its top-level members named in `wanted`: every other member is read for its
// syntax and dropped as it goes, so a huge member nobody asked for costs no
// more memory than its longest string. Returns an object holding the wanted
// members that were given. A wanted member given twice fails with "duplicate
// field `name`" (other members are not compared); a text that is not an
// object fails with an invalid-type error naming `what`.
[[nodiscard]] Decoded<Value> parse_members(std::string_view text, std::span<const std::string_view> wanted,
                                           std::string_view what);
// The rules of parse that come before the reader sees the text: no leading
// byte-order mark and no NUL byte. Its error text is parse's for that input.
[[nodiscard]] Decoded<void> check_plain_text(std::string_view text);

// Feeds exactly one JSON value (white space around it allowed) to `handler`,
// which implements the reader's SAX interface, after check_plain_text. False
// when the text is refused or the handler stops; the reader's own error
// messages are not kept (callers that need them parse again with parse).
template <class Handler>
[[nodiscard]] bool sax_read(std::string_view text, Handler& handler) {
  if (!check_plain_text(text)) return false;
  try {
    return Value::sax_parse(text.begin(), text.end(), &handler);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// "invalid type: string \"x\", expected u32" and friends.
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

// Decoders for the building blocks; document types add their own `decode_json`
// overloads found by argument-dependent lookup.
Decoded<std::string> decode_string(const Value& v);
Decoded<std::uint32_t> decode_u32(const Value& v);
Decoded<std::uint64_t> decode_u64(const Value& v);
Decoded<std::int64_t> decode_i64(const Value& v);
Decoded<double> decode_f64(const Value& v);
Decoded<bool> decode_bool(const Value& v);

// Reads the members of one JSON object. Members not asked for are ignored; a
// missing required member fails with "missing field `name`"; null counts as
// absent for optional members.
class Object {
 public:
  // Fails with an invalid-type error naming `what` unless v is an object.
  static Decoded<Object> of(const Value& v, std::string_view what);

  const Value* find(std::string_view name) const;

  template <class F>
  auto required(std::string_view name, F decode) const -> decltype(decode(std::declval<const Value&>())) {
    const Value* v = find(name);
    if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
    return decode(*v);
  }

  template <class F>
  auto optional(std::string_view name, F decode) const
      -> Decoded<std::optional<typename decltype(decode(std::declval<const Value&>()))::value_type>> {
    const Value* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    auto decoded = decode(*v);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional(std::move(*decoded));
  }

 private:
  explicit Object(const Value& v) : value_(&v) {}
  const Value* value_;
};

// A JSON array decoded element by element.
template <class F>
auto decode_array(const Value& v, F decode) -> Decoded<std::vector<typename decltype(decode(std::declval<const Value&>()))::value_type>> {
  using T = typename decltype(decode(std::declval<const Value&>()))::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Value& item : v) {
    auto decoded = decode(item);
    if (!decoded) return std::unexpected(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

// A JSON object decoded into a map ordered by key bytes.
template <class F>
auto decode_map(const Value& v, F decode) -> Decoded<std::map<std::string, typename decltype(decode(std::declval<const Value&>()))::value_type>> {
  using T = typename decltype(decode(std::declval<const Value&>()))::value_type;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto decoded = decode(it.value());
    if (!decoded) return std::unexpected(decoded.error());
    out.emplace(it.key(), std::move(*decoded));
  }
  return out;
}

// Parses then decodes a whole text; `decode` maps a Value to Decoded<T>.
template <class F>
auto parse_and_decode(std::string_view text, F decode) -> decltype(decode(std::declval<const Value&>())) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  return decode(*value);
}

// Compact serialisation, as documents and messages are written.
std::string dump(const Value& v);

}  // namespace patchcore::json

