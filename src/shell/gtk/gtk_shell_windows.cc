// The shell's windows: focus, placement and its file, opening and closing, facts, monitors, centring, and
// handing addresses to other programs.
#include <cstdlib>
#include <filesystem>

#include "platform/glib_error.h"
#include "shell/gtk/child_descriptors.h"
#include "shell/gtk/gtk_shell_internal.h"
#include "shell/gtk/page_process_message.h"

namespace q7::shell_gtk {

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

namespace {

// True when the machine has a GPU the engine can render with (a DRM render node).
bool has_gpu_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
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

// The work area of the monitor a window at (x, y) opens on: the one holding that point, else the primary one.
std::optional<GdkRectangle> work_area_for(std::optional<double> x, std::optional<double> y) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = x && y ? gdk_display_get_monitor_at_point(display, static_cast<int>(*x), static_cast<int>(*y))
                               : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// A window never opens larger than the screen it opens on (a default or remembered size from a bigger screen
// would put the header's right end and the status bar out of reach), nor smaller than its least size.
void fit_to_work_area(WindowPlacement& placement, const WindowOptions& options) {
  auto area = work_area_for(placement.x, placement.y);
  if (!area) return;
  placement.width = std::max(std::min<double>(placement.width, area->width), options.min_width);
  placement.height = std::max(std::min<double>(placement.height, area->height), options.min_height);
}

}  // namespace

std::optional<WindowPlacement> GtkShell::restore_placement(GtkWindow* window, const WindowOptions& options) {
  if (!placements_ || !options.visible) return std::nullopt;
  WindowPlacement current{options.width, options.height, options.x, options.y, options.maximized};
  auto saved = placements_->find(options.label);
  if (!saved) {
    fit_to_work_area(current, options);
    return current;
  }
  current.width = std::max(saved->width, options.min_width);
  current.height = std::max(saved->height, options.min_height);
  if (saved->x && saved->y && on_some_monitor(*saved->x, *saved->y, current.width, current.height)) {
    current.x = saved->x;
    current.y = saved->y;
    gtk_window_move(window, static_cast<int>(*current.x), static_cast<int>(*current.y));
  }
  fit_to_work_area(current, options);
  gtk_window_set_default_size(window, static_cast<int>(current.width), static_cast<int>(current.height));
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
  auto unanswered = [win] {
    ShellHost* host = win->shell->host_;
    return host != nullptr && !host->may_close_unanswered(win->label) ? TRUE : FALSE;
  };
  if (!win->close_answered || !win->page_loaded) return unanswered();
  const auto now = std::chrono::steady_clock::now();
  if (win->close_asked_at && now - *win->close_asked_at > kCloseAnswerWait) return unanswered();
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
  // Channels may hold the stream a while longer: from here they hand their messages to the main thread, which
  // finds no window for them.
  if (owned && owned->stream) owned->stream->shut();
  if (self->host_ != nullptr) self->host_->on_window_event(label, WindowEventKind::kDestroyed);
}

// The page's web process ended (a crash, or killed): the page answers nothing from here on. The core keeps the
// window's work, and the interface page is loaded again to take it back; a page that ends again soon after is
// not loaded a third time: the window stays with a note, and closing it asks about the work the core holds.
void GtkShell::on_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  win->close_answered = false;
  win->page_loaded = false;
  GtkShell* self = win->shell;
  const std::string label = win->label;
  log("q7: the page of window {} ended", label);
  if (self->host_ != nullptr) self->host_->on_window_event(label, WindowEventKind::kPageEnded);
  const auto now = std::chrono::steady_clock::now();
  const bool again = win->page_ended_at && now - *win->page_ended_at < kPageEndedAgainWithin;
  win->page_ended_at = now;
  if (!again) {
    webkit_web_view_load_uri(view, win->interface_uri.c_str());
    return;
  }
  static constexpr char kStoppedPage[] =
      "<!doctype html><meta charset=utf-8><title>q7</title><body style=\"font: 15px sans-serif; margin: 2em\">"
      "<p id=stopped role=alert>This window stopped and was reloaded \u2014 your unsaved changes are kept.</p>"
      "<p>It stopped again at once, so it stays like this. Closing it asks about the changes it holds.</p>";
  webkit_web_view_load_html(view, kStoppedPage, "about:blank");
}

// The web process extension names the process of each page it sees; a test driver is told it.
gboolean GtkShell::on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto read = read_page_process_message(message);
  if (!read) return FALSE;
  auto* win = static_cast<GtkWin*>(data);
  if (!win->shell->options_.observer || !read->complete) return TRUE;
  if (read->pid) {
    OrderedJson payload = OrderedJson::object();
    payload["window"] = win->label;
    payload["pid"] = *read->pid;
    win->shell->options_.observer(win->label, "q7:page-process", payload);
  }
  return TRUE;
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
  WindowPlacement asked{options.width, options.height, options.x, options.y, options.maximized};
  if (options.visible) fit_to_work_area(asked, options);
  gtk_window_set_default_size(window, static_cast<int>(asked.width), static_cast<int>(asked.height));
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
  sweep_descriptors();
  win->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  win->stream = std::make_shared<shell::PageStream>(
      win->view, [this, label = options.label](int64_t id, shell::PageStream::Kind kind, std::string body) {
        send_channel_by_script(label, id, kind, std::move(body));
      });
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The interface's own menus copy and paste for its fields, editor and terminals (web pages have views of
  // their own, with their own settings).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Without a GPU the engine composites the interface's layers through a software GL renderer, which repaints
  // far more per keystroke in a terminal than painting the page directly; the engine's own switch still forces
  // compositing.
  if (!has_gpu_render_node() && std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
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
  g_signal_connect(win->window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                     auto* window = GTK_WINDOW(widget);
                     if (!gtk_window_propagate_key_event(window, event)) gtk_window_activate_key(window, event);
                     return TRUE;
                   }),
                   nullptr);
  win->accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(window, win->accel_group);
  g_object_unref(win->accel_group);  // the window holds it
  win->takes_menu = options.visible && options.decorations && !options_.headless;
  if (win->takes_menu && app_menu_) install_menu_bar(win.get(), app_menu_->first, app_menu_->second);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  // The interface shows menus of its own; the engine's (Back, Reload, Inspect) never shows over it, even while a
  // page is loading or when its script failed: a reload there loses the page's state.
  g_signal_connect(win->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // The interface draws its own tooltips, which go on a press, a key, a scroll or a redraw; the engine's stayed
  // over rows that a redraw had moved, naming an element no longer under the pointer.
  g_signal_connect(win->view, "notify::has-tooltip", G_CALLBACK(+[](GtkWidget* view, GParamSpec*, gpointer) {
                     if (gtk_widget_get_has_tooltip(view)) gtk_widget_set_has_tooltip(view, FALSE);
                   }),
                   nullptr);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());
  g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(on_page_ended), win.get());
  g_signal_connect(win->view, "user-message-received", G_CALLBACK(on_page_message), win.get());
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
  win->interface_uri = page;
  GtkWin* raw = win.get();
  windows_[options.label] = std::move(win);
  order_.push_back(options.label);
  if (!options.visible) {
    gtk_widget_set_size_request(GTK_WIDGET(raw->view), static_cast<int>(options.width),
                                static_cast<int>(options.height));
  }
  gtk_widget_show_all(raw->window);
  if (options.visible && maximize) gtk_window_maximize(window);
  if (options.visible && options.fullscreen) gtk_window_fullscreen(window);
  g_signal_connect(raw->window, "notify::title", G_CALLBACK(+[](GtkWidget*, GParamSpec*, gpointer data) {
                     auto* win = static_cast<GtkWin*>(data);
                     if (win->shell->host_ != nullptr)
                       win->shell->host_->on_window_event(win->label, WindowEventKind::kRetitled);
                   }),
                   raw);
  if (host_ != nullptr) host_->on_window_event(options.label, WindowEventKind::kOpened);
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
    std::string message = take_gerror_text(error, "cannot open");
    return std::unexpected(Error{ErrorCode::kUnavailable, message, std::string(target)});
  }
  return {};
}

}  // namespace q7::shell_gtk
