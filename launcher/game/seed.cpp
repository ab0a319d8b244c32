#include "launcher/game/seed.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

namespace kel::seed {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> failure(const std::error_code& ec) { return std::unexpected(IoError::from_error_code(ec)); }

// Copies one file to `target` through a temporary beside it, so a
// half-copied file never carries the final name.
std::expected<void, IoError> copy_in(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return failure(ec);
  fs::path temporary = target;
  temporary.replace_extension("seed.tmp");
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return failure(ec);
  fs::rename(temporary, target, ec);
  if (ec) return failure(ec);
  return {};
}

}  // namespace

std::expected<std::uint64_t, IoError> seed_missing(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return 0;
  std::uint64_t copied = 0;
  std::vector<fs::path> stack{fs::path()};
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
        fs::path target = destination / child;
        if (fs::exists(target, ec)) continue;
        PC_TRY(copy_in(it->path(), target));
        ++copied;
      } else if (fs::is_directory(status)) {
        fs::create_directories(destination / child, ec);
        if (ec) return failure(ec);
        stack.push_back(std::move(child));
      }
    }
    if (ec) return failure(ec);
  }
  return copied;
}

}  // namespace kel::seed
