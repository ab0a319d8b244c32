#pragma once
// Where the launcher finds things: the install directory (the folder holding the
// launcher's bundle and the game's "VYN.app"), the game bundle inside it, and the
// per-user profile directory that holds the game data, the lock and the log.

#include <filesystem>

namespace kel::dirs {

// The install directory stored by the window's set-up, or, before that, the
// folder holding the running launcher's own ".app" bundle (the executable's
// folder outside a bundle; the current directory when the executable's path
// cannot be read). Any thread.
std::filesystem::path install_dir();

// Stores the install directory for the rest of the process. Only the first call
// has an effect; later ones are ignored. Any thread.
void set_install_dir(const std::filesystem::path& dir);

// The profile directory: $KEL_MAC_PROFILE, else $HOME joined with
// "Library/Application Support/VYN/Client", else the same below the system's
// temporary directory. An empty variable counts as unset.
std::filesystem::path profile_dir();

// The game bundle: `install_dir` itself when it is named "VYN.app", otherwise
// `install_dir` / "VYN.app".
std::filesystem::path bundle(const std::filesystem::path& install_dir);

// The nearest ancestor of `exe` whose extension is ".app", if any.
std::filesystem::path enclosing_app_bundle(const std::filesystem::path& exe);

// The running executable's path; empty when it cannot be read.
std::filesystem::path current_exe();

}  // namespace kel::dirs
