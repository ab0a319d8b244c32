/*
 * Starts the launcher and runs its window until an exit code is decided. run() chooses the
 * directories, opens the log and hands over to MainLoop::exec(), which creates the proxy, the
 * window, the web view and the services in that order and then pumps the platform's main loop.
 * Page messages, page loads and results from workers arrive as UserEvents, which handle() routes
 * to the window, the outbox or the services. Once a code is set, exec() takes everything down in a
 * fixed order and returns it.
 */
#include "launcher/shell/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "kel/build_config.hpp"
#include "kel/build_id.hpp"
#include "launcher/shell/assets.hpp"
#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/host.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/shell/dirs.hpp"
#include "launcher/platform/activation.hpp"
#include "launcher/platform/desktop.hpp"
#include "launcher/platform/toolkit.hpp"
#include "launcher/platform/webview.hpp"
#include "launcher/platform/window.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/json.hpp"
#include "patchcore/update/context.hpp"
#include "patchcore/url.hpp"
#include "patchcore/thread.hpp"

namespace kel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kBackground[3] = {0x12, 0x0E, 0x14};
constexpr std::string_view kStartOrigin = "kel://app/";
constexpr std::string_view kMessageChannel = "ipc";
constexpr std::string_view kWindowFailedText = "Não foi possível abrir a janela do Kel Launcher.";

std::FILE* open_trace() {
  const char* path = std::getenv("KEL_EVENT_TRACE");
  // Mode "a" keeps what earlier runs wrote, and "e" closes the file in programs the launcher
  // executes. Null, from an unset or empty variable or a failed open, turns tracing off.
  return path && *path ? std::fopen(path, "ae") : nullptr;
}

int close_trace(std::FILE* file) { return file ? std::fclose(file) : 0; }

// Everything the main loop owns. Only the main thread touches it.
class MainLoop final : public Host {
 public:
  MainLoop(Options cli, fs::path profile_dir, fs::path game_dir, LogPtr log, InstanceLock& instance_lock,
           ServicesFactory make_services, PhaseTexts phase_texts)
      : cli_(std::move(cli)),
        profile_dir_(std::move(profile_dir)),
        game_dir_(std::move(game_dir)),
        log_(std::move(log)),
        instance_lock_(instance_lock),
        make_services_(std::move(make_services)),
        phase_texts_(std::move(phase_texts)) {}
  // Posts that are still queued or still to come must never reach a dead loop.
  ~MainLoop() override {
    if (proxy_) proxy_->close();
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Set-up from the event loop on: returns the exit code.
  int exec();

  void deliver(const Event& event) override;
  void hide_window() override { window_->hide(); }
  void minimize_window() override {
    if (!window_->minimized()) window_->minimize();
  }
  void exit_with(int code) override;
  bool exiting() const override { return exit_code_.has_value(); }

 private:
  bool open_window();
  bool open_web_view();
  void start_services();
  void start_demo_exit_timer();
  void handle(UserEvent event);
  void on_command(const Command& command);
  void on_page_load(bool finished);
  void on_game_exited();
  void evaluate(const std::string& script);
  void trace(const std::string& line);

  Options cli_;  // the command line
  fs::path profile_dir_;
  fs::path game_dir_;
  LogPtr log_;
  // A reference to the caller's lock, which must outlive the loop.
  InstanceLock& instance_lock_;
  ServicesFactory make_services_;
  PhaseTexts phase_texts_;
  EventLoopProxyPtr proxy_;
  EventSink sink_;
  Outbox outbox_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<platform::WebView> view_;
  std::unique_ptr<platform::ActivationServer> activation_;
  std::unique_ptr<Services> services_;
  // Empty while the loop runs. Once set, handle() drops further events and exec() stops pumping.
  std::optional<int> exit_code_;
  bool first_message_seen_ = false;
  // Every script run in the page, and as "//" comment lines every request the
  // page server answered, appended to the file named by KEL_EVENT_TRACE when it
  // is set (a diagnostic for tests and bug reports).
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_{open_trace(), &close_trace};
};

// A failed window or web view returns 1 before any service exists, so after_loop() does not run in
// that case.
int MainLoop::exec() {
  proxy_ = EventLoopProxy::create([](std::shared_ptr<EventLoopProxy> proxy) {
    // The queued call holds its own reference to the proxy. If it runs after the loop has ended,
    // it finds a closed proxy and does nothing.
    platform::post_to_main([proxy = std::move(proxy)] { proxy->deliver(); });
  });
  // Capturing `this` relies on close() clearing the handler, which both exec() and the destructor
  // see to.
  proxy_->set_handler([this](UserEvent event) { handle(std::move(event)); });

  if (!open_window()) return 1;
  if (!open_web_view()) return 1;
  sink_ = make_event_sink(proxy_);
  // Must come before the main loop runs, because the window's close callback and handle() use
  // services_ directly. Events posted by the services while they start wait in the queue until
  // then.
  start_services();
  start_demo_exit_timer();

  window_->show();
  if (window_->visible() && !window_->minimized()) window_->focus();
  // Opt-in diagnostic for the benchmarks: how long the main loop gets held up.
  if (const char* stall_trace = std::getenv("KEL_STALL_TRACE"); stall_trace && *stall_trace)
    platform::start_stall_probe(stall_trace);

  while (!exit_code_) platform::run_main_loop();

  // Closing the proxy first keeps queued events from reaching a window or view that is being
  // destroyed. The view goes before the window it was created on, and the services stay alive
  // until after_loop() has run.
  proxy_->close();
  activation_.reset();
  view_->destroy();
  window_->destroy();
  services_->after_loop();
  return *exit_code_;
}

bool MainLoop::open_window() {
  auto window = platform::Window::create({std::string(kLauncherTitle), kWindowWidth, kWindowHeight},
                                         [this] { services_->request_close(*this); });
  if (!window) {
    log_->line("inicio interrompido: " + std::string(kWindowFailedText) + " (" + window.error() + ")");
    error_box(std::string(kWindowFailedText) + "\n\n" + window.error());
    return false;
  }
  window_ = std::move(*window);
  window_->center_on_monitor();
  // A second launcher asks this one to come to the front through this socket.
  auto activation = platform::ActivationServer::listen(profile_dir_ / platform::kActivationSocketName, [this] {
    if (window_) window_->present();
  });
  // Not required for a start: if listening fails, the launcher goes on without answering a second
  // one.
  if (activation) activation_ = std::move(*activation);
  return true;
}

bool MainLoop::open_web_view() {
  fs::path data_dir = profile_dir_ / "LauncherWebKit";
  std::error_code ignored;
  // An error here does not stop the start; only a failed WebView::create() below does.
  fs::create_directories(data_dir, ignored);
  const fs::path cache(patchcore::kCacheDirName);
  assets::CacheAreas areas{.root = game_dir_, .feed = cache / patchcore::kFeedDirName, .news = cache / patchcore::kNewsCacheDirName};

  platform::WebViewSpec spec;
  spec.data_dir = data_dir;
  spec.scheme = "kel";
  // The web view is destroyed before the loop, and answers on the main thread.
  spec.respond = [this, areas](std::string_view uri) {
    assets::Response answer = assets::respond(uri, areas);
    // Must stay ahead of the return, which moves the body away after its size has been read here.
    // An answer of 512 bytes with status 200 ends its line in "200 512".
    trace("// " + std::string(uri) + " " + std::to_string(answer.status) + " " + std::to_string(answer.body.size()));
    return platform::SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
  };
  spec.init_script = init_script(phase_texts_);
  spec.channel_name = std::string(kMessageChannel);
  spec.start_url = std::string(kStartUrl);
  std::copy(std::begin(kBackground), std::end(kBackground), spec.background);
  // Posting instead of acting here keeps commands in order with the other events. Text that does
  // not parse as a command is dropped without a log entry.
  spec.on_message = [proxy = proxy_](std::string text) {
    auto command = Command::parse(text);
    if (command) proxy->post(user_event::Command{std::move(*command)});
  };
  spec.on_load = [proxy = proxy_](bool finished) { proxy->post(user_event::PageLoad{finished}); };
  spec.allow_navigation = allow_navigation;
  // A link that is_page_link() accepts opens in the browser; for other addresses this callback
  // does nothing.
  spec.on_new_window = [](std::string_view url) {
    if (patchcore::url::is_page_link(url)) platform::open_in_browser(std::string(url));
  };
  auto view = platform::WebView::create(*window_, std::move(spec));
  if (!view) {
    log_->line("inicio interrompido: " + std::string(kWebEngineFailedText) + " (" + view.error() + ")");
    // The box shows only the general text; the detailed error goes to the log line above.
    error_box(std::string(kWebEngineFailedText));
    return false;
  }
  view_ = std::move(*view);
  return true;
}

void MainLoop::start_services() {
  // The braces fill ServiceSetup by position, so a field added there needs its value at the same
  // place here.
  ServiceSetup setup{game_dir_, profile_dir_, cli_, sink_, proxy_, log_, &instance_lock_};
  services_ = make_services_(std::move(setup));
}

void MainLoop::start_demo_exit_timer() {
  if (!cli_.demo_exit_after) return;
  std::uint64_t seconds = *cli_.demo_exit_after;
  patchcore::spawn_detached([proxy = proxy_, seconds] {
    // Sleep in bounded steps: a huge count of seconds must not overflow the clock.
    constexpr std::uint64_t kStep = 1u << 20;
    // 2000000 seconds are slept as 1048576 and then 951424. A value of 0 skips the loop and asks
    // for the close at once.
    for (std::uint64_t left = seconds; left > 0;) {
      std::uint64_t now = std::min(left, kStep);
      std::this_thread::sleep_for(std::chrono::seconds(now));
      left -= now;
    }
    proxy->post(user_event::CloseRequested{});
  });
}

void MainLoop::handle(UserEvent event) {
  // Events still delivered after the exit was decided are dropped, so no service starts new work
  // during the shutdown.
  if (exit_code_) return;
  // The chain has no final else: a new UserEvent alternative compiles without a branch and is then
  // ignored, so add one here.
  std::visit(
      [this](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, user_event::Emit>) deliver(e.event);
        else if constexpr (std::is_same_v<T, user_event::Command>) on_command(e.command);
        else if constexpr (std::is_same_v<T, user_event::PageLoad>) on_page_load(e.finished);
        else if constexpr (std::is_same_v<T, user_event::JobFinished>) services_->on_job_finished(e.phase, *this);
        else if constexpr (std::is_same_v<T, user_event::CloseCheck>) services_->on_close_check(*this);
        else if constexpr (std::is_same_v<T, user_event::GameExited>) on_game_exited();
        else if constexpr (std::is_same_v<T, user_event::CloseRequested>) services_->request_close(*this);
      },
      event);
}

void MainLoop::on_command(const Command& command) {
  // Logged once per run, as a sign in the log that the page's script came up and can reach the
  // host.
  if (!first_message_seen_) {
    first_message_seen_ = true;
    log_->line("pagina: primeira mensagem (" + std::string(command.name()) + ")");
  }
  if (command.get<cmd::Drag>()) return window_->begin_drag();
  if (command.get<cmd::Minimize>()) return window_->minimize();
  if (command.get<cmd::Close>()) return services_->request_close(*this);
  // Ends here whether or not the link is accepted, so the services do not see "open_url".
  if (const auto* open = command.get<cmd::OpenUrl>()) {
    if (patchcore::url::is_page_link(open->url)) platform::open_in_browser(open->url);
    return;
  }
  services_->on_command(command, *this);
}

void MainLoop::on_page_load(bool finished) {
  // From here until the load finishes, push() returns no script and events collect in the outbox.
  if (!finished) return outbox_.on_page_load_started();
  log_->line("pagina: carregada");
  // Runs after every finished load, so a reloaded page gets the latest state again and not only
  // new events.
  for (const std::string& script : outbox_.on_page_loaded()) evaluate(script);
}

void MainLoop::on_game_exited() {
  log_->line("jogo fechado: a janela do launcher volta");
  // Shown first, then restored if miniaturized. The state is read again before focusing, so a
  // window that is still hidden or miniaturized is not focused.
  window_->show();
  if (window_->minimized()) window_->unminimize();
  if (window_->visible() && !window_->minimized()) window_->focus();
}

void MainLoop::exit_with(int code) {
  // Keeps the first code: exit_with(0) followed by exit_with(1) ends the process loop with 0.
  if (!exit_code_) exit_code_ = code;
  // Makes the platform loop return, so that exec() tests exit_code_ and leaves its own loop.
  platform::quit_main_loop();
}

void MainLoop::deliver(const Event& event) {
  // No script means the page is not loaded; the outbox keeps the event and on_page_load() runs it
  // later.
  if (auto script = outbox_.push(event)) evaluate(*script);
}

void MainLoop::evaluate(const std::string& script) {
  // One line per script: the end-to-end tests read what the page was given.
  trace(script);
  if (view_) view_->evaluate(script);
}

void MainLoop::trace(const std::string& line) {
  if (!trace_) return;
  std::fprintf(trace_.get(), "%s\n", line.c_str());
  // Flushed after each line so that a reader can follow the trace while the launcher still runs.
  std::fflush(trace_.get());
}

}  // namespace

// Builds the script that gives the page its version, phase texts and message function. Texts pass
// through the JSON writer, which turns quotes and backslashes into valid script literals.
std::string init_script(const PhaseTexts& phase_texts) {
  using patchcore::json::dump;
  using patchcore::json::Value;
  Value texts = Value::object();
  // Keyed by the same names that "state" events carry, so the page can look up a phase directly. A
  // phase without a text has no key, and a repeated one keeps its last text.
  for (const auto& [phase, text] : phase_texts) texts[std::string(as_str(phase))] = std::string(text);
  std::string script = "window.kelLauncherVersion = " + dump(Value(build::kVersionText)) +
                       "; window.kelNativeMac = true; window.kelPhaseTexts = " + dump(texts) + ";";
  // The page talks to the host only through this one function taking text.
  script +=
      " (function () {"
      " var channel = window.webkit.messageHandlers." + std::string(kMessageChannel) + ";"
      " Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (message) {"
      " channel.postMessage(String(message)); }}), writable: false, configurable: false});"
      " })();";
  return script;
}

bool allow_navigation(std::string_view url) { return url.starts_with(kStartOrigin); }

int run(Options options, InstanceLock& lock, ServicesFactory make_services, PhaseTexts phase_texts) {
  fs::path client_dir = options.client_dir ? fs::path(*options.client_dir) : dirs::install_dir();
  fs::path profile_dir = dirs::profile_dir();
  fs::path game_dir = profile_dir;
  // In a demo the client directory itself serves as the game directory and nothing is stored. In a
  // normal run the game data lives in the profile directory, and the client directory is kept as
  // the install directory.
  if (options.demo) {
    game_dir = client_dir;
  } else {
    dirs::set_install_dir(client_dir);
  }
  std::error_code ec;
  // Needed before the log is made, since Log creates no directories and would lose its entries. A
  // directory that already exists is not an error.
  fs::create_directories(profile_dir, ec);
  if (ec) {
    error_box(ec.message());
    return 1;
  }
  auto log = std::make_shared<Log>(profile_dir);
  // Written before the MainLoop is built, because game_dir and options, both read here, are moved
  // into it.
  log->line(std::string("Kel Launcher ") + build::kVersionText + " iniciado; cliente: " + game_dir.string() +
            (options.demo ? " (demo)" : ""));
  MainLoop loop(std::move(options), std::move(profile_dir), std::move(game_dir), std::move(log), lock,
                std::move(make_services), std::move(phase_texts));
  return loop.exec();
}

}  // namespace kel
