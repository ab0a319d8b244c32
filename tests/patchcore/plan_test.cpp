#include "patchcore/update/plan.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EngineOwned, VersionIniAndLauncherCacheOnly) {
  struct Case {
    const char* path;
    bool owned;
  };
  const Case cases[] = {
      {"version.ini", true},         {"Version.ini", true},        {"launcher_cache", true},
      {"LAUNCHER_CACHE/x/y", true},  {"data/version.ini", false},  {"launcher_cache2/x", false},
      {"version.ini.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(patchcore::engine_owned(c.path), c.owned);
  }
}

}  // namespace
