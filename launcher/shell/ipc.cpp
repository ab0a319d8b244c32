/*
 * Translates between the page's JSON text and typed commands and events. Incoming text goes
 * through parse() to from_json(), which finds the "cmd" name in kCommands and lets that row's
 * decoder build the payload. Outgoing events become ordered JSON inside a script call, and the
 * Outbox decides whether that script runs now or waits for the page. The name tables are indexed
 * by enum value or variant index, so their order must follow the declarations in the header.
 */
#include "launcher/shell/ipc.hpp"

#include <array>
#include <utility>

#include "patchcore/text.hpp"

namespace kel {

namespace json = patchcore::json;

namespace {

// Indexed by the numeric value of Phase: GameRunning is 7 and finds "game_running" at position 7.
// A new phase needs its name at the same position here, and the same holds for the three tables
// below.
constexpr std::array<std::string_view, 10> kPhaseNames = {"checking",  "downloading", "applying",     "verifying",
                                                          "ready",     "offline",     "error",        "game_running",
                                                          "preparing", "paused"};
constexpr std::array<std::string_view, 4> kFeedKindNames = {"news", "patch", "event", "warn"};
constexpr std::array<std::string_view, 3> kPostStateNames = {"loading", "ready", "failed"};
constexpr std::array<std::string_view, 3> kToastKindNames = {"info", "ok", "error"};

// The command table: name and decoder of each command's members.
using CommandDecoder = json::Decoded<Command> (*)(const json::Object&);

// Serves the commands that carry no data: other members of the object are not looked at, so extra
// ones do no harm.
template <class T>
json::Decoded<Command> without_members(const json::Object&) {
  return Command(T{});
}

// Any JSON value, null included, is a valid payload for the options commands.
json::Decoded<json::Value> decode_any(const json::Value& v) { return v; }

// A command with one member decoded by `decode` and wrapped by `make`.
template <class Decode, class Make>
json::Decoded<Command> with_member(const json::Object& obj, std::string_view member, Decode decode, Make make) {
  // A missing or mistyped member ends the call here with the reader's error, so `make` only
  // receives a decoded value.
  auto decoded = PC_TRY(obj.required(member, decode));
  return Command(make(std::move(decoded)));
}

struct CommandEntry {
  std::string_view name;
  CommandDecoder decode;
};

// The rows follow the order of the alternatives in Command::Variant, because name() picks a row by
// variant index: OpenUrl is alternative 6 and "open_url" is row 6. from_json() searches by name
// and would not notice two swapped rows, but name() would then return the wrong text.
constexpr CommandEntry kCommands[] = {
    {"drag", without_members<cmd::Drag>},
    {"minimize", without_members<cmd::Minimize>},
    {"close", without_members<cmd::Close>},
    {"play", without_members<cmd::Play>},
    {"verify", without_members<cmd::Verify>},
    {"retry", without_members<cmd::Retry>},
    {"open_url",
     [](const json::Object& obj) {
       return with_member(obj, "url", json::decode_string, [](std::string url) { return cmd::OpenUrl{std::move(url)}; });
     }},
    {"open_post",
     [](const json::Object& obj) {
       return with_member(obj, "slug", json::decode_string, [](std::string slug) { return cmd::OpenPost{std::move(slug)}; });
     }},
    {"open_note",
     [](const json::Object& obj) {
       return with_member(obj, "cliver", json::decode_u32, [](std::uint32_t cliver) { return cmd::OpenNote{cliver}; });
     }},
    {"settings_get", without_members<cmd::SettingsGet>},
    {"settings_save",
     [](const json::Object& obj) {
       return with_member(obj, "settings", decode_any, [](json::Value v) { return cmd::SettingsSave{std::move(v)}; });
     }},
    {"prefs_save",
     [](const json::Object& obj) {
       return with_member(obj, "prefs", decode_any, [](json::Value v) { return cmd::PrefsSave{std::move(v)}; });
     }},
    {"pause", without_members<cmd::Pause>},
    {"resume", without_members<cmd::Resume>},
};

// An absent value stays in the object as null, so the member is present either way.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Unlike optional_json(), an absent value leaves the member out of the object altogether.
void put_if(OrderedJson& obj, const char* name, const std::optional<std::string>& value) {
  if (value) obj[name] = *value;
}

template <class Item>
OrderedJson items_json(const std::vector<Item>& items) {
  OrderedJson out = OrderedJson::array();
  for (const Item& item : items) out.push_back(item.to_json());
  return out;
}

// Members of each event after "type", in their fixed order.
struct EventMembers {
  OrderedJson& out;

  // The object keeps insertion order, so the order of these assignments is the member order in the
  // message. The same goes for each overload below.
  void operator()(const StateEv& e) const {
    out["phase"] = as_str(e.phase);
    out["text"] = e.text;
    out["done"] = e.done;
    out["total"] = e.total;
    out["speed_bps"] = e.speed_bps;
    out["eta_s"] = optional_json(e.eta_s);
  }
  void operator()(const VersionEv& e) const {
    out["version"] = optional_json(e.version);
    out["cliver"] = e.cliver;
    out["latest"] = optional_json(e.latest);
  }
  void operator()(const StatusEv& e) const {
    out["online"] = e.online;
    out["players"] = optional_json(e.players);
  }
  void operator()(const NotesEv& e) const { out["items"] = items_json(e.items); }
  void operator()(const FeedEv& e) const { out["items"] = items_json(e.items); }
  void operator()(const PostEv& e) const {
    out["key"] = e.key;
    out["kind"] = as_str(e.kind);
    out["title"] = e.title;
    out["date"] = e.date;
    out["url"] = optional_json(e.url);
    out["state"] = as_str(e.state);
    out["blocks"] = e.blocks;
  }
  void operator()(const SettingsEv& e) const {
    out["settings"] = e.settings;
    out["prefs"] = e.prefs;
    out["game_running"] = e.game_running;
    put_if(out, "read_error", e.read_error);
    // Added only when true; the page sees no "saved" member at all after a plain read.
    if (e.saved) out["saved"] = true;
  }
  void operator()(const ToastEv& e) const {
    out["kind"] = as_str(e.kind);
    out["text"] = e.text;
  }
};

// std::visit needs an overload for each alternative, so a new event type does not compile until it
// has a name here and its members in EventMembers.
struct EventType {
  std::string_view operator()(const StateEv&) const { return "state"; }
  std::string_view operator()(const VersionEv&) const { return "version"; }
  std::string_view operator()(const StatusEv&) const { return "status"; }
  std::string_view operator()(const NotesEv&) const { return "notes"; }
  std::string_view operator()(const FeedEv&) const { return "feed"; }
  std::string_view operator()(const PostEv&) const { return "post"; }
  std::string_view operator()(const SettingsEv&) const { return "settings"; }
  std::string_view operator()(const ToastEv&) const { return "toast"; }
};

}  // namespace

std::string_view as_str(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::string_view as_str(FeedKind kind) { return kFeedKindNames[static_cast<std::size_t>(kind)]; }
std::string_view as_str(PostState state) { return kPostStateNames[static_cast<std::size_t>(state)]; }
std::string_view as_str(ToastKind kind) { return kToastKindNames[static_cast<std::size_t>(kind)]; }

json::Decoded<Command> Command::parse(std::string_view text) {
  return json::parse_and_decode(text, &Command::from_json);
}

// The value must be an object with a text "cmd" before the table is searched. A name that no row
// has becomes an error that quotes it.
json::Decoded<Command> Command::from_json(const json::Value& value) {
  json::Object obj = PC_TRY(json::Object::of(value, "internally tagged enum Command"));
  std::string name = PC_TRY(obj.required("cmd", json::decode_string));
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return entry.decode(obj);
  }
  return std::unexpected("unknown variant `" + name + "`");
}

// Catches a command added to the variant without a row, or the reverse. It compares counts only;
// the order has to be kept by hand.
static_assert(std::size(kCommands) == std::variant_size_v<Command::Variant>);

std::string_view Command::name() const {
  return kCommands[value.index()].name;
}

OrderedJson NoteItem::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["cliver"] = cliver;
  out["version"] = version;
  out["date"] = date;
  out["notes"] = notes;
  return out;
}

OrderedJson FeedItem::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["kind"] = as_str(kind);
  out["date"] = date;
  out["title"] = title;
  put_if(out, "summary", summary);
  put_if(out, "url", url);
  put_if(out, "image", image);
  put_if(out, "slug", slug);
  return out;
}

std::string_view Event::type() const { return std::visit(EventType{}, value); }

// "type" is set before the visit, which puts it first; the visitor then appends to the same object
// through its reference.
OrderedJson Event::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["type"] = type();
  std::visit(EventMembers{out}, value);
  return out;
}

std::string Event::dump() const {
  // Indent -1 writes everything on one line, and `false` leaves non-ASCII text as UTF-8. The
  // library's default error handler would throw on invalid UTF-8.
  return to_json().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The JSON is placed in the script as an expression, so the page's function receives an object and
// not a string. Line breaks inside texts are escaped by the JSON, which keeps the script on one
// line.
std::string delivery_script(const Event& event) {
  return "window.kel && window.kel.emit(" + event.dump() + ");";
}

std::optional<std::string> Outbox::push(const Event& event) {
  std::string script = delivery_script(event);
  // Toasts do not enter latest_, so a reload does not show an old one again. Three toasts pushed
  // before the load give three scripts, while three "state" events leave only the last.
  if (event.get<ToastEv>()) {
    if (loaded_) return script;
    toasts_.push_back(std::move(script));
    return std::nullopt;
  }
  // Stored even when the page is loaded and the script runs at once, because a later reload
  // replays it from here.
  auto& slot = latest_[std::string(event.type())];
  slot = std::move(script);
  if (loaded_) return slot;
  return std::nullopt;
}

std::vector<std::string> Outbox::on_page_loaded() {
  loaded_ = true;
  std::vector<std::string> scripts;
  scripts.reserve(latest_.size() + toasts_.size());
  // Copied, not moved: the next load needs these scripts again. The toasts below are moved out
  // because they are shown once.
  for (const auto& [type, script] : latest_) scripts.push_back(script);
  for (std::string& toast : toasts_) scripts.push_back(std::move(toast));
  toasts_.clear();
  return scripts;
}

}  // namespace kel
