#include "patchcore/processes.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "patchcore/fsutil.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

// Longer argument lists and status files than these are no program of ours.
constexpr std::size_t kCmdlineReadMax = 65536;
constexpr std::size_t kSmallReadMax = 4096;

// What could be read of one process; an absent name could not be.
struct ProcessNames {
  std::optional<std::string> program;    // file name of the program file
  std::optional<std::string> first_arg;  // file name of the first argument
  std::optional<std::string> command;    // the kernel's command name
};

bool is_pid(std::string_view entry) {
  return !entry.empty() && entry.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The value of the line "key:\t…" of a status file, empty when there is none.
std::string_view status_value(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    std::string_view line = first_line(status.substr(at));
    at += line.size() + 1;
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      std::string_view value = line.substr(key.size() + 1);
      return value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
    }
  }
  return {};
}

// A zombie whose last thread has ended. Its first thread alone may have
// ended while the others still run the program: that one is still running.
bool has_ended(const fs::path& dir) {
  auto status = read_file(dir / "status", kSmallReadMax);
  if (!status) return false;  // unknown: the safe answer is "may be running"
  const std::string_view state = status_value(*status, "State");
  const bool zombie = state.starts_with('Z') || state.starts_with('X');
  const std::string_view threads = status_value(*status, "Threads");
  return zombie && (threads.empty() || threads == "1");
}

ProcessNames read_names(const fs::path& dir) {
  ProcessNames names;
  std::error_code ec;
  if (fs::path exe = fs::read_symlink(dir / "exe", ec); !ec) {
    std::string file = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";  // the program file was replaced since
    if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
    names.program = std::move(file);
  }
  if (auto cmdline = read_file(dir / "cmdline", kCmdlineReadMax); cmdline && !cmdline->empty()) {
    names.first_arg = fs::path(cmdline->substr(0, cmdline->find('\0'))).filename().string();
  }
  if (auto comm = read_file(dir / "comm", kSmallReadMax)) names.command = std::string(first_line(*comm));
  return names;
}

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

// The command name is `name`, or the cut of a long `name` and not visibly the
// cut of another long name (a sibling program sharing the first characters).
bool command_is(const ProcessNames& p, std::string_view name) {
  if (!p.command) return false;
  if (name.size() <= kCommandNameMax) return *p.command == name;
  const std::string_view cut = name.substr(0, kCommandNameMax);
  return *p.command == cut && !starts_with(p.program, cut) && !starts_with(p.first_arg, cut);
}

bool runs_program(const ProcessNames& p, std::string_view name) {
  return p.program == name || p.first_arg == name || command_is(p, name);
}

}  // namespace

std::expected<bool, IoError> program_running(std::string_view name, const fs::path& table) {
  std::error_code ec;
  fs::directory_iterator it(table, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    // Whether it has ended is read only for a process that runs the program.
    if (is_pid(it->path().filename().string()) && runs_program(read_names(it->path()), name) &&
        !has_ended(it->path())) {
      return true;
    }
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return false;
}

}  // namespace patchcore
