#pragma once
// The patch server's signed documents about releases, and the launcher's own
// signed configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/json.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

// A ZIP package on the server: "zips/{name}" or "full/{name}".
struct ZipRef {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const ZipRef&) const = default;
  static json::Decoded<ZipRef> from_json(const json::Value& v);
  json::Value to_json() const;
};

// "latest.json": the pointer to the newest release.
struct Latest {
  Version version;
  std::uint32_t cliver = 0;
  std::string date;
  std::string manifest;
  std::optional<ZipRef> full;
  std::optional<std::uint32_t> full_cliver;

  static json::Decoded<Latest> from_json(const json::Value& v);
  json::Value to_json() const;
};

// "releases/{cliver}.json": one release and how to reach it from the previous one.
struct Release {
  std::uint32_t cliver = 0;
  Version version;
  std::string date;
  std::string notes;
  std::optional<ZipRef> patch;
  std::vector<std::string> deleted;

  static json::Decoded<Release> from_json(const json::Value& v);
  json::Value to_json() const;
};

// "launcher.json" beside the game data: mirrors and the status endpoint.
struct LauncherConfig {
  std::vector<std::string> base_urls;
  std::optional<std::string> status_url;

  static json::Decoded<LauncherConfig> from_json(const json::Value& v);
  json::Value to_json() const;
};

// Where the news documents live on the server: the signed index, and the
// content-addressed files it names ("news/files/{sha256}.{ext}").
std::string news_index_rel();
inline constexpr std::string_view kNewsFilesPrefix = "news/files/";
std::string news_file_rel(std::string_view sha256, std::string_view ext);

// Decoders shared by the document types.
json::Decoded<Version> decode_version(const json::Value& v);

// The current time in UTC as RFC 3339 with "Z", with the fraction of a second
// when there is one (up to nine digits, trailing zeros dropped).
std::string now_rfc3339();
// Same, for a given number of nanoseconds since the Unix epoch.
std::string format_rfc3339(std::int64_t unix_nanos);

}  // namespace patchcore
