/*
 * Feeds small hand-made files to executable_architectures() and compares the names it lists, then
 * does the same with the running test program. A file it does not recognise gives an empty list,
 * while one it cannot open gives an error.
 */
#include "patchcore/executable_arch.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;
using kel::test::TempDir;
using kel::test::write_file;

TEST(ExecutableArchitectures, ReadsElfAndMachOHeaders) {
  TempDir dir;
  // Lengths are explicit because the bytes contain nuls. Each entry is 4 + 16 = 20 bytes, and the
  // result keeps the order of the entries.
  std::string fat("\xCA\xFE\xBA\xBE\x00\x00\x00\x02", 8);
  fat += std::string("\x01\x00\x00\x0C", 4) + std::string(16, '\0');
  fat += std::string("\x01\x00\x00\x07", 4) + std::string(16, '\0');
  write_file(dir / "fat", fat);
  write_file(dir / "thin", std::string("\xCF\xFA\xED\xFE\x0C\x00\x00\x01", 8) + std::string(24, '\0'));
  write_file(dir / "script", "#!/bin/sh\necho hi\n");
  // Three bytes only, so the header check must cope with a file shorter than the magic number.
  write_file(dir / "short", "\x7f" "EL");

  struct Case {
    fs::path file;
    std::vector<std::string> archs;
  };
  const Case kCases[] = {
      {dir / "fat", {"arm64", "x86_64"}},
      {dir / "thin", {"arm64"}},
      {dir / "script", {}},
      {dir / "short", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.string());
    auto archs = executable_architectures(c.file);
    ASSERT_TRUE(archs.has_value()) << archs.error();
    EXPECT_EQ(*archs, c.archs);
  }
  // A program compiled here holds the architecture it was compiled for.
  auto own = executable_architectures("/proc/self/exe");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, std::vector<std::string>{std::string(own_architecture())});
  EXPECT_FALSE(executable_architectures(dir / "missing").has_value());
}

}  // namespace
}  // namespace patchcore
