// Typed tools called before any `tools/list`: 8 `q7 mcp` clients together make 200 calls of the typed tool
// `app_info` each, once without listing the tools first (/listed:0) and once after a `tools/list` (/listed:1),
// in alternating rounds in one benchmark. The endpoint plays the window page: a call is answered after 5 ms and
// the action list (400 actions with schemas) after 20 ms, about what the page takes with 8 clients at once.
// Counters: calls per second of each side, their ratio (after listing / without), and the listings per client
// and round. Run: build/bench/mcp_typed_call_bench.
#include <benchmark/benchmark.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/host_internal.h"
#include "control/mcp_handoff.h"
#include "control/server.h"
#include "control/tokens.h"
#include "mcp/mcp.h"
#include "mcp_listener.h"
#include "piped_child.h"

namespace {

using namespace q7::control;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kClients = 8;
constexpr int kCalls = 200;

q7::Json action_list() {
  q7::Json actions = q7::Json::array();
  for (int i = 0; i < 400; ++i) {
    q7::Json properties = q7::Json::object();
    for (const char* name : {"path", "tab", "window", "limit", "text"})
      properties[name] = q7::Json{{"type", "string"}, {"description", "The argument's description, a line long."}};
    actions.push_back(q7::Json{{"id", "area" + std::to_string(i % 20) + ".action" + std::to_string(i)},
                               {"title", "An action"},
                               {"description", "What the action does, in a sentence or two of plain words."},
                               {"tool", i % 3 == 0},
                               {"params", q7::Json{{"type", "object"}, {"properties", std::move(properties)}}}});
  }
  actions.push_back(q7::Json{{"id", "app.info"}, {"title", "About q7"}, {"tool", true}, {"readOnly", true}});
  return actions;
}

class ListingHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override {
    asio::steady_timer page(co_await asio::this_coro::executor, 20ms);
    co_await page.async_wait(asio::use_awaitable);
    ++listings;
    co_return q7::Json{{"actions", actions_}};
  }
  asio::awaitable<RpcResult> call_action(ControlCaller, CallParams, std::chrono::milliseconds) override {
    asio::steady_timer page(co_await asio::this_coro::executor, 5ms);
    co_await page.async_wait(asio::use_awaitable);
    co_return q7::Json{{"version", "1.0"}};
  }
  std::string actions_version_text() override { return "0:0:0"; }
  static inline std::atomic<int> listings{0};

 private:
  const q7::Json actions_ = action_list();
};

uint16_t control_port() {
  static std::unique_ptr<ControlListener> listener = listen_with_mcp_handoff(std::make_shared<ListingHost>(), kToken);
  return listener->port();
}

std::vector<std::string> mcp_env() {
  auto env = q7::bench::environment_without([](std::string_view entry) { return entry.starts_with("Q7_"); });
  env.push_back("Q7_CONTROL_SOCKET=tcp:127.0.0.1:" + std::to_string(control_port()));
  env.push_back(std::string("Q7_CONTROL_TOKEN=") + kToken);
  return env;
}

std::string q7_program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "q7").string();
}

// One client: `q7 mcp` initialized, and listed when asked.
std::unique_ptr<q7::bench::PipedChild> ready_client(bool listed) {
  auto child = std::make_unique<q7::bench::PipedChild>(std::vector<std::string>{q7_program(), "mcp"}, mcp_env());
  child->write_all(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                   "\n");
  if (!child->read_line()) return nullptr;
  if (listed) {
    child->write_all(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})"
                     "\n");
    if (!child->read_line()) return nullptr;
  }
  return child;
}

// Seconds for every client's calls, made together; negative when a client failed.
double timed_round(bool listed) {
  std::vector<std::unique_ptr<q7::bench::PipedChild>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ready_client(listed));
    if (!clients.back()) return -1;
  }
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&client, &failed] {
      for (int call = 1; call <= kCalls; ++call) {
        client->write_all(R"({"jsonrpc":"2.0","id":)" + std::to_string(call) +
                          R"(,"method":"tools/call","params":{"name":"app_info","arguments":{}}})"
                          "\n");
        auto line = client->read_line();
        if (!line || line->find("\"isError\":false") == std::string::npos) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& client : clients) client->stop(false);
  return failed ? -1 : seconds;
}

void BM_TypedCallsBeforeAndAfterListing(benchmark::State& state) {
  double without = 0, after = 0;
  for (auto _ : state) {
    const double unlisted = timed_round(false);
    const double listed = timed_round(true);
    if (unlisted < 0 || listed < 0) return state.SkipWithError("a q7 mcp client failed (build q7 first)");
    without += unlisted;
    after += listed;
  }
  const double calls = static_cast<double>(kClients) * kCalls * static_cast<double>(state.iterations());
  state.counters["without_list_calls_per_s"] = calls / without;
  state.counters["after_list_calls_per_s"] = calls / after;
  state.counters["ratio"] = without / after;
  // Listings the endpoint answered per client and round: 1 without tools/list, 1 (the tools/list) after it.
  state.counters["listings_per_client"] =
      ListingHost::listings.load() / (2.0 * kClients * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TypedCallsBeforeAndAfterListing)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
