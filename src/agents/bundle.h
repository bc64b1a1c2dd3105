// The files q7 installs into agent programs: the q7 skill, and the Claude Code plugin in q7's local plugin
// marketplace (MCP server entry, skill and SessionStart hook), stamped with a version that changes exactly
// when the skill or hook texts change. Nothing here touches the disk. Threads: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace q7::agents {

/// Twelve hex digits of SHA-256 over the skill and hook texts; stored as `bundle` in install records.
const std::string& bundle_stamp();
/// "1.1.3+" followed by the stamp.
const std::string& plugin_version();

/// The installed SKILL.md: the skill text with the marker line after its front matter.
std::string skill_file_text();

/// The installed hook script: the template with "# q7 <version>" after its first line.
std::string session_start_script();

struct PluginFile {
  std::string relative_path;
  std::string content;
  unsigned mode = 0644;
};

/// The six files of the marketplace, in order, with `exe` as the MCP server's command.
std::vector<PluginFile> build_plugin_files(std::string_view exe);

/// The maker's web address written into plugin.json.
inline constexpr std::string_view kHomepage = "https://q7.vellumcore.dev";

}  // namespace q7::agents
