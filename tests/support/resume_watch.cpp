/*
 * Turns the state of a resume area into byte ranges and compares them with the ranges a client
 * requests. watched_objects() supplies the files, remember() stores what on_disk() finds for them,
 * and check() tests each newly recorded request against the stored ranges. Call check() before
 * remember() when requests are still unchecked, or they are judged against bytes they fetched
 * themselves.
 */
#include "tests/support/resume_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "patchcore/remote/http_remote.hpp"
#include "patchcore/remote/part_map.hpp"
#include "patchcore/remote/remote.hpp"

namespace kel::test {

namespace fs = std::filesystem;

std::vector<ByteSpan> on_disk(const Watched& file) {
  std::error_code ec;
  if (fs::exists(file.download, ec) || fs::exists(file.complete, ec)) return {{0, file.size}};
  if (fs::exists(patchcore::part_map_path(file.download), ec)) {
    const std::uint32_t parts = patchcore::part_count(file.size);
    auto done = patchcore::PartMap::read(patchcore::part_map_path(file.download), file.size, parts);
    // A map that cannot be read counts as nothing held, so no later request for this file fails.
    if (!done) return {};
    // The same split as the download's: equal parts, the last one shorter.
    const std::uint64_t chunk = (file.size + parts - 1) / parts;
    std::vector<ByteSpan> spans;
    for (std::size_t i = 0; i < done->size(); ++i) {
      // With 10 bytes in 4 parts, chunk is 3, so 2 bytes held of part 1 give 3-5. Empty parts are
      // skipped because a span such as 6-6 would still overlap a request for 0-10.
      if ((*done)[i] > 0) spans.push_back({i * chunk, i * chunk + (*done)[i]});
    }
    return spans;
  }
  const std::uint64_t held = fs::file_size(patchcore::part_path(file.download), ec);
  if (ec || held == 0) return {};
  return {{0, std::min(held, file.size)}};
}

std::vector<Watched> watched_objects(const fs::path& tree, const patchcore::ResumeStore& area) {
  std::vector<Watched> objects;
  for (const auto& entry : fs::recursive_directory_iterator(tree / "objects")) {
    if (!entry.is_regular_file()) continue;
    const std::string sha = entry.path().filename().string();  // of the file the object brings
    objects.push_back({"/objects/" + sha.substr(0, 2) + "/" + sha, entry.file_size(), area.object(sha), area.file(sha)});
  }
  return objects;
}

ByteSpan asked(const RecordedRequest& request, std::uint64_t size) {
  const std::string range = request.header("range");
  if (range.empty()) return {0, size};
  unsigned long long first = 0;
  unsigned long long last = 0;
  // The last byte in the header is inclusive: "bytes=100-199" becomes 100-200.
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2) return {first, last + 1};
  return {first, size};  // "bytes=N-"
}

void RefetchGuard::check(const TestHttpServer& server) {
  const auto requests = server.requests();
  for (; seen_ < requests.size(); ++seen_) {
    for (const Watched& file : files_) {
      if (requests[seen_].path != file.path) continue;
      const ByteSpan want = asked(requests[seen_], file.size);
      for (const ByteSpan& held : kept_[file.path]) {
        // Half-open ranges that only touch do not overlap: with 0-100 held, asking for 100-200
        // passes and 99-200 fails.
        EXPECT_FALSE(want.first < held.end && held.first < want.end)
            << file.path << " asked for bytes " << want.first << "-" << want.end << " again; " << held.first << "-"
            << held.end << " were on disk";
      }
    }
  }
}

void RefetchGuard::remember() {
  // Replaces the spans of the previous call instead of adding to them.
  for (const Watched& file : files_) kept_[file.path] = on_disk(file);
}

std::uint64_t RefetchGuard::bytes_on_disk() const {
  std::uint64_t bytes = 0;
  for (const Watched& file : files_) {
    for (const ByteSpan& span : on_disk(file)) bytes += span.end - span.first;
  }
  return bytes;
}

}  // namespace kel::test
