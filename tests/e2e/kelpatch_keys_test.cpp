// kelpatch keygen / sign / open as an operator runs them, and interoperation
// with another Ed25519 implementation (the openssl command line).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "kel/build_id.hpp"
#include "patchcore/json.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/text.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::kelpatch;
using kel::test::kelpatch_exe;
using kel::test::read_file;
using kel::test::run_process;
using kel::test::TempDir;
using kel::test::write_file;

// Drives the kelpatch program with real key files: documents are signed with the private half,
// opened with the public half, and refusals are checked by exit code and exact message. Most tests
// sign this one payload and differ in the key, the key file's form or the document type given to
// open. Its "note" member and unsorted order tell the signed bytes apart from the decoded document
// that open prints. Other tests feed key files to the build's CMake check, and exchange keys and
// signatures with openssl in both directions.
const char kLatest[] = R"({"version":"1.4.2","cliver":42,"date":"2026-10-19T21:03:07Z","manifest":"manifests/42.json","note":"x"})";

// Probes by running the tool. Without it the pubkey test stops after its first half and still
// passes, while the interoperation test reports itself as skipped.
bool have_openssl() { return run_process({"openssl", "version"}).exit_code == 0; }

using KelpatchKeys = kel::test::KelpatchKeyTest;

TEST_F(KelpatchKeys, KeygenWritesPrivateKeyOwnerOnlyAndPublicKeyText) {
  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared; 0600 leaves
  // group and others without access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each file says what it holds on its first line; the .pub names its fingerprint.
  std::string pub_text = read_file(pub());
  EXPECT_EQ(pub_text, patchcore::public_key_text(key));
  EXPECT_TRUE(pub_text.starts_with("# kel patch-signing public key, fingerprint " + patchcore::key_fingerprint(key)));
  EXPECT_TRUE(read_file(key_file()).starts_with("# kel patch-signing private key"));
  // A second run never overwrites a key.
  auto again = kelpatch({"keygen", "--out", (dir / "keys").string()});
  EXPECT_EQ(again.exit_code, 1);
  // A newly made pair would change this text, so equality shows the refused run left the public
  // file alone.
  EXPECT_EQ(read_file(pub()), pub_text);
}

TEST_F(KelpatchKeys, SignThenOpenPrintsTheDecodedDocument) {
  write_file(dir / "latest.payload", kLatest);
  auto s = kelpatch({"sign", "--key", key_file().string(), (dir / "latest.payload").string(), "--out",
                     (dir / "latest.json").string()});
  // Fatal on failure, because the lines below read the file this run writes.
  ASSERT_EQ(s.exit_code, 0) << s.err;
  auto envelope = patchcore::json::parse(read_file(dir / "latest.json"));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ((*envelope)["payload"], kLatest);  // the payload's bytes, unchanged

  auto o = kelpatch({"open", "--type", "latest", "--public-key", pub().string(), (dir / "latest.json").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The output is rebuilt from the decoded fields: members sorted by name, "note" dropped, one
  // newline added. It is therefore not the byte sequence the signature covers; that stays in the
  // envelope's payload.
  EXPECT_EQ(o.out, R"({"cliver":42,"date":"2026-10-19T21:03:07Z","manifest":"manifests/42.json","version":"1.4.2"})"
                   "\n");
}

TEST_F(KelpatchKeys, OpenFailuresPrintTheErrorTextAndExitOne) {
  write_file(dir / "latest.payload", kLatest);
  ASSERT_EQ(kelpatch({"sign", "--key", key_file().string(), (dir / "latest.payload").string(), "--out",
                      (dir / "latest.json").string()}).exit_code, 0);
  TempDir other;
  // A fatal failure inside a helper returns only from the helper; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(kel::test::kelpatch_keygen(other.path()));

  auto wrong_key = kelpatch({"open", "--type", "latest", "--public-key", (other / "patch-signing.pub").string(),
                             (dir / "latest.json").string()});
  EXPECT_EQ(wrong_key.exit_code, 1);
  auto other_key = patchcore::parse_public_key(read_file(other / "patch-signing.pub"));
  ASSERT_TRUE(other_key.has_value());
  // The fingerprint in the message is that of the key passed to open, not of the key that signed
  // the document.
  EXPECT_EQ(wrong_key.err, "assinatura invalida: " + (dir / "latest.json").string() + " (chave " +
                               patchcore::key_fingerprint(*other_key) + ")\n");
  // Nothing of a document that failed its signature check may reach standard output.
  EXPECT_TRUE(wrong_key.out.empty());

  auto wrong_type =
      kelpatch({"open", "--type", "release", "--public-key", pub().string(), (dir / "latest.json").string()});
  EXPECT_EQ(wrong_type.exit_code, 1);
  // The signature is good here, so the failure comes from decoding: a release needs "notes" and
  // the payload has only "note". rfind with position 0 tests for a prefix, leaving the rest of the
  // message open.
  EXPECT_EQ(wrong_type.err.rfind("payload assinado invalido: missing field `notes`", 0), 0u) << wrong_type.err;
}

TEST_F(KelpatchKeys, PublicKeyFileWithCommentsAndUpperCase) {
  std::string text = read_file(pub());
  // The first line of the .pub is its marker, so the key starts after the first newline: 64
  // hexadecimal digits for 32 bytes.
  std::string hex = text.substr(text.find('\n') + 1, 64);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Covers three liberties at once: a different comment line, a blank line, and upper-case digits.
  write_file(dir / "commented.pub", "# Kel release key\n\n" + hex + "\n");
  write_file(dir / "latest.payload", kLatest);
  ASSERT_EQ(kelpatch({"sign", "--key", key_file().string(), (dir / "latest.payload").string(), "--out",
                      (dir / "latest.json").string()}).exit_code, 0);
  auto o = kelpatch({"open", "--type", "latest", "--public-key", (dir / "commented.pub").string(),
                     (dir / "latest.json").string()});
  EXPECT_EQ(o.exit_code, 0) << o.err;
}

TEST_F(KelpatchKeys, APrivateKeyWherePublicBelongsAndTheReverseAreRefused) {
  write_file(dir / "latest.payload", kLatest);
  std::string pub_hex = read_file(pub()).substr(read_file(pub()).find('\n') + 1, 64);
  // Everything after the marker line, line end included, so old.key below is the key file minus
  // its first line.
  std::string seed_line = read_file(key_file()).substr(read_file(key_file()).find('\n') + 1);
  // The one-line forms written before the marker lines, told apart by name.
  write_file(dir / "old.pub", pub_hex + "\n");
  write_file(dir / "old.key", seed_line);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string payload = (dir / "latest.payload").string();
  // The messages expected from open concern the key, although the file passed is a bare payload
  // and not an envelope: a key of the wrong kind has to be reported ahead of any trouble with the
  // document.
  const Case kCases[] = {
      {{"sign", "--key", pub().string(), payload},
       pub().string() + ": e uma chave publica; assinar exige a chave privada (patch-signing.key)\n"},
      {{"sign", "--key", (dir / "old.pub").string(), payload},
       (dir / "old.pub").string() + ": e uma chave publica; assinar exige a chave privada (patch-signing.key)\n"},
      {{"publish", "--key", pub().string(), "--tree", (dir / "srv").string(), "--version", "1.0.0", "--cliver", "1",
        (dir / "keys").string()},
       pub().string() + ": e uma chave publica; assinar exige a chave privada (patch-signing.key)\n"},
      {{"open", "--type", "latest", "--public-key", key_file().string(), payload},
       key_file().string() + ": e uma chave privada; use a chave publica (kelpatch pubkey)\n"},
      {{"open", "--type", "latest", "--public-key", (dir / "old.key").string(), payload},
       (dir / "old.key").string() + ": e uma chave privada; use a chave publica (kelpatch pubkey)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    auto r = kelpatch(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The publish case names a tree that does not exist yet; its refusal must come before the folder
  // is created.
  EXPECT_FALSE(fs::exists(dir / "srv"));
  // The old forms still work where they belong.
  EXPECT_EQ(kelpatch({"sign", "--key", (dir / "old.key").string(), payload, "--out", (dir / "l.json").string()}).exit_code, 0);
  // Opens what the old private form has just signed, so this also shows that the two one-line
  // files are halves of the same pair.
  EXPECT_EQ(kelpatch({"open", "--type", "latest", "--public-key", (dir / "old.pub").string(), (dir / "l.json").string()})
                .exit_code,
            0);
}

TEST_F(KelpatchKeys, PubkeyDerivesThePublicFileFromAPrivateKey) {
  auto printed = kelpatch({"pubkey", "--key", key_file().string()});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  // Byte for byte what keygen wrote, marker line and fingerprint included.
  EXPECT_EQ(printed.out, read_file(pub()));
  auto written = kelpatch({"pubkey", "--key", key_file().string(), "--out", (dir / "again.pub").string()});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(read_file(dir / "again.pub"), read_file(pub()));
  auto again = kelpatch({"pubkey", "--key", key_file().string(), "--out", (dir / "again.pub").string()});
  EXPECT_EQ(again.exit_code, 1);
  // An existing file is refused even though the text to be written would be identical.
  EXPECT_EQ(again.err, (dir / "again.pub").string() + " ja existe; nada foi escrito\n");
  // A plain return rather than a skip, since the checks above have already run; only the PEM half
  // needs openssl.
  if (!have_openssl()) return;
  auto pem = dir / "key.pem";
  ASSERT_EQ(run_process({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}).exit_code, 0);
  auto from_pem = kelpatch({"pubkey", "--key", pem.string()});
  ASSERT_EQ(from_pem.exit_code, 0) << from_pem.err;
  auto pem_pub = patchcore::parse_public_key(from_pem.out);
  auto pem_key = patchcore::parse_signing_key(read_file(pem));
  ASSERT_TRUE(pem_pub.has_value() && pem_key.has_value());
  // The program and the library each derive the public key from the same PEM private key, and the
  // results must agree.
  EXPECT_EQ(*pem_pub, pem_key->public_key);
}

// The build refuses a private key as the key it compiles into every program.
// A tiny project runs the build's own key check, so no compiler is needed.
TEST_F(KelpatchKeys, ConfigureRefusesAPrivateKeyAsTheBuiltInPublicKey) {
  write_file(dir / "project/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\nproject(keycheck NONE)\n"
             "include(" KEL_SOURCE_DIR "/cmake/SigningKey.cmake)\n"
             "message(STATUS \"key: ${KEL_SIGNING_PUB_TEXT_HEX}\")\n");
  std::string pub_hex = read_file(pub()).substr(read_file(pub()).find('\n') + 1, 64);
  std::string seed_hex = read_file(key_file()).substr(read_file(key_file()).find('\n') + 1, 64);
  write_file(dir / "renamed.txt", read_file(key_file()));
  write_file(dir / "old.key", seed_hex + "\n");
  write_file(dir / "old.pub", pub_hex + "\n");
  // Dropping the first two digits leaves 62, the number the expected message quotes.
  write_file(dir / "short.pub", pub_hex.substr(2) + "\n");
  struct Case {
    fs::path file;
    std::string error;  // empty: configures
  };
  // Each refusal isolates one check. old.key has no marker line, so only its name can give it
  // away; renamed.txt has a neutral name, so only its contents can. short.pub passes both and
  // fails on length.
  const Case kCases[] = {
      {pub(), ""},
      {dir / "old.pub", ""},
      {key_file(), "is named like a private key"},
      {dir / "old.key", "is named like a private key"},
      {dir / "renamed.txt", "holds a private key"},
      {dir / "short.pub", "a public key is 64 hexadecimal digits, not 62"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.string());
    // A build folder of its own keeps the CMake cache of one case from reaching the next.
    fs::path build = dir / ("build" + std::to_string(n++));
    auto r = run_process({KEL_CMAKE_COMMAND, "-S", (dir / "project").string(), "-B", build.string(),
                          "-DKEL_PATCH_SIGNING_PUB=" + c.file.string()});
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // The tiny project prints the key it accepted, so this proves the digits came through and
      // not merely that configuring succeeded.
      EXPECT_NE(r.out.find("key: " + pub_hex), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.exit_code, 0);
      // CMake wraps long messages; compare them as one line.
      std::string err = std::regex_replace(r.err, std::regex("\\s+"), " ");
      EXPECT_NE(err.find("KEL_PATCH_SIGNING_PUB: " + c.file.string()), std::string::npos) << r.err;
      EXPECT_NE(err.find(c.error), std::string::npos) << r.err;
    }
  }
}

TEST(KelpatchInterop, OpensDocumentsSignedByOpenssl) {
  if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  auto pem = dir / "key.pem";
  ASSERT_EQ(run_process({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}).exit_code, 0);
  ASSERT_EQ(run_process({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER", "-out",
                         (dir / "pub.der").string()}).exit_code, 0);
  std::string der = read_file(dir / "pub.der");
  // Guards the subtraction below: with fewer than 32 bytes der.size() - 32 would wrap around to a
  // huge offset.
  ASSERT_GE(der.size(), 32u);
  // The DER form of an Ed25519 public key is a fixed header followed by the raw key, so the last
  // 32 bytes are the key itself.
  std::string hex = patchcore::to_hex(std::string_view(der).substr(der.size() - 32));
  write_file(dir / "patch-signing.pub", hex + "\n");

  // Written without a trailing newline, because openssl signs the file's exact bytes and they must
  // equal the envelope's payload string.
  write_file(dir / "payload", kLatest);
  // Ed25519 signs the message itself and not a digest made beforehand, which is why -rawin is
  // needed.
  auto sig = run_process({"openssl", "pkeyutl", "-sign", "-inkey", pem.string(), "-rawin", "-in",
                          (dir / "payload").string(), "-out", (dir / "sig.bin").string()});
  ASSERT_EQ(sig.exit_code, 0) << sig.err;
  // -A keeps the base64 on a single line, so the output can go into the envelope as it is.
  auto b64 = run_process({"openssl", "base64", "-A", "-in", (dir / "sig.bin").string()});
  ASSERT_EQ(b64.exit_code, 0);
  patchcore::json::Value envelope = {{"sig", b64.out}, {"payload", kLatest}};
  // Indenting the envelope is harmless: the signature covers the payload string, not the JSON
  // around it.
  write_file(dir / "latest.json", envelope.dump(2));

  auto o = run_process({kelpatch_exe(), "open", "--type", "latest", "--public-key", (dir / "patch-signing.pub").string(),
                        (dir / "latest.json").string()});
  EXPECT_EQ(o.exit_code, 0) << o.err;

  // And the other way round: kelpatch signs with the openssl key, openssl verifies.
  auto s = run_process({kelpatch_exe(), "sign", "--key", pem.string(), (dir / "payload").string(), "--out",
                        (dir / "ours.json").string()});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  auto ours = patchcore::json::parse(read_file(dir / "ours.json"));
  ASSERT_TRUE(ours.has_value());
  write_file(dir / "ours.b64", (*ours)["sig"].get<std::string>() + "\n");
  // The envelope holds the signature as base64, while -sigfile expects the raw bytes.
  ASSERT_EQ(run_process({"openssl", "base64", "-d", "-A", "-in", (dir / "ours.b64").string(), "-out",
                         (dir / "ours.sig").string()}).exit_code, 0);
  ASSERT_EQ(run_process({"openssl", "pkey", "-in", pem.string(), "-pubout", "-out", (dir / "pub.pem").string()}).exit_code, 0);
  // Verification runs against the original payload file, so it also shows that kelpatch signed
  // those bytes unchanged.
  auto verify = run_process({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(), "-rawin",
                             "-in", (dir / "payload").string(), "-sigfile", (dir / "ours.sig").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

// An unknown command exits with 2, while --help after a known one exits with 0 and prints to
// standard output. The type list is matched up to its line end, so adding a document type means
// updating the text here.
TEST(KelpatchCli, UnknownCommandsAndHelp) {
  EXPECT_EQ(run_process({kelpatch_exe(), "frobnicate"}).exit_code, 2);
  for (const char* command : {"keygen", "sign", "open", "pubkey", "bundle-info", "upload-order"}) {
    SCOPED_TRACE(command);
    auto r = run_process({kelpatch_exe(), command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("uso: kelpatch"), std::string::npos);
  }
  // The expected version comes from the build's own constant, so a version change needs no edit
  // here.
  EXPECT_EQ(run_process({kelpatch_exe(), "--version"}).out, std::string("kelpatch ") + kel::build::kVersionText + "\n");
  // The launcher's feed index is a document type like the others.
  EXPECT_NE(run_process({kelpatch_exe(), "open", "--help"})
                .out.find("TYPE: latest, launcher-config, manifest, native-release, news-index, release\n"),
            std::string::npos);
}

}  // namespace
