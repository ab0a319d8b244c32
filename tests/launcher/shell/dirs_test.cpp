/*
 * Checks how the launcher's folders follow from the environment, from a given install folder and
 * from the place of the running executable. The profile cases change variables of the whole
 * process through scoped guards, so one case doesn't leak into the next. The install directory is
 * also process-wide state, which is why its derived value is read before one is stored.
 */
#include "launcher/shell/dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace kel::dirs {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied into a string, since the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer for the destructor, so the name must outlive the object; string
  // literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProfileDir, FollowsEnvironmentInOrder) {
  test::TempDir tmpdir;  // the system's temporary directory must exist to be used
  const std::string t = tmpdir.path().string();
  const std::string t_profile = t + "/Library/Application Support/VYN/Client";
  struct Case {
    const char* profile;
    const char* home;
    const char* tmpdir;
    std::string expected;
  };
  // An empty variable counts as unset: "" for the profile falls through to HOME, and "" for HOME
  // falls through to TMPDIR.
  const Case kCases[] = {
      {"/p/profile", "/home/u", "/t", "/p/profile"},
      {nullptr, "/home/u", "/t", "/home/u/Library/Application Support/VYN/Client"},
      {"", "/home/u", "/t", "/home/u/Library/Application Support/VYN/Client"},
      {nullptr, nullptr, t.c_str(), t_profile},
      {nullptr, "", t.c_str(), t_profile},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv profile("KEL_MAC_PROFILE", c.profile);
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(profile_dir(), fs::path(c.expected));
  }
}

TEST(Bundle, InstallDirNamedLikeTheGameIsTheBundle) {
  EXPECT_EQ(bundle("/apps"), fs::path("/apps/VYN.app"));
  EXPECT_EQ(bundle("/apps/VYN.app"), fs::path("/apps/VYN.app"));
  EXPECT_EQ(bundle("/apps/VYN.app/"), fs::path("/apps/VYN.app"));
  // The name is matched with its case, so "vyn.app" is an ordinary folder and the bundle is looked
  // for inside it.
  EXPECT_EQ(bundle("/apps/vyn.app"), fs::path("/apps/vyn.app/VYN.app"));
}

TEST(EnclosingAppBundle, FindsNearestAppAncestor) {
  EXPECT_EQ(enclosing_app_bundle("/A/Kel Launcher.app/Contents/MacOS/KelLauncher"), fs::path("/A/Kel Launcher.app"));
  EXPECT_EQ(enclosing_app_bundle("/x.app/y/In.app/Contents/MacOS/K"), fs::path("/x.app/y/In.app"));
  EXPECT_EQ(enclosing_app_bundle("/opt/kel/bin/KelLauncher"), fs::path());
  EXPECT_EQ(enclosing_app_bundle("/opt/.app/KelLauncher"), fs::path());  // a hidden name has no extension
}

TEST(InstallDir, DerivedFromExecutableUntilStoredOnce) {
  // This test binary lives outside any bundle: its folder is the install directory.
  EXPECT_EQ(install_dir(), current_exe().parent_path());
  set_install_dir("/first");
  // The first stored value wins and this second call changes nothing.
  set_install_dir("/second");
  EXPECT_EQ(install_dir(), fs::path("/first"));
}

}  // namespace
}  // namespace kel::dirs
