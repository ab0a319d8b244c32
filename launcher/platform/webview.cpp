/*
 * Hosts a WebKitGTK view inside the launcher window and turns the engine's C callbacks into calls
 * on the functions in WebViewSpec. WebView::create prepares a context that answers the private
 * scheme, then a content manager with the start-up script and message channel, then the view that
 * uses both, and loads the start URL last, once the handlers are connected. The callbacks receive
 * the raw Impl pointer as their data, so Impl must keep its address while they can run. Teardown
 * goes through destroy(), which the destructor also calls.
 */
#include "launcher/platform/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kel::platform {

// The window is borrowed, while context, content and view each hold a reference that destroy()
// gives back. A null view marks the state after destroy().
struct WebView::Impl {
  WebViewSpec spec;
  Window* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* view = nullptr;
};

namespace {

using Impl = WebView::Impl;

// Runs when the last reference to the GBytes goes, which can be after the scheme handler has
// returned.
void free_string(gpointer data) { delete static_cast<std::string*>(data); }

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  SchemeResponse answer = impl->spec.respond(webkit_uri_scheme_request_get_uri(request));
  // The GBytes points at these characters without copying them, so the string moves to the heap
  // first and data() is taken from its final place. A short string may keep its characters inside
  // the object itself.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  // Setting the headers replaces all of them, the content type included, so it
  // goes into both.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The comparison ignores ASCII case, so "Content-Type" matches too.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These calls drop only the local references: the request holds the response, which holds the
  // stream and through it the bytes. The headers get no release here because the response owns
  // them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Nothing is converted: a page that posts the number 42 is dropped here, while "42" goes
  // through.
  if (!value || !jsc_value_is_string(value)) return;
  // The whole string with its length: a C string would end at the first NUL
  // and hand on a prefix the page never sent as a message of its own.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return;
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Empty bytes may come with a null pointer, which std::string must not be given. The copy has to
  // be made before the unref below, which can free the data.
  std::string message(text ? text : "", text ? size : 0);
  g_bytes_unref(bytes);
  impl->spec.on_message(std::move(message));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Redirect and commit events are passed over. WebKit also reports FINISHED after a failed load,
  // so true does not prove success.
  if (event == WEBKIT_LOAD_STARTED) impl->spec.on_load(false);
  if (event == WEBKIT_LOAD_FINISHED) impl->spec.on_load(true);
}

// The returned text belongs to the request, so use it only during the signal. Null becomes ""
// because the callbacks build a string_view from it.
const char* action_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      if (impl->spec.allow_navigation(action_uri(decision))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // A target="_blank" link arrives here; window.open goes to "create".
      webkit_policy_decision_ignore(decision);
      impl->spec.on_new_window(action_uri(decision));
      return TRUE;
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  impl->spec.on_new_window(uri ? uri : "");
  // Null tells WebKit that no new view exists, so the address reaches the host but no window
  // opens.
  return nullptr;
}

// Window::begin_drag needs the last press, and the view sees it first. FALSE lets the press travel
// on to the page.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<Impl*>(data)->window->note_button_press(event);
  return FALSE;
}

}  // namespace

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView::~WebView() { destroy(); }

std::expected<std::unique_ptr<WebView>, std::string> WebView::create(Window& window, WebViewSpec spec) {
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  impl->window = &window;
  const std::string dir = impl->spec.data_dir.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                   "base-cache-directory", dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!impl->context) return std::unexpected(std::string("contexto web indisponível"));
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Must precede the first load, which already asks for this scheme.
  webkit_web_context_register_uri_scheme(impl->context, impl->spec.scheme.c_str(), answer_scheme_request, impl.get(),
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl->context),
                                                        impl->spec.scheme.c_str());

  impl->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(impl->spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);
  std::string signal = "script-message-received::" + impl->spec.channel_name;
  // The channel name is the signal's detail, so "ipc" listens to "script-message-received::ipc".
  // Connecting before registering leaves no gap in which a message could be missed.
  g_signal_connect(impl->content, signal.c_str(), G_CALLBACK(on_script_message), impl.get());
  if (!webkit_user_content_manager_register_script_message_handler(impl->content, impl->spec.channel_name.c_str())) {
    return std::unexpected(std::string("canal de mensagens indisponível"));
  }

  // Both properties can be set only during construction, hence g_object_new with the two objects
  // made above.
  impl->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager",
                                       impl->content, nullptr));
  if (!impl->view) return std::unexpected(std::string("visão web indisponível"));
  // A new widget's reference is floating. Sinking it makes it ours, so the pointer outlives
  // gtk_widget_destroy until our own unref.
  g_object_ref_sink(impl->view);
  WebKitWebView* view = WEBKIT_WEB_VIEW(impl->view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scales each channel from 0..255 to 0..1: 0x12 is 18, giving about 0.07.
  GdkRGBA background = {impl->spec.background[0] / 255.0, impl->spec.background[1] / 255.0,
                        impl->spec.background[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), impl.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), impl.get());
  gtk_container_add(GTK_CONTAINER(window.native_handle()), impl->view);
  webkit_web_view_load_uri(view, impl->spec.start_url.c_str());
  // Moving the unique_ptr leaves Impl where it is, so the pointers handed to the handlers stay
  // valid.
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

void WebView::evaluate(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(impl_->view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebView::destroy() {
  if (!impl_) return;
  if (impl_->view) {
    // Handlers go first, so signals raised during teardown cannot reach the spec's callbacks.
    // Matching on the data pointer removes the ones create() connected without stored handler ids.
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    gtk_widget_destroy(impl_->view);
    g_object_unref(impl_->view);
    impl_->view = nullptr;
  }
  // Released after the view that uses them. Clearing each pointer keeps a second call, such as the
  // destructor's after an explicit destroy(), from releasing twice.
  if (impl_->content) {
    g_object_unref(impl_->content);
    impl_->content = nullptr;
  }
  if (impl_->context) {
    g_object_unref(impl_->context);
    impl_->context = nullptr;
  }
}

}  // namespace kel::platform
