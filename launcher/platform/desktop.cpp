#include "launcher/platform/desktop.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "launcher/platform/toolkit.hpp"

namespace kel::platform {

void show_alert(const std::string& title, const std::string& message) {
  if (!init_toolkit()) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    return;
  }
  // "%s" keeps the message from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window system see the dialog go before the process goes on or exits.
  while (gtk_events_pending()) gtk_main_iteration();
}

void open_in_browser(const std::string& url) {
  // The address is one argument of its own: never parsed by a shell. Without
  // G_SPAWN_DO_NOT_REAP_CHILD the child is reaped for us.
  gchar* argv[] = {const_cast<gchar*>("/usr/bin/xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kel::platform
