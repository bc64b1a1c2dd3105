// Settings sections as people and agents name them ("default-apps", "agents") mapped to the section ids the
// interface knows ("defaultApps", "agentControl"), which the settings schema lists. Shared by the command line and
// the settings links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// The section ids, in the interface's order.
const std::vector<std::string_view>& settings_section_ids();

/// Drops every "-" and "_", lowers the rest; "agent", "agents" and "connectagents" give "agentControl",
/// otherwise the id whose lowered form equals it; none for anything else.
std::optional<std::string> settings_section_id(std::string_view text);

}  // namespace q7
