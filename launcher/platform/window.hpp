#pragma once
// The launcher's single borderless top-level window. Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kel::platform {

struct WindowSpec {
  std::string title;
  int width = 0;   // inner size in logical pixels
  int height = 0;
};

class Window {
 public:
  // Creates the window hidden, borderless, not resizable. `on_close_request`
  // runs when the window system asks the window to close (the window stays).
  static std::expected<std::unique_ptr<Window>, std::string> create(const WindowSpec& spec,
                                                                    std::function<void()> on_close_request);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Centres the window on the monitor that holds it; a window larger than the
  // monitor goes to the monitor's top-left corner.
  void center_on_monitor();

  void show();
  void hide();
  void minimize();
  void unminimize();
  void focus();
  bool visible() const;
  bool minimized() const;
  // Raises a hidden or minimised window to the front with focus.
  void present();

  // Starts a window move that follows the mouse, from the last left-button
  // press on the window's content. Nothing happens without such a press.
  void begin_drag();

  // The GtkWindow*, for the web view that fills it.
  void* native_handle() const;

  // Remembers a button press on the window's content (a GdkEventButton*);
  // called by the content widget, which sees presses first.
  void note_button_press(const void* gdk_event_button);

  // Destroys the native window now (later calls do nothing).
  void destroy();

  struct Impl;  // defined beside the toolkit calls

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::platform
