/*
 * Writes, parses and finds the text record that carries a launcher's version, build, keys and
 * server addresses. Rendering and parsing mirror each other: marker, "name=value" lines, closing
 * NUL. The file reader scans an executable in overlapping blocks and hands the bytes from the
 * first match onward to the parser, so both depend on the same marker and length limit. Failures
 * come back as text, while an executable without a record gives an empty optional.
 */
#include "patchcore/launcher_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace patchcore {

namespace {

// A record is a few hundred bytes; anything longer up to its NUL is not one.
constexpr std::size_t kRecordMax = 4096;
constexpr std::size_t kBlockBytes = 4 * 1024 * 1024;

// Where a record starts: the marker and the first name. The marker alone also
// sits in every program that searches for it.
constexpr std::string_view kRecordStart = "KEL-LAUNCHER-IDENTITY-1\nversion=";
// Ensures that whatever the scan matches also passes the first check of parse_launcher_identity.
static_assert(kRecordStart.starts_with(kLauncherIdentityMarker));

// When several names are absent, this order decides which one the error reports.
constexpr const char* kFields[] = {"version", "build", "release_key", "codesign_key", "base_url", "status_url"};

std::string key_hex(const VerifyingKey& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

std::expected<VerifyingKey, std::string> parse_key_field(const std::string& name, const std::string& value) {
  auto key = parse_public_key(value);
  if (!key) return std::unexpected("identidade do launcher: " + name + " invalida");
  return *key;
}

}  // namespace

// Values go out unescaped, so none may hold a newline or a NUL: the parser ends a line or the
// whole record there.
std::string render_launcher_identity(const LauncherIdentity& identity) {
  std::string out(kLauncherIdentityMarker);
  out += "version=" + identity.version.to_string() + "\n";
  out += "build=" + identity.build + "\n";
  out += "release_key=" + key_hex(identity.release_key) + "\n";
  out += "codesign_key=" + key_hex(identity.codesign_key) + "\n";
  out += "base_url=" + identity.base_url + "\n";
  out += "status_url=" + identity.status_url + "\n";
  out.push_back('\0');
  return out;
}

std::expected<LauncherIdentity, std::string> parse_launcher_identity(std::string_view text) {
  if (!text.starts_with(kLauncherIdentityMarker)) return std::unexpected("identidade do launcher ausente");
  std::size_t end = text.find('\0');
  if (end == std::string_view::npos || end > kRecordMax) {
    return std::unexpected("identidade do launcher sem fim");
  }
  std::map<std::string, std::string> fields;
  for (std::string_view line : split_lines(text.substr(kLauncherIdentityMarker.size(), end - kLauncherIdentityMarker.size()))) {
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected("identidade do launcher: linha invalida: " + std::string(line));
    // Only the first "=" splits, so "base_url=a?b=c" keeps the value "a?b=c". For a repeated name,
    // emplace keeps the first value.
    fields.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  for (const char* name : kFields) {
    if (!fields.count(name)) return std::unexpected(std::string("identidade do launcher: falta ") + name);
  }
  // The loop above proved that each name is present, so the [] lookups below never insert an empty
  // value.
  LauncherIdentity identity;
  auto version = Version::parse(fields["version"]);
  if (!version) return std::unexpected("identidade do launcher: version invalida");
  identity.version = *version;
  identity.build = fields["build"];
  identity.release_key = PC_TRY(parse_key_field("release_key", fields["release_key"]));
  identity.codesign_key = PC_TRY(parse_key_field("codesign_key", fields["codesign_key"]));
  identity.base_url = fields["base_url"];
  identity.status_url = fields["status_url"];
  return identity;
}

std::expected<std::optional<LauncherIdentity>, std::string> read_launcher_identity(
    const std::filesystem::path& executable) {
  UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(executable.string() + ": " + IoError::from_errno(errno).message());
  auto read_at = [&](std::string& buffer, off_t offset) -> std::expected<std::size_t, std::string> {
    ssize_t n;
    do {
      n = ::pread(fd.get(), buffer.data(), buffer.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(executable.string() + ": " + IoError::from_errno(errno).message());
    return static_cast<std::size_t>(n);
  };
  // Blocks overlap by a whole record, so one that straddles two blocks is
  // found whole in the second.
  std::string block(kBlockBytes + kRecordMax, '\0');
  for (off_t offset = 0;; offset += static_cast<off_t>(kBlockBytes)) {
    std::size_t got = PC_TRY(read_at(block, offset));
    std::string_view data(block.data(), got);
    // A match at kBlockBytes or later is left to the next block, which sees it at its offset minus
    // kBlockBytes. The last start taken here, 4194303, still has 4097 bytes after it in a full
    // buffer, just enough for a NUL at index 4096, the furthest the parser allows.
    if (std::size_t at = data.find(kRecordStart); at != std::string_view::npos && at < kBlockBytes) {
      auto identity = parse_launcher_identity(data.substr(at));
      if (!identity) return std::unexpected(executable.string() + ": " + identity.error());
      return std::optional<LauncherIdentity>(std::move(*identity));
    }
    // A read that leaves the buffer partly unfilled counts as the end of the file and stops the
    // scan.
    if (got < block.size()) return std::nullopt;
  }
}

}  // namespace patchcore
