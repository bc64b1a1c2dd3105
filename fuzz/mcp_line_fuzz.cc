// The MCP session's line reader on any bytes, with batches allowed and refused: never a crash; an immediate reply
// is a JSON-RPC error whose `id`, when it has one, a request may have, and every message of a line or a batch
// carries an `id` a request may have.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/mcp_internal.h"

namespace {

void check_reply(const q7::Json& reply) {
  if (!reply.contains("error")) __builtin_trap();
  if (reply.contains("id") && !q7::control::is_valid_request_id(reply.at("id"))) __builtin_trap();
  (void)q7::to_compact(reply);
}

void check_message(const q7::mcp::McpMessage& message) {
  if (!q7::control::is_valid_request_id(message.id)) __builtin_trap();
  (void)q7::mcp::request_key(message.id);
  (void)q7::to_compact(message.params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  for (bool batches : {false, true}) {
    q7::mcp::McpLine read = q7::mcp::read_mcp_line(line, batches);
    if (const auto* reply = std::get_if<q7::Json>(&read)) {
      check_reply(*reply);
    } else if (const auto* message = std::get_if<q7::mcp::McpMessage>(&read)) {
      check_message(*message);
    } else if (const auto* batch = std::get_if<q7::mcp::McpBatch>(&read)) {
      if (!batches) __builtin_trap();
      for (const auto& each : batch->messages) check_message(each);
      for (const auto& each : batch->replies) check_reply(each);
    }
  }
  return 0;
}
