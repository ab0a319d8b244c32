// The host demo: its sample data (read from the page's own sample file), the
// update and verify sequences, one sequence at a time, and its answers.

#include "launcher/demo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/support/event_recorder.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kTotal = 42048307;

// Only for a step known to hold a StateEv, since the pointer is not checked. The reference points
// into the step and lasts no longer than it does.
const StateEv& state_of(const demo::Step& step) { return *step.event.get<StateEv>(); }

// Any other event type gives a null pointer and counts as not ready, so this can be asked of
// whatever event came last.
bool is_ready(const Event& event) {
  const StateEv* state = event.get<StateEv>();
  return state && state->phase == Phase::Ready;
}

TEST(DemoSteps, UpdateDownloadsAppliesAndEndsReady) {
  demo::Steps steps = demo::update_steps();
  ASSERT_GT(steps.size(), 40u);
  EXPECT_EQ(steps[0].event.dump(), R"({"type":"version","version":"1.4.1","cliver":41,"latest":"1.4.2"})");
  EXPECT_EQ(steps[1].delay, 0ms);
  EXPECT_EQ(state_of(steps[1]).text, "Verificando atualizações…");

  // The loop below recomputes the whole download from the formula and compares it step by step. i
  // keeps running through the applying steps as well, starting at 2 after the version and checking
  // steps.
  std::uint64_t done = 0;
  std::size_t i = 2;
  for (std::uint64_t n = 0; done < kTotal; ++n, ++i) {
    SCOPED_TRACE(n);
    // at() throws if the sequence is shorter than expected, which makes the plain steps[i] below
    // valid.
    const StateEv& step = state_of(steps.at(i));
    // At n = 0 the sine is 0, so the speed is 8000000 and a tenth of a second brings 800000 bytes.
    // The speed then swings by up to 1500000 either way, and the download takes roughly fifty
    // steps.
    auto speed = static_cast<std::uint64_t>(std::llround(8000000 + 1500000 * std::sin(double(n) / 4)));
    // The last step is cut to the bytes still missing, so done ends exactly on kTotal and the loop
    // stops.
    done = std::min(kTotal, done + speed / 10);
    EXPECT_EQ(steps[i].delay, n == 0 ? 1200ms : 100ms);
    EXPECT_EQ(step.phase, Phase::Downloading);
    EXPECT_EQ(step.text, "Baixando patch 1.4.2");
    EXPECT_EQ(step.speed_bps, speed);
    EXPECT_EQ(step.done, done);
    EXPECT_EQ(step.total, kTotal);
    // The remaining time is rounded up. After the first step 41248307 bytes are left at 8000000 a
    // second, about 5.2 seconds, shown as 6. It reaches 0 only when nothing is left.
    EXPECT_EQ(step.eta_s, (kTotal - done + speed - 1) / speed);
  }
  EXPECT_EQ(state_of(steps[i - 1]).eta_s, 0u);
  for (std::uint64_t n = 1; n <= 37; ++n, ++i) {
    const StateEv& step = state_of(steps.at(i));
    EXPECT_EQ(steps[i].delay, n == 1 ? 100ms : 60ms);
    EXPECT_EQ(step.phase, Phase::Applying);
    EXPECT_EQ(step.text, "Aplicando patch 1.4.2");
    EXPECT_EQ(step.done, n);
    EXPECT_EQ(step.total, 37u);
  }
  // Exactly two steps may follow the 37 applied files: the new version and the ready state.
  ASSERT_EQ(steps.size(), i + 2);
  EXPECT_EQ(steps[i].delay, 60ms);
  EXPECT_EQ(steps[i].event.dump(), R"({"type":"version","version":"1.4.2","cliver":42,"latest":"1.4.2"})");
  EXPECT_EQ(steps[i + 1].delay, 0ms);
  EXPECT_EQ(steps[i + 1].event.dump(),
            R"({"type":"state","phase":"ready","text":"Pronto para jogar","done":0,"total":0,"speed_bps":0,"eta_s":null})");
}

TEST(DemoSteps, VerifyCountsFilesThenSaysAllIsWell) {
  demo::Steps steps = demo::verify_steps();
  // 31 counting steps, the ready state and the closing toast.
  ASSERT_EQ(steps.size(), 33u);
  for (std::size_t i = 0; i < 31; ++i) {
    EXPECT_EQ(steps[i].delay, i == 0 ? 0ms : 100ms);
    EXPECT_EQ(state_of(steps[i]).phase, Phase::Verifying);
    // Counts 61 files a step: 1830 after the thirtieth. A full thirty-first step would give 1891,
    // so the last one shows the total of 1834 instead.
    EXPECT_EQ(state_of(steps[i]).done, i == 30 ? 1834u : 61u * (i + 1));
    EXPECT_EQ(state_of(steps[i]).total, 1834u);
  }
  EXPECT_EQ(steps[31].delay, 100ms);
  EXPECT_TRUE(is_ready(steps[31].event));
  EXPECT_EQ(steps[32].delay, 0ms);
  EXPECT_EQ(steps[32].event.dump(), R"({"type":"toast","kind":"ok","text":"Tudo certo: 1834 arquivos verificados."})");
}

TEST(DemoData, ComesFromThePagesSampleFile) {
  EXPECT_TRUE(demo::site_url().starts_with("http")) << demo::site_url();
  auto feed = demo::feed_items();
  ASSERT_EQ(feed.size(), 6u);
  std::vector<std::string> kinds;
  for (const FeedItem& item : feed) {
    SCOPED_TRACE(*item.slug);
    kinds.emplace_back(as_str(item.kind));
    EXPECT_TRUE(item.slug->starts_with(item.date + "-"));
    EXPECT_EQ(*item.url, demo::site_url() + "noticias/" + *item.slug);
    // Only the first item has an image. Comparing addresses works because the loop takes
    // references to the elements, not copies.
    EXPECT_EQ(item.image.has_value(), &item == &feed[0]);
  }
  // The order matters beyond this test: the one on posts takes feed[3] as the warning.
  EXPECT_EQ(kinds, (std::vector<std::string>{"news", "event", "event", "warn", "news", "event"}));
  EXPECT_EQ(*feed[0].image, "assets/bg_battle.jpg");
  EXPECT_FALSE(feed[2].summary);

  auto notes = demo::sample_notes();
  ASSERT_EQ(notes.size(), 3u);
  // The notes text is taken from the item itself, so this line pins only the number, version and
  // date.
  EXPECT_EQ(notes[0], (NoteItem{42, "1.4.2", "2026-10-19", notes[0].notes}));
  EXPECT_EQ(notes[2].cliver, 40u);
  EXPECT_EQ(demo::sample_status().players, 312u);

  std::string article = demo::article_blocks().dump();
  EXPECT_TRUE(article.starts_with(R"([{"t":"heading","level":2,)")) << article;
  // The closing quote is part of the search, so the link must be the site address and nothing
  // longer.
  EXPECT_NE(article.find(R"({"t":"link","href":")" + demo::site_url() + "\""), std::string::npos) << article;
  EXPECT_NE(article.find(R"({"t":"image","src":"assets/bg_battle.jpg")"), std::string::npos) << article;
}

TEST(Demo, OpensPlaysOneSequenceAtATimeAndReplaysWhenAsked) {
  TempDir client;
  EventRecorder recorder;
  auto player = demo::Demo::start(recorder.sink(), client.path());
  // The opening events must be there as soon as start returns, since nothing waits for them. The
  // update may already have added more, hence at least three.
  auto opening = recorder.events();
  ASSERT_GE(opening.size(), 3u);
  EXPECT_EQ(opening[0].dump(), R"({"type":"status","online":true,"players":312})");
  EXPECT_EQ(opening[1].get<NotesEv>()->items.size(), 3u);
  EXPECT_EQ(opening[2].get<FeedEv>()->items, demo::feed_items());

  // While the update plays, neither verify nor retry starts another sequence.
  EXPECT_TRUE(player->command(Command(cmd::Verify{})));
  EXPECT_TRUE(player->command(Command(cmd::Retry{})));
  ASSERT_TRUE(recorder.wait_until([](const std::vector<Event>& events) { return is_ready(events.back()); }));
  std::size_t update_events = recorder.events().size();
  // Three opening events plus one update sequence. Had verify or retry started anything, the count
  // would be higher.
  EXPECT_EQ(update_events, 3 + demo::update_steps().size());

  // Once ready, retry replays the whole sequence from 1.4.1.
  EXPECT_TRUE(player->command(Command(cmd::Retry{})));
  ASSERT_TRUE(recorder.wait_until([&](const std::vector<Event>& events) { return events.size() > update_events; }));
  // update_events was the count before the retry, so it is also the index of the first event after
  // it.
  EXPECT_EQ(recorder.events()[update_events].dump(), demo::update_steps()[0].event.dump());
}

TEST(Demo, AnswersPlayPostsAndNotes) {
  TempDir client;
  EventRecorder recorder;
  auto player = demo::Demo::start(recorder.sink(), client.path());
  // The answer to one command (the update sequence sends only states and versions).
  auto answers = [&](Command command) {
    // Nothing waits here, so an answer must be recorded before command returns. Events of the
    // update still playing can fall in between, which is why the loop looks for a post or a toast
    // and not just the next event.
    std::size_t first = recorder.events().size();
    EXPECT_TRUE(player->command(command));
    auto events = recorder.events();
    for (std::size_t i = first; i < events.size(); ++i) {
      if (events[i].get<PostEv>() || events[i].get<ToastEv>()) return events[i];
    }
    ADD_FAILURE() << "no answer";
    return Event(ToastEv{});
  };

  EXPECT_EQ(answers(cmd::Play{}).dump(), R"({"type":"toast","kind":"info","text":"Demonstração: o jogo não é iniciado."})");

  auto feed = demo::feed_items();
  const FeedItem& warn = feed[3];
  // The post is copied because the event it sits in is a temporary that ends with this statement.
  PostEv post = *answers(cmd::OpenPost{*warn.slug}).get<PostEv>();
  EXPECT_EQ(post.key, *warn.slug);
  EXPECT_EQ(post.kind, FeedKind::Warn);
  EXPECT_EQ(post.title, warn.title);
  EXPECT_EQ(post.date, warn.date);
  EXPECT_EQ(post.url, warn.url);
  EXPECT_EQ(post.state, PostState::Ready);
  EXPECT_EQ(post.blocks, demo::article_blocks());

  // A slug that is not in the feed still opens the sample article, under a general title and
  // without date or address.
  PostEv unknown = *answers(cmd::OpenPost{"nada"}).get<PostEv>();
  EXPECT_EQ(unknown.title, "Notícia de demonstração");
  EXPECT_EQ(unknown.kind, FeedKind::News);
  EXPECT_EQ(unknown.date, "");
  EXPECT_FALSE(unknown.url);
  EXPECT_EQ(unknown.blocks, demo::article_blocks());

  PostEv note = *answers(cmd::OpenNote{41}).get<PostEv>();
  EXPECT_EQ(note.key, "patch-41");
  EXPECT_EQ(note.title, "Notas do patch 1.4.1");
  EXPECT_EQ(note.state, PostState::Ready);
  // A number without notes is answered too, with a post in the failed state.
  EXPECT_EQ(answers(cmd::OpenNote{9}).get<PostEv>()->state, PostState::Failed);

  // False here, where the commands above gave true: the demo does not take these two.
  EXPECT_FALSE(player->command(Command(cmd::SettingsGet{})));
  EXPECT_FALSE(player->command(Command(cmd::Minimize{})));
}

// The downloading states among `events`, as (done, speed) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> downloads(const std::vector<Event>& events) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const Event& event : events) {
    const StateEv* state = event.get<StateEv>();
    if (state && state->phase == Phase::Downloading) out.emplace_back(state->done, state->speed_bps);
  }
  return out;
}

bool is_paused(const Event& event) {
  const StateEv* state = event.get<StateEv>();
  return state && state->phase == Phase::Paused;
}

// A pause stops the update before its next step with the bytes shown so far;
// continuing plays exactly the steps that were left, none lost or repeated.
// While files are applied a pause is refused. The sequences played here are
// the demo's own with a second between steps, so each command surely lands
// while the phase it is meant for lasts.
TEST(Demo, PausesTheUpdateAndContinuesWithTheStepsLeft) {
  TempDir client;
  EventRecorder recorder;
  auto player = demo::Demo::start(recorder.sink(), client.path());
  // The update that start began must finish first, because only one sequence plays at a time.
  ASSERT_TRUE(recorder.wait_until([](const std::vector<Event>& events) { return is_ready(events.back()); }));
  const std::size_t from = recorder.events().size();
  // The events of the slow sequence (`all` is every event so far).
  const auto after_start = [from](const std::vector<Event>& all) {
    // The minimum keeps the start of the range from passing the end when fewer than `from` events
    // are given.
    return std::vector<Event>(all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end());
  };
  const auto since = [&] { return after_start(recorder.events()); };
  const auto paused_count = [](const std::vector<Event>& events) {
    return std::count_if(events.begin(), events.end(), is_paused);
  };
  demo::Steps slow = demo::update_steps();
  for (demo::Step& step : slow) step.delay = 1s;
  // Copied before the steps are moved into the player, to compare with what was really shown.
  std::vector<Event> expected;
  for (const demo::Step& step : slow) expected.push_back(step.event);
  ASSERT_TRUE(player->spawn(std::move(slow)));

  ASSERT_TRUE(recorder.wait_until([&](const std::vector<Event>& all) { return !downloads(after_start(all)).empty(); }));
  EXPECT_TRUE(player->command(Command(cmd::Pause{})));
  ASSERT_TRUE(recorder.wait_until([&](const std::vector<Event>& all) { return paused_count(after_start(all)) == 1; }));
  // A second pause while paused changes nothing.
  EXPECT_TRUE(player->command(Command(cmd::Pause{})));
  EXPECT_TRUE(player->command(Command(cmd::Resume{})));
  // Two more downloads than at this point prove that the sequence really went on after the resume.
  const std::size_t before = downloads(since()).size();
  ASSERT_TRUE(recorder.wait_until(
      [&](const std::vector<Event>& all) { return downloads(after_start(all)).size() >= before + 2; }));
  EXPECT_TRUE(player->command(Command(cmd::Pause{})));
  ASSERT_TRUE(recorder.wait_until([&](const std::vector<Event>& all) { return paused_count(after_start(all)) == 2; }));

  const std::vector<Event> played = since();
  const StateEv& paused = *played.back().get<StateEv>();
  EXPECT_EQ(paused.text, "Pausado");
  EXPECT_EQ(paused.done, downloads(played).back().first);
  EXPECT_EQ(paused.total, kTotal);
  EXPECT_EQ(paused.speed_bps, 0u);
  EXPECT_EQ(paused.eta_s, std::nullopt);
  // The steps played so far are the sequence's first ones, in order.
  const auto shown = downloads(played);
  const auto all_steps = downloads(expected);
  ASSERT_LE(shown.size(), all_steps.size());
  // A lost or repeated step would shift the rest and break the match with the start of the full
  // sequence.
  EXPECT_TRUE(std::equal(shown.begin(), shown.end(), all_steps.begin()));
  // The exact count also shows that the second pause in a row and the resume sent no event of
  // their own.
  EXPECT_EQ(played.size(), 2 + shown.size() + 2) << "version, checking, the downloads, two pauses";
  EXPECT_TRUE(recorder.all<ToastEv>().empty());

  // Applying files: a long run of them, so the pause surely comes in time.
  demo::Steps applying;
  // 600 steps at 100 ms last about a minute.
  for (std::uint64_t n = 1; n <= 600; ++n) {
    applying.push_back({n == 1 ? 0ms : 100ms, StateEv{.phase = Phase::Applying, .text = "x", .done = n, .total = 600,
                                                      .speed_bps = 0, .eta_s = std::nullopt}});
  }
  // The slow sequence is still paused at this point, and the player must accept a new one all the
  // same.
  ASSERT_TRUE(player->spawn(std::move(applying)));
  ASSERT_TRUE(recorder.wait_until([&](const std::vector<Event>& events) {
    const StateEv* state = events.back().get<StateEv>();
    return state && state->phase == Phase::Applying;
  }));
  EXPECT_TRUE(player->command(Command(cmd::Pause{})));
  ASSERT_TRUE(recorder.wait_for<ToastEv>(1));
  EXPECT_EQ(recorder.all<ToastEv>()[0].text, "A atualização já está sendo aplicada e não pode ser pausada.");
  // Still the two pauses from before: the refused one is answered with a toast and adds no paused
  // state.
  EXPECT_EQ(paused_count(since()), 2);
}

}  // namespace
}  // namespace kel::test
