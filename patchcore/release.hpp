#pragma once
// The patch server's signed documents about releases, the launcher's own
// signed configuration, and the server layout: every path below a mirror base,
// named once for the engine that reads the tree and kelpatch that writes it.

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

// ---- server layout (paths relative to a mirror base) -------------------------

// The pointer to the newest release.
inline constexpr std::string_view kLatestRel = "latest.json";
// The folders of patch packages and full packages.
inline constexpr std::string_view kPatchDir = "zips";
inline constexpr std::string_view kFullDir = "full";
// The folder of chunk objects and chunk indexes.
inline constexpr std::string_view kChunksDir = "chunks";

// "manifests/{cliver}.json".
[[nodiscard]] std::string manifest_rel(std::uint32_t cliver);
// "releases/{cliver}.json".
[[nodiscard]] std::string release_rel(std::uint32_t cliver);
// "objects/{h2}/{sha256}": the gzip object of a file's content; h2 is the
// digest's first two characters ("00" for a digest shorter than two).
[[nodiscard]] std::string object_rel(std::string_view sha256);
// "chunks/{h2}/{sha256}": the compressed object of one content-defined chunk,
// named by the digest of its uncompressed bytes.
[[nodiscard]] std::string chunk_rel(std::string_view sha256);
// "chunks/{h2}/{sha256}.idx": the chunk index of the file version whose
// content has this digest.
[[nodiscard]] std::string chunk_index_rel(std::string_view file_sha256);
// "zips/{name}": a patch package named by a Release.
[[nodiscard]] std::string patch_rel(std::string_view name);
// "full/{name}": a full package named by Latest.
[[nodiscard]] std::string full_rel(std::string_view name);
// "news/index.json": the signed news index.
[[nodiscard]] std::string news_index_rel();
// The folder of content-addressed news files, with its trailing "/".
inline constexpr std::string_view kNewsFilesPrefix = "news/files/";
// "news/files/{sha256}.{ext}": a news body or image.
[[nodiscard]] std::string news_file_rel(std::string_view sha256, std::string_view ext);
// "macos/launcher/latest.json": the index of launcher builds.
[[nodiscard]] std::string launcher_index_rel();
// The folder of launcher packages, with its trailing "/".
inline constexpr std::string_view kLauncherPackagesPrefix = "macos/launcher/packages/";
// "macos/launcher/packages/{name}": one launcher package.
[[nodiscard]] std::string launcher_package_rel(std::string_view name);

// The most bytes the signed document at `rel` may take, near the size of the
// largest real one, for every reader (nothing more of it is held before its
// signature is checked) and for kelpatch, which writes none larger:
// "latest.json" and the launcher index 64 KiB, a release document 1 MiB (its
// notes and deleted paths), the news index 1 MiB, a manifest 64 MiB (it lists
// every file of the game). Any other path: 64 MiB, the cap of a whole fetch.
[[nodiscard]] std::uint64_t max_document_bytes(std::string_view rel);

// The stages of copying a tree to a mirror, in the order they must reach it:
// while a mirror is being updated, no file it holds names a file of a later
// stage that it may still lack.
enum class UploadStage {
  Content,    // objects, packages, news files: named by content, never rewritten
  Documents,  // manifests, releases and the news index: they name content
  Pointers,   // every "latest.json" (the game's and the launcher feed's): they name documents
};

// The stage of a path of the tree ("/"-separated, relative).
UploadStage upload_stage(std::string_view rel);
// "content", "documents", "pointers".
std::string_view upload_stage_name(UploadStage stage);

// Decoders shared by the document types.
json::Decoded<Version> decode_version(const json::Value& v);

// The current time in UTC as RFC 3339 with "Z", with the fraction of a second
// when there is one (up to nine digits, trailing zeros dropped).
std::string now_rfc3339();
// Same, for a given number of nanoseconds since the Unix epoch.
std::string format_rfc3339(std::int64_t unix_nanos);

}  // namespace patchcore
