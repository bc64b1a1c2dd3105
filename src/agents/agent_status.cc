#include <sys/stat.h>

#include "agents/agent_setup.h"
#include "agents/bundle.h"
#include "util/files.h"

namespace q7::agents {
namespace {

std::optional<Json> read_json(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool claude_plugin_enabled(const AgentPaths& paths) {
  if (auto settings = read_json(paths.claude_dir / "settings.json"); settings && settings->is_object()) {
    auto enabled = settings->find("enabledPlugins");
    if (enabled != settings->end() && enabled->is_object()) {
      auto member = enabled->find("q7@q7");
      if (member != enabled->end() && member->is_boolean()) return member->get<bool>();
    }
  }
  auto installed = read_json(paths.claude_dir / "plugins" / "installed_plugins.json");
  if (!installed || !installed->is_object()) return false;
  auto plugins = installed->find("plugins");
  return plugins != installed->end() && plugins->is_object() && plugins->contains("q7@q7");
}

}  // namespace

std::vector<AgentStatus> agent_statuses(const AgentPaths& paths, std::string_view exe) {
  Manifest manifest = read_manifest(paths).value_or(Manifest{});
  std::vector<AgentStatus> statuses;
  for (AgentKind agent : kAllAgents) {
    AgentStatus status = probe_agent(agent, paths, exe);
    if (auto record = manifest.agents.find(status.id); record != manifest.agents.end()) {
      status.managed = true;
      if (!record->second.version.empty()) status.installed_by = record->second.version;
      status.outdated = agent != AgentKind::kClaudeDesktop && record->second.bundle != bundle_stamp();
    }
    if (agent == AgentKind::kClaudeCode && claude_plugin_enabled(paths)) {
      fs::path plugin = plugin_folder(paths.agents_dir);
      status.connected = true;
      status.via = "plugin";
      auto mcp = read_json(plugin / ".mcp.json");
      const Json* command = nullptr;
      if (mcp && mcp->is_object()) {
        const Json& root = *mcp;
        if (root.contains("mcpServers") && root["mcpServers"].is_object() && root["mcpServers"].contains("q7") &&
            root["mcpServers"]["q7"].is_object() && root["mcpServers"]["q7"].contains("command")) {
          command = &root["mcpServers"]["q7"]["command"];
        }
      }
      status.current = command != nullptr && command->is_string() && command->get<std::string>() == exe;
      status.hook = path_exists(plugin / "hooks" / "session-start.sh");
      status.skill = path_exists(plugin / "skills" / "q7" / "SKILL.md");
    }
    // The skill folder is shared by five programs: it counts only for a program q7 is connected to.
    if (!status.skill && status.connected) {
      if (auto folder = skill_folder(agent, paths)) status.skill = path_exists(*folder / "SKILL.md");
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

std::string write_agent_status_json(const std::vector<AgentStatus>& statuses) {
  OrderedJson out = OrderedJson::array();
  for (const AgentStatus& s : statuses) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "id", s.id, "name", s.name, "installed", s.installed, "connected", s.connected, "current",
               s.current, "configPath", s.config_path, "snippet", s.snippet, "snippetHint", s.snippet_hint, "program",
               value_or_null(s.program), "managed", s.managed, "skill", s.skill, "hook", s.hook, "via", s.via,
               "installedBy", value_or_null(s.installed_by), "outdated", s.outdated);
    out.push_back(std::move(entry));
  }
  return to_pretty(out);
}

OutsideAccess outside_access_from_config(const AgentPaths& paths) {
  auto bytes = read_file(paths.control_dir / "config.json");
  if (!bytes) return bytes.error().code == ErrorCode::kNotFound ? OutsideAccess::kNotAllowed : OutsideAccess::kUnknown;
  auto parsed = parse_json(*bytes);
  if (!parsed) return OutsideAccess::kUnknown;
  if (parsed->is_object()) {
    auto external = parsed->find("external");
    if (external != parsed->end() && external->is_boolean()) {
      return external->get<bool>() ? OutsideAccess::kAllowed : OutsideAccess::kNotAllowed;
    }
  }
  return OutsideAccess::kNotAllowed;
}

std::expected<std::vector<AgentKind>, std::string> select_agents(const AgentPaths& paths, std::string_view exe,
                                                                 const std::optional<std::string>& word,
                                                                 bool for_setup) {
  if (word && *word != "all") {
    if (auto agent = parse_agent_name(*word)) return std::vector<AgentKind>{*agent};
    return std::unexpected("unknown agent `" + *word +
                           "` (claude-code, codex, opencode, gemini, cursor, vscode, claude-desktop)");
  }
  std::vector<AgentKind> selected;
  std::vector<AgentStatus> statuses = agent_statuses(paths, exe);
  for (size_t i = 0; i < statuses.size(); ++i) {
    const AgentStatus& s = statuses[i];
    bool pick = for_setup ? s.installed && (s.outdated || !s.managed || !s.connected || !s.current) : s.managed;
    if (pick) selected.push_back(kAllAgents[i]);
  }
  return selected;
}

}  // namespace q7::agents
