#pragma once
// Messages between the page and the host. The page sends commands as one JSON
// object per message; the host answers with events that it delivers by running
// a short script in the page. The Outbox holds events back until the page has
// loaded and replays the current state after a reload. Plain data, no threads:
// the Outbox belongs to the main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "patchcore/json.hpp"

namespace kel {

// A JSON value whose object members keep the order in which they were added,
// for event payloads whose member order is part of the message.
using OrderedJson = nlohmann::ordered_json;

// The update phase shown by the page. Preparing: the game folder is being
// filled from the game application before the first update (a fresh profile).
// Paused: the player stopped the download; what arrived is kept for when it
// continues.
enum class Phase { Checking, Downloading, Applying, Verifying, Ready, Offline, Error, GameRunning, Preparing, Paused };
enum class FeedKind { News, Patch, Event, Warn };
enum class PostState { Loading, Ready, Failed };
enum class ToastKind { Info, Ok, Error };

// The texts the page and the log use: "checking", "game_running", "warn", ...
std::string_view as_str(Phase phase);
std::string_view as_str(FeedKind kind);
std::string_view as_str(PostState state);
std::string_view as_str(ToastKind kind);

// ---- Commands (page -> host) ----

namespace cmd {
struct Drag {};
struct Minimize {};
struct Close {};
struct Play {};
struct Verify {};
struct Retry {};
struct OpenUrl {
  std::string url;
};
struct OpenPost {
  std::string slug;
};
struct OpenNote {
  std::uint32_t cliver = 0;
};
struct Pause {};
struct Resume {};
struct SettingsGet {};
struct SettingsSave {
  patchcore::json::Value settings;
};
struct PrefsSave {
  patchcore::json::Value prefs;
};
}  // namespace cmd

// One command from the page: a JSON object whose "cmd" member names it.
struct Command {
  using Variant = std::variant<cmd::Drag, cmd::Minimize, cmd::Close, cmd::Play, cmd::Verify, cmd::Retry,
                               cmd::OpenUrl, cmd::OpenPost, cmd::OpenNote, cmd::SettingsGet, cmd::SettingsSave,
                               cmd::PrefsSave, cmd::Pause, cmd::Resume>;

  template <class T>
    requires std::constructible_from<Variant, T&&>
  Command(T&& value) : value(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  // Parses one message. Members are read in any order and unknown ones are
  // ignored; a missing "cmd", an unknown command or a missing or mistyped member
  // of a known one fails with the reader's error text.
  [[nodiscard]] static patchcore::json::Decoded<Command> parse(std::string_view text);
  [[nodiscard]] static patchcore::json::Decoded<Command> from_json(const patchcore::json::Value& value);

  // The "cmd" text of this command ("open_url", ...).
  std::string_view name() const;

  // The command's payload when it is a T, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  Variant value;
};

// ---- Events (host -> page) ----

struct StateEv {
  Phase phase = Phase::Checking;
  std::string text;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t speed_bps = 0;  // 0 when no speed is known
  std::optional<std::uint64_t> eta_s;
};

struct VersionEv {
  std::optional<std::string> version;  // the installed version
  std::uint32_t cliver = 0;            // installed release number, 0 when nothing is installed
  std::optional<std::string> latest;
};

struct StatusEv {
  bool online = false;
  std::optional<std::uint32_t> players;
};

// One released patch's notes.
struct NoteItem {
  std::uint32_t cliver = 0;
  std::string version;
  std::string date;
  std::string notes;

  OrderedJson to_json() const;
  bool operator==(const NoteItem&) const = default;
};

struct NotesEv {
  std::vector<NoteItem> items;
};

// One entry of the news list.
struct FeedItem {
  FeedKind kind = FeedKind::News;
  std::string date;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  std::optional<std::string> image;
  std::optional<std::string> slug;

  OrderedJson to_json() const;
  bool operator==(const FeedItem&) const = default;
};

struct FeedEv {
  std::vector<FeedItem> items;
};

struct PostEv {
  std::string key;
  FeedKind kind = FeedKind::News;
  std::string title;
  std::string date;
  std::optional<std::string> url;
  PostState state = PostState::Loading;
  OrderedJson blocks = OrderedJson::array();  // the post's content blocks, as their JSON
};

struct SettingsEv {
  OrderedJson settings;  // the game client settings
  OrderedJson prefs;     // the launcher preferences
  bool game_running = false;
  std::optional<std::string> read_error;  // omitted when absent
  bool saved = false;                     // "saved":true only after a save
};

struct ToastEv {
  ToastKind kind = ToastKind::Info;
  std::string text;
};

// One event for the page, serialised as a JSON object whose "type" member comes
// first and whose other members follow in their fixed order.
struct Event {
  using Variant = std::variant<StateEv, VersionEv, StatusEv, NotesEv, FeedEv, PostEv, SettingsEv, ToastEv>;

  template <class T>
    requires std::constructible_from<Variant, T&&>
  Event(T&& value) : value(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  static Event toast(ToastKind kind, std::string text) { return ToastEv{kind, std::move(text)}; }

  // The "type" text: "state", "version", "status", "notes", "feed", "post", "settings", "toast".
  std::string_view type() const;
  OrderedJson to_json() const;
  // Compact JSON text. Text that is not valid UTF-8 is carried with U+FFFD in
  // place of the bad bytes, so serialising never fails.
  std::string dump() const;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  Variant value;
};

// "window.kel && window.kel.emit(<json>);": harmless in a page without window.kel.
std::string delivery_script(const Event& event);

// Holds events for a page that has not finished loading and replays the
// current state to every newly loaded page. Main thread only.
class Outbox {
 public:
  // The script to run now, or nothing when the page is not loaded yet. Toasts
  // are queued while no page listens; other events keep only their latest value.
  std::optional<std::string> push(const Event& event);

  // Marks the page loaded and returns the scripts to run, in order: the latest
  // of each event type by type name, then the queued toasts (which are dropped).
  std::vector<std::string> on_page_loaded();

  // A new page load started: hold events back until it finishes.
  void on_page_load_started() { loaded_ = false; }

  bool loaded() const { return loaded_; }

 private:
  std::map<std::string, std::string, std::less<>> latest_;
  std::vector<std::string> toasts_;
  bool loaded_ = false;
};

}  // namespace kel
