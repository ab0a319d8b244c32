/*
 * Reads and replaces the small INI record of the installed release. Reading turns the text into a
 * version and release number pair, or nothing if either is missing or invalid. Writing follows a
 * strict order: flush the release's files, write and flush a temporary file, rename it over the
 * record, then flush the directory.
 */
#include "patchcore/version_ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace patchcore {

namespace {

constexpr std::size_t kMaxVersionIniBytes = 1 << 20;

// Ten digits at most keep n far inside 64 bits, so the range check sees the true value:
// "2147483647" is accepted, "2147483648" and "0" are not.
std::optional<std::uint32_t> parse_cliver(std::string_view value) {
  if (value.empty() || value.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > kMaxRecordedCliver) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// The first "version" and the first "cliver" found under [client] decide, even if the section
// appears twice. Later duplicates are ignored, but an invalid first value rejects the whole
// record.
std::optional<std::pair<Version, std::uint32_t>> parse_version_ini(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string_view rest(text);
  if (rest.size() > 2 && rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);

  bool in_client = false;
  std::optional<Version> version;
  std::optional<std::uint32_t> cliver;
  bool saw_version = false;
  bool saw_cliver = false;
  for (std::string_view line : split_lines(rest)) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      // "[ Client ]" matches, since the name is trimmed and compared without case. A header with
      // no "]" ends the client section. The line starts with "[", so close is at least 1 here.
      in_client = close != std::string_view::npos && equals_ascii_ci(trim(line.substr(1, close - 1)), "client");
      continue;
    }
    if (!in_client) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (equals_ascii_ci(key, "version") && !saw_version) {
      saw_version = true;
      auto parsed = Version::parse(value);
      if (!parsed) return std::nullopt;
      version = *parsed;
    } else if (equals_ascii_ci(key, "cliver") && !saw_cliver) {
      saw_cliver = true;
      cliver = parse_cliver(value);
      if (!cliver) return std::nullopt;
    }
  }
  if (!version || !cliver) return std::nullopt;
  return std::pair{*version, *cliver};
}

std::optional<std::pair<Version, std::uint32_t>> read_version_ini(const std::filesystem::path& game_dir) {
  auto text = read_file(game_dir / kVersionIniName, kMaxVersionIniBytes);
  if (!text) return std::nullopt;
  return parse_version_ini(*text);
}

std::expected<void, IoError> write_version_ini(const std::filesystem::path& game_dir, const Version& version,
                                               std::uint32_t cliver) {
  auto target = game_dir / kVersionIniName;
  auto temp = game_dir / (std::string(kVersionIniName) + ".tmp");
  // Every file, rename and removal of the release reaches the disk before the
  // record names it: after a power cut it never names files that are not there.
  PC_TRY(sync_file_system(game_dir));
  PC_TRY(make_writable(temp));
  PC_TRY(make_writable(target));
  std::string text = "[client]\r\nversion=" + version.to_string() + "\r\ncliver=" + std::to_string(cliver) + "\r\n";
  {
    // A link planted at the temporary name is replaced, never written through.
    UniqueFd fd = PC_TRY(create_fresh(temp));
    PC_TRY(write_all(fd.get(), text));
    // Flushed before the rename: after a crash the record is old or new, never empty.
    if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
    // Closed explicitly so that a close error stops the run before the rename.
    PC_TRY(fd.close());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  // Makes the rename itself durable. If this fails, the caller gets an error although the new
  // record is already in place.
  return sync_dir(game_dir);
}

}  // namespace patchcore
