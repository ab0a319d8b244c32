/*
 * Plays canned launcher sessions from sample data embedded in the program, as timed lists of
 * events. The step builders turn the sample into Steps, Demo::spawn hands a list to a detached
 * thread, and play sends its events to the sink while the main thread answers commands. The two
 * threads meet in Sequence, whose fields are read and written under its mutex. A pause is a
 * request that play honours before its next step, parking the remaining steps until resume spawns
 * them again. DemoServices plugs this player into the main loop.
 */
#include "launcher/demo.hpp"

#include "launcher/services.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/shell/assets.hpp"
#include "patchcore/thread.hpp"
#include "launcher/update/progress.hpp"

namespace kel::demo {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDataFile = "demo.js";
constexpr std::string_view kDataMarker = "window.kelDemo = ";
constexpr std::string_view kSiteMarker = "<meta name=\"kel-site\" content=\"";
constexpr std::string_view kSitePlaceholder = "{site}";

using update::kReadyText;
constexpr std::string_view kPlayText = "Demonstração: o jogo não é iniciado.";
constexpr std::string_view kUnknownPostTitle = "Notícia de demonstração";

// How the log names the two sequences.
constexpr std::string_view kUpdateName = "atualizacao";
constexpr std::string_view kVerifyName = "verificacao";

// Bytes per second. With the swing the speed stays between 6,500,000 and 9,500,000, so
// update_steps can divide by it.
constexpr double kBaseSpeed = 8000000;
constexpr double kSpeedSwing = 1500000;
// Thirty steps of 61 files reach 1830, and the thirty-first reports the sample's own total. A
// sample with fewer than 1830 files would show more done than there are.
constexpr std::uint64_t kVerifyStepFiles = 61;
constexpr int kVerifySteps = 31;

// An unknown name gives an empty view, in which the marker searches of data and site_url find
// nothing and take their fallback.
std::string_view embedded(std::string_view name) {
  for (const assets::EmbeddedFile& file : assets::embedded_files()) {
    if (file.name == name) return file.bytes;
  }
  return {};
}

// The sample object of "demo.js": the JSON between the assignment and the
// last closing brace. A broken file is a broken build; the demo then shows an
// empty page rather than failing.
const OrderedJson& data() {
  // Parsed once, on first use, and kept until the program ends, so the references that member
  // returns into it stay valid.
  static const OrderedJson parsed = [] {
    std::string_view text = embedded(kDataFile);
    std::size_t begin = text.find(kDataMarker);
    std::size_t end = text.rfind('}');
    if (begin == std::string_view::npos || end == std::string_view::npos) return OrderedJson::object();
    begin += kDataMarker.size();
    if (end < begin) return OrderedJson::object();
    // The closing brace belongs to the object, hence the extra one: begin 17 and end 40 give 24
    // characters. With exceptions off, bad JSON comes back as a discarded value, which is not an
    // object and so becomes the empty one.
    OrderedJson value = OrderedJson::parse(text.substr(begin, end + 1 - begin), nullptr, false);
    return value.is_object() ? value : OrderedJson::object();
  }();
  return parsed;
}

// A missing key, or a parent that is not an object, gives a shared null. Lookups can therefore be
// nested without checks in between: with no "update", asking the result for "from" gives null
// again.
const OrderedJson& member(const OrderedJson& object, std::string_view key) {
  static const OrderedJson kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text_of(const OrderedJson& object, std::string_view key) {
  const OrderedJson& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Unlike text_of, this keeps an absent text apart from an empty one, which the feed's summary and
// image need.
std::optional<std::string> optional_text(const OrderedJson& object, std::string_view key) {
  const OrderedJson& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Negative numbers, fractions and numbers written as strings count as 0, the same as a missing
// key.
std::uint64_t number_of(const OrderedJson& object, std::string_view key) {
  const OrderedJson& value = member(object, key);
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

FeedKind kind_of(std::string_view name) {
  for (FeedKind kind : {FeedKind::News, FeedKind::Patch, FeedKind::Event, FeedKind::Warn}) {
    if (as_str(kind) == name) return kind;
  }
  return FeedKind::News;
}

// No slash is added here, so the site address has to end in one.
std::string news_url(std::string_view slug) { return site_url() + "noticias/" + std::string(slug); }

// The installed and the new release of the update sequence.
std::string from_version() { return text_of(member(member(data(), "update"), "from"), "version"); }
std::string to_version() { return text_of(member(member(data(), "update"), "to"), "version"); }
std::uint32_t from_cliver() {
  return static_cast<std::uint32_t>(number_of(member(member(data(), "update"), "from"), "cliver"));
}
std::uint32_t to_cliver() {
  return static_cast<std::uint32_t>(number_of(member(member(data(), "update"), "to"), "cliver"));
}

// The amounts are bytes while downloading and files while applying or verifying; those two leave
// the speed at 0 and the remaining time empty.
Event state(Phase phase, std::string text, std::uint64_t done = 0, std::uint64_t total = 0,
            std::uint64_t speed = 0, std::optional<std::uint64_t> eta = std::nullopt) {
  return StateEv{.phase = phase, .text = std::move(text), .done = done, .total = total, .speed_bps = speed,
                 .eta_s = eta};
}

// Walks the whole tree in place. Just an "href" whose entire value is the placeholder is replaced;
// text that merely contains it stays as it is.
void replace_site(OrderedJson& node, const std::string& site) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      if (key == "href" && value.is_string() && value.get<std::string>() == kSitePlaceholder) value = site;
      else replace_site(value, site);
    }
  } else if (node.is_array()) {
    for (OrderedJson& child : node) replace_site(child, site);
  }
}

void log_line(const LogPtr& log, const std::string& line) {
  if (log) log->line(line);
}

}  // namespace

// A sequence is playing while running is true, and paused when running is false and rest holds
// steps. The player thread owns a share of this object, so it outlives a Demo destroyed in the
// middle of a sequence.
struct Demo::Sequence {
  std::mutex mutex;
  bool running = false;
  std::string name;
  // The phase of the last state sent, and the amounts of the last download step.
  Phase phase = Phase::Checking;
  // Kept so that the paused state can repeat the progress last shown instead of dropping to zero.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool pause_wanted = false;
  // What a pause left to play.
  std::optional<Steps> rest;
};

namespace {

// Sleeps through each step's delay and sends its event; stops before a step
// when a pause is wanted before the files are applied, keeping the rest. The
// sequence is free again before its last event goes out.
void play(Steps steps, EventSink sink, std::shared_ptr<Demo::Sequence> seq, LogPtr log, std::string name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The delay passes without the lock, so pause can get in meanwhile; its request is seen as
    // soon as the sleep ends.
    if (steps[i].delay.count() > 0) std::this_thread::sleep_for(steps[i].delay);
    std::optional<StateEv> paused;
    {
      std::lock_guard lock(seq->mutex);
      // The phase here is still that of the last state sent, as this step's own is recorded below.
      // A pause asked for during the last download step thus still holds back the first applied
      // file.
      if (seq->pause_wanted && seq->phase != Phase::Applying) {
        seq->pause_wanted = false;
        seq->running = false;
        seq->phase = Phase::Paused;
        // The current step has not been sent, so it goes into the rest too. Its delay is kept, and
        // resume waits through it again.
        seq->rest = Steps(std::make_move_iterator(steps.begin() + std::ptrdiff_t(i)),
                          std::make_move_iterator(steps.end()));
        paused = StateEv{.phase = Phase::Paused, .text = std::string(update::kPausedText), .done = seq->done,
                         .total = seq->total, .speed_bps = 0, .eta_s = std::nullopt};
      } else {
        // Read before the event is moved into the sink below. Version and toast events carry no
        // state and leave the phase alone.
        if (const StateEv* state = steps[i].event.get<StateEv>()) {
          seq->phase = state->phase;
          if (state->phase == Phase::Downloading) {
            seq->done = state->done;
            seq->total = state->total;
          }
        }
        // A page that sees the sequence end may start the next one at once.
        if (i + 1 == steps.size()) seq->running = false;
      }
    }
    if (paused) {
      sink(std::move(*paused));
      log_line(log, "demo: " + name + " pausada");
      return;
    }
    // The lock is released before the sink runs: the mutex is not recursive, so a sink that led
    // back to pause or spawn on this thread would otherwise deadlock.
    sink(std::move(steps[i].event));
  }
  // An empty list never enters the loop, where running is normally cleared; left set, it would
  // make spawn refuse later sequences.
  if (steps.empty()) {
    std::lock_guard lock(seq->mutex);
    seq->running = false;
  }
  log_line(log, "demo: " + name + " concluida");
}

}  // namespace

// Takes the text between the marker and the next quote. Without the page, the marker or the
// closing quote the result is empty, and links built on it become relative.
std::string site_url() {
  std::string_view page = embedded("index.html");
  std::size_t begin = page.find(kSiteMarker);
  if (begin == std::string_view::npos) return {};
  begin += kSiteMarker.size();
  std::size_t end = page.find('"', begin);
  return end == std::string_view::npos ? std::string() : std::string(page.substr(begin, end - begin));
}

Event version(std::string_view installed, std::uint32_t cliver) {
  return VersionEv{.version = std::string(installed), .cliver = cliver, .latest = to_version()};
}

Steps update_steps() {
  const std::uint64_t total = number_of(member(data(), "update"), "total_bytes");
  const std::uint64_t files = number_of(member(data(), "update"), "files");
  Steps steps;
  steps.push_back({milliseconds(0), version(from_version(), from_cliver())});
  steps.push_back({milliseconds(0), state(Phase::Checking, std::string(update::kCheckingText))});
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; done < total; ++i) {
    // The sine makes the speed rise and fall about once in 25 steps, so the display looks like a
    // real connection.
    auto speed = static_cast<std::uint64_t>(std::llround(kBaseSpeed + kSpeedSwing * std::sin(double(i) / 4)));
    // A step lasts 100 ms, so it adds a tenth of the speed: 800,000 bytes for the first one. The
    // minimum makes the last step land exactly on the total, which ends the loop; a total of 0
    // gives no download steps.
    done = std::min(total, done + speed / 10);
    // Rounded up to whole seconds, so 0 appears just when nothing is left. With 9,200,000 bytes to
    // go at 8,000,000 per second, this gives 2.
    std::uint64_t eta = (total - done + speed - 1) / speed;
    steps.push_back({milliseconds(i == 0 ? 1200 : 100),
                     state(Phase::Downloading, "Baixando patch " + to_version(), done, total, speed, eta)});
  }
  for (std::uint64_t n = 1; n <= files; ++n) {
    steps.push_back({milliseconds(n == 1 ? 100 : 60), state(Phase::Applying, "Aplicando patch " + to_version(), n, files)});
  }
  // Sent before the ready state, so the installed version already equals the latest when the page
  // becomes ready.
  steps.push_back({milliseconds(60), version(to_version(), to_cliver())});
  steps.push_back({milliseconds(0), state(Phase::Ready, std::string(kReadyText))});
  return steps;
}

Steps verify_steps() {
  const std::uint64_t files = number_of(member(data(), "verify"), "files");
  Steps steps;
  for (int i = 1; i <= kVerifySteps; ++i) {
    std::uint64_t done = i == kVerifySteps ? files : kVerifyStepFiles * std::uint64_t(i);
    steps.push_back({milliseconds(i == 1 ? 0 : 100), state(Phase::Verifying, std::string(update::kVerifyingText), done, files)});
  }
  steps.push_back({milliseconds(100), state(Phase::Ready, std::string(kReadyText))});
  steps.push_back({milliseconds(0), Event::toast(ToastKind::Ok, "Tudo certo: " + std::to_string(files) +
                                                                    " arquivos verificados.")});
  return steps;
}

StatusEv sample_status() {
  const OrderedJson& status = member(data(), "status");
  const OrderedJson& online = member(status, "online");
  // Anything but a JSON true counts as offline.
  return StatusEv{.online = online.is_boolean() && online.get<bool>(),
                  .players = static_cast<std::uint32_t>(number_of(status, "players"))};
}

std::vector<NoteItem> sample_notes() {
  std::vector<NoteItem> notes;
  const OrderedJson& list = member(data(), "notes");
  if (!list.is_array()) return notes;
  for (const OrderedJson& note : list) {
    notes.push_back(NoteItem{.cliver = static_cast<std::uint32_t>(number_of(note, "cliver")),
                             .version = text_of(note, "version"),
                             .date = text_of(note, "date"),
                             .notes = text_of(note, "notes")});
  }
  return notes;
}

std::vector<FeedItem> feed_items() {
  std::vector<FeedItem> items;
  const OrderedJson& list = member(data(), "feed");
  if (!list.is_array()) return items;
  for (const OrderedJson& entry : list) {
    std::string slug = text_of(entry, "slug");
    items.push_back(FeedItem{.kind = kind_of(text_of(entry, "kind")),
                             .date = text_of(entry, "date"),
                             .title = text_of(entry, "title"),
                             .summary = optional_text(entry, "summary"),
                             .url = news_url(slug),
                             .image = optional_text(entry, "image"),
                             .slug = slug});
  }
  return items;
}

OrderedJson article_blocks() {
  // A copy, because the site address is filled in next and the shared sample must keep its
  // placeholders.
  OrderedJson blocks = member(data(), "article");
  if (!blocks.is_array()) return OrderedJson::array();
  replace_site(blocks, site_url());
  return blocks;
}

// The opening events go out on the calling thread before the player starts, so they reach the sink
// ahead of the update's. The constructor is private, which rules out make_unique.
std::unique_ptr<Demo> Demo::start(EventSink sink, const std::filesystem::path& game_dir, LogPtr log) {
  std::unique_ptr<Demo> demo(new Demo(std::move(sink), std::make_shared<news::News>(game_dir), std::move(log)));
  demo->sink_(sample_status());
  std::vector<NoteItem> notes = sample_notes();
  // Handed over before the vector is moved into the event; news_ is what a later OpenNote is
  // answered from.
  demo->news_->set_notes(notes);
  demo->sink_(NotesEv{std::move(notes)});
  demo->sink_(FeedEv{feed_items()});
  demo->spawn(update_steps(), kUpdateName);
  return demo;
}

Demo::Demo(EventSink sink, news::NewsPtr news, LogPtr log)
    : sink_(std::move(sink)), sequence_(std::make_shared<Sequence>()), news_(std::move(news)), log_(std::move(log)) {}

// Testing and setting running under one lock keeps two sequences from playing at once. Starting a
// new one while another is paused discards the paused rest.
bool Demo::spawn(Steps steps, std::string_view name) {
  {
    std::lock_guard lock(sequence_->mutex);
    if (sequence_->running) {
      log_line(log_, "demo: " + std::string(name) + " ignorada (outra em andamento)");
      return false;
    }
    sequence_->running = true;
    sequence_->name = std::string(name);
    sequence_->pause_wanted = false;
    sequence_->rest.reset();
  }
  log_line(log_, "demo: " + std::string(name) + " iniciada");
  // The thread gets its own copies and shares and never touches the Demo itself, which may be gone
  // before the last step.
  patchcore::spawn_detached([steps = std::move(steps), sink = sink_, seq = sequence_, log = log_,
                             name = std::string(name)]() mutable {
    play(std::move(steps), std::move(sink), std::move(seq), std::move(log), std::move(name));
  });
  return true;
}

// Decides by the last state sent. While verifying, or just after a resume and before the next
// state, the request is dropped.
void Demo::pause() {
  bool refused = false;
  {
    std::lock_guard lock(sequence_->mutex);
    if (!sequence_->running) return;
    if (sequence_->phase == Phase::Applying) {
      refused = true;
    } else if (sequence_->phase == Phase::Checking || sequence_->phase == Phase::Downloading) {
      sequence_->pause_wanted = true;
    }
  }
  if (refused) sink_(Event::toast(ToastKind::Info, std::string(update::kCannotPauseText)));
}

void Demo::resume() {
  Steps rest;
  std::string name;
  {
    std::lock_guard lock(sequence_->mutex);
    if (sequence_->running || !sequence_->rest) return;
    // The steps are taken out first because spawn clears rest, and the lock ends before the call
    // because spawn takes the same mutex.
    rest = std::move(*sequence_->rest);
    name = sequence_->name;
  }
  spawn(std::move(rest), name);
}

// True means the command is one the demo answers, even when spawn then refuses the sequence.
bool Demo::command(const Command& command) {
  if (command.get<cmd::Play>()) {
    sink_(Event::toast(ToastKind::Info, std::string(kPlayText)));
  } else if (command.get<cmd::Verify>()) {
    spawn(verify_steps(), kVerifyName);
  } else if (command.get<cmd::Retry>()) {
    spawn(update_steps(), kUpdateName);
  } else if (command.get<cmd::Pause>()) {
    pause();
  } else if (command.get<cmd::Resume>()) {
    resume();
  } else if (const auto* open = command.get<cmd::OpenPost>()) {
    // The post is ready at once, with the sample article whatever the slug. An unknown slug keeps
    // the placeholder title; a known one takes its title, kind, date and address from the feed.
    PostEv post;
    post.key = open->slug;
    post.title = std::string(kUnknownPostTitle);
    post.state = PostState::Ready;
    post.blocks = article_blocks();
    for (const FeedItem& item : feed_items()) {
      if (item.slug != open->slug) continue;
      post.kind = item.kind;
      post.title = item.title;
      post.date = item.date;
      post.url = item.url;
    }
    sink_(std::move(post));
  } else if (const auto* note = command.get<cmd::OpenNote>()) {
    news::open_note(*news_, note->cliver, sink_);
  } else {
    return false;
  }
  return true;
}

}  // namespace kel::demo

namespace kel {

namespace {

// The demo behind the main loop: options commands go to the panel's demo
// variant, the rest to the scripted player. Closing always exits at once; no
// update job ever runs.
class DemoServices final : public Services {
 public:
  // Construction already sends the opening events and starts the update, so the sink in the setup
  // must be usable by then.
  explicit DemoServices(ServiceSetup setup)
      : setup_(std::move(setup)), demo_(demo::Demo::start(setup_.sink, setup_.game_dir, setup_.log)) {}

  void on_command(const Command& command, Host& host) override {
    if (offer_to_options(options::handle_demo, command, setup_.profile_dir, [] { return false; }, host)) return;
    // The result is ignored: a command that neither the options nor the demo answers has no
    // effect.
    demo_->command(command);
  }
  void request_close(Host& host) override { host.exit_with(0); }
  void on_job_finished(Phase, Host&) override {}
  void on_close_check(Host&) override {}
  void after_loop() override {}

 private:
  // Must stay declared before demo_, whose initialiser reads it; members are built in the order of
  // declaration.
  ServiceSetup setup_;
  std::unique_ptr<demo::Demo> demo_;
};

}  // namespace

std::unique_ptr<Services> start_demo(ServiceSetup setup) { return std::make_unique<DemoServices>(std::move(setup)); }

}  // namespace kel
