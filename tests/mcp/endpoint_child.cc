// A control endpoint in a process of its own that takes MCP sessions, for the tests of `q7 mcp` outliving the
// process serving it. Usage: mcp_endpoint_child <control folder>. Its window "main" is played here: `slow.*`
// calls are held (printing "held"), others answered with their args and the caller's label. Prints "ready" once
// serving, then runs until killed.
#include <cstdio>
#include <thread>

#include "cli/cli_output.h"
#include "control/control.h"
#include "control/fake_windows.h"
#include "mcp/mcp.h"

int main(int argc, char** argv) {
  using namespace q7;
  if (argc != 2) return 2;
  control::ControlHooks hooks;
  hooks.serve_mcp_session = [](control::HandedMcpSession session) {
    mcp::start_handed_mcp_session(std::move(session), cli::render_area_help);
  };
  auto live = control::test::start_live_endpoint(argv[1], std::move(hooks));
  if (!live) {
    std::fprintf(stderr, "mcp_endpoint_child: %s\n", live.error().c_str());
    return 1;
  }
  auto table = control::control_commands(live->state);
  if (!control::test::run_command(table, live->windows, "control_attach", Json::object(), "main")) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    auto sent = live->windows->take("control:call", std::chrono::milliseconds(50));
    if (!sent) continue;
    const Json& call = sent->payload;
    if (call["action"].get<std::string>().starts_with("slow.")) {
      std::printf("held\n");
      std::fflush(stdout);
      continue;
    }
    Json answer{{"ok", true}, {"callId", call["callId"]}};
    answer["result"] = Json{{"args", call["args"]}, {"caller", call["caller"]["label"]}};
    (void)control::test::run_command(table, live->windows, "control_reply", Json{{"reply", answer}}, "main");
  }
}
