// Sessions served inside the endpoint's process (control/mcp_handoff.h): `q7 mcp` hands its input and output to
// the endpoint when it can, waits for them back, and relays from there on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "control/control_dir.h"
#include "control/mcp_handoff.h"
#include "control/tokens.h"
#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "util/files.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/process.h"

namespace q7::mcp {
namespace {

// The link to `q7 mcp`: records from any thread, one at a time.
class RelayLink {
 public:
  explicit RelayLink(UniqueFd fd) : fd_(std::move(fd)) {}
  void tell(std::string_view record) {
    MutexLock lock(mutex_);
    while (fd_ && !record.empty()) {
      ssize_t n = ::send(fd_.get(), record.data(), record.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      record.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    MutexLock lock(mutex_);
    fd_.reset();
  }

 private:
  Mutex mutex_;
  UniqueFd fd_ Q7_GUARDED_BY(mutex_);
};

// Watches a served session for its agent's going while no thread may be reading (every one waits on a call):
// once `q7 mcp` is gone (the link hangs up), or the agent has closed both its input and its output, nobody is
// left to answer, and the session ends now instead of when its calls would.
class HangUpWatch {
 public:
  HangUpWatch(int link, int input, int output, std::shared_ptr<ServerState> state) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      log("q7 control: an MCP session is not watched for its agent's going: {}", system_message(errno));
      return;
    }
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    try {
      thread_ = std::thread([this, link, input, output, state = std::move(state)] {
        if (agent_gone(link, input, output)) end_session_at_hang_up(*state);
      });
    } catch (const std::system_error& error) {
      log("q7 control: an MCP session is not watched for its agent's going: {}", error.what());
    }
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;
  ~HangUpWatch() {
    wake_write_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Whether the agent went before the watch was ended. A side closed alone (an input at its end while the
  // answers are still read) leaves the session going, and is watched no further.
  bool agent_gone(int link, int input, int output) {
    pollfd watched[4] = {{wake_read_.get(), POLLIN, 0}, {link, POLLRDHUP, 0}, {input, POLLRDHUP, 0}, {output, 0, 0}};
    for (;;) {
      if (::poll(watched, 4, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (watched[0].revents != 0) return false;
      if (watched[1].revents != 0) return true;
      for (pollfd* side : {&watched[2], &watched[3]}) {
        if (side->revents != 0) side->fd = -1;
      }
      if (watched[2].fd < 0 && watched[3].fd < 0) return true;
    }
  }

  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread thread_;
};

// Whether the running q7 may serve this session: not when Q7_MCP_RELAY=1 asks for the relay, nor for an input
// that is neither a pipe nor a socket (a terminal), whose whole lines the endpoint cannot read.
bool may_hand_off(const control::McpOptions& options) {
  return env_value("Q7_MCP_RELAY").value_or("") != "1" && options.connector && is_pipe_or_socket(STDIN_FILENO);
}

// Hands standard input and output, with what the session has agreed and read, to the endpoint when it takes
// sessions; none when it does not, cannot be reached or refuses. Nothing of the input has been read either way.
std::optional<control::McpHandoff> hand_off_session(const control::McpOptions& options,
                                                    const control::McpSessionCarry& carry) {
  auto target = options.connector();
  if (!target) return std::nullopt;
  auto connection = control::client_connect(**target, "mcp-client", options.role);
  if (!connection) return std::nullopt;
  const Json& hello = connection->hello_result();
  auto socket = hello.is_object() ? hello.find("mcpSocket") : hello.end();
  if (!hello.is_object() || socket == hello.end() || !socket->is_string()) return std::nullopt;
  auto handed = control::hand_off_mcp_session(socket->get<std::string>(), (*target)->token, options.all_tools,
                                              options.role, STDIN_FILENO, STDOUT_FILENO, carry);
  if (!handed) {
    log("q7 mcp: relaying: the running q7 did not take the session: {}", handed.error());
    return std::nullopt;
  }
  return std::move(*handed);
}

// The token a handed session connects with. An outside agent's session came with the outside token, which
// "Reset access" replaces: once the endpoint no longer knows it, the session takes the one endpoint.json now
// names, as `q7 mcp` relaying would on its next connection, so the agent goes on with its next call. A
// terminal's token is never replaced: a rotation leaves those alone, and one that ended stays ended.
class SessionToken {
 public:
  SessionToken(std::string token, std::shared_ptr<control::TokenMap> tokens) : tokens_(std::move(tokens)) {
    auto entry = tokens_->find(token);
    outside_ = entry && entry->external;
    target_ = in_process(std::move(token));
  }
  /// The target to connect with; when the outside token is gone and endpoint.json names no other (agents
  /// outside q7 were switched off), why, as `q7 mcp` relaying would say it.
  std::expected<std::shared_ptr<const control::ConnectTarget>, std::string> current() {
    MutexLock lock(mutex_);
    if (outside_ && !tokens_->find(target_->token)) {
      auto folder = control::control_dir();
      auto file = folder ? control::endpoint_file_target(*folder) : std::unexpected(folder.error());
      if (!file) return std::unexpected(file.error());
      if (auto entry = tokens_->find(file->token); entry && entry->external) target_ = in_process(file->token);
    }
    return target_;
  }

 private:
  static std::shared_ptr<const control::ConnectTarget> in_process(std::string token) {
    return std::make_shared<const control::ConnectTarget>(
        control::ConnectTarget{std::move(token), control::LocalSocketAddress{"in-process"}, std::nullopt});
  }

  Mutex mutex_;
  std::shared_ptr<control::TokenMap> tokens_;  // set once, at construction
  bool outside_ Q7_GUARDED_BY(mutex_) = false;
  std::shared_ptr<const control::ConnectTarget> target_ Q7_GUARDED_BY(mutex_);
};

// A session offered midway goes on where it was: what it agreed, its watcher, the line it was reading. `q7 mcp` is
// told all of it again at once, so that a hand-back returns the whole session whatever this side gets to do.
void take_carried(const control::McpSessionCarry& carried, const std::shared_ptr<ServerState>& state) {
  {
    MutexLock lock(state->mutex);
    if (carried.label) state->client_label = *carried.label;
    if (carried.protocol_version) state->protocol_version = *carried.protocol_version;
    state->tools_version = carried.tools_version;
  }
  if (carried.label) state->tell_relay("L" + to_compact(Json(*carried.label)) + "\n");
  if (carried.protocol_version) tell_relay_protocol_version(*state);
  if (carried.tools_version) tell_relay_tools_version(*state, carried.tools_version);
  if (!carried.partial.empty())
    state->tell_relay("~" + std::to_string(carried.partial.size()) + "\n" + carried.partial);
  if (carried.discarding) state->tell_relay("D\n");
  if (carried.watcher) start_tool_list_watcher(state);
}

// A session served in the endpoint's process: reads, serves, then tells `q7 mcp` how it ended. Blocks.
void serve_handed_mcp_session(control::HandedMcpSession session, HelpRenderer render) {
  auto held = control::HeldRequests::map(session.held.get());
  if (!held) {
    // Closing the link hands the untouched session back.
    log("q7 control: MCP hand-off refused: {}", held.error());
    return;
  }
  control::McpOptions options;
  options.all_tools = session.all_tools;
  options.role = session.role;
  auto token = std::make_shared<SessionToken>(session.token, session.endpoint->tokens);
  options.connector = [token] { return token->current(); };
  const int output_fd = session.output.get();
  auto state = std::make_shared<ServerState>(std::move(options), std::move(render), std::move(session.output));
  state->held = std::shared_ptr<control::HeldRequests>(std::move(*held));
  const int link_fd = session.link.get();
  auto link = std::make_shared<RelayLink>(std::move(session.link));
  state->tell_relay = [link](std::string_view record) { link->tell(record); };
  // Called by connect_for_session with the key the connector just gave, so its target is the current one.
  state->local_connect = [endpoint = session.endpoint, token, role = session.role](const std::string& label) {
    auto target = token->current();
    if (!target)
      return std::expected<control::ControlConnection, control::RpcError>(
          std::unexpected(control::rpc_error(control::code::kUnreachable, target.error())));
    return control::local_connect(endpoint, (*target)->token, label, role);
  };
  take_carried(session.carried, state);
  InputEnd end = InputEnd::kEnded;
  {
    HangUpWatch watch(link_fd, session.input.get(), output_fd, state);
    end = mcp_session_loop(SessionInput{session.input.get(), std::move(session.carried.partial), session.stop.get(),
                                        link_fd, session.carried.discarding},
                           state)
              .why;
  }
  // The input and output are the agent's: nothing of ours writes to them once the session is over.
  state->writer.close();
  session.input.reset();
  link->tell(end == InputEnd::kEnded ? "E\n" : "X\n");
  link->close();
}

// The session served by the running q7 until it comes back; none when q7 did not take it. The requests it read
// and did not answer (its process ended first) are answered here as a lost connection is.
std::optional<control::McpHandBack> serve_in_q7(const control::McpOptions& options,
                                                const control::McpSessionCarry& carry) {
  auto handoff = hand_off_session(options, carry);
  if (!handoff) return std::nullopt;
  control::McpHandBack back = control::wait_for_hand_back(*handoff);
  MessageWriter writer(STDOUT_FILENO);
  for (const auto& [id, method] : back.held) writer.write(unanswered_request_reply(id, method));
  return back;
}

// Relays the session from where `carry` says it is, until its input ends, or until it is to be offered to a q7
// that came up (`watch`): then `carry` holds what it has agreed and read, its watcher has ended and nothing of
// this stretch writes any more.
InputEnd relay_session(const control::McpOptions& options, const HelpRenderer& render, control::McpSessionCarry& carry,
                       EndpointWatch* watch) {
  auto state = std::make_shared<ServerState>(options, render, STDOUT_FILENO);
  {
    MutexLock lock(state->mutex);
    if (carry.label) state->client_label = *carry.label;
    if (carry.protocol_version) state->protocol_version = *carry.protocol_version;
    state->tools_version = carry.tools_version;
  }
  if (carry.watcher) start_tool_list_watcher(state);
  SessionEnd end =
      mcp_session_loop(SessionInput{STDIN_FILENO, std::move(carry.partial), -1, -1, carry.discarding, watch}, state);
  if (end.why != InputEnd::kOffered) return end.why;
  stop_tool_list_watcher(*state);
  carry = session_carry(*state);
  carry.partial = std::move(end.partial);
  carry.discarding = end.discarding;
  return InputEnd::kOffered;
}

}  // namespace

void start_handed_mcp_session(control::HandedMcpSession session, HelpRenderer render_area_help) {
  auto handed = std::make_shared<control::HandedMcpSession>(std::move(session));
  auto started = start_detached_thread(
      [handed, render = std::move(render_area_help)] { serve_handed_mcp_session(std::move(*handed), render); });
  // Without a thread the session goes back untouched: dropping it closes the link.
  if (!started) log("q7 control: no thread for an MCP session ({}); q7 mcp relays it", system_message(started.error()));
}

int run_mcp_server(HelpRenderer render_area_help) {
  const control::McpOptions options = control::mcp_options_from_env();
  const bool offers = may_hand_off(options);
  // Watching from before the first try: a q7 that comes up meanwhile is seen.
  std::optional<EndpointWatch> watch;
  if (offers) {
    if (auto folder = control::control_dir()) watch = EndpointWatch::open(*folder);
  }
  control::McpSessionCarry carry;
  for (bool offer = offers;; offer = true) {
    if (auto back = offer ? serve_in_q7(options, carry) : std::nullopt) {
      if (back->ended) return 0;
      carry = std::move(static_cast<control::McpSessionCarry&>(*back));
    }
    if (relay_session(options, render_area_help, carry, watch ? &*watch : nullptr) != InputEnd::kOffered) return 0;
  }
}

}  // namespace q7::mcp
