/*
 * Works out the launcher's directories from the environment, the running executable's path and one
 * stored value. The install directory sits in a mutex-guarded cell that the first
 * set_install_dir() fills; until then each install_dir() call derives the answer again and stores
 * nothing. install_dir() and profile_dir() answer a failed lookup with a fallback path instead of
 * an error.
 */
#include "launcher/shell/dirs.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

namespace kel::dirs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProfileRelPath = "Library/Application Support/VYN/Client";
constexpr const char* kGameBundleName = "VYN.app";

struct InstallDirCell {
  std::mutex mutex;
  std::optional<fs::path> dir;
};

InstallDirCell& install_dir_cell() {
  static InstallDirCell cell;
  return cell;
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

fs::path derived_install_dir() {
  fs::path exe = current_exe();
  if (exe.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
  }
  fs::path app = enclosing_app_bundle(exe);
  if (!app.empty()) return app.parent_path();
  return exe.parent_path();
}

}  // namespace

fs::path current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path enclosing_app_bundle(const fs::path& exe) {
  // The root has no relative path, so the walk ends there instead of repeating "/" as its own
  // parent. "/A/K.app/Contents/MacOS/k" climbs to "/A/K.app", which makes "/A" the derived install
  // directory.
  for (fs::path p = exe; !p.empty() && p.has_relative_path(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
  }
  return {};
}

fs::path install_dir() {
  InstallDirCell& cell = install_dir_cell();
  {
    std::lock_guard lock(cell.mutex);
    if (cell.dir) return *cell.dir;
  }
  return derived_install_dir();
}

void set_install_dir(const fs::path& dir) {
  InstallDirCell& cell = install_dir_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.dir) cell.dir = dir;
}

fs::path profile_dir() {
  if (const char* profile = non_empty_env("KEL_MAC_PROFILE")) return profile;
  if (const char* home = non_empty_env("HOME")) return fs::path(home) / kProfileRelPath;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / kProfileRelPath;
}

// Compares names only and does not look at the disk. "/x/" gives "/x/VYN.app".
fs::path bundle(const fs::path& install_dir) {
  // "/x/VYN.app/" names the bundle as well as "/x/VYN.app".
  fs::path dir = install_dir.has_filename() || !install_dir.has_relative_path() ? install_dir : install_dir.parent_path();
  if (dir.filename() == kGameBundleName) return dir;
  return install_dir / kGameBundleName;
}

}  // namespace kel::dirs
