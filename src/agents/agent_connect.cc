#include "agents/agent_setup.h"
#include "agents/backups.h"
#include "agents/bundle.h"
#include "agents/mcp_entry.h"
#include "core/app_dirs.h"
#include "util/text.h"

namespace q7::agents {
namespace {

using Outcome = std::expected<std::string, std::string>;

struct BranchResult {
  Outcome message;
  std::string via = "mcp";
  std::optional<std::string> link;
};

const std::vector<std::string> kMarketplaceRemove = {"claude", "plugin", "marketplace", "remove", "q7"};
const std::vector<std::string> kPluginInstall = {"claude", "plugin", "install", "q7@q7"};
const std::vector<std::string> kPluginUninstall = {"claude", "plugin", "uninstall", "q7@q7"};
const std::vector<std::string> kMcpRemove = {"claude", "mcp", "remove", "--scope", "user", "q7"};

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  std::string lowered = ascii_lower(text);
  for (std::string_view word : words) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

Outcome run_recorded_command(const AgentPaths& paths, const std::vector<std::string>& run,
                             const std::vector<std::string>& undo, std::vector<Item>& items) {
  auto output = run_agent_command(paths, run);
  if (output) items.push_back(CommandItem{run, undo});
  return output;
}

void undo_commands_of_run(const AgentPaths& paths, std::vector<Item>& items) {
  std::vector<std::string> ignored;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (const auto* command = std::get_if<CommandItem>(&*it)) run_undo_quietly(paths, command->undo, ignored);
  }
  std::erase_if(items, [](const Item& item) { return std::holds_alternative<CommandItem>(item); });
}

BranchResult connect_claude_code(const AgentPaths& paths, std::string_view exe, const Manifest& manifest,
                                 const InstallRecord* previous, std::vector<Item>& items) {
  if (!find_agent_program(paths, "claude")) {
    auto message = connect_config_file(AgentKind::kClaudeCode, paths, exe, previous, items);
    if (!message) return {message};
    if (auto skill = install_skill(AgentKind::kClaudeCode, paths, manifest, previous, items); !skill) {
      return {std::unexpected(skill.error())};
    }
    return {message};
  }
  if (previous != nullptr) {
    std::vector<std::string> ignored;
    for (auto it = previous->items.rbegin(); it != previous->items.rend(); ++it) {
      if (const auto* command = std::get_if<CommandItem>(&*it)) run_undo_quietly(paths, command->undo, ignored);
    }
  }
  auto takeover = claude_entry_restore_command(paths.claude_code_config);
  // The plugin commands write Claude Code's settings.json: removal puts it back as it was.
  auto settings = begin_file_item(AgentKind::kClaudeCode, paths, claude_settings_file(paths), previous);
  if (!settings) return {std::unexpected(settings.error())};
  struct SettingsRecord {
    std::optional<FileItem> item;
    std::vector<Item>& items;
    ~SettingsRecord() {
      if (item) finish_file_item(std::move(*item), items);
    }
  } settings_record{std::move(*settings), items};
  fs::path market = marketplace_dir(paths);
  if (auto written = write_folder_with_backup(AgentKind::kClaudeCode, paths.agents_dir, market, build_plugin_files(exe),
                                              manifest, previous, items);
      !written) {
    return {std::unexpected(written.error())};
  }
  std::optional<std::string> plugin_error;
  std::vector<std::string> add_market = {"claude", "plugin", "marketplace", "add", display(market)};
  if (auto added = run_recorded_command(paths, add_market, kMarketplaceRemove, items); !added) {
    if (contains_any(added.error(), {"already"})) {
      items.push_back(CommandItem{add_market, kMarketplaceRemove});
    } else {
      plugin_error = added.error();
    }
  }
  if (!plugin_error) {
    if (auto installed = run_recorded_command(paths, kPluginInstall, kPluginUninstall, items); !installed) {
      plugin_error = installed.error();
    }
  }
  if (!plugin_error) {
    if (takeover) (void)run_recorded_command(paths, kMcpRemove, *takeover, items);
    return {"Connected: Claude Code has the q7 plugin (MCP server, skill, SessionStart hook) in every project.",
            "plugin"};
  }
  // No plugin support: fall back to a user-scope MCP server and the skill folder.
  undo_commands_of_run(paths, items);
  std::error_code ignored_ec;
  fs::remove_all(market, ignored_ec);
  std::string market_path = display(market);
  std::erase_if(items, [&](const Item& item) {
    const auto* dir = std::get_if<DirItem>(&item);
    return dir != nullptr && dir->path == market_path;
  });
  if (takeover) {
    if (run_agent_command(paths, kMcpRemove)) items.push_back(CommandItem{kMcpRemove, *takeover});
  }
  std::vector<std::string> add = {"claude", "mcp", "add", "--scope", "user", "q7", "--", std::string(exe), "mcp"};
  if (auto added = run_recorded_command(paths, add, kMcpRemove, items); !added) {
    return {std::unexpected(added.error() + " (the plugin install failed too: " + *plugin_error + ")")};
  }
  if (auto skill = install_skill(AgentKind::kClaudeCode, paths, manifest, previous, items); !skill) {
    return {std::unexpected(skill.error())};
  }
  return {"Connected: Claude Code can use q7 (MCP server and skill; this Claude Code has no plugins, so no hook)."};
}

BranchResult connect_common(AgentKind agent, const AgentPaths& paths, std::string_view exe, const Manifest& manifest,
                            const InstallRecord* previous, std::vector<Item>& items) {
  auto message = connect_config_file(agent, paths, exe, previous, items);
  if (!message) return {message};
  if (auto skill = install_skill(agent, paths, manifest, previous, items); !skill)
    return {std::unexpected(skill.error())};
  return {message};
}

BranchResult connect_editor(AgentKind agent, const AgentPaths& paths, std::string_view exe, const Manifest& manifest,
                            const InstallRecord* previous, std::vector<Item>& items) {
  if (check_json_file(paths.config_for(agent))) return connect_common(agent, paths, exe, manifest, previous, items);
  if (auto skill = install_skill(agent, paths, manifest, previous, items); !skill)
    return {std::unexpected(skill.error())};
  return {"Skill installed. Open the link to let " + std::string(agent_name(agent)) + " install the q7 MCP server.",
          "mcp", install_link(agent, exe)};
}

}  // namespace

void run_undo_quietly(const AgentPaths& paths, const std::vector<std::string>& command,
                      std::vector<std::string>& notes) {
  if (command.empty()) return;
  auto ran = run_agent_command(paths, command);
  if (ran) return;
  if (contains_any(ran.error(), {"not found", "not installed", "no mcp server", "does not exist", "already"})) return;
  notes.push_back(ran.error());
}

std::expected<SetupOutcome, std::string> connect_agent(AgentKind agent, const AgentPaths& paths, std::string_view exe) {
  AgentPlan plan = build_agent_plan(agent, paths, exe);
  if (plan.blocker) return std::unexpected(*plan.blocker);
  auto read = read_manifest(paths);
  if (!read) return std::unexpected(read.error());
  Manifest manifest = std::move(*read);
  const bool first = manifest.agents.empty();
  const std::string id(agent_id(agent));
  std::optional<InstallRecord> old;
  if (auto it = manifest.agents.find(id); it != manifest.agents.end()) old = it->second;
  const InstallRecord* previous = old ? &*old : nullptr;
  std::vector<Item> items;

  BranchResult result;
  switch (agent) {
    case AgentKind::kClaudeCode:
      result = connect_claude_code(paths, exe, manifest, previous, items);
      break;
    case AgentKind::kCursor:
    case AgentKind::kVsCode:
      result = connect_editor(agent, paths, exe, manifest, previous, items);
      break;
    case AgentKind::kClaudeDesktop: {
      result.message = connect_config_file(agent, paths, exe, previous, items);
      break;
    }
    default:
      result = connect_common(agent, paths, exe, manifest, previous, items);
      break;
  }

  // Pieces of the old record this run did not touch stay recorded, so removal still finds them.
  if (old) {
    for (const Item& item : old->items) {
      const std::string* path = nullptr;
      if (const auto* file = std::get_if<FileItem>(&item)) path = &file->path;
      if (const auto* dir = std::get_if<DirItem>(&item)) path = &dir->path;
      if (path == nullptr) continue;
      bool touched = std::any_of(items.begin(), items.end(), [&](const Item& mine) {
        if (mine.index() != item.index()) return false;
        if (const auto* file = std::get_if<FileItem>(&mine)) return file->path == *path;
        return std::get<DirItem>(mine).path == *path;
      });
      if (!touched) items.insert(items.begin(), item);
    }
  }

  if (!result.message && items.empty()) return std::unexpected(result.message.error());
  if (!items.empty()) {
    InstallRecord record;
    record.at = now_millis();
    record.exe = std::string(exe);
    record.items = std::move(items);
    if (result.message) {
      record.via = result.via;
      record.bundle = bundle_stamp();
      record.version = std::string(kAppVersion);
    } else {
      record.via = "mcp";
      record.bundle = old ? old->bundle : std::string();
      record.version = old ? old->version : std::string();
    }
    manifest.version = 1;
    manifest.agents[id] = std::move(record);
    if (auto written = write_manifest(manifest, paths.agents_dir); !written) return std::unexpected(written.error());
  }
  if (!result.message) return std::unexpected(result.message.error());

  SetupOutcome outcome;
  outcome.message = std::move(*result.message);
  if (old && agent != AgentKind::kClaudeDesktop && old->bundle != bundle_stamp()) {
    replace_all(outcome.message, "Connected:", "Updated:");
  }
  outcome.restart = agent_restart_text(agent);
  outcome.link = std::move(result.link);
  outcome.agent = id;
  outcome.first = first;
  return outcome;
}

}  // namespace q7::agents
