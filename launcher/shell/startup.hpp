#pragma once
// Start-up before any window exists: the command line, the single-instance
// lock and the alert used for fatal start-up errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "patchcore/fsutil.hpp"

namespace kel {

// What the command line asks for. Texts are absent unless given non-empty.
struct Options {
  std::optional<std::string> client_dir;        // --client-dir: where "VYN.app" is looked for
  std::optional<std::string> base_url;          // --base-url: patch server override
  std::optional<std::string> launcher_feed;     // --launcher-feed: launcher feed to install from
  std::optional<std::string> launcher_package;  // --launcher-package: local launcher package
  bool demo = false;                            // --demo
  std::optional<std::uint64_t> demo_exit_after; // --demo-exit-after: seconds until the launcher closes
  bool exit_when_ready = false;                 // --exit-when-ready
  bool skip_launcher_update = false;            // --skip-launcher-update
  bool macos_startup_check = false;             // --macos-startup-check
  bool help = false;                            // --help: the options on standard output, then exit
  bool version = false;                         // --version: the version and build, then exit

  bool operator==(const Options&) const = default;
};

// What --help prints: every option with what it does, the profile folder
// `profile_dir` and the built-in patch server `base_url` (empty: none).
std::string help_text(const std::filesystem::path& profile_dir, std::string_view base_url);

// Reads the arguments after the program name. "--key=value" carries its value
// inline (only for tokens starting with "--" whose "=" is past position 1);
// otherwise a value option takes the next argument, whatever it is. Empty or
// missing values make the option absent; later occurrences replace earlier
// ones; flags ignore "=value"; unknown tokens are ignored. Bytes that are not
// UTF-8 become U+FFFD.
Options parse_options(std::span<const std::string> args);
Options parse_options(int argc, char** argv);

// The arguments a relaunched launcher gets: these without the options that
// install a launcher build ("--launcher-feed", "--launcher-package") and their
// values, read as parse_options reads them.
std::vector<std::string> relaunch_args(std::span<const std::string> args);

// "--demo-exit-after": an optional "+", then only decimal digits, no overflow.
std::optional<std::uint64_t> parse_seconds(std::string_view text);

// One launcher per user: the advisory lock on "launcher.lock" in the profile
// directory, owned by one object for the life of the process. Main thread.
class InstanceLock {
 public:
  // Holds nothing.
  InstanceLock() = default;

  // Takes the lock in the profile directory, or in `profile_dir`; empty when it
  // was not taken. A running launcher is asked to come to the front; a profile
  // directory or lock file that cannot be created counts as a running launcher
  // (without the request).
  static InstanceLock acquire();
  static InstanceLock acquire(const std::filesystem::path& profile_dir);

  explicit operator bool() const { return static_cast<bool>(lock_); }

  // Lets the lock go (a new launcher is about to start and take it); the
  // object remembers where it was, for take_again.
  void release();
  // Takes the lock again after release, for instance when a relaunch failed;
  // false when another launcher took it in the meantime.
  bool take_again();

 private:
  InstanceLock(std::filesystem::path profile_dir, patchcore::FileLock lock)
      : profile_dir_(std::move(profile_dir)), lock_(std::move(lock)) {}

  std::filesystem::path profile_dir_;
  patchcore::FileLock lock_;
};

// The alert shown when the web engine is missing or cannot show the page.
inline constexpr std::string_view kWebEngineFailedText = "Não foi possível iniciar o WebKit do macOS.";

// Shows a blocking critical alert titled "Kel Launcher" and returns when it is
// dismissed; failures are ignored. Main thread.
void error_box(const std::string& message);

}  // namespace kel
