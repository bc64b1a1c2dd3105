// q7's two-line note in a repository's AGENTS.md: added on request, taken out again; nothing else is edited.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace q7::agents {

inline constexpr std::string_view kRepoMarkerLine =
    "<!-- q7 (added by `q7 agent init-repo`; delete these 2 lines to undo) -->";
inline constexpr std::string_view kRepoInstructionLine =
    "If `$Q7_CLI` is set, this repo is open in q7, the user's IDE: run `q7 help` to use its terminals, built-in "
    "browser, boards and git.";

/// Adds (or with `remove` takes out) the block in root/AGENTS.md; a dry run only says what it would do.
/// Answers the message for the user, or "cannot read|write|remove {path}: {error}".
std::expected<std::string, std::string> init_repo_block(const std::filesystem::path& root, bool remove, bool dry_run);

/// The nearest folder from `folder` upwards that holds a `.git` entry; `folder` itself when none does.
std::filesystem::path repo_root_or_folder(const std::filesystem::path& folder);

}  // namespace q7::agents
