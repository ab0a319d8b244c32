#pragma once
// The verified copy of the newest manifest, kept in the game folder's cache so
// that a start with nothing new reads only "latest.json" from the server.
//
// A copy is the manifest's payload with its signature, exactly the bytes the
// operator signed; reading it checks the signature again and the manifest
// again, as if it had just been downloaded. So a copy changed on disk, by a
// crash, a full disk or anyone, is refused like a forged download: the engine
// fetches the manifest from the server and keeps that instead.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "patchcore/error.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/update/context.hpp"

namespace patchcore {

// The copies below game_dir/launcher_cache/documents. Only the newest
// release's manifest is ever needed again (to confirm, on a start with nothing
// to do, that the server's newest release is the installed one), so the folder
// holds at most that one copy. Nothing here follows a symbolic link planted in
// the cache: reading refuses one, writing replaces it. One engine run at a time.
class KeptManifests {
 public:
  explicit KeptManifests(std::filesystem::path game_dir);

  // The payload of the kept manifest of release `cliver`, its signature checked
  // with `key`; nothing when there is no copy, it is not a plain file, it is
  // larger than any fetched document, or the signature fails. Writes nothing.
  [[nodiscard]] std::optional<std::string> payload(std::uint32_t cliver, const VerifyingKey& key) const;

  // Keeps `manifest` (checked by the caller) as the copy of release `cliver`
  // and removes everything else in the folder. Written under a temporary name
  // and flushed before it takes its name, so a power cut leaves the old state
  // or the new copy. Best effort: a copy that cannot be written is not kept.
  void keep_only(std::uint32_t cliver, const SignedPayload& manifest) const;

  // Removes everything in the folder but the copy of release `cliver`: what an
  // interrupted keep_only left, and copies of other releases.
  void prune(std::uint32_t cliver) const;

  // Removes the folder with every copy (a link in its place loses only its name).
  void clear() const;

  // Where the copy of release `cliver` lies, relative to the game folder.
  [[nodiscard]] static std::filesystem::path rel_path(std::uint32_t cliver);

 private:
  std::filesystem::path game_dir_;
};

// Whether a copy is written when the manifest had to be fetched.
enum class KeepCopy { Yes, No };

// Confirms, for a start with nothing to do, the manifest `latest` names with
// the checks and errors of fetch_latest_manifest: from the kept copy when it
// passes them, else from the server; a fetched manifest that passes replaces
// the copies when `keep` is Yes.
[[nodiscard]] Result<void> check_latest_manifest(const UpdateContext& ctx, const Latest& latest, KeepCopy keep);

}  // namespace patchcore
