// The page-world half of the page helper: the document-start scripts that run in the page's own script world,
// where they see what the page's scripts see.
//
// The capture script (top frame) wraps the console, fetch, XMLHttpRequest and WebSocket, posts "console" and "net"
// messages over the page channel, answers request routes, emulates media features and being offline, and
// offers the page-world operations (`emulate`, `routes`, `eval`, `storage`, `cookieWrite`, `storageLoad`,
// `perf`) to `window.__q7page.call(op, args)`, which settles to {ok, value} or {ok: false, error}. The page can
// read and bend all of it: everything it posts or answers is untrusted. The password guard (`window.__q7pw`)
// runs in every frame of a tab whose session is not clean, before the page's scripts; the passkey stand-in runs
// in every frame. Threads: pure.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::browser {

/// The capture script of a tab's top frame.
std::string_view page_world_script();
/// The script that hands a new document the tab's settings ({emulation, routes}) at document start; it runs
/// after the capture script.
std::string page_world_config_script(const Json& config);
/// The password guard, for every frame of a tab outside clean sessions.
std::string_view password_guard_script();
/// The passkey stand-in and watch, for every frame: requests fail with NotSupportedError and each failure is
/// named in an event ("q7passkey:<op>:<err>") for the frame's helper.
std::string_view passkey_page_script();
/// The page-world half of the agent's simulated keys, for every frame: the key codes (`keyCode`, `which`,
/// `charCode`) of the next key the helper sends, on the page's own view of the event.
std::string_view page_keys_script();
/// The keeper of custom elements' ElementInternals, for every frame: answers the helper's "q7internals" question
/// with the role, states and name an element's internals hold.
std::string_view page_internals_script();
/// The password guard's wrapping of an expression evaluated in a page's world (guarded_eval.js), as compiled in:
/// the expression goes in place of its /*__Q7_EXPRESSION__*/ spot.
std::string_view guarded_eval_template();
/// The body of a function run in the page's world that calls one page-world op and settles to its envelope.
std::string page_world_call_script(std::string_view op, const Json& args);
/// The same for the agent's expression compiled as the body of a function (no eval, so a page's policy
/// against eval does not stop it), run through the password guard when `guard` is set.
std::string page_world_thunk_script(std::string_view expression, bool guard);

}  // namespace q7::browser
