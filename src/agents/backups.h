// Writing into other programs' places with a backup first: whole folders (the Claude Code marketplace, a skill
// folder) and agent configuration files. Each write appends the `Item` that removal later undoes.
//
// Backups go to agents_dir/backups (owner-only), named "<agent>-<ms>-<name>" with "-2", "-3"... when taken.
// A file backup keeps the original's permission bits. Threads: the caller's; nothing is locked.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "agents/bundle.h"
#include "agents/manifest.h"

namespace q7::agents {

/// The first free backup path for `name` (leading dots removed; `fallback` when nothing is left).
fs::path backup_path(const fs::path& agents_dir, AgentKind agent, const fs::path& replaced, std::string_view fallback);

/// The parent folders of `target` that do not exist yet, outermost first.
std::vector<std::string> missing_parents(const fs::path& target);

/// Copies a folder tree: folders recursively, files byte for byte with their modes, symbolic links as links
/// with the same target text (never followed). The first failure stops the copy and is its error.
std::expected<void, std::string> copy_folder_tree(const fs::path& source, const fs::path& target);

/// Replaces the folder `target` with `files`; a folder that is not q7's is moved to the backups first.
/// Failures: "cannot back up {path}: {error}", "cannot replace {path}: {error}", "cannot write {path}: {error}".
std::expected<void, std::string> write_folder_with_backup(AgentKind agent, const fs::path& agents_dir,
                                                          const fs::path& target, const std::vector<PluginFile>& files,
                                                          const Manifest& manifest, const InstallRecord* previous,
                                                          std::vector<Item>& items);

/// Backs up the agent's configuration file once, has q7's entry written, records the file item.
/// Answers the entry writer's message.
std::expected<std::string, std::string> connect_config_file(AgentKind agent, const AgentPaths& paths,
                                                            std::string_view exe, const InstallRecord* previous,
                                                            std::vector<Item>& items);

/// The record of a file another program changes on q7's behalf (Claude Code's settings.json): a backup of the
/// file as it is now, or "created" when it is missing. Call before the change, then `finish_file_item` after it.
std::expected<FileItem, std::string> begin_file_item(AgentKind agent, const AgentPaths& paths, const fs::path& file,
                                                     const InstallRecord* previous);
/// Stamps the file's bytes as they are now and appends the item.
void finish_file_item(FileItem item, std::vector<Item>& items);

/// Writes the agent's q7 skill folder (nothing for Claude desktop).
std::expected<void, std::string> install_skill(AgentKind agent, const AgentPaths& paths, const Manifest& manifest,
                                               const InstallRecord* previous, std::vector<Item>& items);

}  // namespace q7::agents
