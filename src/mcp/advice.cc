// What an agent should make of a failed control call: a kind per error code, one next step chosen from the code
// and the message, and the tool error result that carries both.
#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

namespace code = control::code;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string status_reference(HintAudience audience) {
  return audience == HintAudience::kMcp ? "`q7_status`" : "`q7 status`";
}

// Expects text already lowercased by next_step_hint. The two exclusions come first and win over
// the patterns below: "project web is not open" matches, but the same words followed by
// "project.open {" do not, so that message gets no second open instruction.
bool names_a_missing_project(std::string_view m) {
  if (contains(m, "separate view window") || contains(m, "project.open {")) return false;
  return m.starts_with("no project is open") || (m.starts_with("project ") && contains(m, " is not open")) ||
         contains(m, " is not a project of workspace");
}

}  // namespace

// The phrase goes in the parentheses of tool_error_result's text; a code without a case here reads
// as "failed".
std::string error_kind_text(const control::RpcError& error) {
  switch (error.code) {
    case code::kInvalidParams:
      return "invalid arguments";
    case code::kNotAdmitted:
    case code::kUnreachable:
      return "q7 not reachable";
    case code::kUnknownAction:
      return "unknown action";
    case code::kRefused:
      return "refused \u2014 do not retry without asking the user";
    case code::kTimedOut:
      return "timed out";
    case code::kWindowGone:
      return "not available right now";
    case code::kUserDidNotAnswer:
      return "the user did not answer \u2014 tell them what you need, then retry once";
    case code::kPaused:
      // Tested on the message as received, so case matters here, unlike in next_step_hint. Another
      // wording of a pause counts as the user's, whose advice is to wait and not to resume.
      if (error.message.starts_with("paused by an agent")) {
        return "paused by an agent \u2014 nothing ran; activity.resume lifts it, do not retry in a loop";
      }
      return "paused by the user \u2014 nothing ran; wait until they resume, do not retry in a loop";
    default:
      return "failed";
  }
}

// The first matching rule wins: reachability codes, then a missing project whatever the code, then
// the remaining codes. Having no rule is normal and gives no hint.
std::optional<std::string> next_step_hint(const control::RpcError& error, HintAudience audience) {
  const bool mcp = audience == HintAudience::kMcp;
  const std::string s = status_reference(audience);
  // Patterns tested against `m` must be written in lower case, or they can never match.
  const std::string m = lower_unicode(error.message);
  if (error.code == code::kUnreachable || error.code == code::kNotAdmitted) {
    // A message with either phrase gets no hint, even if it also mentions a token or a window.
    if (contains(m, "open q7") || contains(m, "allow agents outside q7")) return std::nullopt;
    if (contains(m, "no q7 window is ready"))
      return "Ask the user to open a q7 window, then retry (" + s + " lists the windows).";
    if (contains(m, "token")) {
      return "This terminal's access to q7 ended (its window closed, or access was reset): start the agent again in "
             "a q7 terminal.";
    }
    return "Ask the user to open q7, then retry (" + s + " shows when it is up).";
  }
  // Must stay ahead of the kInvalidParams branch; otherwise a missing project reported under that
  // code would get the argument schema hint.
  if (names_a_missing_project(m)) {
    return mcp ? "Open the project: `project_open {path: \"/absolute/path/to/project\"}`, then retry."
               : "Open the project: `q7 project.open path=/absolute/path/to/project`, then retry.";
  }
  if (error.code == code::kInvalidParams) {
    if (m.starts_with("no q7 window") || m.starts_with("no window")) {
      return mcp ? "`q7_run {action: \"app.windows\"}` lists the windows; pass one label as `window`."
                 : "`q7 app.windows` lists the windows; pass one label as --window.";
    }
    return mcp ? "`q7_actions {prefix: \"<action id>\"}` shows its argument schema."
               : "`q7 describe <action>` shows its arguments.";
  }
  if (error.code == code::kTimedOut) return "q7 may be busy: check with " + s + ", then retry once.";
  if (error.code == code::kUnknownAction) {
    return mcp ? "`q7_actions {query: \"words\"}` lists the actions." : "`q7 actions <words>` lists the actions.";
  }
  return std::nullopt;
}

// With kTimedOut and the message "No answer.", the text is "Error (timed out): No answer. Next: q7
// may be busy: check with `q7_status`, then retry once."
Json tool_error_result(const control::RpcError& error) {
  std::string kind = error_kind_text(error);
  std::optional<std::string> hint = next_step_hint(error, HintAudience::kMcp);
  std::string text = "Error (" + kind + "): " + error.message;
  if (hint) text += " Next: " + *hint;
  return tool_text_result(std::move(text), true);
}

}  // namespace q7::mcp
