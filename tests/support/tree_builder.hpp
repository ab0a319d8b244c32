#pragma once
// Builds patch server trees for engine tests: signed latest/release/manifest
// documents, gzip file objects, patch packages and full packages, all written
// under one directory the way the publishing tool lays them out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/manifest.hpp"
#include "patchcore/version.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/zip_writer.hpp"

namespace kel::test {

// The manifest entry of a content.
patchcore::FileEntry entry_of(std::string_view bytes);

// One ZIP entry to write: a name (raw bytes) and content; `symlink` marks it as
// a symbolic link through its Unix mode, `stored` disables compression.
struct ZipItem {
  std::string name;
  std::string content;
  bool symlink = false;
  bool stored = false;
  bool directory = false;
};
// Writes a ZIP archive with libzip; names are written byte for byte.
void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items);

// Files of one release: relative path -> content.
using Files = std::map<std::string, std::string>;

// A server tree under `root`, signed by its own key.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  const TestSigner& signer() const { return signer_; }

  // Publishes release `cliver` with the given files: its manifest, its objects,
  // and (unless `with_patch` is false) a patch package holding the files that
  // changed since the previous published release plus "deleted" for the ones
  // that disappeared. Updates "latest.json" to point at it.
  void publish(std::uint32_t cliver, const Files& files, bool with_patch = true);

  // Writes "full/full-{cliver}.zip" of release `cliver` and makes latest.json
  // name it (with full_cliver).
  void publish_full(std::uint32_t cliver);

  // Rewrites latest.json for the newest release (and the full package if set).
  void write_latest();

  // Signs and writes a document.
  void write_signed(const std::string& rel, std::string_view payload) const;

  static patchcore::Version version_of(std::uint32_t cliver) { return {1, 0, cliver}; }

  const Files& files_of(std::uint32_t cliver) const { return releases_.at(cliver); }
  std::uint32_t latest() const { return latest_; }
  // Extra names for a release's "deleted" list (beyond what disappeared).
  std::map<std::uint32_t, std::vector<std::string>> extra_deleted;

 private:
  std::filesystem::path root_;
  TestSigner signer_;
  std::map<std::uint32_t, Files> releases_;
  std::uint32_t latest_ = 0;
  std::optional<std::uint32_t> full_cliver_;
};

}  // namespace kel::test
