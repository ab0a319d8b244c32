/*
 * Loads the two kinds of key file and refuses one given in place of the other. Each loader reads
 * the text under a size cap, checks which kind it is, and only then parses it. Errors are messages
 * that start with the path.
 */
#include "tools/kelpatch/keys.hpp"

#include "patchcore/fsutil.hpp"

namespace kelpatch {

namespace {

constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
  auto text = patchcore::read_file(path, kMaxKeyFileBytes);
  if (!text) return std::unexpected(path.string() + ": " + text.error().message());
  return *text;
}

// A key file written before keygen marked its files is one line of 64 hex
// digits either way; its name is then the only sign of what it holds.
bool named(const std::filesystem::path& path, std::string_view extension) { return path.extension() == extension; }

}  // namespace

std::expected<patchcore::SigningKey, std::string> load_signing_key(const std::filesystem::path& path) {
  auto text = PC_TRY(read_key_file(path));
  // The kind is checked before parsing because an unmarked public key is also 64 hex digits and
  // could pass as a private seed. A marker decides first; the file name counts only without one.
  auto kind = patchcore::key_file_kind(text);
  if (kind == patchcore::KeyFileKind::Public || (kind == patchcore::KeyFileKind::Unmarked && named(path, ".pub"))) {
    return std::unexpected(path.string() + ": e uma chave publica; assinar exige a chave privada (patch-signing.key)");
  }
  auto key = patchcore::parse_signing_key(text);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return *key;
}

std::expected<patchcore::VerifyingKey, std::string> load_public_key(const std::filesystem::path& path) {
  auto text = PC_TRY(read_key_file(path));
  auto kind = patchcore::key_file_kind(text);
  // Mirror of the test in load_signing_key. An unmarked file with some other extension is accepted
  // on its content alone.
  if (kind == patchcore::KeyFileKind::Private || (kind == patchcore::KeyFileKind::Unmarked && named(path, ".key"))) {
    return std::unexpected(path.string() + ": e uma chave privada; use a chave publica (kelpatch pubkey)");
  }
  auto key = patchcore::parse_public_key(text);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return *key;
}

}  // namespace kelpatch
