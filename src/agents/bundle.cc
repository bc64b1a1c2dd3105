/*
 * Builds in memory the texts q7 installs for agents, from two constant templates and a few JSON
 * objects. The templates are hashed into a short stamp, the stamp and the app version form the
 * plugin version, and that version is written back into the finished skill, the hook script and
 * the two plugin manifests. The hash therefore has to be taken over the raw templates, since the
 * finished texts contain its result. Editing a template changes the stamp; editing the JSON in
 * build_plugin_files does not.
 */
#include "agents/bundle.h"

#include "agents/agent_files.h"
#include "core/app_dirs.h"
#include "util/json.h"

namespace q7::agents {
namespace {

// The text has to begin with the "---" line and close its front matter with another, because
// skill_file_text searches for that closing line to place the marker. Any edit here, even to
// spacing, gives a new bundle stamp.
constexpr std::string_view kSkillText =
    "---\n"
    "name: q7\n"
    "description: Drive q7, the user's IDE, from this session. Use it when the task involves the user's "
    "terminals, the built-in browser (open a page, screenshot, console errors, failed requests, click through a "
    "UI), boards, git or pull requests, or when $Q7_CLI or $Q7_CONTROL_SOCKET is set (the session runs in a q7 "
    "terminal).\n"
    "---\n"
    "\n"
    "# q7\n"
    "\n"
    "q7 is the desktop IDE the user works in. Drive it with the q7 MCP tools or the `q7` command.\n"
    "In a q7 terminal `q7` is on the PATH and needs no setup; elsewhere the MCP tools work while q7 runs.\n"
    "\n"
    "Start here:\n"
    "\n"
    "- `q7 guide` prints a short reference for agents (how to call actions, the rules); `q7 help`\n"
    "  lists what q7 can do by area, `q7 help browser` one area in detail.\n"
    "- `q7 state.snapshot` shows what is open: projects, views, terminals, the active board.\n"
    "- `q7 actions <words>` finds an action; `q7 describe <action>` shows its arguments.\n"
    "\n"
    "Common tasks:\n"
    "\n"
    "- Look at a page: `q7 browser.open url=localhost:3000 'session={\"kind\":\"clean\"}'`, then\n"
    "  `q7 browser.screenshot --out shot.png`, `q7 browser.console level=error`, `q7 browser.network status=failed`.\n"
    "- Click through a UI: `q7 browser.snapshot` (the page model with element refs; `--out page.txt` saves it),\n"
    "  `q7 browser.click ref=e12`, `q7 browser.type`. Where is X: `q7 browser.find query=Send`. Long lists:\n"
    "  `q7 browser.scroll container=e30 'until={\"text\":\"Older\"}'`.\n"
    "  A sign-in or MFA: `q7 browser.handoff message='Sign in, then press Done'`.\n"
    "- Work in a signed-in web app (Teams, Outlook, Slack): the same page actions on an installed app\n"
    "  (`q7 webapps.click app=Outlook ref=e12`) or a tab. Snapshot once and act by ref; `find` for where\n"
    "  X is; `scope` / `viewportOnly` in big apps; `diff=true` after an action. People pickers:\n"
    "  `type mode=keys`, `wait text=<name>`, then `press key=Enter`. Long bodies: `type mode=insert`.\n"
    "  Send with the app's key (Outlook `Meta+Enter`, Teams `Enter`) and check it went. Comboboxes:\n"
    "  `selectOption ref=e7 'values=[\"High\"]'`; forms: `fill 'fields=[{\"ref\":\"e3\",\"value\":\"x\"}]'`;\n"
    "  attachments: `upload ref=e40 'files=[\"/abs/path.pdf\"]'` (or `drop`), also inside frames.\n"
    "  Never type passwords, nor read or set them with `eval` (q7 refuses): `handoff`. Sending is your client's "
    "decision.\n"
    "- Debug a page like DevTools: `q7 browser.console level=error stack=true`, `q7 browser.network id=<n>`,\n"
    "  `q7 browser.perf reload=true`, `q7 browser.accessibility`, `q7 browser.storage` (`op=set key=k value=v` "
    "writes), `q7 browser.cookies` (`op=set|delete`, `httpOnly=true`),\n"
    "  `q7 browser.screenshot fullPage=true --out page.png`, `q7 browser.emulate colorScheme=dark offline=true` "
    "(`reset=true` ends it).\n"
    "- Accessibility audit (axe-core, WCAG): `q7 browser.audit 'tags=[\"wcag2aa\"]' impact=serious` \u2014 "
    "violations with refs.\n"
    "- Paper: `q7 browser.pdf paginated=true paper=letter data=true --out page.pdf` (pages cut between lines, "
    "links kept).\n"
    "- A canvas or a chart: `q7 browser.screenshot annotate=true --out s.png`, then\n"
    "  `q7 browser.click --args '{\"at\":{\"x\":412,\"y\":97}}'`.\n"
    "- The user's browsing: `q7 browser.history query='pull request'` (a page they visited, in a profile they "
    "share),\n"
    "  `q7 browser.closedTabs` then `q7 browser.reopen id=<id>` (with its history), `q7 browser.duplicate`, "
    "`q7 browser.pin on=true`,\n"
    "  `q7 browser.mute audio=true`.\n"
    "- A page that works elsewhere but not in q7: trackers and ads are blocked in Browser tabs; "
    "`q7 browser.blocking tab=<id>`\n"
    "  shows blocked loads, `q7 browser.blockingSite site=example.com on=false reload=true` turns it off there.\n"
    "- Bookmarks: `q7 bookmarks.list query=docs`, `q7 bookmarks.add url=https://example.com folder=bar`, "
    "`q7 bookmarks.export path=/tmp/b.html`.\n"
    "- Run something beside you: `q7 terminal.create command='npm test' title=tests`,\n"
    "  `q7 terminal.wait id=<id> until=idle`, `q7 terminal.read id=<id> lines=60`.\n"
    "- Git and pull requests: `q7 actions git`, `q7 actions pulls`. Boards: `q7 actions board`.\n"
    "\n"
    "Rules:\n"
    "\n"
    "- Views you open appear in the background. Do not move the user's focus unless asked.\n"
    "- Actions run without asking; the user sees them in q7's Activity panel. Exit code 4: refused\n"
    "  (agents paused: wait, do not retry in a loop; or a hard limit such as secrets or agent access).\n"
    "- Exit code 3: q7 is not reachable. Either it is not running (ask the user to open it), or this\n"
    "  session runs outside a q7 terminal while \"Allow agents outside q7\" is off: only the user turns\n"
    "  it on, in Settings > Connect agents (`q7 settings open agents` shows them that page).\n";

// The shebang must stay the first line, as session_start_script inserts the version after it.
// Without Q7_CONTROL_SOCKET the script ends silently with success. When the CLI is executable,
// exec replaces the shell, so the printf lines are the fallback for a missing CLI. Single quotes
// keep the backticks from running as commands, and the '"'"' sequence closes the quote, adds an
// apostrophe and opens it again.
constexpr std::string_view kHookTemplate =
    "#!/bin/sh\n"
    "# q7 SessionStart hook, installed by q7 (Settings > Connect agents, `q7 agent setup`).\n"
    "# Inside a q7 terminal it prints a few facts for the agent (the workspace, project and terminal\n"
    "# it runs in: `q7 session-start`); anywhere else it prints nothing.\n"
    "[ -n \"${Q7_CONTROL_SOCKET:-}\" ] || exit 0\n"
    "if [ -n \"${Q7_CLI:-}\" ] && [ -x \"$Q7_CLI\" ]; then\n"
    "  exec \"$Q7_CLI\" session-start\n"
    "fi\n"
    "printf '%s\\n' \"This terminal runs inside q7, the user's IDE (project $(pwd)).\"\n"
    "printf '%s\\n' 'The `q7` CLI and the q7 MCP tools control the user'\"'\"'s terminals, boards, built-in browser "
    "(screenshots, console, network), git and pull requests.'\n"
    "printf '%s\\n' '`q7 guide` prints a short reference; `q7 state.snapshot` shows what is open.'\n"
    "printf '%s\\n' 'Views you open in q7 appear in the background; do not move the user'\"'\"'s focus unless "
    "asked.'\n"
    "if [ \"${Q7_ROLE:-}\" = orchestrator ]; then\n"
    "  printf '%s\\n' 'You are the q7 orchestrator: run tasks in other q7 terminals (`q7 terminal.create`), follow "
    "them and report back.'\n"
    "fi\n"
    "exit 0\n";

std::string compute_stamp() {
  // The explicit length matters: built from the bare literal, the string would end at the first
  // zero byte. These four bytes are hashed ahead of the texts, so changing them alters the stamp
  // even when both texts stay the same.
  std::string input("\x02\x00\x00\x00", 4);
  input += kSkillText;
  // The zero byte marks where the skill ends and the hook begins. Without it, moving characters
  // from the end of one text to the start of the other would leave the hash input unchanged.
  input.push_back('\0');
  input += kHookTemplate;
  return sha256_hex(input).substr(0, 12);
}

std::string pretty_line(const Json& value) { return to_pretty(value) + "\n"; }

}  // namespace

const std::string& bundle_stamp() {
  // A local static is computed once, on the first call, and C++ makes that initialisation safe
  // across threads. The returned reference stays valid while the program runs.
  static const std::string stamp = compute_stamp();
  return stamp;
}

const std::string& plugin_version() {
  // Joins the app version and the stamp with a plus sign, so the result changes with a new app
  // version even when the stamp does not.
  static const std::string version = std::string(kAppVersion) + "+" + bundle_stamp();
  return version;
}

std::string skill_file_text() {
  std::string marker = "<!-- q7 " + plugin_version() +
                       ": installed by q7; `q7 agent setup` updates it, `q7 agent remove` removes it -->\n";
  std::string text(kSkillText);
  // The search starts at 4 to skip the opening "---" and its line feed. The closing pattern is
  // five characters long, so close + 5 is the start of the line after it. The marker goes there
  // because front matter has to open the file; a text without front matter gets the marker at the
  // top instead.
  size_t close = text.size() > 4 ? text.find("\n---\n", 4) : std::string::npos;
  if (close == std::string::npos) return marker + text;
  text.insert(close + 5, marker);
  return text;
}

std::string session_start_script() {
  std::string script(kHookTemplate);
  std::string line = "# q7 " + plugin_version() + "\n";
  // In "#!/bin/sh" the line feed is at index 9, so the version line goes in at 10. Placed any
  // earlier, it would push the shebang off the first line and the system would no longer find the
  // interpreter.
  size_t nl = script.find('\n');
  script.insert(nl == std::string::npos ? 0 : nl + 1, line);
  return script;
}

std::vector<PluginFile> build_plugin_files(std::string_view exe) {
  Json marketplace = Json::object();
  marketplace["metadata"]["description"] =
      "q7, the IDE for programmers in the AI era (installed by q7 on this computer)";
  marketplace["name"] = "q7";
  marketplace["owner"]["name"] = "vellumcore";
  Json plugin_entry = Json::object();
  plugin_entry["description"] = "Drive q7: terminals, built-in browser, boards, git and pull requests";
  plugin_entry["name"] = "q7";
  // This path is relative to the marketplace folder and has to match the "plugins/q7/" prefix of
  // the files returned below; rename both together.
  plugin_entry["source"] = "./plugins/q7";
  // The marketplace entry and plugin.json take the version from the same function, so the two
  // manifests agree.
  plugin_entry["version"] = plugin_version();
  marketplace["plugins"] = Json::array({plugin_entry});

  Json plugin = Json::object();
  plugin["author"]["name"] = "vellumcore";
  plugin["description"] = "Drive q7, the user's IDE: terminals, built-in browser, boards, git and pull requests";
  plugin["homepage"] = std::string(kHomepage);
  plugin["name"] = "q7";
  plugin["version"] = plugin_version();

  Json mcp = Json::object();
  mcp["mcpServers"]["q7"]["args"] = Json::array({"mcp"});
  // The path is stored as a JSON string with its argument in a separate list, so an executable
  // path containing spaces stays one value.
  mcp["mcpServers"]["q7"]["command"] = std::string(exe);

  Json hook = Json::object();
  // The variable is written out literally, for Claude Code to fill in when it runs the hook. The
  // inner quotes keep a plugin path with spaces as one word, and naming sh means the run does not
  // depend on the script's execute bit.
  hook["command"] = "sh \"${CLAUDE_PLUGIN_ROOT}/hooks/session-start.sh\"";
  hook["type"] = "command";
  Json hooks = Json::object();
  hooks["description"] = "A few facts about q7, printed only in a q7 terminal";
  // The name "hooks" appears at two levels: the outer object maps an event to a list of groups,
  // and each group holds its own list of commands. Here there is one group with one command.
  hooks["hooks"]["SessionStart"] = Json::array({Json{{"hooks", Json::array({hook})}}});

  // The paths are relative, so the caller chooses the folder they go under. The script is the one
  // file with execute permission.
  return {
      {".claude-plugin/marketplace.json", pretty_line(marketplace), 0644},
      {"plugins/q7/.claude-plugin/plugin.json", pretty_line(plugin), 0644},
      {"plugins/q7/.mcp.json", pretty_line(mcp), 0644},
      {"plugins/q7/skills/q7/SKILL.md", skill_file_text(), 0644},
      {"plugins/q7/hooks/hooks.json", pretty_line(hooks), 0644},
      {"plugins/q7/hooks/session-start.sh", session_start_script(), 0755},
  };
}

}  // namespace q7::agents
