// The kept copy of the newest manifest: a start with nothing new asks the
// server for "latest.json" alone, a copy that fails any check is ignored and
// fetched again, nothing is read or written through a planted link, and the
// cache holds only what the next start can use.
#include <gtest/gtest.h>

#include <memory>

#include "patchcore/game_layout.hpp"
#include "patchcore/update/apply.hpp"
#include "patchcore/update/doc_cache.hpp"
#include "patchcore/update/preview.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::Files;
using kel::test::random_bytes;
using kel::test::read_file;
using kel::test::recorded_release;
using kel::test::write_file;
using patchcore::KeptManifests;
using patchcore::Progress;

// The engine against a tree served over HTTP on 127.0.0.1.
struct KeptHarness : kel::test::EngineHarness {
  // Served over real HTTP so that each request is recorded: the tests judge the cache by which
  // paths a start asks for.
  kel::test::TestHttpServer http;
  Files r1{{"a.bin", random_bytes(5000, 1)}, {"d/b.bin", "b1"}};
  // Between the releases a.bin keeps its size but not its bytes, d/b.bin stays the same and
  // d/c.bin is new, so the update has one file to replace, one to leave alone and one to add.
  Files r2{{"a.bin", random_bytes(5000, 2)}, {"d/b.bin", "b1"}, {"d/c.bin", "c2"}};

  KeptHarness() {
    // The server is given the folder, not a snapshot of it: release 1 here and release 2 in a
    // later step are published after this call and are still served.
    http.serve_dir(tree.root());
    tree.publish(1, r1);
  }

  patchcore::UpdateContext http_context() {
    // Everything but the remote comes from the harness's own context. The remote is built again
    // for each call, so what saves a request between two starts has to be on disk.
    patchcore::UpdateContext ctx = context();
    ctx.remote = std::shared_ptr<patchcore::Remote>(kel::test::test_remote({http.base_url()}));
    return ctx;
  }

  // One run_update; the paths it asked the server for.
  std::vector<std::string> start() {
    // Both records are cleared first, so the returned paths and `reports` belong to this run
    // alone. A failed run is noted without ending the test, and the paths are returned in the
    // order recorded.
    http.reset_records();
    reports.clear();
    auto r = patchcore::run_update(http_context());
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> paths;
    for (const auto& req : http.requests()) paths.push_back(req.path);
    return paths;
  }

  // Names release 1's copy whatever release is installed; the steps after an update to release 2
  // look at the cache folder instead.
  fs::path copy() const { return game / KeptManifests::rel_path(1); }
  fs::path documents() const { return copy().parent_path(); }

  // The manifest of release 1 as signed, and signed over again as `payload`.
  patchcore::SignedPayload signed_manifest() const {
    return *patchcore::open_signed(read_file(tree.root() / "manifests/1.json"), tree.signer().verifying_key());
  }
  patchcore::SignedPayload resigned(const std::string& payload, const patchcore::SigningKey& key) const {
    // The signature is genuine for this payload under `key`, so a copy built from it can be
    // refused for its key or its contents, but not for a damaged signature.
    return {payload, key.sign(payload)};
  }
};

const std::vector<std::string> kLatestOnly{"/latest.json"};
// Compared as whole lists: latest.json has to come first, and one extra or repeated request fails
// the test.
const std::vector<std::string> kLatestAndManifest1{"/latest.json", "/manifests/1.json"};

TEST(KeptManifest, StartWithNothingNewAsksForLatestJsonAloneAndUpdatesStillWork) {
  KeptHarness h;
  h.start();  // the install itself keeps nothing
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));

  EXPECT_EQ(h.start(), kLatestAndManifest1) << "the first start with nothing new keeps the manifest";
  EXPECT_TRUE(fs::is_regular_file(h.copy()));
  // Two rounds show that using the copy does not use it up. Exactly two reports, checking and
  // finished, mean that no download step was reported in between.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.start(), kLatestOnly);
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Progress::Checking>(h.reports[0].value));
    auto* finished = std::get_if<Progress::Finished>(&h.reports[1].value);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->cliver, 1u);
    EXPECT_EQ(recorded_release(h.game), "1.0.1/1");
  }

  // A new release: the update runs as always and leaves no copy behind.
  h.tree.publish(2, h.r2);
  std::vector<std::string> asked = h.start();
  // Searched for, not compared as a list, because an update also asks for the files it needs.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/manifests/2.json"), asked.end());
  EXPECT_EQ(dir_files(h.game), h.r2);
  EXPECT_EQ(recorded_release(h.game), "1.0.2/2");
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
  // The update dropped release 1's copy without keeping release 2's, so this start fetches that
  // manifest once more and keeps it for the next one.
  EXPECT_EQ(h.start(), (std::vector<std::string>{"/latest.json", "/manifests/2.json"}));
  EXPECT_EQ(h.start(), kLatestOnly);
}

TEST(KeptManifest, CopyThatFailsAnyCheckIsIgnoredFetchedAgainAndReplaced) {
  struct Case {
    const char* name;
    // Runs on a harness that already holds a good copy of release 1 and damages just that copy.
    std::function<void(KeptHarness&)> spoil;
  };
  const Case cases[] = {
      {"a payload byte changed",
       [](KeptHarness& h) {
         std::string bytes = read_file(h.copy());
         // One flipped bit keeps the length, so the damage shows in the contents alone.
         bytes[bytes.size() - 10] ^= 1;
         write_file(h.copy(), bytes);
       }},
      {"cut short", [](KeptHarness& h) { fs::resize_file(h.copy(), fs::file_size(h.copy()) / 2); }},
      {"empty", [](KeptHarness& h) { write_file(h.copy(), ""); }},
      {"the server's envelope instead",
       [](KeptHarness& h) { fs::copy_file(h.tree.root() / "manifests/1.json", h.copy(), fs::copy_options::overwrite_existing); }},
      {"signed by another key",
       [](KeptHarness& h) {
         // The payload is the right one and the signature matches it; the key is the one thing
         // wrong.
         KeptManifests(h.game).keep_only(1, h.resigned(h.signed_manifest().payload, patchcore::SigningKey::generate()));
       }},
      {"another release's manifest",
       [](KeptHarness& h) {
         // Signed with the right key but describing release 7 while kept under the name of release
         // 1, so a valid signature alone must not be enough.
         std::string other = patchcore::json::dump(patchcore::Manifest{7, {1, 0, 7}, {}}.to_json());
         KeptManifests(h.game).keep_only(1, h.resigned(other, h.tree.signer().key()));
       }},
      {"a version latest.json does not name",
       [](KeptHarness& h) {
         patchcore::Manifest m = *patchcore::decode_payload<patchcore::Manifest>(h.signed_manifest().payload);
         // The rest of the manifest stays that of release 1, which leaves the version, 9.9.9
         // against the published 1.0.1, as the one reason to refuse it.
         m.version = {9, 9, 9};
         KeptManifests(h.game).keep_only(1, h.resigned(patchcore::json::dump(m.to_json()), h.tree.signer().key()));
       }},
      {"a link to a good copy",
       [](KeptHarness& h) {
         // The bytes behind the link are still good, so the copy has to be refused for being a
         // link.
         fs::rename(h.copy(), h.dir / "outside.signed");
         fs::create_symlink(h.dir / "outside.signed", h.copy());
       }},
      {"the folder a link to one holding a good copy",
       [](KeptHarness& h) {
         fs::rename(h.documents(), h.dir / "outside");
         fs::create_directory_symlink(h.dir / "outside", h.documents());
       }},
      {"the folder a file",
       [](KeptHarness& h) {
         fs::remove_all(h.documents());
         write_file(h.documents(), "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptHarness h;
    h.start();
    // The first start installs and the second keeps the copy that the case then spoils.
    h.start();
    const std::string good = read_file(h.copy());
    c.spoil(h);
    std::map<fs::path, std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(h.dir.path())) {
      // The snapshot is taken after spoiling, so it includes the files the links lead to. The
      // added slash keeps a neighbour whose name merely begins like the game folder's from being
      // skipped.
      if (entry.is_regular_file() && !entry.path().string().starts_with(h.game.string() + "/")) {
        outside[entry.path()] = read_file(entry.path());
      }
    }

    EXPECT_EQ(h.start(), kLatestAndManifest1);
    // symlink_status does not follow links, so a planted link that is still in place fails here
    // even if it leads to the right kind of file.
    EXPECT_EQ(fs::symlink_status(h.documents()).type(), fs::file_type::directory);
    EXPECT_EQ(fs::symlink_status(h.copy()).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(h.copy()), good);
    EXPECT_EQ(h.start(), kLatestOnly);
    for (const auto& [path, content] : outside) EXPECT_EQ(read_file(path), content) << path;
  }
}

TEST(KeptManifest, StartLeavesOnlyTheNewestCopyAndAPreviewWritesNothing) {
  KeptHarness h;
  h.start();
  h.start();
  // Leftovers of each kind: an older copy, an unfinished write, a subfolder and a link that leads
  // out of the cache.
  write_file(h.documents() / "manifest-0.signed", "old");
  write_file(h.documents() / ".manifest-1.signed.Ab12Cd", "interrupted write");
  write_file(h.documents() / "sub/x", "x");
  write_file(h.dir / "elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(h.dir / "elsewhere", h.documents() / "link");
  const Files planted = dir_files(h.game / "launcher_cache", false);

  // The preview uses the copy but neither prunes nor writes.
  {
    h.http.reset_records();
    auto preview = patchcore::preview_update(h.http_context());
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->route, patchcore::UpdatePreview::Route::UpToDate);
    EXPECT_EQ(h.http.count("/manifests/1.json"), 0);
    EXPECT_EQ(dir_files(h.game / "launcher_cache", false), planted);
  }

  EXPECT_EQ(h.start(), kLatestOnly);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(h.documents())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"manifest-1.signed"});
  // Pruning has to remove the link itself and not what lies behind it.
  EXPECT_EQ(read_file(h.dir / "elsewhere/keep.txt"), "keep");

  // Without a copy, a preview fetches the manifest and creates no cache folder.
  fs::remove_all(h.game / "launcher_cache");
  h.http.reset_records();
  ASSERT_TRUE(patchcore::preview_update(h.http_context()));
  EXPECT_EQ(h.http.count("/manifests/1.json"), 1);
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
}

}  // namespace
