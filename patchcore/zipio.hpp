#pragma once
// Extraction of downloaded patch packages: the whole archive is validated before
// a single file is written.

#include <filesystem>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

struct zip_error;

namespace patchcore {

// Extracts every file entry of the local ZIP at `zip_path` below `destination`,
// each through a ".part" file renamed when complete (and flushed before that
// rename unless `flush` defers it). Directory entries are skipped; symbolic
// links, unsafe names and names equal without regard to case fail the whole
// call before anything is written. Returns the normalised relative paths in
// archive order.
[[nodiscard]] Result<std::vector<std::string>> extract_zip(const std::filesystem::path& zip_path,
                                                           const std::filesystem::path& destination,
                                                           FileFlush flush = FileFlush::Each);

// A ZIP reader error as a PatchError: Io when it wraps an operating-system error,
// Other "zip invalido: …" otherwise.
PatchError zip_err(const zip_error* error);

// An entry name as text: UTF-8 when the raw bytes are valid UTF-8, otherwise
// decoded as IBM code page 437.
std::string zip_entry_name(std::string_view raw);

}  // namespace patchcore
