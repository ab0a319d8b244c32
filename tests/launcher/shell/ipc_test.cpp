/*
 * Checks both directions of the messages between the launcher and its page. Text from the page is
 * parsed into a typed command or refused with an error, and events for the page become JSON
 * wrapped in a script call. An outbox stands between events and page: until the page has loaded it
 * holds them back, and afterwards push() returns the script to run at once. The expected JSON is
 * compared as text, so member order, nulls and left-out members are all part of the contract.
 */
#include "launcher/shell/ipc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kel {
namespace {

TEST(Command, ParsesEveryCommandWithMembersInAnyOrder) {
  struct Case {
    const char* text;
    const char* name;
  };
  // Members that a command doesn't use are ignored, "cmd" need not come first, and spaces around
  // the object are fine. A null "prefs" is accepted, whereas leaving the required member out is
  // refused, as the malformed cases show.
  const Case kCases[] = {
      {R"({"cmd":"drag"})", "drag"},
      {R"({"cmd":"minimize","extra":[1,2]})", "minimize"},
      {R"({"cmd":"close"})", "close"},
      {R"({"cmd":"play"})", "play"},
      {R"({"cmd":"verify"})", "verify"},
      {R"({"cmd":"retry"})", "retry"},
      {R"({"url":"x","cmd":"open_url"})", "open_url"},
      {R"({"cmd":"open_post","slug":"2026-10-19-abc"})", "open_post"},
      {R"( {"cliver":42,"cmd":"open_note"} )", "open_note"},
      {R"({"cmd":"settings_get"})", "settings_get"},
      {R"({"cmd":"settings_save","settings":{"a":1}})", "settings_save"},
      {R"({"cmd":"prefs_save","prefs":null})", "prefs_save"},
      {R"({"cmd":"pause"})", "pause"},
      {R"({"cmd":"resume","extra":true})", "resume"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = Command::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->name(), c.name);
  }
}

TEST(Command, CarriesItsMembers) {
  auto url = Command::parse(R"({"url":"https://a.b/c","cmd":"open_url"})");
  // The pointer from get() is tested first, so a command of another type fails the test instead of
  // being dereferenced.
  ASSERT_TRUE(url && url->get<cmd::OpenUrl>());
  EXPECT_EQ(url->get<cmd::OpenUrl>()->url, "https://a.b/c");

  auto note = Command::parse(R"({"cmd":"open_note","cliver":4294967295})");
  ASSERT_TRUE(note && note->get<cmd::OpenNote>());
  // The largest value a 32-bit unsigned number can hold; one more, 4294967296, is among the
  // refused messages.
  EXPECT_EQ(note->get<cmd::OpenNote>()->cliver, 4294967295u);

  auto save = Command::parse(R"({"cmd":"settings_save","settings":{"res_index":7,"x":[true]}})");
  ASSERT_TRUE(save && save->get<cmd::SettingsSave>());
  // Compared as a parsed value, so the nested object must arrive whole, including a member such as
  // "x".
  EXPECT_EQ(save->get<cmd::SettingsSave>()->settings, patchcore::json::Value::parse(R"({"res_index":7,"x":[true]})"));
}

TEST(Command, RejectsMalformedMessages) {
  // Refusal covers broken JSON, a top level that isn't an object, a missing or wrongly typed
  // member and an unknown name. Names are case-sensitive, so "Drag" fails. Numbers aren't
  // converted or rounded: "7", -1 and 1.5 all fail for cliver. A repeated "cmd" is refused rather
  // than resolved to the first or last one.
  const char* kCases[] = {
      "",
      "not json",
      R"({"cmd":"drag"} trailing)",
      R"({"cmd":"drag")",
      R"(["drag"])",
      R"("drag")",
      R"({})",
      R"({"cmd":null})",
      R"({"cmd":7})",
      R"({"cmd":"Drag"})",
      R"({"cmd":"explode"})",
      R"({"cmd":"open_url"})",
      R"({"cmd":"open_url","url":5})",
      R"({"cmd":"open_url","url":null})",
      R"({"cmd":"open_post","slug":["a"]})",
      R"({"cmd":"open_note","cliver":"7"})",
      R"({"cmd":"open_note","cliver":-1})",
      R"({"cmd":"open_note","cliver":4294967296})",
      R"({"cmd":"open_note","cliver":1.5})",
      R"({"cmd":"settings_save"})",
      R"({"cmd":"prefs_save","settings":{}})",
      R"({"cmd":"drag","cmd":"close"})",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Command::parse(text));
  }
  // What follows a NUL is part of the message too: a command and more is no command.
  for (std::string_view after : {std::string_view("junk"), std::string_view(""), std::string_view(" ")}) {
    SCOPED_TRACE(after);
    // The message is built as a std::string because a C string would end at the NUL and hide the
    // rest. With an empty suffix, the NUL alone is enough for refusal.
    EXPECT_FALSE(Command::parse(std::string(R"({"cmd":"play"})") + '\0' + std::string(after)));
  }
}

TEST(Event, SerialisesMembersInOrderWithNullsAndOmissions) {
  struct Case {
    Event event;
    const char* json;
  };
  // An absent value takes one of two forms. Version, latest, players, eta_s and a post's url are
  // written as null, while a feed item's optional members and the settings' read_error are left
  // out; saved appears when true and is left out when false. Settings keep the order they were
  // parsed in, "z" before "a", and the largest 64-bit total is written out in full.
  const Case kCases[] = {
      {StateEv{Phase::Checking, "Verificando atualizações…", 0, 0, 0, std::nullopt},
       R"({"type":"state","phase":"checking","text":"Verificando atualizações…","done":0,"total":0,"speed_bps":0,"eta_s":null})"},
      {StateEv{Phase::GameRunning, "x", 5, 18446744073709551615ull, 800, 12},
       R"({"type":"state","phase":"game_running","text":"x","done":5,"total":18446744073709551615,"speed_bps":800,"eta_s":12})"},
      {VersionEv{}, R"({"type":"version","version":null,"cliver":0,"latest":null})"},
      {VersionEv{"1.4.1", 41, "1.4.2"}, R"({"type":"version","version":"1.4.1","cliver":41,"latest":"1.4.2"})"},
      {StatusEv{true, 312}, R"({"type":"status","online":true,"players":312})"},
      {StatusEv{false, std::nullopt}, R"({"type":"status","online":false,"players":null})"},
      {NotesEv{{{42, "1.4.2", "2026-10-19", "a\nb"}}},
       R"({"type":"notes","items":[{"cliver":42,"version":"1.4.2","date":"2026-10-19","notes":"a\nb"}]})"},
      {NotesEv{}, R"({"type":"notes","items":[]})"},
      {FeedEv{{FeedItem{FeedKind::Warn, "2026-10-14", "T", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
               FeedItem{FeedKind::News, "d", "t", "s", "u", "i", "g"}}},
       R"({"type":"feed","items":[{"kind":"warn","date":"2026-10-14","title":"T"},)"
       R"({"kind":"news","date":"d","title":"t","summary":"s","url":"u","image":"i","slug":"g"}]})"},
      {PostEv{"k", FeedKind::Patch, "t", "", std::nullopt, PostState::Failed, OrderedJson::array()},
       R"({"type":"post","key":"k","kind":"patch","title":"t","date":"","url":null,"state":"failed","blocks":[]})"},
      {SettingsEv{OrderedJson::parse(R"({"z":1,"a":2})"), nullptr, true, std::nullopt, false},
       R"({"type":"settings","settings":{"z":1,"a":2},"prefs":null,"game_running":true})"},
      {SettingsEv{OrderedJson::object(), OrderedJson::object(), false, "falhou", true},
       R"({"type":"settings","settings":{},"prefs":{},"game_running":false,"read_error":"falhou","saved":true})"},
      {Event::toast(ToastKind::Error, "a \"b\" </script>"),
       R"({"type":"toast","kind":"error","text":"a \"b\" </script>"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.event.dump(), c.json);
  }
}

TEST(Event, InvalidUtf8TextStillSerialises) {
  // The byte 0xFF can't occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, instead
  // of making the dump fail. The literal is split because "\xffb" would be read as one longer hex
  // escape.
  Event toast = Event::toast(ToastKind::Info, std::string("a\xff" "b"));
  EXPECT_EQ(toast.dump(), "{\"type\":\"toast\",\"kind\":\"info\",\"text\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Event, DeliveryScriptGuardsAgainstMissingPage) {
  // The "window.kel &&" test turns the call into a no-op when the page hasn't defined its receiver
  // yet.
  EXPECT_EQ(delivery_script(Event::toast(ToastKind::Ok, "ok")),
            R"(window.kel && window.kel.emit({"type":"toast","kind":"ok","text":"ok"});)");
}

// The page receives these strings, so renaming one here means changing the page as well.
TEST(Phase, NamesMatchThePage) {
  EXPECT_EQ(as_str(Phase::Checking), "checking");
  EXPECT_EQ(as_str(Phase::GameRunning), "game_running");
  EXPECT_EQ(as_str(Phase::Offline), "offline");
  EXPECT_EQ(as_str(Phase::Preparing), "preparing");
  EXPECT_EQ(as_str(Phase::Paused), "paused");
  EXPECT_EQ(as_str(FeedKind::Warn), "warn");
  EXPECT_EQ(as_str(PostState::Ready), "ready");
  EXPECT_EQ(as_str(ToastKind::Ok), "ok");
}

// Builds the expected script for a download state that differs from the others only in done, so a
// test can tell which state was kept.
std::string state_script(std::uint64_t done) {
  return delivery_script(StateEv{Phase::Downloading, "d", done, 10, 0, std::nullopt});
}

TEST(Outbox, HoldsLatestOfEachTypeAndAllToastsUntilLoaded) {
  Outbox outbox;
  EXPECT_FALSE(outbox.push(Event::toast(ToastKind::Info, "t1")));
  // Three states of the same type go in, and the last one, done = 3, replaces the others.
  for (std::uint64_t done : {1, 2, 3}) EXPECT_FALSE(outbox.push(StateEv{Phase::Downloading, "d", done, 10, 0, {}}));
  EXPECT_FALSE(outbox.push(StatusEv{true, 1}));
  EXPECT_FALSE(outbox.push(Event::toast(ToastKind::Ok, "t2")));
  EXPECT_FALSE(outbox.push(VersionEv{}));
  EXPECT_FALSE(outbox.push(FeedEv{}));
  EXPECT_FALSE(outbox.push(Event::toast(ToastKind::Error, "t3")));

  // The order isn't that of the pushes: the feed was pushed after the state, status and version
  // yet comes first. States are sorted by type name, and the toasts follow in the order they were
  // pushed.
  std::vector<std::string> expected = {
      delivery_script(FeedEv{}),
      state_script(3),
      delivery_script(StatusEv{true, 1}),
      delivery_script(VersionEv{}),
      delivery_script(Event::toast(ToastKind::Info, "t1")),
      delivery_script(Event::toast(ToastKind::Ok, "t2")),
      delivery_script(Event::toast(ToastKind::Error, "t3")),
  };
  EXPECT_EQ(outbox.on_page_loaded(), expected);
  EXPECT_TRUE(outbox.loaded());
}

TEST(Outbox, DeliversAtOnceWhenLoadedAndReplaysStateAfterReload) {
  Outbox outbox;
  EXPECT_TRUE(outbox.on_page_loaded().empty());
  // Once loaded, push() returns the script instead of nothing, and the caller has to run it.
  EXPECT_EQ(outbox.push(StateEv{Phase::Downloading, "d", 4, 10, 0, {}}), state_script(4));
  EXPECT_EQ(outbox.push(Event::toast(ToastKind::Info, "now")), delivery_script(Event::toast(ToastKind::Info, "now")));

  // A page that starts loading again has lost its contents, so the outbox goes back to holding
  // events.
  outbox.on_page_load_started();
  EXPECT_FALSE(outbox.loaded());
  EXPECT_FALSE(outbox.push(StateEv{Phase::Downloading, "d", 5, 10, 0, {}}));
  EXPECT_FALSE(outbox.push(NotesEv{}));
  // Toasts shown once are not replayed; the latest state of every type is.
  EXPECT_EQ(outbox.on_page_loaded(), (std::vector<std::string>{delivery_script(NotesEv{}), state_script(5)}));
  outbox.on_page_load_started();
  // Replaying doesn't use up the kept states: a second reload with no push in between yields the
  // same list.
  EXPECT_EQ(outbox.on_page_loaded(), (std::vector<std::string>{delivery_script(NotesEv{}), state_script(5)}));
}

}  // namespace
}  // namespace kel
