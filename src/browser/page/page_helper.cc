#include "browser/page/page_helper.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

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

// The model goes in as the text of a function compiled at its first call: a new document then scans one string
// instead of parsing the model's code, in the top frame and again in the sub-frames' helper, which the top frame
// reads before it returns. The helper's world is the engine's own, so the page's policy on eval has no say in it.
// The string is written in ASCII (the model's few other characters as escapes): the engine then keeps a helper's
// text in one byte a character, and takes it from us and hands it to each new web process without converting it.
std::string wrapped_agent_model() {
  std::string body =
      "var __q7host = { listen: hearFromStart };\n" + std::string(agent_model_script()) + "\nreturn __q7host.api;";
  return "var Q7_AGENT = newFunction('hearFromStart', " + nlohmann::json(body).dump(-1, ' ', true) +
         ")(hearFromStart);";
}

namespace {

constexpr std::string_view kAgentSpot = "/*__Q7_AGENT_JS__*/";
constexpr std::string_view kFramePathSpot = "/*__Q7_FRAME_PATH__*/";

// The wrapped model and the frame-path function are the largest part of both helpers, the same for every tab and
// free of spots: the model is wrapped once, and the other spots are filled in the text around the two, so neither
// is searched for spots per tab.
std::string with_shared_parts(std::string_view text, const std::function<void(std::string&)>& fill) {
  static const std::string model = wrapped_agent_model();
  std::string out;
  out.reserve(text.size() + model.size());
  while (true) {
    size_t agent = text.find(kAgentSpot), path = text.find(kFramePathSpot), at = std::min(agent, path);
    std::string piece(text.substr(0, at));
    fill(piece);
    out += piece;
    if (at == std::string_view::npos) return out;
    out += at == agent ? std::string_view(model) : frame_path_function();
    text.remove_prefix(at + (at == agent ? kAgentSpot : kFramePathSpot).size());
  }
}

}  // namespace

std::string assemble_frame_helper(std::string_view secret) {
  constexpr std::string_view kSpot = "/*__Q7_FRAME_PART__*/\n";
  std::string_view helper = page_helper_template();
  auto shared = helper.substr(0, helper.find(kSpot));
  std::string text(shared);
  text += "  if (window.top === window) return;\n";
  text += page_helper_frame_part();
  text += "})();\n";
  return with_shared_parts(text, [&](std::string& piece) { replace_all(piece, "__Q7_FRAME_SECRET__", secret); });
}

std::string assemble_page_helper(std::string_view nonce, const std::optional<NavScope>& scope, bool browser_tab) {
  std::string scope_json;
  write_nav_scope_json(scope, scope_json);
  return with_shared_parts(page_helper_template(), [&](std::string& piece) {
    replace_all(piece, "/*__Q7_FRAME_PART__*/\n", "  if (window.top !== window) return;\n");
    replace_all(piece, "__Q7_NONCE__", nonce);
    replace_all(piece, "'__Q7_SCOPE__'", scope_json);
    replace_all(piece, "__Q7_BROWSER_TAB__", browser_tab ? "true" : "false");
    replace_all(piece, "__Q7_PASSKEYS__", "observe");
  });
}

}  // namespace q7::browser
