/*
 * Converts the game's options between one SettingsData record and three outside forms: 16-bit
 * words in a binary file, key=value lines in a text file, and JSON for the page. try_load lays
 * both files over the defaults, and save patches the binary file's current bytes while writing the
 * text file anew. The same range helpers serve reading, JSON input and writing, so a value is
 * corrected whichever way it arrives. from_json silently replaces what it cannot use, so a caller
 * that wants to refuse mistyped input has to ask mistyped_member first.
 */
#include "launcher/options/game_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace kel::game_settings {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Both files are a few dozen bytes; anything far larger is not the client's file.
constexpr std::size_t kMaxConfigBinBytes = 1 << 20;
constexpr std::size_t kMaxClientIniBytes = 1 << 20;

// Offsets of the little-endian 16-bit words of "Config.bin" the launcher owns.
// A word is read only when the file reaches past its end.
constexpr std::size_t kResOffset = 2;
constexpr std::size_t kSfxOffset = 6;
constexpr std::size_t kMusicOffset = 8;
constexpr std::size_t kBrightnessOffset = 12;
constexpr std::size_t kCursorOffset = 14;
constexpr std::size_t kDisplayOffset = 18;
constexpr std::size_t kRotationOffset = 22;
constexpr std::size_t kDxtOffset = 24;
constexpr std::size_t kKeyTypeOffset = 26;

// A new "Config.bin" as the client itself would create it; the words the
// launcher does not interpret (offsets 0, 4, 10, 16, 20, 28) keep these values.
constexpr std::array<std::int16_t, 15> kTemplateWords = {7000, 7, 2, 50, 50, -1, 57, 2, 1, 1, 1, 0, 0, 0, 1};

// On reading, any word other than 1 counts as the hardware cursor; on writing, that choice is
// stored as 2.
constexpr std::int16_t kCursorDrawnByGame = 1;
constexpr std::int16_t kCursorHardware = 2;

constexpr std::string_view kClientIniComment =
    "# Opcoes extras do cliente (painel Opcoes no jogo). O resto fica no Config.bin.";

// The caller must make sure that offset + 1 lies inside `bytes`. Going through unsigned char stops
// a byte of 0x80 or more from being sign-extended into the other half. The bytes 58 1B give
// 0x1B58, which is 7000.
std::int16_t word_at(std::string_view bytes, std::size_t offset) {
  auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]));
  auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset + 1]));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// Keeps the low 16 bits, so -1 is stored as FF FF. The buffer must already reach offset + 2;
// nothing is grown here.
void put_word(std::string& bytes, std::size_t offset, std::int32_t value) {
  auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
  bytes[offset] = static_cast<char>(u & 0xFF);
  bytes[offset + 1] = static_cast<char>(u >> 8);
}

// An index outside the list is replaced, not clamped: both 0 and 20 give 2 (800x600). This differs
// from the record's default of 7, which stays when no index was supplied at all.
std::int32_t valid_res_index(std::int32_t index) {
  return index >= 1 && index <= static_cast<std::int32_t>(kResolutions.size()) ? index : 2;
}

std::int32_t clamp_percent(std::int32_t value) { return std::clamp(value, 0, 100); }

std::int32_t clamp_view_distance(std::int32_t value) { return std::clamp(value, 0, 2); }

// Rounds to the nearest multiple of 5 within 75-200 (98-102 give 100, 97 gives 95).
std::int32_t round_ui_scale(std::int32_t raw) {
  // Adding 2 and cutting down to a multiple of 5 rounds to the nearest: 112 becomes 114, then 110.
  // The sum is made in 64 bits so that a huge input cannot overflow.
  std::int64_t shifted = std::min<std::int64_t>(std::int64_t{raw} + 2, kI32Max);
  std::int64_t stepped = shifted / 5 * 5;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(stepped, 75, 200));
}

// Every word has a meaning: zero and negatives are full screen, 2 is borderless, and other
// positive values such as 3 are a window.
DisplayMode display_mode_from_word(std::int16_t word) {
  if (word <= 0) return DisplayMode::Fullscreen;
  if (word == 2) return DisplayMode::Borderless;
  return DisplayMode::Window;
}

// Writes one fixed word per mode, so a file that held 3 and was read as a window holds 1 after a
// save.
std::int32_t display_mode_word(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Fullscreen:
      return 0;
    case DisplayMode::Borderless:
      return 2;
    case DisplayMode::Window:
      break;
  }
  return 1;
}

void apply_config_bin(std::string_view bytes, SettingsData& s) {
  // A word the file is too short for leaves its field as it was. With 13 bytes the music volume
  // (offset 8) is read, but brightness (offset 12) needs 14 and keeps its default.
  auto word = [&](std::size_t offset) -> std::optional<std::int16_t> {
    if (bytes.size() < offset + 2) return std::nullopt;
    return word_at(bytes, offset);
  };
  if (auto w = word(kResOffset)) s.res_index = valid_res_index(*w);
  if (auto w = word(kSfxOffset)) s.sfx_volume = clamp_percent(*w);
  if (auto w = word(kMusicOffset)) s.music_volume = clamp_percent(*w);
  if (auto w = word(kBrightnessOffset)) s.brightness = clamp_percent(*w);
  if (auto w = word(kCursorOffset)) s.hardware_cursor = *w != kCursorDrawnByGame;
  if (auto w = word(kDisplayOffset)) s.display_mode = display_mode_from_word(*w);
  if (auto w = word(kRotationOffset)) s.camera_rotation = *w > 0;
  // The stored sense is inverted: 0 or less means DXT textures are on. config_bin_bytes inverts it
  // again when writing.
  if (auto w = word(kDxtOffset)) s.dxt_textures = *w < 1;
  if (auto w = word(kKeyTypeOffset)) s.key_type = *w == 1 ? 1 : 0;
}

// The client's own trimming: space, tab, CR and LF only.
std::string_view trim_ini(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

void apply_client_ini(std::string_view raw, SettingsData& s) {
  // Owns the characters that all the views below point into, so it must outlive the loop. Invalid
  // UTF-8 is replaced and does not cause the file to be rejected.
  std::string text = patchcore::utf8_lossy(raw);
  // Holds the unrounded value until the loop ends, so rounding happens once, on the last usable
  // ui_scale line.
  std::int32_t ui_scale = s.ui_scale_percent;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Without a newline the count is npos and substr takes all that is left, so an unterminated
    // last line is still read.
    std::string_view line = trim_ini(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Splits at the first '=', so any later one belongs to the value. Lines without one are
    // skipped.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_ini(line.substr(0, eq));
    std::string_view value = trim_ini(line.substr(eq + 1));
    auto is = [&](std::string_view name) { return patchcore::equals_ascii_ci(key, name); };
    if (is("view_distance")) {
      // Text without a number counts as 0 (short) here, while ui_scale below keeps the value it
      // had. When a key is repeated, the later line wins.
      s.view_distance = parse_c_int(value).value_or(0);
    } else if (is("ui_scale")) {
      ui_scale = parse_c_int(value).value_or(ui_scale);
    } else if (is("hide_scenery")) {
      s.hide_scenery = parse_bool(value, s.hide_scenery);
    } else if (is("hide_effects")) {
      s.hide_effects = parse_bool(value, s.hide_effects);
    } else if (is("hide_skill_effects")) {
      s.hide_skill_effects = parse_bool(value, s.hide_skill_effects);
    } else if (is("show_fps")) {
      s.show_fps = parse_bool(value, s.show_fps);
    } else if (is("camera_lock")) {
      s.camera_lock = parse_bool(value, s.camera_lock);
    }
  }
  // Runs even if the file named neither key; values already in range pass through unchanged.
  s.view_distance = clamp_view_distance(s.view_distance);
  s.ui_scale_percent = round_ui_scale(ui_scale);
}

// Builds the file in layers, each overwriting the one before: template, existing bytes, then the
// words the launcher owns. A 10-byte file keeps its bytes 4 and 5, for example, and gains the
// template's bytes from offset 10 on.
std::string config_bin_bytes(std::string_view current, const SettingsData& s) {
  // Takes the longer of the 30 template bytes and the existing file, so a longer file keeps its
  // tail.
  std::string bytes(std::max(kTemplateWords.size() * 2, current.size()), '\0');
  for (std::size_t i = 0; i < kTemplateWords.size(); ++i) put_word(bytes, i * 2, kTemplateWords[i]);
  // Has to stay between the template and the owned words: any earlier and the template would wipe
  // the client's values, any later and the old settings would undo the new ones.
  std::copy(current.begin(), current.end(), bytes.begin());
  put_word(bytes, kResOffset, valid_res_index(s.res_index));
  put_word(bytes, kSfxOffset, clamp_percent(s.sfx_volume));
  put_word(bytes, kMusicOffset, clamp_percent(s.music_volume));
  put_word(bytes, kBrightnessOffset, clamp_percent(s.brightness));
  put_word(bytes, kCursorOffset, s.hardware_cursor ? kCursorHardware : kCursorDrawnByGame);
  put_word(bytes, kDisplayOffset, display_mode_word(s.display_mode));
  put_word(bytes, kRotationOffset, s.camera_rotation ? 1 : 0);
  put_word(bytes, kDxtOffset, s.dxt_textures ? 0 : 1);
  put_word(bytes, kKeyTypeOffset, s.key_type == 1 ? 1 : 0);
  return bytes;
}

// Built from the record alone, so lines of the existing file that are not produced here do not
// survive a save. The keys must stay the ones apply_client_ini looks for.
std::string client_ini_text(const SettingsData& s) {
  // Both words are among those parse_bool accepts, so a saved flag reads back the same.
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  std::string text(kClientIniComment);
  text += "\nview_distance=" + std::to_string(clamp_view_distance(s.view_distance));
  text += std::string("\nhide_scenery=") + yes_no(s.hide_scenery);
  text += std::string("\nhide_effects=") + yes_no(s.hide_effects);
  text += std::string("\nhide_skill_effects=") + yes_no(s.hide_skill_effects);
  text += std::string("\nshow_fps=") + yes_no(s.show_fps);
  text += std::string("\ncamera_lock=") + yes_no(s.camera_lock);
  text += "\nui_scale=" + std::to_string(round_ui_scale(s.ui_scale_percent)) + "\n";
  return text;
}

// A JSON number rounded half away from zero and saturated to 32 bits; nothing
// for any other JSON type.
std::optional<std::int32_t> rounded_i32(const json::Value& v) {
  // Has to come before the signed test, which is also true for unsigned values; a number above the
  // signed 64-bit range would turn negative there.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI32Max) ? kI32Max : static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v.get<std::int64_t>(), kI32Min, kI32Max));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN would slip past both range comparisons below and reach the cast.
    if (std::isnan(d)) return std::nullopt;
    d = std::round(d);
    // The limits are checked before the cast because converting an out-of-range double to an
    // integer is undefined. 1e12 gives the maximum, and -2.5 has already been rounded to -3.
    if (d >= static_cast<double>(kI32Max)) return kI32Max;
    if (d <= static_cast<double>(kI32Min)) return kI32Min;
    return static_cast<std::int32_t>(d);
  }
  return std::nullopt;
}

// A value that is not an object acts as one without members, which is how from_json turns it into
// plain defaults. The pointer refers into `object` and is valid only as long as that is.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// from_json compares against these same names, so a change here must be made there too.
std::string_view display_mode_name(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Fullscreen:
      return "fullscreen";
    case DisplayMode::Borderless:
      return "borderless";
    case DisplayMode::Window:
      break;
  }
  return "window";
}

std::expected<std::string, IoError> read_config_bin(const fs::path& game_dir) {
  auto bytes = patchcore::read_file(game_dir / kConfigBinName, kMaxConfigBinBytes);
  // Only a missing file counts as empty. Other errors are passed on, because save would otherwise
  // replace a file it could not read with template values.
  if (!bytes && bytes.error().kind() == patchcore::IoKind::NotFound) return std::string();
  return bytes;
}

std::expected<SettingsData, IoError> try_load(const fs::path& game_dir) {
  std::string config = PC_TRY(read_config_bin(game_dir));
  // Starts from the defaults, which remain wherever the files supply nothing.
  SettingsData settings;
  apply_config_bin(config, settings);
  // A failed read is ignored on purpose. The two files set different fields, so neither overrides
  // the other.
  if (auto ini = patchcore::read_file(game_dir / kClientIniName, kMaxClientIniBytes)) apply_client_ini(*ini, settings);
  return settings;
}

nlohmann::ordered_json to_dto(const SettingsData& s) {
  nlohmann::ordered_json resolutions = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < kResolutions.size(); ++i) {
    // The position is the value stored in the file, so the list must not be sorted: index 12 is
    // 1366x768.
    resolutions.push_back({
        {"index", i + 1},
        {"label", std::to_string(kResolutions[i].width) + "x" + std::to_string(kResolutions[i].height)},
    });
  }
  // The names match what from_json reads, so the page can send the object back as it is;
  // "resolutions" is ignored on the way in.
  return {
      {"res_index", s.res_index},
      {"display_mode", display_mode_name(s.display_mode)},
      {"sfx_volume", s.sfx_volume},
      {"music_volume", s.music_volume},
      {"brightness", s.brightness},
      {"hardware_cursor", s.hardware_cursor},
      {"camera_rotation", s.camera_rotation},
      {"camera_lock", s.camera_lock},
      {"dxt_textures", s.dxt_textures},
      {"key_type", s.key_type},
      {"view_distance", s.view_distance},
      {"hide_scenery", s.hide_scenery},
      {"hide_effects", s.hide_effects},
      {"hide_skill_effects", s.hide_skill_effects},
      {"show_fps", s.show_fps},
      {"ui_scale_percent", s.ui_scale_percent},
      {"resolutions", std::move(resolutions)},
  };
}

std::optional<std::string> mistyped_member(const json::Value& value) {
  enum class Type { Number, Boolean, Text };
  struct Member {
    std::string_view name;
    Type type;
  };
  // Has to list every member from_json reads, as one left out would fall back to its default
  // without being reported. Only types are checked: an out-of-range number or an unknown display
  // mode name passes.
  static constexpr Member kMembers[] = {
      {"res_index", Type::Number},        {"display_mode", Type::Text},      {"sfx_volume", Type::Number},
      {"music_volume", Type::Number},     {"brightness", Type::Number},      {"hardware_cursor", Type::Boolean},
      {"camera_rotation", Type::Boolean}, {"camera_lock", Type::Boolean},    {"dxt_textures", Type::Boolean},
      {"key_type", Type::Number},         {"view_distance", Type::Number},   {"hide_scenery", Type::Boolean},
      {"hide_effects", Type::Boolean},    {"hide_skill_effects", Type::Boolean}, {"show_fps", Type::Boolean},
      {"ui_scale_percent", Type::Number},
  };
  if (!value.is_object()) return "settings";
  // The table's order, not the object's, decides which mistyped member is named.
  for (const Member& expected : kMembers) {
    const json::Value* v = member(value, expected.name);
    // Absent is fine, but a member present as null is found here and reported as mistyped.
    if (!v) continue;
    bool fits = expected.type == Type::Number    ? v->is_number()
                : expected.type == Type::Boolean ? v->is_boolean()
                                                 : v->is_string();
    if (!fits) return std::string(expected.name);
  }
  return std::nullopt;
}

SettingsData from_json(const json::Value& value) {
  // Missing and non-numeric members both come back empty, so the assignments below leave the
  // default alone.
  auto number = [&](std::string_view name) -> std::optional<std::int32_t> {
    const json::Value* v = member(value, name);
    return v ? rounded_i32(*v) : std::nullopt;
  };
  auto flag = [&](std::string_view name, bool fallback) {
    const json::Value* v = member(value, name);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
  };

  SettingsData s;
  // A missing index keeps 7, while one that is present but invalid, such as 0, becomes 2.
  if (auto n = number("res_index")) s.res_index = valid_res_index(*n);
  if (auto n = number("sfx_volume")) s.sfx_volume = clamp_percent(*n);
  if (auto n = number("music_volume")) s.music_volume = clamp_percent(*n);
  if (auto n = number("brightness")) s.brightness = clamp_percent(*n);
  if (auto n = number("key_type")) s.key_type = *n == 1 ? 1 : 0;
  if (auto n = number("view_distance")) s.view_distance = clamp_view_distance(*n);
  if (auto n = number("ui_scale_percent")) s.ui_scale_percent = round_ui_scale(*n);
  // These fallbacks repeat the defaults in SettingsData; a default changed there has to be changed
  // here as well.
  s.hardware_cursor = flag("hardware_cursor", true);
  s.dxt_textures = flag("dxt_textures", true);
  s.camera_rotation = flag("camera_rotation", false);
  s.camera_lock = flag("camera_lock", false);
  s.hide_scenery = flag("hide_scenery", false);
  s.hide_effects = flag("hide_effects", false);
  s.hide_skill_effects = flag("hide_skill_effects", false);
  s.show_fps = flag("show_fps", false);
  // "window" needs no test because it is the default, which any unknown name also keeps.
  if (const json::Value* v = member(value, "display_mode"); v && v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (name == "fullscreen") s.display_mode = DisplayMode::Fullscreen;
    if (name == "borderless") s.display_mode = DisplayMode::Borderless;
  }
  return s;
}

std::expected<void, SaveError> save(const fs::path& game_dir, const SettingsData& settings) {
  // Read again at save time, so the words the launcher does not own are those in the file now, not
  // those from when the options were loaded.
  auto current = read_config_bin(game_dir);
  if (!current) return std::unexpected(SaveError::config_unreadable(std::move(current).error()));
  // Both files are attempted: a failed Config.bin must not also lose the ini edits.
  auto config_written = patchcore::write_atomic(game_dir / kConfigBinName, config_bin_bytes(*current, settings));
  auto ini_written = patchcore::write_atomic(game_dir / kClientIniName, client_ini_text(settings));
  // If both writes failed, only this error is returned. An error here does not mean the ini file
  // is unchanged.
  if (!config_written) return std::unexpected(SaveError::write_failed(std::move(config_written).error()));
  if (!ini_written) return std::unexpected(SaveError::write_failed(std::move(ini_written).error()));
  return {};
}

// The whole text must match and nothing is trimmed here, so "yes " gives the fallback;
// apply_client_ini trims beforehand.
bool parse_bool(std::string_view text, bool fallback) {
  using patchcore::equals_ascii_ci;
  for (std::string_view yes : {"1", "yes", "sim", "true"}) {
    if (equals_ascii_ci(text, yes)) return true;
  }
  for (std::string_view no : {"0", "no", "nao", "false"}) {
    if (equals_ascii_ci(text, no)) return false;
  }
  return fallback;
}

std::optional<std::int32_t> parse_c_int(std::string_view text) {
  constexpr std::string_view kSpace = "\t\n\v\f\r ";
  std::size_t i = text.find_first_not_of(kSpace);
  if (i == std::string_view::npos) return std::nullopt;
  bool negative = false;
  // Takes one sign at most: "+-5" then has no digit at the current position and gives nothing.
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  // One more than the positive limit, so that "-2147483648" keeps its full magnitude; the final
  // clamp brings a positive 2147483648 down to 2147483647.
  constexpr std::int64_t kMagnitudeCap = std::int64_t{kI32Max} + 1;
  std::int64_t magnitude = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    // Capping at each digit keeps the product within 64 bits however long the number is.
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), kMagnitudeCap);
  }
  if (digits == 0) return std::nullopt;
  std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, kI32Min, kI32Max));
}

}  // namespace kel::game_settings
