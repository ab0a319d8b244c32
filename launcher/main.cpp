// KelLauncher: the command line, one launcher per user, the web engine check,
// then the window and its loop.

#include <cstdlib>
#include <string>

#include "launcher/platform/toolkit.hpp"
#include "launcher/run.hpp"
#include "launcher/startup.hpp"

int main(int argc, char** argv) {
  kel::Options options = kel::parse_options(argc, argv);

  // Held until the process ends, whichever way it ends.
  patchcore::FileLock lock = kel::SingleInstance::acquire();
  if (!lock) return 0;  // another launcher runs and was asked to come to the front

  // The launcher's self-update at start-up runs here, before any window exists:
  // it returns (the start goes on), replaces the process, or exits with its own code.

  if (!kel::platform::web_engine_version()) {
    kel::error_box(std::string(kel::kWebEngineFailedText));
    return 1;
  }

  return kel::run(std::move(options), lock.fd());
}
