/*
 * Builds chunk objects and indexes from contents in memory, writes them below a tree, and predicts
 * or lists the paths such a tree holds. Cutting walks each content from the front, and digests
 * name the files, so equal chunks share one object.
 */
#include "tests/support/chunk_tree.hpp"

#include "patchcore/release.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::test {

namespace fs = std::filesystem;
namespace chunks = patchcore::chunks;

ChunkedFile chunk_file(std::string_view content) {
  ChunkedFile out;
  out.index.file_size = content.size();
  for (std::size_t at = 0; at < content.size();) {
    std::span<const char> bytes(content.data() + at, content.size() - at);
    // next_cut sees all the remaining bytes and returns the length of the first chunk. It must be
    // above zero, or the loop would not advance.
    bytes = bytes.first(chunks::next_cut(bytes));
    std::string object = chunks::compress_chunk(bytes);
    // Both sizes are stored, raw and compressed, but the digest covers the raw bytes. The object's
    // size has to be read before the move below empties it.
    out.index.chunks.push_back({static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(object.size()),
                                chunks::digest_of(bytes)});
    out.objects.push_back(std::move(object));
    at += bytes.size();
  }
  return out;
}

std::size_t write_chunks(const fs::path& tree, const std::map<std::string, std::string>& files) {
  std::size_t written = 0;
  for (const auto& [rel, content] : files) {
    if (content.size() < chunks::kChunkedFileMin) continue;
    ChunkedFile file = chunk_file(content);
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
      const fs::path at = tree / patchcore::chunk_rel(chunks::to_hex(file.index.chunks[i].sha256));
      // The name comes from the content, so an existing file already holds this chunk. Two files
      // sharing a chunk write and count it once.
      if (fs::exists(at)) continue;
      write_file(at, file.objects[i]);
      ++written;
    }
    // The index is named by the digest of the whole file, and is not included in the returned
    // count.
    const fs::path index = tree / patchcore::chunk_index_rel(sha256_hex(content));
    if (!fs::exists(index)) write_file(index, chunks::encode_index(file.index));
  }
  return written;
}

std::vector<chunks::Cut> cut_content(std::string_view content) {
  std::vector<chunks::Cut> cuts;
  for (std::size_t at = 0; at < content.size();) {
    std::span<const char> bytes(content.data() + at, content.size() - at);
    bytes = bytes.first(chunks::next_cut(bytes));
    // The offset is counted from the start of the content, so each cut begins where the previous
    // one ended.
    cuts.push_back({.offset = at, .length = static_cast<std::uint32_t>(bytes.size()), .sha256 = chunks::digest_of(bytes)});
    at += bytes.size();
  }
  return cuts;
}

std::set<std::string> chunk_layer_paths(const std::vector<std::string>& contents) {
  std::set<std::string> paths;
  for (const std::string& content : contents) {
    if (content.size() < chunks::kChunkedFileMin) continue;
    paths.insert(patchcore::chunk_index_rel(sha256_hex(content)));
    for (const chunks::Cut& cut : cut_content(content)) paths.insert(patchcore::chunk_rel(chunks::to_hex(cut.sha256)));
  }
  return paths;
}

std::set<std::string> chunk_files(const fs::path& tree) {
  std::set<std::string> out;
  std::error_code ec;
  // An error while walking ends the loop, leaving the paths found so far.
  for (auto it = fs::recursive_directory_iterator(tree / patchcore::kChunksDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().lexically_relative(tree).generic_string());
  }
  return out;
}

std::string chunk_url_path(const chunks::Digest& sha256) { return "/" + patchcore::chunk_rel(chunks::to_hex(sha256)); }

std::string index_url_path(std::string_view content) { return "/" + patchcore::chunk_index_rel(sha256_hex(content)); }

}  // namespace kel::test
