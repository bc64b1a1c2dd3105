// The floor for start-up measurements: a bare WebKitGTK window (WebKit's defaults, no bridge, no policy) that
// loads the same embedded interface page and writes "loaded" to standard output when the load finished.
#pragma once

namespace q7 {

/// Runs the bare window until its page has loaded (with `stay`, on until it is ended); answers the process exit
/// code (1 without a display).
int run_webview_floor(bool stay = false);

}  // namespace q7
