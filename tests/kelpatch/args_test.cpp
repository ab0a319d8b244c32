#include "tools/kelpatch/args.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelpatch {
namespace {

std::optional<Args> parse(const std::vector<std::string>& argv, std::string& error) {
  return Args::parse(argv, {"key", "tree"}, {"force"}, error);
}

TEST(Args, SplitsOptionsFlagsAndPositionals) {
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::vector<std::string>> values;
    bool force;
    std::vector<std::string> positional;
  };
  const Case kCases[] = {
      {{}, {}, false, {}},
      {{"--key", "k", "a", "b"}, {{"key", {"k"}}}, false, {"a", "b"}},
      {{"a", "--force", "b"}, {}, true, {"a", "b"}},
      {{"--key=k=v"}, {{"key", {"k=v"}}}, false, {}},  // the first "=" ends the name
      {{"--key="}, {{"key", {""}}}, false, {}},
      {{"--key", "a", "--key=b"}, {{"key", {"a", "b"}}}, false, {}},
      {{"--key", "--force"}, {{"key", {"--force"}}}, false, {}},  // a value may look like an option
      {{"--tree", "t", "--", "--key", "x"}, {{"tree", {"t"}}}, false, {"--key", "x"}},
      {{"--"}, {}, false, {}},
      {{"-x", "-"}, {}, false, {"-x", "-"}},  // single dashes are not options
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    std::string error;
    auto args = parse(c.argv, error);
    ASSERT_TRUE(args) << error;
    for (const std::string name : {"key", "tree"}) {
      auto it = c.values.find(name);
      std::vector<std::string> want = it == c.values.end() ? std::vector<std::string>{} : it->second;
      EXPECT_EQ(args->values(name), want) << name;
      EXPECT_EQ(args->value(name), want.empty() ? std::nullopt : std::optional(want.back())) << name;
      EXPECT_EQ(args->has(name), !want.empty()) << name;
    }
    EXPECT_EQ(args->has("force"), c.force);
    EXPECT_EQ(args->positional(), c.positional);
  }
}

TEST(Args, RefusesWithAMessageNamingTheOption) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case kCases[] = {
      {{"--keys", "x"}, "opcao desconhecida: --keys"},
      {{"--=x"}, "opcao desconhecida: --"},
      {{"a", "--Force"}, "opcao desconhecida: --Force"},
      // Truncated: the value is missing at the end.
      {{"--force", "--tree"}, "--tree precisa de um valor"},
      // Trailing garbage: a flag given a value.
      {{"--force=yes"}, "--force nao aceita valor"},
      {{"--force="}, "--force nao aceita valor"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    std::string error;
    EXPECT_FALSE(parse(c.argv, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace kelpatch
