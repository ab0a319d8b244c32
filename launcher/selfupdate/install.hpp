#pragma once
// Advisory install locks: a game launch and an installation of a bundle never
// overlap. The lock file stays on disk; only the lock is released.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

#include "patchcore/bundle_layout.hpp"
#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

namespace kel::install {

// Shown when another process holds an install lock.
inline constexpr std::string_view kLockBusyText = "Outra operação está usando esta instalação.";
inline constexpr std::string_view kGameLockName = ".vyn-install.lock";

// An open lock file holding an exclusive flock; dropping it releases the lock.
class InstallLock {
 public:
  InstallLock(std::filesystem::path target, patchcore::FileLock lock)
      : target_(std::move(target)), lock_(std::move(lock)) {}

  // The directory the lock protects.
  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_;
  patchcore::FileLock lock_;
};

// Takes the exclusive lock on folder / name without waiting, never through a
// symbolic link. The lock file is shared by every local account: created with
// permissions 0666 whatever the process mask, and opened read-only when
// another account's file refuses writing. A lock held elsewhere fails with
// kLockBusyText; other failures carry the operating system's error.
[[nodiscard]] std::expected<InstallLock, patchcore::IoError> lock_named(const std::filesystem::path& folder,
                                                                      std::string_view name,
                                                                      const std::filesystem::path& target);

// The game install lock in the folder that holds the game bundle of `install_dir`.
[[nodiscard]] std::expected<InstallLock, patchcore::IoError> lock(const std::filesystem::path& install_dir);

// The lock a game launch holds while it starts the game. On a read-only or
// inaccessible folder without a lock file (a read-only disk image) the game may
// start unlocked: the result is then an empty optional.
[[nodiscard]] std::expected<std::optional<InstallLock>, patchcore::IoError> launch_lock(
    const std::filesystem::path& install_dir);

// ---- Bundle installation ----

using patchcore::kLauncherBundleName;
using patchcore::kLauncherExecutable;
using patchcore::kLauncherIdentifier;
using patchcore::kLauncherIcon;
inline constexpr std::string_view kLauncherLockName = ".kel-launcher-install.lock";
inline constexpr std::string_view kPreviousName = "previous.app";

// How much a package may unpack to.
struct ExtractLimits {
  std::uint64_t entries = 0;
  std::uint64_t entry_bytes = 0;
  std::uint64_t total_bytes = 0;
};
// The launcher bundle's limits: 30000 entries, 256 MiB each, 512 MiB in all.
inline constexpr ExtractLimits kLauncherLimits{30'000, 268'435'456, 536'870'912};

// True when `bundle` (not followed if a link) is a directory whose
// executable (patchcore::bundle_executable) holds exactly this build's own architecture
// (a launcher installs only what it could run itself), whose
// Info.plist names `identifier`, and whose code signature holds.
[[nodiscard]] bool valid_identity(const std::filesystem::path& bundle, std::string_view executable,
                                  std::string_view identifier);

// valid_identity for the launcher, plus its icon as a regular file, an
// executable main program and "KelLauncher" as the plist's executable name.
[[nodiscard]] bool valid_launcher(const std::filesystem::path& bundle);

// Checks `package` against its digest file ("x.zip" -> "x.zip.sha256": 64 hex
// digits of either case as the first token). Failures are the user texts.
[[nodiscard]] std::expected<void, std::string> checksum(const std::filesystem::path& package);

// Unpacks `package` into `destination` when every entry lies inside the one
// folder `bundle_name` (no links, no case-insensitive twins, no unsafe names)
// and the limits hold; all entries are checked before anything is written.
[[nodiscard]] std::expected<void, std::string> extract_root(const std::filesystem::path& package,
                                                            const std::filesystem::path& destination,
                                                            std::string_view bundle_name,
                                                            const ExtractLimits& limits = kLauncherLimits);

// Swaps two directory entries atomically; the platform's exchange, or a
// stand-in a test gives to replace().
using Exchanger =
    std::function<std::expected<void, patchcore::IoError>(const std::filesystem::path&, const std::filesystem::path&)>;

// platform::exchange: both names swapped in one step on one volume.
[[nodiscard]] std::expected<void, patchcore::IoError> exchange(const std::filesystem::path& a,
                                                               const std::filesystem::path& b);

// Puts the bundle at `next` in place of `current`, keeping the old one at
// `previous`, and keeps it only when `check` accepts it; otherwise the old
// bundle returns to `current` and the refused one to `next`. Every failure
// leaves the old bundle in place or names where it is.
[[nodiscard]] std::expected<void, std::string> replace(const std::filesystem::path& current,
                                                       const std::filesystem::path& next,
                                                       const std::filesystem::path& previous,
                                                       const std::function<bool(const std::filesystem::path&)>& check,
                                                       const Exchanger& swap = exchange);

}  // namespace kel::install
