/*
 * Works out which chunk files a set of contents should produce and lists those a tree really
 * holds, so a test can compare the two sets. Contents are cut through a file descriptor, and their
 * digests become tree paths.
 */
#include "tests/support/chunk_layer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "patchcore/fsutil.hpp"
#include "patchcore/release.hpp"
#include "tests/support/digest.hpp"

namespace kel::test {

namespace chunks = patchcore::chunks;
namespace fs = std::filesystem;

std::vector<chunks::Cut> cut_content(const std::string& content) {
  patchcore::UniqueFd fd(::memfd_create("content", MFD_CLOEXEC));
  std::vector<chunks::Cut> cuts;
  // A failure here is recorded without stopping the test, and the caller gets an empty list.
  if (!fd || !patchcore::write_all(fd.get(), content)) {
    ADD_FAILURE() << "memfd";
    return cuts;
  }
  auto done = chunks::cut_fd(fd.get(), [&](const chunks::Cut& cut, std::span<const char>) -> std::expected<void, patchcore::IoError> {
    cuts.push_back(cut);
    return {};
  });
  EXPECT_TRUE(done) << done.error().message();
  return cuts;
}

std::set<std::string> chunk_layer_paths(const std::vector<std::string>& contents) {
  std::set<std::string> paths;
  for (const std::string& content : contents) {
    if (content.size() < chunks::kChunkedFileMin) continue;
    paths.insert(patchcore::chunk_index_rel(sha256_hex(content)));
    // The set folds repeats: a chunk shared by two contents is expected once.
    for (const chunks::Cut& cut : cut_content(content)) paths.insert(patchcore::chunk_rel(chunks::to_hex(cut.sha256)));
  }
  return paths;
}

std::set<std::string> chunk_files(const fs::path& tree) {
  std::set<std::string> out;
  std::error_code ec;
  // With no "chunks" folder, ec is set and the loop never starts.
  for (auto it = fs::recursive_directory_iterator(tree / "chunks", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().lexically_relative(tree).generic_string());
  }
  return out;
}

}  // namespace kel::test
