#pragma once
// The launcher's own preferences, kept in "launcher_settings.ini" in the game
// data directory (a file the patch process never touches): what to do with the
// window when the game starts, and a download speed limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "patchcore/error.hpp"
#include "patchcore/json.hpp"

namespace kel::prefs {

using patchcore::IoError;
namespace json = patchcore::json;

inline constexpr std::string_view kPrefsFileName = "launcher_settings.ini";
// The highest download limit in KB/s (1024 bytes per second each).
inline constexpr std::uint32_t kMaxKbps = 1'000'000;

// What the launcher does with its window once it has started the game.
class OnPlay {
 public:
  enum Value : std::uint8_t {
    Minimize,  // minimize, and bring the window back when the game exits
    Close,     // close the launcher
    KeepOpen,  // leave the window as it is
  };

  constexpr OnPlay(Value value = Minimize) : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }         // NOLINT(google-explicit-constructor)

  // "minimize", "close" or "keep_open" in any ASCII case; anything else gives nothing.
  static std::optional<OnPlay> parse(std::string_view text);
  // The text name: "minimize", "close" or "keep_open".
  std::string_view as_str() const;

 private:
  Value value_;
};

struct Prefs {
  OnPlay on_play = OnPlay::Minimize;
  // Download limit in KB/s, 1 to kMaxKbps; nothing means no limit.
  std::optional<std::uint32_t> max_kbps;

  bool operator==(const Prefs&) const = default;

  // {"on_play": "minimize", "max_kbps": 2048 or null}, as the page reads it.
  nlohmann::ordered_json to_json() const;
};

// Reads the preferences of game_dir. Never fails: a missing or unreadable file
// gives the defaults, and each bad line or value falls back on its own.
Prefs load(const std::filesystem::path& game_dir);

// Writes the file atomically (a read-only file is replaced too).
[[nodiscard]] std::expected<void, IoError> save(const std::filesystem::path& game_dir, const Prefs& prefs);

// Validates what the page sends. Never fails: an unknown "on_play" means
// minimize; a negative, missing or non-numeric "max_kbps" means no limit.
Prefs from_json(const json::Value& value);

}  // namespace kel::prefs
