// A real drag and drop under X: a GTK drag source offering two files is dragged (with synthesized pointer
// input) onto a window of the real GTK shell. Prints one line "dropped <label>: <path>|<path>|" for each
// drop that the shell reports to its host, then exits; exit code 0 when exactly one drop was reported.
// Run by file_drops_e2e_test under xvfb-run.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.h"

namespace {

class RecordingHost final : public q7::ShellHost {
 public:
  void on_page_call(q7::PageCall, q7::PageReply reply) override { reply(std::unexpected("no commands here")); }
  void on_window_event(const std::string&, q7::WindowEventKind) override {}
  void on_files_dropped(const std::string& label, const std::vector<std::string>& paths) override {
    std::string line = "dropped " + label + ": ";
    for (const auto& path : paths) line += path + "|";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ++drops;
  }
  void on_second_launch(const std::vector<std::string>&, const std::string&) override {}
  int drops = 0;
};

struct Drag {
  RecordingHost* host = nullptr;
  q7::Shell* shell = nullptr;
  int step = 0;
  int attempts = 0;
};

void offer_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///srv/drop%20me.txt", "file:///etc/hostname", "https://example.com/", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// Press on the source, move over the target in small steps, release, then give the drop time to finish.
// A busy machine may not have shown the windows in time for the first attempts: up to six attempts.
gboolean drag_step(gpointer data) {
  auto& drag = *static_cast<Drag*>(data);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const int sx = 100, sy = 100, tx = 600, ty = 200;
  int step = drag.step++;
  if (step == 0) XTestFakeMotionEvent(display, -1, sx, sy, 0);
  if (step == 1) XTestFakeButtonEvent(display, 1, True, 0);
  if (step >= 2 && step <= 21)
    XTestFakeMotionEvent(display, -1, sx + (tx - sx) * (step - 1) / 20, sy + (ty - sy) * (step - 1) / 20, 0);
  if (step == 24) XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  if (step < 40) return G_SOURCE_CONTINUE;  // the steps after the release would catch a second report
  if (drag.host->drops == 0 && ++drag.attempts < 6) {
    drag.step = 0;
    return G_SOURCE_CONTINUE;
  }
  drag.shell->quit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  auto shell = q7::make_gtk_shell({});
  if (!shell) {
    std::fprintf(stderr, "no shell: %s\n", shell.error().text().c_str());
    return 2;
  }
  RecordingHost host;
  (*shell)->set_host(&host);
  q7::WindowOptions target;
  target.label = "drop-target";
  target.page = "about:blank";
  target.x = 400;
  target.y = 0;
  target.width = 400;
  target.height = 400;
  target.min_width = 100;
  target.min_height = 100;
  if (auto opened = (*shell)->open_window(target); !opened) return 2;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetEntry entry = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(offer_uris), nullptr);
  gtk_widget_show_all(window);

  Drag drag{&host, shell->get()};
  g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        g_timeout_add(40, drag_step, data);
        return G_SOURCE_REMOVE;
      },
      &drag);
  (*shell)->run();
  return host.drops == 1 ? 0 : 1;
}
