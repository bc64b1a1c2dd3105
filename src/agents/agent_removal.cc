#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agents/agent_setup.h"
#include "agents/backups.h"
#include "agents/json_splice.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace q7::agents {
namespace {

size_t depth(const std::string& path) {
  size_t count = 0;
  for (const auto& part : fs::path(path)) {
    if (!part.empty() && part != "/") ++count;
  }
  return count;
}

// True when `path` names something strictly inside `folder`, with no ".." anywhere.
bool strictly_inside(const std::string& path, const fs::path& folder) {
  fs::path p(path);
  if (!p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  std::string base = display(folder);
  if (!base.ends_with('/')) base += '/';
  return path.size() > base.size() && path.starts_with(base);
}

bool is_known_undo(AgentKind agent, const std::vector<std::string>& command) {
  if (agent != AgentKind::kClaudeCode) return false;
  using V = std::vector<std::string>;
  if (command == V{"claude", "plugin", "marketplace", "remove", "q7"}) return true;
  if (command == V{"claude", "plugin", "uninstall", "q7@q7"}) return true;
  if (command == V{"claude", "mcp", "remove", "--scope", "user", "q7"}) return true;
  // Puts back the user's earlier q7 entry: `claude mcp add-json --scope user q7 <entry>`, the entry one JSON
  // object (records of older versions: `claude mcp add --scope user q7 -- <command> [args...]`).
  V whole = {"claude", "mcp", "add-json", "--scope", "user", "q7"};
  if (command.size() == whole.size() + 1 && std::equal(whole.begin(), whole.end(), command.begin())) {
    auto entry = parse_json(command.back());
    return entry && entry->is_object();
  }
  V prefix = {"claude", "mcp", "add", "--scope", "user", "q7", "--"};
  return command.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), command.begin());
}

// Takes out the members Claude Code's plugin commands leave empty (`enabledPlugins`, `extraKnownMarketplaces`)
// unless the file had them before q7 (its backup shows); a file that held nothing else and did not exist before
// goes.
void tidy_claude_settings(const std::string& path, const std::optional<std::string>& backup) {
  auto bytes = read_file(path);
  if (!bytes) return;
  auto settings = parse_ordered_json(*bytes);
  if (!settings || !settings->is_object()) return;
  std::optional<OrderedJson> before;
  if (backup) {
    if (auto old = read_file(*backup)) {
      if (auto parsed = parse_ordered_json(*old); parsed && parsed->is_object()) before = std::move(*parsed);
    }
  }
  // The tables go from the text itself: every other byte of the user's file stays as they wrote it.
  std::string text = *bytes;
  bool changed = false;
  for (const char* key : {"enabledPlugins", "extraKnownMarketplaces"}) {
    auto it = settings->find(key);
    if (it == settings->end() || !it->is_object() || !it->empty()) continue;
    if (before && before->contains(key)) continue;
    auto cut = cut_json_root_member(text, key);
    if (!cut) return;
    text = std::move(*cut);
    settings->erase(key);
    changed = true;
  }
  if (!changed) return;
  if (settings->empty() && !backup) {
    ::unlink(path.c_str());
    return;
  }
  (void)write_file_through(path, text);
}

// `claude plugin uninstall` lists the plugin in `declinedPlugins` of Claude Code's own file (so that it is not
// offered again): q7's name goes unless the user's file had it before, the list too when q7's uninstall made it,
// and when nothing else changed meanwhile the file gets its bytes of before back.
void forget_declined_plugin(const fs::path& path, const std::optional<std::string>& before) {
  constexpr const char* kKey = "declinedPlugins";
  auto bytes = read_file(path);
  if (!bytes) return;
  auto now = parse_ordered_json(*bytes);
  if (!now || !now->is_object()) return;
  auto list = now->find(kKey);
  if (list == now->end() || !list->is_array()) return;
  std::optional<OrderedJson> old;
  if (before) {
    if (auto parsed = parse_ordered_json(*before); parsed && parsed->is_object()) old = std::move(*parsed);
  }
  const OrderedJson* old_list = old && old->contains(kKey) ? &(*old)[kKey] : nullptr;
  const OrderedJson mine = "q7@q7";
  if (old_list != nullptr && old_list->is_array() && std::ranges::find(*old_list, mine) != old_list->end()) return;
  if (std::ranges::find(*list, mine) == list->end()) return;
  std::erase(list->get_ref<OrderedJson::array_t&>(), mine);
  if (list->empty() && old_list == nullptr) now->erase(kKey);
  if (old && *now == *old) {
    (void)write_file_through(path, *before);
    return;
  }
  // Claude Code writes the file with two-space indentation and no final line feed.
  (void)write_file_through(path, to_pretty(*now));
}

// Claude Code keeps a copy of an uninstalled plugin in its cache and marks each version ".orphaned_at" for a later
// clean-up of its own; the copies of q7's plugin go at once when every version there carries that mark.
void drop_orphaned_plugin_cache(const AgentPaths& paths) {
  const fs::path cache = paths.claude_dir / "plugins" / "cache" / "q7";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(cache, ec))) return;
  bool all_orphaned = true;
  bool any = false;
  for (const auto& plugin : fs::directory_iterator(cache, ec)) {
    for (const auto& version : fs::directory_iterator(plugin.path(), ec)) {
      any = true;
      all_orphaned = all_orphaned && lexists(version.path() / ".orphaned_at");
    }
  }
  if (!ec && any && all_orphaned) fs::remove_all(cache, ec);
}

// "\nkept: <side copy> ..." when an entry write left one next to the file, else nothing.
std::string kept_side_copy_text(const fs::path& config) {
  fs::path side = side_copy_path(config);
  if (!lexists(side)) return "";
  return "\nkept: " + display(side) +
         " (the file as it was before q7 first changed it; delete it when you no longer "
         "need it)";
}

}  // namespace

std::optional<std::vector<RemovalStep>> plan_agent_removal(std::map<std::string, InstallRecord>& agents,
                                                           AgentKind agent) {
  auto found = agents.find(std::string(agent_id(agent)));
  if (found == agents.end()) return std::nullopt;
  InstallRecord record = std::move(found->second);
  agents.erase(found);
  std::vector<RemovalStep> steps;
  for (auto it = record.items.rbegin(); it != record.items.rend(); ++it) {
    if (const auto* command = std::get_if<CommandItem>(&*it); command != nullptr && !command->undo.empty()) {
      steps.push_back(RunUndo{command->undo});
    }
  }
  std::vector<std::string> created;
  for (auto it = record.items.rbegin(); it != record.items.rend(); ++it) {
    if (const auto* dir = std::get_if<DirItem>(&*it)) {
      auto holders = dir_item_holders(agents, agent_id(agent), dir->path);
      if (!holders.empty()) {
        for (Item& other : agents[holders.front()].items) {
          auto* shared = std::get_if<DirItem>(&other);
          if (shared == nullptr || shared->path != dir->path) continue;
          if (!shared->backup) shared->backup = dir->backup;
          shared->dirs.insert(shared->dirs.end(), dir->dirs.begin(), dir->dirs.end());
        }
        steps.push_back(KeepSharedFolder{dir->path, holders.front()});
      } else {
        steps.push_back(RemoveFolder{dir->path, dir->backup});
        if (!dir->backup) created.insert(created.end(), dir->dirs.begin(), dir->dirs.end());
      }
    } else if (const auto* file = std::get_if<FileItem>(&*it)) {
      auto bytes = read_file(file->path);
      bool present = bytes.has_value() || lexists(file->path);
      bool unchanged = bytes && sha256_hex(*bytes) == file->sha;
      if (unchanged && file->backup) {
        steps.push_back(RestoreFile{file->path, *file->backup});
      } else if (unchanged || !present) {
        if (!file->backup || unchanged) {
          if (file->created && present) steps.push_back(DeleteFile{file->path});
          created.insert(created.end(), file->dirs.begin(), file->dirs.end());
        }
      } else {
        steps.push_back(KeepChangedFile{file->path, file->backup});
      }
    }
  }
  if (!created.empty()) {
    std::stable_sort(created.begin(), created.end(),
                     [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    created.erase(std::unique(created.begin(), created.end()), created.end());
    steps.push_back(RemoveCreatedFolders{std::move(created)});
  }
  return steps;
}

std::optional<std::string> removal_step_refusal(AgentKind agent, const AgentPaths& paths, const RemovalStep& step) {
  const std::string config = display(paths.config_for(agent));
  std::vector<std::string> files = {config};
  std::vector<std::string> folders;
  if (auto skill = skill_folder(agent, paths)) folders.push_back(display(*skill));
  if (agent == AgentKind::kClaudeCode) {
    folders.push_back(display(marketplace_dir(paths)));
    files.push_back(display(claude_settings_file(paths)));
  }
  std::vector<std::string> targets = folders;
  targets.insert(targets.end(), files.begin(), files.end());
  auto is_file = [&](const std::string& path) { return std::find(files.begin(), files.end(), path) != files.end(); };
  const fs::path backups = backups_dir(paths);
  const std::string name(agent_name(agent));

  auto refuse = [&](const std::string& what) -> std::optional<std::string> {
    return "the install manifest names " + what + ", which is not one of " + name +
           "'s setup locations; q7 removed nothing (check " + display(manifest_path(paths)) + ")";
  };
  auto backup_ok = [&](const std::optional<std::string>& backup) {
    return !backup || strictly_inside(*backup, backups);
  };
  auto is_folder = [&](const std::string& path) {
    return std::find(folders.begin(), folders.end(), path) != folders.end();
  };
  auto above_target = [&](const std::string& folder) {
    if (depth(folder) < 2) return false;
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& t) { return strictly_inside(t, folder); });
  };

  if (const auto* undo = std::get_if<RunUndo>(&step)) {
    if (!is_known_undo(agent, undo->command)) return refuse("the command `" + join_texts(undo->command, " ") + "`");
  } else if (const auto* restore = std::get_if<RestoreFile>(&step)) {
    if (!is_file(restore->path)) return refuse(restore->path);
    if (!backup_ok(restore->backup)) return refuse(restore->backup);
  } else if (const auto* del = std::get_if<DeleteFile>(&step)) {
    if (!is_file(del->path)) return refuse(del->path);
  } else if (const auto* keep = std::get_if<KeepChangedFile>(&step)) {
    if (!is_file(keep->path)) return refuse(keep->path);
    if (!backup_ok(keep->backup)) return refuse(*keep->backup);
  } else if (const auto* folder = std::get_if<RemoveFolder>(&step)) {
    if (!is_folder(folder->path)) return refuse(folder->path);
    if (!backup_ok(folder->backup)) return refuse(*folder->backup);
  } else if (const auto* created = std::get_if<RemoveCreatedFolders>(&step)) {
    for (const auto& dir : created->folders) {
      if (!above_target(dir)) return refuse(dir);
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> check_removal_steps(AgentKind agent, const AgentPaths& paths,
                                                     const std::vector<RemovalStep>& steps) {
  for (const RemovalStep& step : steps) {
    if (auto refusal = removal_step_refusal(agent, paths, step)) return std::unexpected(*refusal);
  }
  return {};
}

std::string removal_step_text(const RemovalStep& step) {
  if (const auto* undo = std::get_if<RunUndo>(&step)) return "run " + join_texts(undo->command, " ");
  if (const auto* restore = std::get_if<RestoreFile>(&step)) {
    return "restore " + restore->path + " from " + restore->backup;
  }
  if (const auto* del = std::get_if<DeleteFile>(&step)) return "delete " + del->path + " (q7 created it)";
  if (const auto* keep = std::get_if<KeepChangedFile>(&step)) {
    if (keep->backup) {
      return "remove q7's entry from " + keep->path + " (changed since q7 connected it; the original stays at " +
             *keep->backup + ")";
    }
    return "remove q7's entry from " + keep->path;
  }
  if (const auto* shared = std::get_if<KeepSharedFolder>(&step)) {
    std::string other = agent_display_name(shared->other);
    return "keep " + shared->path + ": " + other + " still uses it (removing " + other + " puts back what was there)";
  }
  if (const auto* folder = std::get_if<RemoveFolder>(&step)) {
    if (folder->backup) return "put back " + folder->path + " as it was before q7 (from " + *folder->backup + ")";
    return "delete " + folder->path + " (q7 created it)";
  }
  return "delete the folders q7 created, if empty: " + join_texts(std::get<RemoveCreatedFolders>(step).folders, ", ");
}

namespace {

// The agent's own undo commands run before anything else is touched. When one fails, the removal stops there:
// the plugin and its marketplace folder stay, and so does q7's record of them, so that a second removal tries
// again (an undo whose work is already done answers "not installed" and passes). The error says what is left.
std::expected<void, std::string> run_undo_commands(AgentKind agent, const AgentPaths& paths,
                                                   const std::vector<RemovalStep>& steps) {
  std::vector<std::string> done;
  for (const RemovalStep& step : steps) {
    const auto* undo = std::get_if<RunUndo>(&step);
    if (undo == nullptr) continue;
    std::vector<std::string> failures;
    run_undo_quietly(paths, undo->command, failures);
    if (failures.empty()) {
      done.push_back("`" + join_texts(undo->command, " ") + "`");
      continue;
    }
    const std::string name(agent_name(agent));
    // Commands that ran before the failing one did their work: say so, and what is left.
    const std::string removed = done.empty() ? "\nNothing was removed: " + name + " still has what q7 installed"
                                             : "\nRemoved so far: what " + join_texts(done, " and ") +
                                                   " undid. Left: the rest of what q7 " + "installed in " + name +
                                                   ", its files and settings as they were";
    return std::unexpected("cannot undo what q7 installed in " + name + ": `" + join_texts(undo->command, " ") +
                           "` failed: " + failures.front() + removed +
                           ", and q7 keeps its record of it. Run `q7 agent remove " + std::string(agent_id(agent)) +
                           "` again once that command works.");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> remove_agent_setup(AgentKind agent, const AgentPaths& paths) {
  auto read = read_manifest(paths);
  if (!read) return std::unexpected(read.error());
  Manifest manifest = std::move(*read);
  auto steps = plan_agent_removal(manifest.agents, agent);
  if (!steps) {
    auto removed = remove_mcp_entry(agent, paths);
    if (!removed) return removed;
    if (manifest.agents.empty()) {
      // Empty folders of q7's own that a refused setup of an older q7 left behind go too.
      ::rmdir(backups_dir(paths).c_str());
      ::rmdir(paths.agents_dir.c_str());
    }
    return *removed + kept_side_copy_text(paths.config_for(agent));
  }
  if (auto checked = check_removal_steps(agent, paths, *steps); !checked) return std::unexpected(checked.error());

  const std::string config = display(paths.config_for(agent));
  std::vector<std::string> notes;
  bool put_back = false;
  std::optional<std::string> claude_state_before;
  if (agent == AgentKind::kClaudeCode) {
    if (auto bytes = read_file(paths.claude_code_config)) claude_state_before = std::move(*bytes);
  }
  if (auto undone = run_undo_commands(agent, paths, *steps); !undone) return std::unexpected(undone.error());
  for (const RemovalStep& step : *steps) {
    if (std::holds_alternative<RunUndo>(step)) {
      continue;  // run above, before anything was touched
    } else if (const auto* restore = std::get_if<RestoreFile>(&step)) {
      auto bytes = read_file(restore->backup);
      if (!bytes)
        return std::unexpected("cannot read the backup " + restore->backup + ": " + error_words(bytes.error()));
      if (auto written = write_file_through(restore->path, *bytes); !written) {
        return std::unexpected("cannot restore " + restore->path + ": " + written.error());
      }
      ::unlink(restore->backup.c_str());
      put_back = true;
    } else if (const auto* del = std::get_if<DeleteFile>(&step)) {
      ::unlink(del->path.c_str());
    } else if (const auto* keep = std::get_if<KeepChangedFile>(&step); keep != nullptr && keep->path != config) {
      // Claude Code's settings, changed since: only the empty tables its plugin commands left go.
      tidy_claude_settings(keep->path, keep->backup);
      if (keep->backup) ::unlink(keep->backup->c_str());
    } else if (const auto* keep = std::get_if<KeepChangedFile>(&step)) {
      auto removed = remove_mcp_entry(agent, paths);
      if (!removed) return std::unexpected(removed.error());
      if (keep->backup) {
        notes.push_back(keep->path +
                        " changed after q7 connected it, so only q7's entry was removed; the original is "
                        "kept at " +
                        *keep->backup);
      }
    } else if (const auto* folder = std::get_if<RemoveFolder>(&step)) {
      std::error_code ec;
      if (lexists(folder->path)) {
        fs::remove_all(folder->path, ec);
        if (ec) return std::unexpected("cannot remove " + folder->path + ": " + system_message(ec.value()));
      }
      if (folder->backup) {
        if (auto copied = copy_folder_tree(*folder->backup, folder->path); !copied) {
          return std::unexpected("cannot restore " + folder->path + ": " + copied.error());
        }
        fs::remove_all(*folder->backup, ec);
        put_back = true;
      }
    } else if (const auto* created = std::get_if<RemoveCreatedFolders>(&step)) {
      for (const auto& dir : created->folders) ::rmdir(dir.c_str());
    }
  }
  if (agent == AgentKind::kClaudeCode) {
    drop_orphaned_plugin_cache(paths);
    forget_declined_plugin(paths.claude_code_config, claude_state_before);
  }
  if (manifest.agents.empty()) {
    // Nothing left to undo: the manifest goes, and q7's agent folder with it when empty.
    ::unlink(manifest_path(paths).c_str());
    ::rmdir(backups_dir(paths).c_str());
    ::rmdir(paths.agents_dir.c_str());
  } else if (auto written = write_manifest(manifest, paths.agents_dir); !written) {
    return std::unexpected(written.error());
  }
  std::string name(agent_name(agent));
  std::string message = put_back
                            ? "Removed: " + name + " no longer has what q7 installed; what was there before is back."
                            : "Removed: " + name + " no longer has what q7 installed.";
  for (const auto& note : notes) message += "\n" + note;
  return message + kept_side_copy_text(paths.config_for(agent));
}

}  // namespace q7::agents
