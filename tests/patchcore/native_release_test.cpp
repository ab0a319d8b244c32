/*
 * Builds one valid launcher index and changes it a little at a time to find where each check
 * begins to refuse. The index passes through JSON and a signed envelope, then through
 * validate_launcher, which judges one index alone, and follows, which judges it against the
 * installed one. Refusals in those last two share one message per function, so the row's name in
 * the trace is what tells the cases apart.
 */
#include "patchcore/native_release.hpp"

#include <gtest/gtest.h>

#include "patchcore/sign.hpp"
#include "tests/support/signing.hpp"

namespace patchcore {
namespace {

const std::string kDigest(64, 'a');

// Everything but the revision is fixed, so two calls with the same number give equal indexes; the
// update test relies on that for its identical pair.
NativeRelease launcher_index(std::uint64_t revision = 8) {
  NativeRelease r;
  r.schema = 1;
  r.platform = std::string(kLauncherPlatform);
  r.revision = revision;
  r.version = Version{1, 0, 0};
  r.package = ZipRef{"macos/launcher/packages/launcher-8.zip", 1000, kDigest};
  return r;
}

// Joins the parser and from_json, so errors of either kind come back through the same result.
json::Decoded<NativeRelease> decode(std::string_view text) {
  return json::parse_and_decode(text, [](const json::Value& v) { return NativeRelease::from_json(v); });
}

TEST(NativeRelease, RoundTripsAndRefusesUnknownMembers) {
  NativeRelease index = launcher_index();
  auto back = decode(json::dump(index.to_json()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, index);

  // An unknown member is an error here, whereas the news index reads past members it does not
  // know.
  json::Value extra = index.to_json();
  extra["notes"] = "x";
  auto refused = decode(json::dump(extra));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unknown field `notes`");

  json::Value missing = index.to_json();
  missing.erase("revision");
  EXPECT_EQ(decode(json::dump(missing)).error(), "missing field `revision`");
}

TEST(NativeRelease, SignedDocumentOpensWithItsKeyOnly) {
  kel::test::TestSigner signer, other;
  std::string doc = signer.sign_json(launcher_index().to_json());
  auto opened = open_json<NativeRelease>(doc, signer.verifying_key());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, launcher_index());
  // The document is unchanged and just the key differs, so the refusal has to come from the
  // signature check.
  EXPECT_TRUE(open_json<NativeRelease>(doc, other.verifying_key()).error().is(PatchError::Kind::BadSignature));
}

TEST(NativeRelease, LauncherArtifactRule) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(NativeRelease&);
    bool ok;
  };
  // Sizes from 1 up to and including kLauncherPackageMaxBytes pass. The digest needs 64 hex digits
  // in either case, while the `.zip` ending must be lower case.
  const Case kCases[] = {
      {"as published", [](NativeRelease&) {}, true},
      {"upper-case digest", [](NativeRelease& r) { r.package.sha256 = std::string(64, 'F'); }, true},
      {"largest size", [](NativeRelease& r) { r.package.size = kLauncherPackageMaxBytes; }, true},
      {"revision 0", [](NativeRelease& r) { r.revision = 0; }, false},
      {"size 0", [](NativeRelease& r) { r.package.size = 0; }, false},
      {"size one above", [](NativeRelease& r) { r.package.size = kLauncherPackageMaxBytes + 1; }, false},
      {"63 digits", [](NativeRelease& r) { r.package.sha256 = std::string(63, 'a'); }, false},
      {"65 digits", [](NativeRelease& r) { r.package.sha256 = std::string(65, 'a'); }, false},
      {"a g", [](NativeRelease& r) { r.package.sha256[5] = 'g'; }, false},
      {"upper-case extension", [](NativeRelease& r) { r.package.name = "macos/launcher/packages/launcher.ZIP"; }, false},
      {"dot-dot", [](NativeRelease& r) { r.package.name = "macos/launcher/packages/../x.zip"; }, false},
      {"outside the folder", [](NativeRelease& r) { r.package.name = "zips/launcher.zip"; }, false},
      {"other platform", [](NativeRelease& r) { r.platform = "macos-x64-launcher"; }, false},
      {"schema 2", [](NativeRelease& r) { r.schema = 2; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh index for each row keeps one change from leaking into the next.
    NativeRelease index = launcher_index();
    c.change(index);
    auto checked = validate_launcher(index);
    EXPECT_EQ(checked.has_value(), c.ok);
    // EXPECT_EQ lets the test go on after a mismatch, so the result is looked at again before
    // error() is read from it.
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error(), "Índice de atualização macOS incompatível.");
    }
  }
}

TEST(NativeRelease, FollowsOnlyNewerOrTheSamePublication) {
  struct Case {
    const char* what;
    NativeRelease installed;
    NativeRelease next;
    bool ok;
  };
  // Same revision 8 with another digest: two different packages claim one number, which is a
  // conflict and not an update.
  NativeRelease other_digest = launcher_index(8);
  other_digest.package.sha256 = std::string(64, 'b');
  // Revision 9 is newer than the installed 8, so the platform is the one reason left to refuse it.
  NativeRelease other_platform = launcher_index(9);
  other_platform.platform = "macos-x64-launcher";
  const Case kCases[] = {
      {"7 -> 8", launcher_index(7), launcher_index(8), true},
      {"8 -> 8 identical", launcher_index(8), launcher_index(8), true},
      {"8 -> 8 other digest", launcher_index(8), other_digest, false},
      {"8 -> 7", launcher_index(8), launcher_index(7), false},
      {"other platform", launcher_index(8), other_platform, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The candidate goes first and the installed index second; swapped, 7 -> 8 would be refused.
    auto result = follows(c.next, c.installed);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), "O índice macOS é anterior ou conflitante com a versão já instalada.");
    }
  }
}

TEST(NativeRelease, ServerPaths) {
  // Both paths are relative, with no leading slash.
  EXPECT_EQ(launcher_index_rel(), "macos/launcher/latest.json");
  EXPECT_EQ(launcher_package_rel("launcher-2.zip"), "macos/launcher/packages/launcher-2.zip");
}

}  // namespace
}  // namespace patchcore
