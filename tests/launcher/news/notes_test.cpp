// Patch notes from signed releases on a real HTTP server and their cache file.

#include "launcher/news/notes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "patchcore/release.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchcore::PatchError;

// A patch server publishing the signed "latest.json" and release documents.
class NotesServer {
 public:
  // The manifest path is only named here and nothing is served at it. Publishing again replaces
  // the earlier document, so the newest call decides which release counts as the latest.
  void publish_latest(std::uint32_t cliver) {
    patchcore::Latest latest;
    latest.version = {1, 0, cliver};
    latest.cliver = cliver;
    latest.date = "2025-03-01T12:00:00Z";
    latest.manifest = "manifests/" + std::to_string(cliver) + ".json";
    http.put("/latest.json", signer.sign_json(latest.to_json()));
  }
  // An empty `notes` means the default text, so `release(2)` carries "Notas 2". A release with
  // truly empty notes has to be made by changing the returned object.
  patchcore::Release release(std::uint32_t cliver, std::string notes = {}) const {
    patchcore::Release release;
    release.cliver = cliver;
    release.version = {1, 0, cliver};
    release.date = "2025-03-01T01:00:00Z";
    release.notes = notes.empty() ? "Notas " + std::to_string(cliver) : std::move(notes);
    return release;
  }
  // The number in the path and the number inside the document are separate, so a test can serve
  // one release under the number of another. The signature is valid either way.
  void publish(const patchcore::Release& release, std::uint32_t as_cliver) {
    http.put(path(as_cliver), signer.sign_json(release.to_json()));
  }
  // Both ends are included, and `last` becomes the latest release.
  void publish_range(std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t v = first; v <= last; ++v) publish(release(v), v);
    publish_latest(last);
  }
  static std::string path(std::uint32_t cliver) { return "/releases/" + std::to_string(cliver) + ".json"; }
  // Each call builds a new remote, so one fetch hands no client state to the next. The remote
  // points at this object's own server, which must stay alive until the fetch or job that uses it
  // has ended.
  std::unique_ptr<patchcore::HttpRemote> remote() const {
    return patchcore::HttpRemote::with_timings({http.base_url()}, "t", 10s, {1ms, 1ms, 1ms});
  }

  // Its verifying key is the one the tests hand to the code under test, so a document signed by
  // any other signer must be refused.
  TestSigner signer;
  TestHttpServer http;
};

// Keeps order and repeats, so comparing the result also catches notes that arrive unsorted or
// twice.
std::vector<std::uint32_t> clivers(const std::vector<NoteItem>& items) {
  std::vector<std::uint32_t> out;
  for (const NoteItem& item : items) out.push_back(item.cliver);
  return out;
}

// Both ends are included: `range(16, 25)` gives ten numbers.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t v = first; v <= last; ++v) out.push_back(v);
  return out;
}

TEST(FetchNotes, AsksForTheLastTenReleasesOnly) {
  struct Case {
    std::uint32_t latest;
    std::uint32_t first;
  };
  // With 25 as the latest, the window is 16 to 25. With 3 it would start below 1, so it starts at
  // 1 instead. The cases 10 and 11 sit on either side of the point where release 1 drops out.
  for (Case c : {Case{3, 1}, Case{25, 16}, Case{10, 1}, Case{11, 2}}) {
    SCOPED_TRACE(c.latest);
    NotesServer server;
    server.publish_range(1, c.latest);
    auto notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
    ASSERT_TRUE(notes) << notes.error().message();
    EXPECT_EQ(clivers(*notes), range(c.first, c.latest));
    // The comparison turns into 1 or 0: a release inside the window is requested exactly once, and
    // one before it is not requested at all. With 11 as the latest, the path of release 1 must
    // have a count of 0.
    for (std::uint32_t v = 1; v <= c.latest; ++v) EXPECT_EQ(server.http.count(NotesServer::path(v)), v >= c.first);
  }
}

TEST(FetchNotes, NoReleasesWhenLatestIsZero) {
  NotesServer server;
  server.publish_latest(0);
  auto notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  // The single request is the one for "latest.json". A latest of 0 is a successful, empty answer
  // and not an error.
  EXPECT_EQ(server.http.count(), 1);
}

TEST(FetchNotes, FillsTheItemFromTheRelease) {
  NotesServer server;
  server.publish_range(1, 1);
  auto notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  // 01:00 UTC is 22:00 of the day before in the server's time.
  EXPECT_EQ((*notes)[0], (NoteItem{1, "1.0.1", "2025-02-28T22:00:00-03:00", "Notas 1"}));

  auto odd = server.release(1);
  // This text has 67 characters, 7 of "ontem, " and 60 of padding, so the cut to 40 keeps the
  // words and 33 of the x's.
  odd.date = "ontem, " + std::string(60, 'x');
  server.publish(odd, 1);
  notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes);
  EXPECT_EQ((*notes)[0].date, odd.date.substr(0, 40)) << "an unreadable date is kept, cut to 40 characters";
}

// With 12 as the latest, the window is 3 to 12. Releases 4, 6, 8 and 11 are each spoiled in a
// different way, and the other six must still arrive in order.
TEST(FetchNotes, LeavesOutReleasesThatAreMissingBadlySignedOrMisnumbered) {
  NotesServer server;
  server.publish_range(1, 12);
  // The fixed reply wins over the document already published at this path.
  server.http.always(NotesServer::path(4), Reply::with_status(404));
  TestSigner stranger;
  // The document itself is right and well formed. Only the key differs from the one given to
  // `fetch_notes`, so the signature check alone must drop it.
  server.http.put(NotesServer::path(6), stranger.sign_json(server.release(6).to_json()));
  // The signature is valid here, so only comparing the number in the document with the number
  // asked for can reject it. Release 9 still arrives, once, from its own path.
  server.publish(server.release(9), 8);  // the document of 9 served as 8
  server.http.put(NotesServer::path(11), server.signer.sign("{\"cliver\":11}"));  // does not decode

  auto notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(clivers(*notes), (std::vector<std::uint32_t>{3, 5, 7, 9, 10, 12}));
}

TEST(FetchNotes, ANetworkErrorOnOneReleaseFailsTheWhole) {
  NotesServer server;
  server.publish_range(1, 10);
  // A 503 says nothing about whether the release exists, unlike the 404 that merely leaves a
  // release out. Treating both alike would pass off a shortened list as complete.
  server.http.always(NotesServer::path(5), Reply::with_status(503));
  auto notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_FALSE(notes);
  EXPECT_TRUE(notes.error().is(PatchError::Kind::Network)) << notes.error().message();

  // A missing "latest.json" is an error although a missing release is not, since without it there
  // is no window to ask for. Release 5 still answers 503, so the NotFound kind shows that the
  // fetch stopped at this first document.
  server.http.always("/latest.json", Reply::with_status(404));
  notes = notes::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_FALSE(notes);
  EXPECT_TRUE(notes.error().is(PatchError::Kind::NotFound));
}

// Release documents far larger than any real one, all at once from a real
// mirror (their signatures valid, padded with a member nobody reads): each is
// read no further than a release document may be, so the job holds a few
// megabytes whatever the mirror sends, and leaves those releases out.
TEST(FetchNotes, OversizedReleaseDocumentsAreNeverHeldWhole) {
  constexpr std::size_t kDocument = 32 << 20;
  // Used only for its signer and its release builder. The documents are served by nginx from the
  // files in `tree`.
  NotesServer documents;
  TempDir tree;
  write_file(tree / "latest.json", documents.signer.sign_json([] {
    patchcore::Latest latest;
    latest.version = {1, 0, 10};
    latest.cliver = 10;
    latest.date = "2025-03-01T12:00:00Z";
    latest.manifest = "manifests/10.json";
    return latest.to_json();
  }()));
  // The one release of normal size. Its arrival shows that the oversized ones are skipped without
  // failing the fetch.
  write_file(tree / "releases/10.json", documents.signer.sign_json(documents.release(10).to_json()));
  write_file(tree / "releases/1.json", pad_envelope(documents.signer.sign_json(documents.release(1).to_json()), kDocument));
  // Hard links give the same 32 MiB file eight more names, so nine large documents take the disk
  // space of one.
  for (int v = 2; v <= 9; ++v) fs::create_hard_link(tree / "releases/1.json", tree / ("releases/" + std::to_string(v) + ".json"));
  auto mirror = NginxServer::start(tree.path());
  if (!mirror) GTEST_SKIP() << "nginx is not available";
  auto remote = patchcore::HttpRemote::with_timings({mirror->base_url()}, "t", 10s, {1ms, 1ms, 1ms});

  // Measuring starts only after the large document has been built and written, so the memory used
  // for that is not charged to the fetch.
  auto peak = PeakMemory::start();
  if (!peak) GTEST_SKIP() << "the kernel offers no peak memory reset";
  auto notes = notes::fetch_notes(*remote, documents.signer.verifying_key());
  const std::uint64_t growth = peak->growth();
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(clivers(*notes), std::vector<std::uint32_t>{10});
  // Nine documents held whole would take nine times their size, and many
  // times that as document trees.
  EXPECT_LT(growth, 6 * kDocument) << growth << " bytes held for nine " << kDocument << "-byte documents";
}

// Runs the background job against one temporary folder, with the game under "game" and the log
// under "profile". The job reports through its state, the recorder, the log, the news and the
// cache file, and the tests look at these only after `settled` returns true.
class NotesJob : public ::testing::Test {
 protected:
  std::string log_text() const { return read_file(dir_ / "profile" / "launcher.log"); }

  // Returns without waiting for the job. The server passed in must outlive it, which the tests
  // ensure by waiting for `settled` before their local server goes away.
  notes::NotesState spawn(const NotesServer& server) {
    return notes::spawn_notes(server.remote(), server.signer.verifying_key(), game(), recorder_.sink(), log_, news_);
  }
  // True for either outcome, so the caller still has to check whether the job was delivered or
  // failed. False means it was still running after a minute.
  static bool settled(const notes::NotesState& state) {
    return eventually_true([&] { return state->load() != notes::NotesJob::Running; });
  }
  // The condition is tested before the clock, so one that already holds returns at once without
  // sleeping.
  static bool eventually_true(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  fs::path game() const { return dir_ / "game"; }

  // Must stay the first member: `log_` and `news_` build their paths from it, and members are
  // initialised in the order they are declared.
  TempDir dir_;
  LogPtr log_ = std::make_shared<Log>(dir_ / "profile");
  news::NewsPtr news_ = std::make_shared<news::News>(dir_ / "game");
  EventRecorder recorder_;
};

TEST_F(NotesJob, DeliversCachesAndHandsTheNotesToTheNews) {
  fs::create_directories(dir_ / "profile");
  NotesServer server;
  server.publish_range(1, 2);
  // Replaces release 2 with notes longer than the limit. The cut falls at 4000, so the accented
  // letter at the end must be gone from the delivered item.
  server.publish(server.release(2, std::string(5000, 'a') + "é"), 2);
  auto state = spawn(server);
  ASSERT_TRUE(settled(state));
  EXPECT_EQ(state->load(), notes::NotesJob::Delivered);

  auto sent = recorder_.all<NotesEv>();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(clivers(sent[0].items), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(sent[0].items[1].notes, std::string(4000, 'a'));
  // The cache must equal what was sent, so it holds the shortened notes too.
  EXPECT_EQ(notes::load_notes_cache(game()), sent[0].items);
  EXPECT_TRUE(news_->find_note(2).has_value());
  EXPECT_NE(log_text().find("notas: 2 releases ("), std::string::npos) << log_text();
}

TEST_F(NotesJob, ANetworkFailureDeliversNothingAndKeepsTheCache) {
  fs::create_directories(dir_ / "profile");
  // Release 7 is not among those the server offers, so any rewrite of the cache by the failed job
  // would show in the comparison below.
  std::vector<NoteItem> cached = {{7, "1.0.7", "2025-01-01", "antigas"}};
  ASSERT_TRUE(notes::save_notes_cache(game(), cached));
  NotesServer server;
  server.publish_range(1, 3);
  server.http.always(NotesServer::path(2), Reply::with_status(500));
  auto state = spawn(server);
  ASSERT_TRUE(settled(state));
  EXPECT_EQ(state->load(), notes::NotesJob::Failed);
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_EQ(notes::load_notes_cache(game()), cached);
  EXPECT_NE(log_text().find("notas: Network(\""), std::string::npos) << log_text();
}

TEST(NotesCache, KeepsTenItemsCutToFourThousandCharacters) {
  TempDir dir;
  std::vector<NoteItem> twelve;
  // Twelve items are two over the limit. The list is cut from the back, so 1 to 10 remain and the
  // caller's order decides what is kept.
  for (std::uint32_t v = 1; v <= 12; ++v) twelve.push_back({v, "1.0." + std::to_string(v), "2025-01-01", "n"});
  twelve[0].notes = std::string(4100, 'x');
  ASSERT_TRUE(notes::save_notes_cache(dir.path(), twelve));
  auto text = read_file(dir / "launcher_cache" / "notes.json");
  // Checks the raw text, which pins the order of the keys and the absence of spaces in the stored
  // file.
  EXPECT_TRUE(text.starts_with(R"([{"cliver":1,"version":"1.0.1","date":"2025-01-01","notes":")")) << text.substr(0, 80);

  auto loaded = notes::load_notes_cache(dir.path());
  ASSERT_EQ(loaded.size(), 10u);
  EXPECT_EQ(loaded[0].notes, std::string(4000, 'x'));
  EXPECT_EQ(loaded[9].cliver, 10u);
}

TEST(NotesCache, AnythingButAListOfCompleteNotesReadsAsNone) {
  // The last two entries are proper lists whose single item is faulty: one lacks `notes`, the
  // other has a negative `cliver`, which does not fit the unsigned field.
  const char* kCases[] = {
      "",
      "not json",
      "{}",
      R"([{"cliver":1,"version":"1.0.1","date":"d"}])",
      R"([{"cliver":-1,"version":"1.0.1","date":"d","notes":"n"}])",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "launcher_cache" / "notes.json", text);
    EXPECT_TRUE(notes::load_notes_cache(dir.path()).empty());
  }
  // A folder with no cache file at all also reads as an empty list.
  TempDir empty;
  EXPECT_TRUE(notes::load_notes_cache(empty.path()).empty());
}

// "launcher_cache" made a link to another folder: the cache there is neither
// read nor replaced.
TEST(NotesCache, ALinkInPlaceOfTheCacheFolderIsNeverFollowed) {
  TempDir dir;
  const std::vector<NoteItem> theirs = {{7, "1.0.7", "2025-01-01", "deles"}};
  // This creates the real "launcher_cache" folder that the link will point to, filled with a valid
  // cache. An empty load later therefore means the link was refused, not that there was nothing to
  // read.
  ASSERT_TRUE(notes::save_notes_cache(dir / "elsewhere", theirs));
  const auto before = file_digests(dir / "elsewhere");
  fs::create_directories(dir / "game");
  fs::create_directory_symlink(dir / "elsewhere" / "launcher_cache", dir / "game" / "launcher_cache");

  EXPECT_TRUE(notes::load_notes_cache(dir / "game").empty());
  // Release 8 differs from the stored release 7, so a write through the link would change the
  // digests compared at the end.
  auto saved = notes::save_notes_cache(dir / "game", {{8, "1.0.8", "2025-01-02", "nossas"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "caminho inseguro: launcher_cache");
  EXPECT_EQ(file_digests(dir / "elsewhere"), before);
}

}  // namespace
}  // namespace kel::test
