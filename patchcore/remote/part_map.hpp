#pragma once
// The progress record of a parallel ranged download that may be resumed: how
// many bytes of each part reached the ".part" file. Each part's count is a
// fixed-width record rewritten in place after the bytes it counts were written,
// so a process killed at any moment leaves a record that never claims more than
// the file holds. (After a power cut it may; the caller's final digest check
// catches that and the file is fetched whole once more.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

namespace patchcore {

// The lengths of the ranges a parallel download of `size` bytes in `parts`
// parts is cut into: ceil(size / parts) bytes each, the last one shorter.
[[nodiscard]] std::vector<std::uint64_t> part_lengths(std::uint64_t size, std::uint32_t parts);

class PartMap {
 public:
  // Reads the record at `path`; nothing when it is missing or does not describe
  // a download of `size` bytes in `parts` parts.
  [[nodiscard]] static std::optional<std::vector<std::uint64_t>> read(const std::filesystem::path& path,
                                                                       std::uint64_t size, std::uint32_t parts);
  // Bytes the record at `path` counts for a download of `size` bytes, whatever
  // its number of parts (0 when unusable).
  [[nodiscard]] static std::uint64_t held(const std::filesystem::path& path, std::uint64_t size);

  // Writes a record of `done` counts (replacing any) and keeps it open for updates.
  [[nodiscard]] static Result<PartMap> create(const std::filesystem::path& path, std::uint64_t size,
                                              const std::vector<std::uint64_t>& done);

  // Records that part `index` now holds `done` bytes. Safe from several threads
  // (each part writes its own record).
  [[nodiscard]] Result<void> update(std::size_t index, std::uint64_t done) const;

 private:
  PartMap(UniqueFd fd, std::size_t header) : fd_(std::move(fd)), header_(header) {}
  UniqueFd fd_;
  std::size_t header_;
};

}  // namespace patchcore
