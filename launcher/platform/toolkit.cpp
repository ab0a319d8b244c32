#include "launcher/platform/toolkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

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

// The main thread's scheduler account (/proc/thread-self/schedstat): nanoseconds
// on a CPU and waiting on a run queue. Splits a gap into our own work, a busy
// machine, and the rest (blocked on I/O, a lock or another process).
struct SchedTimes {
  long long on_cpu_ns = 0;
  long long waiting_ns = 0;
};

SchedTimes read_sched_times(int fd) {
  SchedTimes times;
  char text[96];
  ssize_t n = fd >= 0 ? ::pread(fd, text, sizeof text - 1, 0) : -1;
  if (n <= 0) return times;
  text[n] = '\0';
  if (std::sscanf(text, "%lld %lld", &times.on_cpu_ns, &times.waiting_ns) != 2) return SchedTimes{};
  return times;
}

struct StallProbe {
  std::FILE* file;
  int sched_fd;        // -1 when the kernel keeps no schedstat
  gint64 last_tick;    // monotonic microseconds
  gint64 window_start;
  SchedTimes last_sched{};
  gint64 longest = 0;  // longest gap in the current window
  SchedTimes longest_sched{};  // what the main thread did during that gap
  unsigned ticks = 0;
};

gboolean stall_tick(gpointer data) {
  auto* probe = static_cast<StallProbe*>(data);
  gint64 now = g_get_monotonic_time();
  SchedTimes sched = read_sched_times(probe->sched_fd);
  if (now - probe->last_tick > probe->longest) {
    probe->longest = now - probe->last_tick;
    probe->longest_sched = {sched.on_cpu_ns - probe->last_sched.on_cpu_ns,
                            sched.waiting_ns - probe->last_sched.waiting_ns};
  }
  probe->last_tick = now;
  probe->last_sched = sched;
  ++probe->ticks;
  if (now - probe->window_start >= kStallWindowUs) {
    std::fprintf(probe->file, "%lld %.1f %u %.1f %.1f\n", static_cast<long long>(g_get_real_time() / 1000),
                 static_cast<double>(probe->longest) / 1000.0, probe->ticks,
                 static_cast<double>(probe->longest_sched.on_cpu_ns) / 1e6,
                 static_cast<double>(probe->longest_sched.waiting_ns) / 1e6);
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
  int sched_fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  gint64 now = g_get_monotonic_time();
  // Lives as long as the process: the probe runs until exit.
  auto* probe = new StallProbe{file, sched_fd, now, now};
  probe->last_sched = read_sched_times(sched_fd);
  g_timeout_add(10, stall_tick, probe);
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
