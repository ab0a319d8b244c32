// The game's and the launcher's settings files: any "Config.bin",
// "client_settings.ini" and "launcher_settings.ini" load into valid values, and
// what the page sends back is clamped the same way.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "launcher/options/prefs.hpp"
#include "launcher/options/game_settings.hpp"

namespace {

// Aborts on the first value out of range. `res_index` counts from 1, so 0 fails and the size of
// `kResolutions` itself passes; a UI scale of 80 passes, 77 fails the step of 5.
void check(const kel::game_settings::SettingsData& s) {
  auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  if (!in(s.res_index, 1, static_cast<std::int32_t>(kel::game_settings::kResolutions.size())) ||
      !in(s.sfx_volume, 0, 100) || !in(s.music_volume, 0, 100) || !in(s.brightness, 0, 100) ||
      !in(s.key_type, 0, 1) || !in(s.view_distance, 0, 2) || !in(s.ui_scale_percent, 75, 200) ||
      s.ui_scale_percent % 5 != 0) {
    std::abort();
  }
}

void check(const kel::prefs::Prefs& p) {
  // No limit at all is valid; a limit that is present must lie in 1 to `kMaxKbps`, so 0 may not
  // stand for "unlimited".
  if (p.max_kbps && (*p.max_kbps == 0 || *p.max_kbps > kel::prefs::kMaxKbps)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kel::fuzz::as_text(data, size);
  auto parts = kel::fuzz::split(input, '\0', 3);
  // `split` returns one to three parts; padding with empty views keeps the indexing below in
  // bounds, and a missing part becomes an empty file.
  parts.resize(3);
  const auto& dir = kel::fuzz::scratch();
  kel::fuzz::write(dir / std::string(kel::game_settings::kConfigBinName), parts[0]);
  kel::fuzz::write(dir / std::string(kel::game_settings::kClientIniName), parts[1]);
  kel::fuzz::write(dir / std::string(kel::prefs::kPrefsFileName), parts[2]);
  if (auto loaded = kel::game_settings::try_load(dir)) check(*loaded);
  check(kel::prefs::load(dir));
  // The whole input is read again as JSON, independent of the three-way cut above.
  if (auto value = patchcore::json::parse(input)) {
    check(kel::game_settings::from_json(*value));
    check(kel::prefs::from_json(*value));
  }
  (void)kel::game_settings::parse_c_int(input);
  (void)kel::game_settings::parse_bool(input, true);
  return 0;
}
