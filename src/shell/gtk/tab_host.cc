#include "shell/gtk/tab_host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "browser/engine/frame_table.h"
#include "browser/page/page_helper.h"
#include "shell/gtk/app_leaving.h"
#include "shell/gtk/frame_calls.h"
#include "browser/page/page_world.h"
#include "browser/engine/proc_memory.h"
#include "core/headless.h"
#include "shell/gtk/cookies.h"
#include "shell/gtk/snapshots.h"
#include "shell/gtk/content_filters.h"
#include "shell/page_load_holds.h"
#include "shell/gtk/https_upgrade.h"
#include "shell/gtk/native_input.h"
#include "shell/gtk/other_browser.h"
#include "platform/default_browser.h"
#include "shell/gtk/pdf.h"
#include "shell/gtk/page_dialogs.h"
#include "shell/gtk/web_process_folder.h"
#include "shell/gtk/window_ops.h"
#include "util/files.h"
#include "util/json.h"

namespace q7 {
namespace {

using browser::TabEvent;

// The isolated world that holds the page helper and its channel.
constexpr const char* kHelperWorld = kTabHelperWorld;
using browser::TabEventKind;

// Whether WebKit's bubblewrap sandbox can start here: bwrap is installed and unprivileged user namespaces work.
bool sandbox_can_start() {
  if (::access("/usr/bin/bwrap", X_OK) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class GtkTabHost;

struct TabView {
  GtkTabHost* host = nullptr;
  std::string id;
  std::string window;
  std::string store_key;
  WebKitWebView* view = nullptr;  // null once GTK destroyed it with its window
  bool failed = false;            // the current load failed; its "finished" is not a success
  bool app_page = false;          // a web app's page: its new-window requests go to the browser
  std::optional<uint32_t> pid;    // the web process, as its extension reported it
  bool full_screen = false;       // the page asked for full screen and has not left it
  WebKitUserScript* config = nullptr;  // hands each new document the tab's settings; owned
  std::unique_ptr<FrameCalls> frame_calls;  // the channel to the page's sub-frames
  std::unique_ptr<PageDialogs> dialogs;  // the page's dialogs, held for the browser
  std::string load_start_uri;  // where the current page load started, before any upgrade or redirect
  // A web app's page: addresses found outside the app as their navigation went on, and whether each has been
  // opened outside yet (until the next document).
  std::map<std::string, bool> leaving;
};

void add_page_script(WebKitUserContentManager* manager, std::string_view source, bool all_frames) {
  WebKitUserScript* script = webkit_user_script_new(
      std::string(source).c_str(), all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void replace_config_script(TabView& v, const std::optional<std::string>& source) {
  auto* manager = webkit_web_view_get_user_content_manager(v.view);
  if (v.config != nullptr) {
    webkit_user_content_manager_remove_script(manager, v.config);
    webkit_user_script_unref(v.config);
    v.config = nullptr;
  }
  if (!source) return;
  v.config = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, v.config);
}

gboolean on_inspector_attach(WebKitWebInspector*, gpointer data);
void on_inspector_closed(WebKitWebInspector*, gpointer data);

std::optional<std::string> capture_text(WebKitMediaCaptureState state) {
  switch (state) {
    case WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE: return "on";
    case WEBKIT_MEDIA_CAPTURE_STATE_MUTED: return "muted";
    default: return std::nullopt;
  }
}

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
  }

  browser::TabCapabilities capabilities() const override {
    browser::TabCapabilities caps{.state_bytes = true, .process_ids = true};
    caps.content_filters = true;  // compiled content-rule lists
    caps.audit = true;            // scripts in a world of their own
    caps.cookies = true;  // the store's cookie manager
    caps.snapshots = true;  // the view's own snapshots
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
        gtk_widget_hide(GTK_WIDGET(v->view));
      } else {
        gtk_widget_show(GTK_WIDGET(v->view));
      }
    }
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
    auto capture = [](bool mute) { return mute ? WEBKIT_MEDIA_CAPTURE_STATE_MUTED : WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE; };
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
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
    webkit_web_context_send_message_to_all_extensions(store->second.context,
                                                      webkit_user_message_new("q7-app-outside", g_variant_new_string(uri)));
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
  struct PopupViewUnref {
    void operator()(WebKitWebView* view) const { g_object_unref(view); }
  };
  using PopupViewRef = std::unique_ptr<WebKitWebView, PopupViewUnref>;
  struct PopupView {
    std::string tab;  // the opener
    PopupViewRef view;
  };
  std::map<uint64_t, PopupView> popup_views_;  // by pop-up id
};

// ---- Signal handlers: WebKit's objects become the browser's own events at once ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (v->host->allow(*v, uri != nullptr ? uri : "")) {
        v->host->note_app_navigation(*v, uri);  // before the page's process may send anything
        if (v->host->hold_navigation(*v, uri != nullptr ? uri : "", decision)) return TRUE;
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Let WebKit go on to "create", where the browser decides.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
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
        webkit_policy_decision_download(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<TabView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    v->failed = false;
    v->load_start_uri = uri != nullptr ? uri : "";
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->leaving.clear();
    v->host->blocked_.page_committed(v->id);
    if (uri != nullptr) v->host->holds_.page_shown(v->id, uri);
  }
  // Content blocking is chosen per page, before its first subresource is asked for.
  if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) && uri != nullptr) v->host->filter_page(*v, uri);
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
  bool ours = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
              g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
              g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE);
  if (!ours && uri != nullptr && v->host->upgrade_falls_back(*v, uri)) return TRUE;
  v->failed = true;
  if (!ours) {
    v->host->report(*v, TabEvent{.kind = TabEventKind::kLoadFailed, .url = uri != nullptr ? uri : "",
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
  webkit_permission_state_query_finish(query, state == browser::PermissionState::kGranted  ? WEBKIT_PERMISSION_STATE_GRANTED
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

// The extension's notes of the process that runs the view's page and of frames whose document left; nothing
// else is taken from web processes.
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
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-blocked") == 0) {
    v->host->blocked_.blocked(v->id);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-pid") != 0) return FALSE;
  GVariant* body = webkit_user_message_get_parameters(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(tus)"))) return TRUE;
  guint64 page = 0;
  guint32 pid = 0;
  const char* link = nullptr;
  g_variant_get(body, "(tu&s)", &page, &pid, &link);
  if (v->view != nullptr && page == webkit_web_view_get_page_id(v->view) && link != nullptr) {
    v->pid = browser::host_pid_of(pid, link);
  }
  return TRUE;
}

void post_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data, bool main_world) {
  auto* v = static_cast<TabView*>(data);
  JSCValue* value = result == nullptr ? nullptr : webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text != nullptr ? text : "");
  g_free(text);
  v->host->report(*v, TabEvent{.kind = TabEventKind::kPageMessage, .text = std::move(message), .main_world = main_world});
}
void on_helper_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) { post_message(m, r, data, false); }
void on_page_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) { post_message(m, r, data, true); }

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
  if (!watch->id.empty() && host->sink() != nullptr) {
    host->sink()->download_ended({.tab = watch->tab, .id = watch->id, .url = download_url(download),
                                  .ok = !watch->failed, .broken_off = watch->broken_off});
  }
  host->forget_download(download);
}

// Hands the JSON text of a finished script's value to its caller.
struct ScriptCall {
  browser::ScriptDone done;
  bool function_call = false;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = call->function_call
                        ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                        : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  call->done(take_script_value_json(value, error));
}

struct ResourceRead {
  browser::MainResourceDone done;
};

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

// ---- The host ----

WebKitWebContext* GtkTabHost::context_for(const browser::TabViewSpec& spec) {
  auto& store = stores_[spec.store.key];
  if (store.context != nullptr) return store.context;
  WebKitWebsiteDataManager* manager = nullptr;
  if (spec.store.in_memory) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    (void)make_directories(spec.data_folder, 0700);
    (void)make_directories(spec.cache_folder, 0700);
    manager = webkit_website_data_manager_new("base-data-directory", spec.data_folder.c_str(), "base-cache-directory",
                                              spec.cache_folder.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 (spec.data_folder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  store.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (!sandbox_) {
    sandbox_ = sandbox_can_start();
    if (!*sandbox_) std::fputs("q7: browser tabs run without the web process sandbox (no user namespaces)\n", stderr);
  }
  if (*sandbox_) webkit_web_context_set_sandbox_enabled(store.context, TRUE);
  g_signal_connect(store.context, "download-started", G_CALLBACK(on_download_started), this);
  static const auto extensions = web_process_folder();
  if (extensions) webkit_web_context_set_web_extensions_directory(store.context, extensions->c_str());
  upgrade_.prepare_context(store.context, spec.store.key, store.outside);
  return store.context;
}

std::expected<void, std::string> GtkTabHost::create_view(const browser::TabViewSpec& spec) {
  GtkWidget* layer = layers_(spec.window);
  if (layer == nullptr) return std::unexpected("no window " + spec.window);
  drop_view(spec.tab_id);
  auto v = std::make_unique<TabView>();
  v->host = this;
  v->id = spec.tab_id;
  v->window = spec.window;
  v->store_key = spec.store.key;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* helper = webkit_user_script_new_for_world(
      browser::assemble_page_helper(spec.nonce, spec.scope, true).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHelperWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, helper);
  webkit_user_script_unref(helper);
  // Sub-frames get a helper of their own that holds the sub-frames' secret, never the tab's nonce.
  auto frame_secret = browser::frame_helper_secret(spec.nonce);
  WebKitUserScript* frame_helper = webkit_user_script_new_for_world(
      browser::assemble_frame_helper(frame_secret).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHelperWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, frame_helper);
  webkit_user_script_unref(frame_helper);
  WebKitUserScript* hint = webkit_user_script_new(std::string(browser::permission_hint_script()).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, hint);
  webkit_user_script_unref(hint);
  // The page-world half of the helper: capture and page-world ops in the top frame, the passkey stand-in and
  // then the password guard in every frame (the guard outside clean sessions), then the tab's settings for the
  // new document.
  add_page_script(manager, browser::page_world_script(), false);
  add_page_script(manager, browser::passkey_page_script(), true);
  if (!spec.store.key.starts_with("clean:")) add_page_script(manager, browser::password_guard_script(), true);
  if (spec.page_config) {
    v->config = webkit_user_script_new(spec.page_config->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, v->config);
  }
  if (spec.app_script) {
    // The web app's own script: the page's world, top frame only, after the helper.
    WebKitUserScript* app = webkit_user_script_new(spec.app_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, app);
    webkit_user_script_unref(app);
    v->app_page = true;
  }
  webkit_user_content_manager_register_script_message_handler_in_world(manager, "ipc", kHelperWorld);
  webkit_user_content_manager_register_script_message_handler(manager, "q7page");
  g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(on_helper_message), v.get());
  g_signal_connect(manager, "script-message-received::q7page", G_CALLBACK(on_page_message), v.get());
  v->frame_calls = std::make_unique<FrameCalls>(manager, kHelperWorld, std::move(frame_secret));

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec), "user-content-manager",
                                         manager, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  // Every window a script asks for reaches "create", where the browser blocks or opens it as a tab.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Camera and microphone requests arise, and go through the browser's decisions.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  if (const char* hooks = std::getenv("Q7_TEST_HOOKS"); hooks != nullptr && std::string_view(hooks) == "1") {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }

  auto* raw = v.get();
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(v->view, "load-failed", G_CALLBACK(on_load_failed), raw);
  if (v->app_page) g_signal_connect(v->view, "resource-load-started", G_CALLBACK(on_resource_load_started), raw);
  g_signal_connect(v->view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
  g_signal_connect(v->view, "notify::title", G_CALLBACK(on_title_changed), raw);
  g_signal_connect(v->view, "web-process-terminated", G_CALLBACK(on_crashed), raw);
  g_signal_connect(v->view, "close", G_CALLBACK(on_close), raw);
  g_signal_connect(v->view, "enter-fullscreen", G_CALLBACK(on_enter_full_screen), raw);
  g_signal_connect(v->view, "leave-fullscreen", G_CALLBACK(on_leave_full_screen), raw);
  g_signal_connect(v->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(v->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(v->view, "query-permission-state", G_CALLBACK(on_permission_query), raw);
  g_signal_connect(v->view, "destroy", G_CALLBACK(on_view_destroyed), raw);
  g_signal_connect(v->view, "user-message-received", G_CALLBACK(on_user_message), raw);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(v->view);
  g_signal_connect(inspector, "attach", G_CALLBACK(on_inspector_attach), raw);
  g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), raw);
  // The page's dialogs wait for the browser, and for the user in q7's own dialogs unless headless.
  v->dialogs = std::make_unique<PageDialogs>(
      v->view,
      PageDialogs::Reports{.opened = [this, id = spec.tab_id](const browser::PageDialog& dialog) {
                             if (sink_ != nullptr) sink_->page_dialog_opened(id, dialog);
                           },
                           .closed = [this, id = spec.tab_id](uint64_t dialog) {
                             if (sink_ != nullptr) sink_->page_dialog_closed(id, dialog);
                           }},
      dialog_ids_, !is_headless());

  gtk_fixed_put(GTK_FIXED(layer), GTK_WIDGET(v->view), 0, 0);
  gtk_widget_set_size_request(GTK_WIDGET(v->view), 1, 1);
  gtk_widget_hide(GTK_WIDGET(v->view));
  ++stores_[spec.store.key].views;
  views_[spec.tab_id] = std::move(v);
  // A tab that slept or was copied comes back with its back and forward list, at its current entry.
  if (spec.restore_state && !spec.restore_state->empty()) {
    GBytes* bytes = g_bytes_new(spec.restore_state->data(), spec.restore_state->size());
    WebKitWebViewSessionState* state = webkit_web_view_session_state_new(bytes);
    g_bytes_unref(bytes);
    if (state != nullptr) {
      webkit_web_view_restore_session_state(raw->view, state);
      webkit_web_view_session_state_unref(state);
      auto* item = webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(raw->view));
      if (item != nullptr) {
        webkit_web_view_go_to_back_forward_list_item(raw->view, item);
        return {};
      }
    }
  }
  webkit_web_view_load_uri(raw->view, spec.url.c_str());
  return {};
}

void GtkTabHost::drop_view(std::string_view tab) {
  auto it = views_.find(std::string(tab));
  if (it == views_.end()) return;
  auto owned = std::move(it->second);
  views_.erase(it);
  blocked_.forget(tab);
  holds_.drop(tab);
  if (auto store = stores_.find(owned->store_key); store != stores_.end()) --store->second.views;
  owned->frame_calls.reset();
  if (owned->config != nullptr && owned->view == nullptr) webkit_user_script_unref(owned->config);
  if (owned->view == nullptr) return;
  auto* manager = webkit_web_view_get_user_content_manager(owned->view);
  g_signal_handlers_disconnect_by_data(manager, owned.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(owned->view), owned.get());
  if (owned->config != nullptr) webkit_user_script_unref(owned->config);
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  gtk_widget_destroy(GTK_WIDGET(owned->view));
}

void GtkTabHost::watch_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const TabView* owner = nullptr;
  for (const auto& [id, v] : views_) {
    if (v->view != nullptr && v->view == view) owner = v.get();
  }
  // Only a tab's page downloads, and only through the browser's naming.
  if (owner == nullptr || downloads_.contains(download)) {
    if (owner == nullptr) cancel_download_once(download);
    return;
  }
  auto watch = std::make_unique<DownloadWatch>();
  watch->host = this;
  watch->download = download;
  watch->tab = owner->id;
  if (auto again = pending_again_.find(download); again != pending_again_.end()) {
    watch->again = again->second;
    g_object_unref(download);
    pending_again_.erase(again);
  }
  g_object_ref(download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch.get());
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch.get());
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch.get());
  downloads_[download] = std::move(watch);
}

std::expected<void, std::string> GtkTabHost::download_again(std::string_view tab, std::string_view url,
                                                            std::string_view again) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  WebKitDownload* download = webkit_web_view_download_uri(v->view, std::string(url).c_str());
  if (download == nullptr) return std::unexpected("the download could not start");
  if (auto it = downloads_.find(download); it != downloads_.end()) {
    it->second->again = std::string(again);
    g_object_unref(download);
  } else {
    pending_again_[download] = std::string(again);  // keeps the reference until WebKit announces it
  }
  return {};
}

std::expected<void, std::string> GtkTabHost::TEST_key(std::string_view tab, std::string_view accelerator) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  return press_accelerator_on(GTK_WIDGET(v->view), accelerator, "tab " + std::string(tab));
}

std::expected<void, std::string> GtkTabHost::TEST_click(std::string_view tab, double x, double y) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  GtkWidget* widget = GTK_WIDGET(v->view);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !gtk_widget_get_mapped(widget)) return std::unexpected("tab " + std::string(tab) + " is not shown");
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    x += at.x;
    y += at.y;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(gdk, int(x), int(y), &root_x, &root_y);
  // What the window system delivers for a click: the pointer arrives, then the button goes down and up.
  for (auto type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(gdk));
      event->motion.send_event = TRUE;
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.x_root = root_x;
      event->motion.y_root = root_y;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gdk));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = root_x;
      event->button.y_root = root_y;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    if (pointer != nullptr) gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return {};
}

std::expected<void, std::string> GtkTabHost::go(std::string_view tab, std::string_view what) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  if (what == "back") {
    webkit_web_view_go_back(v->view);
  } else if (what == "forward") {
    webkit_web_view_go_forward(v->view);
  } else if (what == "reload") {
    webkit_web_view_reload(v->view);
  } else if (what == "hardReload") {
    webkit_web_view_reload_bypass_cache(v->view);
  } else if (what == "stop") {
    webkit_web_view_stop_loading(v->view);
  }
  return {};
}

std::expected<void, std::string> GtkTabHost::place(std::string_view tab, const browser::TabPlacement& p) {
  auto* v = live(tab);
  if (v != nullptr && v->window != p.window) {
    if (!p.visible) return {};
    GtkWidget* layer = layers_(p.window);
    if (layer == nullptr) return std::unexpected("no window " + p.window);
    GtkWidget* widget = GTK_WIDGET(v->view);
    g_object_ref(widget);
    gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget);
    gtk_fixed_put(GTK_FIXED(layer), widget, 0, 0);
    g_object_unref(widget);
    v->window = p.window;
  }
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  GtkWidget* widget = GTK_WIDGET(v->view);
  if (p.rect) {
    auto r = p.clip.value_or(*p.rect);
    gtk_fixed_move(GTK_FIXED(gtk_widget_get_parent(widget)), widget, int(std::lround(r.x)), int(std::lround(r.y)));
    gtk_widget_set_size_request(widget, std::max(1, int(std::lround(r.w))), std::max(1, int(std::lround(r.h))));
  }
  if (p.visible) {
    gtk_widget_show(widget);
    if (p.focus) gtk_widget_grab_focus(widget);
  } else {
    gtk_widget_hide(widget);
  }
  return {};
}

void GtkTabHost::run_script(std::string_view tab, std::string_view script, browser::ScriptDone done) {
  auto* v = live(tab);
  if (v == nullptr) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  auto* call = new ScriptCall{std::move(done), false};
  webkit_web_view_evaluate_javascript(v->view, script.data(), gssize(script.size()), kHelperWorld, "q7-agent-call",
                                      nullptr, on_script_done, call);
}

void GtkTabHost::run_page_script(std::string_view tab, std::string_view script, browser::ScriptDone done) {
  auto* v = live(tab);
  if (v == nullptr) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  auto* call = new ScriptCall{std::move(done), true};
  webkit_web_view_call_async_javascript_function(v->view, script.data(), gssize(script.size()), nullptr, nullptr,
                                                 "q7-page-script", nullptr, on_script_done, call);
}

void GtkTabHost::main_resource(std::string_view tab, browser::MainResourceDone done) {
  auto* v = live(tab);
  WebKitWebResource* resource = v != nullptr ? webkit_web_view_get_main_resource(v->view) : nullptr;
  if (resource == nullptr) {
    done(std::nullopt);
    return;
  }
  auto read = std::make_unique<ResourceRead>(ResourceRead{std::move(done)});
  webkit_web_resource_get_data(resource, nullptr, on_main_resource_data, read.release());
}

}  // namespace

std::unique_ptr<browser::TabHost> make_gtk_tab_host(TabLayerLookup layers, std::shared_ptr<NewWindowSlot> slot) {
  return std::make_unique<GtkTabHost>(std::move(layers), std::move(slot));
}

GtkWidget* gtk_tab_view(browser::TabHost& host, std::string_view tab) {
  return static_cast<GtkTabHost&>(host).view_widget(tab);
}

void gtk_tab_adopt_popup_dialogs(browser::TabHost& host, std::string_view tab, uint64_t popup, GtkWidget* view) {
  static_cast<GtkTabHost&>(host).adopt_popup_dialogs(tab, popup, WEBKIT_WEB_VIEW(view));
}

void gtk_tab_forget_popup_dialogs(browser::TabHost& host, uint64_t popup) {
  static_cast<GtkTabHost&>(host).forget_popup_dialogs(popup);
}

void clear_webkit_debug_environment() {
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
    ::unsetenv(name);
  }
}

}  // namespace q7
