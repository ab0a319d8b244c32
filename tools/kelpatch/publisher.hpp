#pragma once
// Adds one release of a game folder to a patch-server tree: content-addressed
// objects, the chunk layer of its large files, the signed manifest and release,
// the patch package from the previous release, optionally the full package, and
// finally the latest pointer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/ignore.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/version.hpp"
#include "tools/kelpatch/chunk_writer.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

// Whether a publish writes the chunk layer beside the objects.
enum class Chunking { On, Off };

struct PublishRequest {
  std::filesystem::path tree;      // the server tree; created when missing
  std::filesystem::path game_dir;  // the release's files
  patchcore::Version version;
  std::uint32_t cliver = 0;        // must be the tree's latest + 1 (1 for a new tree)
  std::string notes;
  std::string date;                // RFC 3339
  bool full = false;               // also build the full package
  Chunking chunking = Chunking::On;  // chunk indexes and chunks for large files
  std::optional<patchcore::IgnoreRules> ignore;  // files left out of the release
  // Receives each warning (hidden files, files the launcher ignores, a version
  // going back, a release that changes nothing) before anything is written.
  std::function<void(const std::string&)> warn;
};

struct PublishReport {
  std::uint64_t files = 0;
  std::uint64_t executables = 0;       // files recorded as programs (their execute bit)
  std::uint64_t bytes = 0;
  std::uint64_t ignored = 0;           // files left out by the ignore rules
  // Published files that the launcher's built-in rules keep it from ever
  // installing (Windows binaries, logs, ...): worth a warning.
  std::vector<std::string> launcher_ignores;
  std::uint64_t new_objects = 0;
  std::uint64_t new_object_bytes = 0;  // compressed
  std::uint64_t reused_objects = 0;    // already in the tree
  std::uint64_t changed = 0;           // files in the patch package
  std::uint64_t changed_bytes = 0;
  std::vector<std::string> deleted;
  std::optional<patchcore::ZipRef> patch;
  std::optional<patchcore::ZipRef> full;  // as named by the new latest pointer
  std::optional<std::uint32_t> full_cliver;
  bool full_built = false;                // this run wrote `full`
  std::optional<ChunkReport> chunks;      // absent when chunking is off
};

// Publishes the release. Every refusal (wrong cliver, unsafe or reserved path,
// symbolic link, names differing only in letter case, a tree signed with another
// key) happens before anything is written; the folder's problems are listed
// all at once. Files land under temporary names and
// are renamed; "latest.json" is written last, so a mirror copying the tree never
// points at a release whose files are missing. Errors are texts for the operator.
[[nodiscard]] std::expected<PublishReport, std::string> publish_release(const PublishRequest& request,
                                                                      const patchcore::SigningKey& key,
                                                                      ProgressBar& progress);

}  // namespace kelpatch
