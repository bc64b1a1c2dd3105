// A file manager's drag, for real-desktop tests: a small window near the screen's lower right corner offers the
// files named on the command line (as text/uri-list) and drags them, with synthesized pointer input, to the screen
// point given; then it exits. Usage: drag_source <x> <y> <file>...
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  std::vector<std::string> uris;
  int tx = 0;
  int ty = 0;
  int step = 0;
};

constexpr int kSourceX = 1480;
constexpr int kSourceY = 880;

void offer_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto& drag = *static_cast<Drag*>(user);
  std::vector<gchar*> list;
  for (auto& uri : drag.uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

// Press on the source, move to the target in small steps (the page sees dragover on the way), hover, release,
// and give the drop time to finish before leaving.
gboolean drag_step(gpointer user) {
  auto& drag = *static_cast<Drag*>(user);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const int sx = kSourceX + 40, sy = kSourceY + 40;
  int step = drag.step++;
  if (step == 0) XTestFakeMotionEvent(display, -1, sx, sy, 0);
  if (step == 1) XTestFakeButtonEvent(display, 1, True, 0);
  if (step >= 2 && step <= 31) {
    XTestFakeMotionEvent(display, -1, sx + (drag.tx - sx) * (step - 1) / 30, sy + (drag.ty - sy) * (step - 1) / 30, 0);
  }
  // Hover a while with small moves, as a hand does: the page answers each dragover before the drop counts.
  if (step >= 32 && step < 60) XTestFakeMotionEvent(display, -1, drag.tx + (step % 2), drag.ty, 0);
  if (step == 60) XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  if (step < 100) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  Drag drag;
  drag.tx = std::atoi(argv[1]);
  drag.ty = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    drag.uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetEntry entry = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(offer_uris), &drag);
  gtk_widget_show_all(window);
  g_timeout_add(
      700,
      [](gpointer user) -> gboolean {
        g_timeout_add(30, drag_step, user);
        return G_SOURCE_REMOVE;
      },
      &drag);
  gtk_main();
  return 0;
}
