#include "control/server.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <list>
#include <optional>
#include <utility>

#include "control/host_internal.h"
#include "control/server_admission_internal.h"
#include "control/server_internal.h"
#include "control/tokens.h"
#include "core/app_dirs.h"
#include "util/asio_sockets.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/runtime_asio.h"
#include "util/text.h"

namespace q7::control {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr size_t kReadBufferBytes = 8192;

struct ServerShared {
  ServerShared(std::shared_ptr<ControlHost> host, std::shared_ptr<TokenMap> tokens, ServerLimits limits)
      : host(std::move(host)),
        tokens(std::move(tokens)),
        limits(limits),
        slots(limits.max_connections),
        budget(std::make_shared<RequestBudget>(limits.request_budget_bytes)) {}

  std::shared_ptr<ControlHost> host;
  std::shared_ptr<TokenMap> tokens;
  ServerLimits limits;
  ConnectionSlots slots;
  std::shared_ptr<RequestBudget> budget;

  /// The MCP hand-off socket that hello answers name, once there is one.
  std::optional<std::string> mcp_socket() {
    MutexLock lock(mcp_mutex);
    return mcp_socket_path;
  }
  Mutex mcp_mutex;
  std::optional<std::string> mcp_socket_path Q7_GUARDED_BY(mcp_mutex);
};

// The answers of one connection on their way to the socket. Confined to the connection's strand.
//
// An answer queued while no write is in flight is written at once, unless the queue is held (while the lines
// of one read are answered); answers queued meanwhile gather in one buffer and go out together in the next
// write. Once every sender has gone and all is written, the sending side is shut; after a failed write,
// answers are dropped.
class AnswerQueue : public std::enable_shared_from_this<AnswerQueue> {
 public:
  /// `socket` is in non-blocking mode.
  explicit AnswerQueue(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

  void push(const Json& answer) {
    if (closed_) return;  // the writer has ended: the answer is dropped
    pending_ += to_compact(answer);
    queued();
  }
  void push_result(const Json& id, const OrderedJson& result) {
    if (closed_) return;
    append_result_response(pending_, id, result);
    queued();
  }
  void push_error(const Json& id, const RpcError& error) {
    if (closed_) return;
    append_error_response(pending_, id, error);
    queued();
  }
  void push_result_text(std::string_view id_text, std::string_view result_text) {
    if (closed_) return;
    append_result_response(pending_, id_text, result_text);
    queued();
  }
  void add_sender() { ++senders_; }
  void drop_sender() {
    if (--senders_ == 0 && !writing_) flush_or_finish();
  }
  // While held, answers only gather: the lines of one read are answered in one write.
  void hold() { ++holds_; }
  void release() {
    if (--holds_ == 0 && !writing_ && !pending_.empty()) write_pending();
  }

 private:
  void queued() {
    pending_.push_back('\n');
    if (!writing_ && holds_ == 0) write_pending();
  }
  void flush_or_finish() {
    if (!pending_.empty() && !closed_) return write_pending();
    finish();
  }
  // Answers that fit in the socket's send buffer, as nearly all do, are written at once on the strand: no
  // completion has to be posted for them, nor a thread woken to run it. The rest goes out asynchronously.
  void write_pending() {
    writing_ = true;
    std::swap(pending_, in_flight_);
    pending_.clear();
    asio::error_code ec;
    size_t sent = socket_->write_some(asio::buffer(in_flight_), ec);
    if (ec == asio::error::would_block) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == in_flight_.size()) return written(ec);
    asio::async_write(*socket_, asio::buffer(in_flight_) + sent,
                      [self = shared_from_this()](const asio::error_code& ec, size_t) { self->written(ec); });
  }
  void written(const asio::error_code& ec) {
    writing_ = false;
    if (ec) {
      closed_ = true;
      pending_.clear();
    } else if (!pending_.empty()) {
      return write_pending();
    }
    if (senders_ == 0 || closed_) finish();
  }
  void finish() {
    if (shut_) return;
    shut_ = true;
    closed_ = true;
    pending_.clear();
    asio::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<tcp::socket> socket_;
  std::string pending_;    // answers queued since the write in flight began
  std::string in_flight_;  // the bytes of the write in flight
  size_t senders_ = 0;
  size_t holds_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool shut_ = false;
};

// One sending end of an AnswerQueue; the queue closes for the writer when the last one goes.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  AnswerSender(const AnswerSender& other) : AnswerSender(other.queue_) {}
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() { reset(); }
  void push(const Json& answer) const {
    if (queue_) queue_->push(answer);
  }
  void push_result(const Json& id, const OrderedJson& result) const {
    if (queue_) queue_->push_result(id, result);
  }
  void push_error(const Json& id, const RpcError& error) const {
    if (queue_) queue_->push_error(id, error);
  }
  void push_result_text(std::string_view id_text, std::string_view result_text) const {
    if (queue_) queue_->push_result_text(id_text, result_text);
  }
  void reset() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
  }

 private:
  std::shared_ptr<AnswerQueue> queue_;
};

// A dispatch task of a connection: its cancellation signal lives until the task has completed.
struct DispatchHandle {
  asio::cancellation_signal signal;
  bool done = false;
};

// "10 seconds", or "250 ms" for what is not whole seconds.
std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 != 0) return std::to_string(span.count()) + " ms";
  auto seconds = span.count() / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

// Whether the start of an unfinished line may still become a request object: an HTTP request's head is judged by
// its first byte, without waiting for its line end.
bool may_open_with_hello(std::string_view start) {
  size_t first = start.find_first_not_of(" \t\n\f\r");
  return first == std::string_view::npos || start[first] == '{';
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerShared> shared, std::shared_ptr<tcp::socket> socket, const Strand& strand)
      : shared_(std::move(shared)),
        socket_(std::move(socket)),
        strand_(strand),
        queue_(std::make_shared<AnswerQueue>(socket_)),
        own_sender_(queue_),
        hello_timer_(strand),
        room_timer_(strand) {
    // Reads and writes are tried at once where they may succeed (see `read_some` and the answer queue); the
    // asynchronous operations do not depend on this mode.
    asio::error_code ignored;
    socket_->non_blocking(true, ignored);
  }

  void set_slot(uint64_t slot) { slot_ = slot; }

  // Called on the connection's strand when a newer connection without `hello` needed its slot.
  void evict() {
    if (caller_) return;
    close_early(rpc_error(code::kNotAdmitted,
                          "too many connections without `hello`: closing this one, the oldest (send `hello` at once "
                          "after connecting)"));
  }

  awaitable<void> serve() {
    auto self = shared_from_this();
    arm_hello_deadline();
    // The bytes received are buffer[begin, end): whole lines are handled in place, the unfinished last one is
    // moved to the front before the next read, which lands after it.
    std::string buffer;
    size_t begin = 0;
    size_t end = 0;
    size_t scanned = 0;        // bytes from `begin` known to hold no line feed
    RequestBudget::Hold hold;  // the budget share of a large line being read
    bool failed = false;
    for (;;) {
      answer_lines(buffer, begin, end, scanned, hold);
      if (!opened_ && !may_open_with_hello(std::string_view(buffer.data() + begin, end - begin))) refuse_silently();
      if (refused_) break;
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      scanned = end;
      if (buffer.size() > kKeptBufferBytes && end * 4 < buffer.size()) {
        buffer.resize(end + kReadBufferBytes);
        buffer.shrink_to_fit();
      }
      if (end > line_limit()) {
        failed = true;
        break;
      }
      if (end > shared_->limits.max_line_before_hello) co_await wait_for_room(hold, end + kReadBufferBytes);
      if (buffer.size() < end + kReadBufferBytes) buffer.resize(end + kReadBufferBytes);
      asio::error_code ec;
      size_t n = co_await read_some(asio::buffer(buffer.data() + end, kReadBufferBytes), ec);
      end += n;
      if (ec == asio::error::eof || (ec && closing_)) {
        if (end > 0 && !closing_) handle_request(read_line(std::string_view(buffer.data(), end)), std::move(hold));
        break;
      }
      if (ec) {
        failed = true;
        break;
      }
    }
    if (failed) own_sender_.push_error(nullptr, rpc_error(code::kInvalidRequest, "request too large"));
    end_connection();
  }

 private:
  // A buffer this large is given back once the line that needed it has been read.
  static constexpr size_t kKeptBufferBytes = 64 * 1024;
  // Direct reads in a row before the reader waits on the socket all the same, letting the strand's other work in.
  static constexpr size_t kDirectReads = 16;

  // Reads what has arrived. A client with requests in flight has mostly sent more by the time the last ones are
  // answered: a direct read on the strand then takes it without a posted completion and a thread woken to resume
  // the reader. Only when nothing is there does the reader wait on the socket.
  awaitable<size_t> read_some(asio::mutable_buffer into, asio::error_code& ec) {
    // A close that came while no read was waiting (its completion queued, the reader not yet resumed) cancelled
    // nothing: the reader must not wait on a client that has been told the connection ends.
    if (closing_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (direct_reads_ < kDirectReads) {
      ++direct_reads_;
      size_t n = socket_->read_some(into, ec);
      if (n > 0 || (ec && ec != asio::error::would_block)) co_return n;
    }
    ec = {};
    direct_reads_ = 0;
    co_return co_await socket_->async_read_some(
        into, asio::bind_cancellation_slot(read_cancel_.slot(), asio::redirect_error(use_awaitable, ec)));
  }

  // Answers the whole lines in buffer[begin, end), all in one write, and moves `begin` past them.
  void answer_lines(std::string& buffer, size_t& begin, size_t& end, size_t scanned, RequestBudget::Hold& hold) {
    std::string_view received(buffer.data(), end);
    size_t line_end = received.find('\n', begin + scanned);
    if (line_end == std::string_view::npos) return;
    queue_->hold();
    struct Release {
      AnswerQueue& queue;
      ~Release() { queue.release(); }
    } release{*queue_};
    for (; line_end != std::string_view::npos && !refused_; line_end = received.find('\n', begin)) {
      std::string_view line = received.substr(begin, line_end - begin);
      begin = line_end + 1;
      // A hold handed to a request is left empty, so the lines after it may be answered plainly.
      if (!hold && answered_plainly(line)) continue;  // NOLINT(bugprone-use-after-move)
      auto request = read_line(line);
      if (line.size() > kKeptBufferBytes) {
        // Frees the line before its request runs: the parsed value is all that is kept of it.
        buffer = std::string(received.substr(begin));
        end = buffer.size();
        begin = 0;
        received = std::string_view(buffer.data(), end);
      }
      handle_request(std::move(request), std::move(hold));
    }
  }

  size_t line_limit() const {
    return caller_ ? kMaxLineBytes : std::min(kMaxLineBytes, shared_->limits.max_line_before_hello);
  }

  // Closes a connection that has no successful `hello` by its deadline, counted from the accept: bytes sent
  // meanwhile do not move it.
  void arm_hello_deadline() {
    auto deadline = shared_->limits.hello_deadline;
    hello_timer_.expires_after(deadline);
    hello_timer_.async_wait([self = shared_from_this(), deadline](const asio::error_code& ec) {
      if (ec || self->caller_) return;
      self->close_early(rpc_error(code::kNotAdmitted, "no `hello` within " + duration_text(deadline) +
                                                          " of connecting: closing the connection"));
    });
  }

  // Tells the client why and stops reading; what was read before is still answered.
  void close_early(const RpcError& why) {
    if (closing_ || ended_) return;
    closing_ = true;
    own_sender_.push_error(nullptr, why);
    read_cancel_.emit(asio::cancellation_type::terminal);
  }

  // Ends a connection that did not open with `hello` without a word: a web page may have had a browser send it
  // (an HTTP request's head, then a body of protocol lines), and no answer of any shape must reach that page.
  void refuse_silently() {
    refused_ = true;
    closing_ = true;
    hello_timer_.cancel();
  }

  // Waits until the budget of large requests lets this connection's line grow to `bytes`.
  awaitable<void> wait_for_room(RequestBudget::Hold& hold, size_t bytes) {
    if (!hold) {
      hold = shared_->budget->open([weak = weak_from_this(), strand = strand_] {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->room_timer_.cancel();
        });
      });
    }
    while (!shared_->budget->grow(hold, bytes)) {
      asio::error_code ignored;
      room_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await room_timer_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
  }

  void answer(const Json& id, RpcResult outcome) {
    if (outcome) {
      own_sender_.push_result(id, *outcome);
    } else {
      own_sender_.push_error(id, outcome.error());
    }
  }

  // A `ping` of plain members after the connection opened is answered from the line's own text: the lightest
  // request costs little more than echoing it, with no JSON value built and destroyed for it.
  bool answered_plainly(std::string_view line) {
    if (!opened_) return false;
    auto plain = scan_plain_request(line);
    if (!plain || plain->method != "ping") return false;
    own_sender_.push_result_text(plain->id, "{}");
    return true;
  }

  // The request of a line; none for a blank line, for a line already answered with its error, and for a first
  // line that is not a `hello`, which ends the connection.
  std::optional<RequestLine> read_line(std::string_view line) {
    if (is_blank_line(line)) return std::nullopt;
    auto request = read_request_line(line);
    if (!opened_) {
      if (!request || request->method != "hello") {
        refuse_silently();
        return std::nullopt;
      }
      opened_ = true;
    }
    if (!request) {
      own_sender_.push(request.error());
      return std::nullopt;
    }
    return std::move(*request);
  }

  // `hold` is the budget share of the line, if it was a large one: the request keeps it until it is answered.
  void handle_request(std::optional<RequestLine> request, RequestBudget::Hold hold) {
    if (hold) shared_->budget->read_whole(hold);
    if (!request) return;
    const std::string& method = request->method;
    if (method == "ping") {
      static const OrderedJson kPong = OrderedJson::object();
      return own_sender_.push_result(request->id, kPong);
    }
    if (method == "hello") return handle_hello(*request);
    if (!caller_) {
      return answer(request->id, std::unexpected(rpc_error(code::kNotAdmitted, "send `hello` with a token first")));
    }
    if (!token_ || !shared_->tokens->find(*token_)) {
      return answer(request->id, std::unexpected(rpc_error(code::kNotAdmitted, "this connection's token was revoked")));
    }
    if (method == "actions.version") {
      Json result = Json::object();
      result["version"] = shared_->host->actions_version_text();
      return answer(request->id, result);
    }
    start_dispatch(std::move(*request), std::move(hold));
  }

  void handle_hello(const RequestLine& request) {
    if (request.duplicate) {
      return answer(request.id, std::unexpected(rpc_error(code::kInvalidParams, "bad hello: " + *request.duplicate)));
    }
    if (auto challenge = hello_challenge(request.params)) return answer_challenge(request.id, *challenge);
    auto caller = check_hello(request.params, *shared_->tokens);
    if (!caller) return answer(request.id, std::unexpected(caller.error()));
    if (closing_ || !shared_->slots.admit(slot_)) return;  // evicted meanwhile: the closing answer says so
    caller_ = *caller;
    hello_timer_.cancel();
    token_.reset();
    if (const auto* obj = &request.params; obj->is_object()) {
      if (auto it = obj->find("token"); it != obj->end() && it->is_string())
        token_ = trim_unicode_space(it->get<std::string>());
    } else if (request.params.is_array() && !request.params.empty() && request.params[0].is_string()) {
      token_ = trim_unicode_space(request.params[0].get<std::string>());
    }
    Json admitted = hello_answer(*caller_, kAppVersion);
    if (auto socket = shared_->mcp_socket()) admitted["mcpSocket"] = std::move(*socket);
    answer(request.id, std::move(admitted));
  }

  // A hello that asks the server to show it holds the endpoint.json token first, and carries no token of its own.
  static std::optional<std::string> hello_challenge(const Json& params) {
    if (!params.is_object() || params.contains("token")) return std::nullopt;
    auto it = params.find("challenge");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  // The proofs admit nobody: the client sends its token in a second hello once one of them matches.
  void answer_challenge(const Json& id, const std::string& challenge) {
    if (challenge.empty() || challenge.size() > kMaxChallengeBytes) {
      return answer(
          id, std::unexpected(rpc_error(code::kInvalidParams, "bad hello: a challenge of 1 to " +
                                                                  std::to_string(kMaxChallengeBytes) + " bytes")));
    }
    Json proofs = Json::array();
    for (auto& proof : shared_->tokens->external_proofs(challenge)) proofs.push_back(std::move(proof));
    answer(id, Json{{"proofs", std::move(proofs)}});
  }

  void start_dispatch(RequestLine request, RequestBudget::Hold hold) {
    requests_.remove_if([](const auto& handle) { return handle->done; });
    if (requests_.size() >= shared_->limits.max_in_flight) {
      return answer(request.id,
                    std::unexpected(rpc_error(code::kFailed, "too many requests in flight on this connection (limit " +
                                                                 std::to_string(shared_->limits.max_in_flight) +
                                                                 "); wait for answers before sending more")));
    }
    auto handle = std::make_shared<DispatchHandle>();
    requests_.push_back(handle);
    asio::co_spawn(
        strand_, run_dispatch(shared_->host, *caller_, std::move(request), AnswerSender(own_sender_), std::move(hold)),
        asio::bind_cancellation_slot(handle->signal.slot(), [handle](std::exception_ptr) { handle->done = true; }));
  }

  // `hold` keeps the request's bytes counted until its answer is queued (or the task is abandoned).
  static awaitable<void> run_dispatch(std::shared_ptr<ControlHost> host, ControlCaller caller, RequestLine request,
                                      AnswerSender sender, [[maybe_unused]] RequestBudget::Hold hold) {
    RpcResult outcome = co_await dispatch_control_request(*host, std::move(caller), std::move(request.method),
                                                          std::move(request.params), std::move(request.duplicate));
    if (outcome) {
      sender.push_result(request.id, *outcome);
    } else {
      sender.push_error(request.id, outcome.error());
    }
  }

  void end_connection() {
    ended_ = true;
    hello_timer_.cancel();
    for (auto& handle : requests_) {
      if (!handle->done) handle->signal.emit(asio::cancellation_type::terminal);
    }
    requests_.clear();
    own_sender_.reset();
  }

  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<tcp::socket> socket_;
  Strand strand_;
  std::shared_ptr<AnswerQueue> queue_;
  AnswerSender own_sender_;
  asio::steady_timer hello_timer_;
  asio::steady_timer room_timer_;
  asio::cancellation_signal read_cancel_;
  uint64_t slot_ = 0;
  size_t direct_reads_ = 0;  // since the reader last waited on the socket
  bool closing_ = false;
  bool ended_ = false;
  bool opened_ = false;   // the first line was a `hello`
  bool refused_ = false;  // it was not: nothing more is read or answered
  std::optional<ControlCaller> caller_;
  std::optional<std::string> token_;
  std::list<std::shared_ptr<DispatchHandle>> requests_;
};

awaitable<void> refuse_connection(std::shared_ptr<tcp::socket> socket, size_t limit) {
  std::string line = to_compact(error_response_json(
      nullptr, rpc_error(code::kFailed, "too many control connections (limit " + std::to_string(limit) +
                                            "); close some and try again")));
  line.push_back('\n');
  asio::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

bool is_loopback_peer(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6().is_loopback();
}

struct ListenerState {
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
};

awaitable<void> accept_control_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                           std::shared_ptr<ServerShared> shared, std::shared_ptr<ListenerState> state) {
  auto& io = runtime_io_context();
  for (;;) {
    auto strand = asio::make_strand(io);
    // (Made before the co_await: g++ 12 destroys temporaries of a co_await expression once too often.)
    auto accepting = accept_closed_on_exec(*acceptor, strand);
    auto accepted = co_await std::move(accepting);
    if (state->stopping) break;
    if (!accepted) {
      log("q7 control: accept failed: {}", accepted.error().message());
      asio::error_code ec;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (state->stopping) break;
      continue;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(*accepted));
    asio::error_code peer_ec;
    auto peer = socket->remote_endpoint(peer_ec);
    if (peer_ec || !is_loopback_peer(peer)) {
      socket->close(peer_ec);
      continue;
    }
    socket->set_option(tcp::no_delay(true), peer_ec);
    auto connection = std::make_shared<Connection>(shared, socket, strand);
    auto slot = shared->slots.take([weak = std::weak_ptr<Connection>(connection), strand] {
      asio::post(strand, [weak] {
        if (auto evicted = weak.lock()) evicted->evict();
      });
    });
    if (!slot) {
      asio::co_spawn(strand, refuse_connection(socket, shared->limits.max_connections), asio::detached);
      continue;
    }
    connection->set_slot(*slot);
    asio::co_spawn(strand, connection->serve(),
                   [shared, slot = *slot](std::exception_ptr) { shared->slots.release(slot); });
  }
  state->finished = true;
}

class TcpListener final : public ControlListener {
 public:
  TcpListener(std::shared_ptr<tcp::acceptor> acceptor, Strand strand, std::shared_ptr<ListenerState> state,
              std::shared_ptr<ServerShared> shared, std::string endpoint, uint16_t port)
      : acceptor_(std::move(acceptor)),
        strand_(strand),
        state_(std::move(state)),
        shared_(std::move(shared)),
        endpoint_(std::move(endpoint)),
        port_(port) {}
  ~TcpListener() override {
    {
      MutexLock lock(shared_->mcp_mutex);
      shared_->mcp_socket_path.reset();
    }
    // The handed sessions hand back before the endpoint's port closes.
    handoff_.reset();
    state_->stopping = true;
    auto close = [acceptor = acceptor_] {
      asio::error_code ignored;
      acceptor->close(ignored);
    };
    if (strand_.running_in_this_thread()) {
      close();
      return;
    }
    // Wait for the close so that the port refuses connections once the listener is gone.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(strand_, [close, closed] {
      close();
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
  }
  const std::string& endpoint_text() const override { return endpoint_; }
  uint16_t port() const override { return port_; }
  bool running() const override { return !state_->finished && !state_->stopping; }
  std::expected<void, std::string> serve_mcp_sessions(const std::filesystem::path& parent,
                                                      McpSessionRunner runner) override {
    if (handoff_) return {};
    auto endpoint = std::make_shared<LocalEndpoint>(LocalEndpoint{shared_->host, shared_->tokens});
    auto listening = listen_mcp_handoff(parent, std::move(endpoint), std::move(runner));
    if (!listening) return std::unexpected(listening.error());
    handoff_ = std::move(*listening);
    MutexLock lock(shared_->mcp_mutex);
    shared_->mcp_socket_path = handoff_->socket_path().string();
    return {};
  }

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  Strand strand_;
  std::shared_ptr<ListenerState> state_;
  std::shared_ptr<ServerShared> shared_;
  std::unique_ptr<McpHandoffListener> handoff_;
  std::string endpoint_;
  uint16_t port_;
};

}  // namespace

namespace {

// Takes `args` out of the params of actions.call (object or array form), leaving null in its place: the reader
// then checks the rest without copying a large value.
Json take_call_args(Json& params) {
  Json* args = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("args"); it != params.end()) args = &*it;
  } else if (params.is_array() && params.size() > 1) {
    args = &params[1];
  }
  if (args == nullptr) return Json();
  return std::exchange(*args, Json());
}

}  // namespace

awaitable<RpcResult> dispatch_control_request(ControlHost& host, ControlCaller caller, std::string method, Json params,
                                              std::optional<std::string> duplicate) {
  if (method == "actions.list") {
    ListParams list;
    if (duplicate) co_return std::unexpected(rpc_error(code::kInvalidParams, *duplicate));
    if (!params.is_null()) {
      auto read = read_list_params(params);
      if (!read) co_return std::unexpected(rpc_error(code::kInvalidParams, read.error()));
      list = std::move(*read);
    }
    co_return co_await host.list_actions(std::move(caller), std::move(list));
  }
  if (method == "actions.call") {
    if (duplicate) co_return std::unexpected(rpc_error(code::kInvalidParams, "bad actions.call: " + *duplicate));
    Json args = take_call_args(params);
    auto call = read_call_params(params);
    if (!call) co_return std::unexpected(rpc_error(code::kInvalidParams, "bad actions.call: " + call.error()));
    call->args = std::move(args);
    if (trim_unicode_space(call->action).empty())
      co_return std::unexpected(rpc_error(code::kInvalidParams, "`action` is required"));
    if (call->args.is_null()) {
      call->args = Json::object();
    } else if (!call->args.is_object()) {
      co_return std::unexpected(rpc_error(code::kInvalidParams, "`args` must be an object"));
    }
    auto limit = call_time_limit(call->timeout_ms, call->args);
    co_return co_await host.call_action(std::move(caller), std::move(*call), limit);
  }
  co_return std::unexpected(rpc_error(code::kMethodNotFound, "Method not found: " + method));
}

std::expected<std::unique_ptr<ControlListener>, std::string> listen_control(std::shared_ptr<ControlHost> host,
                                                                            std::shared_ptr<TokenMap> tokens,
                                                                            ServerLimits limits) {
  auto strand = asio::make_strand(runtime_io_context());
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  tcp::endpoint asked(asio::ip::address_v4::loopback(), 0);
  asio::error_code ec = listen_closed_on_exec(*acceptor, asked);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:0: " + ec.message());
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  auto shared = std::make_shared<ServerShared>(std::move(host), std::move(tokens), limits);
  auto state = std::make_shared<ListenerState>();
  asio::co_spawn(strand, accept_control_connections(acceptor, shared, state), asio::detached);
  std::string endpoint = "tcp:127.0.0.1:" + std::to_string(bound.port());
  return std::make_unique<TcpListener>(acceptor, strand, state, std::move(shared), std::move(endpoint), bound.port());
}

}  // namespace q7::control
