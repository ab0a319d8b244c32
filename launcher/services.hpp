#pragma once
// The composition of a run: which services stand behind the window (the live
// ones or the demo) and how the options commands reach their handler.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "launcher/options/handler.hpp"
#include "launcher/shell/host.hpp"

namespace kel {

// options::handle or its demo variant.
using OptionsHandler = std::optional<std::vector<Event>> (*)(const Command&, const std::filesystem::path&,
                                                             const options::GameRunningQuery&);

// Offers `command` to an options handler with the profile directory; delivers
// its answer and returns true when it took the command.
bool offer_to_options(OptionsHandler handler, const Command& command, const std::filesystem::path& profile_dir,
                      const options::GameRunningQuery& game_running, Host& host);

// The live services of a normal run, started in their fixed order; the first
// update job is running when this returns. Main thread.
std::unique_ptr<Services> start_live(ServiceSetup setup);

// The demo: the page played with scripted data, no server and no game. Main thread.
std::unique_ptr<Services> start_demo(ServiceSetup setup);

// The demo when the command line asks for it, else the live services. Main thread.
std::unique_ptr<Services> make_services(ServiceSetup setup);

}  // namespace kel
