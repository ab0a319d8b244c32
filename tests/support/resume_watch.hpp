#pragma once
// What an interrupted update left in the resume area, file by file, and the
// check that a later run never asks the server again for those bytes: the
// tests of killed, paused and closed updates share it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patchcore/update/resume.hpp"
#include "tests/support/test_http_server.hpp"

namespace kel::test {

// The bytes [first, end) of one served file.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// A file the update downloads into the resume area: where the server has it,
// and where the area keeps it while it arrives and once it is complete.
struct Watched {
  std::string path;  // on the server
  std::uint64_t size = 0;
  std::filesystem::path download;  // a ".part" (with a ".part.map" for parallel parts) while it arrives
  std::filesystem::path complete;  // once stored whole
};

// The bytes of `file` on disk in the resume area.
std::vector<ByteSpan> on_disk(const Watched& file);

// The file objects of the published tree at `tree`, as a fresh install
// downloads them into `area`.
std::vector<Watched> watched_objects(const std::filesystem::path& tree, const patchcore::ResumeStore& area);

// The bytes of a file of `size` bytes that `request` asks for.
ByteSpan asked(const RecordedRequest& request, std::uint64_t size);

// Remembers what the resume area held at chosen moments (a kill, a pause) and
// fails the test when a later request asks for any of those bytes again.
class RefetchGuard {
 public:
  explicit RefetchGuard(std::vector<Watched> files) : files_(std::move(files)) {}

  // Checks the requests recorded since the last call (all of them once the
  // client has closed its connections).
  void check(const TestHttpServer& server);
  // From now on, what is on disk may not be asked for again.
  void remember();
  // Bytes of the watched files on disk now.
  std::uint64_t bytes_on_disk() const;
  const std::vector<Watched>& files() const { return files_; }

 private:
  std::vector<Watched> files_;
  std::map<std::string, std::vector<ByteSpan>> kept_;  // by server path
  std::size_t seen_ = 0;                                // requests checked so far
};

}  // namespace kel::test
