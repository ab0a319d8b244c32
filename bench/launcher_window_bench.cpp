// Start-up of the launcher window against a bare WebKitGTK window loading a
// small page from a custom scheme, both on the same private X server in one
// run: time from process start to the window being mapped and to the page's
// load-finished, and the memory of the whole process tree (WebKit's web and
// network processes included) once the page has loaded.
//
//   build/<release>/bench/launcher_window_bench [--benchmark_repetitions=...]

#include <benchmark/benchmark.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

// Last: Xlib defines macros such as None.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using kel::test::BackgroundProcess;

std::int64_t realtime_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Waits for the first top-level window to be mapped; its time or -1.
std::int64_t wait_for_map(Display* x, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) return realtime_ns();
    }
    pollfd p = {ConnectionNumber(x), POLLIN, 0};
    poll(&p, 1, 20);
  }
  return -1;
}

// All descendants of `root` (WebKit's helper processes), and root itself.
std::vector<int> process_tree(int root) {
  std::map<int, int> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::vector<int> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Sum of a "Name: N kB" field of smaps_rollup over the processes, in MiB.
double sum_kb_field(const std::vector<int>& pids, const std::string& field) {
  double kb = 0;
  for (int pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with(field + ":")) kb += std::atof(line.c_str() + field.size() + 1);
    }
  }
  return kb / 1024.0;
}

struct Sample {
  double shown_ms = 0;
  double loaded_ms = 0;
  double pss_mib = 0;
  double rss_mib = 0;
  std::size_t processes = 0;
};

std::map<std::string, std::vector<Sample>> g_samples;

kel::test::XDisplay& display() {
  static kel::test::XDisplay d(1280, 800);
  return d;
}

enum class Subject { BareSmallPage, BareLauncherPage, Launcher };

// Starts one program, measures it, and ends it.
Sample measure(Subject subject) {
  bool launcher = subject == Subject::Launcher;
  kel::test::TempDir dir;
  Display* x = XOpenDisplay(display().name().c_str());
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XSync(x, False);
  std::map<std::string, std::string> env = {{"DISPLAY", display().name()},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                            {"KEL_MAC_PROFILE", (dir / "profile").string()}};
  std::vector<std::string> argv =
      launcher ? std::vector<std::string>{KEL_LAUNCHER_EXE, "--skip-launcher-update", "--demo"}
               : std::vector<std::string>{KEL_BARE_WEBVIEW_EXE, (dir / "web").string()};
  if (subject == Subject::BareLauncherPage) argv.push_back(std::string(KEL_SOURCE_DIR) + "/launcher/page");
  std::int64_t start = realtime_ns();
  BackgroundProcess child(argv, env, dir / "child");
  std::int64_t shown = wait_for_map(x, std::chrono::seconds(60));
  XCloseDisplay(x);

  // The load-finished time: the launcher logs it, the bare program prints it.
  std::int64_t loaded = -1;
  kel::test::eventually(
      [&] {
        if (launcher) {
          std::string log = kel::test::read_file(dir / "profile" / "launcher.log");
          std::size_t at = log.find(" pagina: carregada");
          if (at == std::string::npos) return false;
          std::size_t line_start = log.rfind('\n', at) + 1;
          std::tm tm{};
          std::string stamp = log.substr(line_start, at - line_start);  // 2026-12-17T19:13:49.756365151Z
          strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
          std::int64_t ns = std::int64_t(timegm(&tm)) * 1'000'000'000;
          std::size_t dot = stamp.find('.');
          if (dot != std::string::npos) {
            std::string frac = stamp.substr(dot + 1, stamp.size() - dot - 2);
            frac.resize(9, '0');
            ns += std::stoll(frac);
          }
          loaded = ns;
        } else {
          std::string out = kel::test::read_file(dir / "child.out");
          if (out.find("loaded ") == std::string::npos) return false;
          loaded = std::stoll(out.substr(out.find("loaded ") + 7));
        }
        return true;
      },
      std::chrono::seconds(60));
  // Let the page settle before counting memory.
  kel::test::eventually([] { return false; }, std::chrono::milliseconds(1000));
  std::vector<int> tree = process_tree(child.pid());
  Sample s;
  s.shown_ms = shown < 0 ? -1 : (shown - start) / 1e6;
  s.loaded_ms = loaded < 0 ? -1 : (loaded - start) / 1e6;
  s.pss_mib = sum_kb_field(tree, "Pss");
  s.rss_mib = sum_kb_field(tree, "Rss");
  s.processes = tree.size();
  return s;
}

double median(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> v;
  for (const Sample& s : samples) v.push_back(s.*field);
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration starts the bare window with a small page, the bare window
// with the launcher's own page files and the launcher, in an order that
// rotates from one iteration to the next, so drift and after-effects on a
// shared machine hit all alike. The iteration time is the launcher's load.
void BM_WindowStartUp(benchmark::State& state) {
  constexpr std::pair<Subject, const char*> kSubjects[] = {
      {Subject::BareSmallPage, "bare"}, {Subject::BareLauncherPage, "bare_page"}, {Subject::Launcher, "launcher"}};
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::size(kSubjects); ++i) {
      auto [subject, name] = kSubjects[(round + i) % std::size(kSubjects)];
      Sample sample = measure(subject);
      g_samples[name].push_back(sample);
      if (subject == Subject::Launcher) state.SetIterationTime(sample.loaded_ms / 1000.0);
      // Let the killed process tree go quiet before the next start.
      kel::test::eventually([] { return false; }, std::chrono::milliseconds(500));
    }
    ++round;
  }
  for (const char* name : {"bare", "bare_page", "launcher"}) {
    const auto& all = g_samples[name];
    std::string prefix = name;
    state.counters[prefix + "_shown_ms"] = median(all, &Sample::shown_ms);
    state.counters[prefix + "_loaded_ms"] = median(all, &Sample::loaded_ms);
    state.counters[prefix + "_pss_MiB"] = median(all, &Sample::pss_mib);
    state.counters[prefix + "_procs"] = double(all.empty() ? 0 : all.back().processes);
  }
}

}  // namespace

BENCHMARK(BM_WindowStartUp)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& bare = g_samples["bare"];
  const auto& bare_page = g_samples["bare_page"];
  const auto& kel = g_samples["launcher"];
  if (!bare.empty() && !kel.empty()) {
    std::printf("\nmedians    bare+small  bare+page  launcher  launcher/bare\n");
    for (auto [label, field] : {std::pair{"shown ms ", &Sample::shown_ms}, std::pair{"loaded ms", &Sample::loaded_ms},
                                std::pair{"PSS MiB  ", &Sample::pss_mib}, std::pair{"RSS MiB  ", &Sample::rss_mib}}) {
      double b = median(bare, field), p = median(bare_page, field), k = median(kel, field);
      std::printf("%s  %9.1f  %9.1f  %8.1f  %5.2f\n", label, b, p, k, b > 0 ? k / b : 0);
    }
    for (const char* name : {"bare", "bare_page", "launcher"}) {
      std::printf("loaded ms, %-9s:", name);
      for (const Sample& sample : g_samples[name]) std::printf(" %.0f", sample.loaded_ms);
      std::printf("\n");
    }
  }
  return 0;
}
