#include "patchcore/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace patchcore::json {
namespace {

TEST(JsonParse, BuildsTheSameValueAsTheLibrary) {
  const std::string text =
      R"({"a":[1,-2,3.5,"x\u0000y",true,false,null,{"b":{}},[]],"c":{"d":[{"e":1},{"e":2}]},"big":18446744073709551615})";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, Value::parse(text));
  EXPECT_EQ(dump(*parsed), dump(Value::parse(text)));
  EXPECT_EQ(parse(" 7 ").value(), Value(7));
}

TEST(JsonParse, ErrorsNameTheFault) {
  // Exact texts for the faults this reader checks itself, the position for syntax errors.
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case kCases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":[{"a":1},{"a":1,"b":{"c":1,"c":2}}]})", "duplicate field `c`"},
      {std::string("{}\0{\"a\":1}", 10), "NUL byte at offset 2"},
      {std::string("{\"a\":\"\0\"}", 8), "NUL byte at offset 6"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
      {"{\"a\":1", "parse error at line 1, column "},
      {"{} x", "parse error at line 1, column "},
      {"[1,\n2", "parse error at line 2, column "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    // Syntax errors keep the reader's own text, which starts with the position.
    EXPECT_EQ(parsed.error().rfind(c.expected, 0), 0u) << parsed.error();
  }
  // Keys that repeat in sibling objects are not duplicates.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":1}])").has_value());
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
}

// A container of many objects took time quadratic in their count (a manifest of
// tens of thousands of files, or an unsigned envelope padded with members, took
// minutes). Half a million objects must parse in one pass.
TEST(JsonParse, ManyObjectsInOneContainerParseInOnePass) {
  constexpr int kCount = 500'000;
  std::string array = "[";
  std::string map = "{";
  for (int i = 0; i < kCount; ++i) {
    array += R"({"k":1},)";
    map += "\"f" + std::to_string(i) + R"(":{"size":1},)";
  }
  array += "{}]";
  map += R"("end":{}})";
  auto a = parse(array);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), kCount + 1u);
  auto m = parse(map);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->size(), kCount + 1u);
}

constexpr std::string_view kWanted[] = {"payload", "sig"};

TEST(JsonParseMembers, KeepsTheWantedMembersAndReadsPastTheRest) {
  struct Case {
    std::string text;
    std::string kept;  // the members returned, as compact JSON
  };
  const Case kCases[] = {
      {R"({"payload":"p","sig":"s"})", R"({"payload":"p","sig":"s"})"},
      {R"( {"x":[1,{"payload":"inner"}],"sig":{"a":[true,null]},"payload":"p"} )",
       R"({"payload":"p","sig":{"a":[true,null]}})"},
      // Members nobody asked for are not compared, not even with each other.
      {R"({"x":1,"x":{"y":1,"y":2},"payload":"p"})", R"({"payload":"p"})"},
      {R"({"a":-1.5e3,"b":"\u00e9"})", "{}"},
      {R"({})", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto members = parse_members(c.text, kWanted, "struct Signed");
    ASSERT_TRUE(members.has_value()) << members.error();
    EXPECT_EQ(dump(*members), c.kept);
  }
}

TEST(JsonParseMembers, FaultsAnywhereInTheTextFailAsInParse) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case kCases[] = {
      {R"({"payload":"a","payload":"b"})", "duplicate field `payload`"},
      {R"({"payload":{"k":1,"k":2}})", "duplicate field `k`"},
      {"[]", "invalid type: sequence, expected struct Signed"},
      {R"("text")", "invalid type: string \"text\", expected struct Signed"},
      {"7", "invalid type: integer `7`, expected struct Signed"},
      {std::string("{\"x\":\"\0\"}", 9), "NUL byte at offset 6"},
      {"{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
      {R"({"x":[1,}, "payload":"p"})", "parse error at line 1, column "},
      {R"({"payload":"p"} x)", "parse error at line 1, column "},
      {R"({"payload":"p")", "parse error at line 1, column "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto members = parse_members(c.text, kWanted, "struct Signed");
    ASSERT_FALSE(members.has_value());
    EXPECT_EQ(members.error().rfind(c.expected, 0), 0u) << members.error();
  }
}

}  // namespace
}  // namespace patchcore::json
