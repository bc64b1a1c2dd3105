// A handed MCP session's control requests inside the endpoint's process, on any bytes: each input is one request
// line ({"method", "params"}, or `actions.list` when it is not one) run through the in-process connection to a
// host whose every answer waits on its executor first, so that the dispatch resumes after the line's own stack
// frame is gone. Never a crash; every request gets a result or an error.
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/host_internal.h"
#include "control/mcp_handoff.h"
#include "control/tokens.h"
#include "util/json.h"

namespace {

using namespace q7;
using namespace q7::control;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Suspends once before every answer, as a window's answer or a blocking-pool read does.
class DeferringHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams params) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Json{{"actions", Json::array()}, {"prefix", params.prefix.value_or("")}};
  }
  asio::awaitable<RpcResult> call_action(ControlCaller, CallParams params, std::chrono::milliseconds) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Json{{"action", params.action}, {"args", std::move(params.args)}};
  }
  std::string actions_version_text() override { return "1:1:main"; }
};

ControlConnection& connection() {
  static ControlConnection kept = [] {
    auto tokens = std::make_shared<TokenMap>();
    tokens->register_token(kToken, ControlTokenEntry{std::nullopt, std::nullopt, true});
    auto endpoint = std::make_shared<LocalEndpoint>(LocalEndpoint{std::make_shared<DeferringHost>(), tokens});
    auto made = local_connect(endpoint, kToken, "fuzz", std::nullopt);
    if (!made) __builtin_trap();
    return std::move(*made);
  }();
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Json request = Json::parse(line, nullptr, false);
  std::string method = "actions.list";
  Json params;
  if (request.is_object()) {
    if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = request.find("params"); it != request.end()) params = *it;
  }
  auto answer = connection().request(method, std::move(params), std::chrono::seconds(5));
  if (answer) (void)to_compact(*answer);
  return 0;
}
