#pragma once
// The launcher's plain-text log, "launcher.log" in the profile directory, with
// one older generation "launcher.log.1". Each entry is one line:
// "<RFC 3339 UTC time> <message>\r\n".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"

namespace kel {

class Log {
 public:
  static constexpr std::uint64_t kMaxBytes = 1048576;

  // Names the files in `profile_dir`; creates nothing.
  explicit Log(const std::filesystem::path& profile_dir);

  // Appends one entry, rotating first when the log has reached kMaxBytes.
  // Carriage returns and line feeds in `message` become spaces. Never fails:
  // a file-system error loses the entry. Safe from any thread.
  void line(std::string_view message);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& old_path() const { return old_path_; }

 private:
  void rotate_if_full();

  std::filesystem::path path_;
  std::filesystem::path old_path_;
  std::mutex mutex_;
};

// The log is shared between the main thread and every worker.
using LogPtr = std::shared_ptr<Log>;

// An engine error as the log shows it: the kind's name, then its payload quoted
// in parentheses when it has one: Network("http://...: connection refused").
std::string log_form(const patchcore::PatchError& error);

// The entry text for `message` at `timestamp`, without writing it.
std::string format_log_entry(std::string_view timestamp, std::string_view message);

}  // namespace kel
