/*
 * Converts the release documents and the launcher configuration between JSON and structs, and
 * builds and classifies paths below a mirror base. Each from_json goes through its fields in order
 * and gives up at the first one that fails, so callers get a whole struct or an error; each
 * to_json writes the same keys back. The path builders share their prefixes with
 * max_document_bytes and upload_stage, which recognise a path by its text alone, so a changed
 * layout must change on both sides. Nothing here keeps state between calls.
 */
#include "patchcore/release.hpp"

#include "patchcore/native_release.hpp"
#include "patchcore/news.hpp"
#include "patchcore/remote/remote.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace patchcore {

json::Decoded<Version> decode_version(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a version string"));
  // A string that does not parse fails with the parser's own text, while a value of another type
  // fails above with the expected type.
  auto parsed = Version::parse(v.get<std::string>());
  if (!parsed) return std::unexpected(parsed.error().message());
  return *parsed;
}

json::Decoded<ZipRef> ZipRef::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct ZipRef"));
  ZipRef z;
  z.name = PC_TRY(obj.required("name", json::decode_string));
  z.size = PC_TRY(obj.required("size", json::decode_u64));
  z.sha256 = PC_TRY(obj.required("sha256", json::decode_string));
  return z;
}

json::Value ZipRef::to_json() const { return {{"name", name}, {"size", size}, {"sha256", sha256}}; }

json::Decoded<Latest> Latest::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct Latest"));
  Latest l;
  l.version = PC_TRY(obj.required("version", decode_version));
  l.cliver = PC_TRY(obj.required("cliver", json::decode_u32));
  l.date = PC_TRY(obj.required("date", json::decode_string));
  l.manifest = PC_TRY(obj.required("manifest", json::decode_string));
  // The two optional fields are decoded independently: either may be present without the other.
  l.full = PC_TRY(obj.optional("full", ZipRef::from_json));
  l.full_cliver = PC_TRY(obj.optional("full_cliver", json::decode_u32));
  return l;
}

json::Value Latest::to_json() const {
  json::Value v = {{"version", version.to_string()}, {"cliver", cliver}, {"date", date}, {"manifest", manifest}};
  // An absent optional leaves its key out altogether instead of writing null.
  if (full) v["full"] = full->to_json();
  if (full_cliver) v["full_cliver"] = *full_cliver;
  return v;
}

json::Decoded<Release> Release::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct Release"));
  Release r;
  r.cliver = PC_TRY(obj.required("cliver", json::decode_u32));
  r.version = PC_TRY(obj.required("version", decode_version));
  r.date = PC_TRY(obj.required("date", json::decode_string));
  r.notes = PC_TRY(obj.required("notes", json::decode_string));
  r.patch = PC_TRY(obj.optional("patch", ZipRef::from_json));
  r.deleted = PC_TRY(obj.required("deleted", [](const json::Value& d) { return json::decode_array(d, json::decode_string); }));
  return r;
}

json::Value Release::to_json() const {
  // The deleted list is written even when empty, because from_json requires its key.
  json::Value v = {{"cliver", cliver}, {"version", version.to_string()}, {"date", date}, {"notes", notes},
                   {"deleted", deleted}};
  if (patch) v["patch"] = patch->to_json();
  return v;
}

json::Decoded<LauncherConfig> LauncherConfig::from_json(const json::Value& v) {
  auto obj = PC_TRY(json::Object::of(v, "struct LauncherConfig"));
  LauncherConfig c;
  c.base_urls = PC_TRY(obj.required("base_urls", [](const json::Value& d) { return json::decode_array(d, json::decode_string); }));
  c.status_url = PC_TRY(obj.optional("status_url", json::decode_string));
  return c;
}

json::Value LauncherConfig::to_json() const {
  json::Value v = {{"base_urls", base_urls}};
  if (status_url) v["status_url"] = *status_url;
  return v;
}

std::string news_index_rel() { return "news/index.json"; }

std::string news_file_rel(std::string_view sha256, std::string_view ext) {
  std::string rel(kNewsFilesPrefix);
  rel += sha256;
  rel += '.';
  rel += ext;
  return rel;
}

std::string format_rfc3339(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second makes the fraction positive: -1 gives 0 s and -1 ns, then -1 s and 999999999 ns,
  // printed as 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) {
    std::fputs("RFC 3339 sempre formata um OffsetDateTime valido\n", stderr);
    std::abort();
  }
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // The fraction is padded to nine digits first, so its leading zeros count: 1050000000 ns gives
  // ".050000000", then ".05". Since nanos is not zero, the trimming stops at a nonzero digit
  // before it could reach the point.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clock's tick differs between platforms, hence the explicit conversion to nanoseconds.
  return format_rfc3339(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

namespace {
// The trailing slash keeps a prefix test from matching a sibling folder whose name merely begins
// the same way.
constexpr std::string_view kManifestsPrefix = "manifests/";
constexpr std::string_view kReleasesPrefix = "releases/";
}  // namespace

std::string manifest_rel(std::uint32_t cliver) {
  return std::string(kManifestsPrefix) + std::to_string(cliver) + ".json";
}

std::string release_rel(std::uint32_t cliver) { return std::string(kReleasesPrefix) + std::to_string(cliver) + ".json"; }

std::string object_rel(std::string_view sha256) {
  // The two-character folder spreads objects over many directories; "ab12" becomes
  // "objects/ab/ab12".
  std::string_view h2 = sha256.size() >= 2 ? sha256.substr(0, 2) : "00";
  return std::string("objects/").append(h2).append("/").append(sha256);
}

std::string chunk_rel(std::string_view sha256) {
  std::string_view h2 = sha256.size() >= 2 ? sha256.substr(0, 2) : "00";
  return std::string(kChunksDir).append("/").append(h2).append("/").append(sha256);
}

// The index lands in the folder chosen by the file's digest, and its suffix keeps it apart from a
// chunk with the same digest.
std::string chunk_index_rel(std::string_view file_sha256) { return chunk_rel(file_sha256) + ".idx"; }

std::string patch_rel(std::string_view name) { return std::string(kPatchDir).append("/").append(name); }

std::string full_rel(std::string_view name) { return std::string(kFullDir).append("/").append(name); }

std::string launcher_index_rel() { return "macos/launcher/latest.json"; }

std::uint64_t max_document_bytes(std::string_view rel) {
  constexpr std::uint64_t kMaxLatestBytes = 64 * 1024;
  constexpr std::uint64_t kMaxReleaseBytes = 1024 * 1024;
  // This compares the whole path, so a "latest.json" in a subfolder does not get this limit; the
  // launcher's has its own test.
  if (rel == kLatestRel) return kMaxLatestBytes;
  if (rel == launcher_index_rel()) return kNativeIndexMaxBytes;
  if (rel == news_index_rel()) return kMaxNewsIndexBytes;
  if (rel.starts_with(kReleasesPrefix)) return kMaxReleaseBytes;
  // Manifests and anything else: the most one fetch brings.
  return kMaxFetchBytes;
}

UploadStage upload_stage(std::string_view rel) {
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  std::string_view name = rel.substr(rel.rfind('/') + 1);
  if (name == kLatestRel) return UploadStage::Pointers;
  // Both the folder and the ".json" ending must match; a news body under "news/files/" stays
  // Content whatever its extension.
  if (rel == news_index_rel() || (rel.ends_with(".json") && (rel.starts_with(kManifestsPrefix) || rel.starts_with(kReleasesPrefix)))) {
    return UploadStage::Documents;
  }
  return UploadStage::Content;
}

std::string_view upload_stage_name(UploadStage stage) {
  switch (stage) {
    case UploadStage::Content: return "content";
    case UploadStage::Documents: return "documents";
    case UploadStage::Pointers: return "pointers";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new stage is not handled.
  return "content";
}

std::string launcher_package_rel(std::string_view name) {
  return std::string(kLauncherPackagesPrefix).append(name);
}

}  // namespace patchcore
