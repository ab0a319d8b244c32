/*
 * Builds paths inside a bundle by joining text alone; the disk is not consulted, so the file may
 * not exist.
 */
#include "patchcore/bundle_layout.hpp"

namespace patchcore {

std::filesystem::path bundle_executable(const std::filesystem::path& bundle, std::string_view executable) {
  return bundle / kBundleExeDir / executable;
}

std::filesystem::path launcher_executable(const std::filesystem::path& bundle) {
  return bundle_executable(bundle, kLauncherExecutable);
}

}  // namespace patchcore
