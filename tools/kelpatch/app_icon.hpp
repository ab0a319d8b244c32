#pragma once
// The launcher's application icon, drawn by code: a dark rounded square with
// the gold "K" of Kel, written as PNG images inside an Apple icon file.

#include <cstdint>
#include <string>

namespace kelpatch {

// A `size` x `size` RGBA PNG of the icon.
std::string icon_png(std::uint32_t size);

// "AppIcon.icns": the icon at 128, 256 and 512 pixels ("ic07", "ic08", "ic09").
std::string app_icon_icns();

}  // namespace kelpatch
