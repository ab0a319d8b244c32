#include "launcher/game/seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"
#include "patchcore/version_ini.hpp"

namespace kel::seed {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;

std::unexpected<IoError> failure(const std::error_code& ec) { return std::unexpected(IoError::from_error_code(ec)); }
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A file of the seed that the destination lacks.
struct Missing {
  fs::path rel;
  std::uint64_t size = 0;
};

// Whether `rel` is the release record at the top of the seed.
bool is_record(const fs::path& rel) {
  return !rel.has_parent_path() && patchcore::equals_ascii_ci(rel.string(), patchcore::kVersionIniName);
}

// Walks `source` depth-first, creating its folders in `destination`, and lists
// the regular files `destination` lacks, the release record last.
std::expected<std::vector<Missing>, IoError> missing_files(const fs::path& source, const fs::path& destination) {
  std::vector<Missing> missing;
  std::vector<Missing> record;
  std::vector<fs::path> stack{fs::path()};
  std::error_code ec;
  while (!stack.empty()) {
    fs::path rel = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(source / rel, ec);
    if (ec) return failure(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      fs::file_status status = it->symlink_status(ec);
      if (ec) return failure(ec);
      fs::path child = rel / it->path().filename();
      if (fs::is_regular_file(status)) {
        if (fs::exists(destination / child, ec)) continue;
        std::uint64_t size = it->file_size(ec);
        if (ec) return failure(ec);
        (is_record(child) ? record : missing).push_back({std::move(child), size});
      } else if (fs::is_directory(status)) {
        fs::create_directories(destination / child, ec);
        if (ec) return failure(ec);
        stack.push_back(std::move(child));
      }
    }
    if (ec) return failure(ec);
  }
  missing.insert(missing.end(), record.begin(), record.end());
  return missing;
}

// Copies the open file `in` into the new file `out`, reporting each chunk.
std::expected<void, IoError> copy_bytes(int in, int out, std::vector<char>& buffer,
                                        const std::function<void(std::uint64_t)>& copied) {
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    PC_TRY(patchcore::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    copied(static_cast<std::uint64_t>(n));
  }
}

// Copies one file to `target` through a temporary beside it, so a
// half-copied file never carries the final name; a failed copy removes the
// temporary (the ignore rules keep every other writer away from it, so
// nothing else ever would). The copy keeps the source's permissions.
std::expected<void, IoError> copy_in(const fs::path& from, const fs::path& target, std::vector<char>& buffer,
                                     const std::function<void(std::uint64_t)>& copied) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return failure(ec);
  patchcore::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return last_error();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return last_error();
  fs::path temporary = target;
  temporary.replace_extension("seed.tmp");
  auto out = PC_TRY(patchcore::TempFile::create_at(temporary));
  PC_TRY(copy_bytes(in.get(), out.fd(), buffer, copied));
  if (::fchmod(out.fd(), st.st_mode & 0777) != 0) return last_error();
  // Left unflushed: "version.ini" is copied last, after a flush of the file
  // system, so an interrupted copy is seeded again.
  return out.commit(target, patchcore::CommitFlush::None);
}

}  // namespace

std::expected<std::uint64_t, IoError> seed_missing(const fs::path& source, const fs::path& destination,
                                                   const SeedProgress& progress) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return 0;
  std::vector<Missing> missing = PC_TRY(missing_files(source, destination));
  std::uint64_t total = 0;
  for (const Missing& file : missing) total = add_saturating(total, file.size);
  std::uint64_t done = 0;
  auto copied = [&](std::uint64_t bytes) {
    done = add_saturating(done, bytes);
    if (progress) progress(std::min(done, total), total);
  };
  if (progress) progress(0, total);
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t count = 0;
  for (const Missing& file : missing) {
    // Everything else reaches the disk before the record says the data is complete.
    if (is_record(file.rel)) PC_TRY(patchcore::sync_file_system(destination));
    PC_TRY(copy_in(source / file.rel, destination / file.rel, buffer, copied));
    ++count;
  }
  return count;
}

}  // namespace kel::seed
