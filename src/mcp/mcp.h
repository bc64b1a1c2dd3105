// The MCP server behind `q7 mcp`: JSON-RPC 2.0 on standard input and output, one message a line, for one agent
// program. It keeps no application state: a request that needs the running q7 relays to the control endpoint
// (control/client.h) over a connection the session keeps between requests, one per request under way.
//
//   int code = q7::mcp::run_mcp_server(q7::cli::render_area_help);   // returns at end of input, always 0
//
// Also here: the agent guide and the agent-facing advice after a failed control call, which the command-line
// client shares.
//
// Threads: `run_mcp_server` reads on the calling thread and runs every request but `initialize` and `ping` on a
// thread of its own: an idle one of the few it keeps, else a new one, at most 16 at once. The input is read all
// the while: notifications and pings are acted on at once, and a request past the 16 is answered at once with a
// "busy" error (-32000) under its id. The other functions are pure and may run on any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/mcp_handoff.h"
#include "control/protocol.h"
#include "util/json.h"

namespace q7::mcp {

/// Renders the answer of the application action `app.help` as Markdown (the map of areas or one area's help).
using HelpRenderer = std::function<std::string(const Json&)>;

/// Serves the MCP session on file descriptors 0 and 1 until end of input (or a read error, or a line that is
/// not UTF-8), waits for the requests still running, and answers the exit code: always 0. The environment
/// (Q7_ROLE, Q7_MCP_TOOLS, the control endpoint) is read at start and per connection.
/// First hands both to the running q7 when its endpoint takes sessions (control/mcp_handoff.h) and waits for them
/// back; relays after that, or from the start when q7 does not take them. A relayed session is offered again
/// whenever a q7 writes its endpoint.json (it came up, or came back), at a line boundary with no request under way.
/// The relay stays for Q7_MCP_RELAY=1, an input that is neither a pipe nor a socket (a terminal), and a q7 that
/// refuses (it serves kMaxHandedSessions already), until the next endpoint.json.
int run_mcp_server(HelpRenderer render_area_help);
/// Serves a session handed to this process's endpoint, on a thread of its own; for ControlHooks.
void start_handed_mcp_session(control::HandedMcpSession session, HelpRenderer render_area_help);

/// The reference text for agents, ending with one line feed.
std::string_view agent_guide();
/// The guide, two line feeds, then the rendered map; or, given the failure text, the guide and the line
/// "(The map of actions by area needs the running q7: <why>)\n".
std::string guide_with_area_map(const std::expected<std::string, std::string>& map_or_failure);

/// Who reads a hint: an MCP agent (tool names such as `q7_status`) or a command line (`q7 status`).
enum class HintAudience { kMcp, kCommandLine };
/// What happened, in a few words, for an error's code ("invalid arguments", "timed out"...). Never fails.
std::string error_kind_text(const control::RpcError& error);
/// The one next step after an error, or none when no rule applies. Never fails.
std::optional<std::string> next_step_hint(const control::RpcError& error, HintAudience audience);

}  // namespace q7::mcp
