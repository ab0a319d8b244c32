#include "launcher/services.hpp"

#include <iostream>
#include <string>
#include <utility>

#include "kel/build_config.hpp"
#include "kel/build_id.hpp"

#include "launcher/platform/toolkit.hpp"
#include "launcher/selfupdate/bundle_update.hpp"
#include "launcher/shell/dirs.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/shell/run.hpp"
#include "launcher/shell/startup.hpp"
#include "launcher/update/progress.hpp"
#include "patchcore/text.hpp"

namespace kel {

bool offer_to_options(OptionsHandler handler, const Command& command, const std::filesystem::path& profile_dir,
                      const options::GameRunningQuery& game_running, Host& host) {
  auto events = handler(command, profile_dir, game_running);
  if (!events) return false;
  for (const Event& event : *events) host.deliver(event);
  return true;
}

std::unique_ptr<Services> make_services(ServiceSetup setup) {
  return setup.cli.demo ? start_demo(std::move(setup)) : start_live(std::move(setup));
}

int launcher_main(int argc, char** argv, const ServicesFactory& make) {
  Options options = parse_options(argc, argv);
  // Answered on the terminal before anything else: no lock, no window, no
  // display needed.
  if (options.help) {
    std::cout << help_text(dirs::profile_dir(), patchcore::trim(build::kDefaultBaseUrl)) << std::flush;
    return 0;
  }
  if (options.version) {
    std::cout << "Kel Launcher " << build::kVersionText << "\n" << std::flush;
    return 0;
  }

  // Held until the process ends, whichever way it ends.
  InstanceLock lock = InstanceLock::acquire();
  if (!lock) return 0;  // another launcher runs and was asked to come to the front

  // Before any window exists the launcher may replace its own bundle: the start
  // goes on, the process is replaced by the new launcher, or it ends here.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = bundle_update::run_at_startup(options, args, lock)) return *code;

  if (!platform::web_engine_version()) {
    Log(dirs::profile_dir()).line("inicio interrompido: " + std::string(kWebEngineFailedText));
    error_box(std::string(kWebEngineFailedText));
    return 1;
  }

  // The page's first state and its browser demo say what the update flow says.
  PhaseTexts phase_texts = {{Phase::Checking, update::kCheckingText},
                            {Phase::Ready, update::kReadyText},
                            {Phase::Paused, update::kPausedText}};
  return run(std::move(options), lock, make, std::move(phase_texts));
}

}  // namespace kel
