#pragma once
// The two records through which a caller drives the engine: the context of one
// run and the progress reports it receives.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "patchcore/cancel.hpp"
#include "patchcore/error.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/ignore.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/update/resume.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

// One progress report of an engine run, always delivered on the calling thread.
struct Progress {
  struct Checking {};
  // Bytes of packages or files downloaded; `file` is the one most recently
  // advanced (empty in the first report of a batch). done <= total; total
  // grows when a file planned from chunks has to be downloaded whole.
  struct Downloading {
    std::string file;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // Files moved into the game directory.
  struct Applying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // Installed files hashed.
  struct Verifying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // The release installed at the end of a successful run.
  struct Finished {
    Version version;
    std::uint32_t cliver = 0;
  };
  std::variant<Checking, Downloading, Applying, Verifying, Finished> value;
};

// True for the engine's own bookkeeping: "version.ini" and everything under
// kCacheDirName (ASCII case ignored). The engine never downloads, moves,
// deletes or verifies these paths, whatever a document says.
bool engine_owned(std::string_view rel_path);

struct UpdatePreview;

// What a caller hands to run_update and verify_and_repair for one run. The engine
// only borrows it.
struct UpdateContext {
  // Test hook: fail with Injected right after the n-th file was moved into place
  // (0: just before the first change to the game directory).
  std::optional<std::uint64_t> fail_after;
  // With nothing installed, write single-file downloads straight into the game
  // directory instead of staging them.
  bool in_place = false;
  std::filesystem::path game_dir;
  std::shared_ptr<Remote> remote;
  const VerifyingKey& key;
  const IgnoreRules& ignore;
  // Asked before the first change to the game directory; true fails the run
  // with GameRunning.
  std::function<bool()> is_game_running;
  std::function<void(const Progress&)> progress;
  // Called just before a file is moved into the game directory; an error aborts
  // the run with that error.
  std::function<Result<void>(std::string_view rel)> before_replace;
  // Free bytes on the file system that holds the given folder; empty: asks the
  // operating system. Tests inject a small disk through it.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space = {};
  // Told what the run is about to do, right before its first download (again
  // if it falls back to a full update after staging patches).
  std::function<void(const UpdatePreview&)> planned = {};
  // The most bytes the resume area may hold of its own (tests make it small).
  std::uint64_t resume_cap = kResumeAreaCap;
  // A stop the caller may ask for while the run downloads: the run then ends
  // with Cancelled, its downloads kept in the resume area for the next run.
  // Once the run begins changing the game folder it no longer stops. Empty:
  // the run never stops early. The remote should be given the same token, so
  // its transfers stop too.
  std::shared_ptr<CancelToken> cancel = {};

  void report(Progress::Checking p) const { emit({p}); }
  void report(Progress::Downloading p) const { emit({std::move(p)}); }
  void report(Progress::Applying p) const { emit({p}); }
  void report(Progress::Verifying p) const { emit({p}); }
  void report(Progress::Finished p) const { emit({p}); }
  bool game_running() const { return is_game_running && is_game_running(); }
  // Whether a stop was asked for and stands.
  bool stop_requested() const { return cancel && cancel->requested(); }
  // The check right before the first change to the game folder: the game
  // must not run, the fail_after 0 hook, and a stop asked for before now ends
  // the run here with Cancelled; after this a stop is refused.
  [[nodiscard]] Result<void> begin_change() const;
  // Ignored by the caller's rules or owned by the engine: never touched.
  bool untouchable(std::string_view rel) const { return engine_owned(rel) || ignore.matches(rel, false); }

 private:
  void emit(Progress p) const {
    if (progress) progress(p);
  }
};

}  // namespace patchcore
