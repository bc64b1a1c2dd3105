// The web-process extension of browser tabs.
//
// It tells each page's view which process runs it, so that the memory report can measure that process. Inside
// the web-process sandbox the process has its own pid namespace: it sends its pid there and the namespace's
// link text, from which the host finds the process among its own.
//
// It also runs an agent's expressions ("q7-frame-eval" from the view): in the page's own world or in a script
// world made for that one expression, of the main frame or of the frame at a path under the top window (the
// index of each window among its parent's frames). It never runs anything in the page helper's world, so an
// expression cannot reach the helper's secret. It reads a frame's place in a world of its own, where the
// page's scripts cannot bend `parent` or `frames`.
//
// In the interface's own view it takes the host's channel stream (channel_stream_extension.h) and lets the page ask
// for the memory of closed views back (memory_release_extension.h). A tab's requests
// go through the HTTPS upgrade, and loads its content rules stopped are told to the view
// (page_requests_extension.h).
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "browser/page/frame_path_script.h"
#include "channel_stream_extension.h"
#include "memory_release_extension.h"
#include "page_requests_extension.h"

namespace {

// The frames of each page, by page id: WebKit gives a page its main frame only, so the rest are noted when
// their window objects are made.
struct Frames {
  std::map<guint64, std::vector<GWeakRef*>> by_page;
  WebKitScriptWorld* lookup_world = nullptr;  // reads frame paths
};

Frames& frames() {
  static Frames all;
  return all;
}

// The frame path the page helper reports, read in a frame's page world.
const std::string& frame_path_script() {
  static const std::string script = std::string("(").append(q7::browser::frame_path_function()).append(")()");
  return script;
}

std::string path_of(WebKitFrame* frame);

// A frame's window is cleared for each new document, before any of its scripts run: the view hears of it first,
// so a call waiting on the old document's helper fails at once instead of running out its time. The main
// frame's new document takes every sub-frame with it.
void tell_document_left(WebKitWebPage* page, WebKitFrame* frame) {
  bool main = webkit_frame_is_main_frame(frame);
  std::string path = main ? std::string() : path_of(frame);
  if (!main && path.empty()) return;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new("q7-frame-left", g_variant_new("(bs)", main, path.c_str())), nullptr, nullptr,
      nullptr);
}

void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  tell_document_left(page, frame);
  offer_memory_release(page, frame);
  if (webkit_frame_is_main_frame(frame)) return;
  auto& list = frames().by_page[webkit_web_page_get_id(page)];
  std::erase_if(list, [&](GWeakRef* ref) {
    auto* held = static_cast<GObject*>(g_weak_ref_get(ref));
    bool drop = held == nullptr || held == G_OBJECT(frame);
    if (held != nullptr) g_object_unref(held);
    if (drop) {
      g_weak_ref_clear(ref);
      delete ref;
    }
    return drop;
  });
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, frame);
  list.push_back(ref);
}

std::string path_of(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, frames().lookup_world);
  if (context == nullptr) return {};
  JSCValue* value = jsc_context_evaluate(context, frame_path_script().c_str(), -1);
  std::string path;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    path = text != nullptr ? text : "";
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return path;
}

// A new reference to the frame of the page at `path`, or null.
WebKitFrame* find_frame(WebKitWebPage* page, const std::string& path) {
  // WebKitGTK 2.50 deprecates the main-frame lookup without naming a replacement in the web-process interface,
  // and the page's main frame is where the helper's script world lives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (path.empty()) return WEBKIT_FRAME(g_object_ref(webkit_web_page_get_main_frame(page)));
#pragma GCC diagnostic pop
  auto found = frames().by_page.find(webkit_web_page_get_id(page));
  if (found == frames().by_page.end()) return nullptr;
  for (GWeakRef* ref : found->second) {
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(ref));
    if (frame == nullptr) continue;
    if (path_of(frame) == path) return frame;
    g_object_unref(frame);
  }
  return nullptr;
}

// One expression on its way: the message to answer and the world it runs in (its own, or none for the page's).
struct Eval {
  WebKitUserMessage* message = nullptr;
  WebKitScriptWorld* world = nullptr;
  bool answered = false;
};

void answer(Eval* eval, bool ok, const std::string& text) {
  if (eval->answered) return;
  eval->answered = true;
  webkit_user_message_send_reply(eval->message,
                                 webkit_user_message_new("q7-frame-eval", g_variant_new("(bs)", ok, text.c_str())));
}

void release(gpointer data) {
  auto* eval = static_cast<Eval*>(data);
  answer(eval, false, "the expression was dropped");
  g_object_unref(eval->message);
  if (eval->world != nullptr) g_object_unref(eval->world);
  delete eval;
}

void on_settled(JSCValue* value, gpointer data) {
  auto* eval = static_cast<Eval*>(data);
  if (value == nullptr || jsc_value_is_undefined(value)) {
    answer(eval, true, "");
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  answer(eval, true, json != nullptr ? json : "null");
  g_free(json);
}

void on_failed(JSCValue* value, gpointer data) {
  auto* eval = static_cast<Eval*>(data);
  std::string why = "the expression failed";
  if (value != nullptr) {
    JSCValue* message = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "message") : nullptr;
    char* text = jsc_value_to_string(message != nullptr && jsc_value_is_string(message) ? message : value);
    if (text != nullptr) why = text;
    g_free(text);
    if (message != nullptr) g_object_unref(message);
  }
  answer(eval, false, why);
}

void run_eval(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* body = webkit_user_message_get_parameters(message);
  auto* eval = new Eval{WEBKIT_USER_MESSAGE(g_object_ref(message)), nullptr, false};
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sbs)"))) {
    answer(eval, false, "bad request");
    release(eval);
    return;
  }
  const char* path = nullptr;
  gboolean page_world = FALSE;
  const char* expression = nullptr;
  g_variant_get(body, "(&sb&s)", &path, &page_world, &expression);
  WebKitFrame* frame = find_frame(page, path);
  if (frame == nullptr) {
    answer(eval, false, "the frame is gone — take a new snapshot");
    release(eval);
    return;
  }
  if (!page_world) eval->world = webkit_script_world_new();
  JSCContext* context = page_world ? webkit_frame_get_js_context(frame)
                                   : webkit_frame_get_js_context_for_script_world(frame, eval->world);
  g_object_unref(frame);
  // The expression is the body of an async function, so that a promise it gives is waited for.
  std::string source = "(async function () { return (" + std::string(expression) + "\n); })()";
  JSCValue* promise = jsc_context_evaluate_with_source_uri(context, source.c_str(), -1, "q7-agent-eval", 1);
  if (JSCException* thrown = jsc_context_get_exception(context)) {
    answer(eval, false, jsc_exception_get_message(thrown));
    jsc_context_clear_exception(context);
  } else if (promise != nullptr && jsc_value_is_object(promise)) {
    // The two callbacks share the request; it is let go when the second of them is.
    auto* settle =
        jsc_value_new_function(context, nullptr, G_CALLBACK(on_settled), eval, nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    auto* fail =
        jsc_value_new_function(context, nullptr, G_CALLBACK(on_failed), eval, release, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* chained =
        jsc_value_object_invoke_method(promise, "then", JSC_TYPE_VALUE, settle, JSC_TYPE_VALUE, fail, G_TYPE_NONE);
    if (chained != nullptr) g_object_unref(chained);
    g_object_unref(settle);
    g_object_unref(fail);
    if (promise != nullptr) g_object_unref(promise);
    g_object_unref(context);
    return;
  } else {
    answer(eval, false, "the expression did not run");
  }
  if (promise != nullptr) g_object_unref(promise);
  g_object_unref(context);
  release(eval);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (take_channel_stream(page, message)) return TRUE;
  if (take_https_upgrade(message)) return TRUE;
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-frame-eval") != 0) return FALSE;
  run_eval(page, message);
  return TRUE;
}

// A closed page's frame list goes with it; the process outlives many pages.
void on_page_gone(gpointer data, GObject*) {
  auto found = frames().by_page.find(guint64(GPOINTER_TO_SIZE(data)));
  if (found == frames().by_page.end()) return;
  for (GWeakRef* ref : found->second) {
    g_weak_ref_clear(ref);
    delete ref;
  }
  frames().by_page.erase(found);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  char link[PATH_MAX] = {};
  ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (length < 0) length = 0;
  link[length] = '\0';
  GVariant* body = g_variant_new("(tus)", guint64(webkit_web_page_get_id(page)), guint32(::getpid()), link);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("q7-pid", body), nullptr, nullptr, nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  watch_page_requests(page);
  g_object_weak_ref(G_OBJECT(page), on_page_gone, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
  start_page_requests(data);
  frames().lookup_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitUserMessage* message, gpointer) -> gboolean {
                     return take_outside_load(message);
                   }),
                   nullptr);
}
