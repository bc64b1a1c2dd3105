// The control server's line reader and the readers of the params it hands on, on any bytes. Never a crash; every
// answer is a JSON-RPC error whose `id` is one a request may carry; every request's `id` is too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/protocol.h"

using namespace q7::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = read_request_line(line);
  if (!request) {
    const q7::Json& answer = request.error();
    if (!answer.contains("error") || !is_valid_request_id(answer["id"])) __builtin_trap();
    (void)q7::to_compact(answer);
    return 0;
  }
  if (!is_valid_request_id(request->id)) __builtin_trap();
  (void)read_hello(request->params);
  (void)read_list_params(request->params);
  if (auto call = read_call_params(request->params)) (void)call_time_limit(call->timeout_ms, call->args);
  if (request->params.is_object()) {
    if (auto rpc = read_rpc_error(request->params)) (void)rpc_error_json(*rpc);
    (void)read_control_answer(request->params);
  }
  (void)q7::to_compact(result_response_json(request->id, request->params));
  return 0;
}
