#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/child_descriptors.h"
#include "shell/gtk/gtk_shell_internal.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7 {
namespace shell_gtk {
namespace {

constexpr char kHeadlessScript[] = "Object.defineProperty(window,'__Q7_HEADLESS__',{value:true});";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The JSON object a page posted: the bridge posts JSON text; anything else is read as the value it is. The reason
// when it is no JSON object (text the strict reader refuses, a lone surrogate's escape among it).
std::expected<OrderedJson, std::string> read_page_message(JSCValue* value) {
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text == nullptr) return std::unexpected("no JSON");
  auto parsed = parse_ordered_json(text);
  g_free(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected("not a JSON object");
  return std::move(*parsed);
}

// A member that is a string, or "" when it is missing or another kind of value.
std::string text_member(const OrderedJson& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string random_token() {
  std::random_device device;
  return fmt::format("{:016x}{:016x}", (uint64_t(device()) << 32) | device(), (uint64_t(device()) << 32) | device());
}

// What start-up alone needed (start_trim.h) is given back once the interface has settled after a load.
constexpr guint kStartTrimDelaySeconds = 2;

void trim_once_settled() {
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kStartTrimDelaySeconds,
      +[](gpointer) -> gboolean {
        shell::trim_after_start();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// Owns a heap task for g_idle_add.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool GtkChannel::send(const OrderedJson& message) {
  if (id_.is_number_integer()) {
    send_on_stream(shell::PageStream::Kind::kJson, answer_to_text(message));
    return true;
  }
  shell_.run_on_main([&shell = shell_, window = window_,
                      script = fmt::format("window.__q7_chan&&window.__q7_chan({},{})", to_compact(id_),
                                           answer_to_text(message))] { shell.run_in_interface(window, script); });
  return true;
}

bool GtkChannel::send_bytes(std::string_view bytes) {
  Json values = Json::array();
  for (unsigned char c : bytes) values.push_back(c);
  return send(values);
}

bool GtkChannel::send_data(std::string text) {
  // An id that is not a plain number cannot travel as a call argument.
  if (!id_.is_number_integer()) return Channel::send_data(std::move(text));
  send_on_stream(shell::PageStream::Kind::kText, std::move(text));
  return true;
}

void GtkChannel::send_on_stream(shell::PageStream::Kind kind, std::string body) {
  auto stream = stream_.lock();
  if (stream && stream->write_now_or_wait(id_.get<int64_t>(), kind, body)) return;
  shell_.run_on_main([&shell = shell_, window = window_, id = id_.get<int64_t>(), kind, body = std::move(body),
                      stream = std::move(stream)]() mutable {
    shell.send_on_stream(window, id, kind, std::move(body));
    if (stream) stream->waited();
  });
}

void GtkShell::build_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (options_.headless || !options_.data_dir) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string cache = options_.cache_dir ? options_.cache_dir->string() : options_.data_dir->string();
    data = webkit_website_data_manager_new("base-data-directory", options_.data_dir->c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  sweep_descriptors_after_web_processes(context_);
  g_object_unref(data);
  std::string scheme(kInterfaceScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
  // The extension takes the interface page's channel stream (page_stream.h); without it channels go by script.
  if (auto folder = web_process_folder()) webkit_web_context_set_web_extensions_directory(context_, folder->c_str());
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<UiAsset> asset;
  if (uri != nullptr && is_interface_origin(origin_of(uri))) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (auto route = self->interface_routes_.find(std::string_view(path != nullptr ? path : ""));
        route != self->interface_routes_.end()) {
      self->deliver_scheme_request(request, std::string(kInterfaceScheme), route->second);
      return;
    }
    asset = ui_asset(path);
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->mime.starts_with("text/html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", self->options_.csp_header.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Result<void> GtkShell::register_scheme(std::string_view scheme, SchemeHandler handler) {
  std::string name(scheme);
  if (name == kInterfaceScheme || schemes_.contains(name)) {
    return std::unexpected(Error::invalid_input(fmt::format("scheme {} is registered already", scheme)));
  }
  auto entry = std::make_unique<CustomScheme>(CustomScheme{this, name, std::move(handler)});
  // Only the interface's context serves it: browser tabs and web apps have contexts of their own.
  webkit_web_context_register_uri_scheme(context_, name.c_str(), on_custom_scheme_request, entry.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  schemes_.emplace(name, std::move(entry));
  return {};
}

Result<void> GtkShell::register_interface_route(std::string_view path, SchemeHandler handler) {
  if (!path.starts_with('/') || !interface_routes_.emplace(std::string(path), std::move(handler)).second) {
    return std::unexpected(Error::invalid_input(fmt::format("interface route {} is taken or not a path", path)));
  }
  return {};
}

void GtkShell::on_custom_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<CustomScheme*>(data);
  scheme->shell->deliver_scheme_request(request, scheme->name, scheme->handler);
}

void GtkShell::deliver_scheme_request(WebKitURISchemeRequest* request, const std::string& scheme,
                                      const SchemeHandler& handler) {
  GtkShell* self = this;
  SchemeRequest delivered;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (const auto& [label, win] : self->windows_) {
    if (win->view == view) delivered.window = label;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  delivered.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  delivered.uri = uri != nullptr ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) delivered.headers.emplace_back(name, value);
  }
  if (self->options_.observer) {
    OrderedJson seen = OrderedJson::object();
    seen["scheme"] = scheme;
    seen["method"] = delivered.method;
    seen["uri"] = delivered.uri;
    seen["range"] = nullptr;
    for (const auto& [name, value] : delivered.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Range") == 0) seen["range"] = value;
    }
    self->options_.observer(delivered.window, "q7:scheme-request", seen);
  }
  g_object_ref(request);
  auto once = std::make_shared<std::once_flag>();
  SchemeResponder respond = [self, request, once](SchemeResponse response) {
    std::call_once(*once, [&] {
      self->run_on_main([request, response = std::move(response)]() mutable {
        finish_scheme_request(request, std::move(response));
        g_object_unref(request);
      });
    });
  };
  handler(std::move(delivered), std::move(respond));
}

void GtkShell::finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse answer) {
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        soup_status_get_phrase(answer.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitUserContentManager* GtkShell::content_manager(GtkWin* win) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (options_.headless) {
    auto* script = webkit_user_script_new(kHeadlessScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  std::string bridge = replace_all(
      replace_all(replace_all(std::string(page_bridge_script()), "%ORIGIN%", kInterfaceOrigin), "%TOKEN%", token_),
      "%LABEL%", to_compact(Json(win->label)));
  auto* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "q7", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::q7", G_CALLBACK(on_message), win);
  return manager;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  // Whatever a page posts, the window's event loop goes on: a message that cannot be taken is answered with an
  // error, never thrown through WebKit's C frames (which would end the process with every unsaved file).
  bool handed = false;  // to the host, which answers it from then on
  try {
    take_message(win, value, reply, handed);
  } catch (...) {
    log("q7 shell: a message of window {} failed: {}", win->label, describe_exception(std::current_exception()));
    if (!handed) webkit_script_message_reply_return_error_message(reply, "the message could not be taken");
  }
  return TRUE;
}

void GtkShell::take_message(GtkWin* win, JSCValue* value, WebKitScriptMessageReply* reply, bool& handed) {
  GtkShell* self = win->shell;
  const char* uri = webkit_web_view_get_uri(win->view);
  std::string origin = uri != nullptr ? origin_of(uri) : "null";
  auto read = read_page_message(value);
  if (!read) {
    log("q7 shell: a message from {} in window {} cannot be read: {}", origin, win->label, read.error());
    webkit_script_message_reply_return_error_message(reply, ("unreadable message: " + read.error()).c_str());
    return;
  }
  OrderedJson& message = *read;
  std::string name = text_member(message, "cmd");
  // A message that did not come through the bridge (no token) comes from a page that is not the interface.
  if (text_member(message, "token") != self->token_ && is_interface_origin(origin)) origin = "null";
  if (self->host_ == nullptr || name.empty()) {
    webkit_script_message_reply_return_error_message(reply, "no command");
    return;
  }
  auto written = std::make_shared<const OrderedJson>(message.contains("args") ? std::move(message["args"])
                                                                              : OrderedJson::object());
  PageCall call{win->label, origin, name, Json(*written), nullptr, written};
  std::string label = win->label;
  call.channel = [self, label, stream = std::weak_ptr(win->stream)](const Json& channel) -> std::shared_ptr<Channel> {
    if (!channel.is_object() || !channel.contains("$chan")) return nullptr;
    return std::make_shared<GtkChannel>(*self, label, channel["$chan"], stream);
  };
  auto answered = std::make_shared<std::once_flag>();
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  handed = true;
  self->host_->on_page_call(
      std::move(call), [self, reply, context, answered, stream = std::weak_ptr(win->stream)](CommandResult result) {
        std::call_once(*answered, [&] {
          std::string text = result ? answer_to_text(*result) : std::string();
          // An error may name a file by bytes that are not UTF-8, which the page's string would not take.
          std::string error = result ? std::string() : make_valid_utf8(result.error());
          bool ok = result.has_value();
          auto give = [reply, context, ok, text = std::move(text), error = std::move(error)] {
            if (ok) {
              JSCValue* answer = jsc_value_new_string(context, text.c_str());
              webkit_script_message_reply_return_value(reply, answer);
              g_object_unref(answer);
            } else {
              webkit_script_message_reply_return_error_message(reply, error.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
          };
          // A command answered on the main thread (a key's write, an acknowledgement) is answered at once rather than
          // on the loop's next turn, unless channel messages sent before the answer still wait for that turn.
          auto channels = stream.lock();
          if (g_main_context_is_owner(g_main_context_default()) && !(channels && channels->waits_on_main())) {
            give();
          } else {
            self->run_on_main(std::move(give));
          }
        });
      });
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  switch (nav_guard_decision(uri)) {
    case NavDecision::kAllow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Links meant for a new window leave the application (the opener's rule for http, https, mailto, tel).
        webkit_policy_decision_ignore(decision);
        if (uri.starts_with("http:") || uri.starts_with("https:")) {
          if (is_headless())
            log_headless_skip("opening a link outside q7");
          else
            (void)win->shell->open_external(uri);
        }
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavDecision::kOpenOutside:
      if (is_headless())
        log_headless_skip("opening a link outside q7");
      else
        (void)win->shell->open_external(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavDecision::kRefuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // The interface page that was here is gone (a reload): what it had begun for others ends with it.
    if (std::exchange(win->interface_seen, false) && win->shell->host_ != nullptr) {
      win->shell->host_->on_window_event(win->label, WindowEventKind::kPageReplaced);
    }
    win->stream->set_interface_shown(false);
    win->page_loaded = false;
    win->close_answered = false;  // the new page says again whether it answers close requests
    win->close_asked_at.reset();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  win->page_loaded = true;
  if (const char* loaded = webkit_web_view_get_uri(view); loaded != nullptr && is_interface_origin(origin_of(loaded))) {
    win->stream->offer();
    win->stream->set_interface_shown(true);
    win->interface_seen = true;
    trim_once_settled();
    if (win->shell->host_ != nullptr) win->shell->host_->on_window_event(win->label, WindowEventKind::kInterfaceLoaded);
  }
  for (const auto& script : std::exchange(win->pending_events, {})) win->shell->run_in_interface(win->label, script);
  if (!win->shell->options_.observer) return;
  const char* uri = webkit_web_view_get_uri(view);
  win->shell->options_.observer(win->label, "q7:page-loaded", Json(uri != nullptr ? uri : ""));
}

}  // namespace shell_gtk

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  clear_webkit_debug_environment();
  // The desktop ties q7's windows to its installed entry (com.vellumcore.q7.desktop) by this name, the Wayland
  // application id and both parts of the X11 window class, so its task list and launcher show q7's name and icon.
  static_assert(kAppIdentifier == platform::kDesktopAppId);
  const std::string identifier(kAppIdentifier);
  g_set_prgname(identifier.c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(
        Error{ErrorCode::kUnavailable, "cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"});
  }
  // After the start-up, which sets the class to the program name with a capital first letter.
  gdk_set_program_class(identifier.c_str());
  // The icon the install puts in the hicolor theme; a copy run from its build folder has none and shows GTK's.
  gtk_window_set_default_icon_name(identifier.c_str());
  return std::unique_ptr<Shell>(std::make_unique<shell_gtk::GtkShell>(std::move(options)));
}

}  // namespace q7
