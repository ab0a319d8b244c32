#pragma once
// Demo mode: the window plays a scripted update, verify and news with sample
// data, with no server, no game and no file changes. The page's browser
// simulator plays the same script from the same sample file ("demo.js" of the
// page), so the page cannot tell the two apart.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/news/feed.hpp"

namespace kel::demo {

// One event of a sequence, sent `delay` after the previous one.
struct Step {
  std::chrono::milliseconds delay{0};
  Event event;
};
using Steps = std::vector<Step>;

// The update sequence: version 1.4.1, checking, about five seconds of
// downloading, 37 files applied, version 1.4.2 and ready.
Steps update_steps();
// The verify sequence: 1834 files in 31 steps, ready and an "ok" toast.
Steps verify_steps();
// A "version" event for the installed `version`; the latest is always 1.4.2.
Event version(std::string_view version, std::uint32_t cliver);

// The sample data, as read from the embedded "demo.js".
StatusEv sample_status();
std::vector<NoteItem> sample_notes();
std::vector<FeedItem> feed_items();
// The article every opened news post shows, as blocks.
OrderedJson article_blocks();

// The public site the page links to: the embedded page's "kel-site" address.
std::string site_url();

class Demo {
 public:
  // Sends the opening events (status, notes, feed) and starts the update
  // sequence. `game_dir` is only named, never written. With a log, each
  // sequence's start, end or refusal is logged ("demo: ...").
  static std::unique_ptr<Demo> start(EventSink sink, const std::filesystem::path& game_dir, LogPtr log = nullptr);

  // Plays `steps` on a player thread, unless a sequence is playing: then the
  // steps are dropped. Returns whether they were taken. `name` is for the log.
  bool spawn(Steps steps, std::string_view name = "sequencia");

  // The demo's answer to "play", "verify", "retry", "pause", "resume",
  // "open_post" and "open_note"; false for any other command. A pause stops
  // the update before its next step with a "Pausado" state while it checks
  // or downloads, refuses with a toast while files are applied, and is
  // ignored otherwise; "resume" plays the rest of a paused sequence. Main thread.
  bool command(const Command& command);

  // The sequence playing or paused, shared with the player thread.
  struct Sequence;

 private:
  Demo(EventSink sink, news::NewsPtr news, LogPtr log);

  void pause();
  void resume();

  EventSink sink_;
  std::shared_ptr<Sequence> sequence_;
  news::NewsPtr news_;
  LogPtr log_;
};

}  // namespace kel::demo
