/*
 * Checks how an update is planned, from the signed documents on the server to the choice between
 * nothing to do, a chain of patches and a full download. fetch_latest and fetch_release refuse
 * documents that contradict each other or name unsafe paths, and index_manifest does the same for
 * file lists. collect_chain gathers the releases after the installed one, and plan_update weighs
 * such a list against the manifest size. Tests that need a server use PlanHarness and overwrite or
 * remove single documents in its tree.
 */
#include "patchcore/update/plan.hpp"

#include <gtest/gtest.h>

#include "tests/support/engine_harness.hpp"

namespace {

using kel::test::EngineHarness;
using patchcore::Latest;
using patchcore::Manifest;
using patchcore::PatchError;
using patchcore::Plan;
using patchcore::Release;
using patchcore::ZipRef;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(EngineOwned, VersionIniAndLauncherCacheOnly) {
  struct Case {
    const char* path;
    bool owned;
  };
  // Names match whatever their letter case, but only from the root and by whole path component:
  // data/version.ini and launcher_cache2/x stay outside the engine's own files.
  const Case cases[] = {
      {"version.ini", true},         {"Version.ini", true},        {"launcher_cache", true},
      {"LAUNCHER_CACHE/x/y", true},  {"data/version.ini", false},  {"launcher_cache2/x", false},
      {"version.ini.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(patchcore::engine_owned(c.path), c.owned);
  }
}

Release release(std::uint32_t cliver, std::optional<std::uint64_t> patch_size) {
  Release r;
  r.cliver = cliver;
  // Without a size the release keeps no patch at all, which breaks a chain. A size of 0 still
  // makes a patch.
  if (patch_size) r.patch = ZipRef{"p" + std::to_string(cliver) + ".zip", *patch_size, std::string(64, 'a')};
  return r;
}

Manifest manifest_of_size(std::uint64_t total) {
  Manifest m;
  m.cliver = 12;
  if (total > 0) m.files["data/big.bin"] = {std::string(64, 'b'), total};
  // Added even when the total is 0. It sorts after data/big.bin, so a full plan can be recognised
  // by its last file.
  m.files["z.txt"] = {std::string(64, 'c'), 0};
  return m;
}

TEST(PlanUpdate, ChoosesByInstalledReleaseChainAndCost) {
  Latest latest;
  latest.cliver = 12;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> installed;
    std::vector<Release> releases;
    std::uint64_t manifest_total;
    int expected;  // 0 up to date, 1 patches, 2 full
  };
  // Patches are chosen only if they cover every number from installed + 1 to 12 and cost less than
  // half of the manifest. 3 MiB against 100 MiB qualifies; 3 MiB against 6 MiB is exactly half and
  // does not. Releases 10, 12 and 13 are three entries but lack 11, so counting them is not
  // enough. UINT64_MAX + 5 would wrap round to 4 and look cheap, so the sum must not be allowed to
  // overflow.
  const Case cases[] = {
      {"same release", 12, {}, 100 * kMiB, 0},
      {"newer installed", 13, {}, 100 * kMiB, 0},
      {"cheap chain", 9, {release(10, kMiB), release(11, kMiB), release(12, kMiB)}, 100 * kMiB, 1},
      {"chain exactly half", 9, {release(10, kMiB), release(11, kMiB), release(12, kMiB)}, 6 * kMiB, 2},
      {"chain one short", 9, {release(10, kMiB)}, 100 * kMiB, 2},
      {"release without patch", 9, {release(10, kMiB), release(11, std::nullopt), release(12, kMiB)}, 100 * kMiB, 2},
      {"gap in numbers", 9, {release(10, kMiB), release(12, kMiB), release(13, kMiB)}, 100 * kMiB, 2},
      {"nothing installed", std::nullopt, {}, 100 * kMiB, 2},
      {"installed zero", 0, {}, 100 * kMiB, 2},
      {"empty manifest", 11, {release(12, 0)}, 0, 2},
      {"overflowing patch sizes", 10, {release(11, UINT64_MAX), release(12, 5)}, UINT64_MAX, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = patchcore::plan_update(c.installed, latest, c.releases, manifest_of_size(c.manifest_total));
    // The expected number is the position in the variant, so reordering the alternatives of
    // Plan::value changes what this table means.
    EXPECT_EQ(static_cast<int>(plan.value.index()), c.expected);
    if (auto* p = std::get_if<Plan::Patches>(&plan.value)) {
      // The one case that expects patches goes from 9 to 12, which takes three releases.
      EXPECT_EQ(p->releases.size(), 3u);
    }
    if (auto* f = std::get_if<Plan::Full>(&plan.value)) {
      EXPECT_EQ(f->files.back(), "z.txt");
    }
  }
}

// A harness whose server holds releases 9 … 12 with one data file each.
struct PlanHarness : EngineHarness {
  PlanHarness() {
    // The fill letter depends on the release number, 'j' for 9 up to 'm' for 12, so the file
    // differs from one release to the next and there is something to patch.
    for (std::uint32_t n = 9; n <= 12; ++n) tree.publish(n, {{"data/a.bin", std::string(1000, char('a' + n))}});
  }
};

TEST(FetchLatest, RejectsDocumentsThatDoNotBelongTogether) {
  struct Case {
    const char* name;
    std::string latest_payload;
    PatchError::Kind kind;
  };
  // Builds an otherwise valid document and leaves the object open until the end, so that a case
  // can add members, each with its own leading comma.
  auto latest = [](std::string extra) {
    return R"({"version":"1.0.12","cliver":12,"date":"d","manifest":"manifests/12.json")" + extra + "}";
  };
  const std::string full = R"(,"full":{"name":"full.zip","size":1,"sha256":")" + std::string(64, 'a') + R"("})";
  // Each payload breaks a single rule. The last one agrees with itself, but manifest 12 in the
  // harness carries version 1.0.12, so the clash shows only once the manifest is compared. The
  // doubled backslash is a JSON escape and decodes to one.
  const Case cases[] = {
      {"wrong manifest name", R"({"version":"1.0.12","cliver":12,"date":"d","manifest":"manifests/11.json"})",
       PatchError::Kind::BadSignature},
      {"full_cliver above cliver", latest(full + R"(,"full_cliver":13)"), PatchError::Kind::BadSignature},
      {"full_cliver without full", latest(R"(,"full_cliver":12)"), PatchError::Kind::BadSignature},
      {"full in a folder", latest(R"(,"full":{"name":"sub/full.zip","size":1,"sha256":")" + std::string(64, 'a') + "\"}"),
       PatchError::Kind::UnsafePath},
      {"full with backslash", latest(R"(,"full":{"name":"sub\\full.zip","size":1,"sha256":")" + std::string(64, 'a') + "\"}"),
       PatchError::Kind::UnsafePath},
      {"version differs from manifest", R"({"version":"1.0.99","cliver":12,"date":"d","manifest":"manifests/12.json"})",
       PatchError::Kind::BadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, because the next line replaces its latest.json.
    PlanHarness h;
    h.tree.write_signed("latest.json", c.latest_payload);
    auto r = patchcore::fetch_latest(h.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  // The untouched tree must be accepted, which shows that the refusals above come from the
  // payloads and not from the harness.
  PlanHarness good;
  ASSERT_TRUE(patchcore::fetch_latest(good.context()));
}

TEST(FetchRelease, RejectsWrongNumberAndUnsafeNames) {
  PlanHarness h;
  // A signed document under the wrong name: the file is asked for as 11 but says 10 inside.
  h.tree.write_signed("releases/11.json", R"({"cliver":10,"version":"1.0.10","date":"d","notes":"","deleted":[]})");
  h.tree.write_signed("releases/10.json",
                      R"({"cliver":10,"version":"1.0.10","date":"d","notes":"","deleted":["../x"]})");
  auto wrong = patchcore::fetch_release(h.context(), 11);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), PatchError::Kind::BadSignature);
  auto unsafe = patchcore::fetch_release(h.context(), 10);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind(), PatchError::Kind::UnsafePath);
  auto missing = patchcore::fetch_release(h.context(), 40);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PatchError::Kind::NotFound);
}

TEST(IndexManifest, RejectsBadHashesAndCaseDuplicates) {
  struct Case {
    const char* name;
    std::map<std::string, patchcore::FileEntry> files;
    std::string detail;
  };
  const std::string good(64, 'a');
  // Of two keys that name the same file, the later one in map order is reported. "Data/x.bin"
  // sorts before "data/X.BIN", and "d/x" before "d\x", because the map compares bytes.
  const Case cases[] = {
      {"63 characters", {{"a.bin", {std::string(63, 'a'), 1}}}, "a.bin"},
      {"upper-case hex", {{"b.bin", {std::string(64, 'A'), 1}}}, "b.bin"},
      {"same file by case", {{"Data/x.bin", {good, 1}}, {"data/X.BIN", {good, 1}}}, "data/X.BIN"},
      {"same file by separator", {{"d/x", {good, 1}}, {"d\\x", {good, 1}}}, "d\\x"},
      {"unsafe path", {{"../x", {good, 1}}}, "../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.files = c.files;
    auto r = patchcore::index_manifest(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::UnsafePath);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

TEST(CollectChain, StopsAtMissingReleaseOrMissingPatchOrCost) {
  PlanHarness h;
  auto ctx = h.context();
  // The start is excluded and the end included, so 9 to 12 means releases 10, 11 and 12. The last
  // argument is the full size that the patches are weighed against.
  auto all = patchcore::collect_chain(ctx, 9, 12, 1000 * 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  std::filesystem::remove(h.tree.root() / "releases/11.json");
  // A missing release ends the chain without an error. Release 12 still exists but is of no use
  // without 11, so just 10 comes back.
  auto missing = patchcore::collect_chain(ctx, 9, 12, 1000 * 1000);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ(missing->front().cliver, 10u);

  // Patches are a few hundred bytes each: against a 10-byte release the first
  // one already costs more than half, so no further document is fetched.
  std::size_t before = h.remote->count("releases/11.json");
  auto costly = patchcore::collect_chain(ctx, 9, 12, 10);
  ASSERT_TRUE(costly);
  EXPECT_EQ(costly->size(), 1u);
  // releases/11.json is already gone, so a length of 1 alone would not prove that cost ended the
  // chain. The unchanged request count does.
  EXPECT_EQ(h.remote->count("releases/11.json"), before);

  h.tree.write_signed("releases/10.json", R"({"cliver":10,"version":"1.0.10","date":"d","notes":"","deleted":[]})");
  auto no_patch = patchcore::collect_chain(ctx, 9, 12, 1000 * 1000);
  ASSERT_TRUE(no_patch);
  EXPECT_TRUE(no_patch->empty());
}

}  // namespace
