/*
 * Runs pop-up windows as GTK windows that each hold one WebKit view related to the opener's view.
 * Calls come in by pop-up id, and WebKit's signals go out as questions and notices to the
 * PopupEvents listener, which decides on navigations, new windows and closing. A pop-up is created
 * hidden, then sized and shown by show_popup, and stays in the map until destroy_popup, even if
 * GTK has destroyed its widgets before. Handlers hold a raw Popup pointer, so they must be
 * disconnected before the Popup is freed.
 */
#include "shell/gtk/popup_host.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>

#include "shell/gtk/child_descriptors.h"
#include "shell/gtk/frame_calls.h"
#include "shell/gtk/policy_decisions.h"
#include "shell/gtk/window_ops.h"

namespace q7 {
namespace {

class GtkPopupHost;

// The window's default size until show_popup resizes it. on_popup_ready reads this exact pair as
// "the page asked for no size", so both places must use the same two constants.
constexpr int kUnaskedWidth = 101;
constexpr int kUnaskedHeight = 103;

// The data pointer of every handler create_popup connects. Its widget pointers are not owning: the
// destroy handlers clear them, so code that uses one checks it for null first.
struct Popup {
  GtkPopupHost* host = nullptr;
  uint64_t id = 0;
  GtkWidget* window = nullptr;          // null once GTK destroyed it
  WebKitWebView* view = nullptr;        // null once GTK destroyed it
  WebKitWebContext* context = nullptr;  // held while the download watch is connected
  gulong download_watch = 0;
};

// The signal belongs to the whole context, so downloads of other views arrive here too and are
// left alone. The null check matters: a download without a view would otherwise match a pop-up
// whose view is already gone.
void on_popup_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  if (p->view != nullptr && webkit_download_get_web_view(download) == p->view) cancel_download_once(download);
}

class GtkPopupHost final : public webapps::PopupHost {
 public:
  explicit GtkPopupHost(GtkPopupHostOptions options) : options_(std::move(options)) {}
  // Clearing the listener first keeps signals raised during the teardown from reaching it. The
  // loop ends because destroy_popup erases the entry it is given.
  ~GtkPopupHost() override {
    events_ = nullptr;
    while (!popups_.empty()) destroy_popup(popups_.begin()->first);
  }

  void set_events(webapps::PopupEvents* events) override { events_ = events; }
  std::expected<void, std::string> create_popup(const webapps::PopupWindowSpec& spec) override;
  void show_popup(uint64_t id, const webapps::PopupShow& how) override;
  void destroy_popup(uint64_t id) override {
    auto it = popups_.find(id);
    if (it == popups_.end()) return;
    // Taken out of the map before any callback or GTK call, so that a nested call with this id
    // finds nothing and returns. The Popup itself lives until the end of the function, past
    // gtk_widget_destroy.
    auto popup = std::move(it->second);
    popups_.erase(it);
    if (options_.forget_dialogs) options_.forget_dialogs(id);
    // The context usually outlives the pop-up, so its handler has to be removed by hand; the
    // reference taken in create_popup makes this possible even when the view is already gone.
    if (popup->context != nullptr) {
      g_signal_handler_disconnect(popup->context, popup->download_watch);
      g_object_unref(popup->context);
    }
    // Someone else may still hold a reference to the view, and a later signal from it would then
    // use the freed Popup.
    if (popup->view != nullptr) g_signal_handlers_disconnect_by_data(popup->view, popup.get());
    if (popup->window != nullptr) {
      g_signal_handlers_disconnect_by_data(popup->window, popup.get());
      gtk_widget_destroy(popup->window);
    }
  }
  void set_popup_title(uint64_t id, std::string_view title) override {
    if (auto* p = find(id); p != nullptr && p->window != nullptr) {
      gtk_window_set_title(GTK_WINDOW(p->window), std::string(title).c_str());
    }
  }
  std::string popup_address(uint64_t id) const override {
    auto* p = find(id);
    const char* uri = p == nullptr || p->view == nullptr ? nullptr : webkit_web_view_get_uri(p->view);
    return uri == nullptr ? std::string() : std::string(uri);
  }
  std::string popup_title(uint64_t id) const override {
    auto* p = find(id);
    const char* title = p == nullptr || p->view == nullptr ? nullptr : webkit_web_view_get_title(p->view);
    return title == nullptr ? std::string() : std::string(title);
  }
  // False for an unknown id and also for an entry whose window went with its parent but which
  // destroy_popup has not removed yet.
  bool popup_alive(uint64_t id) const override {
    auto* p = find(id);
    return p != nullptr && p->window != nullptr && p->view != nullptr;
  }
  void run_helper_script(uint64_t id, std::string_view script, ScriptDone done) override;
  std::expected<void, std::string> TEST_key(uint64_t id, std::string_view accelerator) override;
  void run_page_script(uint64_t id, std::string_view script, ScriptDone done) override;
  void evaluate_in_frame(uint64_t id, std::string_view path, std::string_view expression, bool page_world,
                         ScriptDone done) override {
    if (auto* view = open_view_or_answer(id, done)) {
      evaluate_in_frame_world(view, std::string(path), expression, page_world, std::move(done));
    }
  }
  // No value means that no window has this label, while false means that the window exists but is
  // not active.
  std::optional<bool> window_focused(std::string_view label) const override {
    GtkWindow* window = options_.window(label);
    if (window == nullptr) return std::nullopt;
    return gtk_window_is_active(window) != FALSE;
  }
  bool any_window_focused() const override {
    for (auto* window : options_.windows()) {
      if (gtk_window_is_active(window) != FALSE) return true;
    }
    return false;
  }

  webapps::PopupEvents* events() const { return events_; }
  NewWindowSlot& slot() { return *options_.slot; }

 private:
  // Null for an unknown id. A Popup that is found may still have a null window or view, so callers
  // check those separately.
  Popup* find(uint64_t id) const {
    auto it = popups_.find(id);
    return it == popups_.end() ? nullptr : it->second.get();
  }
  // The pop-up's view while it is open; otherwise `done` is answered that it is closed.
  WebKitWebView* open_view_or_answer(uint64_t id, ScriptDone& done) const {
    // `done` is taken by reference so that the caller can still move it when a view comes back.
    // After a null result it has already been called, and the caller must just return.
    if (auto* p = find(id); p != nullptr && p->view != nullptr) return p->view;
    done(std::unexpected("pop-up " + std::to_string(id) + " is closed"));
    return nullptr;
  }

  // `window`, `windows`, `tab_view` and `slot` are used without a check and so must be set;
  // `adopt_dialogs` and `forget_dialogs` may be empty.
  GtkPopupHostOptions options_;
  webapps::PopupEvents* events_ = nullptr;
  // Held by pointer so that a Popup keeps its address while entries come and go: the signal
  // handlers keep that address.
  std::map<uint64_t, std::unique_ptr<Popup>> popups_;
};

// ---- Signal handlers: WebKit's objects become the registry's questions at once ----

gboolean on_popup_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  auto* events = p->host->events();
  return settle_view_policy(
      decision, type,
      [&](const char* uri) {
        // Without a listener the navigation is allowed. A missing address reaches the listener as
        // an empty string.
        use_or_ignore(decision, events == nullptr || events->popup_navigation(p->id, uri != nullptr ? uri : ""));
      },
      [&](WebKitResponsePolicyDecision* response) {
        // A response the page cannot show would become a download: pop-ups never download.
        use_or_ignore(decision, webkit_response_policy_decision_is_mime_type_supported(response) != FALSE);
      });
}

GtkWidget* on_popup_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  auto* events = p->host->events();
  if (events == nullptr) return nullptr;
  const char* uri = navigation_action_uri(action);
  auto& slot = p->host->slot();
  // Emptied first so that a view left by an earlier create_popup is not handed to WebKit for this
  // request. A create_popup made during popup_new_window fills the slot again; if none was made,
  // the null result tells WebKit that no window opens.
  slot.view = nullptr;
  events->popup_new_window(p->id, uri != nullptr ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE);
  return std::exchange(slot.view, nullptr);
}

void on_popup_ready(WebKitWebView* view, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  GdkRectangle geometry{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  // Only the exact pair counts as unasked: 101 by 103 is reported as 0 by 0, while 500 by 400, or
  // even 101 by 400, is passed on as it is.
  bool asked = geometry.width != kUnaskedWidth || geometry.height != kUnaskedHeight;
  if (auto* events = p->host->events()) {
    events->popup_ready(p->id, asked ? geometry.width : 0, asked ? geometry.height : 0);
  }
}

void on_popup_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Redirects and commits are left out, so a normal load gives two notices, each with the address
  // the view has at that moment.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* p = static_cast<Popup*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (auto* events = p->host->events()) events->popup_loaded(p->id, uri != nullptr ? uri : "");
}

// A new title is announced through the same event as a load, with the address only; the text can
// be read with popup_title.
void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (auto* events = p->host->events()) events->popup_loaded(p->id, uri != nullptr ? uri : "");
}

// The last argument tells who wants the close: true for the page's own script, false for the
// window's close button in on_popup_delete.
void on_popup_close(WebKitWebView*, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  if (auto* events = p->host->events()) events->popup_close_requested(p->id, true);
}

gboolean on_popup_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  if (auto* events = p->host->events()) events->popup_close_requested(p->id, false);
  return TRUE;  // the registry destroys the window itself
}

// Denies every request at once without asking anyone, except pointer lock, where FALSE leaves the
// answer to WebKit's default handler.
gboolean on_popup_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_deny(request);
  return TRUE;
}

// The view is a child of the window and goes with it, so both pointers are cleared. The Popup
// stays in the map, as destroy_popup still has to release the context and the dialogs.
void on_popup_window_destroyed(GtkWidget*, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  p->window = nullptr;
  p->view = nullptr;
}

void on_popup_view_destroyed(GtkWidget*, gpointer data) { static_cast<Popup*>(data)->view = nullptr; }

// Builds the window and its view without showing the window. The related view comes from another
// pop-up when `from_popup` is set, otherwise from the opener tab; if that view is gone, nothing is
// created and an error is returned.
std::expected<void, std::string> GtkPopupHost::create_popup(const webapps::PopupWindowSpec& spec) {
  GtkWidget* related = nullptr;
  if (spec.from_popup) {
    if (auto* from = find(*spec.from_popup); from != nullptr && from->view != nullptr) related = GTK_WIDGET(from->view);
  } else {
    related = options_.tab_view(spec.opener);
  }
  if (related == nullptr) return std::unexpected("the opener tab is gone");
  auto popup = std::make_unique<Popup>();
  popup->host = this;
  popup->id = spec.id;
  shell_gtk::sweep_descriptors();
  popup->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(related)));
  popup->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(popup->window);
  gtk_window_set_title(window, spec.title.c_str());
  // Where the page asked for no size WebKit reports the window's own: an odd size marks that (a page asking
  // for less than 320 pixels gets 320 anyway).
  gtk_window_set_default_size(window, kUnaskedWidth, kUnaskedHeight);
  if (GtkWidget* top = gtk_widget_get_toplevel(related); top != nullptr && GTK_IS_WINDOW(top)) {
    gtk_window_set_transient_for(window, GTK_WINDOW(top));
    // The pop-up closes together with its opener's window; on_popup_window_destroyed then clears
    // the pointers.
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup->view));
  gtk_widget_show(GTK_WIDGET(popup->view));
  auto* raw = popup.get();
  g_signal_connect(popup->view, "decide-policy", G_CALLBACK(on_popup_policy), raw);
  g_signal_connect(popup->view, "create", G_CALLBACK(on_popup_create), raw);
  g_signal_connect(popup->view, "ready-to-show", G_CALLBACK(on_popup_ready), raw);
  g_signal_connect(popup->view, "load-changed", G_CALLBACK(on_popup_load), raw);
  g_signal_connect(popup->view, "notify::title", G_CALLBACK(on_popup_title), raw);
  g_signal_connect(popup->view, "close", G_CALLBACK(on_popup_close), raw);
  g_signal_connect(popup->view, "permission-request", G_CALLBACK(on_popup_permission), raw);
  g_signal_connect(popup->view, "destroy", G_CALLBACK(on_popup_view_destroyed), raw);
  g_signal_connect(popup->window, "delete-event", G_CALLBACK(on_popup_delete), raw);
  g_signal_connect(popup->window, "destroy", G_CALLBACK(on_popup_window_destroyed), raw);
  popup->context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(popup->view)));
  popup->download_watch = g_signal_connect(popup->context, "download-started", G_CALLBACK(on_popup_download), raw);
  if (options_.adopt_dialogs) options_.adopt_dialogs(spec.opener, spec.id, GTK_WIDGET(popup->view));
  // Left for on_popup_create, which returns this view to WebKit when the pop-up was created while
  // it waited for the listener's answer.
  options_.slot->view = GTK_WIDGET(popup->view);
  // `spec.id` has to be free: assigning over a live entry would free a Popup that its signal
  // handlers still point to.
  popups_[spec.id] = std::move(popup);
  return {};
}

// The related view shares its opener tab's scripts, so the helper is there with the tab's channel.
void on_popup_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<webapps::PopupHost::ScriptDone> done(static_cast<webapps::PopupHost::ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  (*done)(take_script_value_json(value, error));
}

// Evaluates in the helper's script world, apart from the page's own variables. The length is
// passed because a string_view need not end in a null byte; the heap copy of `done` is freed by
// on_popup_script_done.
void GtkPopupHost::run_helper_script(uint64_t id, std::string_view script, ScriptDone done) {
  auto* view = open_view_or_answer(id, done);
  if (view == nullptr) return;
  auto* call = new ScriptDone(std::move(done));
  webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), kTabHelperWorld, "q7-agent-call",
                                      nullptr, on_popup_script_done, call);
}

// A closed pop-up is passed on as a null widget, along with a name such as "pop-up 7", and the
// result is returned unchanged.
std::expected<void, std::string> GtkPopupHost::TEST_key(uint64_t id, std::string_view accelerator) {
  auto* p = find(id);
  return press_accelerator_on(p == nullptr || p->view == nullptr ? nullptr : GTK_WIDGET(p->view), accelerator,
                              "pop-up " + std::to_string(id));
}

void on_popup_page_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<webapps::PopupHost::ScriptDone> done(static_cast<webapps::PopupHost::ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  (*done)(take_script_value_json(value, error));
}

// The script is the body of an async function in the page's own world (the null world name), so it
// must use `return` to give a value: "return document.title" answers the title. A returned promise
// is awaited first.
void GtkPopupHost::run_page_script(uint64_t id, std::string_view script, ScriptDone done) {
  auto* view = open_view_or_answer(id, done);
  if (view == nullptr) return;
  auto* call = new ScriptDone(std::move(done));
  webkit_web_view_call_async_javascript_function(view, script.data(), gssize(script.size()), nullptr, nullptr,
                                                 "q7-page-script", nullptr, on_popup_page_script_done, call);
}

void GtkPopupHost::show_popup(uint64_t id, const webapps::PopupShow& how) {
  auto* p = find(id);
  if (p == nullptr || p->window == nullptr) return;
  GtkWindow* window = GTK_WINDOW(p->window);
  gtk_window_resize(window, how.width, how.height);
  // The window is really shown, but far off the screen and unable to take focus. Position NONE
  // undoes the centring over the opener set in create_popup. Returning here means that `activate`
  // and `attention` have no effect on a headless pop-up.
  if (how.headless) {
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_widget_show(p->window);
    gtk_window_move(window, -30000, -30000);
    return;
  }
  if (how.activate) {
    gtk_window_present(window);
  } else {
    // Shows the pop-up without taking the keyboard from the window in use; gtk_window_present
    // above would raise and focus it.
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(p->window);
  }
  // The hint goes to the window with the given label, not to the pop-up; an unknown label is
  // ignored.
  if (how.attention) {
    if (GtkWindow* opener = options_.window(*how.attention)) gtk_window_set_urgency_hint(opener, TRUE);
  }
}

}  // namespace

std::unique_ptr<webapps::PopupHost> make_gtk_popup_host(GtkPopupHostOptions options) {
  return std::make_unique<GtkPopupHost>(std::move(options));
}

}  // namespace q7
