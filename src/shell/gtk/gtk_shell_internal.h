// The GTK window shell's own types, shared by its files: a window as the shell keeps it (GtkWin), the channel
// to a window's page (GtkChannel) and the shell (GtkShell). gtk_shell.cc holds the shell's web context, custom
// schemes, page messages and navigation policy; gtk_shell_windows.cc the windows, their placement and the
// monitors; gtk_shell_pages.cc pictures of pages, scripts, dialogs and menus.
//
// Threads: main thread only, like the shell; `run_on_main` is the one road in from other threads.
#pragma once

#include <cairo.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include "config/assets.h"
#include "config/config.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "platform/desktop_entry.h"
#include "shell/gtk/file_drops.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/menus.h"
#include "shell/gtk/page_stream.h"
#include "shell/gtk/popup_host.h"
#include "shell/gtk/start_trim.h"
#include "shell/gtk/tab_host.h"
#include "shell/gtk/web_process_folder.h"
#include "shell/gtk/window_ops.h"
#include "shell/window_placement.h"
#include "util/log.h"
#include "util/mutex.h"

namespace q7::shell_gtk {

/// The page side of the command bridge (page_bridge.js; spots %ORIGIN%, %TOKEN%, %LABEL%). Only pages of the
/// interface origin get it; the token proves to the core that a message came through it rather than from another
/// script calling the message handler directly.
std::string_view page_bridge_script();

/// 32 hex digits from the system's random device: the token of the command bridge.
std::string random_token();

// Hands one channel's text to the page; `id` and `data` are the call's arguments.
inline constexpr char kChannelDataBody[] = "window.__q7_chan && window.__q7_chan(id, { type: \"data\", data });";
// The same for a text with NUL characters, which a string argument cannot hold: its `count` pieces between them.
inline constexpr char kChannelPiecesBody[] =
    "window.__q7_chan && window.__q7_chan(id, "
    "{ type: \"data\", data: Array.from({ length: count }, (_, i) => pieces[i]).join(\"\\0\") });";

/// g_idle_add callbacks that run and then free a heap `std::function<void()>`.
gboolean run_task(gpointer data);
void drop_task(gpointer data);

class GtkShell;

struct GtkWin {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Events sent before the page finished loading wait here, so that a page's first listeners hear them
  // (a settings link given to the first launch, say).
  bool page_loaded = false;
  std::vector<std::string> pending_events;
  // Where the window is while it is not maximized, and whether it is; kept for the window state file.
  std::optional<WindowPlacement> placement;
  // The menu bar above the web view (none when the window shows none), the window's accelerators, whether
  // the window has a menu of its own rather than the application's, and whether it may show a menu bar.
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  // Browser tabs' views lie in a layer over the interface view, at the bounds the interface gives; the layer
  // is added to the overlay with the window's first tab, so windows without tabs take drops as before.
  GtkWidget* overlay = nullptr;
  GtkWidget* tab_layer = nullptr;
  GtkAccelGroup* accel_group = nullptr;
  // Channel messages to the interface page, on a socket to its web process once the page's extension took it;
  // shared with the page's channels, which write to it from their own threads.
  std::shared_ptr<shell::PageStream> stream;
  bool own_menu = false;
  bool takes_menu = false;
  // The page answers close requests; when it was asked and stayed silent for a while, the next request closes.
  bool close_answered = false;
  std::optional<std::chrono::steady_clock::time_point> close_asked_at;
  // The window's interface page as it was first loaded, loaded again when its web process ends; when that
  // last happened, so that a page that keeps ending is not loaded for ever; whether an interface page has
  // loaded here, after which every new load replaces one.
  std::string interface_uri;
  std::optional<std::chrono::steady_clock::time_point> page_ended_at;
  bool interface_seen = false;
};

// A page whose process ends again this soon after it was loaded anew is not loaded a third time.
constexpr auto kPageEndedAgainWithin = std::chrono::seconds(30);

// A page that has not ended its window this long after a close request is taken to be stuck.
constexpr auto kCloseAnswerWait = std::chrono::seconds(10);

// Past this many waiting events a window that never finishes loading drops the oldest.
inline constexpr size_t kMaxPendingEvents = 256;

class GtkChannel final : public Channel {
 public:
  GtkChannel(GtkShell& shell, std::string window, Json id, std::weak_ptr<shell::PageStream> stream)
      : shell_(shell), window_(std::move(window)), id_(std::move(id)), stream_(std::move(stream)) {}
  bool send(const OrderedJson& message) override;
  bool send_bytes(std::string_view bytes) override;
  bool send_data(std::string text) override;

 private:
  // A message on the window's stream: written from this thread when the stream can take it now, otherwise on the
  // main thread after whatever waits there.
  void send_on_stream(shell::PageStream::Kind kind, std::string body);

  GtkShell& shell_;
  std::string window_;
  Json id_;
  std::weak_ptr<shell::PageStream> stream_;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)), token_(random_token()) {
    build_context();
    if (options_.window_state_file && !options_.headless) placements_.emplace(*options_.window_state_file);
    auto slot = std::make_shared<NewWindowSlot>();
    tab_host_ = make_gtk_tab_host(
        [this](std::string_view label) -> GtkWidget* {
          auto* win = find(label);
          if (win == nullptr) return nullptr;
          if (win->tab_layer == nullptr) {
            win->tab_layer = gtk_fixed_new();
            gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), win->tab_layer);
            gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(win->overlay), win->tab_layer, TRUE);
            gtk_widget_show(win->tab_layer);
          }
          return win->tab_layer;
        },
        slot);
    popup_host_ = make_gtk_popup_host(GtkPopupHostOptions{
        .slot = slot,
        .tab_view = [this](std::string_view tab) { return gtk_tab_view(*tab_host_, tab); },
        .window = [this](std::string_view label) -> GtkWindow* {
          auto* win = find(label);
          return win == nullptr ? nullptr : GTK_WINDOW(win->window);
        },
        .windows =
            [this] {
              std::vector<GtkWindow*> all;
              for (const auto& label : order_) {
                if (auto* win = find(label)) all.push_back(GTK_WINDOW(win->window));
              }
              return all;
            },
        .adopt_dialogs = [this](std::string_view tab, uint64_t popup,
                                GtkWidget* view) { gtk_tab_adopt_popup_dialogs(*tab_host_, tab, popup, view); },
        .forget_dialogs = [this](uint64_t popup) { gtk_tab_forget_popup_dialogs(*tab_host_, popup); }});
  }
  ~GtkShell() override {
    popup_host_.reset();
    tab_host_.reset();
    notifier_.reset();
    for (auto& [label, win] : windows_) {
      g_signal_handlers_disconnect_by_data(win->window, win.get());
      gtk_widget_destroy(win->window);
    }
    windows_.clear();
    if (context_ != nullptr) g_object_unref(context_);
  }

  void set_host(ShellHost* host) override { host_ = host; }
  browser::TabHost* tab_host() override { return tab_host_.get(); }
  webapps::PopupHost* popup_host() override { return popup_host_.get(); }

  Result<void> open_window(const WindowOptions& options) override;
  std::vector<std::string> window_labels() const override { return order_; }
  bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }
  std::optional<std::string> focused_window() const override { return focused_; }
  void close_window(std::string_view label) override {
    if (auto* win = find(label)) gtk_widget_destroy(win->window);
  }
  void focus_window(std::string_view label) override {
    if (auto* win = find(label)) {
      gtk_window_deiconify(GTK_WINDOW(win->window));
      gtk_window_present(GTK_WINDOW(win->window));
    }
  }
  void park_window(std::string_view label) override {
    if (auto* win = find(label)) gtk_window_move(GTK_WINDOW(win->window), -30000, -30000);
  }
  void emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) override {
    run_on_main([this, label = std::string(label), event = std::string(event), payload] {
      if (find(label) == nullptr) return;
      if (options_.observer) options_.observer(label, event, payload);
      std::string script =
          fmt::format("window.__q7_event&&window.__q7_event({},{})", to_compact(Json(event)), answer_to_text(payload));
      if (auto* win = find(label); !win->page_loaded) {
        if (win->pending_events.size() >= kMaxPendingEvents) win->pending_events.erase(win->pending_events.begin());
        win->pending_events.push_back(std::move(script));
        return;
      }
      run_in_interface(label, script);
    });
  }
  void emit(std::string_view event, const OrderedJson& payload) override {
    run_on_main([this, event = std::string(event), payload] {
      for (const auto& label : order_) emit_to(label, event, payload);
    });
  }
  void run_on_main(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
  }
  bool on_main_thread() const override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }
  Result<void> open_external(std::string_view target) override;
  Result<void> register_scheme(std::string_view scheme, SchemeHandler handler) override;
  Result<void> register_interface_route(std::string_view path, SchemeHandler handler) override;
  SchemeHandler scheme_handler(std::string_view scheme) const override {
    auto found = schemes_.find(std::string(scheme));
    return found == schemes_.end() ? SchemeHandler() : found->second->handler;
  }
  Result<void> show_notification(const platform::DesktopNotification& notification) override {
    return notifier().show(notification);
  }
  void remove_notifications(const std::vector<int32_t>& ids) override { notifier().remove(ids); }
  void reveal_window(std::string_view label) override {
    if (auto* win = find(label)) {
      gtk_window_deiconify(GTK_WINDOW(win->window));
      gtk_widget_show(win->window);
    }
  }
  void snapshot(std::string_view label, std::function<void(Result<std::string>)> done) override;
  void snapshot_area(std::string_view label, const SnapshotArea& area,
                     std::function<void(Result<std::string>)> done) override;
  void eval(std::string_view label, std::string_view script, std::function<void(Result<Json>)> done) override;
  std::optional<std::string> ask_save_path(std::string_view label, std::string_view suggested_name) override;
  bool confirm(std::string_view label, std::string_view title, std::string_view message,
               std::string_view confirm_label) override;
  // ---- Window facts and requests ----
  std::optional<WindowFacts> window_facts(std::string_view label) const override;
  std::vector<Monitor> monitors() const override;
  Result<void> request_close(std::string_view label) override {
    auto* win = find(label);
    if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
    gtk_window_close(GTK_WINDOW(win->window));
    return {};
  }
  void set_close_answered(std::string_view label, bool on) override {
    if (auto* win = find(label)) {
      win->close_answered = on;
      win->close_asked_at.reset();
    }
  }
  void unminimize_window(std::string_view label) override {
    if (auto* win = find(label)) gtk_window_deiconify(GTK_WINDOW(win->window));
  }
  Result<void> set_fullscreen(std::string_view label, bool on) override {
    auto* win = find(label);
    if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(win->window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(win->window));
    }
    return {};
  }
  void center_window(std::string_view label) override;
  std::optional<CommandResult> page_window_operation(std::string_view label, std::string_view op,
                                                     const Json& args) override {
    if (op == "app|shell_version") {
      return Json(fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                              gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                              webkit_get_micro_version()));
    }
    if (!op.starts_with("window|") && !op.starts_with("webview|") && !op.starts_with("dialog|")) return std::nullopt;
    if (op == "webview|get_all_webviews") {
      Json all = Json::array();
      for (const auto& open : order_) all.push_back(Json{{"label", open}, {"windowLabel", open}});
      return all;
    }
    auto* win = find(label);
    if (win == nullptr) return std::unexpected(fmt::format("no window {}", label));
    return run_window_operation(GTK_WINDOW(win->window), win->view, op, args);
  }
  // ---- end of window facts and requests ----

  // ---- Native menus ----
  Result<void> set_app_menu(const ShellMenu& bar, MenuSource source) override {
    if (bar.empty())
      app_menu_.reset();
    else
      app_menu_ = std::pair{bar, source};
    for (auto& [label, win] : windows_) {
      if (win->takes_menu && !win->own_menu) install_menu_bar(win.get(), bar, source);
    }
    return {};
  }
  Result<void> set_window_menu(std::string_view label, const ShellMenu& bar) override {
    auto* win = find(label);
    if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
    win->own_menu = !bar.empty();
    if (win->own_menu)
      install_menu_bar(win, bar, MenuSource::kPage);
    else if (app_menu_ && win->takes_menu)
      install_menu_bar(win, app_menu_->first, app_menu_->second);
    else
      install_menu_bar(win, {}, MenuSource::kPage);
    return {};
  }
  void set_menu_checked(std::string_view id, bool checked) override {
    if (app_menu_) {
      std::function<void(ShellMenu&)> mark = [&](ShellMenu& menu) {
        for (auto& entry : menu) {
          if (entry.kind == ShellMenuKind::kCheck && entry.id == id) entry.checked = checked;
          mark(entry.entries);
        }
      };
      mark(app_menu_->first);
    }
    for (auto& [label, win] : windows_) {
      if (win->menu_bar != nullptr) set_menu_checks(win->menu_bar, id, checked);
    }
  }
  Result<void> popup_menu(std::string_view label, const ShellMenu& menu,
                          std::optional<std::pair<double, double>> position) override;
  std::optional<Json> shown_menu(std::string_view label) const override {
    auto* win = find(label);
    if (win == nullptr || win->menu_bar == nullptr) return std::nullopt;
    return Json{{"shown", gtk_widget_get_visible(win->menu_bar) != 0}, {"entries", menu_widgets_json(win->menu_bar)}};
  }
  Result<void> press_keys(std::string_view label, std::string_view accelerator) override;
  // ---- end of native menus ----

  int run() override {
    gtk_main();
    save_placements();
    return exit_code_;
  }
  void quit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }

  // Runs `script` in the window's page when it shows the interface (events and channel data are the
  // interface's alone).
  void run_in_interface(const std::string& label, const std::string& script) {
    auto* win = find(label);
    if (win == nullptr) return;
    const char* uri = webkit_web_view_get_uri(win->view);
    if (uri == nullptr || !is_interface_origin(origin_of(uri))) return;
    webkit_web_view_evaluate_javascript(win->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Calls the page's channel `id` with a message: {"type":"data","data":body} for a text (the page takes the text
  // as a value, unparsed), the JSON message `body` otherwise. The stream keeps the order of a channel's messages
  // whichever road each takes.
  void send_on_stream(const std::string& label, int64_t id, shell::PageStream::Kind kind, std::string body) {
    auto* win = find(label);
    if (win == nullptr) return;
    const char* uri = webkit_web_view_get_uri(win->view);
    if (uri == nullptr || !is_interface_origin(origin_of(uri))) return;
    win->stream->send(id, kind, std::move(body));
  }
  // The script road of a channel message, for a page whose web process took no stream.
  // The text goes to the page as an argument value, so the page neither parses nor escapes it; the variant borrows
  // the string until WebKit is done with it.
  void send_channel_by_script(const std::string& label, int64_t id, shell::PageStream::Kind kind, std::string message) {
    if (kind == shell::PageStream::Kind::kJson) {
      run_in_interface(label, fmt::format("window.__q7_chan&&window.__q7_chan({},{})", id, message));
      return;
    }
    auto* win = find(label);
    if (win == nullptr) return;
    const char* uri = webkit_web_view_get_uri(win->view);
    if (uri == nullptr || !is_interface_origin(origin_of(uri))) return;
    std::string text = std::move(message);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_int64(id));
    const char* body = kChannelDataBody;
    if (text.find('\0') == std::string::npos) {
      auto* owned = new std::string(std::move(text));
      GVariant* data = g_variant_new_from_data(
          G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
          [](gpointer string) { delete static_cast<std::string*>(string); }, owned);
      g_variant_builder_add(&arguments, "{sv}", "data", data);
    } else {
      body = kChannelPiecesBody;
      GVariantBuilder pieces;
      g_variant_builder_init(&pieces, G_VARIANT_TYPE_VARDICT);
      int64_t count = 0;
      for (size_t start = 0;; ++count) {
        size_t end = std::min(text.find('\0', start), text.size());
        std::string key = std::to_string(count);
        std::string piece = text.substr(start, end - start);
        g_variant_builder_add(&pieces, "{sv}", key.c_str(), g_variant_new_string(piece.c_str()));
        if (end == text.size()) break;
        start = end + 1;
      }
      g_variant_builder_add(&arguments, "{sv}", "pieces", g_variant_builder_end(&pieces));
      g_variant_builder_add(&arguments, "{sv}", "count", g_variant_new_int64(count + 1));
    }
    webkit_web_view_call_async_javascript_function(win->view, body, -1, g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  const GtkShellOptions& options() const { return options_; }

 private:
  GtkWin* find(std::string_view label) const {
    auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : found->second.get();
  }
  void build_context();
  WebKitUserContentManager* content_manager(GtkWin* win);
  // The notification service's client, started on first use; its actions reach the host on the main thread.
  platform::DesktopNotifier& notifier() {
    MutexLock lock(notifier_mutex_);
    if (!notifier_) {
      notifier_ = std::make_unique<platform::DesktopNotifier>([this](const platform::NotificationActionEvent& event) {
        run_on_main([this, event] {
          if (host_ != nullptr) host_->on_notification_action(event);
        });
      });
    }
    return *notifier_;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // A registered custom scheme; its address is the WebKit callback's data, so entries never move.
  struct CustomScheme {
    GtkShell* shell = nullptr;
    std::string name;
    SchemeHandler handler;
  };
  static void on_custom_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // Hands a request to `handler` with the requesting window's label; answered on the main thread.
  void deliver_scheme_request(WebKitURISchemeRequest* request, const std::string& scheme, const SchemeHandler& handler);
  static void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  // Reads a page's message and hands it to the host; `handed` turns true once the host has the reply to answer.
  static void take_message(GtkWin* win, JSCValue* value, WebKitScriptMessageReply* reply, bool& handed);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  // Applies the saved placement of `options.label` to a window about to be shown.
  std::optional<WindowPlacement> restore_placement(GtkWindow* window, const WindowOptions& options);
  // Stores the placements of the open windows and writes the file.
  void save_placements();

  // Shows `bar` above the web view of `win` (none when empty), replacing what it showed.
  void install_menu_bar(GtkWin* win, const ShellMenu& bar, MenuSource source);
  // Carries out a pick of a menu item of window `label`: the shell's own actions here, the rest to the host
  // (after the menu closed).
  void menu_pick(const std::string& label, MenuSource source, const std::string& id, bool standard);
  void run_standard_entry(GtkWin* win, std::string_view id);

  GtkShellOptions options_;
  std::string token_;
  ShellHost* host_ = nullptr;
  std::optional<std::pair<ShellMenu, MenuSource>> app_menu_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWin>> windows_;
  std::vector<std::string> order_;
  std::optional<std::string> focused_;
  int exit_code_ = 0;
  std::optional<WindowPlacementStore> placements_;
  // Guards the notification client's start, on the first notification shown.
  Mutex notifier_mutex_;
  std::unique_ptr<platform::DesktopNotifier> notifier_ Q7_GUARDED_BY(notifier_mutex_);
  std::unique_ptr<browser::TabHost> tab_host_;
  std::unique_ptr<webapps::PopupHost> popup_host_;
  std::map<std::string, std::unique_ptr<CustomScheme>> schemes_;
  std::map<std::string, SchemeHandler, std::less<>> interface_routes_;  // by path
};

}  // namespace q7::shell_gtk
