// Trusted input for a web view: pointer, wheel and key events built as the window system delivers them and
// handed to GTK's own dispatch, the editing command that inserts text, and a paste through the clipboard.
//
// A press that makes the page begin an HTML drag starts the toolkit's drag; the later moves and the release go to
// that drag, which carries the page's drag and drop as for a hand.
//
// Nothing here moves the screen's pointer or raises or activates a window. Key steps lend the view the
// keyboard focus inside its own window (the window's focus widget, and a focus change sent to the view alone
// when the window is not the active one); a `kRestore` step gives the focus back to the widget that had it
// and puts back the clipboard text a paste replaced. What a view was lent is kept on the view until then.
//
// Threads: main thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "browser/engine/tab_host.h"

typedef struct _WebKitWebView WebKitWebView;

namespace q7 {

/// Runs `steps` in order on `view`; `name` ("tab bt…") names the view in errors. Points are CSS px of the top
/// viewport, scaled here by the view's zoom. Errors: "<name> is not shown", "unknown key “…”".
std::expected<void, std::string> send_native_input(WebKitWebView* view,
                                                   const std::vector<browser::NativeInputStep>& steps,
                                                   std::string_view name);

/// The GDK key value of a DOM key name ("Enter", "ArrowDown", "a", "é"); 0 when there is none.
unsigned native_keyval(std::string_view key);

}  // namespace q7
