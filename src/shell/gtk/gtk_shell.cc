#include "shell/gtk/gtk_shell.h"

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "config/assets.h"
#include "config/config.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "platform/desktop_entry.h"
#include "shell/gtk/file_drops.h"
#include "shell/gtk/menus.h"
#include "shell/gtk/page_stream.h"
#include "shell/gtk/popup_host.h"
#include "shell/gtk/start_trim.h"
#include "shell/gtk/tab_host.h"
#include "shell/gtk/web_process_folder.h"
#include "shell/gtk/window_ops.h"
#include "shell/window_placement.h"
#include "util/log.h"

namespace q7 {
namespace {

constexpr char kHeadlessScript[] = "Object.defineProperty(window,'__Q7_HEADLESS__',{value:true});";

// The page side of the command bridge. Only pages of the interface origin get it; the token proves to the core
// that a message came through it rather than from another script calling the message handler directly.
constexpr char kBridgeScript[] = R"JS((function () {
  if (location.origin !== "%ORIGIN%") return;
  const token = "%TOKEN%";
  const handler = window.webkit.messageHandlers.q7;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) { this.id = nextChannel++; this.onmessage = onmessage; channels.set(this.id, this); }
    close() { channels.delete(this.id); }
    toJSON() { return { "$chan": this.id }; }
  }
  // The message goes as JSON text: a posted object reaches the core with its members reordered.
  function invoke(cmd, args) {
    const text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token });
    return post(text).then(
      (text) => JSON.parse(text),
      (error) => { throw (error && error.message !== undefined) ? error.message : String(error); });
  }
  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  }
  function deliver(event, payload) {
    for (const key of [event, "*"]) {
      for (const fn of listeners.get(key) || []) {
        try { key === "*" ? fn(event, payload) : fn(payload); } catch (e) { console.error(e); }
      }
    }
  }
  function channelMessage(id, data) {
    const channel = channels.get(id);
    if (channel && channel.onmessage) channel.onmessage(data);
  }
  // The window's own label: pages of several windows tell their layouts and terminals apart by it.
  Object.defineProperty(window, "__q7", { value: Object.freeze({ invoke, listen, Channel, label: %LABEL% }) });
  Object.defineProperty(window, "__q7_event", { value: deliver });
  Object.defineProperty(window, "__q7_chan", { value: channelMessage });
})();)JS";

std::string random_token() {
  std::random_device device;
  return fmt::format("{:016x}{:016x}", (uint64_t(device()) << 32) | device(), (uint64_t(device()) << 32) | device());
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Hands one channel's text to the page; `id` and `data` are the call's arguments.
constexpr char kChannelDataBody[] = "window.__q7_chan && window.__q7_chan(id, { type: \"data\", data });";
// The same for a text with NUL characters, which a string argument cannot hold: its `count` pieces between them.
constexpr char kChannelPiecesBody[] =
    "window.__q7_chan && window.__q7_chan(id, "
    "{ type: \"data\", data: Array.from({ length: count }, (_, i) => pieces[i]).join(\"\\0\") });";

// What start-up alone needed (start_trim.h) is given back once the interface has settled after a load.
constexpr guint kStartTrimDelaySeconds = 2;

void trim_once_settled() {
  g_timeout_add_seconds_full(G_PRIORITY_LOW, kStartTrimDelaySeconds, +[](gpointer) -> gboolean {
    shell::trim_after_start();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

// Owns a heap task for g_idle_add.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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
  // Channel messages to the interface page, on a socket to its web process once the page's extension took it.
  std::unique_ptr<shell::PageStream> stream;
  bool own_menu = false;
  bool takes_menu = false;
  // The page answers close requests; when it was asked and stayed silent for a while, the next request closes.
  bool close_answered = false;
  std::optional<std::chrono::steady_clock::time_point> close_asked_at;
};

// A page that has not ended its window this long after a close request is taken to be stuck.
constexpr auto kCloseAnswerWait = std::chrono::seconds(10);

// Past this many waiting events a window that never finishes loading drops the oldest.
constexpr size_t kMaxPendingEvents = 256;

class GtkChannel final : public Channel {
 public:
  GtkChannel(GtkShell& shell, std::string window, Json id) : shell_(shell), window_(std::move(window)), id_(std::move(id)) {}
  bool send(const OrderedJson& message) override;
  bool send_bytes(std::string_view bytes) override;
  bool send_data(std::string text) override;

 private:
  GtkShell& shell_;
  std::string window_;
  Json id_;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)), token_(random_token()) {
    build_context();
    if (options_.window_state_file && !options_.headless) placements_.emplace(*options_.window_state_file);
    auto slot = std::make_shared<NewWindowSlot>();
    tab_host_ = make_gtk_tab_host([this](std::string_view label) -> GtkWidget* {
      auto* win = find(label);
      if (win == nullptr) return nullptr;
      if (win->tab_layer == nullptr) {
        win->tab_layer = gtk_fixed_new();
        gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), win->tab_layer);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(win->overlay), win->tab_layer, TRUE);
        gtk_widget_show(win->tab_layer);
      }
      return win->tab_layer;
    }, slot);
    popup_host_ = make_gtk_popup_host(GtkPopupHostOptions{
        .slot = slot,
        .tab_view = [this](std::string_view tab) { return gtk_tab_view(*tab_host_, tab); },
        .window = [this](std::string_view label) -> GtkWindow* {
          auto* win = find(label);
          return win == nullptr ? nullptr : GTK_WINDOW(win->window);
        },
        .windows = [this] {
          std::vector<GtkWindow*> all;
          for (const auto& label : order_) {
            if (auto* win = find(label)) all.push_back(GTK_WINDOW(win->window));
          }
          return all;
        },
        .adopt_dialogs = [this](std::string_view tab, uint64_t popup, GtkWidget* view) {
          gtk_tab_adopt_popup_dialogs(*tab_host_, tab, popup, view);
        },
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
      std::string script = fmt::format("window.__q7_event&&window.__q7_event({},{})", to_compact(Json(event)),
                                       answer_to_text(payload));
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
  Result<void> open_external(std::string_view target) override;
  Result<void> register_scheme(std::string_view scheme, SchemeHandler handler) override;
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
    if (bar.empty()) app_menu_.reset();
    else app_menu_ = std::pair{bar, source};
    for (auto& [label, win] : windows_) {
      if (win->takes_menu && !win->own_menu) install_menu_bar(win.get(), bar, source);
    }
    return {};
  }
  Result<void> set_window_menu(std::string_view label, const ShellMenu& bar) override {
    auto* win = find(label);
    if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
    win->own_menu = !bar.empty();
    if (win->own_menu) install_menu_bar(win, bar, MenuSource::kPage);
    else if (app_menu_ && win->takes_menu) install_menu_bar(win, app_menu_->first, app_menu_->second);
    else install_menu_bar(win, {}, MenuSource::kPage);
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
  // Calls the page's channel `id` with {"type":"data","data":text}; the page takes the text as a value, unparsed.
  void send_channel_text(const std::string& label, int64_t id, std::string text) {
    send_on_stream(label, id, shell::PageStream::Kind::kText, std::move(text));
  }
  // Calls the page's channel `id` with the JSON message `json`.
  void send_channel_json(const std::string& label, int64_t id, std::string json) {
    send_on_stream(label, id, shell::PageStream::Kind::kJson, std::move(json));
  }
  // The stream keeps the order of a channel's messages whichever road each takes.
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
    std::lock_guard lock(notifier_mutex_);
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
  static void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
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
  std::mutex notifier_mutex_;
  std::unique_ptr<platform::DesktopNotifier> notifier_;
  std::unique_ptr<browser::TabHost> tab_host_;
  std::unique_ptr<webapps::PopupHost> popup_host_;
  std::map<std::string, std::unique_ptr<CustomScheme>> schemes_;
};

bool GtkChannel::send(const OrderedJson& message) {
  if (id_.is_number_integer()) {
    shell_.run_on_main([&shell = shell_, window = window_, id = id_.get<int64_t>(), json = answer_to_text(message)]() mutable {
      shell.send_channel_json(window, id, std::move(json));
    });
    return true;
  }
  shell_.run_on_main([&shell = shell_, window = window_, script = fmt::format("window.__q7_chan&&window.__q7_chan({},{})",
                                                                                to_compact(id_), answer_to_text(message))] {
    shell.run_in_interface(window, script);
  });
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
  shell_.run_on_main([&shell = shell_, window = window_, id = id_.get<int64_t>(), text = std::move(text)]() mutable {
    shell.send_channel_text(window, id, std::move(text));
  });
  return true;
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
  if (uri != nullptr && is_interface_origin(origin_of(uri))) asset = ui_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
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

void GtkShell::on_custom_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<CustomScheme*>(data);
  GtkShell* self = scheme->shell;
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
    seen["scheme"] = scheme->name;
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
  scheme->handler(std::move(delivered), std::move(respond));
}

void GtkShell::finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse answer) {
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), soup_status_get_phrase(answer.status));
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
  std::string bridge = replace_all(replace_all(replace_all(kBridgeScript, "%ORIGIN%", kInterfaceOrigin), "%TOKEN%", token_),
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
  GtkShell* self = win->shell;
  const char* uri = webkit_web_view_get_uri(win->view);
  std::string origin = uri != nullptr ? origin_of(uri) : "null";
  OrderedJson message;
  // The bridge posts JSON text; anything else is read as the value it is.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text != nullptr) {
    auto parsed = parse_ordered_json(text);
    g_free(text);
    if (parsed && parsed->is_object()) message = std::move(*parsed);
  }
  std::string name = message.value("cmd", std::string());
  // A message that did not come through the bridge (no token) comes from a page that is not the interface.
  if (message.value("token", std::string()) != self->token_ && is_interface_origin(origin)) origin = "null";
  if (self->host_ == nullptr || name.empty()) {
    webkit_script_message_reply_return_error_message(reply, "no command");
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto written = std::make_shared<const OrderedJson>(message.contains("args") ? std::move(message["args"])
                                                                              : OrderedJson::object());
  PageCall call{win->label, origin, name, Json(*written), nullptr, written};
  std::string label = win->label;
  call.channel = [self, label](const Json& channel) -> std::shared_ptr<Channel> {
    if (!channel.is_object() || !channel.contains("$chan")) return nullptr;
    return std::make_shared<GtkChannel>(*self, label, channel["$chan"]);
  };
  auto answered = std::make_shared<std::once_flag>();
  self->host_->on_page_call(std::move(call), [self, reply, context, answered](CommandResult result) {
    std::call_once(*answered, [&] {
      std::string text = result ? answer_to_text(*result) : std::string();
      std::string error = result ? std::string() : result.error();
      bool ok = result.has_value();
      self->run_on_main([reply, context, ok, text = std::move(text), error = std::move(error)] {
        if (ok) {
          JSCValue* answer = jsc_value_new_string(context, text.c_str());
          webkit_script_message_reply_return_value(reply, answer);
          g_object_unref(answer);
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
  });
  return TRUE;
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
          if (is_headless()) log_headless_skip("opening a link outside q7");
          else (void)win->shell->open_external(uri);
        }
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavDecision::kOpenOutside:
      if (is_headless()) log_headless_skip("opening a link outside q7");
      else (void)win->shell->open_external(uri);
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
    win->page_loaded = false;
    win->close_answered = false;  // the new page says again whether it answers close requests
    win->close_asked_at.reset();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  win->page_loaded = true;
  if (const char* loaded = webkit_web_view_get_uri(view); loaded != nullptr && is_interface_origin(origin_of(loaded))) {
    win->stream->offer();
    trim_once_settled();
  }
  for (const auto& script : std::exchange(win->pending_events, {})) win->shell->run_in_interface(win->label, script);
  if (!win->shell->options_.observer) return;
  const char* uri = webkit_web_view_get_uri(view);
  win->shell->options_.observer(win->label, "q7:page-loaded", Json(uri != nullptr ? uri : ""));
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  win->shell->focused_ = win->label;
  if (win->shell->host_ != nullptr) win->shell->host_->on_window_event(win->label, WindowEventKind::kFocused);
  return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (win->shell->focused_ == win->label) win->shell->focused_.reset();
  if (win->shell->host_ != nullptr) win->shell->host_->on_window_event(win->label, WindowEventKind::kUnfocused);
  return FALSE;
}

gboolean GtkShell::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (!win->placement || win->placement->maximized) return FALSE;
  // The window system may report the new size before the state change: never keep a maximized or full-screen
  // size as the window's own.
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr) {
    if (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
  }
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  win->placement->width = width;
  win->placement->height = height;
  win->placement->x = x;
  win->placement->y = y;
  return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (win->placement) win->placement->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// True when at least a corner's worth of the rectangle lies on one of the monitors, so that a window never
// comes back where no screen shows it (a monitor that was unplugged, say).
bool on_some_monitor(double x, double y, double width, double height) {
  constexpr int kVisible = 48;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    double left = std::max<double>(x, area.x), right = std::min<double>(x + width, area.x + area.width);
    double top = std::max<double>(y, area.y), bottom = std::min<double>(y + height, area.y + area.height);
    if (right - left >= kVisible && bottom - top >= kVisible) return true;
  }
  return false;
}

std::optional<WindowPlacement> GtkShell::restore_placement(GtkWindow* window, const WindowOptions& options) {
  if (!placements_ || !options.visible) return std::nullopt;
  WindowPlacement current{options.width, options.height, options.x, options.y, options.maximized};
  auto saved = placements_->find(options.label);
  if (!saved) return current;
  current.width = std::max(saved->width, options.min_width);
  current.height = std::max(saved->height, options.min_height);
  gtk_window_set_default_size(window, static_cast<int>(current.width), static_cast<int>(current.height));
  if (saved->x && saved->y && on_some_monitor(*saved->x, *saved->y, current.width, current.height)) {
    current.x = saved->x;
    current.y = saved->y;
    gtk_window_move(window, static_cast<int>(*current.x), static_cast<int>(*current.y));
  }
  current.maximized = saved->maximized;
  return current;
}

void GtkShell::save_placements() {
  if (!placements_) return;
  for (const auto& label : order_) {
    if (auto* win = find(label); win != nullptr && win->placement) placements_->put(label, *win->placement);
  }
  if (auto saved = placements_->save(); !saved) log("q7: cannot write the window state file: {}", saved.error().text());
}

// A close request goes to a page that answers them (it saves its work and asks about running terminals before
// it ends the window); a page that is not loaded, or did not answer the last request in time, is not waited for.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (!win->close_answered || !win->page_loaded) return FALSE;
  const auto now = std::chrono::steady_clock::now();
  if (win->close_asked_at && now - *win->close_asked_at > kCloseAnswerWait) return FALSE;
  if (!win->close_asked_at) win->close_asked_at = now;
  win->shell->emit_to(win->label, "window:close-requested", OrderedJson(nullptr));
  return TRUE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  GtkShell* self = win->shell;
  std::string label = win->label;
  if (self->placements_ && win->placement) {
    self->placements_->put(label, *win->placement);
    if (auto saved = self->placements_->save(); !saved) {
      log("q7: cannot write the window state file: {}", saved.error().text());
    }
  }
  if (self->focused_ == label) self->focused_.reset();
  std::erase(self->order_, label);
  auto owned = std::move(self->windows_[label]);
  self->windows_.erase(label);
  if (self->host_ != nullptr) self->host_->on_window_event(label, WindowEventKind::kDestroyed);
}

Result<void> GtkShell::open_window(const WindowOptions& options) {
  if (has_window(options.label)) {
    return std::unexpected(Error::invalid_input(fmt::format("a window with label `{}` already exists", options.label)));
  }
  auto win = std::make_unique<GtkWin>();
  win->shell = this;
  win->label = options.label;
  // A hidden window is an offscreen one: never on any screen, yet laid out at its size and painted, so its
  // page behaves (and snapshots) like a shown one.
  win->window = options.visible ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : gtk_offscreen_window_new();
  auto* window = GTK_WINDOW(win->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(options.width), static_cast<int>(options.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(options.min_width);
  hints.min_height = static_cast<int>(options.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorations);
  if (options.x && options.y) gtk_window_move(window, static_cast<int>(*options.x), static_cast<int>(*options.y));
  win->placement = restore_placement(window, options);
  bool maximize = win->placement ? win->placement->maximized : options.maximized;
  if (!options.focus) {
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_accept_focus(window, options.visible ? TRUE : FALSE);
  }
  WebKitUserContentManager* manager = content_manager(win.get());
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                           manager, nullptr));
  g_object_unref(manager);
  win->stream = std::make_unique<shell::PageStream>(
      win->view, [this, label = options.label](int64_t id, shell::PageStream::Kind kind, std::string body) {
        send_channel_by_script(label, id, kind, std::move(body));
      });
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The interface's own menus copy and paste for its fields, editor and terminals (web pages have views of
  // their own, with their own settings).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The web view sits under a menu bar, when the window shows one; browser tabs lie in a layer over it that
  // lets input through wherever no tab is.
  win->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  win->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(win->overlay), GTK_WIDGET(win->view));
  gtk_box_pack_end(GTK_BOX(win->box), win->overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win->window), win->box);
  // The page sees a key first and the menu's accelerators take only what it leaves (a terminal keeps its
  // Ctrl+N): the web view hands unhandled keys back to the window, which then tries its accelerators. The key
  // ends here either way: GtkWindow's own handler would give it to the web view once more, which hands it to
  // the page again, and a key no one takes (Escape, Shift) would go round for ever.
  g_signal_connect(win->window, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                     auto* window = GTK_WINDOW(widget);
                     if (!gtk_window_propagate_key_event(window, event)) gtk_window_activate_key(window, event);
                     return TRUE;
                   }), nullptr);
  win->accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(window, win->accel_group);
  g_object_unref(win->accel_group);  // the window holds it
  win->takes_menu = options.visible && options.decorations && !options_.headless;
  if (win->takes_menu && app_menu_) install_menu_bar(win.get(), app_menu_->first, app_menu_->second);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  // The interface shows menus of its own; the engine's (Back, Reload, Inspect) never shows over it, even while a
  // page is loading or when its script failed: a reload there loses the page's state.
  g_signal_connect(win->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }), nullptr);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());
  // A page whose process is gone answers nothing: its window closes at once.
  g_signal_connect(win->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     static_cast<GtkWin*>(data)->close_answered = false;
                   }), win.get());
  watch_file_drops(GTK_WIDGET(win->view), [this, label = options.label](const std::vector<std::string>& paths) {
    if (host_ != nullptr) host_->on_files_dropped(label, paths);
  });
  g_signal_connect(win->window, "focus-in-event", G_CALLBACK(on_focus_in), win.get());
  g_signal_connect(win->window, "focus-out-event", G_CALLBACK(on_focus_out), win.get());
  g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete), win.get());
  g_signal_connect(win->window, "destroy", G_CALLBACK(on_destroy), win.get());
  g_signal_connect(win->window, "configure-event", G_CALLBACK(on_configure), win.get());
  g_signal_connect(win->window, "window-state-event", G_CALLBACK(on_window_state), win.get());

  std::string page = options.page;
  if (page.find("://") == std::string::npos && !page.starts_with("about:") && !page.starts_with("data:")) {
    page = fmt::format("{}/{}", kInterfaceOrigin, page.starts_with("/") ? page.substr(1) : page);
  }
  webkit_web_view_load_uri(win->view, page.c_str());
  GtkWin* raw = win.get();
  windows_[options.label] = std::move(win);
  order_.push_back(options.label);
  if (!options.visible) {
    gtk_widget_set_size_request(GTK_WIDGET(raw->view), static_cast<int>(options.width), static_cast<int>(options.height));
  }
  gtk_widget_show_all(raw->window);
  if (options.visible && maximize) gtk_window_maximize(window);
  if (options.visible && options.fullscreen) gtk_window_fullscreen(window);
  return {};
}

std::optional<WindowFacts> GtkShell::window_facts(std::string_view label) const {
  auto* win = find(label);
  if (win == nullptr) return std::nullopt;
  auto* window = GTK_WINDOW(win->window);
  WindowFacts facts;
  if (const char* title = gtk_window_get_title(window); title != nullptr) facts.title = title;
  facts.focused = focused_ == win->label;
  facts.visible = gtk_widget_get_visible(win->window) != FALSE;
  if (GdkWindow* gdk = gtk_widget_get_window(win->window); gdk != nullptr) {
    GdkWindowState state = gdk_window_get_state(gdk);
    facts.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  int scale = gtk_widget_get_scale_factor(win->window);
  facts.scale = scale;
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  facts.x = x * scale;
  facts.y = y * scale;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  facts.width = static_cast<uint32_t>(std::max(width, 0) * scale);
  facts.height = static_cast<uint32_t>(std::max(height, 0) * scale);
  return facts;
}

std::vector<Monitor> GtkShell::monitors() const {
  std::vector<Monitor> list;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return list;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    list.push_back(Monitor{area.x * scale, area.y * scale, static_cast<uint32_t>(std::max(area.width, 0) * scale),
                           static_cast<uint32_t>(std::max(area.height, 0) * scale)});
  }
  return list;
}

void GtkShell::center_window(std::string_view label) {
  auto* win = find(label);
  if (win == nullptr) return;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(win->window), &width, &height);
  gtk_window_move(GTK_WINDOW(win->window), area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

Result<void> GtkShell::open_external(std::string_view target) {
  std::string uri(target);
  if (uri.starts_with("/")) {
    GFile* file = g_file_new_for_path(uri.c_str());
    if (!g_file_query_exists(file, nullptr)) {
      g_object_unref(file);
      return std::unexpected(Error{ErrorCode::kNotFound, "No such file or directory (os error 2)", uri});
    }
    char* text = g_file_get_uri(file);
    uri = text;
    g_free(text);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "cannot open";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(Error{ErrorCode::kUnavailable, message, std::string(target)});
  }
  return {};
}

struct SnapshotJob {
  std::function<void(Result<std::string>)> done;
  SnapshotArea area;
  // Device pixels per logical pixel of the view when the snapshot was asked for.
  double view_width = 0;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Crops and scales the page's picture as asked; the surface is the whole visible page.
Result<std::string> encode_area(cairo_surface_t* page, const SnapshotArea& area, double view_width) {
  double page_w = cairo_image_surface_get_width(page);
  double page_h = cairo_image_surface_get_height(page);
  double scale = view_width > 0 ? page_w / view_width : 1.0;
  double x = 0, y = 0, w = page_w, h = page_h;
  if (area.rect) {
    x = std::clamp(area.rect->x * scale, 0.0, page_w);
    y = std::clamp(area.rect->y * scale, 0.0, page_h);
    w = std::min(area.rect->w * scale, page_w - x);
    h = std::min(area.rect->h * scale, page_h - y);
  }
  if (!(w >= 1 && h >= 1)) return std::unexpected(Error::invalid_input("the requested part of the window is empty"));
  double out_w = area.width && *area.width >= 1 ? std::floor(*area.width) : std::round(w);
  double out_h = std::max(1.0, std::round(h * out_w / w));
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(out_w), static_cast<int>(out_h));
  cairo_t* cr = cairo_create(out);
  cairo_scale(cr, out_w / w, out_h / h);
  cairo_set_source_surface(cr, page, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(out, append_png, &png);
  cairo_surface_destroy(out);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(Error::internal(cairo_status_to_string(status)));
  return png;
}

void GtkShell::snapshot(std::string_view label, std::function<void(Result<std::string>)> done) {
  snapshot_area(label, {}, std::move(done));
}

void GtkShell::snapshot_area(std::string_view label, const SnapshotArea& area,
                             std::function<void(Result<std::string>)> done) {
  auto* win = find(label);
  if (win == nullptr) return done(std::unexpected(Error::invalid_input(fmt::format("no window {}", label))));
  auto* job = new SnapshotJob{std::move(done), area, static_cast<double>(gtk_widget_get_allocated_width(GTK_WIDGET(win->view)))};
  webkit_web_view_get_snapshot(
      win->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = error != nullptr ? error->message : "snapshot failed";
          if (error != nullptr) g_error_free(error);
          return job->done(std::unexpected(Error::internal(message)));
        }
        auto png = encode_area(surface, job->area, job->view_width);
        cairo_surface_destroy(surface);
        job->done(std::move(png));
      },
      job);
}

struct EvalJob {
  std::function<void(Result<Json>)> done;
};

void GtkShell::eval(std::string_view label, std::string_view script, std::function<void(Result<Json>)> done) {
  auto* win = find(label);
  if (win == nullptr) return done(std::unexpected(Error::invalid_input(fmt::format("no window {}", label))));
  auto* job = new EvalJob{std::move(done)};
  std::string code(script);
  // The script is an async function body: `return await ...` hands back what the promise settles to.
  webkit_web_view_call_async_javascript_function(
      win->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
          return job->done(std::unexpected(Error::internal(message)));
        }
        Json answer(nullptr);
        if (!jsc_value_is_undefined(value)) {
          if (char* text = jsc_value_to_json(value, 0); text != nullptr) {
            if (auto parsed = parse_json(text)) answer = std::move(*parsed);
            g_free(text);
          }
        }
        g_object_unref(value);
        job->done(std::move(answer));
      },
      job);
}

bool GtkShell::confirm(std::string_view label, std::string_view title, std::string_view message,
                       std::string_view confirm_label) {
  auto* win = find(label);
  std::string message_text(message);
  GtkWidget* dialog = gtk_message_dialog_new(win != nullptr ? GTK_WINDOW(win->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message_text.c_str());
  std::string title_text(title);
  std::string button(confirm_label);
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(dialog);
  return confirmed;
}

std::optional<std::string> GtkShell::ask_save_path(std::string_view label, std::string_view suggested_name) {
  auto* win = find(label);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", win != nullptr ? GTK_WINDOW(win->window) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  std::string name(suggested_name);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); path != nullptr) {
      chosen = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

void GtkShell::install_menu_bar(GtkWin* win, const ShellMenu& bar, MenuSource source) {
  if (win->menu_bar != nullptr) {
    gtk_widget_destroy(win->menu_bar);
    win->menu_bar = nullptr;
  }
  if (bar.empty()) return;
  win->menu_bar = build_menu_bar(bar, win->accel_group, [this, label = win->label, source](const std::string& id, bool standard) {
    menu_pick(label, source, id, standard);
  });
  gtk_box_pack_start(GTK_BOX(win->box), win->menu_bar, FALSE, FALSE, 0);
  // The application menu stays hidden (the interface shows it under a button of its own) and gives its
  // accelerators; a menu a page sets is shown.
  if (source == MenuSource::kPage) {
    gtk_widget_show_all(win->menu_bar);
  } else {
    gtk_widget_show_all(win->menu_bar);
    gtk_widget_hide(win->menu_bar);
    gtk_widget_set_no_show_all(win->menu_bar, TRUE);
  }
}

void GtkShell::menu_pick(const std::string& label, MenuSource source, const std::string& id, bool standard) {
  // Later, on a clean stack: the pick may close this window or open others while the menu is still unwinding.
  run_on_main([this, label, source, id, standard] {
    if (standard) {
      if (auto* win = find(label)) run_standard_entry(win, id);
      return;
    }
    if (host_ != nullptr) host_->on_menu_event(label, source, id);
  });
}

void GtkShell::run_standard_entry(GtkWin* win, std::string_view id) {
  auto* window = GTK_WINDOW(win->window);
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (auto [name, command] : kEditing) {
    if (id == name) return webkit_web_view_execute_editing_command(win->view, command);
  }
  GdkWindow* gdk = gtk_widget_get_window(win->window);
  GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (id == "minimize") {
    gtk_window_iconify(window);
  } else if (id == "maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (id == "fullscreen") {
    if ((state & GDK_WINDOW_STATE_FULLSCREEN) != 0) gtk_window_unfullscreen(window);
    else gtk_window_fullscreen(window);
  } else if (id == "close_window") {
    (void)request_close(win->label);
  } else if (id == "about") {
    gtk_show_about_dialog(window, "program-name", "q7", "title", "About q7", nullptr);
  }
}

Result<void> GtkShell::popup_menu(std::string_view label, const ShellMenu& menu,
                                  std::optional<std::pair<double, double>> position) {
  auto* win = find(label);
  if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
  if (options_.headless) {
    log("q7: background mode: not showing a menu");
    return {};
  }
  GtkWidget* popup = build_popup_menu(menu, [this, label = win->label](const std::string& id, bool standard) {
    menu_pick(label, MenuSource::kPage, id, standard);
  });
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(win->view), nullptr);
  // Closing comes before the chosen item's activation: let the item run, then drop the menu.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add_full(G_PRIORITY_LOW, +[](gpointer menu) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(menu));
                       return G_SOURCE_REMOVE;
                     }, shell, nullptr);
                   }), nullptr);
  gtk_widget_show_all(popup);
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(win->view));
  GdkRectangle at{0, 0, 1, 1};
  if (position) {
    // Page coordinates; a view without a window of its own draws at its place in the toplevel's.
    GtkAllocation view{};
    if (!gtk_widget_get_has_window(GTK_WIDGET(win->view))) gtk_widget_get_allocation(GTK_WIDGET(win->view), &view);
    at.x = static_cast<int>(position->first) + view.x;
    at.y = static_cast<int>(position->second) + view.y;
  } else if (target != nullptr) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    gdk_window_get_device_position(target, gdk_seat_get_pointer(seat), &at.x, &at.y, nullptr);
  }
  if (target == nullptr) {
    gtk_widget_destroy(popup);
    return std::unexpected(Error{ErrorCode::kUnavailable, fmt::format("window {} is not shown", label)});
  }
  gtk_menu_popup_at_rect(GTK_MENU(popup), target, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

Result<void> GtkShell::press_keys(std::string_view label, std::string_view accelerator) {
  auto* win = find(label);
  if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
  auto text = gtk_accelerator_text(accelerator);
  guint key = 0;
  GdkModifierType mods{};
  if (text) gtk_accelerator_parse(text->c_str(), &key, &mods);
  if (key == 0) return std::unexpected(Error::invalid_input(fmt::format("cannot read the accelerator `{}`", accelerator)));
  GdkWindow* gdk = gtk_widget_get_window(win->window);
  if (gdk == nullptr) return std::unexpected(Error{ErrorCode::kUnavailable, fmt::format("window {} is not shown", label)});
  // The event the window system would deliver while the user types into the page, handed to GTK's own
  // event dispatch.
  gtk_widget_grab_focus(GTK_WIDGET(win->view));
  send_synthetic_key(gdk, key, mods);
  return {};
}

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  clear_webkit_debug_environment();
  // The desktop ties q7's windows to its installed entry (com.vellumcore.q7.desktop) by this name, the Wayland
  // application id and both parts of the X11 window class, so its task list and launcher show q7's name and icon.
  static_assert(kAppIdentifier == platform::kDesktopAppId);
  const std::string identifier(kAppIdentifier);
  g_set_prgname(identifier.c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(Error{ErrorCode::kUnavailable, "cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"});
  }
  // After the start-up, which sets the class to the program name with a capital first letter.
  gdk_set_program_class(identifier.c_str());
  // The icon the install puts in the hicolor theme; a copy run from its build folder has none and shows GTK's.
  gtk_window_set_default_icon_name(identifier.c_str());
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(options)));
}

}  // namespace q7
