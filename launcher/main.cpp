// KelLauncher: the command line, one launcher per user, the web engine check,
// then the window and its loop.

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/selfupdate/bundle_update.hpp"
#include "launcher/platform/toolkit.hpp"
#include "launcher/shell/run.hpp"
#include "launcher/services.hpp"
#include "launcher/shell/startup.hpp"

int main(int argc, char** argv) {
  kel::Options options = kel::parse_options(argc, argv);

  // Held until the process ends, whichever way it ends.
  kel::InstanceLock lock = kel::InstanceLock::acquire();
  if (!lock) return 0;  // another launcher runs and was asked to come to the front

  // Before any window exists the launcher may replace its own bundle: the start
  // goes on, the process is replaced by the new launcher, or it ends here.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = kel::bundle_update::run_at_startup(options, args, lock)) return *code;

  if (!kel::platform::web_engine_version()) {
    kel::error_box(std::string(kel::kWebEngineFailedText));
    return 1;
  }

  return kel::run(std::move(options), lock, kel::make_services);
}
