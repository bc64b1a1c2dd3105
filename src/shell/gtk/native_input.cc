#include "shell/gtk/native_input.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <optional>

#include "shell/gtk/pointer_events.h"

namespace q7 {
namespace {

using Step = browser::NativeInputStep;

constexpr const char* kLentKey = "q7-native-input-lent";

// What key and paste steps borrowed from the view's window, kept on the view until a restore step.
struct Lent {
  GtkWidget* previous = nullptr;  // the window's focus widget before; weak
  bool focus = false;
  bool sent_focus_in = false;  // the window is not the active one: the view alone was told it has the focus
  bool clipboard = false;
  std::optional<std::string> clipboard_text;
  // The time stamps of the view's input: runs of clicks one after another must not read as double clicks, so
  // each run starts well after the one before; presses within a run are close together.
  guint32 clock = 1;
  int buttons = 0;  // buttons held down, as GDK state bits
  // The item the next pop-up menu of a select picks (its label and which of that label), when armed.
  struct Choice {
    std::string label;
    int nth = 0;
  };
  std::optional<Choice> choice;
  bool menu_watched = false;
  // The toolkit's drag the page began from a press (an HTML drag), while it runs; a reference is held.
  GdkDragContext* drag = nullptr;
  bool drags_watched = false;

  Lent() = default;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent() {
    forget_previous();
    end_drag();
  }
  void end_drag() {
    if (drag != nullptr) g_object_unref(drag);
    drag = nullptr;
  }
  void remember_previous(GtkWidget* widget) {
    forget_previous();
    previous = widget;
    if (previous != nullptr) g_object_add_weak_pointer(G_OBJECT(previous), reinterpret_cast<gpointer*>(&previous));
  }
  void forget_previous() {
    if (previous != nullptr) g_object_remove_weak_pointer(G_OBJECT(previous), reinterpret_cast<gpointer*>(&previous));
    previous = nullptr;
  }
};

Lent& lent_of(GtkWidget* view) {
  auto* lent = static_cast<Lent*>(g_object_get_data(G_OBJECT(view), kLentKey));
  if (lent == nullptr) {
    lent = new Lent;  // owned by the view's data from here on
    g_object_set_data_full(G_OBJECT(view), kLentKey, lent, [](gpointer p) { delete static_cast<Lent*>(p); });
  }
  return *lent;
}

GdkModifierType gdk_mods(uint32_t mods) {
  int m = 0;
  if (mods & Step::kShift) m |= GDK_SHIFT_MASK;
  if (mods & Step::kControl) m |= GDK_CONTROL_MASK;
  if (mods & Step::kAlt) m |= GDK_MOD1_MASK;
  if (mods & Step::kMeta) m |= GDK_META_MASK;
  return static_cast<GdkModifierType>(m);
}

int button_mask(int button) {
  switch (button) {
    case 2:
      return GDK_BUTTON2_MASK;
    case 3:
      return GDK_BUTTON3_MASK;
    default:
      return GDK_BUTTON1_MASK;
  }
}

// Where a point of the page lands in the GDK window that receives the view's events.
using Place = PointerSpot;

Place place_of(GtkWidget* widget, double css_x, double css_y, double zoom) {
  Place p{gtk_widget_get_window(widget), css_x * zoom, css_y * zoom};
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    p.x += at.x;
    p.y += at.y;
  }
  gdk_window_get_root_coords(p.window, int(std::lround(p.x)), int(std::lround(p.y)), &p.root_x, &p.root_y);
  return p;
}

void dispatch(GdkEvent* event, GdkDevice* device) {
  if (device != nullptr) gdk_event_set_device(event, device);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// While the page's HTML drag runs, the toolkit's drag reads the pointer from GDK's own queue, before any widget
// sees it: a move or release then goes there, to the drag's own window, which holds the pointer grab. The drag
// finds the view under the point and tells its page (dragenter, dragover, drop) as for a hand.
void queue_for_drag(GdkEvent* event, GdkDevice* device) {
  if (device != nullptr) gdk_event_set_device(event, device);
  gdk_event_put(event);
  gdk_event_free(event);
}

Place in_drag(GdkDragContext* drag, Place p) {
  GdkWindow* source = gdk_drag_context_get_source_window(drag);
  if (source == nullptr) return p;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(source, &origin_x, &origin_y);
  return Place{source, double(p.root_x - origin_x), double(p.root_y - origin_y), p.root_x, p.root_y};
}

GdkDevice* seat_pointer(GdkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkDevice* seat_keyboard(GdkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  return seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr;
}

void send_pointer(GtkWidget* widget, Lent& lent, const Step& s, double zoom) {
  Place p = place_of(widget, s.x, s.y, zoom);
  const bool dragging = lent.drag != nullptr && s.kind != Step::Kind::kDown;
  if (dragging) p = in_drag(lent.drag, p);
  GdkDevice* drag_device = dragging ? gdk_drag_context_get_device(lent.drag) : nullptr;
  GdkDevice* pointer = drag_device != nullptr ? drag_device : seat_pointer(p.window);
  const auto deliver = [dragging, pointer](GdkEvent* event) {
    dragging ? queue_for_drag(event, pointer) : dispatch(event, pointer);
  };
  auto mods = gdk_mods(s.modifiers);
  if (s.kind == Step::Kind::kDown && s.count <= 1) lent.clock += 2000;
  lent.clock += 20;
  if (s.kind == Step::Kind::kMove) {
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    place_pointer_event(event->motion, p, lent.clock);
    event->motion.state = static_cast<GdkModifierType>(mods | lent.buttons);
    deliver(event);
    return;
  }
  bool down = s.kind == Step::Kind::kDown;
  GdkEvent* event = gdk_event_new(down ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
  place_pointer_event(event->button, p, lent.clock);
  event->button.button = static_cast<guint>(s.button);
  // GDK's state is the one before the event: a release still holds its button.
  event->button.state = static_cast<GdkModifierType>(mods | lent.buttons);
  if (down) {
    lent.buttons |= button_mask(s.button);
  } else {
    lent.buttons &= ~button_mask(s.button);
  }
  deliver(event);
}

void send_scroll(GtkWidget* widget, Lent& lent, const Step& s, double zoom) {
  Place p = place_of(widget, s.x, s.y, zoom);
  lent.clock += 20;
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  place_pointer_event(event->scroll, p, lent.clock);
  event->scroll.state = gdk_mods(s.modifiers);
  event->scroll.direction = GDK_SCROLL_SMOOTH;
  // The engine scrolls a smooth wheel's delta times its line step of 40 px.
  event->scroll.delta_x = s.dx / 40.0;
  event->scroll.delta_y = s.dy / 40.0;
  dispatch(event, seat_pointer(p.window));
}

// Tells the view that the keyboard focus came to it (`in`) or left it.
void send_view_focus_change(GtkWidget* widget, bool in) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in ? TRUE : FALSE;
  gtk_widget_send_focus_change(widget, event);
  gdk_event_free(event);
}

// The view takes the keyboard focus inside its window; the window itself is left as it is.
void lend_focus(GtkWidget* widget, Lent& lent) {
  if (lent.focus) return;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  lent.remember_previous(GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr);
  lent.focus = true;
  gtk_widget_grab_focus(widget);
  if (!gtk_widget_has_focus(widget)) {
    send_view_focus_change(widget, true);
    lent.sent_focus_in = true;
  }
}

std::string collapsed_label(const char* text) {
  std::string out;
  bool space = false;
  for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
    if (g_ascii_isspace(*at)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *at;
  }
  return out;
}

// A select's pop-up menu while a choice is armed: the armed item is activated and the menu closed before it
// is ever drawn (a GTK menu would grab the pointer). Unarmed, the engine shows its own menu as for a user.
gboolean on_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer) {
  auto* lent = static_cast<Lent*>(g_object_get_data(G_OBJECT(view), kLentKey));
  if (lent == nullptr || !lent->choice) return FALSE;
  Lent::Choice want = *lent->choice;
  lent->choice.reset();
  int index = -1;
  for (guint i = 0, seen = 0; i < webkit_option_menu_get_n_items(menu) && index < 0; ++i) {
    WebKitOptionMenuItem* item = webkit_option_menu_get_item(menu, i);
    if (webkit_option_menu_item_is_group_label(item) ||
        collapsed_label(webkit_option_menu_item_get_label(item)) != want.label)
      continue;
    if (int(seen++) == want.nth && webkit_option_menu_item_is_enabled(item)) index = int(i);
  }
  struct Pick {
    WebKitOptionMenu* menu;
    int index;
  };
  // The menu is answered once the engine has finished opening it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* pick = static_cast<Pick*>(data);
        if (pick->index >= 0) webkit_option_menu_activate_item(pick->menu, guint(pick->index));
        webkit_option_menu_close(pick->menu);
        return G_SOURCE_REMOVE;
      },
      new Pick{WEBKIT_OPTION_MENU(g_object_ref(menu)), index},
      [](gpointer data) {
        auto* pick = static_cast<Pick*>(data);
        g_object_unref(pick->menu);
        delete pick;
      });
  return TRUE;
}

void drag_began(GtkWidget* view, GdkDragContext* context, gpointer) {
  Lent& lent = lent_of(view);
  lent.end_drag();
  lent.drag = GDK_DRAG_CONTEXT(g_object_ref(context));
}

void drag_ended(GtkWidget* view, GdkDragContext* context, gpointer) {
  Lent& lent = lent_of(view);
  if (lent.drag == context) lent.end_drag();
}

// The view's toolkit drags, begun when its page starts an HTML drag and ended by the drop or a cancel.
void watch_drags(GtkWidget* widget, Lent& lent) {
  if (lent.drags_watched) return;
  lent.drags_watched = true;
  g_signal_connect(widget, "drag-begin", G_CALLBACK(drag_began), nullptr);
  g_signal_connect(widget, "drag-end", G_CALLBACK(drag_ended), nullptr);
}

void arm_choice(GtkWidget* widget, Lent& lent, const Step& s) {
  lent.choice = Lent::Choice{s.text, s.count};
  if (lent.menu_watched) return;
  lent.menu_watched = true;
  g_signal_connect(widget, "show-option-menu", G_CALLBACK(on_option_menu), nullptr);
}

void restore(GtkWidget* widget, Lent& lent, bool keep_focus = false) {
  lent.choice.reset();
  if (lent.clipboard) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD);
    if (lent.clipboard_text) {
      gtk_clipboard_set_text(clipboard, lent.clipboard_text->c_str(), int(lent.clipboard_text->size()));
    } else {
      gtk_clipboard_clear(clipboard);
    }
    lent.clipboard = false;
    lent.clipboard_text.reset();
  }
  if (!lent.focus) return;
  lent.focus = false;
  if (keep_focus) {
    lent.sent_focus_in = false;
    lent.forget_previous();
    return;
  }
  if (lent.sent_focus_in) {
    lent.sent_focus_in = false;
    send_view_focus_change(widget, false);
  }
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (lent.previous != nullptr && lent.previous != widget) {
    gtk_widget_grab_focus(lent.previous);
  } else if (lent.previous == nullptr && GTK_IS_WINDOW(top)) {
    gtk_window_set_focus(GTK_WINDOW(top), nullptr);
  }
  lent.forget_previous();
}

void send_key(GtkWidget* widget, Lent& lent, guint keyval, GdkModifierType mods) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)), keyval, &keys, &count);
  guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    lent.clock += 5;
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = lent.clock;
    event->key.keyval = keyval;
    event->key.state = mods;
    event->key.hardware_keycode = code;
    // Straight to the view: the window's own shortcuts are the user's, not the page's.
    if (GdkDevice* keyboard = seat_keyboard(window)) gdk_event_set_device(event, keyboard);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

}  // namespace

unsigned native_keyval(std::string_view key) {
  static const std::map<std::string_view, unsigned> kNamed = {{"Enter", GDK_KEY_Return},
                                                              {"Tab", GDK_KEY_Tab},
                                                              {"Escape", GDK_KEY_Escape},
                                                              {"Backspace", GDK_KEY_BackSpace},
                                                              {"Delete", GDK_KEY_Delete},
                                                              {"ArrowLeft", GDK_KEY_Left},
                                                              {"ArrowRight", GDK_KEY_Right},
                                                              {"ArrowUp", GDK_KEY_Up},
                                                              {"ArrowDown", GDK_KEY_Down},
                                                              {"Home", GDK_KEY_Home},
                                                              {"End", GDK_KEY_End},
                                                              {"PageUp", GDK_KEY_Page_Up},
                                                              {"PageDown", GDK_KEY_Page_Down},
                                                              {"Insert", GDK_KEY_Insert},
                                                              {"Space", GDK_KEY_space},
                                                              {"Shift", GDK_KEY_Shift_L},
                                                              {"Control", GDK_KEY_Control_L},
                                                              {"Alt", GDK_KEY_Alt_L},
                                                              {"Meta", GDK_KEY_Meta_L},
                                                              {"F1", GDK_KEY_F1},
                                                              {"F2", GDK_KEY_F2},
                                                              {"F3", GDK_KEY_F3},
                                                              {"F4", GDK_KEY_F4},
                                                              {"F5", GDK_KEY_F5},
                                                              {"F6", GDK_KEY_F6},
                                                              {"F7", GDK_KEY_F7},
                                                              {"F8", GDK_KEY_F8},
                                                              {"F9", GDK_KEY_F9},
                                                              {"F10", GDK_KEY_F10},
                                                              {"F11", GDK_KEY_F11},
                                                              {"F12", GDK_KEY_F12}};
  if (auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  // One character: its own key.
  const char* end = nullptr;
  if (key.empty() || !g_utf8_validate(key.data(), gssize(key.size()), &end)) return 0;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): validated UTF-8 of at least one character, read one
  gunichar c = g_utf8_get_char(key.data());
  if (g_utf8_next_char(key.data()) != key.data() + key.size()) return 0;
  if (c == '\n' || c == '\r') return GDK_KEY_Return;
  if (c == '\t') return GDK_KEY_Tab;
  return gdk_unicode_to_keyval(c);
}

std::expected<void, std::string> send_native_input(WebKitWebView* view,
                                                   const std::vector<browser::NativeInputStep>& steps,
                                                   std::string_view name) {
  GtkWidget* widget = GTK_WIDGET(view);
  if (gtk_widget_get_window(widget) == nullptr || !gtk_widget_get_mapped(widget)) {
    return std::unexpected(std::string(name) + " is not shown");
  }
  Lent& lent = lent_of(widget);
  double zoom = webkit_web_view_get_zoom_level(view);
  if (!(zoom > 0)) zoom = 1;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::Kind::kMove:
      case Step::Kind::kDown:
      case Step::Kind::kUp:
        watch_drags(widget, lent);
        send_pointer(widget, lent, s, zoom);
        break;
      case Step::Kind::kScroll:
        send_scroll(widget, lent, s, zoom);
        break;
      case Step::Kind::kKey: {
        guint keyval = native_keyval(s.key);
        if (keyval == 0) return std::unexpected("unknown key “" + s.key + "”");
        lend_focus(widget, lent);
        send_key(widget, lent, keyval, gdk_mods(s.modifiers));
        break;
      }
      case Step::Kind::kText: {
        lend_focus(widget, lent);
        for (const char* at = s.text.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
          gunichar c = g_utf8_get_char_validated(at, -1);
          if (c == gunichar(-1) || c == gunichar(-2)) return std::unexpected(std::string("the text is not UTF-8"));
          if (c == '\r') continue;
          guint keyval = c == '\n' ? GDK_KEY_Return : c == '\t' ? GDK_KEY_Tab : gdk_unicode_to_keyval(c);
          send_key(widget, lent, keyval, static_cast<GdkModifierType>(0));
        }
        break;
      }
      case Step::Kind::kInsert:
        lend_focus(widget, lent);
        if (s.text == "\n") {
          webkit_web_view_execute_editing_command(view, "InsertLineBreak");
        } else {
          webkit_web_view_execute_editing_command_with_argument(view, "InsertText", s.text.c_str());
        }
        break;
      case Step::Kind::kChoose:
        arm_choice(widget, lent, s);
        break;
      case Step::Kind::kLend:
        lend_focus(widget, lent);
        break;
      case Step::Kind::kPaste: {
        lend_focus(widget, lent);
        GtkClipboard* clipboard = gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD);
        if (!lent.clipboard) {
          gchar* old = gtk_clipboard_wait_for_text(clipboard);
          lent.clipboard_text = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
          g_free(old);
          lent.clipboard = true;
        }
        gtk_clipboard_set_text(clipboard, s.text.c_str(), int(s.text.size()));
        webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      }
      case Step::Kind::kRestore:
        restore(widget, lent);
        break;
      case Step::Kind::kKeepFocus:
        restore(widget, lent, true);
        break;
    }
  }
  return {};
}

}  // namespace q7
