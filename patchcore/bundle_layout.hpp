#pragma once
// Where an application bundle keeps its parts, and the fixed names of the
// launcher's own bundle: the launcher that checks and installs a bundle and
// kelpatch that assembles one spell them from here.

#include <filesystem>
#include <string_view>

namespace patchcore {

// Below a bundle: the folder of its executables and its property list.
inline constexpr std::string_view kBundleExeDir = "Contents/MacOS";
inline constexpr std::string_view kBundleInfoPlist = "Contents/Info.plist";

// The launcher's bundle: its folder name, its executable's name (also its
// Info.plist's CFBundleExecutable), its identifier and its icon.
inline constexpr std::string_view kLauncherBundleName = "Kel Launcher.app";
inline constexpr std::string_view kLauncherExecutable = "KelLauncher";
inline constexpr std::string_view kLauncherIdentifier = "org.kel.launcher";
inline constexpr std::string_view kLauncherIcon = "Contents/Resources/AppIcon.icns";

// bundle / kBundleExeDir / executable.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle, std::string_view executable);

// The launcher's executable inside `bundle`.
std::filesystem::path launcher_executable(const std::filesystem::path& bundle);

}  // namespace patchcore
