#include "patchcore/sign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "patchcore/release.hpp"
#include "patchcore/text.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

using kel::test::TestSigner;

const char kLatestPayload[] = R"({"version":"1.4.2","cliver":42,"date":"2026-10-19","manifest":"manifests/42.json"})";

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string envelope(std::string_view payload_json_string, std::string_view sig) {
  return std::string(R"({"payload":)") + std::string(payload_json_string) + R"(,"sig":")" + std::string(sig) + "\"}";
}

TEST(OpenJson, OpensAProperlySignedDocument) {
  TestSigner signer;
  auto latest = open_json<Latest>(signer.sign(kLatestPayload), signer.verifying_key());
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->cliver, 42u);
  EXPECT_EQ(latest->version, (Version{1, 4, 2}));
}

TEST(OpenJson, ReformattedEnvelopeStaysValid) {
  TestSigner signer;
  std::string sig = b64(signer.key().sign(kLatestPayload));
  std::string payload = json::dump(json::Value(kLatestPayload));
  std::string doc = "  {\n \"sig\" : \"" + sig + "\", \"comment\": [1,2],\n \"payload\":" + payload + " }\n\t";
  EXPECT_TRUE(open_json<Latest>(doc, signer.verifying_key()).has_value());
}

TEST(OpenJson, EnvelopeAndSignatureDefectsAreBadSignature) {
  TestSigner signer;
  std::string payload = json::dump(json::Value(kLatestPayload));
  std::string sig_bytes = signer.key().sign(kLatestPayload);
  std::string sig = b64(sig_bytes);
  std::string unpadded = sig.substr(0, sig.find('='));
  std::string tampered_payload = kLatestPayload;
  tampered_payload[12] = '5';
  TestSigner other;

  struct Case {
    const char* name;
    std::string doc;
  };
  const Case cases[] = {
      {"not json", "nope"},
      {"array", "[]"},
      {"missing sig", R"({"payload":)" + payload + "}"},
      {"missing payload", R"({"sig":")" + sig + "\"}"},
      {"duplicate payload", R"({"payload":)" + payload + R"(,"payload":)" + payload + R"(,"sig":")" + sig + "\"}"},
      {"sig not a string", R"({"payload":)" + payload + R"(,"sig":5})"},
      {"trailing data", envelope(payload, sig) + "x"},
      {"byte-order mark", "\xEF\xBB\xBF" + envelope(payload, sig)},
      {"data after a NUL byte", envelope(payload, sig) + std::string("\0{\"x\":1}", 8)},
      {"unpadded sig", envelope(payload, unpadded)},
      {"sig with whitespace", envelope(payload, sig.substr(0, 10) + " " + sig.substr(10))},
      {"63 bytes", envelope(payload, b64(sig_bytes.substr(0, 63)))},
      {"65 bytes", envelope(payload, b64(sig_bytes + "x"))},
      {"payload changed", envelope(json::dump(json::Value(tampered_payload)), sig)},
      {"payload gains a newline", envelope(json::dump(json::Value(std::string(kLatestPayload) + "\n")), sig)},
      {"other key", other.sign(kLatestPayload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_json<Latest>(c.doc, signer.verifying_key());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PatchError::Kind::BadSignature);
    EXPECT_EQ(r.error().message(), "assinatura invalida");
  }
}

TEST(OpenJson, NonZeroUnusedBase64BitsAreRejected) {
  TestSigner signer;
  std::string sig = b64(signer.key().sign(kLatestPayload));
  // 64 bytes encode to 86 characters + "=="; the last character carries 4 unused bits.
  ASSERT_EQ(sig.size(), 88u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t index = alphabet.find(sig[85]);
  sig[85] = alphabet[index | 1];
  if (sig[85] == alphabet[index]) sig[85] = alphabet[index | 2];
  auto r = open_json<Latest>(envelope(json::dump(json::Value(kLatestPayload)), sig), signer.verifying_key());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::BadSignature);
}

TEST(OpenJson, NonCanonicalSignatureScalarIsRejected) {
  TestSigner signer;
  std::string sig = signer.key().sign(kLatestPayload);
  // Adding the group order L to S gives an equivalent but non-reduced scalar.
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kOrder[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  auto r = open_json<Latest>(envelope(json::dump(json::Value(kLatestPayload)), b64(sig)), signer.verifying_key());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::BadSignature);
}

TEST(OpenJson, WrongShapeAfterAValidSignatureIsOther) {
  TestSigner signer;
  struct Case {
    const char* payload;
    const char* expected_prefix;
  };
  const Case cases[] = {
      {"{not json", "payload assinado invalido: parse error at line 1, column 3: syntax error"},
      {R"({"version":"1.0.0","cliver":1,"date":"d"})", "payload assinado invalido: missing field `manifest`"},
      {R"({"version":"1.0.0","cliver":1,"cliver":2,"date":"d","manifest":"m"})",
       "payload assinado invalido: duplicate field `cliver`"},
      {R"({"version":"1.0","cliver":1,"date":"d","manifest":"m"})", "payload assinado invalido: versao invalida: 1.0"},
      {R"({"version":"1.0.0","cliver":-1,"date":"d","manifest":"m"})",
       "payload assinado invalido: invalid value: integer `-1`, expected u32"},
      {R"({"version":"1.0.0","cliver":4294967296,"date":"d","manifest":"m"})",
       "payload assinado invalido: invalid value: integer `4294967296`, expected u32"},
      {R"({"version":"1.0.0","cliver":1.0,"date":"d","manifest":"m"})",
       "payload assinado invalido: invalid type: floating point `1.0`, expected u32"},
      {R"({"version":"1.0.0","cliver":"1","date":"d","manifest":"m"})",
       "payload assinado invalido: invalid type: string \"1\", expected u32"},
      {R"({"version":"1.0.0","cliver":1,"date":"d","manifest":"m"} [])", "payload assinado invalido: parse error at line 1"},
      {"\xEF\xBB\xBF" R"({"version":"1.0.0","cliver":1,"date":"d","manifest":"m"})",
       "payload assinado invalido: parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = open_json<Latest>(signer.sign(c.payload), signer.verifying_key());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Other);
    EXPECT_EQ(r.error().message().rfind(c.expected_prefix, 0), 0u) << r.error().message();
  }
}

TEST(OpenJson, SignedPayloadWithDataAfterANulByteIsRefused) {
  TestSigner signer;
  std::string payload = std::string(kLatestPayload) + std::string("\0", 1) + R"({"cliver":7})";
  auto r = open_json<Latest>(signer.sign(payload), signer.verifying_key());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Other);
  EXPECT_EQ(r.error().message(),
            "payload assinado invalido: NUL byte at offset " + std::to_string(std::string_view(kLatestPayload).size()));
}

// A member the envelope reader ignores is read past, never built: padded with
// a large array (as a document tree, about twenty times its size in memory),
// an envelope costs next to nothing beyond its own bytes before the signature
// is checked, whether that signature then holds or not.
TEST(OpenJson, AMemberTheReaderIgnoresIsNeverHeld) {
  constexpr std::size_t kPad = 8 << 20;
  TestSigner signer;
  struct Case {
    const char* name;
    std::string doc;
    bool opens;
  };
  const Case kCases[] = {
      {"validly signed", kel::test::pad_envelope(signer.sign(kLatestPayload), kPad), true},
      {"forged", kel::test::pad_envelope(R"({"payload":"{}","sig":"AAAA"})", kPad), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peak = kel::test::PeakMemory::start();
    if (!peak) GTEST_SKIP() << "the kernel offers no peak memory reset";
    auto opened = open_json<Latest>(c.doc, signer.verifying_key());
    const std::uint64_t growth = peak->growth();
    EXPECT_EQ(opened.has_value(), c.opens);
    // Far more than the reader needs, far less than the array built would take.
    EXPECT_LT(growth, kPad / 2) << growth << " bytes held for a " << c.doc.size() << "-byte envelope";
  }
}

TEST(OpenJson, LatestPayloadOpenedAsReleaseIsOtherNotBadSignature) {
  TestSigner signer;
  auto r = open_json<Release>(signer.sign(kLatestPayload), signer.verifying_key());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Other);
}

TEST(ParsePublicKey, CommentsAndUpperCaseGiveTheSameKey) {
  TestSigner signer;
  std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(signer.verifying_key().bytes.data()), 32));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = parse_public_key(hex + "\n");
  auto b = parse_public_key("# release key\n\n  # rotated 2026\n  " + upper + "  \nignored line\n");
  // keygen's form: the marker line with the fingerprint, then the digits.
  EXPECT_EQ(public_key_text(signer.verifying_key()),
            std::string(kPublicKeyMarker) + ", fingerprint " + key_fingerprint(signer.verifying_key()) + "\n" + hex +
                "\n");
  EXPECT_EQ(parse_public_key(public_key_text(signer.verifying_key())), signer.verifying_key());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, signer.verifying_key());
  EXPECT_EQ(*b, *a);
}

TEST(ParsePublicKey, FatalTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "patch-signing.pub sem chave"},
      {"# only a comment\n\n", "patch-signing.pub sem chave"},
      {"abc\n", "patch-signing.pub: hex invalido"},
      {std::string(63, 'a') + "g\n", "patch-signing.pub: hex invalido"},
      {std::string(62, 'a') + "\n", "patch-signing.pub: a chave deve ter 32 bytes"},
      // y = 2 is not the y coordinate of any curve point.
      {"02" + std::string(62, '0') + "\n", "patch-signing.pub: chave publica invalida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_public_key(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(KeyFiles, EachKindIsToldApartAndRefusedWhereTheOtherBelongs) {
  TestSigner signer;
  const std::string seed = to_hex(std::string_view(reinterpret_cast<const char*>(signer.key().seed.data()), 32));
  const std::string pub = to_hex(std::string_view(reinterpret_cast<const char*>(signer.verifying_key().bytes.data()), 32));
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + b64(*from_hex("302e020100300506032b657004220420" + seed)) +
                          "\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string text;
    KeyFileKind kind;
  };
  const Case kCases[] = {
      {"keygen .pub", public_key_text(signer.verifying_key()), KeyFileKind::Public},
      {"keygen .key", signing_key_text(signer.key()), KeyFileKind::Private},
      {"PEM private key", pem, KeyFileKind::Private},
      {"libsodium seed and public key", seed + pub + "\n", KeyFileKind::Private},
      {"old one-line .pub", pub + "\n", KeyFileKind::Unmarked},
      {"old one-line .key", seed + "\n", KeyFileKind::Unmarked},
      {"marker after comments", "# mine\n" + std::string(kPublicKeyMarker) + "\n" + pub + "\n", KeyFileKind::Public},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_file_kind(c.text), c.kind);
    auto as_public = parse_public_key(c.text);
    auto as_private = parse_signing_key(c.text);
    if (c.kind == KeyFileKind::Private) {
      EXPECT_EQ(as_public.error(), "patch-signing.pub: e uma chave privada; use a chave publica (kelpatch pubkey)");
      EXPECT_EQ(as_private->public_key, signer.verifying_key());
    } else if (c.kind == KeyFileKind::Public) {
      EXPECT_EQ(as_private.error(), "e uma chave publica; assinar exige a chave privada (patch-signing.key)");
      EXPECT_EQ(*as_public, signer.verifying_key());
    }
  }
  // Both old forms still read as what the caller asks for.
  EXPECT_EQ(parse_public_key(pub + "\n"), signer.verifying_key());
  EXPECT_EQ(parse_signing_key(seed + "\n")->public_key, signer.verifying_key());
}

TEST(KeyFingerprint, IsTheStartOfTheKeysDigest) {
  TestSigner signer;
  std::string bytes(reinterpret_cast<const char*>(signer.verifying_key().bytes.data()), 32);
  EXPECT_EQ(key_fingerprint(signer.verifying_key()), kel::test::sha256_hex(bytes).substr(0, 16));
}

TEST(OpenJson, ANamedDocumentsBadSignatureNamesItAndTheKey) {
  TestSigner signer, other;
  std::string doc = signer.sign(kLatestPayload);
  auto named = open_json<Latest>(doc, other.verifying_key(), "latest.json");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().kind(), PatchError::Kind::BadSignature);
  EXPECT_EQ(named.error().message(),
            "assinatura invalida: latest.json (chave " + key_fingerprint(other.verifying_key()) + ")");
  EXPECT_EQ(open_json<Latest>(doc, other.verifying_key()).error().message(), "assinatura invalida");
}

TEST(EmbeddedPublicKey, IsTheBuildsKey) {
  auto file = kel::test::read_file(std::filesystem::path(KEL_BINARY_DIR) / "dev-keys" / "patch-signing.pub");
  if (file.empty()) GTEST_SKIP() << "build uses a configured release key";
  EXPECT_EQ(embedded_public_key(), *parse_public_key(file));
}

TEST(ParseSigningKey, AcceptsHexSeedLibsodiumFormAndPkcs8Pem) {
  TestSigner signer;
  std::string seed_hex = to_hex(std::string_view(reinterpret_cast<const char*>(signer.key().seed.data()), 32));
  std::string pk_hex = to_hex(std::string_view(reinterpret_cast<const char*>(signer.verifying_key().bytes.data()), 32));
  auto a = parse_signing_key(signing_key_text(signer.key()));
  auto b = parse_signing_key("# secret\n" + seed_hex + pk_hex + "\n");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->public_key, signer.verifying_key());
  EXPECT_EQ(b->public_key, signer.verifying_key());
  // libsodium's 64-byte form whose public half does not match is refused.
  EXPECT_FALSE(parse_signing_key(seed_hex + std::string(64, '0')).has_value());

  std::string der = *from_hex("302e020100300506032b657004220420" + seed_hex);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + b64(der) + "\n-----END PRIVATE KEY-----\n";
  auto c = parse_signing_key(pem);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->public_key, signer.verifying_key());
}

}  // namespace
}  // namespace patchcore
