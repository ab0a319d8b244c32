/*
 * Checks how the launcher chooses the servers it talks to. The first tests feed address texts to
 * origin() and normalize_base() and compare the accepted form or the refusal. The ResolveServers
 * tests then sign small JSON configurations and check the order in which an option, a signed file
 * and the built-in default are used. What matters there is which key signed the file, since one
 * that fails verification has to count as absent. The last tests pin the user agent and the
 * built-in ignore list.
 */
#include "launcher/update/servers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kel/build_config.hpp"
#include "patchcore/ignore.hpp"
#include "tests/support/signing.hpp"

namespace kel::update {
namespace {

using patchcore::json::Value;

TEST(Origin, SchemeAndHostOfHttpAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case kCases[] = {
      {"https://patch.example.com/kel/", "https://patch.example.com"},
      {"HTTPS://Patch.Example.com:8443/p", "https://Patch.Example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://host?x=1", "http://host"},
      {"http://host#frag", "http://host"},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"https:/host/", std::nullopt},
      {"http", std::nullopt},
      {"", std::nullopt},
      {"https://user@host/", std::nullopt},
      {"https://ho st/", std::nullopt},
      {"https://ho\u00A0st/", std::nullopt},
      {"https://ho\u0085st/", std::nullopt},
      {"https://ho\x7Fst/", std::nullopt},
      {"https://ho\tst/", std::nullopt},
      // Only the host decides: the rest of the address may hold anything.
      {"https://host/a b@c", "https://host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin(c.url), c.origin);
  }
}

TEST(NormalizeBase, TrimsChecksAndEndsWithSlash) {
  struct Case {
    std::string text;
    std::optional<std::string> base;
  };
  const Case kCases[] = {
      {"  HTTPS://Patch.Example.com:8443/p  ", "HTTPS://Patch.Example.com:8443/p/"},
      {"https://host/kel/", "https://host/kel/"},
      {"\u3000\u2003https://host\n", "https://host/"},
      {"https://host/a b/", std::nullopt},
      {"https://user@host/", std::nullopt},
      {"https://host/a\x01", std::nullopt},
      {"file:///etc/", std::nullopt},
      {"   ", std::nullopt},
      {"https://host/" + std::string(2048 - 13, 'a'), "https://host/" + std::string(2048 - 13, 'a') + "/"},
      {"https://host/" + std::string(2048 - 12, 'a'), std::nullopt},
      {"https://host/\xff", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_base(c.text), c.base);
  }
}

class ResolveServers : public ::testing::Test {
 protected:
  // Without a status address the key is left out of the payload altogether, so the tests also
  // cover a configuration that lacks it.
  std::string config(Value base_urls, std::optional<std::string> status_url = std::nullopt) const {
    Value payload = {{"base_urls", std::move(base_urls)}};
    if (status_url) payload["status_url"] = *status_url;
    return signer_.sign_json(payload);
  }

  test::TestSigner signer_;
  // Its documents are checked against signer_'s key, so they have to be treated as no
  // configuration at all.
  test::TestSigner stranger_;
};

TEST_F(ResolveServers, BaseUrlsByPrecedence) {
  const std::string kDefault = build::kDefaultBaseUrl;
  struct Case {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> file;
    std::vector<std::string> bases;
  };
  const std::string signed_file = config(Value::array({" https://a/x ", "not a url", "https://b/", "https://a/x"}));
  // A usable option replaces the file's list instead of being put in front of it. The default
  // comes back alone whenever neither source yields a usable address.
  const Case kCases[] = {
      {"option wins", "https://opt/", signed_file, {"https://opt/"}},
      {"bad option falls back to the file", "nope", signed_file, {"https://a/x/", "https://b/", "https://a/x/"}},
      {"no file", std::nullopt, std::nullopt, {kDefault}},
      {"file without usable urls", std::nullopt, config(Value::array({"ftp://x/"})), {kDefault}},
      {"file signed by another key", std::nullopt,
       stranger_.sign_json(Value{{"base_urls", Value::array({"https://evil/"})}}), {kDefault}},
      {"file that is not a document", std::nullopt, std::string("{"), {kDefault}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_base_urls(c.option, c.file, signer_.verifying_key()), c.bases);
  }
}

TEST_F(ResolveServers, StatusUrlFromAValidConfigurationOnly) {
  const std::string kDefault = build::kDefaultStatusUrl;
  auto status_of = [&](std::optional<std::string> file) {
    return resolve_status_url(open_launcher_config(file, signer_.verifying_key()));
  };
  // The status address is trimmed like a base address but gets no slash at its end.
  EXPECT_EQ(status_of(config(Value::array(), "  https://s.example/api/status ")), "https://s.example/api/status");
  EXPECT_EQ(status_of(config(Value::array(), "https://s.example/api status")), kDefault);
  EXPECT_EQ(status_of(config(Value::array(), "mailto:x@y")), kDefault);
  EXPECT_EQ(status_of(config(Value::array())), kDefault);
  EXPECT_EQ(status_of(stranger_.sign_json(Value{{"base_urls", Value::array()}, {"status_url", "https://evil/"}})),
            kDefault);
  EXPECT_EQ(status_of(std::nullopt), kDefault);
}

TEST(UserAgent, NamesTheLauncherAndItsVersion) { EXPECT_EQ(user_agent(), "KelLauncher/1.0.0"); }

TEST(BuiltinIgnoreList, HoldsSixtySixPatternsThatProtectThePlayersFiles) {
  std::size_t patterns = 0;
  // The last line may lack a newline: with "ab" left, line.size() + 1 is 3 while only 2 characters
  // remain, and std::min keeps remove_prefix within the view, past which its behaviour is
  // undefined.
  for (std::string_view rest = builtin_ignore_list(); !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.empty() && line.front() != '#') ++patterns;
  }
  EXPECT_EQ(patterns, 66u);

  auto rules = patchcore::IgnoreRules::parse(builtin_ignore_list());
  for (const char* kept : {"Config.bin", "client_settings.ini", "launcher_settings.ini", "launcher_cache/news/x",
                           "version.ini", "game.log", "sub/desktop.ini", "KelLauncher.exe", "x.dll", "ScreenShot/a.png",
                           "a.bak-2", "VYNLauncherOld.exe"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(rules.matches(kept, false));
  }
  // Near misses of the protected names: "Config.bin" is kept at the top of the game folder but
  // patched under "data", and "version.ini.txt" merely starts like a protected name.
  for (const char* patched : {"data/Config.bin", "VYN", "data/models/a.bin", "sub/version.ini.txt", "COMO_JOGAR.md"}) {
    SCOPED_TRACE(patched);
    EXPECT_FALSE(rules.matches(patched, false));
  }
}

}  // namespace
}  // namespace kel::update
