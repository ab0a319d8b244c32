/*
 * Signs a small application bundle on disk, changes it, and checks which changes verification
 * refuses and with which message. The fixture builds the tree with a nested framework; sign()
 * writes the listings and verify() checks the files against them with the same signer's key. A
 * change has to come after sign(), otherwise it would simply become part of what was signed. One
 * last test covers decoding of the listing document alone.
 */
#include "patchcore/code_signature.hpp"

#include <gtest/gtest.h>

#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;
using kel::test::TempDir;
using kel::test::write_file;

class CodeSignature : public ::testing::Test {
 protected:
  // Also called directly by a test that has removed the bundle, so it must be able to build the
  // whole tree from nothing.
  void SetUp() override {
    write_file(bundle_ / "Contents/Info.plist", "plist");
    write_file(bundle_ / "Contents/MacOS/KelLauncher", "exe");
    write_file(bundle_ / "Contents/Resources/AppIcon.icns", "icon");
    write_file(bundle_ / "Contents/Frameworks/Kit.framework/Contents/Kit", "kit");
    // The target is relative to the link's own folder, so it resolves to
    // Kit.framework/Contents/Kit and stays inside the bundle.
    fs::create_symlink("Contents/Kit", bundle_ / "Contents/Frameworks/Kit.framework/Kit");
  }

  // ASSERT_TRUE returns from this helper only; after a failed signing the calling test carries on
  // with its next line.
  void sign() {
    auto done = sign_bundle(bundle_, signer_.key());
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::expected<void, std::string> verify() { return verify_bundle(bundle_, signer_.verifying_key()); }

  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  fs::path bundle_ = dir_ / "Kel Launcher.app";
  kel::test::TestSigner signer_;
};

TEST_F(CodeSignature, ASignedBundleVerifiesWithItsKeyOnly) {
  sign();
  EXPECT_TRUE(verify().has_value()) << verify().error();
  EXPECT_TRUE(fs::exists(bundle_ / "Contents/Frameworks/Kit.framework/Contents/_CodeSignature/CodeResources"));
  kel::test::TestSigner other;
  EXPECT_FALSE(verify_bundle(bundle_, other.verifying_key()).has_value());
}

TEST_F(CodeSignature, RefusesEveryChangeAfterSigning) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& bundle);
    const char* error_part;
  };
  const Case kCases[] = {
      {"changed file", [](const fs::path& b) { write_file(b / "Contents/MacOS/KelLauncher", "evil"); }, "arquivo alterado"},
      {"missing file", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }, "arquivo ausente"},
      {"unlisted file", [](const fs::path& b) { write_file(b / "Contents/MacOS/extra", "x"); }, "arquivo nao assinado"},
      {"link out of the bundle",
       [](const fs::path& b) { fs::create_symlink("../../..", b / "Contents/Resources/up"); }, "link para fora do bundle"},
      {"absolute link", [](const fs::path& b) { fs::create_symlink("/etc", b / "Contents/Resources/etc"); },
       "link para fora do bundle"},
      {"link through a link",
       [](const fs::path& b) {
         // Read as plain text, here/../../.. climbs from Contents/Resources/here to the bundle
         // root and looks harmless. Followed on disk, "here" is Resources itself, so the three
         // steps up end in the folder that holds the bundle.
         fs::create_symlink(".", b / "Contents/Resources/here");
         fs::create_symlink("here/../../..", b / "Contents/Resources/sneaky");
       },
       "link para fora do bundle"},
      {"nested bundle changed", [](const fs::path& b) {
         // "kat" is as long as "kit", so a comparison of sizes alone would not notice the change.
         write_file(b / "Contents/Frameworks/Kit.framework/Contents/Kit", "kat");
       }, "arquivo alterado"},
      {"listing missing", [](const fs::path& b) { fs::remove(b / kCodeResourcesPath); }, "assinatura ausente"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a newly built and signed bundle, so one change cannot cause the error
    // expected of the next.
    fs::remove_all(bundle_);
    SetUp();
    sign();
    c.change(bundle_);
    auto result = verify();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
}

TEST_F(CodeSignature, NestedBundleIsCheckedAgainstItsOwnListing) {
  sign();
  // Re-signing only the outer listing over a tampered nested bundle still fails:
  // the nested listing no longer matches its files.
  write_file(bundle_ / "Contents/Frameworks/Kit.framework/Contents/Kit", "kat");
  // Scanning after the change gives an outer listing that describes the current tree, and it is
  // then signed with the accepted key. The refusal therefore has to come from the nested level,
  // which is why the error must name Kit.framework.
  auto outer = scan_bundle(bundle_);
  ASSERT_TRUE(outer.has_value());
  write_file(bundle_ / kCodeResourcesPath, make_envelope(json::dump(outer->to_json()), signer_.key()));
  auto result = verify();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Kit.framework"), std::string::npos) << result.error();
}

TEST(CodeResourcesDocument, RefusesUnknownMembers) {
  // Both `files` and `links` are present and empty, which leaves the extra `rules` member as the
  // reason for the refusal.
  auto decoded = json::parse_and_decode(R"({"files":{},"links":{},"rules":1})",
                                        [](const json::Value& v) { return CodeResources::from_json(v); });
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "unknown field `rules`");
}

}  // namespace
}  // namespace patchcore
