// WebKit's signals on a tab's view, its downloads and its inspector, turned into the browser's own events at
// once: navigation policy, loads, titles and addresses, crashes, full screen, new windows, permissions, the
// page helper's messages, downloads, and the ends of scripts and resource reads.
#include "browser/address/url.h"
#include "shell/gtk/page_process_message.h"
#include "shell/gtk/policy_decisions.h"
#include "shell/gtk/tab_host_internal.h"
#include "util/log.h"

namespace q7::gtk_tabs {
namespace {

// The engine drops a load from a port that web browsers keep for other services without a word, and the tab
// would stay blank: it fails with the reason instead.
bool refuse_kept_port(TabView& v, const char* uri) {
  auto port = uri != nullptr ? browser::refused_web_port(uri) : std::nullopt;
  if (!port) return false;
  v.host->report(v, TabEvent{.kind = TabEventKind::kLoadFailed,
                             .url = uri,
                             .text = "q7's browser does not open port " + std::to_string(*port) +
                                     ": web browsers keep it for other services (serve the page on another port)"});
  return true;
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* v = static_cast<TabView*>(data);
  return settle_view_policy(
      decision, type,
      [&](const char* uri) {
        bool allowed = v->host->allow(*v, uri != nullptr ? uri : "");
        if (allowed && refuse_kept_port(*v, uri)) allowed = false;
        if (allowed) {
          v->host->note_app_navigation(*v, uri);  // before the page's process may send anything
          if (v->host->hold_navigation(*v, uri != nullptr ? uri : "", decision)) return;
        }
        use_or_ignore(decision, allowed);
      },
      [&](WebKitResponsePolicyDecision* response) {
        // What the server marks as an attachment, and what the page cannot show, becomes a download.
        bool attachment = false;
        if (SoupMessageHeaders* headers =
                webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(response))) {
          const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
          attachment = disposition != nullptr && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
        }
        if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_use(decision);
        } else {
          // The page's load ends with the download's start, so that whoever waits for it learns of the file.
          if (webkit_response_policy_decision_is_main_frame_main_resource(response)) v->load_became_download = true;
          webkit_policy_decision_download(decision);
        }
      });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    v->failed = false;
    v->load_became_download = false;
    v->load_start_uri = uri != nullptr ? uri : "";
    v->host->report(*v, TabEvent{.kind = TabEventKind::kNavigationStarted, .url = v->load_start_uri});
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->leaving.clear();
    v->host->blocked_.page_committed(v->id);
    if (uri != nullptr) v->host->holds_.page_shown(v->id, uri);
  }
  // Content blocking is chosen per page, before its first subresource is asked for.
  if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) && uri != nullptr)
    v->host->filter_page(*v, uri);
  // A server redirect of the page's own document asks the in-place question again with the new address, which
  // the view reports from here on (a redirect out of a web app's scopes must not load inside the app).
  if (event == WEBKIT_LOAD_REDIRECTED && v->app_page && uri != nullptr && v->host->app_page_leaves(*v, uri)) {
    webkit_web_view_stop_loading(view);
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->host->report(*v, TabEvent{.kind = TabEventKind::kLoadStarted, .url = uri != nullptr ? uri : ""});
  } else if (event == WEBKIT_LOAD_FINISHED && !v->failed) {
    v->host->report(*v, TabEvent{.kind = TabEventKind::kLoadFinished, .url = uri != nullptr ? uri : ""});
  }
}

// The page's own document is the view's main resource, unlike the documents of its frames, whose navigations
// ask the same policy question: a web app's page leaving its app is stopped here, so frames of other sites
// still load.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  auto* v = static_cast<TabView*>(data);
  if (resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (v->host->app_page_leaves(*v, uri)) webkit_web_view_stop_loading(view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  // The page's process turned a load that leaves the app away before its request left.
  if (v->app_page && uri != nullptr && std::string_view(uri).starts_with(q7::kLeftAppScheme)) {
    std::string left(std::string_view(uri).substr(std::strlen(q7::kLeftAppScheme)));
    if (v->leaving.contains(left)) (void)v->host->app_page_leaves(*v, left.c_str());
    return TRUE;
  }
  if (v->app_page && uri != nullptr && v->leaving.contains(q7::without_fragment(uri))) return TRUE;
  bool ours =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE);
  if (!ours && uri != nullptr && v->host->upgrade_falls_back(*v, uri)) return TRUE;
  v->failed = true;
  if (v->load_became_download) return TRUE;  // the download's start ends this load
  if (!ours) {
    v->host->report(*v, TabEvent{.kind = TabEventKind::kLoadFailed,
                                 .url = uri != nullptr ? uri : "",
                                 .text = error != nullptr ? error->message : "the load failed"});
  } else {
    // A refused or stopped load ends quietly; the browser keeps the page that is shown.
    v->host->report(*v, TabEvent{.kind = TabEventKind::kLoadFinished, .url = ""});
  }
  return TRUE;  // no built-in error page: the tab shows the error itself
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  if (webkit_web_view_is_loading(view)) return;
  const char* uri = webkit_web_view_get_uri(view);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kSameDocument, .url = uri != nullptr ? uri : ""});
}

// A step back or forward to an entry of the same document sets the view loading while its address changes, and
// no load follows: the address and the history's state are told once the view stops.
void on_loading_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  if (webkit_web_view_is_loading(view)) return;
  on_uri_changed(view, nullptr, data);
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  const char* title = webkit_web_view_get_title(view);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kTitle, .text = title != nullptr ? title : ""});
}

void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kCrashed});
}

// Full screen is the page's own request; the engine only learns that it holds it.
gboolean on_enter_full_screen(WebKitWebView*, gpointer data) {
  static_cast<TabView*>(data)->full_screen = true;
  return FALSE;
}

gboolean on_leave_full_screen(WebKitWebView*, gpointer data) {
  static_cast<TabView*>(data)->full_screen = false;
  return FALSE;
}

void on_close(WebKitWebView*, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kCloseRequest});
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  return v->host->new_window(*v, action);
}

// ---- Permissions: WebKit's requests become kinds the browser decides ----

std::string view_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  gchar* text = origin != nullptr ? webkit_security_origin_to_string(origin) : nullptr;
  std::string out = text != nullptr ? text : "null";
  g_free(text);
  if (origin != nullptr) webkit_security_origin_unref(origin);
  return out;
}

std::vector<std::string> permission_kinds(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return {"display-capture"};
    std::vector<std::string> kinds;
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.emplace_back("microphone");
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.emplace_back("camera");
    return kinds.empty() ? std::vector<std::string>{"other"} : kinds;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {"geolocation"};
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {"notifications"};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {"clipboard-read"};
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return {"media-key-system-access"};
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return {"pointer-lock"};
  return {"other"};
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  auto* sink = v->host->sink();
  if (sink == nullptr) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  using browser::PermissionAnswer;
  using browser::PermissionState;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names follow the camera and microphone: a page allowed either may list devices.
    auto origin = view_origin(view);
    bool allowed = sink->permission_state(v->id, origin, "camera") == PermissionState::kGranted ||
                   sink->permission_state(v->id, origin, "microphone") == PermissionState::kGranted;
    allowed ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
    return TRUE;
  }
  // A request for both camera and microphone needs both.
  bool deny = false, engine = true;
  for (const auto& kind : permission_kinds(request)) {
    auto answer = sink->permission_requested(v->id, kind);
    deny = deny || answer == PermissionAnswer::kDeny;
    engine = engine && answer == PermissionAnswer::kEngineDefault;
  }
  if (!deny && engine) return FALSE;
  deny ? webkit_permission_request_deny(request) : webkit_permission_request_allow(request);
  return TRUE;
}

gboolean on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  std::string kind = webkit_permission_state_query_get_name(query);
  if (kind == "push") kind = "notifications";
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  gchar* origin_text = origin != nullptr ? webkit_security_origin_to_string(origin) : nullptr;
  std::string origin_str = origin_text != nullptr ? origin_text : "null";
  g_free(origin_text);
  auto state = v->host->sink() != nullptr ? v->host->sink()->permission_state(v->id, origin_str, kind)
                                          : browser::PermissionState::kDenied;
  webkit_permission_state_query_finish(query,
                                       state == browser::PermissionState::kGranted  ? WEBKIT_PERMISSION_STATE_GRANTED
                                       : state == browser::PermissionState::kDenied ? WEBKIT_PERMISSION_STATE_DENIED
                                                                                    : WEBKIT_PERMISSION_STATE_PROMPT);
  return TRUE;
}

// The inspector's own open and close (its window's close button included) keep the tab's "open" fact.
gboolean on_inspector_attach(WebKitWebInspector*, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kInspector, .text = "open"});
  return FALSE;
}
void on_inspector_closed(WebKitWebInspector*, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kInspector, .text = "closed"});
}

void on_view_destroyed(GtkWidget*, gpointer data) { static_cast<TabView*>(data)->view = nullptr; }

// The extension's notes of the process that runs the view's page, of frames whose document left, of loads the
// content rules stopped and of local addresses the engine refused the page; nothing else is taken from web
// processes.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-frame-left") == 0) {
    GVariant* left = webkit_user_message_get_parameters(message);
    if (left == nullptr || !g_variant_is_of_type(left, G_VARIANT_TYPE("(bs)")) || !v->frame_calls) return TRUE;
    gboolean main = FALSE;
    const char* path = nullptr;
    g_variant_get(left, "(b&s)", &main, &path);
    v->frame_calls->document_left(main != FALSE, path != nullptr ? path : "");
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-local-refused") == 0) {
    // Put to the navigation guard as the navigation it would have been, so it is reported like the others.
    GVariant* address = webkit_user_message_get_parameters(message);
    if (address != nullptr && g_variant_is_of_type(address, G_VARIANT_TYPE_STRING))
      (void)v->host->allow(*v, g_variant_get_string(address, nullptr));
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-blocked") == 0) {
    v->host->blocked_.blocked(v->id);
    return TRUE;
  }
  auto read = shell_gtk::read_page_process_message(message);
  if (!read) return FALSE;
  if (read->complete && v->view != nullptr && read->page == webkit_web_view_get_page_id(v->view)) v->pid = read->pid;
  return TRUE;
}

void post_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data, bool main_world) {
  auto* v = static_cast<TabView*>(data);
  JSCValue* value = result == nullptr ? nullptr : webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text != nullptr ? text : "");
  g_free(text);
  // What a page posts never ends the process: a message its readers cannot take is dropped with a line.
  try {
    v->host->report(*v,
                    TabEvent{.kind = TabEventKind::kPageMessage, .text = std::move(message), .main_world = main_world});
  } catch (const std::exception& e) {
    log("q7 browser: a page message of tab {} was dropped: {}", v->id, e.what());
  }
}
void on_helper_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  post_message(m, r, data, false);
}
void on_page_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  post_message(m, r, data, true);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<GtkTabHost*>(data)->watch_download(download);
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// The browser names the file (already created empty, so WebKit may write over that one file only).
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  std::optional<browser::DownloadTarget> target;
  if (auto* sink = watch->host->sink()) {
    target = sink->download_starting(watch->tab, download_url(download), suggested != nullptr ? suggested : "",
                                     watch->again);
  }
  gchar* uri = target ? g_filename_to_uri(target->path.c_str(), nullptr, nullptr) : nullptr;
  watch->host->end_download_load(watch->tab, uri != nullptr);
  if (uri == nullptr) {
    cancel_download_once(download);
    return TRUE;
  }
  watch->id = target->id;
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  watch->failed = true;
  watch->broken_off = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  auto* host = watch->host;
  if (watch->id.empty()) host->end_download_load(watch->tab, false);  // it ended before it had a place
  if (!watch->id.empty() && host->sink() != nullptr) {
    host->sink()->download_ended({.tab = watch->tab,
                                  .id = watch->id,
                                  .url = download_url(download),
                                  .ok = !watch->failed,
                                  .broken_off = watch->broken_off});
  }
  host->forget_download(download);
}

// What has come so far, and the size the server announced (none without a Content-Length).
void on_download_data(WebKitDownload* download, guint64, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  auto* sink = watch->host->sink();
  if (watch->id.empty() || sink == nullptr) return;
  WebKitURIResponse* response = webkit_download_get_response(download);
  guint64 length = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
  sink->download_progress(watch->id, webkit_download_get_received_data_length(download),
                          length > 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = call->function_call
                        ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                        : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  call->done(take_script_value_json(value, error));
}

void on_main_resource_data(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ResourceRead> read(static_cast<ResourceRead*>(data));
  GError* error = nullptr;
  gsize length = 0;
  guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
  if (error != nullptr) g_error_free(error);
  if (bytes == nullptr) {
    read->done(std::nullopt);
    return;
  }
  std::string text(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  read->done(std::move(text));
}

}  // namespace q7::gtk_tabs
