#pragma once
// Writes the patch and full packages: ZIP archives whose entries the launcher
// can read one by one over byte ranges (local header directly followed by the
// data, sizes in the central directory, ZIP64 when an entry or the archive
// needs it).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelpatch {

struct ZipInput {
  std::string name;                  // entry name: the relative path with "/" separators
  std::filesystem::path source;      // file whose content becomes the entry
  bool deflate = true;               // false: stored (for content that does not compress)
};

// Writes a ZIP of `inputs`, in their order, to `destination` (replaced when the
// archive is complete). No inputs give a valid empty archive. `progress`
// receives the fraction done (0 to 1) from the calling thread. Errors are texts
// for the operator.
[[nodiscard]] std::expected<void, std::string> write_zip(const std::filesystem::path& destination,
                                                       const std::vector<ZipInput>& inputs,
                                                       const std::function<void(double)>& progress);

}  // namespace kelpatch
