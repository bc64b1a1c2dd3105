#include "shell/gtk/window_ops.h"

#include <fmt/format.h>

#include <cmath>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/headless.h"
#include "util/owned.h"

namespace q7 {
namespace {

using Failure = std::unexpected<std::string>;

constexpr char kThemeKey[] = "q7-theme";

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

Json point(double x, double y) { return Json{{"x", std::lround(x)}, {"y", std::lround(y)}}; }
Json size(double width, double height) { return Json{{"width", std::lround(width)}, {"height", std::lround(height)}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return Json(nullptr);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{
      {"name", model != nullptr ? Json(model) : Json(nullptr)},
      {"position", point(area.x * scale, area.y * scale)},
      {"size", size(area.width * scale, area.height * scale)},
      {"scaleFactor", scale},
      {"workArea",
       {{"position", point(work.x * scale, work.y * scale)}, {"size", size(work.width * scale, work.height * scale)}}}};
}

GdkWindowState state_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

std::optional<CommandResult> window_query(GtkWindow* window, std::string_view name, const Json& args) {
  const int scale = scale_of(window);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (name == "title") {
    const char* title = gtk_window_get_title(window);
    return Json(title != nullptr ? title : "");
  }
  if (name == "theme") {
    const char* theme = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kThemeKey));
    return Json(theme != nullptr ? theme : "light");
  }
  if (name == "is_maximized") return Json(gtk_window_is_maximized(window) != FALSE);
  if (name == "is_minimized") return Json((state_of(window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_fullscreen") return Json((state_of(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_always_on_top") return Json((state_of(window) & GDK_WINDOW_STATE_ABOVE) != 0);
  if (name == "is_focused") return Json(gtk_window_is_active(window) != FALSE);
  if (name == "is_visible") return Json(gtk_widget_is_visible(GTK_WIDGET(window)) != FALSE);
  if (name == "is_decorated") return Json(gtk_window_get_decorated(window) != FALSE);
  if (name == "is_resizable" || name == "is_maximizable") return Json(gtk_window_get_resizable(window) != FALSE);
  if (name == "is_closable") return Json(gtk_window_get_deletable(window) != FALSE);
  if (name == "is_minimizable") return Json(true);
  if (name == "is_enabled") return Json(gtk_widget_is_sensitive(GTK_WIDGET(window)) != FALSE);
  if (name == "scale_factor") return Json(static_cast<double>(scale));
  if (name == "inner_size") {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(window), &area);
    return size(area.width * scale, area.height * scale);
  }
  if (name == "inner_position") {
    int x = 0, y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return point(x * scale, y * scale);
  }
  if (name == "outer_size" || name == "outer_position") {
    GdkRectangle frame{};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    return name == "outer_size" ? size(frame.width * scale, frame.height * scale)
                                : point(frame.x * scale, frame.y * scale);
  }
  if (name == "current_monitor") {
    return Json(gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr));
  }
  if (name == "primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    return monitor_json(primary);
  }
  if (name == "available_monitors") {
    Json monitors = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return monitors;
  }
  if (name == "monitor_from_point") {
    ArgReader reader("plugin:window|monitor_from_point", args);
    auto x = reader.required<double>("x");
    auto y = reader.required<double>("y");
    if (!reader.ok()) return Failure(reader.error());
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      const int s = gdk_monitor_get_scale_factor(monitor);
      if (x >= area.x * s && x < (area.x + area.width) * s && y >= area.y * s && y < (area.y + area.height) * s) {
        return monitor_json(monitor);
      }
    }
    return Json(nullptr);
  }
  if (name == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return Failure("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x * scale, y * scale);
  }
  if (name == "activity_name" || name == "scene_identifier") {
    return Failure(fmt::format("plugin:window|{} is not available on this platform", name));
  }
  return std::nullopt;
}

// The picture of a "data:image/...;base64," address; none for anything else or what GDK cannot read.
using PixbufPtr = Owned<GdkPixbuf, g_object_unref>;

std::expected<PixbufPtr, std::string> pixbuf_of_data_url(std::string_view url) {
  const auto comma = url.find(',');
  if (!url.starts_with("data:image/") || comma == std::string_view::npos ||
      !url.substr(0, comma).ends_with(";base64")) {
    return std::unexpected("the icon is not a data:image/…;base64 address");
  }
  gsize size = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(std::string(url.substr(comma + 1)).c_str(), &size),
                                                   &g_free);
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), &g_object_unref);
  GError* error = nullptr;
  const bool read =
      gdk_pixbuf_loader_write(loader.get(), bytes.get(), size, &error) && gdk_pixbuf_loader_close(loader.get(), &error);
  if (!read) {
    std::string text = error != nullptr ? error->message : "unreadable picture";
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return std::unexpected("cannot read the icon: " + text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return std::unexpected(std::string("cannot read the icon"));
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

std::optional<CommandResult> window_request(GtkWindow* window, std::string_view name, const Json& args) {
  if (name == "set_icon") {
    ArgReader reader("plugin:window|set_icon", args);
    auto value = reader.required<std::string>("value");
    if (!reader.ok()) return Failure(reader.error());
    auto pixbuf = pixbuf_of_data_url(value);
    if (!pixbuf) return Failure(pixbuf.error());
    gtk_window_set_icon(window, pixbuf->get());
    return Json(nullptr);
  }
  if (name == "set_title") {
    ArgReader reader("plugin:window|set_title", args);
    auto title = reader.required<std::string>("value");
    if (!reader.ok()) return Failure(reader.error());
    gtk_window_set_title(window, title.c_str());
    return Json(nullptr);
  }
  if (name == "set_theme") {
    ArgReader reader("plugin:window|set_theme", args);
    auto theme = reader.optional<std::string>("theme");
    if (!reader.ok()) return Failure(reader.error());
    if (theme && *theme != "light" && *theme != "dark") return Failure(fmt::format("unknown theme `{}`", *theme));
    // GTK 3 has one theme choice for the whole program: the window's wish is kept and applied to it.
    if (theme)
      g_object_set_data_full(G_OBJECT(window), kThemeKey, g_strdup(theme->c_str()), g_free);
    else
      g_object_set_data(G_OBJECT(window), kThemeKey, nullptr);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
    return Json(nullptr);
  }
  if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    if (is_headless() || !gtk_window_get_resizable(window)) return Json(nullptr);
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    return Json(nullptr);
  }
  if (name == "start_dragging") {
    if (is_headless()) return Json(nullptr);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return Failure("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
  }
  return std::nullopt;
}

// Reads {"options": {...}} or the members themselves.
const Json& dialog_options(const Json& args) {
  static const Json kEmpty = Json::object();
  if (!args.is_object()) return kEmpty;
  auto options = args.find("options");
  return options != args.end() && options->is_object() ? *options : args;
}

std::string text_member(const Json& object, const char* key, std::string fallback = {}) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool flag_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// File dialogs: "open" (files or, with `directory`, folders; `multiple` answers a list) and "save".
CommandResult file_dialog(GtkWindow* parent, bool save, const Json& options) {
  const bool directory = !save && flag_member(options, "directory");
  const bool multiple = !save && flag_member(options, "multiple");
  std::string title = text_member(options, "title", save ? "Save" : directory ? "Choose a folder" : "Open");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent,
                                                  save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                              : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (std::string start = text_member(options, "defaultPath"); !start.empty()) {
    std::filesystem::path path(start);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      if (save)
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      else
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& entry : *filters) {
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_member(entry, "name", "Files").c_str());
      if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
        for (const auto& extension : *extensions) {
          if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  Json answer(nullptr);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    Json paths = Json::array();
    for (GSList* item = chosen; item != nullptr; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(chosen);
    if (!paths.empty()) answer = multiple ? paths : paths[0];
  }
  gtk_widget_destroy(dialog);
  return answer;
}

// A message box: one button, or two when `cancelLabel` is given; true when the first (OK) button was pressed.
CommandResult message_dialog(GtkWindow* parent, const Json& args) {
  const Json& options = dialog_options(args);
  std::string message = text_member(args, "message", text_member(options, "message"));
  std::string kind = text_member(options, "kind", "info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_member(options, "title", "q7").c_str());
  std::string cancel = text_member(options, "cancelLabel");
  if (!cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(options, "okLabel", "OK").c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), cancel.empty() ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  const bool accepted = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(dialog);
  return Json(accepted);
}

std::optional<CommandResult> dialog_operation(GtkWindow* parent, std::string_view name, const Json& args) {
  if (name != "open" && name != "save" && name != "message") return std::nullopt;
  if (is_headless()) {
    // Nobody is there to answer: the dialog counts as cancelled.
    log_headless_skip(name == "message" ? "a message dialog" : "a file dialog");
    return name == "message" ? Json(false) : Json(nullptr);
  }
  if (name == "message") return message_dialog(parent, args);
  return file_dialog(parent, name == "save", dialog_options(args));
}

}  // namespace

std::optional<CommandResult> run_window_operation(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                                  const Json& args) {
  if (op.starts_with("window|")) {
    auto name = op.substr(7);
    if (auto answer = window_query(window, name, args)) return answer;
    return window_request(window, name, args);
  }
  if (op.starts_with("dialog|")) return dialog_operation(window, op.substr(7), args);
  if (!op.starts_with("webview|")) return std::nullopt;
  auto name = op.substr(8);
  const int scale = scale_of(window);
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(view), &area);
  if (name == "webview_size") return size(area.width * scale, area.height * scale);
  if (name == "webview_position") return point(area.x * scale, area.y * scale);
  if (name == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr)
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return Json(nullptr);
  }
  return std::nullopt;
}

std::optional<std::string> take_script_value_json(JSCValue* value, GError* error) {
  if (error != nullptr) g_error_free(error);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (jsc_value_is_undefined(value)) {
    text = "\"undefined\"";
  } else if (char* json = jsc_value_to_json(value, 0); json != nullptr) {
    text = json;
    g_free(json);
  }
  g_object_unref(value);
  return text;
}

void send_synthetic_key(GdkWindow* window, guint key, GdkModifierType mods) {
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &count);
  guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));  // released with the event
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    event->key.state = mods;
    event->key.hardware_keycode = code;
    if (seat != nullptr) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

std::expected<void, std::string> press_accelerator_on(GtkWidget* widget, std::string_view accelerator,
                                                      std::string_view name) {
  GdkWindow* gdk = widget == nullptr ? nullptr : gtk_widget_get_window(widget);
  if (gdk == nullptr || !gtk_widget_get_mapped(widget)) return std::unexpected(std::string(name) + " is not shown");
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(std::string(accelerator).c_str(), &key, &mods);
  if (key == 0) return std::unexpected("cannot read the accelerator `" + std::string(accelerator) + "`");
  gtk_widget_grab_focus(widget);
  send_synthetic_key(gdk, key, mods);
  return {};
}

void cancel_download_once(WebKitDownload* download) {
  static const char* const kCancelled = "q7-cancelled";
  if (g_object_get_data(G_OBJECT(download), kCancelled) != nullptr) return;
  g_object_set_data(G_OBJECT(download), kCancelled, GINT_TO_POINTER(1));
  webkit_download_cancel(download);
}

}  // namespace q7
