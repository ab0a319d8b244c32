#pragma once
// What `kelpatch update` and `kelpatch verify` share: their options, the engine
// context built from them, and the progress display.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patchcore/ignore.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/update/context.hpp"
#include "tools/kelpatch/command.hpp"

namespace kelpatch {

// The value options both commands accept.
extern const std::set<std::string> kEngineOptions;

// Whether a command creates the game directory it is given.
enum class GameDirUse { Created, ReadOnly };
// The option lines of their usage texts.
std::string engine_options_usage(GameDirUse use);

// Everything one engine run needs, loaded from the command line.
struct EngineSetup {
  std::filesystem::path game_dir;
  std::shared_ptr<patchcore::Remote> remote;
  patchcore::VerifyingKey key;
  patchcore::IgnoreRules ignore;
  std::optional<std::string> game_process;
};

// Reads the options and creates the game directory unless `create_game_dir`
// is false; a message for the user on failure.
std::expected<EngineSetup, std::string> load_engine_setup(const Args& args, bool create_game_dir = true);

// Shows engine progress: a redrawn line with phase, amounts, speed and time
// left on a terminal, plain lines at phase changes (and every few seconds while
// downloading) otherwise. Both go to standard error.
class ProgressPrinter {
 public:
  // Kept: every phase's last line stays. Transient: the terminal line is
  // erased when a phase ends and nothing is printed off a terminal, for a
  // command whose output is its report alone.
  enum class Lines { Kept, Transient };

  explicit ProgressPrinter(bool terminal, Lines lines = Lines::Kept)
      : terminal_(terminal), transient_(lines == Lines::Transient) {}
  ~ProgressPrinter() { end_line(); }
  void operator()(const patchcore::Progress& progress);
  void end_line();

 private:
  void phase(const char* name);
  void show(std::string line, bool plain_now);

  bool terminal_;
  bool transient_;
  std::string phase_;
  std::chrono::steady_clock::time_point phase_start_{};
  std::chrono::steady_clock::time_point last_draw_{};
  bool line_open_ = false;
  std::string last_line_;
};

// The context of one run over a loaded setup.
patchcore::UpdateContext make_context(const EngineSetup& setup, ProgressPrinter& printer);

// "instalado 1.4.2 (42)": the closing line of both commands.
std::string installed_line(const std::filesystem::path& game_dir);

}  // namespace kelpatch
