#pragma once
// The game client's own options: the binary "Config.bin" and the text file
// "client_settings.ini" in the game data directory, read into one record, shown
// to the page as JSON and written back without disturbing bytes we do not own.
// Every function takes the game data directory and keeps no state between calls.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "patchcore/error.hpp"
#include "patchcore/json.hpp"

namespace kel::game_settings {

using patchcore::IoError;
namespace json = patchcore::json;

inline constexpr std::string_view kConfigBinName = "Config.bin";
inline constexpr std::string_view kClientIniName = "client_settings.ini";

// How the game shows its window; the JSON names are "fullscreen", "window", "borderless".
enum class DisplayMode : std::uint8_t { Fullscreen, Window, Borderless };

std::string_view display_mode_name(DisplayMode mode);

struct Resolution {
  int width;
  int height;
};

// The client's resolution list, addressed by a 1-based index. The order is the
// client's own and is not sorted (1366x768 comes after 1600x1080).
inline constexpr std::array<Resolution, 19> kResolutions = {{
    {640, 480},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},  {1280, 960},  {1280, 1024},
    {1440, 900},  {1600, 900},  {1600, 1024}, {1600, 1080}, {1366, 768},  {1680, 1050}, {1920, 1080},
    {1920, 1200}, {2560, 1080}, {2560, 1440}, {3440, 1440}, {3840, 2160},
}};

// The game options as the launcher edits them; every value is already valid.
struct SettingsData {
  std::int32_t res_index = 7;  // 1-19 into kResolutions
  DisplayMode display_mode = DisplayMode::Window;
  std::int32_t sfx_volume = 50;    // 0-100
  std::int32_t music_volume = 50;  // 0-100
  std::int32_t brightness = 57;    // 0-100
  bool hardware_cursor = true;     // false: the game draws its own cursor
  bool camera_rotation = false;    // inverted rotation
  bool camera_lock = false;
  bool dxt_textures = true;
  std::int32_t key_type = 0;       // 0 standard, 1 alternative keys
  std::int32_t view_distance = 1;  // 0 short, 1 normal, 2 long
  bool hide_scenery = false;
  bool hide_effects = false;
  bool hide_skill_effects = false;
  bool show_fps = false;
  std::int32_t ui_scale_percent = 100;  // 75-200 in steps of 5

  bool operator==(const SettingsData&) const = default;
};

// Why a save failed: the existing "Config.bin" could not be read (then nothing
// was written), or writing one of the two files failed.
class SaveError {
 public:
  enum class Kind : std::uint8_t { ConfigUnreadable, WriteFailed };

  static SaveError config_unreadable(IoError error) { return {Kind::ConfigUnreadable, std::move(error)}; }
  static SaveError write_failed(IoError error) { return {Kind::WriteFailed, std::move(error)}; }

  Kind kind() const { return kind_; }
  // The operating-system error behind the failure.
  const IoError& error() const { return error_; }

 private:
  SaveError(Kind kind, IoError error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  IoError error_;
};

// Reads both files. Fails only when "Config.bin" exists but cannot be read (for
// example while the running client holds it); a missing file and a missing or
// unreadable "client_settings.ini" give defaults.
[[nodiscard]] std::expected<SettingsData, IoError> try_load(const std::filesystem::path& game_dir);

// The record as the page's options dialog receives it, members in field order,
// then the resolution list ("resolutions": [{"index": 1, "label": "640x480"}, ...]).
nlohmann::ordered_json to_dto(const SettingsData& settings);

// Validates what the page sends back. Never fails: each missing or malformed
// member takes its default, numbers are rounded half away from zero and clamped.
SettingsData from_json(const json::Value& value);

// Whether what the page sent can be saved as it means it: an object whose
// known members have their types (numbers, booleans, the display mode's
// text); missing and unknown members are fine. Otherwise the name of the first
// member that is not, or "settings" for a value that is no object at all.
std::optional<std::string> mistyped_member(const json::Value& value);

// Writes "Config.bin" (keeping every byte it does not own) and then
// "client_settings.ini", each atomically. Both writes are attempted; the first
// failure is returned.
[[nodiscard]] std::expected<void, SaveError> save(const std::filesystem::path& game_dir, const SettingsData& settings);

// The bytes of game_dir/"Config.bin"; a missing file reads as empty.
[[nodiscard]] std::expected<std::string, IoError> read_config_bin(const std::filesystem::path& game_dir);

// The ini file's boolean: "1", "yes", "sim", "true" and "0", "no", "nao",
// "false" in any ASCII case; any other text gives `fallback`.
bool parse_bool(std::string_view text, bool fallback);

// Reads an integer the way C's atoi family does: leading white space, an
// optional sign, at least one digit, anything after the digits ignored. The
// result saturates to the 32-bit range; no digits gives nothing.
std::optional<std::int32_t> parse_c_int(std::string_view text);

}  // namespace kel::game_settings
