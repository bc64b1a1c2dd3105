// The fixed texts the MCP server hands to agents: instructions, the agent guide and the prompt bodies.
// Kept apart from the code that fills and sends them; "{}" marks a place a prompt fills in order.
#include "mcp/texts_internal.h"

namespace q7::mcp {

const std::string_view kInstructions =
    R"q7(q7 is the user's desktop app for programming: their terminals, boards, a built-in browser (localhost and web app testing, screenshots, console, network), git, pull requests (PR review), installed web apps, files and projects. These tools drive the running q7.

Use q7 when the task involves what the user has open: run or read a terminal, open or test a page in q7's browser and screenshot it, read or edit a board, check git status, review a PR. Start with `q7_status` (what is open).

Typed tools cover common work: terminal_run, terminal_read, terminal_create / terminal_send / terminal_wait, browser_open, browser_snapshot, browser_click, browser_console, browser_network, browser_screenshot, board_read, board_edit, git_status, pulls_inbox, app_screenshot. Typed tool = action id with `_` (terminal.read → terminal_read). Every other action: list with `q7_actions` (no args: map of areas; `{query: "words"}` or `{prefix: "git."}`: ids with JSON schemas), run with `q7_run {action, args}`.

Resources: q7://state, q7://board/current, q7://terminal/<id>/output, q7://browser/<tab>/console, q7://guide (full reference). Prompts: debug-page, review-pr, summarize-board, fix-failing-terminal, tour.

Views and tabs open in the background; do not take the user's focus unless asked. Actions run without asking, shown in Activity; the user can undo or pause agents ("paused by the user": wait, do not loop). Opt-in "Ask before": a denial is final, ask before retrying. Errors say what to do next.)q7";

// Covers only the work with worker terminals. The rules on focus, on pausing and on denied calls
// stand in kInstructions, so an agent given this text alone would not know them. The tools are
// named in the order they are used: create starts a worker, send gives it a prompt, wait and read
// follow it. Like every constant here it is a view of a literal, which lives as long as the
// program, so it can be passed on without copying.
const std::string_view kOrchestratorInstructions =
    R"q7(You are the q7 orchestrator: the user controls the whole app through you. Break work into tasks, start worker agents in their own q7 terminals (`terminal_create` with `command`), give them prompts with `terminal_send`, follow them with `terminal_wait` / `terminal_read`, and report results back. Prefer one terminal per task and name terminals with `title`.)q7";

// Serves both MCP and command line readers, which is why actions appear by their dotted id:
// terminal.read is typed as it stands after q7 and becomes terminal_read as a tool. Exit codes,
// argument names and the list of prompts are restated by hand and must follow the code when it
// changes. Raw literals process no escapes, so characters such as … and › are typed directly and
// the file has to stay UTF-8. The text starts right after the parenthesis, which keeps the heading
// on the first line.
const std::string_view kAgentGuide = R"q7(# q7 for agents

q7 is the user's desktop app for programming: terminals, boards, a built-in engineering browser, git, pull requests, installed web apps, files and projects, shown as views on a stage. Agents drive the running q7 through MCP (`q7 mcp`) or the `q7` command; both run the same actions.

## Calling actions

- Every action has an id (`terminal.read`). MCP: the common ones are typed tools named with `_` (`terminal_read`); any action runs through `q7_run {action, args}`. CLI: `q7 terminal.read id=t3 lines=40` (values are JSON when they parse).
- Discover: `q7_actions` / `q7 help` (map of areas), `q7_actions {area: "browser"}` / `q7 help browser`, `q7_actions {query}` or `{prefix: "git."}` / `q7 describe <id>` (JSON schemas).
- What is open: `q7_status` (small) or `state.snapshot` (full); `q7 status` on the CLI.
- Resources (MCP): `q7://state`, `q7://board/current`, `q7://terminal/<id>/output`, `q7://browser/<tab>/console`, `q7://guide/<area>`.
- Prompts (MCP): `debug-page`, `review-pr`, `summarize-board`, `fix-failing-terminal`, `tour`, `web-app-task`, `getting-started`.

## Areas

- **Terminals**: `terminal.run` runs one command and returns its exit code and output. `terminal.create` opens a terminal (a command or an agent CLI); `terminal.send` types and returns a `cursor`; `terminal.wait {since: cursor, until: "output", pattern}` waits for what your input printed (or `idle` / `done` / `attention`); `terminal.read {since}` reads only new output. `nohup` jobs of a closed terminal come back as `keptRunning` (`terminal.stopKept`).
- **Browser**: `browser.open {url, session: {kind: "clean"}}` to test from scratch (signed-in profiles when the user shares them with agents); `browser.snapshot` (the page model: roles, names, states, refs; frames as `f2e3`), `browser.click` / `type`, `browser.console` / `network`, `browser.screenshot` (page, element, region or full page; CLI `--out shot.png`), `browser.source`, `browser.pdf` / `browser.savePage` (into Downloads).
  - Snapshot once, then act by ref; `browser.find {query}` answers “where is X” without one. Big apps: `scope`, `mode: "interactive"`, `viewportOnly`, `diff: true`. A ref whose element changed fails: take a new snapshot.
  - Long lists scroll in their own container: `browser.scroll {container, until: {text}}`; snapshot again after.
  - Sign-in, MFA, CAPTCHA, payments: `browser.handoff {message}` waits for the user's Done. `browser.inspect`: why a click may not land.
  - Tabs: `browser.history {query}` (pages the user visited), `browser.duplicate`, `browser.mute {audio}`.
  - Forms: `browser.fill {fields}`, comboboxes `browser.selectOption {ref, values}`.
- **Web apps (Teams, Outlook…)**: `webapps.*`: the browser's page actions, `app` for `tab`. Snapshot discipline: one snapshot, act by ref, `diff` after. People pickers: `type {mode: "keys"}`, `wait {text}`, `press Enter`; send with the app's key (Outlook `Meta+Enter`). Agents never type passwords: `handoff`. No prompt per send. More: prompt `web-app-task`.
- **Browser DevTools**: `browser.eval {world: "isolated"}` (DOM, none of the page's script), `browser.perf`, `browser.storage` / `browser.cookies` (own site, secrets hidden; `op` writes), `browser.accessibility` / `audit`, `browser.emulate {colorScheme, media, userAgent, offline, device}` (stays until `reset: true`), `browser.route` (clean tabs).
- **Blocking, bookmarks**: Browser tabs block trackers (a page broken only in q7: `browser.blocking {tab}`, `browser.blockingSite {site, on: false}`); `bookmarks.*`.
- **Boards**: `board.read` (content), `board.edit` (one undoable step), `board.state` (unsaved edits, selection, camera).
- **Git and PRs**: `git.status`, `git.diff`, `pulls.projectStatus`, `pulls.inbox`, `pulls.get` / `files` / `diff` / `threads` / `checks {key}`. Code-host writes (comments, reviews, merges) are seen by other people.
- **q7's own UI**: `app.screenshot` (a window or one view), `app.toasts` (messages q7 showed the user).

## Workspaces

Workspaces are named groups of projects (`workspace.list`, `project.list`); a window shows one and keeps the others running. Calls from a q7 terminal default to that terminal's workspace and project; views you open land there in the background, and you never switch what the user sees unless asked (`workspace.switch`). Workspaces organise, they do not isolate: any open project can be named by its root path. A project that is not open: `project.open {path}`.

## Rules

- Actions that change something return what they changed; read it back with the matching read (`state.snapshot`, `stage.views`, `app.windows`, `terminal.list`, `board.state`, `settings.get`).
- Actions run without asking: q7 shows what you do in its Activity panel (`activity.list` reads it); the user can undo changes or pause all agents (calls then fail with "paused by the user": wait, do not retry in a loop).
- Never for agents, refused with what to do instead: secrets and passwords, q7's agent-access settings, the microphone, answering q7's own prompts.
- If the user opted in to "Ask before", some calls wait for their OK. A rejection is final: do not retry without asking. An unanswered card is withdrawn before the call times out: tell the user what you need, then retry once.
- Do not take the user's focus unless asked (`show` / `focus` arguments).
- Errors end with what to do next. q7 not running: ask the user to open q7. Outside a q7 terminal, agents need Settings › Connect agents › "Allow agents outside q7", which only the user turns on (`q7 settings open agents` shows them that page).
- CLI exit codes: 0 ok, 1 failed, 2 usage / unknown action / invalid arguments, 3 q7 not reachable, 4 refused (paused, a hard limit, a no or no answer under "Ask before").
)q7";

// The text filled in as step 1 has to leave the agent with a tab, since all later browser calls
// pass one. The order matters for the final check: step 3 reads the console before the fix, and
// step 5 passes the next value of that read as since. If that read gave next 42, reading since 42
// shows only messages that came later, so old errors are not mistaken for new ones. Only the exact
// pair {} is a place to fill; braces such as {tab} are literal text, and std::format would reject
// them.
const std::string_view kDebugPageBody = R"q7(Debug a web page with q7's built-in browser.

1. {}
2. Look at it: `browser_screenshot {tab}` (an image) and `browser_snapshot {tab}` (outline with element refs).
3. Read what went wrong: `browser_console {tab, level: "error"}` and `browser_network {tab, status: "failed"}` (one request in full: `browser_network {tab, id}`). Reproduce with `browser_click` / `browser_type` when the bug needs interaction.
4. Find the cause in the project's code (read and search the files) and fix it.
5. Reload with `q7_run {action: "browser.reload", args: {tab}}`, then check again with `browser_console {tab, since: <next of your last read>}` and a new `browser_screenshot`.

Report the cause, the fix (files changed) and whether the console is clean now. Do not take the user's focus.)q7";

// Step 1 must yield the key that each call in step 2 takes. Those calls are written as dotted ids
// because they go through q7_run, so one file's diff is action "pulls.diff" with args {key, path}.
// The closing ban on posting is part of the task: the guide lists code-host writes among the
// things other people see, and q7 runs actions without asking unless the user opted in to "Ask
// before".
const std::string_view kReviewPrBody = R"q7(Review a pull request with q7.

1. {}
2. Read it with `q7_run`: `pulls.get {key}` (description, reviewers, head), `pulls.files {key}`, `pulls.diff {key}` (one file: `path`), `pulls.threads {key}` (existing comments) and `pulls.checks {key}` (CI).
3. Check correctness, tests, security and whether it does what the description says; read surrounding code in the project when the diff is not enough.

Report findings by severity (blocking, should fix, nit) with file:line and a suggested fix. Do not post a review or comments (`pulls.review`, `pulls.comment`) unless the user asks: other people see them.)q7";

// Here the place to fill sits inside a sentence, "Read it: {} returns its cards", so the value
// must be a phrase naming a call, such as board_read with its arguments. A full sentence, as fits
// step 1 of the other bodies, would break the grammar. The board.state call is separate because
// unsaved edits and the camera come from it and not from the first read.
const std::string_view kSummarizeBoardBody = R"q7(Summarize a q7 board.

1. Read it: {} returns its cards (text, files, links), edges and the user's selection; `q7_run {action: "board.state"}` adds unsaved edits and the camera. File cards: read the selected files it returns, or the files themselves when they matter.
2. Group the cards by what they are about; follow the edges for flows and dependencies.

Report: the themes, decisions made, open questions and next steps, naming the cards they come from. Change the board only if the user asks (`board_edit`, one undoable step).)q7";

// Step 1 must settle which terminal is meant, because steps 2 and 4 pass its id. In step 4 the
// send comes before the wait: the guide says terminal.send returns a cursor, and passing it as
// since makes the wait look only at output printed after the input. The \n after <command> is a
// backslash and an n in this raw literal, so the agent sees the JSON escape for the line break
// that submits the command.
const std::string_view kFixTerminalBody = R"q7(Fix what failed in a q7 terminal.

1. {}
2. Read its output: `terminal_read {id, lines: 200}` (only what came after a cursor: `terminal_read {id, since}`).
3. Find the cause (read the code, configs, logs) and fix it.
4. Run the command again: `terminal_run {command, cwd}` returns its exit code and output; for a long-running server type into its terminal with `terminal_send {id, text: "<command>\n"}` and follow it with `terminal_wait {id, since: <cursor>, until: "output", pattern}`.

Report the cause, the fix and the result of the new run.)q7";

// Each step feeds the next: the filled step 2 must settle a url, step 3 opens it and gets the tab
// for the screenshot and console reads, and step 4 writes what was seen into a note. The note and
// the link go as two ops in one board_edit, so a single undo removes both. Without a board, step 4
// may be skipped and the report still works.
const std::string_view kTourBody =
    R"q7(Give the user a 30-second tour of what you can do in q7. Work in the background: never take their focus.

1. `q7_status`: what is open (workspace, projects, terminals, boards).
2. {}
3. Open it in q7's built-in browser with `browser_open {url, session: {kind: "clean"}}` and take `browser_screenshot {tab}`; check `browser_console {tab, level: "error"}`.
4. Put a note on the board in focus with `board_edit {summary: "Tour note", ops: [{op: "add_node", node: {type: "text", text: "<what you saw, any console errors>"}}, {op: "add_node", node: {type: "link", url}}]}` (no board: `board_open` one first, or skip this step).
5. Report back in three short lines: what you opened, what you saw, where the note is. Mention the q7 tools you used, so the user knows what to ask for next.)q7";

// The only body with two places to fill, so the order of values matters: the first goes before the
// opening sentence and the second becomes step 1. No space or line break follows the first, so a
// value that is not empty must bring its own, while an empty one lets the prompt start at "Work in
// a signed-in web app". Later steps use short names such as find and press, because the webapps
// actions mirror the browser's page actions, with app in place of tab.
const std::string_view kWebAppBody =
    R"q7({}Work in a signed-in web app with q7. Input is trusted (real clicks and keys, also in frames and sign-in pop-ups) and never moves the user's cursor or keyboard.

1. {}
2. Read it once: the page model (`webapps.read` / `browser_snapshot`; big apps: `mode: "interactive"`, `scope` a landmark's ref, `viewportOnly`). Where is X: `find {query}`. Act by ref; after an action read `diff: true`.
3. Long lists (mails, chats): `scroll {container: <[scrollable] ref>, until: {text}}`; take a new snapshot after a scroll.
4. Pick people: `type {ref, value, mode: "keys"}`, `wait {text: <name>}`, then `press {key: "Enter"}` or click the suggestion. Choose in a combobox: `selectOption {ref, values}`; a form at once: `fill {fields}`. Long text: `type {mode: "insert"}`.
5. Attach a file: `upload {ref, files}` on the attach button (or `drop {ref, files}` on the drop zone), in frames too. Send with the app's key (Teams Enter, Outlook `Meta+Enter`) and check it went (`wait {gone}` or a new snapshot).
6. Sign-in, MFA, a CAPTCHA or a payment: `handoff {message}` and wait for the user's Done. Never type a password (q7 refuses it).

Report what you did, with what the app shows now. Do not take the user's focus.)q7";

}  // namespace q7::mcp
