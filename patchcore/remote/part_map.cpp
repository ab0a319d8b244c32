/*
 * Stores per-part byte counts as a text header followed by fixed-width lines, so one count can be
 * overwritten without moving the rest. The header names the total size and the number of parts,
 * and reading rebuilds the part lengths from these to check every line. A map comes from create,
 * which writes the whole file; update then rewrites single lines through the descriptor it kept.
 */
#include "patchcore/remote/part_map.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

namespace patchcore {

namespace {

constexpr std::size_t kRecord = 21;  // 20 digits and a newline
constexpr std::uint64_t kMaxRecordFile = 4096;

std::string header_for(std::uint64_t size, std::size_t parts) {
  return "kel-parts " + std::to_string(size) + " " + std::to_string(parts) + "\n";
}

// The largest 64-bit value has 20 digits, so each count fits. The spare byte in the buffer takes
// snprintf's terminating zero, which is not copied out.
std::string record(std::uint64_t done) {
  char text[kRecord + 1];
  std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(done));
  return std::string(text, kRecord);
}

}  // namespace

std::vector<std::uint64_t> part_lengths(std::uint64_t size, std::uint32_t parts) {
  std::vector<std::uint64_t> out;
  if (parts == 0) return out;
  // Rounding up can give fewer parts than asked for: 10 bytes in 4 parts make 3, 3, 3, 1, but 5
  // bytes in 4 parts make 2, 2, 1. A size of 0 gives no parts.
  const std::uint64_t chunk = (size + parts - 1) / parts;
  for (std::uint64_t start = 0; chunk > 0 && start < size; start += chunk) out.push_back(std::min(chunk, size - start));
  return out;
}

std::optional<std::vector<std::uint64_t>> PartMap::read(const std::filesystem::path& path, std::uint64_t size,
                                                        std::uint32_t parts) {
  auto text = read_file(path, kMaxRecordFile);
  if (!text) return std::nullopt;
  const std::vector<std::uint64_t> sizes = part_lengths(size, parts);
  const std::string header = header_for(size, sizes.size());
  if (!text->starts_with(header) || text->size() != header.size() + kRecord * sizes.size()) return std::nullopt;
  std::vector<std::uint64_t> done;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const char* first = text->data() + header.size() + i * kRecord;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(first, first + kRecord - 1, value);
    // All 20 characters must be digits and the count must fit its part; one bad line rejects the
    // whole record.
    if (ec != std::errc() || end != first + kRecord - 1 || first[kRecord - 1] != '\n' || value > sizes[i]) {
      return std::nullopt;
    }
    done.push_back(value);
  }
  return done;
}

std::uint64_t PartMap::held(const std::filesystem::path& path, std::uint64_t size) {
  auto text = read_file(path, kMaxRecordFile);
  if (!text) return 0;
  std::uint32_t parts = 0;
  const std::string prefix = "kel-parts " + std::to_string(size) + " ";
  if (!text->starts_with(prefix)) return 0;
  const char* first = text->data() + prefix.size();
  auto [end, ec] = std::from_chars(first, text->data() + text->size(), parts);
  if (ec != std::errc()) return 0;
  // The header holds the number of parts really cut, and cutting again by it gives the same
  // lengths: 5 bytes in 3 parts are 2, 2, 1 too.
  auto done = read(path, size, parts);
  if (!done) return 0;
  std::uint64_t sum = 0;
  for (std::uint64_t d : *done) sum += d;
  return sum;
}

Result<PartMap> PartMap::create(const std::filesystem::path& path, std::uint64_t size,
                                const std::vector<std::uint64_t>& done) {
  std::string text = header_for(size, done.size());
  const std::size_t header = text.size();
  for (std::uint64_t d : done) text += record(d);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(PatchError(IoError::from_errno(errno)));
  PC_TRY(write_all(fd.get(), text));
  return PartMap(std::move(fd), header);
}

Result<void> PartMap::update(std::size_t index, std::uint64_t done) const {
  const std::string text = record(done);
  // With the 15-byte header of 10 bytes in 4 parts, the line of part 2 starts at 15 + 2 * 21 = 57.
  const off_t at = static_cast<off_t>(header_ + index * kRecord);
  while (true) {
    // pwrite takes its own offset, so threads sharing the descriptor do not disturb each other's
    // position. A short write is reported as EIO.
    ssize_t n = ::pwrite(fd_.get(), text.data(), text.size(), at);
    if (n == static_cast<ssize_t>(text.size())) return {};
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(PatchError(IoError::from_errno(n < 0 ? errno : EIO)));
  }
}

}  // namespace patchcore
