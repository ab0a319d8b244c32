#pragma once
// The file downloads behind HttpRemote: one stream into the destination, one
// stream into a ".part" piece that a later call continues, and a large file as
// parallel ranges into one preallocated piece. Only HttpRemote's sources
// include this header.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/remote/request_loop.hpp"

namespace patchcore {

// Whether a download keeps what it received for a later call.
enum class Resumable { No, Yes };

// What a parallel download used.
struct PartsOutcome {
  // Bytes of an earlier call, or of a part continued after a cut, are in the
  // file: it joins bytes of more than one response.
  bool reused = false;
};

// `rel` streamed into `destination`, replaced only when complete, at most
// `max_bytes` long (stream_to_file's rules).
[[nodiscard]] Result<void> fetch_whole_to(RequestLoop& loop, std::string_view rel,
                                          const std::filesystem::path& destination, std::uint64_t max_bytes,
                                          const ProgressFn& progress);

// Continues (or starts) a download as one stream into part_path(destination):
// asks for the bytes after what the piece holds, takes a whole body from a
// mirror that ignores the range, and renames the piece when complete. A retry
// after a broken transfer continues the same way. The piece stays on failure.
// Returns whether the result joins bytes of more than one response.
[[nodiscard]] Result<bool> resume_stream(RequestLoop& loop, std::string_view rel,
                                         const std::filesystem::path& destination, std::uint64_t size,
                                         std::uint64_t max_bytes, const ProgressFn& progress);

// Downloads `size` bytes as `parts` parallel ranges into one preallocated
// ".part" file, renamed over `destination` when all arrived; falls back to one
// stream when the server ignores ranges. Progress is reported on the calling
// thread. Resumable::Yes: the parts continue what the ".part.map" record says
// an earlier call wrote, the record is kept up to date, and the piece is kept
// on failure (unless the mirror cannot continue it).
[[nodiscard]] Result<PartsOutcome> fetch_parts(RequestLoop& loop, std::string_view rel,
                                               const std::filesystem::path& destination, std::uint64_t size,
                                               std::uint32_t parts, const ProgressFn& progress, Resumable resumable);

}  // namespace patchcore
