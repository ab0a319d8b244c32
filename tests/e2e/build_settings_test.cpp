// The build refuses a built-in patch server that a launcher could not update
// itself from, at configure time. A tiny project runs the build's own check,
// so no compiler is needed.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::run_process;
using kel::test::TempDir;
using kel::test::write_file;

TEST(BuildSettings, ConfigureRefusesABaseUrlTheLauncherCannotUpdateFrom) {
  TempDir dir;
  write_file(dir / "project/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\nproject(urlcheck NONE)\n"
             "include(" KEL_SOURCE_DIR "/cmake/BaseUrl.cmake)\n"
             "kel_check_base_url(\"${KEL_DEFAULT_BASE_URL}\" \"${KEL_PATCH_SIGNING_PUB}\")\n");
  struct Case {
    const char* url;
    const char* release_key;  // KEL_PATCH_SIGNING_PUB; empty: a development build
    const char* error;        // empty: configures
  };
  constexpr Case kCases[] = {
      {"", "", ""},
      {"https://patch.example.org/", "keys/patch-signing.pub", ""},
      {"https://patch.example.org/kel/", "", ""},
      {"", "keys/patch-signing.pub", "KEL_DEFAULT_BASE_URL is empty in a build with a release key"},
      {"http://patch.example.org/", "", "KEL_DEFAULT_BASE_URL: http://patch.example.org/ is not an HTTPS URL"},
      {"https://patch.example.org", "keys/patch-signing.pub",
       "KEL_DEFAULT_BASE_URL: https://patch.example.org is not an HTTPS URL"},
      {"https://patch.example.org/?v=1/", "", "is not an HTTPS URL"},
      {"https://user@patch.example.org/", "", "is not an HTTPS URL"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.release_key);
    fs::path build = dir / ("build" + std::to_string(n++));
    auto r = run_process({KEL_CMAKE_COMMAND, "-S", (dir / "project").string(), "-B", build.string(),
                          std::string("-DKEL_DEFAULT_BASE_URL=") + c.url,
                          std::string("-DKEL_PATCH_SIGNING_PUB=") + c.release_key});
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_NE(r.exit_code, 0);
      // CMake wraps long messages; compare them as one line.
      EXPECT_NE(std::regex_replace(r.err, std::regex("\\s+"), " ").find(c.error), std::string::npos) << r.err;
    }
  }
}

}  // namespace
