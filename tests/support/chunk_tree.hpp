#pragma once
// Chunks and chunk indexes beside a published tree, laid out the way the
// publisher writes them ("chunks/{h2}/{sha}" and "chunks/{h2}/{file-sha}.idx"),
// for tests of the engine's chunk route, and what a published tree's chunk
// layer must hold, for tests of the publisher. Uses the engine's own cutting
// rule and chunk object format.

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/chunks.hpp"

namespace kel::test {

// The chunk index of `content` and the stored object of each of its chunks,
// in file order.
struct ChunkedFile {
  patchcore::chunks::ChunkIndex index;
  std::vector<std::string> objects;
};
ChunkedFile chunk_file(std::string_view content);

// Writes the index of every file of `files` of at least kChunkedFileMin bytes
// and its chunk objects below `tree` (nothing already there is rewritten).
// Returns how many chunk objects were new.
std::size_t write_chunks(const std::filesystem::path& tree, const std::map<std::string, std::string>& files);

// The chunks of `content` by the cutting rule, applied in memory.
std::vector<patchcore::chunks::Cut> cut_content(std::string_view content);

// The tree paths the chunk layer holds for these contents: each one's index
// and every chunk it names. Contents below kChunkedFileMin add nothing.
std::set<std::string> chunk_layer_paths(const std::vector<std::string>& contents);

// Every regular file below tree/"chunks", dot files included, as a tree path
// ("chunks/ab/…"); empty when there is none.
std::set<std::string> chunk_files(const std::filesystem::path& tree);

// The tree path of a chunk's object and of a file's index, with a leading "/"
// as the test server logs them.
std::string chunk_url_path(const patchcore::chunks::Digest& sha256);
std::string index_url_path(std::string_view content);

}  // namespace kel::test
