#pragma once
// Expectations about the chunk layer of a tree: how a content is cut, and which
// files of "chunks/" a set of file versions needs.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "patchcore/chunks.hpp"

namespace kel::test {

// The chunks of `content`, cut with patchcore's rule through a file descriptor.
std::vector<patchcore::chunks::Cut> cut_content(const std::string& content);

// The tree paths the chunk layer holds for these contents: each one's index
// ("chunks/{h2}/{sha}.idx") and every chunk it names. Contents below the size
// that gets an index add nothing.
std::set<std::string> chunk_layer_paths(const std::vector<std::string>& contents);

// Every regular file below tree/"chunks", dot files included, as a tree path
// ("chunks/ab/…"); empty when there is none.
std::set<std::string> chunk_files(const std::filesystem::path& tree);

}  // namespace kel::test
