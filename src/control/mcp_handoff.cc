// The hand-off of MCP sessions to the endpoint's process: the Unix socket and its admission, control calls inside
// the process, and `q7 mcp`'s side of the hand-off and the hand-back.
#include "control/mcp_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "control/host_internal.h"
#include "control/server_internal.h"
#include "control/tokens.h"
#include "core/app_dirs.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace q7::control {

// The in-process side of a ControlConnection: who calls, and the context its requests run on (on the calling
// thread, one request at a time).
class LocalLink {
 public:
  LocalLink(std::shared_ptr<LocalEndpoint> endpoint, std::string token, ControlCaller caller, UniqueFd peer)
      : endpoint(std::move(endpoint)), token(std::move(token)), caller(std::move(caller)), peer(std::move(peer)) {}

  // Shared, so the host and the token map last as long as this connection.
  std::shared_ptr<LocalEndpoint> endpoint;
  // Kept as text because local_request looks it up again for each request: revoking the token ends
  // a connection that is already open.
  std::string token;
  ControlCaller caller;
  UniqueFd peer;       // the far end of the cancel pair: kept so that the near end hangs up only when shut down
  // Made by the first request that needs it and kept for later ones, so a request must take its
  // own registrations out again before it returns.
  UniqueFd watch_set;  // epoll: what a request that does not complete at once watches
  asio::io_context io{1};
};

namespace {

using Waitable = asio::posix::stream_descriptor;

// The error of a request ended through its cancel socket; the caller sees the same kind of failure
// as for a lost connection.
RpcError handoff_closed() { return rpc_error(code::kUnreachable, "q7 closed the connection"); }

// Runs one request's task on the link's context until it completes; the cancel socket, the input watch and the
// time limit are watched only when the task did not complete at once.
RpcResult run_local_task(LocalLink& link, int cancel_fd, std::string method, Json params,
                         std::chrono::milliseconds limit, ControlConnection::InputWatch& watch, bool& broken) {
  auto& io = link.io;
  // A context that ran out of work counts as stopped. Without this the second request's poll() and
  // run() would return at once and its task would not run.
  io.restart();
  // The completion handler sets either this or `failed`, and finished() is true from then on. The
  // handlers below capture these locals by reference, which holds because run() does not return
  // while one of them is outstanding.
  std::optional<RpcResult> out;
  std::exception_ptr failed;
  bool cancelled = false;
  bool timed_out = false;
  asio::cancellation_signal signal;
  std::optional<Waitable> sets;
  std::optional<asio::steady_timer> timer;
  auto finished = [&] { return out.has_value() || failed != nullptr; };
  asio::co_spawn(
      io,
      dispatch_control_request(*link.endpoint->host, link.caller, std::move(method), std::move(params), std::nullopt),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, RpcResult result) {
        // An exception that leaves the task arrives here rather than being thrown out of poll() or
        // run(), so it can be turned into an RpcError below.
        if (error) {
          failed = error;
        } else {
          out = std::move(result);
        }
        asio::error_code ignored;
        // Without these two cancels run() would go on until the time limit, since the pending wait
        // and the timer count as work. Both are still empty when the task completes inside the
        // first poll().
        if (sets) sets->cancel(ignored);
        if (timer) timer->cancel();
      }));
  // Runs what is ready without blocking. A request that completes here costs no epoll set, no
  // duplicate descriptor and no timer.
  io.poll();
  if (!finished()) {
    // The cancel socket and the session's input are watched through an epoll set of our own: an asio descriptor
    // on them would switch their shared file descriptions (the agent's input!) to non-blocking.
    if (!link.watch_set) link.watch_set.reset(::epoll_create1(EPOLL_CLOEXEC));
    const int set = link.watch_set.get();
    // The number in `data` tells the two sources apart when the set reports: 0 is the cancel
    // socket, 1 the session's input.
    epoll_event cancel_event{EPOLLIN, {.u32 = 0}};
    epoll_event input_event{EPOLLIN, {.u32 = 1}};
    // The input is optional. If epoll does not take the descriptor, as with a regular file, the
    // request runs on without an input watch.
    bool watching_input = watch.fd >= 0 && watch.ready && ::epoll_ctl(set, EPOLL_CTL_ADD, watch.fd, &input_event) == 0;
    bool watching_cancel = ::epoll_ctl(set, EPOLL_CTL_ADD, cancel_fd, &cancel_event) == 0;
    // The asio descriptor closes what it holds when it is destroyed, so it gets a duplicate; the
    // link's own set stays open for the next request.
    sets.emplace(io, ::fcntl(set, F_DUPFD_CLOEXEC, 0));
    // async_wait reports once, so the handler arms itself again. It is a std::function because the
    // lambda has to call itself by name.
    std::function<void()> arm = [&] {
      sets->async_wait(Waitable::wait_read, [&](const asio::error_code& ec) {
        // An error here is the completion handler's cancel; the request is over and nothing may be
        // armed again.
        if (ec || finished()) return;
        epoll_event ready[2];
        // Zero timeout: asio has already reported the set as readable, and this call just collects
        // which source it was. With nothing ready, or on an error, the loop below does not run.
        int count = ::epoll_wait(set, ready, 2, 0);
        for (int i = 0; i < count; ++i) {
          if (ready[i].data.u32 == 0 && !cancelled) {
            cancelled = true;
            // Asks the task to stop; it does not end it on the spot. run() keeps going until the
            // task has unwound and its completion handler was called.
            signal.emit(asio::cancellation_type::terminal);
          } else if (ready[i].data.u32 == 1 && watching_input) {
            ::epoll_ctl(set, EPOLL_CTL_DEL, watch.fd, nullptr);
            // The input watch reports once per request. It leaves the set before the callback
            // because input that stays unread keeps the set readable and would report again and
            // again. `watch` is emptied as well, so a later request given the same object does not
            // register it a second time.
            watching_input = false;
            auto input_ready = std::move(watch.ready);
            watch = {};
            input_ready();
          }
        }
        // Not armed again after a cancel: a cancel socket that was hung up stays readable, and the
        // loop would spin until the task has unwound.
        if (!finished() && !cancelled) arm();
      });
    };
    arm();
    // The limit counts from here, after the first poll(), so work done inside that poll is not
    // covered by it.
    timer.emplace(io, limit);
    timer->async_wait([&](const asio::error_code& ec) {
      if (ec || finished()) return;
      timed_out = true;
      signal.emit(asio::cancellation_type::terminal);
    });
    // Blocks the calling thread until the task has completed and both the wait and the timer are
    // gone.
    io.run();
    // The set outlives the request. A descriptor left in it would make the next request's
    // EPOLL_CTL_ADD fail with EEXIST, and that request would then run without the watch.
    if (watching_input) ::epoll_ctl(set, EPOLL_CTL_DEL, watch.fd, nullptr);
    if (watching_cancel) ::epoll_ctl(set, EPOLL_CTL_DEL, cancel_fd, nullptr);
  }
  // Each of these ends the connection for the caller, even if the task still produced a result
  // while it was being cancelled: that result is dropped, since the checks below come before
  // `out`. When both a cancel and the time limit struck, the time limit is what gets reported.
  if (cancelled || timed_out || failed) broken = true;
  if (timed_out) return std::unexpected(rpc_error(code::kTimedOut, "q7 did not answer in time"));
  if (cancelled) return std::unexpected(handoff_closed());
  if (failed)
    return std::unexpected(rpc_error(code::kUnreachable, "lost the connection to q7: " + describe_exception(failed)));
  // Reached when the task completed without an exception, so `out` holds its result, which may
  // itself be an error answer; `broken` stays untouched for those.
  return std::move(*out);
}

}  // namespace

// Answers the token check, "ping", "hello" and "actions.version" on the spot and leaves the rest
// to run_local_task. The token is checked before the method, so even a ping fails once it is
// revoked, and `broken` tells the caller to give the connection up. A repeated "hello" is refused
// without breaking the connection.
RpcResult local_request(LocalLink& link, int cancel_fd, std::string_view method, Json params,
                        std::chrono::milliseconds limit, ControlConnection::InputWatch& watch, bool& broken) {
  if (!link.endpoint->tokens->find(link.token)) {
    broken = true;
    return std::unexpected(rpc_error(code::kNotAdmitted, "this connection's token was revoked"));
  }
  if (method == "ping") return Json::object();
  if (method == "hello")
    return std::unexpected(rpc_error(code::kInvalidRequest, "this connection is admitted already"));
  if (method == "actions.version") return Json{{"version", link.endpoint->host->actions_version_text()}};
  return run_local_task(link, cancel_fd, std::string(method), std::move(params), limit, watch, broken);
}

// Builds a hello record from the arguments and puts it through check_hello, so a caller in the
// process needs a valid token too. The answer is stored on the connection, which therefore starts
// out admitted. `role` is left out of the record when absent rather than sent as null.
std::expected<ControlConnection, RpcError> local_connect(const std::shared_ptr<LocalEndpoint>& endpoint,
                                                         std::string_view token, std::string_view client,
                                                         const std::optional<std::string>& role) {
  Json hello = Json::object();
  hello["token"] = token;
  hello["client"] = client;
  if (role) hello["role"] = *role;
  hello["protocolVersion"] = kProtocolVersion;
  auto caller = check_hello(hello, *endpoint->tokens);
  if (!caller) return std::unexpected(caller.error());
  // The cancel pair: pair[0] goes to the connection, pair[1] to its link.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(rpc_error(code::kUnreachable, "lost the connection to q7: " + system_message(errno)));
  }
  // Made before the connection, because `*caller` is moved into the link in the next statement.
  Json answer = hello_answer(*caller, kAppVersion);
  ControlConnection connection(UniqueFd(pair[0]), std::make_shared<LocalLink>(endpoint, std::string(token),
                                                                              std::move(*caller), UniqueFd(pair[1])));
  connection.set_hello_result(std::move(answer));
  return connection;
}

// ---- The held record ----

namespace {

// The first four bytes of a slot as an atomic shared with the other process. The address must be
// aligned for a uint32_t, which asks for a slot size that is a multiple of four.
std::atomic_ref<uint32_t> slot_state(char* slot) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot));
}

}  // namespace

HeldRequests::~HeldRequests() {
  if (memory_ != nullptr) ::munmap(memory_, kHeldBytes);
}

// Checks the descriptor, maps it and clears it for a new session. The caller keeps `memfd`; the
// mapping does not depend on it staying open.
std::expected<std::unique_ptr<HeldRequests>, std::string> HeldRequests::map(int memfd) {
  struct stat info {};
  if (::fstat(memfd, &info) != 0) return std::unexpected(system_message(errno));
  if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) != kHeldBytes) {
    return std::unexpected("the held record has the wrong size");
  }
  // Unsealed, its owner could shrink it under our mapping and fault us.
  int seals = ::fcntl(memfd, F_GET_SEALS);
  // Both seals are required, one alone is not enough. A file that does not support seals answers
  // -1 and is refused too. Once sealed, the size checked above holds for the life of the mapping.
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
    return std::unexpected("the held record is not sealed");
  }
  // Shared, so what hold() writes is visible to the process that made the record and stays there
  // after this one has gone.
  void* memory = ::mmap(nullptr, kHeldBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (memory == MAP_FAILED) return std::unexpected(system_message(errno));
  auto record = std::unique_ptr<HeldRequests>(new HeldRequests());
  record->memory_ = static_cast<char*>(memory);
  // Frees every slot, whatever the peer left in the memory, so old contents cannot come back as
  // held requests.
  for (size_t i = 0; i < kHeldSlots; ++i) slot_state(record->memory_ + i * kHeldSlotBytes).store(kSlotFree);
  {
    MutexLock lock(record->mutex_);
    record->free_.reserve(kHeldSlots);
    // Filled from the highest number down because hold() takes from the back: with four slots the
    // list is 3, 2, 1, 0 and slot 0 goes out first.
    for (size_t i = kHeldSlots; i > 0; --i) record->free_.push_back(static_cast<int>(i - 1));
  }
  return record;
}

// Returns the slot that now records the request, or -1 when the text does not fit or no slot is
// free. A slot holds four bytes of state, four of length, then the id, a tab and the method.
// read_held splits at the first tab, so `id_json` must not contain a raw one; JSON strings write a
// tab as an escape.
int HeldRequests::hold(std::string_view id_json, std::string_view method_json) {
  // The 1 is the tab. Id 7 with method "tools/call" takes 1 + 1 + 12 = 14 bytes, the quotes
  // included.
  const size_t length = id_json.size() + 1 + method_json.size();
  // The 8 is the state and the length. Checked before a slot is taken, so a request that is too
  // long uses none up.
  if (length > kHeldSlotBytes - 8) return -1;
  int slot = -1;
  {
    // The lock covers the free list alone. Once popped, the slot belongs to this call, and it can
    // be filled without holding up other requests.
    MutexLock lock(mutex_);
    if (free_.empty()) return -1;
    slot = free_.back();
    free_.pop_back();
  }
  char* at = memory_ + static_cast<size_t>(slot) * kHeldSlotBytes;
  auto state = slot_state(at);
  // Marks the slot as under way. If the process dies before the last store, read_held finds a
  // state other than held and skips the slot.
  state.store(kSlotWriting, std::memory_order_relaxed);
  uint32_t size = static_cast<uint32_t>(length);
  std::memcpy(at + 4, &size, 4);
  std::memcpy(at + 8, id_json.data(), id_json.size());
  at[8 + id_json.size()] = '\t';
  // 9 is the eight bytes of header plus the tab: with id 7 the tab sits at offset 9 and the method
  // starts at 10.
  std::memcpy(at + 9 + id_json.size(), method_json.data(), method_json.size());
  // The release order makes the length and the text visible before the state that vouches for
  // them, so this store has to stay last.
  state.store(kSlotHeld, std::memory_order_release);
  return slot;
}

// Gives a slot back once its request needs no record any more. The -1 of a failed hold() may be
// passed in and does nothing. A slot must be released once per hold(): twice would list it twice
// and give it to two requests.
void HeldRequests::release(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= kHeldSlots) return;
  // Must come before the push. Once the slot is in the list another thread can take it, and a late
  // store here would wipe out that thread's held mark.
  slot_state(memory_ + static_cast<size_t>(slot) * kHeldSlotBytes).store(kSlotFree, std::memory_order_release);
  MutexLock lock(mutex_);
  free_.push_back(slot);
}

// ---- Admission and the listener ----

std::expected<void, std::string> admit_mcp_peer(uid_t peer_uid, uid_t own_uid, std::string_view token,
                                                const TokenMap& tokens) {
  // Both conditions must hold: the same user and a token in the map. An empty token is refused
  // without a lookup.
  if (peer_uid != own_uid) return std::unexpected("the peer runs as another user");
  if (token.empty() || !tokens.find(token)) return std::unexpected("invalid q7 control token");
  return {};
}

std::filesystem::path mcp_handoff_parent(const std::filesystem::path& fallback) {
  // A relative path is ignored, and so is one that is not a directory or cannot be examined; the
  // fallback then serves.
  if (auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(*runtime, ec)) return *runtime;
  }
  return fallback;
}

namespace {

// The order is part of the protocol: hand_off_mcp_session fills the array in it and read_hand_off
// takes the descriptors by index.
constexpr size_t kHandedFds = 3;  // input, output, held record
// The whole first message has to fit, carried line included, because receive_hand_off reads it
// with one recvmsg. It also bounds the reply line on the client's side.
constexpr size_t kHelloBytes = 8192;

// A short line to a peer that has not answered with anything large yet: its buffer has room, nothing waits.
void send_handoff_line(int fd, std::string_view line) {
  // Repeats after a short send or an interrupt and gives up quietly on other failures.
  // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in this process.
  while (!line.empty()) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Zero seconds means no limit. The client sets 5 for the exchange and goes back to 0 once the
// session is handed over.
void set_socket_time_limit(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One hand-off message: its text and the descriptors that came with it.
struct HandOffMessage {
  std::string text;
  // Owned from the moment they arrive, so each refusal closes them.
  std::vector<UniqueFd> fds;
};

// The peer's message, read without waiting; the error is empty when there is nothing to read yet.
std::expected<HandOffMessage, std::string> receive_hand_off(int fd) {
  HandOffMessage message;
  message.text.resize(kHelloBytes);
  iovec part{message.text.data(), message.text.size()};
  // Room for three descriptors. Alignment padding may let one more through, which is why
  // read_hand_off checks the exact count.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHandedFds)];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = -1;
  do {
    // MSG_CMSG_CLOEXEC keeps the received descriptors out of programs this process starts.
    // MSG_DONTWAIT keeps one silent peer from holding up the thread that serves them all.
    n = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(std::string());
  if (n < 0) return std::unexpected(system_message(errno));
  if (n == 0 && header.msg_controllen == 0) return std::unexpected("the client closed the hand-off");
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header's own length is taken off first: three descriptors leave 12 bytes, and 12 / 4 =
    // 3.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received = -1;
      // Copied bytewise, since CMSG_DATA does not promise the alignment of an int.
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      message.fds.emplace_back(received);
    }
  }
  // Tested after the loop on purpose: descriptors that did arrive are already in UniqueFds and get
  // closed when the message is dropped.
  if ((header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) return std::unexpected("the hand-off message was cut short");
  message.text.resize(static_cast<size_t>(n));
  return message;
}

// A missing member and one of another type give the same result, none; neither is an error.
std::optional<std::string> handoff_string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool handoff_flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// What a session offered midway brings along; the error when its partial line cannot be read.
std::expected<McpSessionCarry, std::string> read_carry(const Json& message) {
  // The counterpart of add_carry. Members that are absent or of the wrong type leave the field
  // unset; just a partial line that does not decode, or is too long once decoded, refuses the
  // session.
  McpSessionCarry carry;
  carry.label = handoff_string_field(message, "label");
  carry.protocol_version = handoff_string_field(message, "protocolVersion");
  carry.watcher = handoff_flag(message, "watcher");
  carry.tools_version = handoff_string_field(message, "toolsVersion");
  carry.discarding = handoff_flag(message, "discarding");
  if (auto partial = handoff_string_field(message, "partial")) {
    auto bytes = base64_decode_lines(*partial);
    if (!bytes || bytes->size() > kMaxCarriedPartialBytes) return std::unexpected("the carried line cannot be read");
    carry.partial = std::move(*bytes);
  }
  return carry;
}

// A place among the sessions served at once, taken when the endpoint says "ok" and given back when the session
// (or the hand-off that did not come to it) goes.
struct CountedPlace {
  // `this->` matters: the parameter has the same name and has been moved from by the time the body
  // runs.
  explicit CountedPlace(std::shared_ptr<std::atomic<size_t>> count) : count(std::move(count)) { ++*this->count; }
  // A copy would give back two places for one that was taken.
  CountedPlace(const CountedPlace&) = delete;
  CountedPlace& operator=(const CountedPlace&) = delete;
  ~CountedPlace() { --*count; }
  // Shared with the listener, so a session that ends after the listener has gone still has a
  // counter to lower.
  std::shared_ptr<std::atomic<size_t>> count;
};

// A peer of the hand-off socket on its way to a session: first its message is awaited, then (once the endpoint
// said "ok") its "go".
struct WaitingPeer {
  UniqueFd fd;
  // Set when the peer is accepted and not renewed by "ok": the message and the "go" share the same
  // five seconds.
  std::chrono::steady_clock::time_point deadline;
  // Also the state of the peer: while empty, serve_peer expects the message, afterwards the "go".
  std::optional<HandedMcpSession> session;  // admitted: "ok" sent
  std::string go;                           // the bytes of "go\n" received so far
};

constexpr auto kPeerTimeLimit = std::chrono::seconds(5);
constexpr std::string_view kGo = "go\n";

// One thread accepts peers, takes them through message, "ok" and "go", and gives finished sessions
// to the runner. The waiting list is local to that thread and needs no lock. The runner is called
// on the same thread, so one that blocks would hold up the other peers and the destructor's join.
class UnixHandoffListener final : public McpHandoffListener {
 public:
  UnixHandoffListener(std::filesystem::path folder, std::filesystem::path path, UniqueFd listening, UniqueFd stop_read,
                      UniqueFd stop_write, std::shared_ptr<LocalEndpoint> endpoint, McpSessionRunner runner)
      : folder_(std::move(folder)),
        path_(std::move(path)),
        listening_(std::move(listening)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)),
        endpoint_(std::move(endpoint)),
        runner_(std::move(runner)) {
    // Started in the body, when the other members exist, the session count included; the loop uses
    // them straight away.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~UnixHandoffListener() override {
    // End of file on every copy of the read end: the accept loop and the sessions it handed out stop.
    stop_write_.reset();
    // The loop sees the pipe hang up and returns. Joining first matters, as it uses the members
    // and the socket until then.
    thread_.join();
    std::error_code ignored;
    // The socket goes first, because remove() takes a folder only when it is empty.
    std::filesystem::remove(path_, ignored);
    std::filesystem::remove(folder_, ignored);
  }
  const std::filesystem::path& socket_path() const override { return path_; }

 private:
  // Serves every waiting peer side by side on this one thread: each read is one that does not block, and each
  // peer has its own time limit.
  void accept_loop() {
    std::vector<WaitingPeer> waiting;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Dropping an expired peer closes its socket, which the client sees as the end of the
      // hand-off, and gives back its place if it had been told "ok".
      std::erase_if(waiting, [&](const WaitingPeer& peer) {
        if (peer.deadline > now) return false;
        log("q7 control: MCP hand-off refused: {}",
            peer.session ? "the client did not take the session in time" : "no hand-off message in time");
        return true;
      });
      // The first two entries are fixed, so peer i is at watched[i + 2].
      std::vector<pollfd> watched = {{listening_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      int wait_ms = -1;
      for (const auto& peer : waiting) {
        watched.push_back({peer.fd.get(), POLLIN, 0});
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline had passed. The smallest value over all peers wins; with no peers -1 waits
        // without limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
      if (::poll(watched.data(), watched.size(), wait_ms) < 0) {
        if (errno == EINTR) continue;
        log("q7 control: the MCP hand-off stopped: {}", system_message(errno));
        return;
      }
      // Nothing is written to the pipe; a hang-up is the signal, so any event counts. Tested
      // before the peers, so no session starts once the listener is stopping.
      if (watched[1].revents != 0) return;
      // Backwards, so that an erase moves just peers already dealt with and `watched` keeps
      // matching. With three peers, erasing number 1 moves number 2 down, and the loop goes on
      // with 0.
      for (size_t i = waiting.size(); i-- > 0;) {
        if (watched[i + 2].revents == 0) continue;
        if (auto over = serve_peer(waiting[i]); over) {
          if (!over->empty()) log("q7 control: MCP hand-off refused: {}", *over);
          waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      // New peers come after the loop above, because adding or dropping one earlier would break
      // the match with `watched`. One is accepted per round; poll reports further ones again.
      if ((watched[0].revents & POLLIN) == 0) continue;
      UniqueFd peer(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      if (waiting.size() >= kMaxWaitingPeers) {
        // The oldest has waited longest; a client that still waits on it relays.
        log("q7 control: MCP hand-off refused: {}", "too many hand-offs at once");
        waiting.erase(waiting.begin());
      }
      waiting.push_back(
          WaitingPeer{std::move(peer), std::chrono::steady_clock::now() + kPeerTimeLimit, std::nullopt, {}});
    }
  }

  // Goes on with a peer that has something to read; none while it is still under way, else why it is over (empty
  // once its session was handed to the runner).
  std::optional<std::string> serve_peer(WaitingPeer& peer) {
    if (!peer.session) return read_hand_off(peer);
    char bytes[8];
    ssize_t n = -1;
    do {
      // Asks for the missing bytes alone, so nothing the client sends after "go\n" is swallowed
      // here: after "g" it reads at most two more.
      n = ::recv(peer.fd.get(), bytes, kGo.size() - peer.go.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n <= 0) return std::string("the client gave up on the hand-off");
    peer.go.append(bytes, static_cast<size_t>(n));
    // Compared as a prefix, so "g" goes on waiting while a wrong first byte ends the hand-off at
    // once.
    if (!kGo.starts_with(peer.go)) return std::string("the client did not confirm the hand-off");
    if (peer.go.size() < kGo.size()) return std::nullopt;
    HandedMcpSession session = std::move(*peer.session);
    // From here the session owns the socket, and its closing is what tells the client to take the
    // session back. The peer is left empty, and the returned string makes the loop erase it.
    session.link = std::move(peer.fd);
    runner_(std::move(session));
    return std::string();
  }

  // Reads the peer's message and answers it: "ok" (the session then waits for "go") or the refusal.
  std::optional<std::string> read_hand_off(WaitingPeer& peer) {
    // Tells the client and hands the same text back for the log. The client reports the whole
    // "refused ..." line as its error.
    auto refuse = [&](std::string why) -> std::optional<std::string> {
      send_handoff_line(peer.fd.get(), "refused " + why + "\n");
      return why;
    };
    auto message = receive_hand_off(peer.fd.get());
    if (!message && message.error().empty()) return std::nullopt;  // nothing to read after all
    if (!message) return refuse(message.error());
    // The user comes from the kernel, recorded when the peer connected, and not from anything in
    // the message.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer.fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
      return refuse(system_message(errno));
    // Takes the text up to the first newline, or all of it when there is none.
    auto hello = parse_json(std::string_view(message->text).substr(0, message->text.find('\n')));
    if (!hello || !hello->is_object()) return refuse("the hand-off message is not a JSON object");
    // A missing token becomes an empty one, which admit_mcp_peer refuses.
    std::string token = handoff_string_field(*hello, "token").value_or("");
    if (auto admitted = admit_mcp_peer(credentials.uid, ::geteuid(), token, *endpoint_->tokens); !admitted) {
      return refuse(admitted.error());
    }
    if (message->fds.size() != kHandedFds) return refuse("expected the input, the output and the held record");
    if (!is_pipe_or_socket(message->fds[0].get())) return refuse("the input is neither a pipe nor a socket");
    auto carried = read_carry(*hello);
    if (!carried) return refuse(carried.error());
    // Testing here and counting further down cannot overshoot: places are taken on this thread
    // alone, and other threads can just give them back.
    if (*sessions_ >= kMaxHandedSessions) return refuse("too many MCP sessions at once");
    // Each session gets its own duplicate, which stays valid after the listener has closed the
    // original.
    UniqueFd stop(::fcntl(stop_read_.get(), F_DUPFD_CLOEXEC, 0));
    if (!stop) return refuse(system_message(errno));
    HandedMcpSession session;
    session.input = std::move(message->fds[0]);
    session.output = std::move(message->fds[1]);
    session.held = std::move(message->fds[2]);
    session.stop = std::move(stop);
    session.token = std::move(token);
    session.all_tools = hello->value("allTools", false);
    session.role = handoff_string_field(*hello, "role");
    session.carried = std::move(*carried);
    session.endpoint = endpoint_;
    // Taken before "ok" is sent, so peers that have yet to say "go" count towards the limit as
    // well.
    session.place = std::make_shared<const CountedPlace>(sessions_);
    peer.session = std::move(session);
    // Sent last, after the steps that can still refuse: a client told "ok" has a complete session
    // waiting for its "go".
    send_handoff_line(peer.fd.get(), "ok\n");
    return std::nullopt;
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  UniqueFd listening_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::shared_ptr<LocalEndpoint> endpoint_;
  McpSessionRunner runner_;
  // Atomic because a place can be given back on whichever thread drops the session.
  std::shared_ptr<std::atomic<size_t>> sessions_ = std::make_shared<std::atomic<size_t>>(0);
  std::thread thread_;
};

}  // namespace

namespace {

// The address of a socket at `path`. A path too long for an address is reached through its folder, held open:
// "/proc/self/fd/<folder>/<name>" names the same file in few bytes, so a deep data folder still gets the hand-off
// rather than every session going through the slower relay.
struct SocketAddress {
  sockaddr_un address{};
  UniqueFd folder;  // held while the address is used
};

std::expected<SocketAddress, std::string> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string name = path.string();
  if (name.empty()) return std::unexpected("bad socket path");
  // `>=` leaves room for the closing zero: on Linux sun_path has 108 bytes, so a name of 107 is
  // the longest used directly.
  if (name.size() >= sizeof out.address.sun_path) {
    // O_PATH gives a handle that merely names the folder, so no read permission on it is needed.
    out.folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder)
      return std::unexpected("cannot open " + path.parent_path().string() + ": " + system_message(errno));
    // With the folder open as descriptor 7, mcp.sock becomes "/proc/self/fd/7/mcp.sock", 24 bytes
    // however deep the folder lies. The name works while that descriptor is open, so the result
    // must be kept until bind or connect is done.
    name = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().string();
    if (name.size() >= sizeof out.address.sun_path) return std::unexpected("socket name too long: " + path.string());
  }
  // The closing zero comes from the address having been zeroed.
  std::memcpy(out.address.sun_path, name.data(), name.size());
  return out;
}

}  // namespace

std::expected<std::unique_ptr<McpHandoffListener>, std::string> listen_mcp_handoff(
    const std::filesystem::path& parent, std::shared_ptr<LocalEndpoint> endpoint, McpSessionRunner runner) {
  std::string pattern = (parent / "q7-mcp-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so `pattern` is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot make " + pattern + ": " + system_message(errno));
  std::filesystem::path folder = pattern;  // mkdtemp makes it 0700
  std::filesystem::path path = folder / "mcp.sock";
  // Undoes what exists so far. It may run before the socket was bound, so errors from the removal
  // are ignored.
  auto fail = [&](std::string why) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(folder, ignored);
    return std::unexpected(std::move(why));
  };
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening) return fail(system_message(errno));
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  // The mode is set between bind and listen: until listen nobody can connect, so the socket does
  // not take a connection under a wider mode.
  if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address->address), sizeof address->address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listening.get(), 16) != 0) {
    return fail("cannot listen on " + path.string() + ": " + system_message(errno));
  }
  int stop[2];
  // O_CLOEXEC is essential: a child process that inherited the write end would hold the pipe open,
  // and the end of file that stops the loop and the sessions would not come.
  if (::pipe2(stop, O_CLOEXEC) != 0) return fail(system_message(errno));
  return std::make_unique<UnixHandoffListener>(std::move(folder), std::move(path), std::move(listening),
                                               UniqueFd(stop[0]), UniqueFd(stop[1]), std::move(endpoint),
                                               std::move(runner));
}

// ---- `q7 mcp`'s side ----

namespace {

// Reads byte by byte so as to take nothing beyond the newline; the same link later carries the
// hand-back records. With the time limit set on the socket, an endpoint that stays silent ends in
// an error.
std::expected<std::string, std::string> read_handoff_reply(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_message(errno));
    if (n == 0) return std::unexpected("the endpoint closed the hand-off");
    if (c == '\n') return line;
    if (line.size() > kHelloBytes) return std::unexpected("the endpoint's answer is too long");
    line.push_back(c);
  }
}

std::expected<UniqueFd, std::string> make_held_record() {
  // Made anew for each hand-off and sized before it is sealed, because the grow seal would refuse
  // the ftruncate. F_SEAL_SEAL then stops either side from adding further seals.
  UniqueFd memfd(::memfd_create("q7-mcp-held", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) return std::unexpected(system_message(errno));
  if (::ftruncate(memfd.get(), static_cast<off_t>(kHeldBytes)) != 0 ||
      ::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return std::unexpected(system_message(errno));
  }
  return memfd;
}

// The members of the hand-off message that carry a session offered midway; none for one at its start.
void add_carry(Json& message, const McpSessionCarry& carry) {
  // Unset, false and empty values are left out, and read_carry takes a missing member as just
  // that. The partial line goes as base64, since it may break off inside a character and so not be
  // valid JSON text.
  if (carry.label) message["label"] = *carry.label;
  if (carry.protocol_version) message["protocolVersion"] = *carry.protocol_version;
  if (carry.watcher) message["watcher"] = true;
  if (carry.tools_version) message["toolsVersion"] = *carry.tools_version;
  if (!carry.partial.empty()) message["partial"] = base64_encode(carry.partial);
  if (carry.discarding) message["discarding"] = true;
}

}  // namespace

// Connects, sends the message with the descriptors, waits for "ok" and confirms with "go". An
// error before the "go" leaves the session with the caller, who still has `input` and `output`:
// passing descriptors sends duplicates.
std::expected<McpHandoff, std::string> hand_off_mcp_session(const std::filesystem::path& socket_path,
                                                            std::string_view token, bool all_tools,
                                                            const std::optional<std::string>& role, int input,
                                                            int output, const McpSessionCarry& carry) {
  if (carry.partial.size() > kMaxCarriedPartialBytes)
    return std::unexpected("the unfinished line is too long to carry");
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  auto held = make_held_record();
  if (!held) return std::unexpected(held.error());
  UniqueFd link(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!link) return std::unexpected(system_message(errno));
  if (::connect(link.get(), reinterpret_cast<sockaddr*>(&address->address), sizeof address->address) != 0) {
    return std::unexpected(system_message(errno));
  }
  set_socket_time_limit(link.get(), 5);
  Json hello = Json::object();
  hello["token"] = token;
  hello["allTools"] = all_tools;
  if (role) hello["role"] = *role;
  add_carry(hello, carry);
  std::string text = to_compact(hello) + "\n";
  iovec part{text.data(), text.size()};
  int fds[kHandedFds] = {input, output, held->get()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
  // Zeroed so that the header and its padding hold no leftover stack bytes.
  std::memset(control, 0, sizeof control);
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer; using the
  // larger value would announce more descriptors than there are.
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(link.get(), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A short write counts as failure, as the endpoint would parse a message that breaks off.
  if (sent != static_cast<ssize_t>(text.size()))
    return std::unexpected(sent < 0 ? system_message(errno) : "short write");
  auto reply = read_handoff_reply(link.get());
  if (!reply) return std::unexpected(reply.error());
  if (*reply != "ok") return std::unexpected(*reply);
  // From this "go" on the session is the endpoint's until the link closes; a session the endpoint no longer
  // takes comes back untouched through that same close.
  if (::send(link.get(), "go\n", 3, MSG_NOSIGNAL) != 3) return std::unexpected(system_message(errno));
  // The limit must go: a session may be quiet for long, and wait_for_hand_back would take a
  // receive that timed out for the closing of the link.
  set_socket_time_limit(link.get(), 0);
  return McpHandoff{std::move(link), std::move(*held)};
}

namespace {

// The requests the endpoint read and did not answer, from the held record.
std::vector<std::pair<Json, std::string>> read_held(int memfd) {
  std::vector<std::pair<Json, std::string>> held;
  void* memory = ::mmap(nullptr, kHeldBytes, PROT_READ, MAP_SHARED, memfd, 0);
  if (memory == MAP_FAILED) return held;
  const char* base = static_cast<const char*>(memory);
  // The result is in slot order. Slots are reused, so that need not be the order in which the
  // requests came.
  for (size_t i = 0; i < kHeldSlots; ++i) {
    const char* at = base + i * kHeldSlotBytes;
    uint32_t state = 0;
    uint32_t length = 0;
    // Plain reads are enough, because wait_for_hand_back comes here after the link has closed.
    std::memcpy(&state, at, 4);
    std::memcpy(&length, at + 4, 4);
    // Skips free and half-written slots. The length was written by the other process, so it is
    // bounded before it is used to read.
    if (state != kSlotHeld || length > kHeldSlotBytes - 8) continue;
    std::string_view text(at + 8, length);
    size_t tab = text.find('\t');
    if (tab == std::string_view::npos) continue;
    auto id = parse_json(text.substr(0, tab));
    auto method = parse_json(text.substr(tab + 1));
    // A slot that does not parse is passed over, and the others are still returned.
    if (!id || !method || !method->is_string()) continue;
    held.emplace_back(std::move(*id), method->get<std::string>());
  }
  ::munmap(memory, kHeldBytes);
  return held;
}

}  // namespace

// Blocks until the endpoint closes the link, building up the session's state from the records it
// sends; later records override or add to earlier ones. The held requests are read at the very
// end.
McpHandBack wait_for_hand_back(const McpHandoff& handoff) {
  McpHandBack back;
  std::string buffer;
  size_t raw_wanted = 0;  // bytes of an unfinished line still to come after a "~<n>" record
  bool closed = false;
  while (!closed || !buffer.empty()) {
    if (!closed) {
      char chunk[65536];
      ssize_t n = ::recv(handoff.link.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // An error is treated like a close: in both cases the session is back with this process.
      if (n <= 0) {
        closed = true;
      } else {
        buffer.append(chunk, static_cast<size_t>(n));
      }
    }
    size_t used = 0;
    for (;;) {
      // Raw bytes are taken by count before any search for a newline, as they may contain one.
      // After "~5", a chunk "ab" leaves 3 wanted; the next three bytes complete the line, and what
      // follows is a record again.
      if (raw_wanted > 0) {
        size_t take = std::min(raw_wanted, buffer.size() - used);
        // While discarding, the bytes are still counted off, or the reader would take them for
        // records.
        if (!back.discarding) back.partial.append(buffer, used, take);
        if (back.partial.size() > kMaxLineBytes) {
          // The endpoint refuses a line this long: so does the relay that reads on.
          back.partial = std::string();
          back.discarding = true;
        }
        used += take;
        raw_wanted -= take;
        if (raw_wanted > 0) break;
        continue;
      }
      size_t end = buffer.find('\n', used);
      // A record cut off by the end of the chunk stays in the buffer until the rest arrives.
      if (end == std::string::npos) break;
      std::string_view record(buffer.data() + used, end - used);
      used = end + 1;
      if (record.empty()) continue;
      switch (record[0]) {
        case 'L':
          if (auto label = parse_json(record.substr(1)); label && label->is_string())
            back.label = label->get<std::string>();
          break;
        case 'P':
          if (auto version = parse_json(record.substr(1)); version && version->is_string())
            back.protocol_version = version->get<std::string>();
          break;
        case 'W':
          back.watcher = true;
          break;
        case 'V':
          // A valid value that is not a string, such as null, clears the version; text that does
          // not parse leaves the earlier one in place.
          if (auto version = parse_json(record.substr(1))) {
            back.tools_version =
                version->is_string() ? std::optional<std::string>(version->get<std::string>()) : std::nullopt;
          }
          break;
        case 'E':
          back.ended = true;
          break;
        case 'D':
          back.partial = std::string();
          back.discarding = true;
          break;
        // Ends the unfinished line: both what was kept of it and the discarding mark go, and the
        // next "~" starts a new one.
        case '.':
          back.partial.clear();
          back.discarding = false;
          break;
        case '~':
          // A count of zero, or one that does not start with a number, announces no bytes, and the
          // next record follows directly.
          raw_wanted = std::strtoull(std::string(record.substr(1)).c_str(), nullptr, 10);
          break;
        default:
          break;
      }
    }
    buffer.erase(0, used);
    // Bytes left at the close are an incomplete record and are dropped. Without this break the
    // loop would not end, since its condition still sees them in the buffer.
    if (closed) break;
  }
  back.held = read_held(handoff.held.get());
  return back;
}

}  // namespace q7::control
