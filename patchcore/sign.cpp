#include "patchcore/sign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"

namespace patchcore {

namespace detail {
extern const char kEmbeddedPatchSigningPub[];
}

namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium nao inicializou\n", stderr);
      std::abort();
    }
  });
}

constexpr std::string_view kPemPrivateBegin = "-----BEGIN PRIVATE KEY-----";
// What identifies the private marker; the rest of it is advice to the reader.
constexpr std::string_view kPrivateMarkerStart = "# kel patch-signing private key";
static_assert(kPrivateKeyMarker.starts_with(kPrivateMarkerStart));

// First line that is neither empty nor a "#" comment, trimmed.
std::string_view first_key_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (!line.empty() && line.front() != '#') return line;
  }
  return {};
}

std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No ignore set: white space is invalid; ORIGINAL requires canonical padding
  // and zero unused bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("base64 invalido");
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The seed of an Ed25519 PKCS#8 PEM: the DER ends with OCTET STRING(32 bytes).
std::optional<std::string> seed_from_pkcs8_pem(std::string_view text) {
  constexpr std::string_view kBegin = kPemPrivateBegin;
  constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";
  std::size_t b = text.find(kBegin);
  std::size_t e = text.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return std::nullopt;
  std::string body;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto der = base64_decode_strict(body);
  // SEQ { INTEGER 0, SEQ { OID 1.3.101.112 }, OCTET STRING { OCTET STRING(32) } }
  static constexpr unsigned char kPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                              0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  if (!der || der->size() != sizeof kPrefix + 32 || std::memcmp(der->data(), kPrefix, sizeof kPrefix) != 0) {
    return std::nullopt;
  }
  return der->substr(sizeof kPrefix);
}

}  // namespace

SigningKey SigningKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  return from_seed(seed);
}

SigningKey SigningKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  SigningKey key;
  key.seed = seed;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.public_key.bytes.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return key;
}

std::string SigningKey::sign(std::string_view message) const {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

std::expected<VerifyingKey, std::string> parse_public_key(std::string_view text) {
  ensure_sodium();
  if (key_file_kind(text) == KeyFileKind::Private) {
    return std::unexpected("patch-signing.pub: e uma chave privada; use a chave publica (kelpatch pubkey)");
  }
  std::string_view line = first_key_line(text);
  if (line.empty()) return std::unexpected("patch-signing.pub sem chave");
  auto bytes = from_hex(line);
  if (!bytes) return std::unexpected("patch-signing.pub: hex invalido");
  if (bytes->size() != 32) return std::unexpected("patch-signing.pub: a chave deve ter 32 bytes");
  VerifyingKey key;
  std::memcpy(key.bytes.data(), bytes->data(), 32);
  if (!crypto_core_ed25519_is_valid_point(key.bytes.data())) {
    return std::unexpected("patch-signing.pub: chave publica invalida");
  }
  return key;
}

std::expected<SigningKey, std::string> parse_signing_key(std::string_view text) {
  if (key_file_kind(text) == KeyFileKind::Public) {
    return std::unexpected("e uma chave publica; assinar exige a chave privada (patch-signing.key)");
  }
  std::optional<std::string> seed = seed_from_pkcs8_pem(text);
  if (!seed) {
    std::string_view line = first_key_line(text);
    if (line.empty()) return std::unexpected("chave privada vazia");
    auto bytes = from_hex(line);
    if (!bytes || (bytes->size() != 32 && bytes->size() != 64)) {
      return std::unexpected("chave privada invalida: esperados 64 digitos hexadecimais");
    }
    seed = bytes->substr(0, 32);
    if (bytes->size() == 64) {
      std::array<std::uint8_t, 32> s;
      std::memcpy(s.data(), seed->data(), 32);
      SigningKey key = SigningKey::from_seed(s);
      if (std::memcmp(key.public_key.bytes.data(), bytes->data() + 32, 32) != 0) {
        return std::unexpected("chave privada invalida: a chave publica nao corresponde");
      }
    }
  }
  std::array<std::uint8_t, 32> s;
  std::memcpy(s.data(), seed->data(), 32);
  return SigningKey::from_seed(s);
}

std::string public_key_text(const VerifyingKey& key) {
  return std::string(kPublicKeyMarker) + ", fingerprint " + key_fingerprint(key) + "\n" +
         to_hex(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size())) + "\n";
}

std::string signing_key_text(const SigningKey& key) {
  return std::string(kPrivateKeyMarker) + "\n" +
         to_hex(std::string_view(reinterpret_cast<const char*>(key.seed.data()), key.seed.size())) + "\n";
}

std::string key_fingerprint(const VerifyingKey& key) {
  Sha256 hash;
  hash.update(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  return hash.finish_hex().substr(0, 16);
}

KeyFileKind key_file_kind(std::string_view text) {
  if (text.find(kPemPrivateBegin) != std::string_view::npos) return KeyFileKind::Private;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.starts_with(kPrivateMarkerStart)) return KeyFileKind::Private;
    if (line.starts_with(kPublicKeyMarker)) return KeyFileKind::Public;
  }
  // libsodium's secret key form: seed and public key, 64 bytes.
  if (first_key_line(text).size() == 128) return KeyFileKind::Private;
  return KeyFileKind::Unmarked;
}

const VerifyingKey& embedded_public_key() {
  static const VerifyingKey key = [] {
    auto parsed = parse_public_key(detail::kEmbeddedPatchSigningPub);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
    return *parsed;
  }();
  return key;
}

namespace {

// A mirror serving another tree and an operator holding the wrong key look
// alike: the document and the key's fingerprint tell them apart.
PatchError bad_signature_of(std::string_view document, const VerifyingKey& key) {
  return document.empty() ? PatchError::bad_signature()
                          : PatchError::bad_signature(std::string(document) + " (chave " + key_fingerprint(key) + ")");
}

}  // namespace

Result<void> verify_payload(std::string_view payload, std::string_view signature, const VerifyingKey& key,
                            std::string_view document) {
  ensure_sodium();
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                  key.bytes.data()) != 0) {
    return std::unexpected(bad_signature_of(document, key));
  }
  return {};
}

Result<SignedPayload> open_signed(std::string_view bytes, const VerifyingKey& key, std::string_view document) {
  auto bad = [&] { return std::unexpected(bad_signature_of(document, key)); };
  // Nothing else of an unchecked envelope is built: a mirror could otherwise
  // pad it with members that take many times their size in memory.
  static constexpr std::string_view kMembers[] = {"payload", "sig"};
  auto envelope = json::parse_members(bytes, kMembers, "struct Signed");
  if (!envelope) return bad();
  auto payload = envelope->find("payload");
  auto sig_text = envelope->find("sig");
  if (payload == envelope->end() || sig_text == envelope->end() || !payload->is_string() || !sig_text->is_string()) {
    return bad();
  }
  auto sig = base64_decode_strict(sig_text->get_ref<const std::string&>());
  if (!sig) return bad();
  std::string& text = payload->get_ref<std::string&>();
  PC_TRY(verify_payload(text, *sig, key, document));
  return SignedPayload{std::move(text), std::move(*sig)};
}

Result<std::string> open_envelope(std::string_view bytes, const VerifyingKey& key, std::string_view document) {
  auto opened = PC_TRY(open_signed(bytes, key, document));
  return std::move(opened.payload);
}

std::string make_envelope(std::string_view payload, const SigningKey& key) {
  json::Value envelope = json::Value::object();
  envelope["payload"] = std::string(payload);
  envelope["sig"] = base64_encode(key.sign(payload));
  return json::dump(envelope);
}

}  // namespace patchcore
