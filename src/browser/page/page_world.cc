#include "browser/page/page_world.h"

// The three document-start scripts are files of their own (page_capture.js, page_passkeys.js,
// password_guard.js), compiled in as text by the build; their accessors are generated from them.
//
// Capture: console and network capture, routes, emulation and the page-world ops. Every capture step is
// guarded: a failure inside never changes what the page sees, it only loses that record.
//
// Passkeys: the engine has none, so a request for one fails; the page's helper in its own world hears of each
// failure (an event named after the request and the error: no script value crosses the worlds) and tells the
// browser, which offers another browser. The page's own promise is left as it is. Every frame gets it: an
// embedded sign-in of another site fails as the page's own does, and that frame's helper reports it.
//
// The password guard, in every frame outside clean sessions, before the page's scripts. An agent's script
// (its synchronous part, and later code of its evaluation, known by its source name on the stack) can neither
// read nor set a password field, turn one into a plain field, nor hear typing in one; it does not run at all
// while the page holds a password. Replaced built-ins read as the natives they stand for.

namespace q7::browser {

std::string page_world_config_script(const Json& config) {
  return "window.__q7page && window.__q7page.configure(" + to_compact(config) + ");";
}

std::string page_world_call_script(std::string_view op, const Json& args) {
  return "if (!window.__q7page) return {ok: false, error: 'the page has no page-world helper (reload the tab)'};\n"
         "return await window.__q7page.call(" +
         to_compact(Json(std::string(op))) + ", " + to_compact(args) + ");";
}

std::string page_world_thunk_script(std::string_view expression, bool guard) {
  return "if (!window.__q7page) return {ok: false, error: 'the page has no page-world helper (reload the tab)'};\n"
         "return await window.__q7page.call(\"evalThunk\", {thunk: function () { return (" +
         std::string(expression) + "\n); }, guard: " + (guard ? "true" : "false") + "});";
}

}  // namespace q7::browser
