/*
 * Builds the cache folder's path from kCacheDirName and holds rule text in the syntax
 * IgnoreRules::parse reads; the text spells that folder out by hand, so a rename must change both.
 */
#include "patchcore/game_layout.hpp"

namespace patchcore {

// Only joins the two names; the folder is neither created nor checked here.
std::filesystem::path cache_dir(const std::filesystem::path& game_dir) { return game_dir / kCacheDirName; }

// A leading "/" ties a rule to the game folder's root, while "*.log" matches a name at any depth.
// Patterns must cover the whole name, case included: "*.log" misses "launcher.log.1", hence its
// own line.
const std::string_view kBuiltinIgnoreRules = R"(# The player's own files
/.gitignore
/Config.bin
/client_settings.ini
/vyn_login.ini
/vyn_charsel.ini
/friend_ui.ini
/bot_reconnect.ini
/bot_city.ini
/bot_route.txt
/bot_path.txt
/bot_heartbeat.txt
/restart_ticket.bin

# The launcher's own files
/launcher_settings.ini
/launcher_cache/

# Diagnostics written by the game
/crashes/
/ScreenShot/
/crash_report.txt
*.log
/launcher.log.1
/RenderStateLog.txt
/SamplerStateLog.txt
/TextureStageStateLog.txt

# Files produced by the patch tools and the launcher
/version.ini
/KelLauncher.exe.old
/KelLauncher.exe.old.*
/KelLauncher.exe.new

# Half-finished writes
*.tmp
*.part

# Development leftovers
*.pdb
*.ilk
*.iobj
*.ipdb
*.exp
*.lib
*.bak
*.bak-*
*.orig
/VYN.exe.pre-*
/VYN_*.exe
/serverlist editor.exe
/ui-edit/

# Leftovers of an old launcher and an old anti-cheat that nothing uses
/VYNLauncher*
/TVYNLauncher*
/TMPVYNLauncher*
/TMPTVYNLauncher*
/vyn_launcher.py
/vyn_launcher.ini
/msvcp140d.dll
/vcruntime140d.dll
/ucrtbased.dll
desktop.ini
Thumbs.db
/jlock101.sys
/jlock101.vxd
/jlock102.sys
/jlock102.vxd
/JProtectDll.dll
/JPGLib.dll
/DotNetZip.dll
/Launcher.bmp
/mimetype
/settings.txt

# On macOS the Windows executables and libraries are never patched
*.exe
*.dll
/dxvk.conf
/COMO_JOGAR.txt
)";

}  // namespace patchcore
