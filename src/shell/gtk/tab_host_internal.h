// The tab host's own types, shared by its files: a tab's web view as the host keeps it (TabView), the web
// contexts of the stores, downloads being watched, and the host (GtkTabHost). tab_host.cc holds the host's
// methods (contexts, creating and dropping views, placement, scripts, downloads); tab_host_signals.cc the
// handlers that turn WebKit's signals into the browser's own events.
//
// Threads: main thread only, like the host.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "browser/engine/frame_table.h"
#include "browser/engine/proc_memory.h"
#include "browser/page/page_helper.h"
#include "browser/page/page_world.h"
#include "core/headless.h"
#include "platform/default_browser.h"
#include "shell/gtk/app_leaving.h"
#include "shell/gtk/content_filters.h"
#include "shell/gtk/cookies.h"
#include "shell/gtk/frame_calls.h"
#include "shell/gtk/https_upgrade.h"
#include "shell/gtk/native_input.h"
#include "shell/gtk/other_browser.h"
#include "shell/gtk/page_dialogs.h"
#include "shell/gtk/pdf.h"
#include "shell/gtk/policy_decisions.h"
#include "shell/gtk/snapshots.h"
#include "shell/gtk/tab_host.h"
#include "shell/gtk/web_process_folder.h"
#include "shell/gtk/window_ops.h"
#include "shell/page_load_holds.h"
#include "util/files.h"
#include "util/json.h"
#include "util/owned.h"

namespace q7::gtk_tabs {

using browser::TabEvent;

// The isolated world that holds the page helper and its channel.
inline constexpr const char* kHelperWorld = kTabHelperWorld;
using browser::TabEventKind;

class GtkTabHost;

struct TabView {
  GtkTabHost* host = nullptr;
  std::string id;
  std::string window;
  std::string store_key;
  WebKitWebView* view = nullptr;            // null once GTK destroyed it with its window
  bool failed = false;                      // the current load failed; its "finished" is not a success
  bool app_page = false;                    // a web app's page: its new-window requests go to the browser
  std::optional<uint32_t> pid;              // the web process, as its extension reported it
  bool full_screen = false;                 // the page asked for full screen and has not left it
  WebKitUserScript* config = nullptr;       // hands each new document the tab's settings; owned
  std::unique_ptr<FrameCalls> frame_calls;  // the channel to the page's sub-frames
  std::unique_ptr<PageDialogs> dialogs;     // the page's dialogs, held for the browser
  std::string load_start_uri;               // where the current page load started, before any upgrade or redirect
  bool load_became_download = false;        // the page's own document is being downloaded; its start ends the load
  bool focus_on_show = false;               // hid with the keyboard under interface content: takes it back on show
  // A web app's page: addresses found outside the app as their navigation went on, and whether each has been
  // opened outside yet (until the next document).
  std::map<std::string, bool> leaving;
};

/// Hands each new document of the tab its settings (none: the script goes).
void replace_config_script(TabView& v, const std::optional<std::string>& source);
/// The capture state of a tab's camera, microphone or screen as the browser names it ("on", "muted" or none).
std::optional<std::string> capture_text(WebKitMediaCaptureState state);

gboolean on_inspector_attach(WebKitWebInspector*, gpointer data);
void on_inspector_closed(WebKitWebInspector*, gpointer data);

struct StoreContext {
  WebKitWebContext* context = nullptr;
  int views = 0;
  std::vector<std::string> outside;  // addresses its web app's page found outside the app, newest last
};

// One download of a tab's view, from its start until WebKit reports its end.
struct DownloadWatch {
  GtkTabHost* host = nullptr;
  WebKitDownload* download = nullptr;  // a reference we hold
  std::string tab;
  std::optional<std::string> again;
  std::string id;  // the browser's id, once it gave a target
  bool failed = false;
  bool broken_off = false;
};

class GtkTabHost final : public browser::TabHost {
 public:
  GtkTabHost(TabLayerLookup layers, std::shared_ptr<NewWindowSlot> slot)
      : layers_(std::move(layers)), slot_(slot ? std::move(slot) : std::make_shared<NewWindowSlot>()) {}
  ~GtkTabHost() override {
    sink_ = nullptr;
    popup_dialogs_.clear();
    while (!downloads_.empty()) forget_download(downloads_.begin()->first);
    for (auto& [download, again] : pending_again_) g_object_unref(download);
    while (!views_.empty()) drop_view(views_.begin()->first);
    for (auto& [key, store] : stores_) g_object_unref(store.context);
    if (settle_trim_ != 0) g_source_remove(settle_trim_);
  }

  browser::TabCapabilities capabilities() const override {
    browser::TabCapabilities caps{.state_bytes = true, .process_ids = true};
    caps.content_filters = true;  // compiled content-rule lists
    caps.audit = true;            // scripts in a world of their own
    caps.cookies = true;          // the store's cookie manager
    caps.snapshots = true;        // the view's own snapshots
    // Cross-origin frames and worlds of their own.
    caps.frames = true;
    caps.native_input = true;
    caps.pdf = true;      // print operations to a file
    caps.mhtml = true;    // the view saved as MHTML
    caps.dialogs = true;  // page dialogs held for the browser
    return caps;
  }
  void set_sink(browser::TabEventSink* sink) override { sink_ = sink; }

  // ---- Page dialogs and the colour picker ----
  std::expected<void, std::string> answer_page_dialog(std::string_view tab, uint64_t id,
                                                      const browser::DialogAnswer& answer) override {
    auto* v = live(tab);
    if (v == nullptr || !v->dialogs) return std::unexpected("no tab " + std::string(tab));
    for (auto& [popup, dialogs] : popup_dialogs_) {
      if (dialogs.tab == tab && dialogs.dialogs->holds(id)) return dialogs.dialogs->answer(tab, id, answer);
    }
    return v->dialogs->answer(tab, id, answer);
  }
  // ---- Page dialogs of pop-up windows: the opener tab's, flagged as a pop-up's ----
  void adopt_popup_dialogs(std::string_view tab, uint64_t popup, WebKitWebView* view) {
    forget_popup_dialogs(popup);
    auto report_opened = [this, id = std::string(tab)](const browser::PageDialog& dialog) {
      auto flagged = dialog;
      flagged.popup = true;
      if (sink_ != nullptr) sink_->page_dialog_opened(id, flagged);
    };
    auto report_closed = [this, id = std::string(tab)](uint64_t dialog) {
      if (sink_ != nullptr) sink_->page_dialog_closed(id, dialog);
    };
    // A pop-up that goes with its dialog open takes the dialog with it, and the tab must not keep showing it.
    popup_dialogs_[popup] = PopupDialogs{
        std::string(tab),
        std::make_unique<PageDialogs>(view, PageDialogs::Reports{.opened = report_opened, .closed = report_closed},
                                      dialog_ids_, !is_headless(), true)};
    popup_views_[popup] = PopupView{std::string(tab), PopupViewRef(WEBKIT_WEB_VIEW(g_object_ref(view)))};
  }
  void forget_popup_dialogs(uint64_t popup) {
    popup_dialogs_.erase(popup);
    popup_views_.erase(popup);
  }
  std::expected<void, std::string> pick_color(std::optional<std::string> window,
                                              std::function<void(std::optional<std::string>)> done) override {
    if (is_headless()) {
      log_headless_skip("a colour picker");
      done(std::nullopt);
      return {};
    }
    GtkWidget* layer = window ? layers_(*window) : nullptr;
    GtkWidget* top = layer != nullptr ? gtk_widget_get_toplevel(layer) : nullptr;
    show_color_picker(top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, std::move(done));
    return {};
  }
  // ---- Passkeys: the page in another browser ----
  std::expected<void, std::string> open_in_other_browser(std::string_view url) override {
    return q7::open_in_other_browser(url, platform::kDesktopEntry);
  }

  std::expected<void, std::string> create_view(const browser::TabViewSpec& spec) override;
  void drop_view(std::string_view tab) override;
  bool has_view(std::string_view tab) const override { return live(tab) != nullptr; }
  std::optional<std::string> view_window(std::string_view tab) const override {
    auto* v = live(tab);
    if (v == nullptr) return std::nullopt;
    return v->window;
  }
  std::string current_address(std::string_view tab) const override {
    auto* v = live(tab);
    const char* uri = v == nullptr ? nullptr : webkit_web_view_get_uri(v->view);
    return uri == nullptr ? std::string() : std::string(uri);
  }
  std::expected<void, std::string> load(std::string_view tab, std::string_view url) override {
    auto* v = live(tab);
    if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
    webkit_web_view_load_uri(v->view, std::string(url).c_str());
    return {};
  }
  std::expected<void, std::string> go(std::string_view tab, std::string_view what) override;
  std::expected<void, std::string> place(std::string_view tab, const browser::TabPlacement& placement) override;
  void set_hidden(std::string_view window, const std::vector<std::string>& ids, bool hidden) override {
    for (const auto& id : ids) {
      auto* v = live(id);
      if (v == nullptr || v->window != window) continue;
      if (hidden) {
        hide_view(*v, false);
      } else {
        gtk_widget_show(GTK_WIDGET(v->view));
      }
    }
  }
  // A hidden view that kept the keyboard leaves its window with no focus at all: keys (a dialog's Escape and Tab)
  // would reach nothing while the window's menu shortcuts still fired behind it. The interface takes the keyboard;
  // `covered`: the page gets it back when it shows again.
  void hide_view(TabView& v, bool covered) {
    GtkWidget* widget = GTK_WIDGET(v.view);
    if (gtk_widget_is_focus(widget)) {
      v.focus_on_show = covered;
      focus_interface(v.window);
    } else if (!covered) {
      v.focus_on_show = false;
    }
    gtk_widget_hide(widget);
  }
  std::vector<browser::TabMediaSample> sample_views() const override {
    std::vector<browser::TabMediaSample> out;
    for (const auto& [id, v] : views_) {
      if (v->view == nullptr) continue;
      out.push_back({.tab = id,
                     .pid = v->pid,
                     .camera = capture_text(webkit_web_view_get_camera_capture_state(v->view)),
                     .microphone = capture_text(webkit_web_view_get_microphone_capture_state(v->view)),
                     .audible = webkit_web_view_is_playing_audio(v->view) != FALSE,
                     .full_screen = v->full_screen});
    }
    return out;
  }
  std::optional<std::string> view_state(std::string_view tab) const override {
    auto* v = live(tab);
    if (v == nullptr) return std::nullopt;
    WebKitWebViewSessionState* state = webkit_web_view_get_session_state(v->view);
    if (state == nullptr) return std::nullopt;
    GBytes* bytes = webkit_web_view_session_state_serialize(state);
    webkit_web_view_session_state_unref(state);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return out;
  }
  std::expected<void, std::string> set_zoom(std::string_view tab, double factor) override {
    auto* v = live(tab);
    if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
    webkit_web_view_set_zoom_level(v->view, factor);
    return {};
  }
  void focus_interface(std::string_view window) override {
    // The tab layer sits in the window's overlay, whose main child is the interface view.
    GtkWidget* layer = layers_(window);
    GtkWidget* overlay = layer == nullptr ? nullptr : gtk_widget_get_parent(layer);
    GtkWidget* view = overlay != nullptr && GTK_IS_BIN(overlay) ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
    if (view != nullptr) gtk_widget_grab_focus(view);
  }
  void set_muted(std::string_view tab, std::optional<bool> audio, std::optional<bool> camera,
                 std::optional<bool> microphone) override {
    auto* v = live(tab);
    if (v == nullptr) return;
    if (audio) webkit_web_view_set_is_muted(v->view, *audio ? TRUE : FALSE);
    auto capture = [](bool mute) {
      return mute ? WEBKIT_MEDIA_CAPTURE_STATE_MUTED : WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE;
    };
    // Only a device the page uses now changes; muting really stops what it sends.
    if (camera && webkit_web_view_get_camera_capture_state(v->view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE) {
      webkit_web_view_set_camera_capture_state(v->view, capture(*camera));
    }
    if (microphone && webkit_web_view_get_microphone_capture_state(v->view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE) {
      webkit_web_view_set_microphone_capture_state(v->view, capture(*microphone));
    }
  }
  void set_page_config(std::string_view tab, const std::optional<std::string>& script) override {
    if (auto* v = live(tab)) replace_config_script(*v, script);
  }
  void set_user_agent(std::string_view tab, const std::optional<std::string>& agent) override {
    auto* v = live(tab);
    if (v == nullptr) return;
    // The view's own settings: in effect from its next load. Null gives back the engine's own agent.
    webkit_settings_set_user_agent(webkit_web_view_get_settings(v->view), agent ? agent->c_str() : nullptr);
  }
  std::expected<void, std::string> show_inspector(std::string_view tab, bool open) override {
    auto* v = live(tab);
    if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(v->view);
    if (open) {
      webkit_web_inspector_show(inspector);
      report(*v, browser::TabEvent{.kind = browser::TabEventKind::kInspector, .text = "open"});
    } else {
      webkit_web_inspector_close(inspector);
      report(*v, browser::TabEvent{.kind = browser::TabEventKind::kInspector, .text = "closed"});
    }
    return {};
  }
  void run_script(std::string_view tab, std::string_view script, browser::ScriptDone done) override;
  // ---- Cross-origin frames and worlds of their own ----
  bool frame_answered(std::string_view tab, std::string_view probe) const override {
    auto* v = live(tab);
    return v != nullptr && v->frame_calls && v->frame_calls->answered(probe);
  }
  void call_frame(std::string_view tab, std::string_view probe, std::string_view call,
                  browser::FrameCallDone done) override {
    auto* v = live(tab);
    if (v == nullptr || !v->frame_calls) return done(std::unexpected("no tab " + std::string(tab)));
    v->frame_calls->call(probe, call, std::move(done));
  }
  void evaluate_in_world(std::string_view tab, const std::optional<std::string>& probe, std::string_view expression,
                         bool page_world, browser::ScriptDone done) override {
    auto* v = live(tab);
    if (v == nullptr || !v->frame_calls) return done(std::unexpected("no tab " + std::string(tab)));
    std::optional<std::string> path;
    if (probe) {
      auto place = frame_place(tab, *probe);
      if (!place) return done(std::unexpected(place.error()));
      path = std::move(*place);
    }
    evaluate_in_frame_world(v->view, path, expression, page_world, std::move(done));
  }
  std::expected<std::string, std::string> frame_place(std::string_view tab, std::string_view probe) const override {
    auto* v = live(tab);
    if (v == nullptr || !v->frame_calls) return std::unexpected("no tab " + std::string(tab));
    if (v->frame_calls->left(probe)) {
      return std::unexpected(std::string("the frame's document changed or went away — take a new snapshot"));
    }
    auto path = v->frame_calls->path_of(probe);
    if (!path || path->empty()) return std::unexpected(std::string("the frame has not answered"));
    return *path;
  }
  void run_page_script(std::string_view tab, std::string_view script, browser::ScriptDone done) override;
  void main_resource(std::string_view tab, browser::MainResourceDone done) override;
  void drop_store(std::string_view key) override {
    auto it = stores_.find(std::string(key));
    if (it == stores_.end() || it->second.views > 0) return;
    g_object_unref(it->second.context);
    stores_.erase(it);
  }

  void clear_store_data(std::string_view key, std::function<void()> done) override {
    auto it = stores_.find(std::string(key));
    if (it == stores_.end()) return done();
    auto* manager = webkit_web_context_get_website_data_manager(it->second.context);
    auto* call = new std::function<void()>(std::move(done));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(data));
          (void)webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
          (*then)();
        },
        call);
  }
  void cancel_download(std::string_view id) override {
    for (auto& [download, watch] : downloads_) {
      if (watch->id == id) cancel_download_once(download);
    }
  }
  std::expected<void, std::string> download_again(std::string_view tab, std::string_view url,
                                                  std::string_view again) override;
  // ---- Cookies of the tab's store ----
  void store_cookies(std::string_view tab, browser::CookiesDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    read_view_cookies(v->view, std::move(done));
  }
  void add_store_cookies(std::string_view tab, std::vector<browser::CookieRecord> cookies,
                         browser::CookieWriteDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    add_view_cookies(v->view, std::move(cookies), std::move(done));
  }
  void delete_store_cookies(std::string_view tab, std::vector<browser::CookieRecord> cookies,
                            browser::CookieWriteDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    delete_view_cookies(v->view, std::move(cookies), std::move(done));
  }

  // ---- Page pictures ----
  void snapshot(std::string_view tab, const browser::SnapshotRequest& request, browser::SnapshotDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    take_view_snapshot(v->view, request, std::move(done));
  }
  std::expected<void, std::string> copy_picture(std::string_view window, std::string_view png) override {
    GtkWidget* layer = layers_(window);
    if (layer == nullptr) return std::unexpected("no window " + std::string(window));
    return copy_picture_to_clipboard(layer, png);
  }

  std::expected<void, std::string> TEST_click(std::string_view tab, double x, double y) override;
  std::expected<void, std::string> TEST_key(std::string_view tab, std::string_view accelerator) override;

  // ---- Native input ----
  std::expected<void, std::string> native_input(std::string_view tab,
                                                const std::vector<browser::NativeInputStep>& steps) override {
    auto* v = live(tab);
    if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
    return send_native_input(v->view, steps, "tab " + std::string(tab));
  }
  // ---- Native input in pop-up windows: the view the pop-up host handed over with its dialogs ----
  std::expected<void, std::string> popup_native_input(std::string_view tab, uint64_t popup,
                                                      const std::vector<browser::NativeInputStep>& steps) override {
    auto name = "pop-up " + std::string(tab) + ".popup" + std::to_string(popup);
    auto it = popup_views_.find(popup);
    if (it == popup_views_.end() || it->second.tab != tab) return std::unexpected(name + " is closed");
    return send_native_input(it->second.view.get(), steps, name);
  }

  void watch_download(WebKitDownload* download);
  void forget_download(WebKitDownload* download) {
    auto it = downloads_.find(download);
    if (it == downloads_.end()) return;
    g_signal_handlers_disconnect_by_data(download, it->second.get());
    downloads_.erase(it);
    g_object_unref(download);
  }
  browser::TabEventSink* sink() const { return sink_; }
  /// The download the tab's load turned into got the browser's answer: a download the browser took ended the
  /// load as it started, any other ends it here as a refused load ends.
  void end_download_load(std::string_view tab, bool taken) {
    auto* v = live(tab);
    if (v == nullptr || !std::exchange(v->load_became_download, false)) return;
    if (!taken) report(*v, TabEvent{.kind = TabEventKind::kLoadFinished, .url = ""});
  }
  std::expected<void, std::string> move_view(std::string_view tab, std::string_view window) override {
    auto* v = live(tab);
    if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
    if (v->window == window) return {};
    GtkWidget* layer = layers_(window);
    if (layer == nullptr) return std::unexpected("no window " + std::string(window));
    GtkWidget* widget = GTK_WIDGET(v->view);
    g_object_ref(widget);
    gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget);
    gtk_fixed_put(GTK_FIXED(layer), widget, 0, 0);
    g_object_unref(widget);
    gtk_widget_hide(widget);
    v->window = std::string(window);
    return {};
  }
  // ---- PDF, printing and web archives ----
  void print_pdf(std::string_view tab, const browser::PdfPrintSetup& setup, browser::FileBytesDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    print_view_to_pdf(v->view, setup, std::move(done));
  }
  void save_mhtml(std::string_view tab, browser::FileBytesDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    save_view_as_mhtml(v->view, std::move(done));
  }
  std::expected<void, std::string> print_dialog(std::string_view tab) override {
    auto* v = live(tab);
    if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
    show_print_dialog(v->view);
    return {};
  }

  GtkWidget* view_widget(std::string_view tab) const {
    auto* v = live(tab);
    return v == nullptr ? nullptr : GTK_WIDGET(v->view);
  }
  // A page asks for a new window: the browser decides, and a pop-up built meanwhile is the answer.
  GtkWidget* new_window(const TabView& v, WebKitNavigationAction* action) {
    if (sink_ == nullptr || action == nullptr) return nullptr;
    const char* uri = navigation_action_uri(action);
    bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    slot_->view = nullptr;
    if (v.app_page) {
      sink_->on_new_window({v.id, uri != nullptr ? uri : "", gesture});
    } else {
      sink_->new_window_requested(v.id, uri != nullptr ? uri : "", gesture);
    }
    return std::exchange(slot_->view, nullptr);
  }

  void report(const TabView& v, TabEvent event) {
    event.tab = v.id;
    if (v.view != nullptr) {
      event.can_go_back = webkit_web_view_can_go_back(v.view) != FALSE;
      event.can_go_forward = webkit_web_view_can_go_forward(v.view) != FALSE;
    }
    if (sink_ != nullptr) sink_->on_tab_event(event);
  }
  bool allow(const TabView& v, std::string_view url) { return sink_ == nullptr || sink_->allow_navigation(v.id, url); }

  // ---- Content blocking and page audits ----
  void set_content_rules(const std::filesystem::path& folder, std::vector<browser::ContentRuleList> lists,
                         browser::ContentFilterChoice choose, browser::ContentRulesDone done) override {
    // The lists are in place when the round ends, so the loads that waited for them start filtered.
    filters_.set_rules(folder, std::move(lists), std::move(choose),
                       [this, done = std::move(done)](std::map<std::string, std::string> errors) {
                         holds_.release();
                         done(std::move(errors));
                       });
  }
  void filter_page(const TabView& v, std::string_view url) {
    if (v.view != nullptr) filters_.page_load(v.view, v.id, url);
  }
  void run_world_script(std::string_view tab, std::string_view world, std::string_view prelude, std::string_view body,
                        browser::ScriptDone done) override {
    auto* v = live(tab);
    if (v == nullptr) return done(std::unexpected("no tab " + std::string(tab)));
    q7::run_world_script(v->view, world, prelude, body, std::move(done));
  }
  ContentFilters filters_;

  // ---- Content blocking from a tab's first page ----
  void hold_page_loads(browser::ContentFilterChoice choose) override { holds_.begin(std::move(choose)); }
  void release_page_loads() override { holds_.release(); }
  // A navigation of a filtered page waits for the lists; WebKit waits for the decision kept meanwhile.
  bool hold_navigation(const TabView& v, std::string_view url, WebKitPolicyDecision* decision) {
    if (!holds_.holding()) return false;
    auto kept = std::shared_ptr<WebKitPolicyDecision>(WEBKIT_POLICY_DECISION(g_object_ref(decision)), g_object_unref);
    return holds_.hold(v.id, url, [kept](bool start) {
      if (start) {
        webkit_policy_decision_use(kept.get());
      } else {
        webkit_policy_decision_ignore(kept.get());
      }
    });
  }
  PageLoadHolds holds_;

  // ---- A web app's page leaving the app ----
  // WebKit's navigation question does not tell a page's own load from a frame's: a load found outside the app
  // goes on, and the store's web processes stop it before its request leaves when it is the page's own.
  void note_app_navigation(TabView& v, const char* uri) {
    if (!v.app_page || uri == nullptr || sink_ == nullptr || !sink_->page_load_leaves_app(v.id, uri)) return;
    v.leaving.try_emplace(q7::without_fragment(uri), false);
    auto store = stores_.find(v.store_key);
    if (store == stores_.end() || store->second.context == nullptr) return;
    auto& outside = store->second.outside;
    if (std::ranges::find(outside, uri) == outside.end()) {
      outside.emplace_back(uri);
      if (outside.size() > 64) outside.erase(outside.begin());
      upgrade_.prepare_context(store->second.context, v.store_key, outside);
    }
    webkit_web_context_send_message_to_all_extensions(
        store->second.context, webkit_user_message_new("q7-app-outside", g_variant_new_string(uri)));
  }
  // The page's own load at `uri` was stopped (or must be): true when it leaves the app, which then opens it
  // outside, once.
  bool app_page_leaves(TabView& v, const char* uri) {
    if (uri == nullptr || sink_ == nullptr) return false;
    if (auto it = v.leaving.find(q7::without_fragment(uri)); it != v.leaving.end()) {
      if (!it->second) {
        it->second = true;
        (void)sink_->allow_page_load(v.id, uri);
      }
      return true;
    }
    return !sink_->allow_page_load(v.id, uri);
  }

  // ---- HTTPS upgrade and blocked loads ----
  void set_https_upgrade(const browser::HttpsUpgradeSwitches& switches) override {
    if (!upgrade_.set_switches(switches)) return;
    for (const auto& [key, store] : stores_) {
      if (store.context != nullptr) upgrade_.prepare_context(store.context, key, store.outside);
    }
    for (const auto& [id, v] : views_) {
      if (v->view != nullptr) upgrade_.give(v->view, v->store_key);
    }
  }
  // An upgraded page load that failed goes again to its plain address, and its host stays plain in its store.
  bool upgrade_falls_back(const TabView& v, std::string_view failed_uri) {
    if (v.view == nullptr || !upgrade_.falls_back(v.store_key, v.load_start_uri, failed_uri)) return false;
    if (auto store = stores_.find(v.store_key); store != stores_.end() && store->second.context != nullptr) {
      upgrade_.prepare_context(store->second.context, v.store_key, store->second.outside);
    }
    for (const auto& [id, other] : views_) {
      if (other->view != nullptr && other->store_key == v.store_key) upgrade_.give(other->view, v.store_key);
    }
    webkit_web_view_load_uri(v.view, v.load_start_uri.c_str());
    return true;
  }
  std::optional<uint64_t> blocked_loads(std::string_view tab) const override { return blocked_.count(tab); }
  BlockedLoads blocked_;
  HttpsUpgrade upgrade_;

 private:
  TabView* live(std::string_view tab) const {
    auto it = views_.find(std::string(tab));
    return it == views_.end() || it->second->view == nullptr ? nullptr : it->second.get();
  }
  WebKitWebContext* context_for(const browser::TabViewSpec& spec);

  TabLayerLookup layers_;
  std::shared_ptr<NewWindowSlot> slot_;
  browser::TabEventSink* sink_ = nullptr;
  std::shared_ptr<uint64_t> dialog_ids_ = std::make_shared<uint64_t>(0);  // numbers every view's page dialogs
  std::map<std::string, std::unique_ptr<TabView>> views_;
  // A trim of the heap once closing tabs has settled (0: none waits).
  guint settle_trim_ = 0;
  void trim_when_settled();
  std::map<std::string, StoreContext> stores_;
  std::optional<bool> sandbox_;
  std::map<WebKitDownload*, std::unique_ptr<DownloadWatch>> downloads_;
  std::map<WebKitDownload*, std::string> pending_again_;  // fetched again before WebKit announced them
  struct PopupDialogs {
    std::string tab;  // the opener
    std::unique_ptr<PageDialogs> dialogs;
  };
  std::map<uint64_t, PopupDialogs> popup_dialogs_;  // by pop-up id
  // A reference of our own: a pop-up window the user closes may take its view before the host forgets it.
  using PopupViewRef = Owned<WebKitWebView, g_object_unref>;
  struct PopupView {
    std::string tab;  // the opener
    PopupViewRef view;
  };
  std::map<uint64_t, PopupView> popup_views_;  // by pop-up id
};

// ---- Handlers of WebKit's signals (tab_host_signals.cc) ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data);
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data);
void on_loading_changed(WebKitWebView* view, GParamSpec*, gpointer data);
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data);
void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
gboolean on_enter_full_screen(WebKitWebView*, gpointer data);
gboolean on_leave_full_screen(WebKitWebView*, gpointer data);
void on_close(WebKitWebView*, gpointer data);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
gboolean on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data);
void on_view_destroyed(GtkWidget*, gpointer data);
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
void on_helper_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data);
void on_page_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data);
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data);
void on_download_failed(WebKitDownload*, GError* error, gpointer data);
void on_download_finished(WebKitDownload* download, gpointer data);
void on_download_data(WebKitDownload* download, guint64 length, gpointer data);
void on_script_done(GObject* source, GAsyncResult* result, gpointer data);
void on_main_resource_data(GObject* source, GAsyncResult* result, gpointer data);

// Hands the JSON text of a finished script's value to its caller.
struct ScriptCall {
  browser::ScriptDone done;
  bool function_call = false;
};

struct ResourceRead {
  browser::MainResourceDone done;
};

}  // namespace q7::gtk_tabs
