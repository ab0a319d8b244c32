#pragma once
// Signed documents: every server document travels as {"payload": "<json text>",
// "sig": "<base64 Ed25519 signature of the payload bytes>"} and is verified
// against the built-in public key before a byte of its payload is parsed.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/json.hpp"

namespace patchcore {

// An Ed25519 public key known to be a valid curve point.
struct VerifyingKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const VerifyingKey&) const = default;
};

// An Ed25519 private key (its 32-byte seed) with the matching public key.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  VerifyingKey public_key;

  // A fresh random key pair.
  static SigningKey generate();
  static SigningKey from_seed(const std::array<std::uint8_t, 32>& seed);
  // The detached signature of `message`, 64 bytes.
  std::string sign(std::string_view message) const;
};

// The first line of each key file kelpatch writes. Both are comments to every
// reader, old ones included; they exist so that neither file can be taken for
// the other. The build refuses a public key file that mentions "private" in
// any letter case, so the public marker never may.
inline constexpr std::string_view kPublicKeyMarker = "# kel patch-signing public key";
inline constexpr std::string_view kPrivateKeyMarker = "# kel patch-signing private key: keep it secret, never in a build";

// What a key file's text says it holds. Unmarked is the old one-line form of
// either file (64 hex digits), which only its name can tell apart.
enum class KeyFileKind { Public, Private, Unmarked };

// Public for the public marker; Private for the private marker, a PEM private
// key or libsodium's 128-digit seed + public key line; Unmarked otherwise.
KeyFileKind key_file_kind(std::string_view text);

// Reads the "patch-signing.pub" text form: "#" and empty lines skipped, the first
// other line is 64 hex digits (either case). Errors are the fatal start-up texts
// ("patch-signing.pub sem chave", "patch-signing.pub: hex invalido", ...); a
// private key file is refused ("patch-signing.pub: e uma chave privada ...").
[[nodiscard]] std::expected<VerifyingKey, std::string> parse_public_key(std::string_view text);

// The private key file of the operator tools: the same line rules, holding the
// 32-byte seed as 64 hex digits (or seed + public key as 128, libsodium's form),
// or a PKCS#8 PEM "PRIVATE KEY" as written by `openssl genpkey -algorithm ed25519`.
// A file with the public marker is refused.
[[nodiscard]] std::expected<SigningKey, std::string> parse_signing_key(std::string_view text);

// The "patch-signing.pub" text for a key: the public marker with the key's
// fingerprint, then 64 lower-case hex digits and "\n".
std::string public_key_text(const VerifyingKey& key);
// The private key file text for a key: the private marker, then the seed.
std::string signing_key_text(const SigningKey& key);

// A short name for a public key, shown in messages and in the public key file:
// the first 16 hex digits of the SHA-256 of its 32 bytes.
std::string key_fingerprint(const VerifyingKey& key);

// The key compiled into this program. A broken built-in key is a broken build:
// it prints the fatal text to standard error and ends the process.
const VerifyingKey& embedded_public_key();

// A signed document taken out of its envelope: the payload text and the
// 64-byte Ed25519 signature of exactly those bytes.
struct SignedPayload {
  std::string payload;
  std::string signature;
};

// Checks the envelope and its signature and returns the payload text. Of the
// envelope only "payload" and "sig" are built; other members are read for
// their syntax only, so they cost no memory. Every defect is BadSignature;
// given the `document`'s name, the error names
// it and the fingerprint of the key it was checked with.
[[nodiscard]] Result<std::string> open_envelope(std::string_view bytes, const VerifyingKey& key,
                                                std::string_view document = {});

// open_envelope that also returns the signature, for a document kept without
// its envelope (verify_payload checks it again when it is read back).
[[nodiscard]] Result<SignedPayload> open_signed(std::string_view bytes, const VerifyingKey& key,
                                                std::string_view document = {});

// The signature check of open_envelope alone, strict Ed25519 verification of
// `signature` (64 bytes) over `payload`; BadSignature as open_envelope words it.
[[nodiscard]] Result<void> verify_payload(std::string_view payload, std::string_view signature,
                                          const VerifyingKey& key, std::string_view document = {});

// The envelope for `payload`, signed with `key`, as compact JSON.
std::string make_envelope(std::string_view payload, const SigningKey& key);

// Decodes a payload whose signature was checked as a T (which provides
// `static json::Decoded<T> from_json(const json::Value&)`, and may provide
// `static std::optional<T> from_json_text(std::string_view)`, a quicker reader
// tried first that accepts only what from_json accepts, with the same result).
// A payload that does not fit T is Other("payload assinado invalido: ...").
template <class T>
[[nodiscard]] Result<T> decode_payload(std::string_view payload) {
  if constexpr (requires { { T::from_json_text(payload) } -> std::same_as<std::optional<T>>; }) {
    if (std::optional<T> quick = T::from_json_text(payload)) return std::move(*quick);
  }
  auto decoded = json::parse_and_decode(payload, [](const json::Value& v) { return T::from_json(v); });
  if (!decoded) return std::unexpected(PatchError::other("payload assinado invalido: " + decoded.error()));
  return std::move(*decoded);
}

// Opens a signed document of type T: open_envelope, then decode_payload.
// `document` as for open_envelope.
template <class T>
[[nodiscard]] Result<T> open_json(std::string_view bytes, const VerifyingKey& key, std::string_view document = {}) {
  auto payload = PC_TRY(open_envelope(bytes, key, document));
  return decode_payload<T>(payload);
}

}  // namespace patchcore
