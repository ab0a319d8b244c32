#pragma once
// The web view that fills the launcher window: a private URL scheme answered
// in-process, a start-up script for the main frame, a page-to-host message
// channel, and handlers that keep the view on its own pages. Main thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/platform/window.hpp"

namespace kel::platform {

// One complete answer to a request on the private scheme.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "content-type" included
  std::string body;
};

struct WebViewSpec {
  std::filesystem::path data_dir;  // the web engine's own storage and cache
  std::string scheme;              // private scheme served by `respond`
  std::function<SchemeResponse(std::string_view uri)> respond;
  std::string init_script;   // runs in the main frame before the page's own scripts
  std::string channel_name;  // the script message channel the init script posts to
  std::string start_url;
  std::uint8_t background[3] = {0, 0, 0};
  // A text message from the page's main frame; anything else is dropped.
  std::function<void(std::string text)> on_message;
  // true: a page finished loading; false: a new load started.
  std::function<void(bool finished)> on_load;
  // Whether the view may navigate to `url`; refused navigations open nothing.
  std::function<bool(std::string_view url)> allow_navigation;
  // The page asked for a new window at `url`; no window is ever opened.
  std::function<void(std::string_view url)> on_new_window;
};

class WebView {
 public:
  // Builds the view as the window's only child and starts loading the start URL.
  static std::expected<std::unique_ptr<WebView>, std::string> create(Window& window, WebViewSpec spec);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Runs `script` in the page; errors are ignored.
  void evaluate(const std::string& script);

  // Destroys the native view now (later calls do nothing).
  void destroy();

  struct Impl;  // defined beside the toolkit calls

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::platform
