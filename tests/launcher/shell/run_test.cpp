/*
 * Checks which addresses the launcher's window may open, and the script that sets up the page's
 * globals.
 */
#include "launcher/shell/run.hpp"

#include <gtest/gtest.h>

#include "kel/build_id.hpp"

namespace kel {
namespace {

TEST(AllowNavigation, OnlyTheLaunchersOwnPages) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case kCases[] = {
      {"kel://app/index.html", true},   {"kel://app/", true},
      {"kel://app/index.html#x", true}, {"kel://app", false},
      {"kel://other/index.html", false}, {"KEL://app/index.html", false},
      {"https://example.com/", false},  {"http://kel.app/index.html", false},
      {"https://kel.app/index.html", false}, {"about:blank", false},
      {"data:text/html,x", false},      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allow_navigation(c.url), c.allowed);
  }
}

TEST(InitScript, SetsTheLauncherGlobalsFirst) {
  // The build identifier beside the version tells two builds of one version apart.
  const std::string script = init_script({{Phase::Ready, "Pronto \"já\""}});
  // Just the start is compared, so more script may follow. Quotes in a phase text must arrive
  // escaped, or they would end the string early.
  EXPECT_TRUE(script.starts_with(std::string("window.kelLauncherVersion = \"1.0.0 (") + build::kBuildId +
                                 ")\"; window.kelNativeMac = true; window.kelPhaseTexts = {\"ready\":\"Pronto \\\"já\\\"\"};"))
      << script;
}

}  // namespace
}  // namespace kel
