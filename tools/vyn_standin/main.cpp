// A stand-in for the game: shows a small window listing the arguments it was
// started with (or, without a display, just waits) and exits with 0 when the
// window is closed or on SIGTERM or SIGINT.
//
// With KEL_STANDIN_REPORT set, it first writes what it got to that file (whole,
// through a temporary name): "pid=", "cwd=" and then one "arg=" line per argument.
// KEL_STANDIN_NO_WINDOW=1 skips the window even when a display is there.

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_report(const char* path, int argc, char** argv) {
  std::string text = "pid=" + std::to_string(getpid()) + "\n";
  char cwd[PATH_MAX];
  text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  std::string temporary = std::string(path) + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fclose(file) == 0 && ok;
  return ok && std::rename(temporary.c_str(), path) == 0;
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void show_window(int argc, char** argv) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "VYN");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
  std::string text = "VYN (substituto do jogo)\n\n";
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
}

// Without a window: sleep until SIGTERM or SIGINT.
int wait_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* report = std::getenv("KEL_STANDIN_REPORT"); report && *report) {
    if (!write_report(report, argc, argv)) std::fprintf(stderr, "VYN: cannot write %s\n", report);
  }
  const char* no_window = std::getenv("KEL_STANDIN_NO_WINDOW");
  if ((no_window && std::string(no_window) == "1") || !gtk_init_check(nullptr, nullptr)) return wait_for_signal();
  g_unix_signal_add(SIGTERM, quit_loop, nullptr);
  g_unix_signal_add(SIGINT, quit_loop, nullptr);
  show_window(argc, argv);
  gtk_main();
  return 0;
}
