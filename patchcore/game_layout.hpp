#pragma once
// The game folder's fixed names, in one place: the engine that keeps the
// folder, the launcher that starts the game from it and the operator tool all
// spell them from here.

#include <filesystem>
#include <string_view>

#include "patchcore/bundle_layout.hpp"
#include "patchcore/joined_path.hpp"

namespace patchcore {

// The engine's working folder inside the game directory; it owns and clears it.
inline constexpr std::string_view kCacheDirName = "launcher_cache";
// The installed release's record, written last by every update.
inline constexpr std::string_view kVersionIniName = "version.ini";
// The game's application bundle, and the name its process runs under.
inline constexpr std::string_view kGameBundleName = "VYN.app";
inline constexpr std::string_view kGameProcessName = "VYN";
// The game's executable inside its bundle, and seen from the bundle's folder
// (a release that ships the bundle in the game folder holds it there).
inline constexpr std::string_view kGameExeInBundle = kJoinedPath<kBundleExeDir, kGameProcessName>;
inline constexpr std::string_view kGameExeInFolder = kJoinedPath<kGameBundleName, kGameExeInBundle>;
// The launcher's own executable when a release ships it in the game folder, and
// the name the running one is moved to while a new one takes its place.
inline constexpr std::string_view kLauncherExeName = "KelLauncher.exe";
inline constexpr std::string_view kOldLauncherExeName = "KelLauncher.exe.old";

// Below the cache folder: the news files, the page's feed folder, the patch
// notes list and the note the executable swap leaves for the next start.
inline constexpr std::string_view kNewsCacheDirName = "news";
inline constexpr std::string_view kFeedDirName = "feed";
inline constexpr std::string_view kNotesCacheName = "notes.json";
inline constexpr std::string_view kVerifyNoteName = "last_verify.txt";
// Below the cache folder: the verified copy of the newest manifest, which lets
// a start with nothing new skip downloading it.
inline constexpr std::string_view kKeptDocumentsDirName = "documents";

// game_dir / kCacheDirName.
std::filesystem::path cache_dir(const std::filesystem::path& game_dir);

// The launcher's built-in rule text: the player's files, the launcher's working
// files and leftovers that the engine must never touch.
extern const std::string_view kBuiltinIgnoreRules;

}  // namespace patchcore
