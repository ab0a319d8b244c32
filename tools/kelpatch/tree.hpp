#pragma once
// What the kelpatch commands that write a server tree share: the tree lock,
// temporary files renamed into place, the signed-document reader and writer,
// parallel loops, gzip objects compressed on all cores and content-named ZIP
// packages. Errors are texts for the operator.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/json.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/pool.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "tools/kelpatch/progress.hpp"
#include "tools/kelpatch/zip_writer.hpp"

namespace kelpatch {

template <class T>
using Expected = std::expected<T, std::string>;

// Largest signed document read back from a tree.
inline constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;

// "{path}: {error}", the form of every file error kelpatch reports.
std::string io_text(const std::filesystem::path& path, const patchcore::IoError& error);
// A file name as messages show it: control and bidirectional formatting
// characters escaped as the engine's error texts do, so a name from the game
// folder can neither drive the operator's terminal nor pass for another name.
std::string shown_name(std::string_view name);
// The refusal when a file changed between two reads of one run.
std::string changed_during_publish(const std::string& rel);

// Every problem found in an operator's folder as one message: the problem
// alone, or a heading that counts them ("DIR: 3 problemas; nada foi gravado")
// and one line each, so one run shows everything to fix.
std::string problems_text(const std::filesystem::path& folder, const std::vector<std::string>& problems);

// One file of a release as found on disk.
struct SourceFile {
  std::string rel;  // normalised relative path, the manifest key
  std::filesystem::path abs;
  std::uint64_t size = 0;
  struct timespec mtime {};
  ino_t inode = 0;
  patchcore::FileMode mode = patchcore::FileMode::Data;  // Executable when its owner may run it
  patchcore::FileEntry entry;  // filled in by hash_source, with `mode`
  bool compressible = true;    // filled in by hash_source
};

// An exclusive advisory lock on the tree directory, so two writers never
// interleave their writes; released when dropped.
class TreeLock {
 public:
  // Takes the lock without waiting; fails with "outra publicacao esta em
  // andamento em {tree}" while another writer holds it.
  static Expected<TreeLock> take(const std::filesystem::path& tree);

 private:
  explicit TreeLock(patchcore::FileLock lock) : lock_(std::move(lock)) {}
  patchcore::FileLock lock_;
};

// Mirrors run as another user than the publisher: everything they serve is
// world-readable.
inline constexpr mode_t kServedFileMode = 0644;

// `result`, with a failure told as io_text(path, error).
template <class T>
Expected<T> with_path(const std::filesystem::path& path, std::expected<T, patchcore::IoError> result) {
  if (!result) return std::unexpected(io_text(path, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs `task(i)` for i in [0, count) on the engine's shared pool; the error of
// the lowest failing index is returned, so the message does not depend on
// scheduling.
template <class F>
Expected<void> parallel_each(std::size_t count, F task) {
  std::vector<std::optional<std::string>> errors(count);
  patchcore::parallel_for(count, [&](std::size_t i) {
    auto result = task(i);
    if (!result) errors[i] = std::move(result.error());
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return {};
}

// "{rel}: assinatura invalida para a chave {fingerprint} (...)": a document of
// the tree that `key` did not sign.
std::string foreign_key_text(const std::string& rel, const patchcore::VerifyingKey& key);

// The signed document at tree/rel, or nothing when the file is absent. A
// document signed with another key says so.
template <class T>
Expected<std::optional<T>> open_document(const std::filesystem::path& tree, const std::string& rel,
                                         const patchcore::VerifyingKey& key) {
  std::filesystem::path path = tree / rel;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto bytes = patchcore::read_file(path, kMaxDocumentBytes);
  if (!bytes) return std::unexpected(io_text(path, bytes.error()));
  auto doc = patchcore::open_json<T>(*bytes, key);
  if (!doc) {
    if (doc.error().is(patchcore::PatchError::Kind::BadSignature)) return std::unexpected(foreign_key_text(rel, key));
    return std::unexpected(rel + ": " + doc.error().message());
  }
  return std::optional<T>(std::move(*doc));
}

// Refuses a tree that another key signed: each pointer document present
// ("latest.json", "news/index.json", "macos/launcher/latest.json") must carry
// a signature of `key`. Every command that signs into a tree checks this
// before it writes, so a wrong key never locks the right one out.
Expected<void> check_tree_key(const std::filesystem::path& tree, const patchcore::VerifyingKey& key);

// The signed text of `doc` for tree/rel, once it is checked that the launcher
// would accept exactly these bytes: they open as T, and they are no larger
// than the launcher reads a document at `rel`.
template <class T>
Expected<std::string> signed_document(const std::string& rel, const T& doc, const patchcore::SigningKey& key) {
  std::string envelope = patchcore::make_envelope(patchcore::json::dump(doc.to_json()), key) + "\n";
  if (auto check = patchcore::open_json<T>(envelope, key.public_key); !check) {
    return std::unexpected(rel + ": " + check.error().message());
  }
  if (envelope.size() > patchcore::max_document_bytes(rel)) {
    return std::unexpected(rel + " teria " + std::to_string(envelope.size()) + " bytes; o launcher aceita ate " +
                           std::to_string(patchcore::max_document_bytes(rel)));
  }
  return envelope;
}

// Signs `doc` and writes it to tree/rel atomically, after the checks of
// signed_document.
template <class T>
Expected<void> write_document(const std::filesystem::path& tree, const std::string& rel, const T& doc,
                              const patchcore::SigningKey& key) {
  std::string envelope = PC_TRY(signed_document(rel, doc, key));
  std::filesystem::path path = tree / rel;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  auto written = patchcore::write_atomic(path, envelope);
  if (!written) return std::unexpected(io_text(path, written.error()));
  return {};
}

// Hashes the file (advancing `progress` by its bytes), sets its entry and
// whether it is worth compressing; a size that changed since the scan fails.
Expected<void> hash_source(SourceFile& file, ProgressBar& progress);

// A gzip object written under a temporary name beside its final one, closed
// but not yet flushed to disk nor renamed: the caller flushes the file system,
// then commits it with CommitFlush::None.
struct StagedObject {
  patchcore::TempFile file;
  std::uint64_t size = 0;  // compressed
};

// True for the large compressible files whose object stage_object deflates in
// blocks on all cores (a few megabytes of the file at a time).
bool compressed_in_blocks(const SourceFile& file);

// Writes the gzip object (one member) of `file` beside `target` and returns it
// staged; see compressed_in_blocks. The content is hashed again on the way, so
// an object can never be stored under a digest that is not its own. The caller
// flushes the file system, then commits it to `target`.
Expected<StagedObject> stage_object(const SourceFile& file, const std::filesystem::path& target,
                                    ProgressBar& progress);

// Builds a ZIP under a temporary name in `dir`, then renames it to
// "{prefix}-{first 12 digits of its SHA-256}.zip": a name never reused for other
// bytes, so caches in front of mirrors cannot serve a stale package.
// `advance` receives the input bytes done so far, as deltas, from the calling thread.
Expected<patchcore::ZipRef> write_package(const std::filesystem::path& dir, const std::string& prefix,
                                          const std::vector<ZipInput>& inputs, std::uint64_t input_bytes,
                                          const std::function<void(std::uint64_t)>& advance);

}  // namespace kelpatch
