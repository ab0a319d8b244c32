/*
 * Loads signing and public keys for the commands in two steps, a size-limited read and then the
 * patchcore parser. Either step's failure becomes one message that starts with the path, so
 * callers can print it unchanged.
 */
#include "tools/kelpatch/keys.hpp"

#include "patchcore/fsutil.hpp"

namespace kelpatch {

namespace {

constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Adds the path to read errors here; the loaders add it only to parse errors, so it appears once.
std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
  auto text = patchcore::read_file(path, kMaxKeyFileBytes);
  if (!text) return std::unexpected(path.string() + ": " + text.error().message());
  return *text;
}

}  // namespace

std::expected<patchcore::SigningKey, std::string> load_signing_key(const std::filesystem::path& path) {
  auto text = PC_TRY(read_key_file(path));
  auto key = patchcore::parse_signing_key(text);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return *key;
}

std::expected<patchcore::VerifyingKey, std::string> load_public_key(const std::filesystem::path& path) {
  auto text = PC_TRY(read_key_file(path));
  auto key = patchcore::parse_public_key(text);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return *key;
}

}  // namespace kelpatch
