// The MCP session's line reader on any bytes: never a crash; an immediate reply is a JSON-RPC error with `id`
// null, and a message carries an `id` a request may have.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/mcp_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  q7::mcp::McpLine read = q7::mcp::read_mcp_line(line);
  if (const auto* reply = std::get_if<q7::Json>(&read)) {
    if (!reply->contains("error") || !(*reply)["id"].is_null()) __builtin_trap();
    (void)q7::to_compact(*reply);
  } else if (const auto* message = std::get_if<q7::mcp::McpMessage>(&read)) {
    if (!q7::control::is_valid_request_id(message->id)) __builtin_trap();
    (void)q7::mcp::request_key(message->id);
    (void)q7::to_compact(message->params);
  }
  return 0;
}
