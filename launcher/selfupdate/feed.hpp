#pragma once
// The HTTPS transport of the launcher's self-update: the feed's base address,
// one GET, the streamed package download with its size and digest checks, and
// small record files written safely. Every failure is a user-facing text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/shell/ipc.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/remote/agent.hpp"

namespace kel::launcher_feed {

// Receives the progress events of a download; the start-up self-update passes
// one that discards them (no page exists yet).
using Sink = std::function<void(Event)>;

// Shown for a feed address that is not plain HTTPS.
inline constexpr std::string_view kHttpsOnlyText = "A origem de atualização macOS deve usar HTTPS.";
// Shown for a feed address that is not an address at all.
inline constexpr std::string_view kMalformedFeedText = "Origem macOS inválida.";

// The feed's base address with exactly one trailing "/". Refuses text that is
// not a URI ("Origem macOS inválida.") and anything but an https URI with a
// host, no query, no user information and no "#" or "\" (kHttpsOnlyText).
[[nodiscard]] std::expected<std::string, std::string> base_url(std::string_view text);

// GETs `url` through `agent`. A transport failure or any status but 200 is
// the matching user text; the caller reads the body of the result.
[[nodiscard]] std::expected<patchcore::HttpResponse, std::string> response(const patchcore::HttpAgent& agent,
                                                                           const std::string& url);

// Streams the package of `index` from `base` + its name into `destination`
// (128 KiB at a time, SHA-256 computed while writing, progress at most every
// 150 ms), checks its size and digest against the index, and writes the digest
// file beside it ("launcher.zip" -> "launcher.zip.sha256"). A failure may leave
// a partial file, which the caller's temporary folder holds.
[[nodiscard]] std::expected<void, std::string> download(const patchcore::HttpAgent& agent, const std::string& base,
                                                        const patchcore::NativeRelease& index,
                                                        const std::filesystem::path& destination, const Sink& sink);

// Writes `bytes` to a dot-prefixed temporary with random characters in the
// same folder, flushes it to disk and renames it over `path`; on failure the
// temporary file is removed and `path` is untouched.
[[nodiscard]] std::expected<void, std::string> write_record(const std::filesystem::path& path, std::string_view bytes);

// Sends a "state" event with speed 0 and no time left.
void state(const Sink& sink, Phase phase, std::string text, std::uint64_t done, std::uint64_t total);

// The digest file of a package: its path with the extension replaced by "zip.sha256".
std::filesystem::path digest_path(const std::filesystem::path& package);

// "404 Not Found": the status code with its reason phrase, as users see it.
std::string status_text(int status);

}  // namespace kel::launcher_feed
