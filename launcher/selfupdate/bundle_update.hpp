#pragma once
// The launcher's update of its own bundle, before any window exists: read the
// signed launcher index from the feed, download and check the package, swap it
// in with the bundle installation's safe exchange, record what was installed,
// and replace the process with the new launcher, restoring the previous bundle
// when any step after the swap fails. Runs on the main thread; every failure
// is a user-facing text.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/selfupdate/install.hpp"
#include "launcher/selfupdate/feed.hpp"
#include "launcher/shell/startup.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/remote/agent.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/user_agent.hpp"

namespace kel::bundle_update {

namespace fs = std::filesystem;

// Files beside the launcher bundle.
inline constexpr std::string_view kReleaseRecord = ".kel-launcher-release.json";
inline constexpr std::string_view kInstalledRecord = ".kel-launcher-installed.json";
inline constexpr std::string_view kDownloadPrefix = ".kel-launcher-download-";
inline constexpr std::string_view kRepairPrefix = ".kel-launcher-repair-";
inline constexpr std::string_view kUserAgent = patchcore::kLauncherFeedUserAgent;

// The fingerprint of an installed launcher: the package digest it came from and
// the digests of its executable and its signature listing (lower-case hex).
struct Installed {
  std::string package;
  std::string executable;
  std::string resources;

  bool operator==(const Installed&) const = default;
  // Unknown members are ignored.
  static patchcore::json::Decoded<Installed> from_json(const patchcore::json::Value& v);
  // {"package", "executable", "resources"} in this order.
  std::string dump() const;
};

// A new bundle swapped in and not yet running: it holds the install lock until
// the process is replaced (activate) or the old bundle is back (restore).
class AppliedLauncher {
 public:
  AppliedLauncher(fs::path installed, fs::path previous, install::InstallLock lock, fs::path work_dir)
      : installed_(std::move(installed)),
        previous_(std::move(previous)),
        lock_(std::move(lock)),
        work_dir_(std::move(work_dir)) {}

  const fs::path& installed() const { return installed_; }
  const fs::path& previous() const { return previous_; }
  const fs::path& work_dir() const { return work_dir_; }

  // Tells standard error where the previous copy is, then replaces the process
  // with the installed bundle's executable and `args`. Returns only when that
  // failed, with restore()'s text.
  std::string activate(const std::vector<std::string>& args);
  // Puts the previous bundle back when it is intact and releases the lock;
  // returns `reason` with what became of the previous copy.
  std::string restore(const std::string& reason);

 private:
  fs::path installed_;
  fs::path previous_;
  std::optional<install::InstallLock> lock_;
  fs::path work_dir_;
};

// Nothing to do (empty), an applied update, or an error text.
using Outcome = std::expected<std::optional<AppliedLauncher>, std::string>;
// The step an apply runs after every check and just before the swap.
using CommitStep = std::function<std::expected<void, std::string>()>;

// Opens the signed index with `key` and checks the launcher artifact rule.
[[nodiscard]] std::expected<patchcore::NativeRelease, std::string> decode(std::string_view bytes,
                                                                          const patchcore::VerifyingKey& key);
// The accepted index recorded at `record`, or nothing when there is none.
[[nodiscard]] std::expected<std::optional<patchcore::NativeRelease>, std::string> accepted(
    const fs::path& record, const patchcore::VerifyingKey& key);
// Success when `next` may follow the index accepted at `record` (or none is).
[[nodiscard]] std::expected<void, std::string> check_revision(const fs::path& record,
                                                              const patchcore::NativeRelease& next,
                                                              const patchcore::VerifyingKey& key);
// The fingerprint of `bundle` as installed from a package with `package_digest`.
[[nodiscard]] std::expected<Installed, std::string> fingerprint(const fs::path& bundle,
                                                                std::string_view package_digest);
// True when the installed record matches a fresh fingerprint of the intact `bundle`.
[[nodiscard]] bool current(const fs::path& bundle, std::string_view package_digest);

// Reads the index from `feed`, and when it is newer than the accepted one (or the
// bundle is not the one recorded) downloads and applies its package.
[[nodiscard]] Outcome prepare_with_agent(const fs::path& bundle, std::string_view feed,
                                         const patchcore::VerifyingKey& key, const launcher_feed::Sink& sink,
                                         const patchcore::HttpAgent& agent);
// prepare_with_agent through an agent of its own: 10 s per request from start to
// the end of the body, 3 s to connect, statuses from 400 up as failures.
[[nodiscard]] Outcome automatic(const fs::path& bundle, std::string_view feed, const patchcore::VerifyingKey& key,
                                const launcher_feed::Sink& sink);

// Installs the package at `package` (with its ".sha256" beside it) over `bundle`,
// running `commit` right before the swap.
[[nodiscard]] std::expected<AppliedLauncher, std::string> apply_checked(const fs::path& bundle,
                                                                        const fs::path& package,
                                                                        const CommitStep& commit);
[[nodiscard]] std::expected<AppliedLauncher, std::string> apply(const fs::path& bundle, const fs::path& package);

// Whether another launcher process runs from `bundle`.
[[nodiscard]] std::expected<bool, std::string> other_launcher_running(const fs::path& bundle);


// The start-up stretch of main between the single-instance lock and the web
// engine check: the automatic update, the explicit feed or package, and the
// start-up check. Returns the exit code when the process must end now; returns
// nothing when the start goes on. A successful update never returns.
std::optional<int> run_at_startup(const Options& options, std::span<const std::string> args,
                                  InstanceLock& instance_lock);

}  // namespace kel::bundle_update
