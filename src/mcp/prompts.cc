// The seven prompts: ready-made user messages for common jobs, with the caller's arguments in their first step.
#include "mcp/mcp_internal.h"
#include "mcp/texts_internal.h"

namespace q7::mcp {
namespace {

using Args = std::vector<std::pair<std::string_view, std::string>>;
using Argument = std::optional<std::string>;

// The views point at string literals in the table below, so they stay valid for the whole process;
// only the argument descriptions are owned strings.
struct Prompt {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  Args arguments;
};

// Built once, on the first call, and shared read-only afterwards, so pointers into it stay good.
// The order here is the order clients see in the listing. Each name must also have its branch in
// `prompt_get`: an entry without one would be listed and accepted, but answered with the guide
// text.
const std::vector<Prompt>& prompts() {
  static const std::vector<Prompt> kPrompts = {
      {"debug-page",
       "Debug a page in q7's browser",
       "Open a page in q7's built-in browser, read its console errors and failed requests, find the cause in the "
       "code and fix it.",
       {{"url", "Page to debug, e.g. localhost:3000 (default: the browser tab in use)"},
        {"tab", "Browser tab id instead of a URL"}}},
      {"review-pr",
       "Review a pull request",
       "Review a pull request with q7's code-host tools: description, changed files, diff, threads and checks.",
       {{"pr",
         "Pull request key, e.g. github.com/owner/repo#12, or a number in the active project (default: the "
         "current branch's PR)"}}},
      {"summarize-board",
       "Summarize a board",
       "Read a q7 board and summarize it: themes, decisions, open questions, next steps.",
       {{"board", "Project-relative .canvas path (default: the board in focus)"}}},
      {"fix-failing-terminal",
       "Fix a failing terminal",
       "Find the q7 terminal that failed, read its output, fix the cause and run the command again.",
       {{"terminal", "Terminal id (default: the terminal that needs a look)"}}},
      {"tour",
       "Tour of q7 for agents",
       "A 30-second tour: screenshot the project's dev server in q7's browser, put a note on a board, report back.",
       {{"url", "Dev server URL (default: found in the project's terminals)"}}},
      {"web-app-task",
       "Do a task in a web app",
       "Work in a signed-in web app (Teams, Outlook, Slack, Jira\u2026) in q7's browser or as an installed app: read "
       "it, find things, type, pick people, send \u2014 like a user, without taking their focus.",
       {{"app", "Installed web app (id or name from webapps.list), or a browser tab id"},
        {"task", "What to do, e.g. \"reply to Ann's last mail with the summary\""}}},
      {"getting-started",
       "Get started with q7",
       "Loads the q7 reference and the map of its agent tools (and one area in detail) into the conversation.",
       {{"area", "Optional area to detail: browser, webapps, terminals, files, git, layout, boards, settings, app"}}},
  };
  return kPrompts;
}

// Fills each "{}" of `text`, in order, with the next value.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  // One pass from left to right that never looks again at what it inserted, so a "{}" inside a
  // caller's value stays as text. With the value "a.canvas" in quotes, `board_read {board: {}}`
  // becomes `board_read {board: "a.canvas"}`: the outer brace is followed by "b", so it is copied
  // as it is.
  std::string out;
  auto next = values.begin();
  size_t i = 0;
  while (i < text.size()) {
    // Once the values have run out, any further "{}" is copied literally. At the last character
    // the comparison sees just one character, which cannot equal "{}", so nothing is read past the
    // end.
    if (next != values.end() && text.compare(i, 2, "{}") == 0) {
      out += *next++;
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Quotes and escapes a caller's value so that it can stand inside a tool call's arguments: a"b
// becomes "a\"b". Prose uses the raw value instead.
std::string json_literal(std::string_view value) { return to_compact(Json(value)); }

// A URL wins over a tab when both are given; the tab is then not mentioned.
std::string debug_page_text(const Argument& url, const Argument& tab) {
  std::string step;
  if (url) {
    // The URL is passed twice because each placeholder uses up one value: raw for the sentence,
    // quoted for the call. For localhost:3000 the call reads `browser_open {url: "localhost:3000",
    // session: {kind: "clean"}}`.
    step = fill(
        "Open {} in q7's built-in browser: `browser_open {url: {}, session: {kind: \"clean\"}}` (a clean "
        "session: no cookies). Use the `tab` it returns below.",
        {*url, json_literal(*url)});
  } else if (tab) {
    step = fill("Use browser tab {} (pass `tab: {}` to the calls below).", {*tab, json_literal(*tab)});
  } else {
    step =
        "Find the page: `browser_tabs` lists the tabs of q7's built-in browser; use the one the user means (the "
        "newest if unsure) and pass its `tab` below.";
  }
  return fill(kDebugPageBody, {step});
}

std::string review_pr_text(const Argument& pr) {
  std::string step;
  // The "#" tells a full key from a bare number. "github.com/owner/repo#12" is quoted whole as the
  // key, while "12" takes the next branch and becomes "#12 of the active project" with the key
  // pattern `<host>/<owner>/<repo>#12`.
  if (pr && pr->find('#') != std::string::npos) {
    step = fill("The pull request is `{}`.", {*pr});
  } else if (pr) {
    step = fill(
        "The pull request is #{} of the active project: `pulls_projectStatus` gives its repository; the key "
        "is `<host>/<owner>/<repo>#{}`.",
        {*pr, *pr});
  } else {
    step =
        "Find it: `pulls_projectStatus` shows the pull request of the active project's current branch; "
        "`pulls_inbox` lists those waiting for the user's review.";
  }
  return fill(kReviewPrBody, {step});
}

std::string summarize_board_text(const Argument& board) {
  // The "{}" of the default text is an empty argument object, not a placeholder. It survives
  // because this text goes into the body as a value and is never itself filled as a template.
  std::string step =
      board ? fill("`board_read {board: {}}`", {json_literal(*board)}) : "`board_read {}` (the board in focus)";
  return fill(kSummarizeBoardBody, {step});
}

std::string fix_terminal_text(const Argument& terminal) {
  // The terminal id appears in a sentence only, so it goes in raw, without JSON quotes.
  std::string step = terminal ? fill("The terminal is {}.", {*terminal})
                              : "Find it: `terminal_status` lists the terminals that need a look (`needsLook`: errors "
                                "first); `terminal_list` shows every terminal with its state and program.";
  return fill(kFixTerminalBody, {step});
}

std::string tour_text(const Argument& url) {
  std::string step =
      url ? fill("The dev server is {}.", {*url})
          : "Find the project's dev server: `terminal_list` shows the terminals; `terminal_read {id}` of "
            "the one running a dev server shows its localhost URL. None running: say so and use the "
            "project's README to tell the user how to start one.";
  return fill(kTourBody, {step});
}

std::string web_app_text(const Argument& app, const Argument& task) {
  std::string step;
  if (app) {
    // Nothing here tells an installed app from a browser tab id, so the step spells out both calls
    // and leaves the choice to the agent. The values follow the placeholders' order: raw for the
    // sentence, then quoted for `app` and for `tab`.
    step = fill(
        "The app is {}: if `webapps_list` lists it, call its page actions as `q7_run {action: "
        "\"webapps.<action>\", args: {app: {}, \u2026}}`; else it is a browser tab \u2014 pass `tab: {}` to the "
        "`browser_*` tools.",
        {*app, json_literal(*app), json_literal(*app)});
  } else {
    step =
        "Find the app: `webapps_list` (installed apps) or `browser_tabs` (pages open in q7's browser). Web apps "
        "take the same page actions as the browser (`webapps.click`, `webapps.type`\u2026), with `app` instead of "
        "`tab`.";
  }
  // Passed even when empty, since values are matched by position: without it the step would land
  // in the first placeholder of the body. A task "reply to Ann" gives "The task: reply to Ann" and
  // a blank line ahead of what follows.
  std::string prefix = task ? "The task: " + *task + "\n\n" : "";
  return fill(kWebAppBody, {prefix, step});
}

// Builds the `prompts/get` result with a single user message holding one text block. The explicit
// array call keeps `messages` an array although it has one element.
Json user_message(std::string description, std::string text) {
  Json content = Json{{"type", "text"}, {"text", std::move(text)}};
  Json message = Json{{"role", "user"}, {"content", std::move(content)}};
  return Json{{"description", std::move(description)}, {"messages", Json::array({std::move(message)})}};
}

}  // namespace

// Answers from the fixed table alone, without session state, and gives all prompts at once with no
// cursor for a next page.
Json prompts_list() {
  Json list = Json::array();
  for (const Prompt& prompt : prompts()) {
    list.push_back(prompt_descriptor(prompt.name, prompt.title, prompt.description, prompt.arguments));
  }
  return Json{{"prompts", std::move(list)}};
}

MethodResult prompt_get(const Json& params,
                        const std::function<std::string(const std::optional<std::string>&)>& guide) {
  std::string name;
  if (params.is_object()) {
    // Params that are no object, or a name that is absent or not a string, leave `name` empty. No
    // prompt has an empty name, so these end in the same "Unknown prompt" error as a wrong name.
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
  }
  // An argument that comes back empty makes the text builders use their default step, so no
  // argument is required here.
  auto arg = [&](std::string_view key) { return control::prompt_argument(params, key); };
  const Prompt* found = nullptr;
  for (const Prompt& prompt : prompts()) {
    if (prompt.name == name) found = &prompt;
  }
  if (found == nullptr) {
    return std::unexpected(
        control::rpc_error(control::code::kInvalidParams, "Unknown prompt: " + name + " (prompts/list lists them)"));
  }
  // The title, not the longer description from the listing, becomes the `description` of the
  // result.
  std::string title(found->title);
  if (name == "debug-page") return user_message(title, debug_page_text(arg("url"), arg("tab")));
  if (name == "review-pr") return user_message(title, review_pr_text(arg("pr")));
  if (name == "summarize-board") return user_message(title, summarize_board_text(arg("board")));
  if (name == "fix-failing-terminal") return user_message(title, fix_terminal_text(arg("terminal")));
  if (name == "tour") return user_message(title, tour_text(arg("url")));
  if (name == "web-app-task") return user_message(title, web_app_text(arg("app"), arg("task")));
  // The name is known to be in the table by now, so what is left here is "getting-started".
  // `guide` is called for this prompt alone; the others are built from fixed texts and the
  // arguments.
  std::string text = guide(std::nullopt);
  // The area's detail follows the whole guide after a blank line and does not replace it, at the
  // cost of a second call to `guide`.
  if (auto area = arg("area")) text += "\n\n" + guide(area);
  return user_message("q7 for agents", std::move(text));
}

}  // namespace q7::mcp
