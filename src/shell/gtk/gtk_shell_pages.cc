// What the shell does with a window's page: pictures of it, scripts, the confirm and save dialogs, the menu
// bar, pop-up menus and key presses.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/glib_error.h"
#include "shell/gtk/gtk_shell_internal.h"
#include "shell/gtk/snapshots.h"

namespace q7::shell_gtk {

namespace {

// Serves requests about one window, found by its label, and hands the outcome back either through
// a callback or as a return value. A snapshot starts with an asynchronous picture of the interface
// view, copies it to a canvas, paints the stacked page views over it one by one, covers veiled
// places, then crops, scales and encodes the result as PNG. One heap object owns that state and
// passes from callback to callback through raw user data. Scripts use the same hand-over. Dialogs
// block in a nested loop, while menu picks are deferred to the main loop and look their window up
// again by label.
struct SnapshotJob {
  std::function<void(Result<std::string>)> done;
  SnapshotArea area;
  // Device pixels per logical pixel of the view when the snapshot was asked for.
  double view_width = 0;
};

// Cairo hands over the PNG in pieces, so each call appends to the string that encode_area passes
// as the closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Crops and scales the page's picture as asked; the surface is the whole visible page.
Result<std::string> encode_area(cairo_surface_t* page, const SnapshotArea& area, double view_width) {
  double page_w = cairo_image_surface_get_width(page);
  double page_h = cairo_image_surface_get_height(page);
  // view_width is the view's width in logical pixels, so a 1600 pixel picture of an 800 wide view
  // gives a scale of 2. With a width of 0 the division is skipped and one picture pixel counts as
  // one logical pixel.
  double scale = view_width > 0 ? page_w / view_width : 1.0;
  auto cut = cut_picture(page_w, page_h, scale, area.rect, area.width);
  if (!cut) return std::unexpected(Error::invalid_input("the requested part of the window is empty"));
  const double x = cut->x, y = cut->y, w = cut->w, h = cut->h, out_w = cut->out_w, out_h = cut->out_h;
  cairo_surface_t* out =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(out_w), static_cast<int>(out_h));
  cairo_t* cr = cairo_create(out);
  // Scaling comes before the source is set, so the offset -x, -y is counted in page pixels and the
  // corner of the cut lands at 0,0. With w = 400 and out_w = 200 the factor is 0.5, and the page
  // pixel at x + 100 ends up at 50.
  cairo_scale(cr, out_w / w, out_h / h);
  cairo_set_source_surface(cr, page, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  // The create and paint calls above go unchecked because cairo keeps a failure in the surface,
  // and a surface in error makes this call return that status.
  cairo_status_t status = cairo_surface_write_to_png_stream(out, append_png, &png);
  cairo_surface_destroy(out);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(Error::internal(cairo_status_to_string(status)));
  return png;
}

}  // namespace

void GtkShell::snapshot(std::string_view label, std::function<void(Result<std::string>)> done) {
  snapshot_area(label, {}, std::move(done));
}

namespace {

// A picture of the window as the user sees it: the interface's page, then each page view shown over it (browser
// tabs, web apps) drawn at its place, one after another in the layer's order (the last one lies on top).
struct WindowPicture {
  std::unique_ptr<SnapshotJob> job;
  cairo_surface_t* canvas = nullptr;
  double scale = 1.0;  // the interface picture's device pixels per logical pixel
  struct Layer {
    // collect_layers takes the reference and ~WindowPicture drops it, so a tab closed while
    // earlier layers are still being pictured leaves a valid pointer here.
    WebKitWebView* view = nullptr;  // a reference held until the picture is done
    int x = 0, y = 0, w = 0, h = 0;
    bool veiled = false;  // painted over, never pictured
  };
  std::vector<Layer> layers;
  // Index of the layer to handle next. It must move on exactly once per layer, whether that layer
  // is veiled, drawn or fails, or the chain would repeat a layer or skip one.
  size_t next = 0;

  // Runs on success and failure alike, since a unique_ptr holds the picture in each step. Entries
  // in layers must carry a real view, because each one is unreferenced here.
  ~WindowPicture() {
    for (auto& layer : layers) g_object_unref(layer.view);
    if (canvas != nullptr) cairo_surface_destroy(canvas);
  }
};

// A view without a tab id attached to it never counts as veiled.
bool is_veiled(GtkWidget* view, const std::vector<std::string>& veiled_tabs) {
  const auto* tab = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTabIdKey));
  return tab != nullptr && std::ranges::find(veiled_tabs, std::string_view(tab)) != veiled_tabs.end();
}

// The page views on screen in the window's tab layer, with their places over the interface view.
void collect_layers(GtkWidget* widget, GtkWidget* interface_view, const std::vector<std::string>& veiled_tabs,
                    std::vector<WindowPicture::Layer>& out) {
  // An unmapped or hidden widget ends the walk for its whole subtree, so tabs in the background
  // are neither pictured nor able to trigger the veiled refusal.
  if (!gtk_widget_get_mapped(widget) || !gtk_widget_get_visible(widget)) return;
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    int x = 0, y = 0;
    // Gives the place in logical pixels relative to the interface view, and fails when the two
    // widgets share no common ancestor. Such a view is left out.
    if (!gtk_widget_translate_coordinates(widget, interface_view, 0, 0, &x, &y)) return;
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    if (w < 1 || h < 1) return;
    out.push_back({WEBKIT_WEB_VIEW(g_object_ref(widget)), x, y, w, h, is_veiled(widget, veiled_tabs)});
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  // The order of the children becomes the painting order, so a later child covers an earlier one
  // where they overlap.
  for (GList* item = children; item != nullptr; item = item->next) {
    collect_layers(GTK_WIDGET(item->data), interface_view, veiled_tabs, out);
  }
  // Frees the list alone; the widgets in it still belong to their container.
  g_list_free(children);
}

// A page the picture may not show: its place filled with one flat grey, over whatever lay beneath it.
void veil_layer(WindowPicture& picture, const WindowPicture::Layer& layer) {
  cairo_t* cr = cairo_create(picture.canvas);
  // Layer places are logical and the canvas is in device pixels: at scale 2, a layer at x = 100
  // with w = 300 fills 200 to 800.
  cairo_rectangle(cr, layer.x * picture.scale, layer.y * picture.scale, layer.w * picture.scale,
                  layer.h * picture.scale);
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  cairo_fill(cr);
  cairo_destroy(cr);
}

void finish_picture(std::unique_ptr<WindowPicture> picture) {
  // These rectangles come after the last layer, so they cover the interface and the page views
  // alike. The temporary Layer has no view and never enters picture->layers, so the destructor
  // does not see its null pointer.
  for (const auto& rect : picture->job->area.veiled_rects) {
    // Rounds outward so that no edge stays uncovered. For x = 10.9 and w = 20, the true right edge
    // is 30.9; floor and ceil alone would stop at 30, and the extra 1 takes the fill to 31.
    veil_layer(*picture, {.x = static_cast<int>(std::floor(rect.x)),
                          .y = static_cast<int>(std::floor(rect.y)),
                          .w = static_cast<int>(std::ceil(rect.w)) + 1,
                          .h = static_cast<int>(std::ceil(rect.h)) + 1});
  }
  // The canvas is as wide as the interface picture, so encode_area derives the same scale from
  // view_width that placed the layers.
  auto png = encode_area(picture->canvas, picture->job->area, picture->job->view_width);
  picture->job->done(std::move(png));
}

// Draws the next page view over the canvas, then the one after it; the picture is encoded after the last.
void draw_next_layer(std::unique_ptr<WindowPicture> picture) {
  if (picture->next >= picture->layers.size()) return finish_picture(std::move(picture));
  // A veiled view is never asked for a picture; its grey box goes down in its turn, so layers
  // above it still draw over it.
  if (picture->layers[picture->next].veiled) {
    veil_layer(*picture, picture->layers[picture->next++]);
    return draw_next_layer(std::move(picture));
  }
  // Read into a local first: picture.release() is an argument of the same call, and the order in
  // which arguments are evaluated is not fixed.
  WebKitWebView* view = picture->layers[picture->next].view;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the ownership given up by picture.release(), so an early return frees the
        // picture too.
        std::unique_ptr<WindowPicture> picture(static_cast<WindowPicture*>(data));
        // The index moves on before the result is checked; otherwise a page that fails would be
        // requested again without end. The reference holds because layers does not change once
        // collected.
        const auto& layer = picture->layers[picture->next++];
        GError* error = nullptr;
        cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A page that cannot be pictured (still loading, crashed) leaves the interface's pixels there.
        if (page == nullptr) {
          g_clear_error(&error);
          return draw_next_layer(std::move(picture));
        }
        const double page_w = cairo_image_surface_get_width(page), page_h = cairo_image_surface_get_height(page);
        cairo_t* cr = cairo_create(picture->canvas);
        // The clip is set in canvas pixels before translating and scaling, which keeps the page
        // inside its own box whatever size its picture has.
        cairo_rectangle(cr, layer.x * picture->scale, layer.y * picture->scale, layer.w * picture->scale,
                        layer.h * picture->scale);
        cairo_clip(cr);
        cairo_translate(cr, layer.x * picture->scale, layer.y * picture->scale);
        // Stretches the page's picture to its box: a layer 600 wide at scale 2 needs 1200 canvas
        // pixels, so a 600 pixel picture is scaled by 2. A reported size of 0 would mean dividing
        // by zero, so the picture is then drawn unscaled.
        if (page_w > 0 && page_h > 0) {
          cairo_scale(cr, layer.w * picture->scale / page_w, layer.h * picture->scale / page_h);
        }
        cairo_set_source_surface(cr, page, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(page);
        draw_next_layer(std::move(picture));
      },
      picture.release());
}

}  // namespace

// Calls done once: before returning when the window is unknown or a veiled tab is refused,
// otherwise from a later callback. Callers must cope with both.
void GtkShell::snapshot_area(std::string_view label, const SnapshotArea& area,
                             std::function<void(Result<std::string>)> done) {
  auto* win = find(label);
  if (win == nullptr) return done(std::unexpected(Error::invalid_input(fmt::format("no window {}", label))));
  auto picture = std::make_unique<WindowPicture>();
  picture->job = std::make_unique<SnapshotJob>(
      SnapshotJob{std::move(done), area, static_cast<double>(gtk_widget_get_allocated_width(GTK_WIDGET(win->view)))});
  if (win->tab_layer != nullptr) {
    // Places and veils are fixed at the time of the request; a tab moved or opened while the
    // pictures are being taken does not change them.
    collect_layers(win->tab_layer, GTK_WIDGET(win->view), area.veiled_tabs, picture->layers);
  }
  // Checked before any picture is requested. It looks at veiled tabs that are on screen, while
  // area.veiled_rects are painted over without a refusal.
  if (area.refuse_veiled && std::ranges::any_of(picture->layers, &WindowPicture::Layer::veiled)) {
    return picture->job->done(std::unexpected(Error::invalid_input(std::string(kVeiledPictureError))));
  }
  webkit_web_view_get_snapshot(
      win->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WindowPicture> picture(static_cast<WindowPicture*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = take_gerror_text(error, "snapshot failed");
          return picture->job->done(std::unexpected(Error::internal(message)));
        }
        // A canvas of its own to draw the page views on (the engine's surface may not be an image one).
        const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
        picture->canvas = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(picture->canvas);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        // A 1600 pixel picture of a view 800 wide sets the scale to 2. Without a known width it
        // stays at 1.0, matching the fallback in encode_area.
        if (picture->job->view_width > 0) picture->scale = w / picture->job->view_width;
        draw_next_layer(std::move(picture));
      },
      picture.release());
}

namespace {

// Carries the callback through the single user data pointer that the C interface offers.
struct EvalJob {
  std::function<void(Result<Json>)> done;
};

}  // namespace

void GtkShell::eval(std::string_view label, std::string_view script, std::function<void(Result<Json>)> done) {
  auto* win = find(label);
  if (win == nullptr) return done(std::unexpected(Error::invalid_input(fmt::format("no window {}", label))));
  // Owned by the pending call until its callback wraps it in a unique_ptr again.
  auto* job = new EvalJob{std::move(done)};
  std::string code(script);
  // The script is an async function body: `return await ...` hands back what the promise settles to.
  webkit_web_view_call_async_javascript_function(
      win->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A script that throws, or whose promise is rejected, arrives here as an error and not as
        // a value.
        if (value == nullptr) {
          std::string message = take_gerror_text(error, "script failed");
          return job->done(std::unexpected(Error::internal(message)));
        }
        // Null is the answer for an undefined result, for a value with no JSON form and for text
        // that does not parse; all of these count as success. `return 1 + 1` gives the text 2 and
        // so the number 2, while a script without a return gives null.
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

// Blocks until the user answers, while gtk_dialog_run keeps handling other events. The window may
// go away meanwhile, so win is not touched after that call. An unknown label still gets a dialog,
// just without a parent.
bool GtkShell::confirm(std::string_view label, std::string_view title, std::string_view message,
                       std::string_view confirm_label) {
  auto* win = find(label);
  std::string message_text(message);
  // The message goes in through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(win != nullptr ? GTK_WINDOW(win->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message_text.c_str());
  std::string title_text(title);
  std::string button(confirm_label);
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_ACCEPT);
  // Enter on the freshly opened dialog picks Cancel, so confirming takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Escape or closing the dialog gives another response code, which counts as a refusal.
  const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(dialog);
  return confirmed;
}

// Blocks like confirm. The result is empty when the user cancels or closes the dialog, and also
// when the chosen place has no local file name.
std::optional<std::string> GtkShell::ask_save_path(std::string_view label, std::string_view suggested_name) {
  auto* win = find(label);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", win != nullptr ? GTK_WINDOW(win->window) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  // GTK asks before an existing file is accepted, so a returned path may name a file the user
  // agreed to replace.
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

void GtkShell::install_menu_bar(GtkWin* win, const ShellMenu& bar, MenuSource source) {
  // The old bar goes first even when the new one is empty, so passing an empty menu removes the
  // bar.
  if (win->menu_bar != nullptr) {
    gtk_widget_destroy(win->menu_bar);
    win->menu_bar = nullptr;
  }
  if (bar.empty()) return;
  win->menu_bar =
      build_menu_bar(bar, win->accel_group, [this, label = win->label, source](const std::string& id, bool standard) {
        menu_pick(label, source, id, standard);
      });
  gtk_box_pack_start(GTK_BOX(win->box), win->menu_bar, FALSE, FALSE, 0);
  // The application menu stays hidden (the interface shows it under a button of its own) and gives its
  // accelerators; a menu a page sets is shown.
  if (source == MenuSource::kPage) {
    gtk_widget_show_all(win->menu_bar);
  } else {
    // Showing everything first marks the items themselves visible; the next call then hides just
    // the bar around them.
    gtk_widget_show_all(win->menu_bar);
    gtk_widget_hide(win->menu_bar);
    // Keeps a later gtk_widget_show_all on the window from bringing the hidden bar back.
    gtk_widget_set_no_show_all(win->menu_bar, TRUE);
  }
}

void GtkShell::menu_pick(const std::string& label, MenuSource source, const std::string& id, bool standard) {
  // Later, on a clean stack: the pick may close this window or open others while the menu is still unwinding.
  run_on_main([this, label, source, id, standard] {
    if (standard) {
      // Looked up when the task runs, not when the item was picked: if the window has closed by
      // then, the entry is dropped.
      if (auto* win = find(label)) run_standard_entry(win, id);
      return;
    }
    // Other entries reach the host even if the window is gone by now, so the host gets a label and
    // not a window.
    if (host_ != nullptr) host_->on_menu_event(label, source, id);
  });
}

// Tries the editing commands first, which act on the page, then the window actions. An id that
// matches nothing is ignored.
void GtkShell::run_standard_entry(GtkWin* win, std::string_view id) {
  auto* window = GTK_WINDOW(win->window);
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (auto [name, command] : kEditing) {
    if (id == name) return webkit_web_view_execute_editing_command(win->view, command);
  }
  GdkWindow* gdk = gtk_widget_get_window(win->window);
  // A window that is not realized has no GdkWindow; its state then reads as no flags, so
  // "fullscreen" would switch fullscreen on.
  GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (id == "minimize") {
    gtk_window_iconify(window);
  } else if (id == "maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (id == "fullscreen") {
    if ((state & GDK_WINDOW_STATE_FULLSCREEN) != 0)
      gtk_window_unfullscreen(window);
    else
      gtk_window_fullscreen(window);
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
  // Reports success although nothing is shown, so a caller cannot tell this from a displayed menu.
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
                     // The low priority lets pending work of normal priority go first, and
                     // G_SOURCE_REMOVE makes the callback run once.
                     g_idle_add_full(
                         G_PRIORITY_LOW,
                         +[](gpointer menu) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(menu));
                           return G_SOURCE_REMOVE;
                         },
                         shell, nullptr);
                   }),
                   nullptr);
  gtk_widget_show_all(popup);
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(win->view));
  // A 1 by 1 anchor: the menu's top left corner is placed on its top left corner. It stays at 0,0
  // unless one of the branches below moves it.
  GdkRectangle at{0, 0, 1, 1};
  if (position) {
    // Page coordinates; a view without a window of its own draws at its place in the toplevel's.
    GtkAllocation view{};
    // For a view drawn 30 pixels down in its toplevel, the page position 100, 50 becomes 100, 80.
    // A view with its own window keeps the zero offset, as its coordinates already start at its
    // corner.
    if (!gtk_widget_get_has_window(GTK_WIDGET(win->view))) gtk_widget_get_allocation(GTK_WIDGET(win->view), &view);
    at.x = static_cast<int>(position->first) + view.x;
    at.y = static_cast<int>(position->second) + view.y;
  } else if (target != nullptr) {
    // Without a position the menu opens at the pointer, measured relative to the view's window.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    gdk_window_get_device_position(target, gdk_seat_get_pointer(seat), &at.x, &at.y, nullptr);
  }
  // The menu never opened, so no "deactivate" will come to clean it up and it is destroyed here.
  if (target == nullptr) {
    gtk_widget_destroy(popup);
    return std::unexpected(Error{ErrorCode::kUnavailable, fmt::format("window {} is not shown", label)});
  }
  gtk_menu_popup_at_rect(GTK_MENU(popup), target, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

// Success means that the key was sent, not that the page reacted to it.
Result<void> GtkShell::press_keys(std::string_view label, std::string_view accelerator) {
  auto* win = find(label);
  if (win == nullptr) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
  auto text = gtk_accelerator_text(accelerator);
  guint key = 0;
  GdkModifierType mods{};
  // key stays 0 when the accelerator has no GTK form, and GTK sets it to 0 when it cannot parse
  // the text, so the single check below covers both.
  if (text) gtk_accelerator_parse(text->c_str(), &key, &mods);
  if (key == 0)
    return std::unexpected(Error::invalid_input(fmt::format("cannot read the accelerator `{}`", accelerator)));
  GdkWindow* gdk = gtk_widget_get_window(win->window);
  if (gdk == nullptr)
    return std::unexpected(Error{ErrorCode::kUnavailable, fmt::format("window {} is not shown", label)});
  // The event the window system would deliver while the user types into the page, handed to GTK's own
  // event dispatch.
  gtk_widget_grab_focus(GTK_WIDGET(win->view));
  send_synthetic_key(gdk, key, mods);
  return {};
}

}  // namespace q7::shell_gtk
