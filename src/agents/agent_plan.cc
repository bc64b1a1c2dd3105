#include <sys/stat.h>

#include <algorithm>

#include "agents/agent_setup.h"
#include "agents/bundle.h"
#include "agents/codex_config.h"
#include "agents/mcp_entry.h"
#include "core/app_dirs.h"
#include "util/files.h"

namespace q7::agents {
namespace {

std::string_view mcp_write_text(AgentKind agent) {
  switch (agent) {
    case AgentKind::kCodex:
      return "adds [mcp_servers.q7]: the q7 MCP server for the Codex CLI and app";
    case AgentKind::kOpenCode:
      return "adds mcp.q7: the q7 MCP server";
    case AgentKind::kVsCode:
      return "adds servers.q7: the q7 MCP server";
    default:
      return "adds mcpServers.q7: the q7 MCP server";
  }
}

// Whether the setup would replace a q7 entry of the user's own in Codex's file (one q7 did not add).
bool replaces_own_codex_entry(const AgentPaths& paths, bool has_record) {
  if (has_record) return false;
  auto text = read_file(paths.codex_config);
  if (!text) return false;
  auto entry = codex_entry_command(*text);
  return entry ? entry->has_value() : scan_codex_command(*text).has_value();
}

PlanStep mcp_write_step(AgentKind agent, const AgentPaths& paths, bool has_record) {
  const fs::path& config = paths.config_for(agent);
  std::string what(mcp_write_text(agent));
  if (agent == AgentKind::kCodex && replaces_own_codex_entry(paths, has_record)) {
    what =
        "replaces the [mcp_servers.q7] entry there with the q7 MCP server for the Codex CLI and app: q7 sets its "
        "command, args and env_vars; every other member stays as you wrote it (env, enabled, disabled_tools, "
        "startup_timeout_sec, tools, …), and Remove puts the entry back as it was";
    auto text = read_file(paths.codex_config);
    if (text && codex_entry_disabled(*text)) what += "; it stays turned off (enabled = false) until you turn it on";
  }
  if (!path_exists(config)) {
    what += " (new file)";
  } else if (!lexists(side_copy_path(config))) {
    // The side copy outlives Remove: the plan names it.
    what += " (backup kept; a copy of the file as it is now stays at " + display(side_copy_path(config)) + ")";
  } else {
    what += " (backup kept)";
  }
  return {"write", display(config), what};
}

void add_skill_step(AgentPlan& plan, const AgentPaths& paths, AgentKind agent,
                    const std::map<std::string, InstallRecord>& agents) {
  if (auto step = skill_plan_step(paths, agent, agents)) plan.steps.push_back(std::move(*step));
}

}  // namespace

PlanStep outside_access_step() {
  return {"write", "Settings \u203a Connect agents \u203a \u201cAllow agents outside q7\u201d",
          "turns it on, so the agent can reach q7 from sessions outside q7 terminals too"};
}

std::optional<PlanStep> skill_plan_step(const AgentPaths& paths, AgentKind agent,
                                        const std::map<std::string, InstallRecord>& agents) {
  auto folder = skill_folder(agent, paths);
  if (!folder) return std::nullopt;
  std::string path = display(*folder);
  bool recorded = false;
  for (const auto& [id, record] : agents) {
    for (const Item& item : record.items) {
      if (const auto* dir = std::get_if<DirItem>(&item); dir != nullptr && dir->path == path) recorded = true;
    }
  }
  std::string what = "the q7 skill: when and how to use q7";
  if (path_exists(*folder) && !recorded) what += " (replaces the folder there; backup kept)";
  return PlanStep{"create", display(*folder / "SKILL.md"), what};
}

std::optional<std::vector<std::string>> claude_entry_restore_command(const fs::path& config) {
  auto bytes = read_file(config);
  if (!bytes) return std::nullopt;
  auto parsed = parse_ordered_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const OrderedJson& root = *parsed;
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find("q7");
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  // The whole entry goes back (its env, type and any other member), not just the command line.
  return std::vector<std::string>{"claude", "mcp", "add-json", "--scope", "user", "q7", to_compact(*entry)};
}

std::expected<void, std::string> check_json_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return {};
  if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return {};
  if (auto problem = json_parse_problem(*bytes)) return std::unexpected(*problem);
  return {};
}

AgentPlan build_agent_plan(AgentKind agent, const AgentPaths& paths, std::string_view exe) {
  Manifest manifest = read_manifest(paths).value_or(Manifest{});
  AgentPlan plan;
  plan.agent = agent_id(agent);
  plan.name = agent_name(agent);
  plan.restart = agent_restart_text(agent);
  plan.backups = display(backups_dir(paths));
  std::vector<std::string> agent_notes;
  auto record = manifest.agents.find(plan.agent);
  const bool has_record = record != manifest.agents.end();

  switch (agent) {
    case AgentKind::kClaudeCode:
      if (find_agent_program(paths, "claude")) {
        fs::path market = marketplace_dir(paths);
        plan.steps.push_back({"create", display(market),
                              "the q7 plugin: the q7 MCP server, the q7 skill, and a SessionStart hook that prints a "
                              "few lines only inside q7"});
        plan.steps.push_back({"run", "claude plugin marketplace add " + shell_quote(display(market)),
                              "registers q7's local plugin folder with Claude Code"});
        plan.steps.push_back(
            {"run", "claude plugin install q7@q7", "installs the plugin for all your projects (user scope)"});
        if (!has_record && claude_entry_restore_command(paths.claude_code_config)) {
          plan.steps.push_back(
              {"run", "claude mcp remove --scope user q7", "replaces the older q7 MCP entry (Remove puts it back)"});
        }
        agent_notes.push_back("If this Claude Code has no plugins, q7 runs `claude mcp add --scope user q7 -- " +
                              shell_quote(exe) + " mcp` and copies the skill to " +
                              display(paths.claude_dir / "skills" / "q7") + " instead.");
      } else if (!path_exists(paths.claude_code_config)) {
        plan.blocker = "Claude Code was not found on this computer. Install it, or copy the setup command.";
      } else {
        plan.steps.push_back(mcp_write_step(agent, paths, has_record));
        add_skill_step(plan, paths, agent, manifest.agents);
        agent_notes.push_back(
            "The `claude` command was not found on the PATH, so q7 edits Claude Code's config file directly.");
      }
      break;
    case AgentKind::kCursor:
    case AgentKind::kVsCode:
      if (check_json_file(paths.config_for(agent))) {
        plan.steps.push_back(mcp_write_step(agent, paths, has_record));
      } else {
        plan.steps.push_back({"open", install_link(agent, exe).value_or(""),
                              std::string(agent_name(agent)) + " asks you to install the q7 MCP server (" +
                                  display(paths.config_for(agent)) + " cannot be edited safely)"});
      }
      add_skill_step(plan, paths, agent, manifest.agents);
      break;
    case AgentKind::kClaudeDesktop:
      plan.steps.push_back(mcp_write_step(agent, paths, has_record));
      break;
    default:
      plan.steps.push_back(mcp_write_step(agent, paths, has_record));
      add_skill_step(plan, paths, agent, manifest.agents);
      break;
  }

  bool same_bundle = has_record && record->second.bundle == bundle_stamp();
  if (!has_record) {
    plan.mode = "connect";
  } else if (agent == AgentKind::kClaudeDesktop || same_bundle) {
    plan.mode = "again";
    plan.notes.push_back("Already up to date: running it again rewrites the same files (backups unchanged).");
  } else {
    plan.mode = "update";
    std::string from = record->second.version.empty() ? "an older q7" : "q7 " + record->second.version;
    plan.notes.push_back("Updates what " + from + " installed to q7 " + std::string(kAppVersion) +
                         ": the same steps again. The backups of your own files stay, so Remove still puts them back.");
  }
  if (!plan.blocker) {
    // The plan says only what the setup will do: a configuration file it would refuse to edit stops it here.
    const std::string config = display(paths.config_for(agent));
    const bool writes_config = std::any_of(plan.steps.begin(), plan.steps.end(), [&](const PlanStep& step) {
      return step.action == "write" && step.target == config;
    });
    if (writes_config) plan.blocker = mcp_entry_refusal(agent, paths, exe);
  }
  if (plan.blocker) plan.steps.clear();
  for (auto& note : agent_notes) plan.notes.push_back(std::move(note));
  plan.notes.push_back(
      "Nothing else is changed: no instruction files (CLAUDE.md, AGENTS.md), no project files. Remove undoes exactly "
      "these steps (a copy named above stays).");
  return plan;
}

std::vector<AgentPlan> plans_for_agents(const std::vector<AgentKind>& agents, const AgentPaths& paths,
                                        std::string_view exe) {
  std::vector<AgentPlan> plans;
  for (AgentKind agent : agents) plans.push_back(build_agent_plan(agent, paths, exe));
  return plans;
}

std::string write_agent_plans_json(const std::vector<AgentPlan>& plans) {
  OrderedJson out = OrderedJson::array();
  for (const AgentPlan& plan : plans) {
    OrderedJson entry = OrderedJson::object();
    entry["agent"] = plan.agent;
    entry["name"] = plan.name;
    entry["mode"] = plan.mode;
    OrderedJson steps = OrderedJson::array();
    for (const PlanStep& step : plan.steps) {
      OrderedJson s = OrderedJson::object();
      s["action"] = step.action;
      s["target"] = step.target;
      s["what"] = step.what;
      steps.push_back(std::move(s));
    }
    entry["steps"] = std::move(steps);
    put_fields(entry, "notes", plan.notes, "restart", plan.restart, "backups", plan.backups, "blocker",
               plan.blocker ? OrderedJson(*plan.blocker) : OrderedJson(nullptr));
    out.push_back(std::move(entry));
  }
  return to_pretty(out);
}

}  // namespace q7::agents
