#include "launcher/services.hpp"

#include <utility>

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

}  // namespace kel
