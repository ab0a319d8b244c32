#include "launcher/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "kel/build_config.hpp"
#include "launcher/assets.hpp"
#include "launcher/event_loop.hpp"
#include "launcher/ipc.hpp"
#include "launcher/log.hpp"
#include "launcher/macos.hpp"
#include "launcher/options.hpp"
#include "launcher/platform/activation.hpp"
#include "launcher/platform/desktop.hpp"
#include "launcher/platform/toolkit.hpp"
#include "launcher/platform/webview.hpp"
#include "launcher/platform/window.hpp"
#include "patchcore/json.hpp"
#include "patchcore/update/context.hpp"

namespace kel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kBackground[3] = {0x12, 0x0E, 0x14};
constexpr std::string_view kStartOrigin = "kel://app/";
constexpr std::string_view kMessageChannel = "ipc";
constexpr std::string_view kWebViewFailedText = "Não foi possível iniciar o WebKit do macOS.";
constexpr std::string_view kWindowFailedText = "Não foi possível abrir a janela do Kel Launcher.";

// Starts a thread that is never joined; failing to start one is fatal.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// Whether the game runs, for the options panel. The process check belongs to
// the game launch module; until it is wired in here the game counts as closed.
bool game_running_for_options() { return false; }

// Everything the main loop owns. Only the main thread touches it.
class Shell {
 public:
  Shell(Options options, fs::path profile_dir, fs::path game_dir, LogPtr log)
      : options_(std::move(options)),
        profile_dir_(std::move(profile_dir)),
        game_dir_(std::move(game_dir)),
        log_(std::move(log)) {}
  // Posts that are still queued or still to come must never reach a dead shell.
  ~Shell() {
    if (proxy_) proxy_->close();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Set-up from the event loop on: returns the exit code.
  int exec();

 private:
  bool open_window();
  bool open_web_view();
  void start_services();
  void start_demo_exit_timer();
  void handle(UserEvent event);
  void on_command(const Command& command);
  bool offer_to_options(const Command& command);
  void on_page_load(bool finished);
  void on_job_finished(Phase phase);
  void on_game_exited();
  void request_close();
  void exit_with(int code);
  void deliver(const Event& event);
  void evaluate(const std::string& script);

  Options options_;
  fs::path profile_dir_;
  fs::path game_dir_;
  LogPtr log_;
  EventLoopProxyPtr proxy_;
  EventSink sink_;
  Outbox outbox_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<platform::WebView> view_;
  std::unique_ptr<platform::ActivationServer> activation_;
  std::optional<int> exit_code_;
  bool exiting_ = false;
  bool first_message_seen_ = false;
};

int Shell::exec() {
  proxy_ = EventLoopProxy::create([](std::shared_ptr<EventLoopProxy> proxy) {
    platform::post_to_main([proxy = std::move(proxy)] { proxy->deliver(); });
  });
  proxy_->set_handler([this](UserEvent event) { handle(std::move(event)); });

  if (!open_window()) return 1;
  if (!open_web_view()) return 1;
  sink_ = make_event_sink(proxy_);
  start_services();
  start_demo_exit_timer();

  window_->show();
  if (window_->visible() && !window_->minimized()) window_->focus();

  while (!exit_code_) platform::run_main_loop();

  proxy_->close();
  activation_.reset();
  view_->destroy();
  window_->destroy();
  // With live services, the executable-swap check (launcher executable back in
  // place, at most 500 ms) runs here before returning.
  return *exit_code_;
}

bool Shell::open_window() {
  auto window = platform::Window::create({std::string(kLauncherTitle), kWindowWidth, kWindowHeight},
                                         [this] { request_close(); });
  if (!window) {
    error_box(std::string(kWindowFailedText) + "\n\n" + window.error());
    return false;
  }
  window_ = std::move(*window);
  window_->center_on_monitor();
  // A second launcher asks this one to come to the front through this socket.
  auto activation = platform::ActivationServer::listen(profile_dir_ / platform::kActivationSocketName, [this] {
    if (window_) window_->present();
  });
  if (activation) activation_ = std::move(*activation);
  return true;
}

bool Shell::open_web_view() {
  fs::path data_dir = profile_dir_ / "LauncherWebKit";
  std::error_code ignored;
  fs::create_directories(data_dir, ignored);
  fs::path feed_dir = game_dir_ / patchcore::kCacheDirName / "feed";
  fs::path news_dir = game_dir_ / patchcore::kCacheDirName / "news";

  platform::WebViewSpec spec;
  spec.data_dir = data_dir;
  spec.scheme = "kel";
  spec.respond = [feed_dir, news_dir](std::string_view uri) {
    assets::Response answer = assets::respond(uri, feed_dir, news_dir);
    return platform::SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
  };
  spec.init_script = init_script();
  spec.channel_name = std::string(kMessageChannel);
  spec.start_url = std::string(kStartUrl);
  std::copy(std::begin(kBackground), std::end(kBackground), spec.background);
  spec.on_message = [proxy = proxy_](std::string text) {
    auto command = Command::parse(text);
    if (command) proxy->post(user_event::Command{std::move(*command)});
  };
  spec.on_load = [proxy = proxy_](bool finished) { proxy->post(user_event::PageLoad{finished}); };
  spec.allow_navigation = allow_navigation;
  spec.on_new_window = [](std::string_view url) {
    if (is_web_url(url)) platform::open_in_browser(std::string(url));
  };
  auto view = platform::WebView::create(*window_, std::move(spec));
  if (!view) {
    error_box(std::string(kWebViewFailedText));
    return false;
  }
  view_ = std::move(*view);
  return true;
}

void Shell::start_services() {
  if (options_.demo) {
    // The demo driver starts here with sink_ and answers the commands that the
    // options handler declines.
    return;
  }
  // The live services (update flow, news, patch notes, server status) start
  // here with game_dir_, options_, sink_, proxy_ and log_.
}

void Shell::start_demo_exit_timer() {
  if (!options_.demo_exit_after) return;
  std::uint64_t seconds = *options_.demo_exit_after;
  spawn_detached([proxy = proxy_, seconds] {
    // Sleep in bounded steps: a huge count of seconds must not overflow the clock.
    constexpr std::uint64_t kStep = 1u << 20;
    for (std::uint64_t left = seconds; left > 0;) {
      std::uint64_t now = std::min(left, kStep);
      std::this_thread::sleep_for(std::chrono::seconds(now));
      left -= now;
    }
    proxy->post(user_event::CloseRequested{});
  });
}

void Shell::handle(UserEvent event) {
  if (exit_code_) return;
  std::visit(
      [this](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, user_event::Emit>) deliver(e.event);
        else if constexpr (std::is_same_v<T, user_event::Command>) on_command(e.command);
        else if constexpr (std::is_same_v<T, user_event::PageLoad>) on_page_load(e.finished);
        else if constexpr (std::is_same_v<T, user_event::JobFinished>) on_job_finished(e.phase);
        else if constexpr (std::is_same_v<T, user_event::CloseCheck>) {
          // The close-deferral deadline check runs here once a deferred close exists.
        } else if constexpr (std::is_same_v<T, user_event::GameExited>) on_game_exited();
        else if constexpr (std::is_same_v<T, user_event::CloseRequested>) request_close();
      },
      event);
}

void Shell::on_command(const Command& command) {
  if (!first_message_seen_) {
    first_message_seen_ = true;
    log_->line("pagina: primeira mensagem (" + std::string(command.name()) + ")");
  }
  if (command.get<cmd::Drag>()) return window_->begin_drag();
  if (command.get<cmd::Minimize>()) return window_->minimize();
  if (command.get<cmd::Close>()) return request_close();
  if (const auto* open = command.get<cmd::OpenUrl>()) {
    if (is_web_url(open->url)) platform::open_in_browser(open->url);
    return;
  }
  if (offer_to_options(command)) return;
  if (options_.demo) {
    // The demo driver answers "play", "verify", "retry", "open_post" and "open_note" here.
    return;
  }
  // With live services: "play", "verify", "retry", "open_post" and "open_note"
  // are dispatched to them here; anything else is dropped.
}

bool Shell::offer_to_options(const Command& command) {
  options::GameRunningQuery game_running = game_running_for_options;
  auto events = options_.demo ? options::handle_demo(command, profile_dir_, game_running)
                              : options::handle(command, profile_dir_, game_running);
  if (!events) return false;
  for (const Event& event : *events) deliver(event);
  return true;
}

void Shell::on_page_load(bool finished) {
  if (!finished) return outbox_.on_page_load_started();
  log_->line("pagina: carregada");
  for (const std::string& script : outbox_.on_page_loaded()) evaluate(script);
}

void Shell::on_job_finished(Phase phase) {
  // With live services, a deferred close finishes here, a pending relaunch
  // is started and the patch-notes retry rule applies before the rest.
  if (exiting_ || !options_.exit_when_ready) return;
  int code = phase == Phase::Ready ? 0 : 1;
  exiting_ = true;
  log_->line("--exit-when-ready: fase " + std::string(as_str(phase)) + ", saindo com " + std::to_string(code));
  exit_with(code);
}

void Shell::on_game_exited() {
  log_->line("jogo fechado: a janela do launcher volta");
  window_->show();
  if (window_->minimized()) window_->unminimize();
  if (window_->visible() && !window_->minimized()) window_->focus();
}

void Shell::request_close() {
  // Without live services (the demo) the launcher closes at once; with them
  // the close policy may defer it while files are being applied.
  exit_with(0);
}

void Shell::exit_with(int code) {
  exiting_ = true;
  if (!exit_code_) exit_code_ = code;
  platform::quit_main_loop();
}

void Shell::deliver(const Event& event) {
  if (auto script = outbox_.push(event)) evaluate(*script);
}

void Shell::evaluate(const std::string& script) {
  if (view_) view_->evaluate(script);
}

}  // namespace

// dump writes the version as a quoted and escaped JSON string, which is also a valid script
// literal. The bridge turns each message into text with String, and the frozen, non-writable
// property keeps page scripts from replacing it.
std::string init_script() {
  using patchcore::json::dump;
  using patchcore::json::Value;
  std::string script = "window.kelLauncherVersion = " + dump(Value(build::kLauncherVersion)) +
                       "; window.kelNativeMac = true;";
  // The page talks to the host only through this one function taking text.
  script +=
      " (function () {"
      " var channel = window.webkit.messageHandlers." + std::string(kMessageChannel) + ";"
      " Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (message) {"
      " channel.postMessage(String(message)); }}), writable: false, configurable: false});"
      " })();";
  return script;
}

// The comparison is case-sensitive and covers only the start of the address. kStartUrl has to pass
// it too.
bool allow_navigation(std::string_view url) { return url.starts_with(kStartOrigin); }

int run(Options options, int lock) {
  (void)lock;  // held open by the caller for the whole process
  fs::path client_dir = options.client_dir ? fs::path(*options.client_dir) : macos::install_dir();
  fs::path profile_dir = macos::profile_dir();
  fs::path game_dir = profile_dir;
  if (options.demo) {
    game_dir = client_dir;
  } else {
    macos::set_install_dir(client_dir);
  }
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) {
    error_box(ec.message());
    return 1;
  }
  auto log = std::make_shared<Log>(profile_dir);
  log->line(std::string("Kel Launcher ") + build::kLauncherVersion + " iniciado; cliente: " + game_dir.string() +
            (options.demo ? " (demo)" : ""));
  Shell shell(std::move(options), std::move(profile_dir), std::move(game_dir), std::move(log));
  return shell.exec();
}

}  // namespace kel
