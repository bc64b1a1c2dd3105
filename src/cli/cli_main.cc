/*
 * Turns the words of one command line into an answer on the given streams and an exit code.
 * cli_main hands `agent` its words untouched, lets parse_options split the others into options and
 * positionals, and then answers whatever needs no connection: help for a sub-command, the MCP
 * server, the guide, setup text, settings and the session facts. What is left resolves a target,
 * opens one control connection and dispatches on the first word, where a word with a dot is taken
 * as an action. The order of these steps decides which commands still work while q7 is closed.
 * Results go to the output stream and complaints to the error stream, so that output can be piped.
 */
#include "cli/cli_main.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <iterator>
#include <ostream>

#include "agents/agents.h"
#include "agents/mcp_entry.h"
#include "cli/agent_cli.h"
#include "cli/cli_output.h"
#include "control/control_dir.h"
#include "core/app_dirs.h"
#include "mcp/mcp.h"
#include "util/files.h"
#include "util/process.h"
#include "util/utf8.h"

namespace q7::cli {
namespace {

// The sub-commands, in the order the usage lists them: their names, their lines in the usage (which is also
// what `q7 <command> --help` prints) and what that help adds. A row without names is a usage line only.
struct SubCommand {
  // The first word of a command line is compared with these whole and case-sensitively; several
  // names are aliases of one command.
  std::vector<std::string_view> names;
  std::string_view synopsis;
  // Printed after the synopsis with a blank line between; when it is empty, the blank line is left
  // out too.
  std::string_view more = {};
};

// The table is static because find_sub_command hands out pointers into it. Each synopsis must end
// with a newline, since usage_text joins the rows with nothing between them.
const std::vector<SubCommand>& sub_commands() {
  static const std::vector<SubCommand> rows = {
      {{"guide"},
       "  q7 guide [area]                   Short reference for agents: how to call actions, the rules;\n"
       "                                    with an area, that area's actions (like q7 help <area>)\n",
       "The guide alone works without a running q7; an area's actions need it.\n"},
      {{"session-start"},
       "  q7 session-start                  Where this session runs in q7 (what the agent hook prints)\n"},
      {{"help"},
       "  q7 help [area]                    Map of actions by area (browser, webapps, terminals, files,\n"
       "                                    git, layout, boards, settings, app); one area in detail\n",
       "--json prints the map (or the area) as JSON.\n"},
      {{"status"},
       "  q7 status                         Is q7 running, and how this terminal is identified\n",
       "--json prints the application's answer as JSON.\n"},
      {{"actions", "ls", "list"},
       "  q7 actions [words...] [--json]    List actions (filter by words); --json: full descriptors\n"},
      {{"describe", "show"}, "  q7 describe <action>              Show an action's description and argument schema\n"},
      {{"run", "call"},
       "  q7 run <action> [key=value...]    Run an action. Values are parsed as JSON when valid\n"
       "        [--args '<json>' | --args -]   (numbers, true/false, arrays\u2026), otherwise strings.\n"
       "        [--window <label>] [--timeout <seconds>]\n"
       "        [--out <file>]                 save an image (screenshots) or page text (snapshot, read) to a file\n"},
      {{}, "  q7 <action> [key=value...]        Same as `q7 run <action>`\n"},
      {{"mcp"},
       "  q7 mcp                            Run the q7 MCP server on stdio (tools, prompts, resources)\n",
       "An agent program starts it (`q7 agent setup` writes its entry); it reads MCP messages from its input.\n"},
      {{"setup"},
       "  q7 setup <agent>                  Print setup for claude-code | codex | opencode | gemini | cursor |\n"
       "                                    vscode | claude-desktop\n",
       "It only prints; `q7 agent setup` connects an agent.\n"},
      {{"agent"},
       "  q7 agent status|setup|remove      Connect AI agents to q7 (MCP server, skill, hook), show what\n"
       "                                    q7 installed, update or undo it; `q7 agent --help` for details\n"},
      {{"settings"},
       "  q7 settings open [section]        Show a page of q7's Settings to the user (`agents`: Connect\n"
       "                                    agents), starting q7 when it is not running. Changes nothing:\n"
       "                                    access switches are the user's\n"},
  };
  return rows;
}

// Null means the word is no sub-command. It may still be an action such as `git.status`, so
// cli_main takes null as "no help text here" and goes on, not as an error.
const SubCommand* find_sub_command(std::string_view word) {
  for (const SubCommand& row : sub_commands()) {
    if (std::ranges::find(row.names, word) != row.names.end()) return &row;
  }
  return nullptr;
}

constexpr std::string_view kUsageHead =
    "q7 \u2014 drive the running q7 app (terminals, boards, the built-in browser and its screenshots,\n"
    "git, pull requests, web apps, files) from a terminal or an AI agent.\n"
    "\n"
    "Usage:\n";

// Starts with a newline to leave a blank line after the last row, and ends without one because the
// callers of usage_text add it.
constexpr std::string_view kUsageTail =
    "\n"
    "Examples:\n"
    "  q7 state.snapshot\n"
    "  q7 terminal.run command='npm test'\n"
    "  q7 browser.open url=localhost:3000 'session={\"kind\":\"clean\"}'\n"
    "  q7 browser.screenshot --out shot.png\n"
    "  q7 board.read\n"
    "  q7 git.status\n"
    "  q7 help browser\n"
    "\n"
    "Inside a q7 terminal this works with no setup (after a q7 restart it finds the new q7 through\n"
    "its endpoint file when \"Allow agents outside q7\" is on; else open a new q7 terminal).\n"
    "Elsewhere it needs \"Allow agents outside q7\" (Settings > Connect agents), which only the user\n"
    "turns on (`q7 settings open agents` shows them the page). Errors end with\n"
    "what to do next. Exit codes: 0 ok, 1 action failed (or not available right now: the message\n"
    "says what it needs), 2 usage / unknown action / invalid arguments, 3 q7 not reachable, 4\n"
    "refused (agents paused, a hard limit, or a no when the user opted in to being asked).";

// Joined on the first call and kept, so a new row in sub_commands shows up here without a second
// edit.
const std::string& usage_text() {
  static const std::string text = [] {
    std::string out(kUsageHead);
    for (const SubCommand& row : sub_commands()) out += row.synopsis;
    return out + std::string(kUsageTail);
  }();
  return text;
}

// Looks at whole words only: `text=--help` is an argument and does not count. The words get here
// because parse_options leaves -h and --help among the positionals once a command has been seen.
bool asks_for_help(const std::vector<std::string>& words) {
  return std::ranges::any_of(words, [](const std::string& word) { return word == "--help" || word == "-h"; });
}

constexpr std::string_view kClientName = "q7-cli";
// Bounds the actions.list request alone. --timeout does not change it; that option goes to action
// calls and to the help fetches.
constexpr auto kListLimit = std::chrono::seconds(30);

struct CliOptions {
  bool json = false;
  // The text after --args as typed. A lone `-` is kept as it is until run_action reads the input
  // stream in its place.
  std::optional<std::string> args;
  std::optional<std::string> out;
  std::optional<std::string> window;
  // In milliseconds, though the option is given in seconds; none when the option is absent.
  std::optional<uint64_t> timeout;
  // The command comes first, then its words. Options that parse_options does not know end up here
  // as well.
  std::vector<std::string> positional;
};

// Answers keep the order q7 wrote them in; a `Json` value prints with its keys sorted.
void print_json_pretty(std::ostream& out, const OrderedJson& value) { out << to_pretty(value) << "\n"; }

// Prints the message, then a next step if there is one for this error, and returns the exit code,
// so a caller can end with `return report_rpc_error(...)`.
int report_rpc_error(std::ostream& err, const control::RpcError& error) {
  err << "q7: " << error.message << "\n";
  if (auto next = mcp::next_step_hint(error, mcp::HintAudience::kCommandLine)) err << "q7: next: " << *next << "\n";
  return exit_code_for_error(error.code);
}

// An empty role counts as no role, and so does one that is not valid UTF-8. The value goes to the
// connection and into the session facts.
std::optional<std::string> env_role() {
  auto role = env_value("Q7_ROLE");
  if (!role || role->empty() || !is_valid_utf8(*role)) return std::nullopt;
  return role;
}

std::string executable_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // Without a readable /proc the bare name is used, which a shell or launcher looks up in PATH.
  if (n <= 0) return "q7";
  std::string path(buffer, static_cast<size_t>(n));
  // A run through the `q7` link names the link, so entries keep working after the target is replaced.
  fs::path link = fs::path(path).parent_path() / "q7";
  // The link is taken only if the running file has another name and an executable `q7` lies in the
  // same folder. A program named q7-cli beside a `q7` link answers the link's path; without that
  // link it answers its own.
  if (fs::path(path).filename() != "q7" && ::access(link.c_str(), X_OK) == 0) return link.string();
  return path;
}

// The error_code form does not throw when the current folder cannot be read, for example after it
// was deleted. Callers choose the fallback: empty for the session facts, "." for the agent
// commands.
std::string working_folder(std::string_view fallback) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(fallback) : cwd.string();
}

// Answers an exit code when parsing stopped the run.
std::optional<int> parse_options(const std::vector<std::string>& words, CliOptions& options, CliStreams& io) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Takes the next word as the option's value and moves i past it, so the loop does not read
    // that word again as a positional.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= words.size()) return std::nullopt;
      const std::string& next = words[i + 1];
      // A following option is not swallowed as a value: `--out --json` reports a missing file
      // name. A lone `-` has size 1 and passes, which is what lets `--args -` mean the input
      // stream.
      if (next.size() >= 2 && next[0] == '-') return std::nullopt;
      ++i;
      return next;
    };
    if (word == "--json") {
      options.json = true;
    } else if ((word == "-h" || word == "--help") && options.positional.empty()) {
      // Only reached before the first command word. In `q7 run --help` the flag falls through to
      // the positionals, and cli_main answers it with the usage of `run`.
      io.out << usage_text() << "\n";
      return 0;
    } else if ((word == "-V" || word == "--version") && options.positional.empty()) {
      io.out << "q7 " << kAppVersion << "\n";
      return 0;
    } else if (word == "--args") {
      // A repeated option replaces the earlier value; the same holds for the other options that
      // take one.
      options.args = value();
      if (!options.args) {
        io.err << "q7: --args needs a JSON object, or - to read it from stdin\n";
        return 2;
      }
    } else if (word == "--out" || word == "-o") {
      options.out = value();
      if (!options.out) {
        io.err << "q7: --out needs a file name\n";
        return 2;
      }
    } else if (word == "--window") {
      options.window = value();
      if (!options.window) {
        io.err << "q7: --window needs a window label (see `q7 status`)\n";
        return 2;
      }
    } else if (word == "--timeout") {
      auto text = value();
      double seconds = 0;
      bool ok = false;
      if (text) {
        // Plain decimal only, whatever the process locale: no hex forms, no blanks, no sign.
        const char* end = text->data() + text->size();
        auto [stop, problem] = std::from_chars(text->data(), end, seconds, std::chars_format::general);
        // The whole word must be a number: for `5s` the parse stops at the `s`, short of the end,
        // and fails. The comparison with 0 also turns away `0` and `nan`.
        ok = problem == std::errc() && stop == end && seconds > 0;
      }
      if (!ok) {
        io.err << "q7: --timeout needs seconds\n";
        return 2;
      }
      double ms = seconds * 1000.0;
      // Converting a double that does not fit into uint64_t is undefined, so large values, `inf`
      // among them, are capped first. `--timeout 1.5` becomes 1500.
      options.timeout = ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
    } else {
      // An unknown option is not refused here, since the parser does not know what each command
      // takes. It stays a word, and the command's own check names it.
      options.positional.push_back(word);
    }
  }
  return std::nullopt;
}

// Needs no running q7. A missing name and an unknown one end alike, with the list of names and
// exit code 2. The snippet is built around the path of this very program, so it fits the
// installation that printed it.
int run_setup_words(const CliOptions& options, CliStreams& io) {
  std::optional<agents::AgentKind> agent;
  if (options.positional.size() >= 2) agent = agents::parse_agent_name(options.positional[1]);
  if (!agent) {
    io.err << "q7: setup <claude-code|codex|opencode|gemini|cursor|vscode|claude-desktop>\n";
    return 2;
  }
  agents::SetupInstructions instructions = setup_instructions(*agent, executable_path());
  io.out << "# " << agents::agent_name(*agent) << " \u2014 " << instructions.note << "\n"
         << instructions.snippet << "\n";
  return 0;
}

// Ends with 0 whatever happens. If the target, the connection or the call fails, the snapshot
// stays empty and the facts are written from the folder and the role alone.
int run_session_start(const TargetResolver& resolve, CliStreams& io) {
  std::optional<Json> snapshot;
  if (auto target = resolve()) {
    if (auto connection = control::client_connect(*target, kClientName, env_role())) {
      // The limit is 3000 milliseconds whatever --timeout says, so a q7 that does not answer
      // delays the start of a session only briefly.
      auto answer = connection->call_action("state.snapshot", Json::object(), std::nullopt, 3000);
      if (answer) snapshot = std::move(*answer);
    }
  }
  io.out << session_start_facts(snapshot, working_folder(""), env_role());
  return 0;
}

// Goes by traces and opens no connection: either the socket variable is set and not empty, or
// endpoint.json can be read in the control folder. run_settings uses it to choose between opening
// a link and starting the program.
bool app_seems_running() {
  if (auto socket = env_value("Q7_CONTROL_SOCKET"); socket && !socket->empty()) return true;
  auto dir = control::control_dir();
  return dir && read_file(*dir / "endpoint.json").has_value();
}

// GIO's launcher opens the link through its scheme's handler on every desktop; xdg-open only where gio is
// missing, as Debian 12's takes a scheme with a digit ("q7:") for a file name on its generic road. Why it could
// not, or none.
std::optional<std::string> open_link(const std::string& link) {
  ProcessSpec spec;
  spec.argv = {"gio", "open", link};
  // The spec is reused for xdg-open, so each of the two programs gets this limit for itself.
  spec.timeout = std::chrono::seconds(30);
  auto opened = run_process(spec);
  // Only a missing gio leads to the second program. A gio that ran and failed is reported as it
  // is, since a second attempt might open the page twice.
  if (!opened && opened.error().code == ErrorCode::kNotFound) {
    spec.argv = {"xdg-open", link};
    opened = run_process(spec);
  }
  // Two kinds of failure end up as text: the program could not be run at all, or it ran and its
  // exit status says no.
  if (!opened) return opened.error().message;
  if (!opened->success()) {
    return "the system could not open " + link + " (exit status " + std::to_string(opened->exit_code) + ")";
  }
  return std::nullopt;
}

// No q7 runs: it starts on the page, as a settings link clicked while q7 is closed starts it. The q7-desktop
// next to this program takes the link as its first launch's argument; the desktop's launcher serves where there
// is none. Without a display there is nothing to start it on.
int start_on_settings(const std::string& link, const std::string& label, const std::string& note, CliStreams& io) {
  // A variable that is set but empty counts as absent, just like one that is not set.
  const auto shown = [](const char* name) { return env_value(name).value_or("") != ""; };
  if (!shown("DISPLAY") && !shown("WAYLAND_DISPLAY")) {
    io.err << "q7: q7 is not running, and this session has no display to start it on. Open q7, then Settings \u203a "
           << label << ".\n";
    return 3;
  }
  const fs::path desktop = fs::path(executable_path()).parent_path() / "q7-desktop";
  std::optional<std::string> problem;
  if (::access(desktop.c_str(), X_OK) == 0) {
    // A success here means the program was launched. Nothing waits for the page to appear, so the
    // message below speaks of starting q7 only.
    if (auto started = spawn_detached({desktop.string(), link}, DetachedOutput::kDiscarded); !started) {
      problem = started.error().message;
    }
  } else {
    problem = open_link(link);
  }
  if (problem) {
    io.err << "q7: q7 is not running and could not be started: " << *problem << ". Open q7, then Settings \u203a "
           << label << ".\n";
    return 1;
  }
  io.out << "Started q7 on Settings \u203a " << label << "." << note << "\n";
  return 0;
}

// There are three ways to the page. A caller without a terminal first asks the running q7 over the
// control connection; if that cannot be reached, or a person typed the command, the link is opened
// when q7 seems to run, and otherwise q7 is started on the link. The section name is checked
// before any of this, so a wrong one has no effect beyond its message.
int run_settings(const CliOptions& options, const TargetResolver& resolve, CliStreams& io) {
  const auto& words = options.positional;
  // Exactly `settings open` with at most one section. `q7 settings` alone gets the usage line as
  // well.
  if (words.size() < 2 || words.size() > 3 || words[1] != "open") {
    io.err << "q7: usage: q7 settings open [section]  (agents, " << settings_section_list()
           << "). To read or change preferences: `q7 settings.get`, `q7 settings.set`.\n";
    return 2;
  }
  std::string id = "general";
  if (words.size() == 3) {
    auto found = settings_section_id(words[2]);
    if (!found) {
      io.err << "q7: no Settings section `" << words[2] << "`: agents, " << settings_section_list() << "\n";
      return 2;
    }
    id = *found;
  }
  const std::string label = settings_section_label(id);
  const std::string note =
      id == "agentControl"
          ? "\nOnly the user turns on \"Allow agents outside q7\" there; this command does not change it."
          : "";
  // An input stream that is not a terminal is taken as the sign of an agent. It decides the route,
  // the mark in the link and the wording of the answer.
  const bool agent = !io.stdin_is_terminal;
  if (agent) {
    if (auto target = resolve()) {
      // No role is passed, unlike in the other two client_connect calls here, which send
      // env_role().
      auto connection = control::client_connect(*target, kClientName, std::nullopt);
      // Puts a failed connection into the same type as a failed call, so the checks below treat
      // both in one place.
      control::RpcResult opened = connection ? control::open_settings_section(*connection, id)
                                             : control::RpcResult(std::unexpected(connection.error()));
      if (opened) {
        io.out << "q7 shows Settings \u203a " << label
               << " to the user (while they are typing, it waits as an offer in q7's Activity panel)." << note << "\n";
        return 0;
      }
      // Only "not reachable" (3) goes on to the link. A refusal such as -32003, which maps to 4,
      // ends here; without this test the link would be opened after q7 had said no.
      if (exit_code_for_error(opened.error().code) != 3) return report_rpc_error(io.err, opened.error());
    }
  }
  std::string link = "q7://settings/" + id + (agent ? "?by=agent" : "");
  // Gets here for a person at a terminal, or for an agent whose connection was not reachable.
  if (!app_seems_running()) return start_on_settings(link, label, note, io);
  if (auto problem = open_link(link)) {
    io.err << "q7: cannot open q7 Settings \u203a " << label << ": " << *problem << ". Open it in q7: Settings \u203a "
           << label << ".\n";
    return 1;
  }
  io.out << "Opened q7 Settings \u203a " << label
         << (agent ? " in the background (q7 does not come to the front; the user sees it when they switch to q7)" : "")
         << "." << note << "\n";
  return 0;
}

// Fetches the whole list; the choice by words or by id is made on this side, in run_actions and
// run_describe.
control::RpcResult list_actions(control::ControlConnection& connection, const CliOptions& options) {
  Json params = Json::object();
  if (options.window) params["window"] = *options.window;
  return connection.request("actions.list", params, kListLimit);
}

std::vector<Json> actions_of(const Json& answer) { return control::read_actions_list_reply(answer); }

// A note q7 may send beside the list. An answer of another shape, or a warning that is not a
// string, counts as no warning.
std::optional<std::string> list_warning(const Json& answer) {
  if (answer.is_object() && answer.contains("warning") && answer["warning"].is_string()) {
    return answer["warning"].get<std::string>();
  }
  return std::nullopt;
}

// Once connected, this ends with 0 even if app.info fails. The identity comes from the handshake
// kept in the connection, and app.info adds only the window labels, so its failure shows as
// `"app": null` in JSON and as a missing Windows line in text.
int run_status(control::ControlConnection& connection, const CliOptions& options, CliStreams& io) {
  auto info = connection.call_action("app.info", Json::object(), options.window, options.timeout);
  const Json& hello = connection.hello_result();
  if (options.json) {
    // An ordered object prints the keys as they are set here: app, connected, hello.
    OrderedJson out = OrderedJson::object();
    out["app"] = info ? *info : OrderedJson(nullptr);
    out["connected"] = true;
    out["hello"] = hello;
    print_json_pretty(io.out, out);
    return 0;
  }
  // A missing field, or one that is not a string, prints as "?", so an incomplete handshake still
  // gives a readable line.
  auto text = [](const Json& object, const char* key) -> std::string {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "?";
  };
  // With no caller in the handshake an empty object stands in, and the line reads "You are: ?".
  Json caller = hello.is_object() && hello.contains("caller") ? hello["caller"] : Json::object();
  std::string pty = caller.is_object() && caller.contains("pty") && caller["pty"].is_string()
                        ? "(terminal " + caller["pty"].get<std::string>() + ")"
                        : "";
  Json protocol = hello.is_object() && hello.contains("protocolVersion") ? hello["protocolVersion"] : Json(nullptr);
  io.out << "q7 " << text(hello, "version") << " is running (protocol " << to_compact(protocol)
         << "). You are: " << text(caller, "kind") << " " << pty << "\n";
  if (info && info->is_object() && info->contains("windows") && (*info)["windows"].is_array()) {
    std::string labels;
    for (const auto& window : (*info)["windows"]) {
      // Windows without a text label are passed over; if none remains, the line says "none ready".
      if (!window.is_object() || !window.contains("label") || !window["label"].is_string()) continue;
      if (!labels.empty()) labels += ", ";
      labels += window["label"].get<std::string>();
    }
    io.out << "Windows: " << (labels.empty() ? "none ready" : labels) << "\n";
  }
  return 0;
}

int run_actions(control::ControlConnection& connection, const CliOptions& options, CliStreams& io) {
  std::vector<std::string> words;
  // Lower-cased here because filter_actions_by_words lowers only the action's text. Starts at 1 to
  // leave out the command itself.
  for (size_t i = 1; i < options.positional.size(); ++i) words.push_back(lower_text(options.positional[i]));
  auto answer = list_actions(connection, options);
  if (!answer) return report_rpc_error(io.err, answer.error());
  std::vector<Json> passing = filter_actions_by_words(actions_of(*answer), words);
  if (options.json) {
    print_json_pretty(io.out, Json(passing));
  } else {
    size_t width = max_id_width(passing).value_or(0);
    for (const Json& action : passing) {
      std::string id = action.contains("id") && action["id"].is_string() ? action["id"].get<std::string>() : "";
      std::string title =
          action.contains("title") && action["title"].is_string() ? action["title"].get<std::string>() : "";
      // Pads the id with spaces to a common column. The max guards against resize cutting an id:
      // with a width of 12, `git.status` gets two spaces.
      id.resize(std::max(width, id.size()), ' ');
      io.out << id << "  " << title;
      if (action.contains("confirm") && action["confirm"] == Json(true)) io.out << "  [asks user]";
      if (action.contains("available") && action["available"] == Json(false)) io.out << "  [not available now]";
      io.out << "\n";
    }
    // Goes to the error stream, so a pipe reading the list sees only actions.
    io.err << passing.size() << " actions. `q7 describe <action>` shows arguments.\n";
  }
  // Printed after the list in both forms, and on the error stream so that it does not break the
  // JSON.
  if (auto warning = list_warning(*answer)) io.err << "q7: " << *warning << "\n";
  return 0;
}

// There is no request for a single action: it takes the list and picks the entry by id. Also used
// for `q7 <action> --help`.
int run_describe(control::ControlConnection& connection, const CliOptions& options, const std::string& id,
                 CliStreams& io) {
  auto answer = list_actions(connection, options);
  if (!answer) return report_rpc_error(io.err, answer.error());
  if (auto found = control::find_json_by_id(actions_of(*answer), id)) {
    print_json_pretty(io.out, *found);
    return 0;
  }
  // When the list came with a warning, a missing id does not show that the action does not exist.
  // The warning is printed instead, and the exit code is 1 rather than 2.
  if (auto warning = list_warning(*answer)) {
    io.err << "q7: " << *warning << "\n";
    return 1;
  }
  // Suggests the part before the first dot: `browser.opne` leads to `q7 actions browser`. Without
  // a dot, find gives npos and substr keeps the whole id.
  io.err << "q7: no action " << id << ". `q7 actions " << id.substr(0, id.find('.')) << "` lists similar ones.\n";
  return 2;
}

// Builds the arguments, calls, retries with retyped words if the refusal asks for it, saves to a
// file if wanted, and prints what is left. Mistakes in the arguments end with 2 before anything is
// sent.
int run_action(control::ControlConnection& connection, const std::string& action, const std::vector<std::string>& words,
               const CliOptions& options, CliStreams& io) {
  std::optional<std::string> args_text = options.args;
  if (args_text && *args_text == "-") {
    // Reads to the end of the input, so the call is not sent before the writer closes it.
    args_text = std::string(std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>());
    if (io.in.bad()) {
      io.err << "q7: cannot read stdin: " << system_message(errno) << "\n";
      return 2;
    }
  }
  auto args = build_run_args(args_text, words);
  if (!args) {
    io.err << "q7: " << args.error() << "\n";
    return 2;
  }
  // Only with --out: the PDF actions are then asked to put the file's data into their answer,
  // where save_out_file looks for it.
  if (options.out) ensure_pdf_data(action, *args);
  // A copy, because the call below takes the arguments by move and a retry has to start from what
  // was sent.
  Json sent = *args;
  auto result = connection.call_action(action, std::move(*args), options.window, options.timeout);
  // A word whose text read as a number, true or false, for an argument the action takes as a string
  // ("query=404"): refused before anything ran, the call goes again with the text as written. Only a refusal
  // costs the second call, and nothing else asks for the action's schema.
  const auto read_as_json = words_read_as_json(words);
  // Each round mends one argument, so there are at most as many as there are words read as JSON.
  // With `query=404 tag=12` the first refusal may name query and the next one tag, which takes two
  // rounds.
  for (size_t tries = 0; tries < read_as_json.size() && !result && result.error().code == control::code::kInvalidParams;
       ++tries) {
    auto retyped = retyped_for_strings(sent, read_as_json, result.error().message);
    // The refusal is about something other than a missing string, so sending the same arguments
    // again would not help.
    if (!retyped) break;
    sent = *retyped;
    result = connection.call_action(action, std::move(*retyped), options.window, options.timeout);
  }
  if (!result) return report_rpc_error(io.err, result.error());
  if (options.out) {
    // Changes the result as well: the saved content gives way to the path, and that shortened
    // result is printed below.
    if (auto saved = save_out_file(*result, *options.out); !saved) {
      io.err << "q7: " << saved.error() << "\n";
      return 1;
    }
  }
  // A null result prints nothing, unless --json asks for a value to parse.
  if (result->is_null()) {
    if (options.json) print_json_pretty(io.out, *result);
  } else if (result->is_string() && !options.json) {
    // Text is printed as it is, without quotes or escapes; with --json it stays a JSON string.
    io.out << result->get<std::string>() << "\n";
  } else {
    print_json_pretty(io.out, *result);
  }
  return 0;
}

// With an area it needs q7 and ends with 3 when it cannot get the help. Without one it ends with 0
// in any case, and the map is either filled in or replaced by the reason it could not be fetched.
int run_guide(const CliOptions& options, const TargetResolver& resolve, CliStreams& io) {
  auto target = resolve();
  if (options.positional.size() >= 2) {
    const std::string& area = options.positional[1];
    std::string why;
    if (target) {
      auto help = control::fetch_area_help(*target, area, options.timeout);
      if (help) {
        io.out << render_area_help(*help) << "\n";
        // An answer that carries `error` is still printed, since its text lists the areas, but it
        // counts as a usage mistake.
        return help->is_object() && help->contains("error") ? 2 : 0;
      }
      why = help.error().message;
    } else {
      why = target.error();
    }
    io.err << "q7: `q7 guide " << area << "` needs a running q7 (" << why << "); `q7 guide` alone works without it.\n";
    return 3;
  }
  // The guide itself needs nothing from q7; without it the map gives way to a line that says why.
  std::expected<std::string, std::string> map = std::unexpected(std::string());
  if (!target) {
    map = std::unexpected(target.error());
  } else if (auto overview = control::fetch_help_overview(*target, render_area_help, options.timeout)) {
    map = std::move(*overview);
  } else {
    map = std::unexpected(overview.error().message);
  }
  io.out << mcp::guide_with_area_map(map) << "\n";
  return 0;
}

int run_agent_words(const std::vector<std::string>& words, CliStreams& io) {
  std::string path = env_value("PATH").value_or("");
  // A PATH that is not valid UTF-8 is treated as empty, so no program is looked for in it.
  if (!is_valid_utf8(path)) path.clear();
  agents::AgentPaths paths = agents::detect_agent_mcp_configs(path);
  // The context holds references to the streams and to `paths`, so `paths` must be a local that
  // lives until agent_cli returns.
  AgentCliContext context{io.out, io.err, io.in, io.stdin_is_terminal, paths, executable_path(), working_folder(".")};
  return agent_cli(words, context);
}

}  // namespace

// The order of the checks matters: what comes before resolve() works without a running q7, and
// what comes after it ends with 3 when there is none.
int cli_main(const std::vector<std::string>& words, CliStreams& io, const TargetResolver& resolve) {
  // Comes before parse_options, so the agent commands receive their own options, `--yes` and
  // `--help` among them, exactly as typed.
  if (!words.empty() && words.front() == "agent") {
    return run_agent_words(std::vector<std::string>(words.begin() + 1, words.end()), io);
  }
  CliOptions options;
  if (auto stop = parse_options(words, options, io)) return *stop;
  // Also reached with options alone, such as `q7 --json`. The usage is printed as for --help, but
  // the code is 2 because nothing was asked for.
  if (options.positional.empty()) {
    io.out << usage_text() << "\n";
    return 2;
  }
  const std::string& command = options.positional.front();
  // Answered before a target is needed. An action has no row in the table, so `q7 git.status
  // --help` passes on to the dot branch at the end, which does need a connection.
  if (const SubCommand* row = find_sub_command(command); row != nullptr && asks_for_help(options.positional)) {
    io.out << "Usage:\n" << row->synopsis;
    if (!row->more.empty()) io.out << "\n" << row->more;
    return 0;
  }
  // A word these commands do not take is a mistake to say, not to run past: `q7 mcp --port 9` would otherwise
  // serve stdio to an agent that asked for something else.
  if ((command == "mcp" || command == "status") && options.positional.size() > 1) {
    io.err << "q7: `q7 " << command << "` takes no arguments (got `" << options.positional[1] << "`). Try `q7 "
           << command << " --help`.\n";
    return 2;
  }
  if (command == "mcp") {
    // The server is not given these streams, so anything still buffered in this one is written out
    // before it starts.
    io.out.flush();
    return mcp::run_mcp_server(render_area_help);
  }
  if (command == "guide") return run_guide(options, resolve, io);
  if (command == "setup") return run_setup_words(options, io);
  if (command == "settings") return run_settings(options, resolve, io);
  if (command == "session-start") return run_session_start(resolve, io);
  const bool help_alone = command == "help" && options.positional.size() == 1;
  // Printed before the connection is tried, so plain `q7 help` is useful without q7. With --json
  // it is left out, as it would spoil the JSON.
  if (help_alone && !options.json) io.out << usage_text() << "\n";

  auto target = resolve();
  if (!target) {
    if (help_alone && options.json) {
      // The failure is written as JSON on the output stream, so a program that reads it has
      // something to parse; the code is 3 here, while the text form below ends with 0.
      print_json_pretty(io.out, Json{{"connected", false}, {"error", target.error()}});
      return 3;
    }
    if (help_alone) {
      io.out << "\n(The map of actions by area needs a running q7: " << target.error() << ")\n";
      return 0;
    }
    io.err << "q7: " << target.error() << "\n";
    return 3;
  }
  auto connection = control::client_connect(*target, kClientName, env_role());
  if (!connection) return report_rpc_error(io.err, connection.error());

  if (command == "run" || command == "call") {
    if (options.positional.size() < 2) {
      io.err << "q7: run <action> [key=value...]\n";
      return 2;
    }
    return run_action(*connection, options.positional[1],
                      std::vector<std::string>(options.positional.begin() + 2, options.positional.end()), options, io);
  }
  // These names repeat those in sub_commands. A name added only to the table would get a help text
  // but end as an unknown command below.
  if (command == "ls" || command == "list" || command == "actions") return run_actions(*connection, options, io);
  if (command == "show" || command == "describe") {
    if (options.positional.size() < 2) {
      io.err << "q7: describe <action>\n";
      return 2;
    }
    return run_describe(*connection, options, options.positional[1], io);
  }
  if (command == "status") return run_status(*connection, options, io);
  if (command == "help") {
    Json args = Json::object();
    // Without an area the argument is left out, and the answer is the map of all areas.
    if (options.positional.size() >= 2) args["area"] = options.positional[1];
    auto answer = connection->call_action("app.help", std::move(args), options.window, options.timeout);
    if (!answer) return report_rpc_error(io.err, answer.error());
    if (options.json) {
      print_json_pretty(io.out, *answer);
      return 0;
    }
    io.out << render_area_help(*answer) << "\n";
    return answer->is_object() && answer->contains("error") ? 2 : 0;
  }
  // The dot alone tells an action from a mistyped command; whether the action exists is for q7 to
  // say.
  if (command.find('.') != std::string::npos) {
    std::vector<std::string> rest(options.positional.begin() + 1, options.positional.end());
    // Asked for help, an action is described, never run (`q7 run --help` is the usage of `run`).
    if (asks_for_help(rest)) return run_describe(*connection, options, command, io);
    return run_action(*connection, command, rest, options, io);
  }
  // Only reached with a connection. While q7 is closed, the same word has already ended above with
  // 3.
  io.err << "q7: unknown command `" << command << "`. Try `q7 --help`.\n";
  return 2;
}

}  // namespace q7::cli
