/*
 * Appends one-line entries to a log file of limited size. line() builds the entry before it takes
 * the lock, then rotates if needed and opens the file anew, so no descriptor stays open between
 * entries.
 */
#include "launcher/shell/log.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "patchcore/fsutil.hpp"
#include "patchcore/json.hpp"
#include "patchcore/text.hpp"
#include "patchcore/release.hpp"

namespace kel {

Log::Log(const std::filesystem::path& profile_dir)
    : path_(profile_dir / "launcher.log"), old_path_(profile_dir / "launcher.log.1") {}

std::string log_form(const patchcore::PatchError& error) {
  std::string out(error.kind_name());
  if (error.detail().empty()) return out;
  // Dumping the detail as a JSON string adds the quotes and escapes line breaks and quotes inside
  // it.
  return out + "(" + patchcore::json::dump(patchcore::json::Value(patchcore::utf8_lossy(error.detail()))) + ")";
}

std::string format_log_entry(std::string_view timestamp, std::string_view message) {
  std::string entry;
  // The 3 extra bytes are the space and the closing "\r\n".
  entry.reserve(timestamp.size() + message.size() + 3);
  entry += timestamp;
  entry += ' ';
  for (char c : message) entry += (c == '\r' || c == '\n') ? ' ' : c;
  entry += "\r\n";
  return entry;
}

void Log::line(std::string_view message) {
  std::string entry = format_log_entry(patchcore::now_rfc3339(), message);
  std::lock_guard lock(mutex_);
  rotate_if_full();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  patchcore::UniqueFd file(fd);
  (void)patchcore::write_all(file.get(), entry);
}

// Call with mutex_ held. The size is tested before the write, so a log of 1048575 bytes still
// takes one more entry and may end above kMaxBytes.
void Log::rotate_if_full() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) < kMaxBytes) return;
  ::unlink(old_path_.c_str());
  ::rename(path_.c_str(), old_path_.c_str());
}

}  // namespace kel
