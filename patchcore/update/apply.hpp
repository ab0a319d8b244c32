#pragma once
// Running an update: plan, then either apply a chain of patch packages or bring
// every file up to date from the manifest, and record the release in
// "version.ini" only after the files it describes are in place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/cache.hpp"
#include "patchcore/update/plan.hpp"

namespace patchcore {

// One patch package, downloaded, extracted and verified.
struct StagedRelease {
  std::vector<Staged> files;     // to move into the game directory
  std::vector<SafePath> deleted; // to remove from it
  Version version;
  std::uint32_t cliver = 0;
};

// Turns the byte deltas of one package download into Downloading reports over
// the whole chain.
struct DownloadProgress {
  const UpdateContext& ctx;
  std::string file;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t total = 0;
  std::uint64_t received = 0;

  void operator()(std::uint64_t delta);
};

// Brings the game directory to the newest release. Runs on the caller's thread,
// which also receives every progress report; returns the installed version.
// Holds the folder's GameDirLock throughout: while another run holds it, fails
// with update_running and changes nothing.
[[nodiscard]] Result<Version> run_update(const UpdateContext& ctx);

// Downloads, extracts and checks each package of the chain. Nothing (an empty
// optional) means the chain cannot produce some release ("incomplete"): the
// caller falls back to a full update.
[[nodiscard]] Result<std::optional<std::vector<StagedRelease>>> stage_patches(const UpdateContext& ctx,
                                                                              const Cache& cache,
                                                                              const std::vector<Release>& chain,
                                                                              const Index& installed,
                                                                              const Index& latest);

// Applies staged releases in order: deletions, moves, then "version.ini" of
// that release.
[[nodiscard]] Result<Version> apply_staged(const UpdateContext& ctx, const std::vector<StagedRelease>& staged,
                                           const Manifest& latest);

// Full update: brings `files` up to date, applies the deletions of the releases
// since `installed`, then writes "version.ini" once.
[[nodiscard]] Result<Version> apply_files(const UpdateContext& ctx, const Cache& cache,
                                          const std::vector<std::string>& files, const Latest& latest,
                                          const Index& index, std::optional<std::uint32_t> installed,
                                          const std::vector<Release>& releases);

}  // namespace patchcore
