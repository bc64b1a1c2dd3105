/*
 * Implements the `q7 agent` command, which reports, connects and disconnects AI agents and manages
 * the q7 note in a project folder. agent_cli turns the words into AgentOptions and passes them
 * with the context to one run function, which gets plans or results from the agents code and
 * prints them. Setup and remove select their agents first, then either preview the work or handle
 * the agents one by one, carrying on after a failure. The exit status is 0 for success, 1 for a
 * failed or declined operation, and 2 for unusable arguments or a confirmation that could not be
 * asked for.
 */
#include "cli/agent_cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <istream>
#include <ostream>

#include "agents/agent_setup.h"
#include "agents/codex_config.h"
#include "agents/mcp_entry.h"
#include "agents/repo_block.h"
#include "control/ancestor_env.h"
#include "control/client.h"
#include "control/control_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace q7::cli {
namespace {

constexpr std::string_view kHelp =
    "q7 agent \u2014 connect AI agents to q7 (the same as Settings > Connect agents).\n"
    "\n"
    "Usage:\n"
    "  q7 agent status [--json]                  Which agents are found and connected, and what q7 installed\n"
    "  q7 agent setup [agent|all] [--dry-run] [--yes]\n"
    "                                            Show what will be installed, ask, then install it\n"
    "  q7 agent remove [agent|all] [--dry-run] [--yes]\n"
    "                                            Undo exactly what q7 installed, restoring backups\n"
    "  q7 agent init-repo [folder] [--dry-run] [--remove]\n"
    "                                            Add a 2-line q7 note to the project's AGENTS.md (opt-in)\n"
    "\n"
    "Agents: claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop. Without an agent,\n"
    "setup connects every agent found on this computer (and updates what an older q7 installed),\n"
    "and remove undoes every agent q7 connected. Running setup again is safe: it rewrites the same\n"
    "files and keeps the backups of your own.\n"
    "\n"
    "Agents outside q7 terminals also need Settings \u203a Connect agents \u203a \u201cAllow agents outside q7\u201d,\n"
    "which only the user turns on (`q7 settings open agents` opens that page).";

// The help text and window_road_text spell out this same path themselves, so a renamed setting has
// to be changed in those places too.
constexpr std::string_view kSettingPath = "Settings \u203a Connect agents \u203a \u201cAllow agents outside q7\u201d";

// One set of options serves all the commands. Parsing accepts a flag with any command, and a
// command that does not read it ignores it.
struct AgentOptions {
  bool json = false;
  bool dry_run = false;
  bool yes = false;
  bool remove = false;
  // The first entry is the command itself; the second, if given, is the agent or the folder.
  std::vector<std::string> positional;
};

// `done`: said after connecting; before (a dry run) nothing can be used yet.
std::string outside_note(bool done) {
  // The text states that the setting is off, so callers must check outside_access_from_config
  // before printing it.
  return std::string(done ? "Agents in q7 terminals can use q7 now."
                          : "After setup, agents in q7 terminals can use q7.") +
         " Their sessions outside q7 (other terminal apps, Claude desktop, the "
         "Codex app) also need " +
         std::string(kSettingPath) +
         ", which is off. Only the user turns it on there (`q7 settings open agents` opens that page); the command "
         "line never does.";
}

std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  // Width counts characters, not bytes.
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" counts as one
  // character although it takes two bytes. Text already wider than the column is left whole.
  for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string status_line(const agents::AgentStatus& s) {
  std::string state;
  // The order of the tests matters: the first two need a connection that is also current, so the
  // plain connected test after them can only mean an entry for another q7 copy.
  if (s.connected && s.current && s.via == "plugin") {
    state = "connected (plugin: MCP server, skill, hook)";
  } else if (s.connected && s.current) {
    state = std::string("connected (MCP") + (s.skill ? ", skill" : "") + ")";
  } else if (s.connected) {
    state = "connected to another q7 copy: run `q7 agent setup` again";
  } else if (s.installed) {
    state = "found, not connected";
  } else {
    state = "not found";
  }
  // Being outdated is separate from the state chosen above, so it is appended and a line can read
  // as connected and outdated at once.
  if (s.outdated) {
    state += "; outdated: from " + (s.installed_by ? "q7 " + *s.installed_by : std::string("an older q7")) +
             ", `q7 agent setup " + s.id + "` updates it";
  }
  if (s.managed) state += "  [by q7: `q7 agent remove` undoes it]";
  return pad(s.name, 20) + " " + state + "\n";
}

// Codex starts q7 with a reduced environment: when its entry does not pass the data folder q7 uses here, a
// `q7 mcp` started by Codex looks for another q7.
std::optional<std::string> codex_data_home_note(const agents::AgentPaths& paths) {
  if (!agents::data_home_from_environment()) return std::nullopt;
  auto text = read_file(paths.codex_config);
  if (!text) return std::nullopt;
  auto names = agents::codex_entry_env_vars(*text);
  // The note appears only when an env_vars list was obtained and the name is absent from it. An
  // unreadable config or no list at all gives no note rather than a guess.
  if (!names || std::ranges::find(*names, "XDG_DATA_HOME") != names->end()) return std::nullopt;
  return "Codex: its q7 entry does not pass XDG_DATA_HOME (" + env_value("XDG_DATA_HOME").value_or("") +
         "), so a q7 started by Codex looks for q7 in another data folder. `q7 agent setup codex` updates the entry.";
}

// An entry written by an older q7 passes the terminal's variables by name: Codex's doctor warns of each one
// in any shell outside q7, and q7 no longer needs them.
std::optional<std::string> codex_old_names_note(const agents::AgentPaths& paths) {
  auto text = read_file(paths.codex_config);
  if (!text) return std::nullopt;
  auto names = agents::codex_entry_env_vars(*text);
  // none_of is also true for an empty list, so an entry that passes no variables gets no note.
  if (!names || std::ranges::none_of(*names, [](const std::string& name) { return name.starts_with("Q7_"); })) {
    return std::nullopt;
  }
  return "Codex: its q7 entry lists q7's terminal variables in env_vars (its doctor warns of them outside q7); "
         "`q7 agent setup codex` writes the entry without them.";
}

// How a `q7` started here finds q7's window: what this process was given at its start tells, not the variables
// it may have taken over from an ancestor since.
std::string window_road_text(const agents::AgentPaths& paths) {
  const control::EnvPairs given = control::starting_environment();
  // A missing name and an empty value both come back as "", so the test below treats them alike.
  auto given_value = [&](std::string_view name) -> std::string {
    for (const auto& [key, value] : given) {
      if (key == name) return value;
    }
    return "";
  };
  // Both the socket and the token must be present. Nothing is contacted here: the answer rests on
  // the variables alone.
  if (!given_value("Q7_CONTROL_SOCKET").empty() && !given_value("Q7_CONTROL_TOKEN").empty()) {
    return "q7 window: found through this terminal's own variables (Q7_CONTROL_SOCKET).";
  }
  // Ancestors are searched only if has_q7_link_variables finds nothing in the starting
  // environment. Otherwise the search goes straight on to the endpoint file.
  if (!control::has_q7_link_variables(given)) {
    if (auto ancestor = control::find_ancestor_q7_env(control::ancestor_search_for_this_process())) {
      return "q7 window: found through the variables of " + ancestor->program + " (process " +
             std::to_string(ancestor->pid) + "), which this program runs under.";
    }
  }
  const fs::path endpoint = paths.control_dir / "endpoint.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. The
  // error_code overload keeps a failing check from throwing.
  if (!fs::exists(fs::symlink_status(endpoint, ec))) {
    return "q7 window: none found: q7 is not running (no " + agents::display(endpoint) +
           "). Open q7, or run this in a q7 terminal.";
  }
  if (auto file = control::read_endpoint_file(paths.control_dir)) {
    if (auto stale = control::endpoint_stale_reason(*file)) {
      return "q7 window: none found: " + agents::display(endpoint) + " is stale (" + *stale +
             "), left by a q7 that has ended. Open q7, or run this in a q7 terminal.";
    }
  }
  return "q7 window: found through " + agents::display(endpoint) +
         " (outside q7 terminals: only when Settings \u203a Connect agents \u203a \u201cAllow agents outside q7\u201d "
         "is on).";
}

int run_agent_status(const AgentOptions& options, AgentCliContext& ctx) {
  auto statuses = agents::agent_statuses(ctx.paths, ctx.exe);
  // The JSON form returns before the window text and the notes, so the output holds nothing but
  // the JSON.
  if (options.json) {
    ctx.out << agents::write_agent_status_json(statuses) << "\n";
    return 0;
  }
  bool any_connected = false;
  for (const auto& s : statuses) {
    ctx.out << status_line(s);
    any_connected = any_connected || s.connected;
  }
  ctx.out << "\n" << window_road_text(ctx.paths) << "\n";
  if (auto note = codex_data_home_note(ctx.paths)) ctx.out << "\n" << *note << "\n";
  if (auto note = codex_old_names_note(ctx.paths)) ctx.out << "\n" << *note << "\n";
  // Any value other than kAllowed counts as off. With no connected agent the reminder would have
  // no one to apply to, so it is left out.
  if (any_connected && agents::outside_access_from_config(ctx.paths) != agents::OutsideAccess::kAllowed) {
    ctx.out << "\n" << outside_note(true) << "\n";
  }
  return 0;
}

std::optional<std::string> second_word(const AgentOptions& options) {
  // With no second word the choice is left to select_agents; "all" is passed on like any other
  // word.
  if (options.positional.size() < 2) return std::nullopt;
  return options.positional[1];
}

void show_plan(const agents::AgentPlan& plan, std::ostream& out) {
  // A blocked plan shows only its reason, without steps or restart advice. The snippet that the
  // reason may mention is printed by the caller.
  if (plan.blocker) {
    out << plan.name << "\n  cannot connect: " << *plan.blocker << "\n";
    return;
  }
  // Any mode besides "update" and "again" is shown as a first connection, so a new mode needs a
  // branch of its own here.
  std::string mode = plan.mode == "update"  ? "update"
                     : plan.mode == "again" ? "already up to date (the same files again)"
                                            : "connect (not connected yet)";
  out << plan.name << ": " << mode << "\n";
  if (plan.mode == "update" && !plan.notes.empty()) out << "  " << plan.notes.front() << "\n";
  for (const agents::PlanStep& step : plan.steps) {
    // Two spaces, six for the action and two more put the target in column ten, in line with the
    // "then:" text and the indented description. A longer action is not cut and shifts its own
    // line.
    out << "  " << pad(step.action, 6) << "  " << step.target << "\n          " << step.what << "\n";
  }
  out << "  then:   " << plan.restart << "\n";
}

// When `text` points at "the snippet below": that snippet and where it goes (the entry to add, or to find and
// take out, by hand).
void show_snippet_it_names(AgentCliContext& ctx, agents::AgentKind agent, const std::string& text, std::ostream& out) {
  // The match is on these exact words, so an error or blocker text must keep them. If it is
  // reworded, the snippet silently stops appearing.
  if (text.find("the snippet below") == std::string::npos) return;
  agents::SetupInstructions manual = setup_instructions(agent, ctx.exe);
  out << manual.note << "\n\n" << manual.snippet;
  if (!manual.snippet.ends_with('\n')) out << "\n";
}

// The error and its snippet go to the same stream, which keeps the instructions next to the
// message that refers to them, even when normal output is redirected.
void report_agent_failure(AgentCliContext& ctx, agents::AgentKind agent, std::string_view name,
                          const std::string& error) {
  ctx.err << "q7: " << name << ": " << error << "\n";
  show_snippet_it_names(ctx, agent, error, ctx.err);
}

int run_setup(const AgentOptions& options, AgentCliContext& ctx) {
  auto selected = agents::select_agents(ctx.paths, ctx.exe, second_word(options), true);
  if (!selected) {
    ctx.err << "q7: " << selected.error() << "\n";
    return 2;
  }
  if (selected->empty()) {
    ctx.out << "Nothing to connect: every agent found on this computer is connected and up to date (`q7 agent "
               "status`).\n";
    return 0;
  }
  // The code below pairs plans[i] with (*selected)[i], so the plans must come back one per agent
  // and in the same order as the selection.
  auto plans = agents::plans_for_agents(*selected, ctx.paths, ctx.exe);
  // JSON output exists only for the dry run. With --json alone, setup carries on with the normal
  // text and the question.
  if (options.json && options.dry_run) {
    ctx.out << agents::write_agent_plans_json(plans) << "\n";
    return 0;
  }
  for (const auto& plan : plans) show_plan(plan, ctx.out);
  // The agents' files follow $HOME; q7's own records follow the data folder the running q7 uses.
  ctx.out << "Agent files: under " << ctx.paths.home.string()
          << ". q7's records (install manifest, backups): " << ctx.paths.agents_dir.string()
          << ". Nothing else is changed.\n";
  // Read once, before anything is connected, and used by both the dry run and the closing note.
  const bool outside_off = agents::outside_access_from_config(ctx.paths) != agents::OutsideAccess::kAllowed;
  if (options.dry_run) {
    // A plan that says "the snippet below" shows it, as the real run would.
    for (size_t i = 0; i < plans.size(); ++i) {
      if (plans[i].blocker) show_snippet_it_names(ctx, (*selected)[i], *plans[i].blocker, ctx.out);
    }
    if (outside_off) ctx.out << outside_note(false) << "\n";
    return 0;
  }
  if (!options.yes) {
    // Without a terminal no one can answer, so setup stops instead of reading piped input as
    // consent.
    if (!ctx.stdin_is_terminal) {
      ctx.err << "q7: nothing changed. Run again with --yes to connect (or in a terminal, to be asked).\n";
      return 2;
    }
    // The flush puts the question on screen before the read blocks.
    ctx.out << "Connect? [y/N] " << std::flush;
    std::string answer;
    // End of input counts as an empty answer and so as no. The answer is trimmed and lowercased,
    // so " YES " is accepted, while anything but "y" or "yes" declines.
    if (!std::getline(ctx.in, answer)) answer.clear();
    answer = ascii_lower(trim_ascii_space(answer));
    if (answer != "y" && answer != "yes") {
      ctx.out << "Nothing changed.\n";
      return 1;
    }
  }
  bool failed = false;
  for (size_t i = 0; i < plans.size(); ++i) {
    const agents::AgentPlan& plan = plans[i];
    if (plan.blocker) {
      // A file q7 would refuse to edit: the refusal and the snippet it points at, as a failed write says them.
      if (plan.blocker->find("the snippet below") != std::string::npos) {
        report_agent_failure(ctx, (*selected)[i], plan.name, *plan.blocker);
      }
      failed = true;
      continue;
    }
    auto outcome = agents::connect_agent((*selected)[i], ctx.paths, ctx.exe);
    if (!outcome) {
      report_agent_failure(ctx, (*selected)[i], plan.name, outcome.error());
      failed = true;
      // Agents connected earlier in the loop stay connected, and the remaining ones are still
      // tried; the failure only shows in the exit status.
      continue;
    }
    ctx.out << plan.name << ": " << outcome->message << "\n  " << outcome->restart << "\n";
    if (outcome->link) ctx.out << "  Open: " << *outcome->link << "\n";
  }
  // The note says that agents can use q7 now, so it is held back if even one of them failed.
  if (!failed && outside_off) ctx.out << outside_note(true) << "\n";
  return failed ? 1 : 0;
}

int run_remove(const AgentOptions& options, AgentCliContext& ctx) {
  auto selected = agents::select_agents(ctx.paths, ctx.exe, second_word(options), false);
  if (!selected) {
    ctx.err << "q7: " << selected.error() << "\n";
    return 2;
  }
  if (selected->empty()) {
    ctx.out << "q7 has not connected any agent.\n";
    return 0;
  }
  if (options.dry_run) {
    // If read_manifest yields nothing, an empty manifest stands in and the preview still covers
    // each selected agent.
    agents::Manifest manifest = read_manifest(ctx.paths).value_or(agents::Manifest{});
    bool refused = false;
    for (agents::AgentKind agent : *selected) {
      auto steps = plan_agent_removal(manifest.agents, agent);
      // An agent without a step plan is not a refusal: it gets one line of its own and leaves the
      // exit status alone.
      if (!steps) {
        ctx.out << agents::agent_name(agent) << ": would remove its q7 MCP entry (connected by an older q7)\n";
        continue;
      }
      // The real run checks every step first and removes nothing when it refuses one: show that here too.
      std::vector<std::optional<std::string>> refusals;
      // Each step is checked, even after a refusal, so that the list below can name all the
      // refused ones. refusals[i] belongs to (*steps)[i], and the two must stay the same length.
      for (const auto& step : *steps) refusals.push_back(removal_step_refusal(agent, ctx.paths, step));
      auto first = std::ranges::find_if(refusals, [](const auto& r) { return r.has_value(); });
      if (first == refusals.end()) {
        ctx.out << agents::agent_name(agent) << ": would undo, in this order\n";
      } else {
        ctx.out << agents::agent_name(agent)
                << ": would remove nothing; the install manifest asks for steps q7 refuses\n";
      }
      // A refused plan runs none of its steps: only the refused ones are listed, so nothing reads as done.
      for (size_t i = 0; i < steps->size(); ++i) {
        if (first == refusals.end()) {
          ctx.out << "  " << removal_step_text((*steps)[i]) << "\n";
        } else if (refusals[i]) {
          ctx.out << "  refused: " << removal_step_text((*steps)[i]) << "\n";
        }
      }
      if (first != refusals.end()) {
        // first is an iterator to an optional, hence the two dereferences; the search above stops
        // only at one that holds a value. The first refusal alone is given as the error.
        report_agent_failure(ctx, agent, agents::agent_name(agent), **first);
        refused = true;
      }
    }
    // A preview with a refusal exits with 1, so a script can notice the problem without removing
    // anything.
    return refused ? 1 : 0;
  }
  bool failed = false;
  for (agents::AgentKind agent : *selected) {
    auto removed = agents::remove_agent_setup(agent, ctx.paths);
    if (removed) {
      ctx.out << *removed << "\n";
    } else {
      report_agent_failure(ctx, agent, agents::agent_name(agent), removed.error());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

int run_init_repo(const AgentOptions& options, AgentCliContext& ctx) {
  // A folder given on the command line is taken as it is, with no search for a repository root;
  // that search runs only when the folder is left out, starting from ctx.cwd.
  fs::path folder =
      options.positional.size() >= 2 ? fs::path(options.positional[1]) : agents::repo_root_or_folder(fs::path(ctx.cwd));
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted. A path that does not exist and
  // one that is a plain file get the same message.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ctx.err << "q7: " << folder.string() << " is not a folder\n";
    return 2;
  }
  auto result = agents::init_repo_block(folder, options.remove, options.dry_run);
  if (!result) {
    ctx.err << "q7: " << result.error() << "\n";
    return 1;
  }
  ctx.out << *result << "\n";
  return 0;
}

}  // namespace

int agent_cli(const std::vector<std::string>& words, AgentCliContext& ctx) {
  AgentOptions options;
  // Words are handled from left to right, and help or an unknown option ends the parsing at once,
  // so the earlier of the two decides the result. Flags may stand before or after the command.
  for (const std::string& word : words) {
    if (word == "--json") {
      options.json = true;
    } else if (word == "--dry-run" || word == "-n") {
      options.dry_run = true;
    } else if (word == "--yes" || word == "-y") {
      options.yes = true;
    } else if (word == "--remove") {
      options.remove = true;
    } else if (word == "--help" || word == "-h" || (options.positional.empty() && word == "help")) {
      ctx.out << kHelp << "\n";
      return 0;
    } else if (word.starts_with("-")) {
      ctx.err << "q7: unknown option " << word << ". See `q7 agent --help`.\n";
      return 2;
    } else {
      options.positional.push_back(word);
    }
  }
  // Leaving out the command prints the same help as --help but exits with 2, so a script sees it
  // as a usage error.
  if (options.positional.empty()) {
    ctx.out << kHelp << "\n";
    return 2;
  }
  const std::string& command = options.positional.front();
  if (command == "status") return run_agent_status(options, ctx);
  if (command == "setup") return run_setup(options, ctx);
  if (command == "remove" || command == "uninstall") return run_remove(options, ctx);
  if (command == "init-repo") return run_init_repo(options, ctx);
  ctx.err << "q7: unknown command `agent " << command << "`. See `q7 agent --help`.\n";
  return 2;
}

}  // namespace q7::cli
