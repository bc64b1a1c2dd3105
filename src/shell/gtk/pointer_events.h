// Pointer events q7 sends to its own views, filled as the window system would. Threads: main thread only.
#pragma once

#include <gdk/gdk.h>

namespace q7 {

/// Where a pointer event happens: the GDK window it goes to, the point in that window and on the screen.
struct PointerSpot {
  GdkWindow* window = nullptr;
  double x = 0, y = 0;
  int root_x = 0, root_y = 0;
};

/// Fills the fields GDK's motion, button and scroll events share (a reference to the window is taken for the
/// event), marked as sent by q7.
template <typename PointerEvent>
void place_pointer_event(PointerEvent& event, const PointerSpot& at, guint32 time) {
  event.window = GDK_WINDOW(g_object_ref(at.window));
  event.send_event = TRUE;
  event.time = time;
  event.x = at.x;
  event.y = at.y;
  event.x_root = at.root_x;
  event.y_root = at.root_y;
}

}  // namespace q7
