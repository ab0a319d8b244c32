#include "patchcore/update/download.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/engine_harness.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::EngineHarness;
using kel::test::read_file;
using patchcore::FetchItem;
using patchcore::PatchError;
using patchcore::Progress;

// Objects for `count` files of various sizes on the harness's server.
std::vector<FetchItem> publish_objects(EngineHarness& h, std::size_t count, std::map<std::string, std::string>& contents) {
  std::vector<FetchItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    std::string content(1000 + i * 997, static_cast<char>('a' + i % 26));
    contents[rel] = content;
    auto entry = kel::test::entry_of(content);
    kel::test::write_file(h.tree.root() / "objects" / entry.sha256.substr(0, 2) / entry.sha256, kel::test::gzip(content));
    items.push_back({*patchcore::safe_rel_path(rel), entry});
  }
  return items;
}

std::vector<Progress::Downloading> downloads(const std::vector<Progress>& reports) {
  std::vector<Progress::Downloading> out;
  for (const Progress& p : reports) {
    if (auto* d = std::get_if<Progress::Downloading>(&p.value)) out.push_back(*d);
  }
  return out;
}

TEST(DownloadAll, FetchesObjectsInParallelWithCappedProgress) {
  for (std::size_t count : {std::size_t(3), std::size_t(20)}) {
    SCOPED_TRACE(count);
    EngineHarness h;
    std::map<std::string, std::string> contents;
    auto items = publish_objects(h, count, contents);
    auto cache = patchcore::Cache::open(h.game);
    auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
    auto work = patchcore::build_work(jobs, nullptr);
    ASSERT_EQ(work.size(), count);
    std::uint64_t total = 0;
    for (const auto& item : items) total += item.entry.size;

    auto ctx = h.context();
    std::thread::id caller = std::this_thread::get_id();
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
    EXPECT_EQ(reports.front().file, "");
    EXPECT_EQ(reports.front().done, 0u);
    std::uint64_t previous = 0;
    for (const auto& d : reports) {
      EXPECT_LE(d.done, d.total);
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
  const std::string failing = "objects/" + items[0].entry.sha256.substr(0, 2) + "/" + items[0].entry.sha256;
  // The first unit fails at once; the others running beside it wait until it
  // has failed, then fail too: their errors come later and must be dropped.
  std::atomic<bool> failed{false};
  h.remote->set_fault([&](std::string_view rel) -> std::optional<PatchError> {
    if (rel == failing) {
      failed = true;
      return PatchError::network("primeiro");
    }
    while (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return PatchError::network("depois");
  });
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
  auto work = patchcore::build_work(jobs, nullptr);
  auto r = patchcore::download_all(*h.remote, nullptr, jobs, work, {}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "primeiro");
  // At most the eight units already running when the first one failed start.
  std::size_t object_requests = 0;
  for (const std::string& req : h.remote->requests()) object_requests += req.starts_with("objects/");
  EXPECT_LE(object_requests, patchcore::kMaxDownloadWorkers);
  cache.finish();
}

TEST(DownloadAll, CorruptObjectIsHashMismatchAndLeavesNoFile) {
  EngineHarness h;
  std::map<std::string, std::string> contents;
  auto items = publish_objects(h, 1, contents);
  const auto& e = items[0].entry;
  kel::test::write_file(h.tree.root() / "objects" / e.sha256.substr(0, 2) / e.sha256, kel::test::gzip("wrong"));
  auto cache = patchcore::Cache::open(h.game);
  auto jobs = patchcore::build_jobs(items, h.dir / "dest", cache, nullptr);
  auto r = patchcore::download_all(*h.remote, nullptr, jobs, patchcore::build_work(jobs, nullptr), {}, e.size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::HashMismatch);
  EXPECT_FALSE(fs::exists(jobs[0].dest));
  cache.finish();
}

}  // namespace
