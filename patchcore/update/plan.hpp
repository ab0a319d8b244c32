#pragma once
// Update planning: what the server offers, what is installed, and whether to
// apply a chain of patch packages or bring files up to date one by one.

#include <string_view>

namespace patchcore {

// True for the engine's own bookkeeping: "version.ini" and everything under
// "launcher_cache" (ASCII case ignored). The engine never downloads, moves,
// deletes or verifies these paths, whatever a document says.
bool engine_owned(std::string_view rel_path);

}  // namespace patchcore
