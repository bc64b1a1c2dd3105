// What WebKit's processes inherit from ours.
//
// WebKit starts its web and network processes (and the sandbox's helpers) handing them every descriptor of ours
// that is not close-on-exec. q7 opens each of its own so; the engine and its libraries leave some out in our
// process (JavaScriptCore's random source, the memory monitor's /proc and cgroup files), which reach every
// process started after them. Sweeping flags them: before a view is made (its first process starts with it), and
// after each web process has started (WebKit tells of it only then), so that the processes after it, a site's own
// process of a tab among them, start without them.
#pragma once

#include <webkit2/webkit2.h>

namespace q7::shell_gtk {

/// Makes every descriptor above the standard three close-on-exec. Only the flag changes: nothing is closed, and a
/// descriptor WebKit hands to a child on purpose still reaches it. Main thread.
void sweep_descriptors();

/// Sweeps after each web process of `context` has started.
void sweep_descriptors_after_web_processes(WebKitWebContext* context);

}  // namespace q7::shell_gtk
