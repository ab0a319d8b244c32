#include "launcher/platform/toolkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kel::platform {

namespace {

GMainLoop* g_main = nullptr;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Short windows, so little is lost when the process exits mid-window.
constexpr gint64 kStallWindowUs = 200'000;

struct StallProbe {
  std::FILE* file;
  gint64 last_tick;    // monotonic microseconds
  gint64 window_start;
  gint64 longest = 0;  // longest gap in the current window
  unsigned ticks = 0;
};

gboolean stall_tick(gpointer data) {
  auto* probe = static_cast<StallProbe*>(data);
  gint64 now = g_get_monotonic_time();
  probe->longest = std::max(probe->longest, now - probe->last_tick);
  probe->last_tick = now;
  ++probe->ticks;
  if (now - probe->window_start >= kStallWindowUs) {
    std::fprintf(probe->file, "%lld %.1f %u\n", static_cast<long long>(g_get_real_time() / 1000),
                 static_cast<double>(probe->longest) / 1000.0, probe->ticks);
    std::fflush(probe->file);
    probe->window_start = now;
    probe->longest = 0;
    probe->ticks = 0;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool start_stall_probe(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (!file) return false;
  gint64 now = g_get_monotonic_time();
  // Lives as long as the process: the probe runs until exit.
  g_timeout_add(10, stall_tick, new StallProbe{file, now, now});
  return true;
}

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
