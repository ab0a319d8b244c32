/*
 * Keeps one signed manifest on disk and uses it to confirm the newest release without a download.
 * check_latest_manifest tries the kept copy first; if reading, the signature, decoding or the
 * match with `latest` fails, it fetches the manifest and may store that. A copy is a header line,
 * a fixed-width signature and the payload, so the writer and the reader must agree on this layout.
 * No state is held beyond the game folder's path.
 */
#include "patchcore/update/doc_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "patchcore/fsutil.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/update/plan.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// A copy's bytes: this line, the 64-byte signature, then the payload.
constexpr std::string_view kCopyHeader = "kel signed payload 1\n";
constexpr std::size_t kSignatureBytes = 64;
// No copy is larger than the largest document a fetch brings.
constexpr std::uint64_t kMaxCopyBytes = kCopyHeader.size() + kSignatureBytes + kMaxFetchBytes;

fs::path documents_rel() { return fs::path(kCacheDirName) / kKeptDocumentsDirName; }

// lstat looks at the name itself, so a link to a folder counts as not real; a missing path does
// too.
bool real_folder(const fs::path& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_copy(const fs::path& target, const SignedPayload& manifest) {
  // The file stores no lengths and the reader splits it by position, so a signature of another
  // size would shift the payload.
  if (manifest.signature.size() != kSignatureBytes) return false;
  auto temp = TempFile::create_beside(target, 0644);
  if (!temp) return false;
  for (std::string_view part : {kCopyHeader, std::string_view(manifest.signature), std::string_view(manifest.payload)}) {
    if (!write_all(temp->fd(), part)) return false;
  }
  return temp->commit(target, CommitFlush::Everything).has_value();
}

}  // namespace

KeptManifests::KeptManifests(fs::path game_dir) : game_dir_(std::move(game_dir)) {}

fs::path KeptManifests::rel_path(std::uint32_t cliver) {
  return documents_rel() / ("manifest-" + std::to_string(cliver) + ".signed");
}

std::optional<std::string> KeptManifests::payload(std::uint32_t cliver, const VerifyingKey& key) const {
  auto bytes = read_file_below(game_dir_, rel_path(cliver), kMaxCopyBytes);
  // The size test comes before the substr calls, which throw when they start past the end. With
  // the 21-byte header, the payload begins at byte 85; a file of 84 bytes is refused here.
  if (!bytes || !bytes->starts_with(kCopyHeader) || bytes->size() < kCopyHeader.size() + kSignatureBytes) {
    return std::nullopt;
  }
  const std::string_view signature = std::string_view(*bytes).substr(kCopyHeader.size(), kSignatureBytes);
  const std::string_view payload = std::string_view(*bytes).substr(kCopyHeader.size() + kSignatureBytes);
  if (!verify_payload(payload, signature, key)) return std::nullopt;
  // Only now may the buffer change: `signature` and `payload` are views into it, and the erase
  // moves the bytes under them.
  bytes->erase(0, kCopyHeader.size() + kSignatureBytes);
  return std::move(*bytes);
}

void KeptManifests::keep_only(std::uint32_t cliver, const SignedPayload& manifest) const {
  const fs::path rel = rel_path(cliver);
  // Whatever stands where the folder belongs goes (a link only loses its
  // name); links where the cache folder belongs become a real folder.
  const fs::path dir = game_dir_ / documents_rel();
  if (parents_are_real(game_dir_, documents_rel()) && !real_folder(dir)) ::unlink(dir.c_str());
  if (make_parents_below(game_dir_, rel)) (void)write_copy(game_dir_ / rel, manifest);
  // Runs even when the write failed, so copies of other releases go either way.
  prune(cliver);
}

void KeptManifests::prune(std::uint32_t cliver) const {
  const fs::path dir = game_dir_ / documents_rel();
  if (!parents_are_real(game_dir_, documents_rel()) || !real_folder(dir)) return;
  const fs::path needed = rel_path(cliver).filename();
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == needed) continue;
    // Kept apart from `ec`, which the loop tests: an entry that cannot be removed doesn't end the
    // sweep.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);  // never follows a link: a planted one only loses its name
  }
}

void KeptManifests::clear() const {
  if (!parents_are_real(game_dir_, documents_rel())) return;
  std::error_code ignored;
  fs::remove_all(game_dir_ / documents_rel(), ignored);
}

Result<void> check_latest_manifest(const UpdateContext& ctx, const Latest& latest, KeepCopy keep) {
  const KeptManifests kept(ctx.game_dir);
  if (auto payload = kept.payload(latest.cliver, ctx.key)) {
    auto manifest = decode_manifest(*payload, latest.cliver);
    // A failure here is not returned; it falls through to the fetch, so the caller sees only the
    // errors of the fetched manifest.
    if (manifest && check_belongs(latest, *manifest)) {
      if (keep == KeepCopy::Yes) kept.prune(latest.cliver);
      return {};
    }
  }
  FetchedManifest fetched = PC_TRY(fetch_manifest_signed(ctx, latest.cliver));
  PC_TRY(check_belongs(latest, fetched.manifest));
  if (keep == KeepCopy::Yes) kept.keep_only(latest.cliver, fetched.signed_payload);
  return {};
}

}  // namespace patchcore
