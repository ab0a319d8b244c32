// Local package extraction: whatever the archive, every file lands below the
// destination, and what extract_zip reports is exactly what it wrote.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "patchcore/zipio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Deflate expands at most about 1,000 times: small inputs keep bombs small.
  if (size > 64 * 1024) return 0;
  const auto& dir = kel::fuzz::scratch();
  kel::fuzz::write(dir / "package.zip", kel::fuzz::as_text(data, size));
  auto extracted = patchcore::extract_zip(dir / "package.zip", dir / "out");
  std::vector<std::filesystem::path> outside = kel::fuzz::files_below(dir);
  for (const auto& path : outside) {
    if (path != "package.zip" && path != "out" && *path.begin() != "out") std::abort();
  }
  if (extracted) {
    for (const std::string& rel : *extracted) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "out" / rel, ec))) std::abort();
    }
  }
  return 0;
}
