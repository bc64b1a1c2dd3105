// The MCP benchmarks' endpoint: a control listener on loopback over a host of the benchmark's own, which takes
// `q7 mcp` sessions handed to it and serves them in this process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "control/host_internal.h"
#include "control/mcp_handoff.h"
#include "control/server.h"
#include "control/tokens.h"
#include "mcp/mcp.h"

/// Listens with `host`, admitting `token`; handed MCP sessions are served here.
inline std::unique_ptr<q7::control::ControlListener> listen_with_mcp_handoff(
    std::shared_ptr<q7::control::ControlHost> host, const std::string& token) {
  using namespace q7::control;
  auto tokens = std::make_shared<TokenMap>();
  tokens->register_token(token, {.external = true});
  auto listening = std::move(*listen_control(std::move(host), tokens));
  auto serving = listening->serve_mcp_sessions(
      mcp_handoff_parent(std::filesystem::temp_directory_path()), [](HandedMcpSession session) {
        q7::mcp::start_handed_mcp_session(std::move(session), [](const q7::Json&) { return std::string(); });
      });
  if (!serving) std::fprintf(stderr, "no MCP hand-off: %s\n", serving.error().c_str());
  return listening;
}
