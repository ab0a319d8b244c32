// The yardstick for the launcher's start-up: a bare WebKitGTK window of the
// same size loading a small page from a custom scheme, nothing else. Prints
// "loaded <CLOCK_REALTIME ns>" when the page has finished loading.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
    "<link rel=stylesheet href=app.css></head><body><h1>Bare</h1><p>A small page.</p>"
    "<script src=app.js></script></body></html>";
constexpr char kCss[] = "body{background:#120e14;color:#e6dde9;font:14px sans-serif}";
constexpr char kJs[] = "document.body.dataset.ready='1';";

// Null selects the built-in page. Otherwise it points into argv, so it is never freed, and main
// sets it before the load starts.
const char* g_page_dir = nullptr;

void answer_from_dir(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file = g_build_filename(g_page_dir, path, nullptr);
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file, &bytes, &size, nullptr)) {
    // Whatever made the read fail, the page sees "not found". The error stays ours after the call,
    // hence the free.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    // The first matching suffix wins: "/app.js" gives text/javascript, while "/index.html" matches
    // none and falls through to text/html.
    const char* type = g_str_has_suffix(path, ".css")    ? "text/css"
                       : g_str_has_suffix(path, ".js")   ? "text/javascript"
                       : g_str_has_suffix(path, ".png")  ? "image/png"
                       : g_str_has_suffix(path, ".jpg")  ? "image/jpeg"
                                                         : "text/html";
    // The stream takes over the bytes and releases them with g_free, so only the file name is
    // freed below.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
    g_object_unref(stream);
  }
  g_free(file);
}

void answer(WebKitURISchemeRequest* request, gpointer) {
  if (g_page_dir) return answer_from_dir(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* body = kPage;
  const char* type = "text/html";
  if (g_str_has_suffix(path, ".css")) body = kCss, type = "text/css";
  if (g_str_has_suffix(path, ".js")) body = kJs, type = "text/javascript";
  // Length -1 makes GLib measure up to the terminating zero. No free function is passed because
  // the body is a static array.
  GInputStream* stream = g_memory_input_stream_new_from_data(body, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, type);
  g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now;
  // Wall-clock time, since launcher_window_bench subtracts its own CLOCK_REALTIME start from it.
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("loaded %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  // Redirected output is block-buffered and gtk_main keeps running, so without the flush a waiting
  // reader would not see the line.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes GTK's own options out of argv, so the positions below must be read afterwards.
  gtk_init(&argc, &argv);
  const char* data_dir = argc > 1 ? argv[1] : nullptr;
  g_page_dir = argc > 2 ? argv[2] : nullptr;
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", data_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "bench", answer, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 660);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // Connected before the load begins so that its events are not missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
