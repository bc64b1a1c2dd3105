// The control connection of the command-line client and the MCP server: blocking loopback TCP with deadlines.
#include "control/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/control_dir.h"
#include "control/endpoint_owner.h"
#include "control/mcp_handoff.h"
#include "control/tokens.h"
#include "util/error.h"
#include "util/random.h"

namespace q7::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kHelloLimit = std::chrono::seconds(10);
// Added to the time a call itself may take: a call sent with timeoutMs 150000 is waited for 160
// seconds here.
constexpr auto kCallGrace = std::chrono::seconds(10);
// Answers can carry whole files; refuse a line beyond this so a broken peer cannot exhaust memory.
constexpr size_t kMaxAnswerBytes = 512u * 1024 * 1024;
// A read buffer this large is given back once the answer that needed it has been read.
constexpr size_t kKeptBufferBytes = 64 * 1024;

RpcError lost(const std::string& why) { return rpc_error(code::kUnreachable, "lost the connection to q7: " + why); }

// The wait to hand to poll. A passed deadline gives 0, since poll takes a negative number as "wait
// for ever"; the cap of 1 << 30 keeps a far deadline within an int. Part milliseconds are dropped,
// so with 0.6 ms left the answer is already 0.
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Connects without blocking, so that poll can put a limit on the wait. The socket stays
// non-blocking afterwards, and `write_all` and `read_answer` count on that: they try first and
// poll only to wait.
std::expected<UniqueFd, std::string> open_tcp(const TcpAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr);
    length = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr);
    length = sizeof *sa;
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_message(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS) return std::unexpected(system_message(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count()));
    if (ready == 0) return std::unexpected("connection timed out");
    if (ready < 0) return std::unexpected(system_message(errno));
    // Writable only means that the attempt has ended. Its outcome, such as a refused connection,
    // is in SO_ERROR, so without this check a failed connect would pass for an open one.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return std::unexpected(system_message(err));
  }
  // Requests are short lines that each wait for an answer, so they should leave at once and not be
  // held back to be joined with later bytes.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all the bytes or fails; after a failure part of them may already be on the way. The
// deadline is looked at only when the socket takes no more bytes. `request` compares the text
// "write timed out" to choose its error code, so the two must change together.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process, instead of returning an error.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, millis_left(deadline));
      if (ready == 0) return std::unexpected("write timed out");
      // An interrupted poll goes round again with the time left worked out afresh, so signals do
      // not lengthen the limit.
      if (ready < 0 && errno != EINTR) return std::unexpected(system_message(errno));
      continue;
    }
    return std::unexpected(n == 0 ? "write returned zero" : system_message(errno));
  }
  return {};
}

}  // namespace

std::optional<std::string> endpoint_stale_reason(const EndpointFile& file) {
  // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves that it
  // is gone: EPERM means that it runs under another user. A pid of 0 would address the caller's
  // own process group, so it is left out.
  if (file.pid != 0 && ::kill(static_cast<pid_t>(file.pid), 0) != 0 && errno == ESRCH) {
    return "its process " + std::to_string(file.pid) + " is gone";
  }
  auto address = parse_control_address(file.endpoint);
  if (!address) return address.error();
  const auto* tcp = std::get_if<TcpAddress>(&*address);
  // A local socket address is not tried, so nothing is said against it.
  if (tcp == nullptr) return std::nullopt;
  auto connected = open_tcp(*tcp);
  if (!connected) return "nothing answers at " + file.endpoint + ": " + connected.error();
  return std::nullopt;
}

uint64_t client_call_time_ms(std::optional<uint64_t> timeout_ms, const Json& args) {
  return static_cast<uint64_t>(call_time_limit(timeout_ms, args).count());
}

// One deadline covers both sending and waiting: if the write takes 2 of 10 seconds, 8 are left for
// the answer. A failure that leaves the stream unusable sets `broken_`, which `usable` reports;
// this method itself refuses only when the socket has been closed.
RpcResult ControlConnection::request(std::string_view method, Json params, std::chrono::milliseconds limit) {
  if (!fd_) return std::unexpected(rpc_error(code::kUnreachable, "q7 closed the connection"));
  if (local_) {
    RpcResult answer = local_request(*local_, fd_.get(), method, std::move(params), limit, watch_, broken_);
    if (!answer && answer.error().code == code::kNotAdmitted) broken_ = true;
    return answer;
  }
  auto deadline = Clock::now() + limit;
  uint64_t id = ++last_id_;
  const std::string line = control_request_line(id, method, params);
  if (auto sent = write_all(fd_.get(), line, deadline); !sent) {
    // Part of the line may have gone out, and a further request would be glued to it.
    broken_ = true;
    if (sent.error() == "write timed out")
      return std::unexpected(rpc_error(code::kTimedOut, "q7 did not answer in time"));
    return std::unexpected(lost(sent.error()));
  }
  RpcResult answer = read_answer(id, deadline);
  // Other errors sent by the server are ordinary answers: the line was read whole and the stream
  // is still in step.
  if (!answer && answer.error().code == code::kNotAdmitted) broken_ = true;
  return answer;
}

bool ControlConnection::peer_closed() const {
  if (!fd_) return true;
  // POLLRDHUP is reported only when asked for, while the other end states come unasked. The zero
  // timeout makes poll return at once, and a failed poll counts as not closed.
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  // Bytes alone are a late answer to an abandoned request, skipped by id; a hang-up or an error is the end.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Takes whole lines from `buffer_` and receives more only when it holds none. Bytes after the line
// that is returned stay in `buffer_` for the next request.
RpcResult ControlConnection::read_answer(uint64_t id, Clock::time_point deadline) {
  // Where the search for a line end goes on, so that a large answer arriving in many chunks is not
  // searched from its start each time.
  size_t scanned = 0;
  for (;;) {
    size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      // Ordered: the result keeps the order q7 wrote it in.
      auto answer = parse_ordered_json(std::string_view(buffer_).substr(0, end));
      // The parsed answer is all that is kept of the line: a large one gives its buffer back.
      buffer_.erase(0, end + 1);
      if (end > kKeptBufferBytes) buffer_.shrink_to_fit();
      scanned = 0;
      if (!answer || !answer->is_object()) continue;
      auto it = answer->find("id");
      // While waiting for id 3, a line with id 2 or without an id is dropped and the next one is
      // looked at. The type test comes first because reading a number out of another type fails.
      if (it == answer->end() || !it->is_number_unsigned() || it->get<uint64_t>() != id) continue;
      // A plain success is moved out, which spares a copy of a large result. Errors and odd shapes
      // go to `read_control_answer`.
      if (auto result = answer->find("result"); result != answer->end() && !answer->contains("error")) {
        return std::move(*result);
      }
      return read_control_answer(*answer);
    }
    scanned = buffer_.size();
    // A failure from here on leaves the stream in an unknown state: the connection is not used again.
    auto broken = [this](RpcError error) {
      broken_ = true;
      return std::unexpected(std::move(error));
    };
    // Checked only when no full line is there, so the buffer can pass the limit by at most one
    // chunk before the connection is given up.
    if (buffer_.size() > kMaxAnswerBytes) return broken(lost("answer too large"));
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {watch_.fd, POLLIN, 0}};
    // The second entry is polled only when there is both a descriptor to watch and something to
    // run.
    const nfds_t watched = watch_.fd >= 0 && watch_.ready ? 2 : 1;
    int ready = ::poll(p, watched, millis_left(deadline));
    if (ready == 0) return broken(rpc_error(code::kTimedOut, "q7 did not answer in time"));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return broken(lost(system_message(errno)));
    }
    if (watched == 2 && p[1].revents != 0) {
      // The callback is moved out and the watch cleared before it runs, so a new watch set inside
      // the callback is kept and the old one cannot fire twice.
      auto input_ready = std::move(watch_.ready);
      watch_ = {};
      input_ready();
      // Only the other input woke the poll, so there is nothing to receive yet. The time the
      // callback took counts towards the deadline.
      if (p[0].revents == 0) continue;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n == 0) return broken(rpc_error(code::kUnreachable, "q7 closed the connection"));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return broken(lost(system_message(errno)));
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

RpcResult ControlConnection::call_action(std::string_view action, Json args, std::optional<std::string> window,
                                         std::optional<uint64_t> timeout_ms) {
  // Worked out before `args` is moved into the request, because the action's own `timeoutMs` is
  // read from it.
  uint64_t ms = client_call_time_ms(timeout_ms, args);
  Json params = Json::object();
  params["action"] = action;
  params["args"] = std::move(args);
  if (window) params["window"] = *window;
  params["timeoutMs"] = ms;
  return request("actions.call", std::move(params), std::chrono::milliseconds(ms) + kCallGrace);
}

namespace {

// endpoint.json may be left by a q7 that ended, naming a port a program of this user took since: the token goes
// only to a server that shows it holds it. A q7 too old to answer the challenge refuses the hello that carries no
// token; it is then checked as the process the file names.
std::expected<void, RpcError> server_holds_token(ControlConnection& connection, const ConnectTarget& target,
                                                 uint16_t port, std::string_view client) {
  // Fresh for each connection, so a proof given for an earlier challenge does not match this one.
  const std::string challenge = random_hex(32);
  Json ask = Json::object();
  ask["challenge"] = challenge;
  ask["client"] = client;
  ask["protocolVersion"] = kProtocolVersion;
  auto answer = connection.request("hello", std::move(ask), kHelloLimit);
  // Each way to fail below gives this same error, whatever the server answered.
  const RpcError stale = rpc_error(code::kUnreachable, std::string(kStaleEndpointText));
  if (!answer) {
    // Reads `owner_pid` without a test: the caller must have checked that it is set.
    if (answer.error().code == code::kNotAdmitted && !endpoint_owner_problem(*target.owner_pid, port)) return {};
    return std::unexpected(stale);
  }
  // Worked out here from the token and the challenge. The server may list several proofs, and one
  // match is enough.
  const std::string expected = endpoint_proof(target.token, challenge);
  if (answer->is_object() && answer->contains("proofs") && (*answer)["proofs"].is_array()) {
    for (const auto& proof : (*answer)["proofs"]) {
      if (proof.is_string() && proof.template get<std::string>() == expected) return {};
    }
  }
  return std::unexpected(stale);
}

}  // namespace

std::expected<ControlConnection, RpcError> connect_control(const ConnectTarget& target, std::string_view client,
                                                           const std::optional<std::string>& role) {
  std::string text = control_address_text(target.address);
  const auto* tcp = std::get_if<TcpAddress>(&target.address);
  if (tcp == nullptr) {
    return std::unexpected(rpc_error(code::kUnreachable, "Unix sockets are not supported here: " + text));
  }
  auto fd = open_tcp(*tcp);
  if (!fd) {
    // Only a terminal's target has the fallback folder: its address came from that terminal, not endpoint.json.
    std::string why = target.fallback_dir
                          ? "cannot reach q7 at " + text + " (" + fd.error() + "). Was this q7 window closed?"
                          : "q7 is not running (" + fd.error() + "). Open q7, then try again.";
    return std::unexpected(rpc_error(code::kUnreachable, why));
  }
  ControlConnection connection(std::move(*fd), text);
  // The proof and the hello with the token use the same connection, as requests 1 and 2, so the
  // token goes to the very peer that showed it holds it. Connecting again in between would lose
  // that link.
  if (target.owner_pid) {
    if (auto held = server_holds_token(connection, target, tcp->port, client); !held) {
      return std::unexpected(held.error());
    }
  }
  Json hello = Json::object();
  hello["token"] = target.token;
  hello["client"] = client;
  if (role) hello["role"] = *role;
  hello["protocolVersion"] = kProtocolVersion;
  auto answer = connection.request("hello", std::move(hello), kHelloLimit);
  // A refused connection is dropped here, so a caller only ever receives an admitted one.
  if (!answer) return std::unexpected(answer.error());
  connection.set_hello_result(*answer);
  return connection;
}

std::expected<ControlConnection, RpcError> client_connect(const ConnectTarget& target, std::string_view client,
                                                          const std::optional<std::string>& role) {
  auto connection = connect_control(target, client, role);
  if (connection || !target.fallback_dir) return connection;
  int64_t refused = connection.error().code;
  // kUnreachable also covers a failed connect, so a terminal whose q7 no longer listens gets the
  // second try too. Other errors, such as a time-out, are returned as they are.
  if (refused != code::kNotAdmitted && refused != code::kUnreachable) return connection;
  std::expected<std::filesystem::path, std::string> folder = *target.fallback_dir;
  if (folder->empty()) folder = control_dir();
  auto fallback = folder ? endpoint_file_target(*folder) : std::unexpected(folder.error());
  if (!fallback) {
    return std::unexpected(rpc_error(
        code::kUnreachable,
        "This terminal's link to q7 ended (q7 restarted or quit, or its window closed): " + fallback.error()));
  }
  // Calls `connect_control` and not this function again, so there is one retry at most, and its
  // error is the one the caller sees.
  return connect_control(*fallback, client, role);
}

}  // namespace q7::control
