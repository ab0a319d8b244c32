/*
 * Drives the download step from fetch items to finished files: build_jobs turns items into jobs,
 * build_work groups the jobs into units, and download_all or run_work carries the units out. The
 * tests then compare the files on disk, the progress reports and the number of requests with what
 * was published. Faults come from a callback on the harness's remote or from scripted replies of a
 * local HTTP server. Order matters: the cache is opened before the jobs are built, chunk plans are
 * attached between building jobs and building work, and the cache is finished last.
 */
#include "patchcore/update/download.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "patchcore/fullzip.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/delta.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "tests/support/chunk_tree.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/thread_failure.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::EngineHarness;
using kel::test::read_file;
using kel::test::Reply;
using patchcore::FetchItem;
using patchcore::PatchError;
using patchcore::Progress;

// Objects for `count` files of various sizes on the harness's server.
std::vector<FetchItem> publish_objects(EngineHarness& h, std::size_t count, std::map<std::string, std::string>& contents) {
  std::vector<FetchItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    // The length differs for each file, so contents and hashes differ even after the letters
    // repeat. For i = 27 this gives d0/f27.bin with 27919 bytes of 'b'.
    std::string content(1000 + i * 997, static_cast<char>('a' + i % 26));
    contents[rel] = content;
    auto entry = kel::test::entry_of(content);
    // The entry holds the hash and size of the plain content, and the object is named by that
    // hash, while the stored bytes are compressed. A check against the entry therefore has to come
    // after decompression.
    kel::test::write_file(h.tree.root() / "objects" / entry.sha256.substr(0, 2) / entry.sha256, kel::test::gzip(content));
    items.push_back({*patchcore::safe_rel_path(rel), entry});
  }
  return items;
}

std::vector<Progress::Downloading> downloads(const std::vector<Progress>& reports) {
  std::vector<Progress::Downloading> out;
  for (const Progress& p : reports) {
    // Other kinds of report are dropped and the order is kept, which the checks for rising
    // progress depend on.
    if (auto* d = std::get_if<Progress::Downloading>(&p.value)) out.push_back(*d);
  }
  return out;
}

TEST(DownloadAll, FetchesObjectsInParallelWithCappedProgress) {
  // A few files and then many: with 20 there are more units than workers, so workers have to take
  // further units after their first.
  for (std::size_t count : {std::size_t(3), std::size_t(20)}) {
    SCOPED_TRACE(count);
    EngineHarness h;
    std::map<std::string, std::string> contents;
    auto items = publish_objects(h, count, contents);
    auto cache = patchcore::Cache::open(h.game);
    auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
    auto work = patchcore::build_work(jobs, nullptr);
    // Without a package no entries can be joined into spans, so each file is a unit of its own.
    ASSERT_EQ(work.size(), count);
    std::uint64_t total = 0;
    for (const auto& item : items) total += item.entry.size;

    auto ctx = h.context();
    std::thread::id caller = std::this_thread::get_id();
    // This flag and h.reports have no lock: they rely on the callback running on the thread that
    // called download_all, which is the very thing checked below.
    bool off_thread = false;
    auto progress = [&](const Progress& p) {
      off_thread |= std::this_thread::get_id() != caller;
      h.reports.push_back(p);
    };
    ASSERT_TRUE(patchcore::download_all(*h.remote, nullptr, jobs, work, progress, total));
    for (const auto& [rel, content] : contents) EXPECT_EQ(read_file(h.dir / "dest" / rel), content) << rel;
    EXPECT_FALSE(off_thread);
    auto reports = downloads(h.reports);
    ASSERT_FALSE(reports.empty());
    // The first report names no file and counts nothing, so a listener learns the total before any
    // bytes arrive.
    EXPECT_EQ(reports.front().file, "");
    EXPECT_EQ(reports.front().done, 0u);
    std::uint64_t previous = 0;
    for (const auto& d : reports) {
      EXPECT_LE(d.done, d.total);
      // Files finish in any order across the workers, yet the sum reported must never step back.
      EXPECT_GE(d.done, previous);
      previous = d.done;
    }
    EXPECT_EQ(reports.back().done, total);
    // Objects are removed once decompressed.
    EXPECT_TRUE(!fs::exists(cache.run_download) || fs::is_empty(cache.run_download));
    cache.finish();
  }
}

TEST(DownloadAll, FirstFailureStopsNewWorkAndIsTheResult) {
  EngineHarness h;
  std::map<std::string, std::string> contents;
  auto items = publish_objects(h, 40, contents);
  // The first item's object, so the unit that fails is among the first handed out and many of the
  // 40 are still waiting when it does.
  const std::string failing = "objects/" + items[0].entry.sha256.substr(0, 2) + "/" + items[0].entry.sha256;
  // The first unit fails at once; the others running beside it fail too, but
  // only once the failing worker has ended (it reports its error before it
  // ends): their errors come later and must be dropped.
  std::atomic<pid_t> failing_thread{0};
  h.remote->set_fault([&](std::string_view rel) -> std::optional<PatchError> {
    if (rel == failing) {
      // Set on the worker's own thread and read by the others, hence the atomic. Zero stands for
      // "has not failed yet", and the waiting workers treat it as a reason to go on waiting.
      failing_thread = ::gettid();
      return PatchError::network("primeiro");
    }
    // The kernel lists a process's live threads under /proc/self/task, so the entry going away
    // shows that the failing worker has ended. The limit of 60 seconds turns a hang into a test
    // failure.
    EXPECT_TRUE(kel::test::eventually([&] {
      pid_t tid = failing_thread.load();
      return tid != 0 && !fs::exists("/proc/self/task/" + std::to_string(tid));
    }, std::chrono::seconds(60)));
    return PatchError::network("depois");
  });
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
  auto work = patchcore::build_work(jobs, nullptr);
  // No progress callback is given and the total is a mere placeholder, since no object ever
  // arrives.
  auto r = patchcore::download_all(*h.remote, nullptr, jobs, work, {}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "primeiro");
  // At most the eight units already running when the first one failed start.
  std::size_t object_requests = 0;
  // Each comparison adds 0 or 1, so this counts the object requests among all those recorded.
  for (const std::string& req : h.remote->requests()) object_requests += req.starts_with("objects/");
  EXPECT_LE(object_requests, patchcore::kMaxDownloadWorkers);
  cache.finish();
}

TEST(DownloadAll, WorkerThatCannotStartFailsTheStepAfterTheOthersEnd) {
  EngineHarness h;
  std::map<std::string, std::string> contents;
  auto items = publish_objects(h, 40, contents);
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
  auto work = patchcore::build_work(jobs, nullptr);
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.entry.size;
  // Declared outside the block so that the result outlives the thread refusal, which covers
  // download_all and nothing after it.
  patchcore::Result<void> r;
  {
    kel::test::ThreadStartFailure refuse(3);  // three workers start, the fourth cannot
    r = patchcore::download_all(*h.remote, nullptr, jobs, work, {}, total);
    // Exactly one refusal: after the first worker that cannot start, no further one is tried.
    EXPECT_EQ(refuse.refused(), 1u);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Other);
  // Just the start of the message is compared, because what follows depends on the reason given
  // for the refusal.
  EXPECT_TRUE(r.error().detail().starts_with("failed to spawn thread: ")) << r.error().detail();
  cache.finish();
}

TEST(DownloadAll, CorruptObjectIsHashMismatchAndLeavesNoFile) {
  EngineHarness h;
  std::map<std::string, std::string> contents;
  auto items = publish_objects(h, 1, contents);
  const auto& e = items[0].entry;
  // Still a valid gzip stream, so decompression succeeds and the mismatch appears when the content
  // is compared with the entry.
  kel::test::write_file(h.tree.root() / "objects" / e.sha256.substr(0, 2) / e.sha256, kel::test::gzip("wrong"));
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
  auto r = patchcore::download_all(*h.remote, nullptr, jobs, patchcore::build_work(jobs, nullptr), {}, e.size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::HashMismatch);
  // The bytes were already unpacked when the mismatch showed, so the destination must not be left
  // holding them.
  EXPECT_FALSE(fs::exists(jobs[0].dest));
  cache.finish();
}

}  // namespace

namespace {

using patchcore::Work;

// A full package on the harness's server with stored entries of given sizes,
// and the fetch items for the named ones.
struct PackageHarness : EngineHarness {
  std::map<std::string, std::string> contents;
  // Optional because a RemoteZip comes from open, which can run only after the constructor body
  // has written the package.
  std::optional<patchcore::RemoteZip> zip;

  explicit PackageHarness(const std::vector<std::pair<std::string, std::size_t>>& entries) {
    std::vector<kel::test::ZipItem> items;
    for (const auto& [name, size] : entries) {
      // The size is also the seed, so two entries of equal size hold equal bytes and have the same
      // hash. A test that has to tell entries apart by content must give them different sizes.
      contents[name] = kel::test::random_bytes(size, static_cast<unsigned>(size));
      items.push_back({name, contents[name], false, true});
    }
    kel::test::write_zip(tree.root() / "full/full.zip", items);
    auto opened = patchcore::RemoteZip::open(*remote, "full/full.zip", fs::file_size(tree.root() / "full/full.zip"));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is recorded with EXPECT.
    EXPECT_TRUE(opened) << opened.error().message();
    zip = std::move(*opened);
  }

  std::vector<FetchItem> items(const std::vector<std::string>& names) {
    std::vector<FetchItem> out;
    // The order of the names is kept, and it decides the job numbers that describe prints. A name
    // that is not in the package throws from at().
    for (const auto& n : names) out.push_back({*patchcore::safe_rel_path(n), kel::test::entry_of(contents.at(n))});
    return out;
  }
  patchcore::Index index_of(const std::vector<FetchItem>& items) {
    patchcore::Index index;
    // Claims that the package holds exactly the content each item wants. A test that needs a stale
    // package changes the index or the item afterwards, so that the two disagree.
    for (const auto& i : items) index.by_path.emplace(i.rel.text, i.entry);
    return index;
  }
};

std::string describe(const std::vector<Work>& work) {
  std::string out;
  for (const Work& w : work) {
    if (auto* one = std::get_if<Work::One>(&w.value)) {
      out += "one(" + std::to_string(one->job) + ") ";
    } else {
      out += "span(";
      // Numbers are joined without a separator, so span(24) means jobs 2 and 4. This stays
      // readable only while job numbers have one digit, that is, for up to ten jobs.
      for (std::size_t j : std::get<Work::Span>(w.value).jobs) out += std::to_string(j);
      out += ") ";
    }
  }
  return out;
}

TEST(BuildWork, GroupsNeighbouringEntriesIntoBoundedSpans) {
  constexpr std::size_t kMiB = 1024 * 1024;
  PackageHarness h({{"a", 1000},
                    {"b", 1500},
                    {"skipped", 300 * 1024},  // not wanted: a gap over 256 KiB
                    {"c", 1000},
                    {"d", kMiB},
                    {"e", kMiB},
                    {"f", kMiB},
                    {"g", kMiB},  // would stretch the span from c beyond 4 MiB
                    {"huge", 5 * kMiB},
                    {"changed", 10}});
  // Deliberately not in archive order. The jobs are changed 0, g 1, a 2, huge 3, b 4, c 5, d 6, e
  // 7 and f 8.
  auto items = h.items({"changed", "g", "a", "huge", "b", "c", "d", "e", "f"});
  auto index = h.index_of(items);
  index.by_path["changed"] = kel::test::entry_of("other content");  // not the same content: object store
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, &index);
  EXPECT_FALSE(jobs[0].from_zip);
  EXPECT_TRUE(jobs[1].from_zip);
  // a and b are neighbours and form span(24), and the unwanted 300 KiB after them end it. c to f
  // take 3 MiB and 1000 bytes; g would bring that to 4 MiB and 1000 bytes, so it gets a span of
  // its own. huge is larger than a span may be and goes alone, as does changed, which is not taken
  // from the package.
  auto work = patchcore::build_work(jobs, &*h.zip);
  // Ones first in job order, then spans in archive order.
  EXPECT_EQ(describe(work), "one(0) one(3) span(24) span(5678) span(1) ");
  // Without a package even the jobs marked from_zip are planned one by one, in job order.
  EXPECT_EQ(describe(patchcore::build_work(jobs, nullptr)), "one(0) one(1) one(2) one(3) one(4) one(5) one(6) one(7) one(8) ");
  cache.finish();
}

TEST(DownloadAll, TakesUnchangedFilesFromThePackageAndOthersFromObjects) {
  PackageHarness h({{"p/a.bin", 1000}, {"p/b.bin", 2000}, {"p/big.bin", 5 * 1024 * 1024}, {"p/c.bin", 100}});
  auto items = h.items({"p/a.bin", "p/b.bin", "p/big.bin", "p/c.bin"});
  // Built before c's entry is replaced below, so the index keeps the old content of c. Built
  // afterwards, it would match the new entry and c would be taken from the package.
  auto index = h.index_of(items);
  // c changed since the package was made: it must come from the object store.
  std::string new_c = "changed since the package";
  items[3].entry = kel::test::entry_of(new_c);
  kel::test::write_file(h.tree.root() / "objects" / items[3].entry.sha256.substr(0, 2) / items[3].entry.sha256,
                        kel::test::gzip(new_c));
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, &index);
  // The package serves both routes here: small neighbours that can share a span, and big.bin,
  // which at 5 MiB is over the 4 MiB limit and is fetched alone.
  auto work = patchcore::build_work(jobs, &*h.zip);
  std::uint64_t total = 0;
  for (const auto& i : items) total += i.entry.size;
  ASSERT_TRUE(patchcore::download_all(*h.remote, &*h.zip, jobs, work, {}, total));
  EXPECT_EQ(read_file(h.dir / "dest/p/a.bin"), h.contents["p/a.bin"]);
  EXPECT_EQ(read_file(h.dir / "dest/p/big.bin"), h.contents["p/big.bin"]);
  EXPECT_EQ(read_file(h.dir / "dest/p/c.bin"), new_c);
  // One request for the new object, and the content check above shows that the package's older
  // c.bin did not end up in its place.
  EXPECT_EQ(h.remote->count("objects/" + items[3].entry.sha256.substr(0, 2) + "/" + items[3].entry.sha256), 1u);
  cache.finish();
}

TEST(DownloadAll, PackageJobMissingFromTheListingFailsInExtract) {
  PackageHarness h({{"present.bin", 100}});
  std::vector<FetchItem> items = {{*patchcore::safe_rel_path("absent.bin"), kel::test::entry_of("x")}};
  // The index promises absent.bin with matching content, while the package's own listing has just
  // present.bin.
  auto index = h.index_of(items);
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, &index);
  auto work = patchcore::build_work(jobs, &*h.zip);
  // Planning does not fail on an entry it cannot find: it makes a single unit, and the error comes
  // when that unit runs.
  EXPECT_EQ(describe(work), "one(0) ");
  auto r = patchcore::download_all(*h.remote, &*h.zip, jobs, work, {}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::NotFound);
  EXPECT_EQ(describe(patchcore::build_work(jobs, nullptr)), "one(0) ");
  // A job marked from_zip still depends on the package when none is passed, and it fails with a
  // message of its own instead of NotFound.
  auto no_package = patchcore::download_all(*h.remote, nullptr, jobs, patchcore::build_work(jobs, nullptr), {}, 1);
  ASSERT_FALSE(no_package);
  EXPECT_EQ(no_package.error().detail(), "zip completo ausente");
  cache.finish();
}

// Small objects go out ahead of their turn on each worker's connection. Every
// one still arrives once and verified whatever a mirror does to one of them
// while others are in flight behind it.
TEST(DownloadAll, QueuedObjectsArriveOnceAndVerifiedThroughMirrorFaults) {
  enum class Fault { None, Status503, CutBody, MissingOnFirst, Corrupt };
  struct Case {
    const char* name;
    Fault fault;
    // The pairs spell out the retry rules: a 503 or a cut body is asked for again on the same
    // mirror, a missing object moves on to the next mirror, and corrupt content ends the step with
    // no second try.
    int first_requests;   // for the faulty object, on the first mirror ...
    int second_requests;  // ... and on the second
  };
  const Case kCases[] = {
      {"no fault", Fault::None, 1, 0},
      {"503 once", Fault::Status503, 2, 0},
      {"body cut once", Fault::CutBody, 2, 0},
      {"missing on the first mirror", Fault::MissingOnFirst, 1, 1},
      {"corrupt", Fault::Corrupt, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // New servers for each case, because scripts, replaced objects and request counts belong to a
    // server.
    kel::test::TestHttpServer first, second;
    kel::test::TempDir dir;
    std::vector<FetchItem> items;
    std::vector<std::string> contents;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < 60; ++i) {
      // Sizes run from 1000 to 59823 bytes and each file has its own seed, so no two files share
      // an object and each path can be counted by itself.
      contents.push_back(kel::test::random_bytes(1000 + i * 997, static_cast<unsigned>(i + 1)));
      items.push_back({*patchcore::safe_rel_path("f" + std::to_string(i)), kel::test::entry_of(contents.back())});
      const std::string path = "/" + patchcore::object_rel(items.back().entry.sha256);
      first.put(path, kel::test::gzip(contents.back()));
      second.put(path, kel::test::gzip(contents.back()));
      total += items.back().entry.size;
    }
    // Well inside the list, so that there are objects both before and after the faulty one for its
    // fault to disturb.
    constexpr std::size_t kFaulty = 37;
    const std::string faulty = "/" + patchcore::object_rel(items[kFaulty].entry.sha256);
    const std::string object = kel::test::gzip(contents[kFaulty]);
    switch (c.fault) {
      case Fault::None: break;
      case Fault::Status503: first.script(faulty, {Reply::with_status(503)}); break;
      case Fault::CutBody: {
        Reply cut = Reply::file();
        // Half of the compressed object, not of the content: the cut applies to the bytes that are
        // sent.
        cut.cut_at = object.size() / 2;
        // A scripted reply is used up by one request; the next request for the path gets the
        // stored object, which is why one retry is enough.
        first.script(faulty, {cut});
        break;
      }
      case Fault::MissingOnFirst: first.script(faulty, {Reply::with_status(404)}); break;
      // Replaces the object on the first mirror for good. The second still has the right one, but
      // the expected count of 0 says it must not be asked.
      case Fault::Corrupt: first.put(faulty, kel::test::gzip("not the content")); break;
    }
    auto remote = kel::test::test_remote({first.base_url(), second.base_url()});
    auto cache = patchcore::Cache::open(dir / "game");
    auto jobs = patchcore::build_jobs(items, dir / "dest", cache, nullptr);
    std::vector<Progress::Downloading> reports;
    // std::get throws for any other kind of report, so this also requires that download_all
    // reports nothing but Downloading.
    auto r = patchcore::download_all(*remote, nullptr, jobs, patchcore::build_work(jobs, nullptr),
                                     [&](const Progress& p) { reports.push_back(std::get<Progress::Downloading>(p.value)); },
                                     total);
    EXPECT_EQ(first.count(faulty), c.first_requests);
    EXPECT_EQ(second.count(faulty), c.second_requests);
    // The other files are not checked in this case, because the first failure may stop them before
    // they arrive.
    if (c.fault == Fault::Corrupt) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), PatchError::Kind::HashMismatch);
      EXPECT_FALSE(fs::exists(jobs[kFaulty].dest));
      cache.finish();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The comparison is made inside EXPECT_TRUE so that a failure prints the index and not the
      // contents of two files.
      EXPECT_TRUE(read_file(jobs[i].dest) == contents[i]) << i;
      const std::string path = "/" + patchcore::object_rel(items[i].entry.sha256);
      if (i != kFaulty) {
        // Counted over both mirrors: a fault on one object must not make the requests queued
        // behind it go out a second time.
        EXPECT_EQ(first.count(path) + second.count(path), 1) << i;
      }
    }
    std::uint64_t previous = 0;
    for (const auto& d : reports) {
      EXPECT_GE(d.done, previous);
      previous = d.done;
    }
    // Ending on exactly the total shows that bytes received before a cut were not counted again by
    // the retry.
    EXPECT_EQ(previous, total);
    cache.finish();
  }
}

// The chunk route's plan for `items` of `game`, their indexes read through
// `remote`, without a resume area.
patchcore::Result<patchcore::DeltaSet> plan_chunks(const fs::path& game, std::shared_ptr<patchcore::Remote> remote,
                                                   const std::vector<FetchItem>& items) {
  patchcore::IgnoreRules ignore;
  patchcore::VerifyingKey key{};
  patchcore::UpdateContext ctx{.fail_after = std::nullopt, .game_dir = game, .remote = std::move(remote), .key = key,
                               .ignore = ignore, .is_game_running = {}, .progress = {}, .before_replace = {}};
  const patchcore::ResumeStore store = patchcore::ResumeStore::disabled();
  patchcore::DeltaPlanner planner(ctx, store);
  // The empty second argument offers no removed files as sources, so reuse has to come from old
  // versions at the items' own paths.
  return planner.plan(items, {});
}

// Files assembled from chunks run on the same workers as whole files: each
// chunk comes once even when two files need it, a file completes when its last
// chunk arrives, and a file whose chunk the mirror lacks comes whole instead,
// once, while the others still use their chunks.
TEST(DownloadAll, AssemblesChunkedFilesAndSendsOneMissingAChunkWhole) {
  // Large enough to be chunked and to span dozens of average chunks, so that a patch of 3000 bytes
  // leaves most of the old version usable.
  const std::size_t big = std::max<std::size_t>(2 * patchcore::chunks::kChunkedFileMin,
                                                32 * patchcore::chunks::kAvgChunk);
  kel::test::TempDir dir;
  const fs::path game = dir / "game";
  kel::test::TestHttpServer server;
  server.serve_dir(dir / "tree");
  std::vector<FetchItem> items;
  std::map<std::string, std::string> next;
  // The same size and seed as file 0's old version in the loop, so file 1 can be built from it
  // there.
  const std::string first_old = kel::test::random_bytes(big, 10);
  for (int i = 0; i < 5; ++i) {
    const std::string rel = "data/f" + std::to_string(i) + ".pak";
    // File 1 is file 0 with another start, and both gain the same bytes in
    // the middle: the chunks there are the same, downloaded once for both.
    std::string old = kel::test::random_bytes(big, static_cast<unsigned>(10 + i));
    // Just the first eighth differs from file 0. The patch lies at the half, far enough on for the
    // cuts of both files to fall in the same places again.
    if (i == 1) old = kel::test::random_bytes(big / 8, 11) + first_old.substr(big / 8);
    std::string content = old;
    // Files 0 and 1 share seed 99 and so get the same patch; files 2 to 4 use seeds 22 to 24 and
    // share nothing.
    const std::string patch = kel::test::random_bytes(3000, i < 2 ? 99u : static_cast<unsigned>(20 + i));
    content.replace(big / 2, patch.size(), patch);
    kel::test::write_file(game / rel, old);
    next[rel] = content;
    items.push_back({*patchcore::safe_rel_path(rel), kel::test::entry_of(content)});
    // The whole object is published for each file too, so a request for one shows which route the
    // file took and not what the server had.
    kel::test::write_file(dir / "tree" / patchcore::object_rel(items.back().entry.sha256), kel::test::gzip(content));
  }
  kel::test::write_chunks(dir / "tree", next);
  // The chunks file 4 needs beyond its old version: one of them is missing.
  const auto old4 = kel::test::chunk_file(kel::test::read_file(game / "data/f4.pak")).index.chunks;
  for (const auto& ref : kel::test::chunk_file(next["data/f4.pak"]).index.chunks) {
    // The first chunk of the new version that the old one does not have is one that has to be
    // downloaded. The index still lists it, so the planner counts on it and the gap shows up only
    // during the download.
    if (std::none_of(old4.begin(), old4.end(), [&](const auto& o) { return o.sha256 == ref.sha256; })) {
      fs::remove(dir / "tree" / patchcore::chunk_rel(patchcore::chunks::to_hex(ref.sha256)));
      break;
    }
  }

  auto remote = std::shared_ptr<patchcore::Remote>(kel::test::test_remote({server.base_url()}));
  auto deltas = plan_chunks(game, remote, items);
  ASSERT_TRUE(deltas);
  ASSERT_EQ(deltas->files.size(), items.size());
  // Without a chunk that two files wait for, the check below for single downloads would prove
  // nothing about sharing.
  ASSERT_TRUE(std::any_of(deltas->fetches.begin(), deltas->fetches.end(), [](const auto& f) { return f.files.size() == 2; }));
  auto cache = patchcore::Cache::open(game);
  auto jobs = patchcore::build_jobs(items, dir / "dest", cache, nullptr);
  // Has to come before the totals and the work are computed: from here on a planned job counts
  // what its chunks cost to download and not its full size.
  patchcore::attach_deltas(jobs, *deltas, {nullptr, cache.run_download / "chunks"});
  std::uint64_t total = 0;
  for (const auto& job : jobs) total += job.counted_bytes();
  // Forgets the requests made while planning, so the counts below belong to the download alone.
  server.reset_records();
  std::vector<Progress::Downloading> reports;
  auto r = patchcore::download_all(*remote, nullptr, jobs, patchcore::build_work(jobs, nullptr, &*deltas),
                                   [&](const Progress& p) { reports.push_back(std::get<Progress::Downloading>(p.value)); },
                                   total);
  ASSERT_TRUE(r) << r.error().message();
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(read_file(jobs[i].dest) == next[items[i].rel.text]) << i;
    EXPECT_EQ(server.count("/" + patchcore::object_rel(items[i].entry.sha256)), i == 4 ? 1 : 0) << i;
  }
  for (const auto& fetch : deltas->fetches) {
    // At most one and not exactly one, because the test leaves open whether file 4's remaining
    // chunks are still asked for once it goes whole.
    EXPECT_LE(server.count("/" + patchcore::chunk_rel(patchcore::chunks::to_hex(fetch.ref.sha256))), 1);
  }
  std::uint64_t previous = 0;
  for (const auto& d : reports) {
    EXPECT_GE(d.done, previous);
    // Compared with the total of the same report, since the total changes during the run when file
    // 4 switches to the whole file.
    EXPECT_LE(d.done, d.total);
    previous = d.done;
  }
  // File 4 came whole: it counts its size instead of its chunks.
  ASSERT_FALSE(reports.empty());
  // The chunk cost planned for file 4 is taken out and its full size put in, while the other four
  // jobs keep their planned cost.
  EXPECT_EQ(reports.back().total, total - jobs[4].counted_bytes() + items[4].entry.size);
  EXPECT_EQ(previous, reports.back().total);
  cache.finish();
}

// A stop that reaches a chunk download ends the work as stopped: the files
// waiting for that chunk do not go down the whole-file route.
TEST(DownloadAll, AStoppedChunkDownloadSendsNoFileWhole) {
  const std::size_t big = std::max<std::size_t>(2 * patchcore::chunks::kChunkedFileMin,
                                                32 * patchcore::chunks::kAvgChunk);
  kel::test::TempDir dir;
  const fs::path game = dir / "game";
  const std::string old = kel::test::random_bytes(big, 30);
  std::string content = old;
  content.replace(big / 2, 3000, kel::test::random_bytes(3000, 31));
  kel::test::write_file(game / "data/f.pak", old);
  const std::vector<FetchItem> items{{*patchcore::safe_rel_path("data/f.pak"), kel::test::entry_of(content)}};
  const std::string object = patchcore::object_rel(items[0].entry.sha256);
  // The whole object is there to be had, so the count of zero at the end shows a decision and not
  // a missing file.
  kel::test::write_file(dir / "tree" / object, kel::test::gzip(content));
  kel::test::write_chunks(dir / "tree", {{"data/f.pak", content}});
  auto remote = std::make_shared<kel::test::DirRemote>(dir / "tree");
  // Every chunk transfer ends as a stopped one does; indexes and objects come.
  remote->set_fault([](std::string_view rel) -> std::optional<PatchError> {
    // Indexes and chunks both live under chunks/, and the suffix tells them apart. The index must
    // get through, or there would be no chunk plan to stop.
    if (rel.starts_with("chunks/") && !rel.ends_with(".idx")) return PatchError::cancelled();
    return std::nullopt;
  });

  auto deltas = plan_chunks(game, remote, items);
  ASSERT_TRUE(deltas);
  // Makes sure the file really travels by chunks; a file sent whole would never meet the fault.
  ASSERT_EQ(deltas->files.size(), 1u);
  auto cache = patchcore::Cache::open(game);
  auto jobs = patchcore::build_jobs(items, dir / "dest", cache, nullptr);
  patchcore::attach_deltas(jobs, *deltas, {nullptr, cache.run_download / "chunks"});
  auto r = patchcore::download_all(*remote, nullptr, jobs, patchcore::build_work(jobs, nullptr, &*deltas), {},
                                   jobs[0].counted_bytes());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(PatchError::Kind::Cancelled)) << r.error().debug();
  // Unlike a chunk the mirror lacks, which sends its file whole, a stop must not start a new and
  // larger transfer.
  EXPECT_EQ(remote->count(object), 0u);
  cache.finish();
}

// A span streams from one ranged request: a connection lost in the middle
// asks again and finishes, with every entry done exactly once.
TEST(RunWork, SpanCutMidwayIsFetchedAgainAndEachEntryDoneOnce) {
  kel::test::TempDir dir;
  std::vector<kel::test::ZipItem> entries;
  std::vector<FetchItem> items;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "p/e" + std::to_string(i);
    // The contents add up to 195000 bytes, far below the limit for one span, and the last flag
    // alternates so that both kinds of entry lie next to each other in it.
    entries.push_back({name, kel::test::random_bytes(20'000 + i * 5000, static_cast<unsigned>(50 + i)), false, i % 2 == 0});
    items.push_back({*patchcore::safe_rel_path(name), kel::test::entry_of(entries.back().content)});
  }
  kel::test::write_zip(dir / "full.zip", entries);
  const std::string package = read_file(dir / "full.zip");
  kel::test::TestHttpServer server;
  server.put("/full/full.zip", package);
  auto remote = kel::test::test_remote({server.base_url()});
  auto zip = patchcore::RemoteZip::open(*remote, "full/full.zip", package.size());
  ASSERT_TRUE(zip) << zip.error().message();
  patchcore::Index index;
  for (const auto& item : items) index.by_path.emplace(item.rel.text, item.entry);
  auto cache = patchcore::Cache::open(dir / "game");
  auto jobs = patchcore::build_jobs(items, dir / "dest", cache, &index);
  auto work = patchcore::build_work(jobs, &*zip);
  // All six entries are neighbours in the archive, so a single span covers them and the one cut
  // below hits the whole of the work.
  ASSERT_EQ(work.size(), 1u);
  const auto& span = std::get<Work::Span>(work[0].value);
  // The span's first answer breaks off after half of it.
  Reply cut = Reply::file();
  // Half of the span's own length, so some entries can be complete when the connection ends and
  // others are not.
  cut.cut_at = static_cast<std::size_t>((span.end - span.start) / 2);
  // Scripted only after the package was opened: set earlier, the cut reply would have gone to a
  // request that reads the listing.
  server.script("/full/full.zip", {cut});
  server.reset_records();

  patchcore::EventChannel channel;
  std::atomic<bool> abort{false};
  patchcore::Result<void> r;
  {
    // The sender lives only for this block. Once it is gone the channel can report its end, which
    // lets the receive loop below stop after the last queued event.
    patchcore::EventChannel::Sender sender(channel);
    r = patchcore::run_work(*remote, &*zip, jobs, work[0], abort, sender);
  }
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::size_t, int> done;
  while (auto event = channel.receive()) {
    if (auto* d = std::get_if<patchcore::WorkerEvent::Done>(&event->value)) ++done[d->job];
  }
  // Checked along with the counts, because a job that never finished has no entry in the map and
  // would go unnoticed in the loop.
  ASSERT_EQ(done.size(), items.size());
  for (const auto& [job, times] : done) EXPECT_EQ(times, 1) << job;
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(read_file(jobs[i].dest) == entries[i].content) << i;
  // The broken answer and one more: the rest of the span comes in a single further request, not
  // one per entry.
  EXPECT_EQ(server.count("/full/full.zip"), 2);
  cache.finish();
}

}  // namespace
