// Patch notes from signed releases on a real HTTP server, their cache file, and
// the server status poller with its logging rules.

#include "launcher/status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "patchcore/release.hpp"
#include "tests/support/event_recorder.hpp"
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
  // Announces a version without publishing its release document, which lets a test announce 0 with
  // no releases at all.
  void publish_latest(std::uint32_t cliver) {
    patchcore::Latest latest;
    latest.version = {1, 0, cliver};
    latest.cliver = cliver;
    latest.date = "2025-03-01T12:00:00Z";
    latest.manifest = "manifests/" + std::to_string(cliver) + ".json";
    http.put("/latest.json", signer.sign_json(latest.to_json()));
  }
  // Empty notes are replaced by "Notas " and the number, so this helper cannot build a release
  // without text. The date is one hour past midnight UTC, so converting it to UTC-3 also changes
  // the day and the month.
  patchcore::Release release(std::uint32_t cliver, std::string notes = {}) const {
    patchcore::Release release;
    release.cliver = cliver;
    release.version = {1, 0, cliver};
    release.date = "2025-03-01T01:00:00Z";
    release.notes = notes.empty() ? "Notas " + std::to_string(cliver) : std::move(notes);
    return release;
  }
  // as_cliver picks only the path; the document keeps its own number. Passing two different
  // numbers gives a correctly signed but misnumbered release.
  void publish(const patchcore::Release& release, std::uint32_t as_cliver) {
    http.put(path(as_cliver), signer.sign_json(release.to_json()));
  }
  void publish_range(std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t v = first; v <= last; ++v) publish(release(v), v);
    publish_latest(last);
  }
  static std::string path(std::uint32_t cliver) { return "/releases/" + std::to_string(cliver) + ".json"; }
  // The remote talks to this object's http member, so the NotesServer has to outlive every fetch
  // made through it, including one running in the background.
  std::unique_ptr<patchcore::HttpRemote> remote() const {
    return patchcore::HttpRemote::with_timings({http.base_url()}, "t", 10s, {1ms, 1ms, 1ms});
  }

  TestSigner signer;
  TestHttpServer http;
};

// Keeps the order of the items, so comparing the result checks their order as well as which ones
// are there.
std::vector<std::uint32_t> clivers(const std::vector<NoteItem>& items) {
  std::vector<std::uint32_t> out;
  for (const NoteItem& item : items) out.push_back(item.cliver);
  return out;
}

// Both ends are included: range(16, 25) has ten values. A last equal to the largest uint32 would
// never end, because v wraps to 0 and stays below it.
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
  // The first release wanted is latest - 9, but not below 1: 25 gives 16, 11 gives 2, and both 10
  // and 3 give 1.
  for (Case c : {Case{3, 1}, Case{25, 16}, Case{10, 1}, Case{11, 2}}) {
    SCOPED_TRACE(c.latest);
    NotesServer server;
    server.publish_range(1, c.latest);
    auto notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
    ASSERT_TRUE(notes) << notes.error().message();
    EXPECT_EQ(clivers(*notes), range(c.first, c.latest));
    // The comparison on the right is used as a number: one request for each release inside the
    // window, none for an older one.
    for (std::uint32_t v = 1; v <= c.latest; ++v) EXPECT_EQ(server.http.count(NotesServer::path(v)), v >= c.first);
  }
}

TEST(FetchNotes, NoReleasesWhenLatestIsZero) {
  NotesServer server;
  server.publish_latest(0);
  auto notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  // The single request is the one for latest.json; with latest at 0 no release is asked for.
  EXPECT_EQ(server.http.count(), 1);
}

TEST(FetchNotes, FillsTheItemFromTheRelease) {
  NotesServer server;
  server.publish_range(1, 1);
  auto notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  // 01:00 UTC is 22:00 of the day before in the server's time.
  EXPECT_EQ((*notes)[0], (NoteItem{1, "1.0.1", "2025-02-28T22:00:00-03:00", "Notas 1"}));

  auto odd = server.release(1);
  // The text is 7 + 60 = 67 characters, all ASCII, so cutting by bytes in the expectation equals
  // cutting by characters.
  odd.date = "ontem, " + std::string(60, 'x');
  server.publish(odd, 1);
  notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes);
  EXPECT_EQ((*notes)[0].date, odd.date.substr(0, 40)) << "an unreadable date is kept, cut to 40 characters";
}

// With latest at 12 the window is 3 to 12. Releases 4, 6, 8 and 11 are each spoiled in a different
// way, and the other six must still arrive in ascending order.
TEST(FetchNotes, LeavesOutReleasesThatAreMissingBadlySignedOrMisnumbered) {
  NotesServer server;
  server.publish_range(1, 12);
  server.http.always(NotesServer::path(4), Reply::with_status(404));
  TestSigner stranger;
  // The content is that of a valid release 6; only the key that signed it is wrong.
  server.http.put(NotesServer::path(6), stranger.sign_json(server.release(6).to_json()));
  server.publish(server.release(9), 8);  // the document of 9 served as 8
  server.http.put(NotesServer::path(11), server.signer.sign("{\"cliver\":11}"));  // does not decode

  auto notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(clivers(*notes), (std::vector<std::uint32_t>{3, 5, 7, 9, 10, 12}));
}

TEST(FetchNotes, ANetworkErrorOnOneReleaseFailsTheWhole) {
  NotesServer server;
  server.publish_range(1, 10);
  // Unlike a 404 on one release, which only leaves that release out, a 503 must fail the whole
  // fetch, so a passing outage is not mistaken for a shorter list.
  server.http.always(NotesServer::path(5), Reply::with_status(503));
  auto notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_FALSE(notes);
  EXPECT_TRUE(notes.error().is(PatchError::Kind::Network)) << notes.error().message();

  // A 404 is fatal here, since without latest.json there is no number to count the window from.
  server.http.always("/latest.json", Reply::with_status(404));
  notes = status::fetch_notes(*server.remote(), server.signer.verifying_key());
  ASSERT_FALSE(notes);
  EXPECT_TRUE(notes.error().is(PatchError::Kind::NotFound));
}

// Runs the background notes job against a real server. The log lives under "profile" and the news
// and notes cache under "game" in one temporary directory; a test waits for settled() before it
// looks at events, cache or log.
class NotesJob : public ::testing::Test {
 protected:
  std::string log_text() const { return read_file(dir_ / "profile" / "launcher.log"); }

  status::NotesState spawn(const NotesServer& server) {
    return status::spawn_notes(server.remote(), server.signer.verifying_key(), game(), recorder_.sink(), log_, news_);
  }
  // Any state other than running counts as settled, failure included, so tests check the final
  // value separately.
  static bool settled(const status::NotesState& state) {
    return eventually_true([&] { return state->load() != status::kNotesRunning; });
  }
  // Tests the condition every 5 ms for up to 60 seconds and returns false on timeout, so a stuck
  // job fails the test instead of hanging it. The steady clock keeps the deadline independent of
  // changes to the system time.
  static bool eventually_true(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  fs::path game() const { return dir_ / "game"; }

  // Has to stay the first member: the initialisers of log_ and news_ read it, and being destroyed
  // last it outlives them.
  TempDir dir_;
  LogPtr log_ = std::make_shared<Log>(dir_ / "profile");
  news::NewsPtr news_ = std::make_shared<news::News>(dir_ / "game");
  EventRecorder recorder_;
};

TEST_F(NotesJob, DeliversCachesAndHandsTheNotesToTheNews) {
  // The fixture builds log_ without creating this directory, so it is made before the job starts
  // and the log is read back from it.
  fs::create_directories(dir_ / "profile");
  NotesServer server;
  server.publish_range(1, 2);
  // Replaces release 2 from the range above with one of 5001 characters.
  server.publish(server.release(2, std::string(5000, 'a') + "é"), 2);
  auto state = spawn(server);
  ASSERT_TRUE(settled(state));
  EXPECT_EQ(state->load(), status::kNotesDelivered);

  auto sent = recorder_.all<NotesEv>();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(clivers(sent[0].items), (std::vector<std::uint32_t>{1, 2}));
  // The event already carries the text cut to 4000 characters, which drops the final "é" too, and
  // the cache must hold exactly the items that were sent.
  EXPECT_EQ(sent[0].items[1].notes, std::string(4000, 'a'));
  EXPECT_EQ(status::load_notes_cache(game()), sent[0].items);
  EXPECT_TRUE(news_->find_note(2).has_value());
  EXPECT_NE(log_text().find("notas: 2 releases ("), std::string::npos) << log_text();
}

TEST_F(NotesJob, ANetworkFailureDeliversNothingAndKeepsTheCache) {
  fs::create_directories(dir_ / "profile");
  // Release 7 does not exist on the server, so a cache overwritten by the job could not pass for
  // the old one.
  std::vector<NoteItem> cached = {{7, "1.0.7", "2025-01-01", "antigas"}};
  ASSERT_TRUE(status::save_notes_cache(game(), cached));
  NotesServer server;
  server.publish_range(1, 3);
  // Releases 1 and 3 can still be fetched, yet no partial list may be delivered.
  server.http.always(NotesServer::path(2), Reply::with_status(500));
  auto state = spawn(server);
  ASSERT_TRUE(settled(state));
  EXPECT_EQ(state->load(), status::kNotesFailed);
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_EQ(status::load_notes_cache(game()), cached);
  EXPECT_NE(log_text().find("notas: Network(\""), std::string::npos) << log_text();
}

// The cache keeps the first ten items by position, not the highest numbers: of 1 to 12, items 11
// and 12 are dropped.
TEST(NotesCache, KeepsTenItemsCutToFourThousandCharacters) {
  TempDir dir;
  std::vector<NoteItem> twelve;
  for (std::uint32_t v = 1; v <= 12; ++v) twelve.push_back({v, "1.0." + std::to_string(v), "2025-01-01", "n"});
  twelve[0].notes = std::string(4100, 'x');
  ASSERT_TRUE(status::save_notes_cache(dir.path(), twelve));
  auto text = read_file(dir / "launcher_cache" / "notes.json");
  // Pins the stored form: an array with compact spacing and the keys in this order.
  EXPECT_TRUE(text.starts_with(R"([{"cliver":1,"version":"1.0.1","date":"2025-01-01","notes":")")) << text.substr(0, 80);

  auto loaded = status::load_notes_cache(dir.path());
  ASSERT_EQ(loaded.size(), 10u);
  EXPECT_EQ(loaded[0].notes, std::string(4000, 'x'));
  EXPECT_EQ(loaded[9].cliver, 10u);
}

TEST(NotesCache, AnythingButAListOfCompleteNotesReadsAsNone) {
  // Covers an empty file, text that is not JSON, an object in place of the list, an item without
  // notes and a negative cliver. The missing file is checked after the loop; each reads as an
  // empty list, not as an error.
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
    EXPECT_TRUE(status::load_notes_cache(dir.path()).empty());
  }
  TempDir empty;
  EXPECT_TRUE(status::load_notes_cache(empty.path()).empty());
}

TEST(CacheFileName, OnlyDigestNamedPictures) {
  const std::string hex(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // The stem must be exactly 64 lowercase hex digits, followed by one known lowercase extension.
  // In the "../" case 3 + 61 characters make 64 again, so the length is right and only the
  // characters can reject it.
  const Case kCases[] = {
      {hex + ".png", true},
      {hex + ".webp", true},
      {hex + ".jpg", true},
      {hex + ".gif", true},
      {hex + ".md", false},
      {hex + ".PNG", false},
      {hex + ".png.exe", false},
      {std::string(64, 'A') + ".png", false},
      {std::string(63, 'a') + ".png", false},
      {"../" + hex.substr(3) + ".png", false},
      {hex + ".", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status::is_cache_file_name(c.name), c.ok);
  }
}

// Quotes inside the text come out escaped, and a kind without text prints as its bare name. The
// log checks in this file search for the same Network(" form.
TEST(Diagnostic, NamesTheKindAndQuotesItsText) {
  EXPECT_EQ(status::diagnostic(PatchError::network("x: \"y\"")), R"(Network("x: \"y\""))");
  EXPECT_EQ(status::diagnostic(PatchError::bad_signature()), "BadSignature");
  EXPECT_EQ(status::diagnostic(PatchError::not_found("news/index.json")), R"(NotFound("news/index.json"))");
}

TEST(StatusPoll, ReportsWhatTheBodySays) {
  struct Case {
    std::string body;
    bool online;
    std::optional<std::uint32_t> players;
  };
  // Without a boolean "online" the report is offline with 0 players, whatever else the body says.
  // With one, an unusable player count becomes nullopt, while 99999999999 is clamped to the uint32
  // maximum, 4294967295.
  const Case kCases[] = {
      {R"({"online":true,"players":12})", true, 12},
      {R"({"online":true,"players":-1})", true, std::nullopt},
      {R"({"online":true,"players":"12"})", true, std::nullopt},
      {R"({"online":true,"players":1.5})", true, std::nullopt},
      {R"({"online":true})", true, std::nullopt},
      {R"({"online":true,"players":99999999999})", true, 4294967295u},
      {R"({"online":false,"players":3,"extra":[]})", false, 3},
      {R"({"online":"true","players":12})", false, 0},
      {R"({"players":12})", false, 0},
      {"<html>", false, 0},
      {"[true]", false, 0},
  };
  TestHttpServer server;
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    server.put("/api/status", c.body);
    // A poll object remembers the last state for its logging, so each case gets a new one.
    status::StatusPoll poll;
    StatusEv report = poll.poll(client, server.url("/api/status"), log);
    EXPECT_EQ(report.online, c.online);
    EXPECT_EQ(report.players, c.players);
  }
}

TEST(StatusPoll, RejectsBodiesOverTheLimit) {
  TestHttpServer server;
  std::string padded = R"({"online":true,"players":1,"pad":")";
  // The prefix has 34 bytes and the ending 2, so 4060 fillers make exactly 4096, which is still
  // accepted. The other body is also valid JSON, at 5036 bytes, so size alone decides.
  server.put("/ok", padded + std::string(4096 - padded.size() - 2, 'x') + "\"}");
  server.put("/long", padded + std::string(5000, 'x') + "\"}");
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  EXPECT_TRUE(status::StatusPoll().poll(client, server.url("/ok"), log).online);
  EXPECT_FALSE(status::StatusPoll().poll(client, server.url("/long"), log).online);
}

TEST(StatusPoll, ALongOutageLogsOneErrorAndOneChange) {
  TestHttpServer server;
  server.put("/api/status", R"({"online":true,"players":1})");
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  // The same object must serve all the polls, since it is what keeps repeated failures out of the
  // log.
  status::StatusPoll poll;
  std::string url = server.url("/api/status");
  EXPECT_TRUE(poll.poll(client, url, log).online);
  server.always("/api/status", Reply::with_status(502));
  for (int i = 0; i < 120; ++i) {  // an hour of polls
    StatusEv report = poll.poll(client, url, log);
    ASSERT_FALSE(report.online);
    // A failed poll reports 0 players, not an unknown count.
    ASSERT_EQ(report.players, 0u);
  }
  // Removes the 502 override, after which the body stored at the start is served again.
  server.clear_behaviour();
  EXPECT_TRUE(poll.poll(client, url, log).online);

  std::string text = read_file(log.path());
  // 122 polls leave four status lines: online at the start, one error and one offline for the
  // outage, and online again on recovery.
  EXPECT_EQ(count_of(text, "status: Network("), 1u) << text;
  EXPECT_EQ(count_of(text, "status: servidor offline"), 1u) << text;
  EXPECT_EQ(count_of(text, "status: servidor online"), 2u) << text;
}

TEST(StatusPoll, AnUnreachableServerAtStartIsLoggedOnce) {
  std::string url;
  {
    // The server is destroyed at the end of this block, which leaves a well-formed URL with nobody
    // listening.
    TestHttpServer gone;
    url = gone.url("/api/status");
  }
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  status::StatusPoll poll;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll.poll(client, url, log).online);
  std::string text = read_file(log.path());
  EXPECT_EQ(count_of(text, "status: Network("), 1u) << text;
  // Offline is logged even as the very first state, so the poller must not start out assuming it.
  EXPECT_EQ(count_of(text, "status: servidor offline"), 1u) << text;
}

TEST(StatusPoller, PollsAtOnceAndThenEveryInterval) {
  TestHttpServer server;
  server.put("/api/status", R"({"online":true,"players":312})");
  TempDir dir;
  auto log = std::make_shared<Log>(dir.path());
  EventRecorder recorder;
  status::spawn_status_poller(server.url("/api/status"), patchcore::HttpClient(patchcore::http_agent("t")),
                              recorder.sink(), log, 20ms);
  // Three reports prove that polling repeats; a single one would only prove the immediate first
  // poll.
  ASSERT_TRUE(recorder.wait_for<StatusEv>(3));
  for (const StatusEv& report : recorder.all<StatusEv>()) {
    EXPECT_TRUE(report.online);
    EXPECT_EQ(report.players, 312u);
  }

  EventRecorder without_url;
  auto other_log = std::make_shared<Log>(dir / "other");
  // Made after the Log is built but before the poller starts writing to it.
  fs::create_directories(dir / "other");
  status::spawn_status_poller(std::nullopt, patchcore::HttpClient(patchcore::http_agent("t")), without_url.sink(),
                              other_log, 100ms);
  // Without a URL the poller still reports offline at every interval, yet two reports leave only
  // one offline line in the log.
  ASSERT_TRUE(without_url.wait_for<StatusEv>(2));
  EXPECT_FALSE(without_url.all<StatusEv>()[0].online);
  EXPECT_EQ(count_of(read_file(other_log->path()), "status: servidor offline"), 1u);
}

}  // namespace
}  // namespace kel::test
