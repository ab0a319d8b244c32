// Updates that travel as changed chunks: a large file that changes comes from
// the chunks its old version already has plus the few it lacks, against trees
// made by kelpatch publish (with chunks beside them) and served over HTTP on
// 127.0.0.1. Whatever the index or the chunks say, the game ends with the
// signed manifest's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "patchcore/game_layout.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/apply.hpp"
#include "patchcore/update/preview.hpp"
#include "patchcore/update/resume.hpp"
#include "patchcore/verify.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/chunk_tree.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"
#include "tests/support/published_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace chunks = patchcore::chunks;
using kel::test::chunk_file;
using kel::test::dir_files;
using kel::test::GameFiles;
using kel::test::PublishedServer;
using kel::test::random_bytes;
using kel::test::recorded_release;
using kel::test::sha256_hex;
using kel::test::TempDir;
using kel::test::write_file;
using patchcore::UpdatePreview;

// Large enough to be chunked and to hold several dozen chunks, whatever the
// cutting constants are.
const std::size_t kBig = std::max<std::size_t>(4 * chunks::kChunkedFileMin, 64 * chunks::kAvgChunk);
// The most stored bytes one edit can cost: the chunks it touches and the one
// after them, where the cuts find their old places again.
const std::uint64_t kPerEdit = 3 * chunks::max_stored_bytes(chunks::kMaxChunk);

std::string with_insert(std::string s, std::size_t at, const std::string& bytes) { return s.insert(at, bytes); }
std::string with_overwrites(std::string s, const std::vector<std::size_t>& at, std::size_t length) {
  for (std::size_t i = 0; i < at.size(); ++i) s.replace(at[i], length, random_bytes(length, 100 + unsigned(i)));
  return s;
}

// The old release: a large archive that changes, a larger one that does not
// (so that without chunks the patch chain is the cheap route), small files.
GameFiles first_release(const std::string& big) {
  return {{"data/big.pak", big},
          {"data/still.pak", kel::test::pattern_bytes(2 * kBig, 8)},
          {"a.txt", "a1"},
          {"maps/m.bin", random_bytes(3000, 9)}};
}

// Distinct chunks of `next` that `old` does not have.
std::vector<chunks::ChunkRef> new_chunks(const std::string& old, const std::string& next) {
  std::set<chunks::Digest> have;
  for (const auto& ref : chunk_file(old).index.chunks) have.insert(ref.sha256);
  std::vector<chunks::ChunkRef> out;
  for (const auto& ref : chunk_file(next).index.chunks) {
    if (have.insert(ref.sha256).second) out.push_back(ref);
  }
  return out;
}

// The chunks of `next` that `old` does not have, with their bytes.
std::vector<std::pair<chunks::Cut, std::string>> new_cuts(const std::string& old, const std::string& next) {
  std::set<chunks::Digest> have;
  for (const auto& cut : kel::test::cut_content(old)) have.insert(cut.sha256);
  std::vector<std::pair<chunks::Cut, std::string>> out;
  for (const auto& cut : kel::test::cut_content(next)) {
    if (have.insert(cut.sha256).second) out.emplace_back(cut, next.substr(cut.offset, cut.length));
  }
  return out;
}

// A copy of a server tree, put back between the cases of one test so each
// starts from the same published releases.
class TreeSnapshot {
 public:
  explicit TreeSnapshot(const fs::path& tree) { fs::copy(tree, dir_ / "tree", fs::copy_options::recursive); }
  void restore(const fs::path& tree) const {
    fs::remove_all(tree);
    fs::copy(dir_ / "tree", tree, fs::copy_options::recursive);
  }

 private:
  TempDir dir_;
};

struct DeltaUpdate : ::testing::Test {
  patchcore::IgnoreRules ignore = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  std::string base = random_bytes(kBig, 1);

  static void install(const fs::path& game, const GameFiles& files, std::uint32_t cliver) {
    for (const auto& [rel, content] : files) write_file(game / rel, content);
    ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, cliver}, cliver));
  }

  // Releases published with kelpatch, those marked chunked with the chunk
  // layer, the others as a publisher without it did.
  static void publish(PublishedServer& server, const std::vector<std::pair<GameFiles, bool>>& releases) {
    using Layer = PublishedServer::ChunkLayer;
    for (std::size_t i = 0; i < releases.size(); ++i) {
      server.set_chunk_layer(releases[i].second ? Layer::Written : Layer::Omitted);
      server.publish(static_cast<std::uint32_t>(i + 1), releases[i].first);
    }
    server.set_chunk_layer(Layer::Written);
  }

  // What one in-process update announced and counted as its download.
  struct Run {
    patchcore::Result<patchcore::Version> result = std::unexpected(patchcore::PatchError::other("not run"));
    std::vector<UpdatePreview> plans;
    std::uint64_t download_total = 0;
    std::uint64_t verifying_total = 0;  // the most installed files one Verifying report counts
    std::vector<patchcore::Progress::Downloading> downloads;  // every Downloading report, in order
  };
  Run update(PublishedServer& server, const fs::path& game,
             const std::function<void(patchcore::UpdateContext&)>& adjust = {}) {
    auto key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
    Run run;
    patchcore::UpdateContext ctx = server.context(game, key, ignore);
    if (adjust) adjust(ctx);
    ctx.planned = [&](const UpdatePreview& p) { run.plans.push_back(p); };
    ctx.progress = [&](const patchcore::Progress& p) {
      if (auto* d = std::get_if<patchcore::Progress::Downloading>(&p.value)) {
        run.download_total = d->total;
        run.downloads.push_back(*d);
      }
      if (auto* v = std::get_if<patchcore::Progress::Verifying>(&p.value)) {
        run.verifying_total = std::max<std::uint64_t>(run.verifying_total, v->total);
      }
    };
    run.result = patchcore::run_update(ctx);
    return run;
  }

  // Installs `from` as release 1 in `game`, updates it and checks that it ends
  // as release 2 with the files `to`.
  Run update_checked(PublishedServer& server, const fs::path& game, const GameFiles& from, const GameFiles& to) {
    install(game, from, 1);
    Run run = update(server, game);
    EXPECT_TRUE(run.result) << run.result.error().debug();
    EXPECT_EQ(dir_files(game), to);
    EXPECT_EQ(recorded_release(game), "1.0.2/2");
    return run;
  }

  static int requests_to(PublishedServer& server, const std::string& path) { return server.http().count(path); }
  static int requests_under(PublishedServer& server, std::string_view prefix) {
    int n = 0;
    for (const auto& r : server.http().requests()) n += r.path.starts_with(prefix) && !r.path.ends_with(".idx");
    return n;
  }
  static std::string object_path(std::string_view content) { return "/" + patchcore::object_rel(sha256_hex(content)); }
};

TEST_F(DeltaUpdate, ChangedArchiveDownloadsAboutItsChangedBytes) {
  struct Shape {
    const char* name;
    std::function<std::string(const std::string&)> edit;
    std::uint64_t edits;      // places where the file changed
    std::uint64_t new_bytes;  // bytes written there
    bool renamed = false;     // the new version also moves to another path
  };
  const Shape kShapes[] = {
      {"inserted bytes shift everything after them",
       [](const std::string& s) { return with_insert(s, s.size() / 2, random_bytes(10000, 2)); }, 1, 10000},
      {"overwritten regions",
       [](const std::string& s) { return with_overwrites(s, {s.size() / 5, s.size() / 2, 4 * s.size() / 5}, 4096); },
       3, 3 * 4096},
      {"truncated", [](const std::string& s) { return s.substr(0, 3 * s.size() / 4); }, 1, 0},
      {"extended", [](const std::string& s) { return s + random_bytes(300000, 3); }, 1, 300000},
      {"renamed and overwritten", [](const std::string& s) { return with_overwrites(s, {s.size() / 3}, 4096); }, 1,
       4096, true},
  };
  const GameFiles r1 = first_release(base);
  PublishedServer server;
  publish(server, {{r1, true}});
  const TreeSnapshot first(server.tree());
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::string next = shape.edit(base);
    GameFiles r2 = r1;
    r2["a.txt"] = "a2";
    const std::string next_path = shape.renamed ? "data/moved.pak" : "data/big.pak";
    if (shape.renamed) r2.erase("data/big.pak");
    r2[next_path] = next;
    first.restore(server.tree());
    server.publish(2, r2);
    server.http().reset_records();
    const std::uint64_t sent_before = server.http().bytes_sent();
    const std::uint64_t chunks_before = server.http().bytes_sent("/chunks/");
    TempDir dir;
    Run run = update_checked(server, dir / "game", r1, r2);
    ASSERT_TRUE(run.result);
    EXPECT_FALSE(fs::exists(dir / "game/launcher_cache"));

    // The chain's package would bring the archive whole: chunks win the route.
    EXPECT_EQ(requests_under(server, "/zips/"), 0);
    EXPECT_EQ(requests_to(server, object_path(next)), 0) << "the archive came whole";
    EXPECT_EQ(requests_to(server, kel::test::index_url_path(next)), 1) << "one index, fetched once";
    const std::uint64_t chunk_bytes = server.http().bytes_sent("/chunks/") - chunks_before;
    EXPECT_LE(chunk_bytes, shape.new_bytes + shape.edits * kPerEdit + chunks::max_index_bytes(next.size()));
    EXPECT_LT(server.http().bytes_sent() - sent_before, kBig / 4);
    for (const auto& ref : new_chunks(base, next)) {
      EXPECT_EQ(requests_to(server, kel::test::chunk_url_path(ref.sha256)), 1);
    }

    // The plan said so before the first download, and counted what came.
    ASSERT_EQ(run.plans.size(), 1u);
    const UpdatePreview& plan = run.plans[0];
    EXPECT_EQ(plan.route, UpdatePreview::Route::Full);
    EXPECT_TRUE(plan.reason.starts_with("chunks baixam ")) << plan.reason;
    EXPECT_EQ(plan.chunk_files, 1u);
    EXPECT_EQ(plan.download_bytes, run.download_total);
    EXPECT_LT(plan.download_bytes, kBig / 4);
    // As on the chain route, the files the chain leaves alone are trusted
    // unread: on a large game hashing them costs more than chunks save.
    EXPECT_LE(run.verifying_total, 2u) << "installed files the chain does not change were hashed";
    EXPECT_GE(plan.reused_bytes, next.size() - shape.new_bytes - shape.edits * 3 * chunks::kMaxChunk);
    // The assembled copy and the downloaded chunks, nothing of the whole size twice.
    EXPECT_LE(plan.peak_bytes, patchcore::on_disk(next.size()) + 2 * (shape.new_bytes + shape.edits * kPerEdit) +
                                   64 * 1024);
  }
}

TEST_F(DeltaUpdate, LyingOrIncompleteChunkLayerCostsBytesNeverCorrectness) {
  const std::string next = with_overwrites(base, {base.size() / 4, 3 * base.size() / 4}, 4096);
  const std::vector<chunks::ChunkRef> needed = new_chunks(base, next);
  ASSERT_FALSE(needed.empty());
  auto index_of = [](const fs::path& tree, const std::string& content) {
    return tree / patchcore::chunk_index_rel(sha256_hex(content));
  };
  auto chunk_at = [](const fs::path& tree, const chunks::ChunkRef& ref) {
    return tree / patchcore::chunk_rel(chunks::to_hex(ref.sha256));
  };
  // What the update then downloads instead of the missing or lying chunks.
  enum class Instead { ChainPackages, WholeObject };
  struct Fault {
    const char* name;
    std::function<void(const fs::path& tree)> apply;
    Instead instead;
  };
  const Fault kFaults[] = {
      {"a tree published without chunks", [](const fs::path& t) { fs::remove_all(t / "chunks"); },
       Instead::ChainPackages},
      {"the index is missing", [&](const fs::path& t) { fs::remove(index_of(t, next)); }, Instead::ChainPackages},
      {"the index is not an index", [&](const fs::path& t) { write_file(index_of(t, next), "KELCIDX1 ..."); },
       Instead::ChainPackages},
      {"the index lists another version's chunks",
       [&](const fs::path& t) { fs::copy_file(index_of(t, base), index_of(t, next), fs::copy_options::overwrite_existing); },
       Instead::WholeObject},
      {"the index understates the stored size of the chunks to fetch",
       [&](const fs::path& t) {
         chunks::ChunkIndex index = chunk_file(next).index;
         for (auto& ref : index.chunks) {
           if (std::any_of(needed.begin(), needed.end(), [&](const auto& n) { return n.sha256 == ref.sha256; })) {
             ref.stored = 1;
           }
         }
         write_file(index_of(t, next), chunks::encode_index(index));
       },
       Instead::WholeObject},
      {"a chunk's bytes are another chunk's",
       [&](const fs::path& t) {
         fs::copy_file(chunk_at(t, chunk_file(base).index.chunks[0]), chunk_at(t, needed[0]),
                       fs::copy_options::overwrite_existing);
       },
       Instead::WholeObject},
      {"a chunk object is cut short",
       [&](const fs::path& t) { fs::resize_file(chunk_at(t, needed.back()), 10); }, Instead::WholeObject},
      {"the mirror lacks a chunk", [&](const fs::path& t) { fs::remove(chunk_at(t, needed[0])); },
       Instead::WholeObject},
  };
  GameFiles r1 = first_release(base);
  GameFiles r2 = r1;
  r2["data/big.pak"] = next;
  PublishedServer server;
  publish(server, {{r1, true}, {r2, true}});
  const TreeSnapshot published(server.tree());
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    published.restore(server.tree());
    fault.apply(server.tree());
    server.http().reset_records();
    TempDir dir;
    Run run = update_checked(server, dir / "game", r1, r2);
    ASSERT_TRUE(run.result);
    if (fault.instead == Instead::ChainPackages) {
      EXPECT_EQ(requests_under(server, "/zips/"), 1);
      EXPECT_EQ(requests_under(server, "/chunks/"), 0);
      ASSERT_EQ(run.plans.size(), 1u);
      EXPECT_EQ(run.plans[0].route, UpdatePreview::Route::Patches);
    } else {
      // Fetched whole once, after at most the chunks the plan named.
      EXPECT_EQ(requests_under(server, "/zips/"), 0);
      EXPECT_EQ(requests_to(server, object_path(next)), 1);
      EXPECT_LE(requests_under(server, "/chunks/"), static_cast<int>(needed.size()));
    }
  }
}

TEST_F(DeltaUpdate, MixedChainTakesChunksWhereTheyExistAndObjectsElsewhere) {
  // Releases 1 and 2 were published before chunks; 3 has them. Release 2
  // replaces a mid-sized file whole; release 3 edits the large archive.
  GameFiles r1 = first_release(base);
  r1["data/mid.pak"] = random_bytes(chunks::kChunkedFileMin + 5000, 4);
  GameFiles r2 = r1;
  r2["data/mid.pak"] = random_bytes(chunks::kChunkedFileMin + 7000, 5);
  GameFiles r3 = r2;
  r3["data/big.pak"] = with_insert(base, base.size() / 3, random_bytes(5000, 6));
  r3["a.txt"] = "a3";
  PublishedServer server;
  publish(server, {{r1, false}, {r2, false}, {r3, true}});
  TempDir dir;
  install(dir / "game", r1, 1);

  Run run = update(server, dir / "game");
  ASSERT_TRUE(run.result) << run.result.error().debug();
  EXPECT_EQ(dir_files(dir / "game"), r3);
  EXPECT_EQ(recorded_release(dir / "game"), "1.0.3/3");
  EXPECT_EQ(requests_under(server, "/zips/"), 0);
  EXPECT_EQ(requests_to(server, object_path(r3["data/mid.pak"])), 1) << "nothing on disk shares its chunks: it comes whole";
  EXPECT_EQ(requests_to(server, object_path(r3["data/big.pak"])), 0);
  EXPECT_GT(requests_under(server, "/chunks/"), 0);
  ASSERT_EQ(run.plans.size(), 1u);
  EXPECT_EQ(run.plans[0].chunk_files, 1u);
  EXPECT_EQ(run.plans[0].download_bytes, run.download_total);
}

TEST_F(DeltaUpdate, DownloadProgressMovesWithTheChunksAndCountsAFileThatFallsBackWhole) {
  // Two paths with the same archive: every chunk both need counts under the
  // first, so the second costs nothing unless it has to come whole.
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < 8; ++i) at.push_back(i * kBig / 8);
  const std::string next = with_overwrites(base, at, 3000);
  GameFiles r1 = first_release(base);
  r1["data/copy.pak"] = base;
  GameFiles r2 = r1;
  r2["data/big.pak"] = next;
  r2["data/copy.pak"] = next;
  struct Case {
    const char* name;
    bool mirror_has_chunks;
  };
  const Case kCases[] = {{"the chunks arrive", true}, {"the mirror lacks the chunks: both files come whole", false}};
  PublishedServer server;
  publish(server, {{r1, true}, {r2, true}});
  const TreeSnapshot published(server.tree());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    published.restore(server.tree());
    if (!c.mirror_has_chunks) {
      for (const auto& ref : new_chunks(base, next)) {
        fs::remove(server.tree() / patchcore::chunk_rel(chunks::to_hex(ref.sha256)));
      }
    }
    TempDir dir;
    Run run = update_checked(server, dir / "game", r1, r2);
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.plans.size(), 1u);
    ASSERT_EQ(run.plans[0].chunk_files, 2u);
    ASSERT_FALSE(run.downloads.empty());

    std::uint64_t done = 0;
    bool between = false;  // a report after some bytes and before the last
    for (const auto& d : run.downloads) {
      EXPECT_LE(d.done, d.total);
      EXPECT_GE(d.done, done) << "the bar went back";
      done = d.done;
      between = between || (d.done > 0 && d.done < d.total);
    }
    const auto& last = run.downloads.back();
    EXPECT_EQ(last.done, last.total);
    if (c.mirror_has_chunks) {
      EXPECT_EQ(last.total, run.plans[0].download_bytes);
      EXPECT_TRUE(between) << "the chunks arrived without moving the bar";
    } else {
      EXPECT_GE(last.total, 2 * next.size()) << "a file that came whole was not counted by its size";
    }
  }
}

TEST_F(DeltaUpdate, RepairTakesTheDamagedFilesOwnChunks) {
  GameFiles r1 = first_release(base);
  PublishedServer server;
  publish(server, {{r1, true}});
  TempDir dir;
  install(dir / "game", r1, 1);
  write_file(dir / "game/data/big.pak", with_overwrites(base, {kBig / 3, kBig / 2}, 2000));

  auto key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
  patchcore::UpdateContext ctx = server.context(dir / "game", key, ignore);
  auto report = patchcore::verify_and_repair(ctx);
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->repaired, std::vector<std::string>{"data/big.pak"});
  EXPECT_EQ(dir_files(dir / "game"), r1);
  EXPECT_EQ(requests_to(server, object_path(base)), 0);
  EXPECT_GT(requests_under(server, "/chunks/"), 0);
  EXPECT_LE(server.http().bytes_sent("/chunks/"), 2 * kPerEdit + chunks::max_index_bytes(kBig));
}

// Release 2 changes the large archive of release 1 in many scattered places,
// so its chunk downloads outlast an interruption whatever the machine; the
// game has release 1, and the server is paced until told otherwise.
struct ScatteredChange {
  explicit ScatteredChange(const std::string& base) : r1(first_release(base)), r2(r1) {
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < 40; ++i) at.push_back(i * kBig / 40);
    r2["data/big.pak"] = with_overwrites(base, at, 3000);
    DeltaUpdate::publish(server, {{r1, true}, {r2, true}});
    DeltaUpdate::install(game, r1, 1);
    // Slow enough that a few chunks arrive well before the last one.
    server.http().set_rate_limit(256 * 1024);
  }

  // The chunks the resume area keeps, as the server paths they came from.
  std::set<std::string> kept_chunks() const {
    std::set<std::string> kept;
    std::error_code ec;
    for (auto it = fs::directory_iterator(area.dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(patchcore::kKeptChunkSuffix)) continue;
      kept.insert("/" + patchcore::chunk_rel(name.substr(0, name.size() - patchcore::kKeptChunkSuffix.size())));
    }
    return kept;
  }

  // Once the interrupted run's connections are closed: what it left, and
  // then the check that a run to the end fetches none of it again.
  void finish_without_refetching(const std::function<void()>& run_to_the_end) {
    ASSERT_TRUE(kel::test::eventually([&] { return server.http().open_connections() == 0; }, std::chrono::seconds(120)));
    const std::set<std::string> kept = kept_chunks();
    EXPECT_GE(kept.size(), 3u);
    const std::size_t first_run_requests = server.http().requests().size();
    server.http().set_rate_limit(0);
    run_to_the_end();
    EXPECT_EQ(dir_files(game), r2);
    const auto requests = server.http().requests();
    int chunk_requests = 0;
    for (std::size_t i = first_run_requests; i < requests.size(); ++i) {
      EXPECT_FALSE(kept.contains(requests[i].path)) << requests[i].path << " was kept and fetched again";
      chunk_requests += requests[i].path.starts_with("/chunks/") && !requests[i].path.ends_with(".idx");
    }
    EXPECT_GT(chunk_requests, 0) << "the second run still had chunks to fetch";
    EXPECT_EQ(DeltaUpdate::requests_to(server, DeltaUpdate::object_path(r2["data/big.pak"])), 0);
  }

  GameFiles r1;
  GameFiles r2;
  PublishedServer server;
  TempDir dir;
  fs::path game = dir / "game";
  patchcore::ResumeStore area{game / patchcore::kCacheDirName, true};
};

TEST_F(DeltaUpdate, KilledDuringChunkDownloadsNeverFetchesAKeptChunkAgain) {
  ScatteredChange change(base);
  auto first = kel::test::kill_when(change.server.engine_args("update", change.game),
                                    [&] { return change.kept_chunks().size() >= 3; }, std::chrono::seconds(120));
  ASSERT_TRUE(first.started);
  ASSERT_TRUE(first.killed) << "the update ended before it could be killed, status " << first.status;
  change.finish_without_refetching([&] {
    auto last = change.server.run("update", change.game);
    ASSERT_EQ(last.exit_code, 0) << last.err;
  });
}

// A run asked to stop during its chunk downloads ends stopped, before the game
// changes, without sending the file down the whole-file route; the next run
// takes up the chunks it kept.
TEST_F(DeltaUpdate, StoppedDuringChunkDownloadsKeepsItsChunksForTheNextRun) {
  ScatteredChange change(base);
  auto key = *patchcore::parse_public_key(kel::test::read_file(change.server.public_key()));
  patchcore::UpdateContext ctx = change.server.context(change.game, key, ignore);
  ctx.cancel = std::make_shared<patchcore::CancelToken>();
  ctx.remote->set_cancel(ctx.cancel);
  auto running = std::async(std::launch::async, [&] { return patchcore::run_update(ctx); });
  ASSERT_TRUE(kel::test::eventually([&] { return change.kept_chunks().size() >= 3; }, std::chrono::seconds(120)));
  ASSERT_TRUE(ctx.cancel->request());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto stopped = running.get();
  ASSERT_FALSE(stopped) << "the update ended before it could be stopped";
  EXPECT_TRUE(stopped.error().is(patchcore::PatchError::Kind::Cancelled)) << stopped.error().debug();
  EXPECT_EQ(dir_files(change.game), change.r1);
  ctx.remote.reset();  // and with it the idle connections the server counts as open

  change.finish_without_refetching([&] {
    Run last = update(change.server, change.game);
    ASSERT_TRUE(last.result) << last.result.error().debug();
  });
}

TEST_F(DeltaUpdate, KelpatchPlanShowsTheChunkBytes) {
  GameFiles r1 = first_release(base);
  GameFiles r2 = r1;
  r2["data/big.pak"] = with_insert(base, kBig / 2, random_bytes(8000, 7));
  PublishedServer server;
  publish(server, {{r1, true}, {r2, true}});
  TempDir dir;
  install(dir / "game", r1, 1);

  auto json_run = server.run("plan", dir / "game", {"--json"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  auto json = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(json["route"], "full");
  EXPECT_EQ(json["chunk_files"], 1);
  EXPECT_LT(json["download_bytes"].get<std::uint64_t>(), kBig / 4);
  EXPECT_EQ(json["chunk_bytes"], json["download_bytes"]) << "only the archive changed";
  EXPECT_GT(json["reused_bytes"].get<std::uint64_t>(), kBig / 2);
  auto text = server.run("plan", dir / "game");
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("por chunks: 1 arquivo, "), std::string::npos) << text.out;
  EXPECT_EQ(dir_files(dir / "game"), r1) << "kelpatch plan changes nothing";
  EXPECT_FALSE(fs::exists(dir / "game/launcher_cache"));
}

TEST_F(DeltaUpdate, ASmallResumeAreaNeverEvictsTheChunksOfItsOwnRun) {
  // Many scattered edits: far more new chunk bytes than the area may hold.
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < 24; ++i) at.push_back(i * kBig / 24);
  GameFiles r1 = first_release(base);
  GameFiles r2 = r1;
  r2["data/big.pak"] = with_overwrites(base, at, 3000);
  const auto needed = new_cuts(base, r2["data/big.pak"]);
  ASSERT_GT(needed.size(), 12u);
  PublishedServer server;
  publish(server, {{r1, true}, {r2, true}});
  TempDir dir;
  const fs::path game = dir / "game";
  install(game, r1, 1);
  // An earlier run kept the first few chunks; they are the oldest entries of
  // the area, the first a new download would make room by removing.
  const patchcore::ResumeStore area(game / patchcore::kCacheDirName, true);
  ASSERT_TRUE(area.prepare());
  constexpr std::size_t kEarlier = 3;
  std::uint64_t cap = 0;
  for (std::size_t i = 0; i < kEarlier; ++i) {
    const fs::path kept = area.chunk(chunks::to_hex(needed[i].first.sha256));
    write_file(kept, needed[i].second);
    fs::last_write_time(kept, fs::file_time_type::clock::now() - std::chrono::hours(1));
    cap += needed[i].second.size();
  }
  // Room for those and about as many chunks again.
  for (std::size_t i = kEarlier; i < 2 * kEarlier; ++i) cap += needed[i].second.size();

  server.http().reset_records();
  Run run = update(server, game, [&](patchcore::UpdateContext& ctx) { ctx.resume_cap = cap; });
  ASSERT_TRUE(run.result) << run.result.error().debug();
  EXPECT_EQ(dir_files(game), r2);
  EXPECT_EQ(requests_to(server, object_path(r2["data/big.pak"])), 0) << "a chunk went missing: the file came whole";
  for (std::size_t i = 0; i < needed.size(); ++i) {
    EXPECT_EQ(requests_to(server, kel::test::chunk_url_path(needed[i].first.sha256)), i < kEarlier ? 0 : 1) << i;
  }
  ASSERT_EQ(run.plans.size(), 1u);
  EXPECT_EQ(run.plans[0].download_bytes, run.download_total);
}

TEST_F(DeltaUpdate, AKeptChunkCountsOnlyAsAnIntactRegularFile) {
  const std::string next = with_overwrites(base, {base.size() / 3, 2 * base.size() / 3}, 4096);
  const auto needed = new_cuts(base, next);
  ASSERT_FALSE(needed.empty());
  const auto& [target, target_bytes] = needed.front();
  struct Case {
    const char* name;
    std::function<void(const fs::path& kept, const fs::path& outside)> plant;
    int fetched;  // requests for the chunk over both runs
  };
  const Case kCases[] = {
      {"an intact kept chunk is taken from the area", [&](const fs::path& kept, const fs::path&) {
         write_file(kept, target_bytes);
       }, 0},
      {"a chunk torn by a power cut, of the right size, is fetched again", [&](const fs::path& kept, const fs::path&) {
         write_file(kept, std::string(target_bytes.size(), '\0'));
       }, 1},
      {"a link planted as the chunk is never followed", [&](const fs::path& kept, const fs::path& outside) {
         write_file(outside, target_bytes);
         fs::create_symlink(outside, kept);
       }, 1},
      {"a pipe planted as the chunk is never read", [](const fs::path& kept, const fs::path&) {
         ASSERT_EQ(::mkfifo(kept.c_str(), 0644), 0);
       }, 1},
  };
  GameFiles r1 = first_release(base);
  GameFiles r2 = r1;
  r2["data/big.pak"] = next;
  PublishedServer server;
  publish(server, {{r1, true}, {r2, true}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path game = dir / "game";
    install(game, r1, 1);
    const patchcore::ResumeStore area(game / patchcore::kCacheDirName, true);
    ASSERT_TRUE(area.prepare());
    const fs::path kept = area.chunk(chunks::to_hex(target.sha256));
    c.plant(kept, dir / "outside.bin");
    // A chunk of no file this update needs.
    const std::string stray = random_bytes(5000, 77);
    write_file(area.chunk(sha256_hex(stray)), stray);
    server.http().reset_records();

    // Stopped after its downloads, before the game changes: the area shows
    // what the run kept.
    Run stopped = update(server, game, [](patchcore::UpdateContext& ctx) { ctx.fail_after = 0; });
    ASSERT_FALSE(stopped.result);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
    EXPECT_TRUE(kel::test::read_file(kept) == target_bytes) << "the chunk is kept, as a file of its own";
    EXPECT_FALSE(fs::exists(area.chunk(sha256_hex(stray)))) << "a chunk no file needs was kept";
    if (fs::exists(dir / "outside.bin")) EXPECT_TRUE(kel::test::read_file(dir / "outside.bin") == target_bytes);

    Run run = update(server, game);
    ASSERT_TRUE(run.result) << run.result.error().debug();
    EXPECT_EQ(dir_files(game), r2);
    EXPECT_EQ(requests_to(server, kel::test::chunk_url_path(target.sha256)), c.fetched);
    EXPECT_EQ(requests_to(server, object_path(next)), 0) << "the file came whole";
  }
}

}  // namespace
