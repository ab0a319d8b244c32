#include "patchcore/processes.hpp"

#include <string>

#include "patchcore/fsutil.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// The kernel keeps this many characters of a program's name as its command name.
constexpr std::size_t kCommandNameMax = 15;
// Longer first arguments and command names than these are no program of ours.
constexpr std::size_t kCmdlineReadMax = 65536;
constexpr std::size_t kCommReadMax = 4096;

bool is_pid(std::string_view entry) {
  return !entry.empty() && entry.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the process listed at `dir` runs the program named `name`.
bool runs_program(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string file = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";  // the program file was replaced since
    if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
    return file == name;
  }
  if (auto cmdline = read_file(dir / "cmdline", kCmdlineReadMax); cmdline && !cmdline->empty()) {
    return fs::path(cmdline->substr(0, cmdline->find('\0'))).filename().string() == name;
  }
  auto comm = read_file(dir / "comm", kCommReadMax);
  return name.size() <= kCommandNameMax && comm && std::string_view(*comm).substr(0, comm->find('\n')) == name;
}

}  // namespace

std::expected<bool, IoError> program_running(std::string_view name, const fs::path& table) {
  std::error_code ec;
  fs::directory_iterator it(table, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    if (is_pid(it->path().filename().string()) && runs_program(it->path(), name)) return true;
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return false;
}

}  // namespace patchcore
