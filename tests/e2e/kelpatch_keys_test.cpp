// kelpatch keygen / sign / open as an operator runs them, and interoperation
// with another Ed25519 implementation (the openssl command line).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "patchcore/json.hpp"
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

// The keys are out of alphabetical order and `note` is an extra field, so a payload kept byte for
// byte differs visibly from one that was decoded and printed again.
const char kLatest[] = R"({"version":"1.4.2","cliver":42,"date":"2026-10-19T21:03:07Z","manifest":"manifests/42.json","note":"x"})";

// A nonzero exit counts as absent, and the interoperation test then skips instead of failing.
bool have_openssl() { return run_process({"openssl", "version"}).exit_code == 0; }

using KelpatchKeys = kel::test::KelpatchKeyTest;

TEST_F(KelpatchKeys, KeygenWritesPrivateKeyOwnerOnlyAndPublicKeyText) {
  struct stat st;
  // Fatal on failure, because `st` is uninitialized until stat fills it.
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask drops the file type bits, so any group or other permission makes the comparison fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pub_text = read_file(pub());
  // A 32-byte key is 64 hex digits, plus the newline.
  ASSERT_EQ(pub_text.size(), 65u);
  EXPECT_EQ(pub_text.back(), '\n');
  // The first character outside the lowercase hex set is the newline at index 64, so indexes 0 to
  // 63 are all lowercase digits.
  EXPECT_EQ(pub_text.find_first_not_of("0123456789abcdef"), 64u);
  // A second run never overwrites a key.
  auto again = kelpatch({"keygen", "--out", (dir / "keys").string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(read_file(pub()), pub_text);
}

TEST_F(KelpatchKeys, SignThenOpenPrintsTheDecodedDocument) {
  write_file(dir / "latest.payload", kLatest);
  auto s = kelpatch({"sign", "--key", key_file().string(), (dir / "latest.payload").string(), "--out",
                     (dir / "latest.json").string()});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  auto envelope = patchcore::json::parse(read_file(dir / "latest.json"));
  ASSERT_TRUE(envelope.has_value());
  // The payload travels as a JSON string inside the envelope, so parsing has already undone its
  // escaping before this comparison.
  EXPECT_EQ((*envelope)["payload"], kLatest);  // the payload's bytes, unchanged

  auto o = kelpatch({"open", "--type", "latest", "--public-key", pub().string(), (dir / "latest.json").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // `open` prints the decoded fields rather than the signed bytes: the keys come out sorted and
  // `note` is gone.
  EXPECT_EQ(o.out, R"({"cliver":42,"date":"2026-10-19T21:03:07Z","manifest":"manifests/42.json","version":"1.4.2"})"
                   "\n");
}

TEST_F(KelpatchKeys, OpenFailuresPrintTheErrorTextAndExitOne) {
  write_file(dir / "latest.payload", kLatest);
  ASSERT_EQ(kelpatch({"sign", "--key", key_file().string(), (dir / "latest.payload").string(), "--out",
                      (dir / "latest.json").string()}).exit_code, 0);
  TempDir other;
  // A fatal failure inside the helper returns only from the helper; the wrapper stops this test
  // too.
  ASSERT_NO_FATAL_FAILURE(kel::test::kelpatch_keygen(other.path()));

  // The other key is well formed but did not sign this envelope, so the failure comes from the
  // signature check.
  auto wrong_key = kelpatch({"open", "--type", "latest", "--public-key", (other / "patch-signing.pub").string(),
                             (dir / "latest.json").string()});
  EXPECT_EQ(wrong_key.exit_code, 1);
  EXPECT_EQ(wrong_key.err, "assinatura invalida\n");
  EXPECT_TRUE(wrong_key.out.empty());

  // With the right key the signature passes, and decoding as a release then stops because kLatest
  // has no `notes`.
  auto wrong_type =
      kelpatch({"open", "--type", "release", "--public-key", pub().string(), (dir / "latest.json").string()});
  EXPECT_EQ(wrong_type.exit_code, 1);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest of
  // the message free.
  EXPECT_EQ(wrong_type.err.rfind("payload assinado invalido: missing field `notes`", 0), 0u) << wrong_type.err;
}

TEST_F(KelpatchKeys, PublicKeyFileWithCommentsAndUpperCase) {
  std::string hex = read_file(pub()).substr(0, 64);
  // The cast to unsigned char keeps the argument in the range toupper accepts; a negative char
  // would be undefined behavior.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(dir / "commented.pub", "# Kel release key\n\n" + hex + "\n");
  write_file(dir / "latest.payload", kLatest);
  ASSERT_EQ(kelpatch({"sign", "--key", key_file().string(), (dir / "latest.payload").string(), "--out",
                      (dir / "latest.json").string()}).exit_code, 0);
  auto o = kelpatch({"open", "--type", "latest", "--public-key", (dir / "commented.pub").string(),
                     (dir / "latest.json").string()});
  EXPECT_EQ(o.exit_code, 0) << o.err;
}

TEST(KelpatchInterop, OpensDocumentsSignedByOpenssl) {
  if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  auto pem = dir / "key.pem";
  ASSERT_EQ(run_process({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}).exit_code, 0);
  ASSERT_EQ(run_process({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER", "-out",
                         (dir / "pub.der").string()}).exit_code, 0);
  std::string der = read_file(dir / "pub.der");
  // With fewer than 32 bytes the unsigned subtraction below would wrap and substr would throw.
  ASSERT_GE(der.size(), 32u);
  // The DER form of an Ed25519 public key is a fixed header followed by the 32 raw key bytes, so
  // the tail is what kelpatch's hex key file holds.
  std::string hex = patchcore::to_hex(std::string_view(der).substr(der.size() - 32));
  write_file(dir / "patch-signing.pub", hex + "\n");

  write_file(dir / "payload", kLatest);
  // Ed25519 signs the message itself, so -rawin passes the payload whole instead of a digest.
  auto sig = run_process({"openssl", "pkeyutl", "-sign", "-inkey", pem.string(), "-rawin", "-in",
                          (dir / "payload").string(), "-out", (dir / "sig.bin").string()});
  ASSERT_EQ(sig.exit_code, 0) << sig.err;
  // A 64-byte signature encodes to 88 characters, which openssl would wrap over two lines; -A
  // keeps it on one, ready to be a JSON string.
  auto b64 = run_process({"openssl", "base64", "-A", "-in", (dir / "sig.bin").string()});
  ASSERT_EQ(b64.exit_code, 0);
  patchcore::json::Value envelope = {{"sig", b64.out}, {"payload", kLatest}};
  // Indentation falls outside the payload string, so it doesn't affect the signed bytes.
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
  // -sigfile below expects the raw signature, so the envelope's base64 text is decoded first.
  ASSERT_EQ(run_process({"openssl", "base64", "-d", "-A", "-in", (dir / "ours.b64").string(), "-out",
                         (dir / "ours.sig").string()}).exit_code, 0);
  ASSERT_EQ(run_process({"openssl", "pkey", "-in", pem.string(), "-pubout", "-out", (dir / "pub.pem").string()}).exit_code, 0);
  auto verify = run_process({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(), "-rawin",
                             "-in", (dir / "payload").string(), "-sigfile", (dir / "ours.sig").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST(KelpatchCli, UnknownCommandsAndHelp) {
  // A usage error exits with 2, distinct from the 1 that a refused keygen or a failed open
  // returns.
  EXPECT_EQ(run_process({kelpatch_exe(), "frobnicate"}).exit_code, 2);
  for (const char* command : {"keygen", "sign", "open"}) {
    SCOPED_TRACE(command);
    auto r = run_process({kelpatch_exe(), command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("uso: kelpatch"), std::string::npos);
  }
}

}  // namespace
