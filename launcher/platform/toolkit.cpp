#include "launcher/platform/toolkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace kel::platform {

namespace {

GMainLoop* g_main = nullptr;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool init_toolkit() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

void post_to_main(std::function<void()> fn) {
  // An idle source on the default context always queues, whichever thread adds it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

void run_main_loop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main = loop;
  g_main_loop_run(loop);
  g_main = nullptr;
  g_main_loop_unref(loop);
}

void quit_main_loop() {
  if (g_main) g_main_loop_quit(g_main);
}

std::optional<std::string> web_engine_version() {
  guint major = webkit_get_major_version();
  if (major == 0) return std::nullopt;
  return std::to_string(major) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace kel::platform
