#pragma once
// The chunk layer of a release: every file version from kChunkedFileMin up is
// cut into content-defined chunks, each distinct chunk is stored once as a
// compressed object ("chunks/{h2}/{sha256}") and each file version gets its
// chunk index ("chunks/{h2}/{file-sha256}.idx"). Nothing here is signed and no
// signed document names it: a launcher checks every file it assembles against
// the signed manifest, so this layer can only save bytes, never decide them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "tools/kelpatch/progress.hpp"
#include "tools/kelpatch/tree.hpp"

namespace kelpatch {

// What a publish added to the chunk layer, and what it found already there.
struct ChunkReport {
  std::uint64_t new_indexes = 0;
  std::uint64_t reused_indexes = 0;   // already in the tree and readable
  std::uint64_t new_chunks = 0;
  std::uint64_t new_chunk_bytes = 0;  // compressed, as stored
  std::uint64_t reused_chunks = 0;    // distinct chunks the tree already held
};

// Writes the chunk layer of one release into a tree. Like the objects, every
// new file lands under a temporary name and gets its final name only once its
// content is on disk; indexes get theirs only after the chunks they name.
// One thread at a time calls its members; stage() itself runs on the pool.
class ChunkWriter {
 public:
  // Chooses the file versions of `files` (already hashed) that need an index:
  // large enough, one per content, and without a readable index in `tree`.
  ChunkWriter(const std::filesystem::path& tree, const std::vector<SourceFile>& files);
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Bytes of the files stage() cuts.
  std::uint64_t bytes() const;

  // Cuts every chosen file, writing each chunk the tree lacks and each index
  // under a temporary name, unflushed; advances `progress` by the bytes cut.
  // A file whose size changed fails as changed during the publish; other
  // changes are for the caller's final check that no file changed, which must
  // pass before a document names the release.
  [[nodiscard]] Expected<void> stage(ProgressBar& progress);
  // Gives every staged chunk its final name; call once their content is on disk.
  [[nodiscard]] Expected<void> commit_chunks();
  // Gives every staged index its final name; call once the chunks are named on disk.
  [[nodiscard]] Expected<void> commit_indexes();

  const ChunkReport& report() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelpatch
