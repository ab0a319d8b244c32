/*
 * Joins the launcher's name and its configured version into one text.
 */
#include "patchcore/user_agent.hpp"

#include "kel/build_config.hpp"

namespace patchcore {

std::string launcher_user_agent() { return std::string("KelLauncher/") + kel::build::kLauncherVersion; }

}  // namespace patchcore
