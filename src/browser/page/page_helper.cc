#include "browser/page/page_helper.h"

#include "browser/page/frame_path_script.h"
#include "util/text.h"

namespace q7::browser {

// The template (page_helper.js). Spots: /*__Q7_AGENT_JS__*/, /*__Q7_FRAME_PATH__*/, __Q7_NONCE__, '__Q7_SCOPE__',
// __Q7_BROWSER_TAB__,
// __Q7_PASSKEYS__, and
// /*__Q7_FRAME_PART__*/, where the top frame's helper stops in a sub-frame and the sub-frames' helper goes on with
// its own part instead (everything before the spot is shared).
// Operations beyond the agent's: "eval" and "evalThunk" ({result}), "title", and "ping"/"wait" for checking the
// channel itself. The sub-frames' own part is page_helper_frame.js.

std::string_view permission_hint_script() { return permission_hint_text(); }

std::string wrapped_agent_model() {
  return "var Q7_AGENT = (function () { var __q7host = {};\n" + std::string(agent_model_script()) +
         "\nreturn __q7host.api; })();";
}

std::string assemble_frame_helper(std::string_view secret) {
  constexpr std::string_view kSpot = "/*__Q7_FRAME_PART__*/\n";
  std::string_view helper = page_helper_template();
  auto shared = helper.substr(0, helper.find(kSpot));
  std::string text(shared);
  text += "  if (window.top === window) return;\n";
  text += page_helper_frame_part();
  text += "})();\n";
  replace_all(text, "/*__Q7_AGENT_JS__*/", wrapped_agent_model());
  replace_all(text, "/*__Q7_FRAME_PATH__*/", frame_path_function());
  replace_all(text, "__Q7_FRAME_SECRET__", secret);
  return text;
}

std::string assemble_page_helper(std::string_view nonce, const std::optional<NavScope>& scope, bool browser_tab) {
  std::string text(page_helper_template());
  replace_all(text, "/*__Q7_FRAME_PART__*/\n", "  if (window.top !== window) return;\n");
  replace_all(text, "/*__Q7_AGENT_JS__*/", wrapped_agent_model());
  replace_all(text, "/*__Q7_FRAME_PATH__*/", frame_path_function());
  replace_all(text, "__Q7_NONCE__", nonce);
  std::string scope_json;
  write_nav_scope_json(scope, scope_json);
  replace_all(text, "'__Q7_SCOPE__'", scope_json);
  replace_all(text, "__Q7_BROWSER_TAB__", browser_tab ? "true" : "false");
  replace_all(text, "__Q7_PASSKEYS__", "observe");
  return text;
}

}  // namespace q7::browser
