#pragma once
// What an update will do, known before its first download: the route the
// planner chose and why, the bytes to download, the files to write and delete,
// and the extra disk space it needs at its peak. run_update announces it and
// refuses to start on a disk that is too small; `kelpatch plan` prints it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/update/context.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

struct UpdatePreview {
  enum class Route { UpToDate, Patches, Full };
  Route route = Route::UpToDate;
  std::optional<std::uint32_t> installed;  // the installed release, if any
  std::uint32_t latest = 0;
  Version latest_version;
  std::vector<std::uint32_t> releases;  // the patch chain, ascending
  std::uint64_t download_bytes = 0;     // the run's Downloading total
  std::uint64_t cached_bytes = 0;       // of those, already in the resume area
  std::uint64_t chunk_files = 0;        // files assembled from chunks ...
  std::uint64_t chunk_bytes = 0;        // ... the bytes of download_bytes their chunks take ...
  std::uint64_t reused_bytes = 0;       // ... and their bytes taken from files already on disk
  std::vector<std::string> write;       // files that will be written, ascending
  std::vector<std::string> remove;      // files that will be deleted, in order
  std::uint64_t peak_bytes = 0;         // extra disk space needed at the peak
  std::string reason;                   // why the planner chose the route
};

// "em dia", "patches" or "completa".
[[nodiscard]] std::string route_name(UpdatePreview::Route route);

// One line for logs: "plano patches [10, 11]; baixar N bytes (M no cache);
// gravar F arquivos; apagar D; pico P bytes; motivo: …", with "; chunks: C
// arquivos, K bytes a baixar, R bytes reaproveitados" before the reason when
// files are assembled from chunks.
[[nodiscard]] std::string summary_line(const UpdatePreview& preview);

// The preview as a JSON object, for scripts.
[[nodiscard]] std::string preview_json(const UpdatePreview& preview);

// Space kept free beyond what the update needs: 1 MiB plus 1/64 of it.
[[nodiscard]] std::uint64_t disk_margin(std::uint64_t needed);

// Disk space a file of `size` bytes takes, in whole 4 KiB blocks.
[[nodiscard]] std::uint64_t on_disk(std::uint64_t size);

// Free bytes for an unprivileged writer on the file system holding `path`
// (or, while it does not exist, its nearest existing ancestor).
[[nodiscard]] Result<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// Fails with Io(StorageFull) "sem espaco em disco: necessarios N bytes, livres
// M bytes" when the game directory's file system (as the context's free-space
// reader sees it) lacks the preview's peak plus the margin. Nothing to write:
// always fine.
[[nodiscard]] Result<void> check_disk_space(const UpdateContext& ctx, const UpdatePreview& preview);

// What run_update would do now, without downloading a package or file and
// without writing anything: plans as the run does and, for a full update,
// hashes the installed files to know which would be fetched.
[[nodiscard]] Result<UpdatePreview> preview_update(const UpdateContext& ctx);

}  // namespace patchcore
