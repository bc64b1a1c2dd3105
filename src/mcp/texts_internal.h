// The fixed texts of the MCP server (texts.cc).
#pragma once

#include <string_view>

namespace q7::mcp {

extern const std::string_view kInstructions;
extern const std::string_view kOrchestratorInstructions;
extern const std::string_view kAgentGuide;
extern const std::string_view kDebugPageBody;
extern const std::string_view kReviewPrBody;
extern const std::string_view kSummarizeBoardBody;
extern const std::string_view kFixTerminalBody;
extern const std::string_view kTourBody;
extern const std::string_view kWebAppBody;

}  // namespace q7::mcp
