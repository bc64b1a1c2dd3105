// The one-shot loopback receiver of a browser sign-in, on plain POSIX sockets: a general HTTP server would answer
// requests that this one must close unanswered, and would not serve connections strictly one at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "forge/core/signin_loopback_internal.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

using LoopbackClock = std::chrono::steady_clock;
// How often a wait looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelLook{100};
// Checked before each read of up to 1024 bytes, so a head can grow to 8191 + 1024 = 9215 bytes
// before reading stops.
constexpr size_t kLoopbackHeadLimit = 8191;

std::string socket_error_text(int error) { return std::strerror(error); }

// An empty result leaves the reason in `errno`, which the caller must read at once. The socket is
// non-blocking so that `accept4` cannot hang when a connection vanishes after `poll` reported it.
UniqueFd loopback_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps this socket to IPv6, so that it can share its port number with the separate IPv4
  // listener.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  return fd;
}

// A listening socket on 127.0.0.1 or ::1 at `port` (0: the system picks), or the errno of the failed step.
std::expected<UniqueFd, int> listen_loopback(int family, uint16_t port) {
  UniqueFd fd = loopback_socket(family);
  if (!fd) return std::unexpected(errno);
  int bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // `errno` is copied into the result before `fd` is destroyed, so closing the socket cannot
  // overwrite it.
  if (bound != 0 || ::listen(fd.get(), 16) != 0) return std::unexpected(errno);
  return fd;
}

// For IPv4 sockets only, as the address is read as `sockaddr_in`. This is how the port is learned
// when the system picked it.
std::expected<uint16_t, int> bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::unexpected(errno);
  return ntohs(address.sin_port);
}

// Never negative, because `poll` takes a negative timeout as waiting without end.
std::chrono::milliseconds time_left_until(LoopbackClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - LoopbackClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// A null flag means that the wait cannot be cancelled.
bool cancel_requested(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// `kDropped` concerns one connection and the wait goes on; `kTimedOut` and `kCancelled` end the
// whole wait.
enum class HeadRead { kRead, kDropped, kTimedOut, kCancelled };

// Reads a request head until the empty line, more than the limit, or the end of the stream. The connection's
// own deadline closes it unanswered (kDropped); the whole wait's deadline ends the wait (kTimedOut).
HeadRead read_request_head(int fd, LoopbackClock::time_point own_deadline, LoopbackClock::time_point wait_deadline,
                           const std::atomic<bool>* cancel, std::string& head) {
  char buffer[1024];
  // The whole head is searched each time, since the empty line may be split across two reads.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kLoopbackHeadLimit) {
    if (cancel_requested(cancel)) return HeadRead::kCancelled;
    LoopbackClock::time_point deadline = std::min(own_deadline, wait_deadline);
    // The nearer deadline decides: with 10 seconds left for the connection and 3 for the wait, the
    // result is `kTimedOut`. Equal deadlines count as the wait's.
    if (LoopbackClock::now() >= deadline) return deadline == wait_deadline ? HeadRead::kTimedOut : HeadRead::kDropped;
    pollfd item{fd, POLLIN, 0};
    int ready = ::poll(&item, 1, static_cast<int>(std::min(time_left_until(deadline), kCancelLook).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return HeadRead::kDropped;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return HeadRead::kDropped;
    // A peer that stops sending early still counts as read, so `answer_request` has to cope with a
    // partial or empty head.
    if (n == 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return HeadRead::kRead;
}

// What one served connection means for the wait: go on, or end with the outcome.
std::optional<CallbackOutcome> answer_request(int fd, std::string_view head, std::string_view state) {
  // `line`, `words` and `target` are views into `text`, which must therefore stay alive and
  // unchanged to the end.
  std::string text = to_valid_utf8(head);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> words;
  size_t at = 0;
  // Splits the request line at white space, the trailing "\r" included: "GET /callback?code=a
  // HTTP/1.1" gives three words. The third is not checked.
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t\r\f\v", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r\f\v", start);
    words.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with('/')) return std::nullopt;
  std::string_view target = words[1];
  // The path must match exactly: "/callback" and "/callback?x=1" go on, "/callback/" gets the 404.
  if (target.substr(0, target.find('?')) != "/callback") {
    (void)loopback_reply_page(fd, "404 Not Found", "Not found");
    return std::nullopt;
  }
  // Without the right state a request is answered but does not end the wait, so a stray one cannot
  // use up the sign-in.
  if (!callback_state_matches(target, state)) {
    (void)loopback_reply_page(fd, "400 Bad Request",
                              "This sign-in response does not belong to the sign-in in progress.");
    return std::nullopt;
  }
  // From here on the wait ends either way; a refusal by the provider is a final answer too.
  auto read = read_callback_query(target, state);
  constexpr std::string_view kClose = "You can close this tab and return to q7.";
  if (read) {
    (void)loopback_reply_page(fd, "200 OK", callback_page("Signed in", kClose));
    // The outcome does not depend on the reply: the code counts even if the browser left before
    // the page was sent.
    return CallbackOutcome{CallbackOutcome::Kind::kCode, *read};
  }
  (void)loopback_reply_page(fd, "200 OK",
                            callback_page("Sign-in failed", escape_html(read.error()) + " " + std::string(kClose)));
  // The outcome carries the plain error text; only the page gets the escaped one.
  return CallbackOutcome{CallbackOutcome::Kind::kFailed, read.error()};
}

}  // namespace

// The path has to stay the same as the one `answer_request` compares with.
std::string LoopbackReceiver::redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

// With a given port it listens on IPv4 alone and retries; otherwise the system picks a free port,
// and IPv6 is added on the same number if possible.
std::expected<LoopbackReceiver, std::string> open_loopback_receiver(std::optional<uint16_t> port) {
  LoopbackReceiver receiver;
  if (port) {
    if (*port < 1024) return std::unexpected("the port must be 1024 or higher");
    std::string last;
    for (int attempt = 0; attempt < 20; ++attempt) {
      // A port in use may soon be released: 20 attempts with 19 pauses of 50 ms wait up to 950 ms
      // in all.
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto listener = listen_loopback(AF_INET, *port);
      // A failed listen hands its errno on to `bound`, so the one test below covers both steps.
      auto bound =
          listener ? bound_port(listener->get()) : std::expected<uint16_t, int>(std::unexpected(listener.error()));
      if (bound) {
        receiver.v4 = std::move(*listener);
        receiver.port = *bound;
        return receiver;
      }
      last = "cannot open loopback port " + std::to_string(*port) + ": " + socket_error_text(bound.error());
    }
    return std::unexpected(last);
  }
  auto listener = listen_loopback(AF_INET, 0);
  if (!listener) return std::unexpected("cannot open loopback port: " + socket_error_text(listener.error()));
  auto bound = bound_port(listener->get());
  if (!bound) return std::unexpected(socket_error_text(bound.error()));
  receiver.v4 = std::move(*listener);
  receiver.port = *bound;
  if (auto v6 = listen_loopback(AF_INET6, receiver.port)) receiver.v6 = std::move(*v6);
  return receiver;
}

// Owns the receiver, so the listening sockets close on every return. Connections are served one at
// a time, and further ones queue in the listen backlog meanwhile.
CallbackOutcome wait_for_callback(LoopbackReceiver receiver, std::string_view state, const CallbackLimits& limits,
                                  const std::atomic<bool>* cancel) {
  // Fixed once for the whole wait; foreign or dropped requests do not extend it.
  const LoopbackClock::time_point wait_deadline = LoopbackClock::now() + limits.total;
  CallbackOutcome timed_out{CallbackOutcome::Kind::kFailed, "Sign-in timed out after 5 minutes."};
  CallbackOutcome stopped{CallbackOutcome::Kind::kCancelled, ""};
  std::vector<pollfd> listeners{{receiver.v4.get(), POLLIN, 0}};
  if (receiver.v6) listeners.push_back({receiver.v6.get(), POLLIN, 0});
  while (true) {
    if (cancel_requested(cancel)) return stopped;
    if (LoopbackClock::now() >= wait_deadline) return timed_out;
    for (auto& item : listeners) item.revents = 0;
    int ready = ::poll(listeners.data(), listeners.size(),
                       static_cast<int>(std::min(time_left_until(wait_deadline), kCancelLook).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {CallbackOutcome::Kind::kFailed, "loopback server failed: " + socket_error_text(errno)};
    for (const auto& item : listeners) {
      // Any event leads to `accept4`, which then also brings out the error of a failed listener.
      if (item.revents == 0) continue;
      UniqueFd connection(::accept4(item.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        int error = errno;
        // These pass by themselves, for example when the peer gave up before the accept, so the
        // next listener gets its turn.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
        return {CallbackOutcome::Kind::kFailed, "loopback server failed: " + socket_error_text(error)};
      }
      std::string head;
      // The connection's own time starts at its accept and bounds how long a silent client can
      // hold up the others.
      switch (read_request_head(connection.get(), LoopbackClock::now() + limits.per_connection, wait_deadline, cancel,
                                head)) {
        case HeadRead::kCancelled:
          return stopped;
        case HeadRead::kTimedOut:
          return timed_out;
        case HeadRead::kDropped:
          // Continues the loop over the listeners; leaving the scope closes the connection without
          // an answer.
          continue;
        case HeadRead::kRead:
          break;
      }
      // The answer is small: a blocking write of it cannot hang on a peer that reads nothing.
      ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) & ~O_NONBLOCK);
      // Without an outcome the connection closes here and the wait goes on.
      if (auto outcome = answer_request(connection.get(), head, state)) return *outcome;
    }
  }
}

}  // namespace q7::forge
