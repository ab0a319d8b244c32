/*
 * Wraps one undecorated GTK top-level window, with its native state in a heap-allocated Impl that
 * the signal handlers receive by address. GTK events update the minimized flag and forward close
 * requests. With no title bar to drag, a move starts from the last press that the content widget
 * reported. Showing, moving and focusing need the native widget, so those calls belong before
 * destroy().
 */
#include "launcher/platform/window.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

namespace kel::platform {

struct Window::Impl {
  GtkWidget* widget = nullptr;
  std::function<void()> on_close_request;
  // Copied out of the GDK event, which is valid only while its handler runs, whereas a drag may be
  // requested later.
  struct Press {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };
  std::optional<Press> last_press;
  // Follows the window system's events rather than minimize(), so it also sees changes made by the
  // window manager and may lag behind a request.
  bool iconified = false;

  GtkWindow* window() const { return GTK_WINDOW(widget); }
};

namespace {

// Returning TRUE stops GTK's default handler, which would destroy the widget.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->on_close_request) impl->on_close_request();
  return TRUE;  // the launcher decides whether and when to close
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Window::Impl*>(data)->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

}  // namespace

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() { destroy(); }

std::expected<std::unique_ptr<Window>, std::string> Window::create(const WindowSpec& spec,
                                                                   std::function<void()> on_close_request) {
  // Returns quickly when GTK is already initialised, so an earlier init_toolkit() call does no
  // harm.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("nenhuma tela disponível"));
  auto impl = std::make_unique<Impl>();
  impl->on_close_request = std::move(on_close_request);
  impl->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!impl->widget) return std::unexpected(std::string("gtk_window_new falhou"));
  // GTK owns top-level windows itself; this extra reference keeps the pointer valid until
  // destroy().
  g_object_ref_sink(impl->widget);
  GtkWindow* window = impl->window();
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_default_size(window, spec.width, spec.height);
  // A non-resizable GTK window shrinks to its content's requested size, so the default size alone
  // would not hold.
  gtk_widget_set_size_request(impl->widget, spec.width, spec.height);
  gtk_window_set_keep_above(window, FALSE);
  gtk_window_set_keep_below(window, FALSE);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NORMAL);
  g_signal_connect(impl->widget, "delete-event", G_CALLBACK(on_delete), impl.get());
  g_signal_connect(impl->widget, "window-state-event", G_CALLBACK(on_window_state), impl.get());
  // Creates the underlying GdkWindow without showing it; center_on_monitor() needs one and can
  // therefore run while the window is still hidden.
  gtk_widget_realize(impl->widget);
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

void Window::center_on_monitor() {
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->widget);
  if (!gdk_window) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (!monitor) return;
  GdkRectangle area;
  // The whole monitor, panels included. Its origin can be non-zero on a second monitor, so it is
  // added to the offsets below.
  gdk_monitor_get_geometry(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(impl_->window(), &width, &height);
  // Positions are in the monitor's logical pixels; GTK applies the scale itself.
  int x = area.x + std::max(0, area.width - width) / 2;
  // On a 1920x1080 monitor at (0, 0), a 1000x600 window lands at (460, 240). When the window is
  // taller, max() makes the offset 0 instead of negative.
  int y = area.y + std::max(0, area.height - height) / 2;
  gtk_window_move(impl_->window(), x, y);
}

void Window::show() { gtk_widget_show_all(impl_->widget); }
void Window::hide() { gtk_widget_hide(impl_->widget); }
void Window::minimize() { gtk_window_iconify(impl_->window()); }
void Window::unminimize() { gtk_window_deiconify(impl_->window()); }
void Window::focus() { gtk_window_present(impl_->window()); }
bool Window::visible() const { return impl_->widget && gtk_widget_get_visible(impl_->widget); }
bool Window::minimized() const { return impl_->iconified; }

// Showing comes first, since a hidden window cannot take focus.
void Window::present() {
  show();
  if (minimized()) unminimize();
  focus();
}

void Window::begin_drag() {
  if (!impl_->last_press) return;
  const Impl::Press& press = *impl_->last_press;
  // Hands the move to the window manager, which uses the button, root position and time to tie it
  // to the original press.
  gtk_window_begin_move_drag(impl_->window(), static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
}

void* Window::native_handle() const { return impl_->widget; }

void Window::note_button_press(const void* gdk_event_button) {
  const auto* event = static_cast<const GdkEventButton*>(gdk_event_button);
  // GTK also sends separate double- and triple-click events; only plain primary-button presses are
  // kept.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return;
  impl_->last_press = Impl::Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                  event->time};
}

void Window::destroy() {
  if (!impl_ || !impl_->widget) return;
  gtk_widget_destroy(impl_->widget);
  // Drops the reference taken in create(); the null below makes a second call return early.
  g_object_unref(impl_->widget);
  impl_->widget = nullptr;
}

}  // namespace kel::platform
