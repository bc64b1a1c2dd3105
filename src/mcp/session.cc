// The session spine: line framing on standard input, the classification of messages, the request threads,
// cancellation, the watcher of the action list, and the shutdown at end of input.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::mcp {
namespace {

constexpr size_t kThreadStack = 2u * 1024 * 1024;
// A line buffer this large is given back once the line that needed it has been read.
constexpr size_t kKeptBufferBytes = 64 * 1024;
// The longest line read, as on the control endpoint: a longer one is refused as unreadable and its bytes are
// dropped as they come, up to its line feed.
constexpr size_t kMaxLineBytes = control::kMaxLineBytes;

// A thread with a 2 MiB stack; `done` turns true when its body has returned.
struct RequestThread {
  pthread_t thread{};
  std::shared_ptr<std::atomic<bool>> done;
};

struct ThreadBody {
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> done;
};

void* run_thread_body(void* raw) {
  std::unique_ptr<ThreadBody> job(static_cast<ThreadBody*>(raw));
  try {
    job->body();
  } catch (const std::exception& error) {
    log("q7 mcp: a thread ended on an error: {}", error.what());
  }
  if (job->done) job->done->store(true);
  return nullptr;
}

// Starts `body` on a new thread; the system's error number when it refuses one.
std::expected<RequestThread, int> start_thread(std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  if (int failed = pthread_attr_init(&attr); failed != 0) return std::unexpected(failed);
  pthread_attr_setstacksize(&attr, kThreadStack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  RequestThread handle;
  handle.done = std::make_shared<std::atomic<bool>>(false);
  auto job = std::make_unique<ThreadBody>(ThreadBody{std::move(body), handle.done});
  int started = pthread_create(&handle.thread, &attr, run_thread_body, job.get());
  pthread_attr_destroy(&attr);
  if (started != 0) return std::unexpected(started);
  (void)job.release();  // the thread owns it now
  return handle;
}

// An error reply; one to a message whose id is unknown (null) carries no `id`.
Json error_reply(const Json& id, int64_t code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  // MCP ids are strings or numbers: an error whose request's id could not be read leaves it out, which MCP
  // clients take (one with "id": null they refuse as an invalid message).
  if (!id.is_null()) reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

Json invalid_request(const Json& id, std::string_view why) {
  return error_reply(id, control::code::kInvalidRequest, "Invalid Request: " + std::string(why));
}

// The answers of one batch, written together as one array once its last request is answered. Any thread.
class BatchReplies {
 public:
  BatchReplies(std::vector<Json> replies, size_t requests) : replies_(std::move(replies)), pending_(requests) {}
  /// Adds a request's answer (none for a cancelled one); the array to write once the last one is in, unless
  /// it is empty.
  std::optional<Json> add(std::optional<Json> reply) {
    MutexLock lock(mutex_);
    if (reply) replies_.push_back(std::move(*reply));
    if (--pending_ > 0 || replies_.empty()) return std::nullopt;
    return Json(std::move(replies_));
  }

 private:
  Mutex mutex_;
  std::vector<Json> replies_ Q7_GUARDED_BY(mutex_);
  size_t pending_ Q7_GUARDED_BY(mutex_);
};

Json success_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

// One request on its way to its thread.
struct McpRequest {
  Json id;
  std::string method;
  Json params;
  int held_slot = -1;                   // its slot in the held record of a handed session
  std::shared_ptr<BatchReplies> batch;  // the batch it came in, if any
};

// Writes a request's reply (alone, or with its batch) unless the request was cancelled, and ends its hold.
void deliver_reply(const McpRequest& request, Json reply, ServerState& state) {
  const std::string key = request_key(request.id);
  bool was_cancelled = false;
  {
    MutexLock lock(state.mutex);
    state.in_flight.erase(key);
    was_cancelled = state.cancelled.erase(key) > 0;
  }
  if (request.batch) {
    if (auto replies = request.batch->add(was_cancelled ? std::nullopt : std::optional(std::move(reply))))
      state.writer.write(*replies);
  } else if (!was_cancelled) {
    state.writer.write(reply);
  }
  if (state.held) state.held->release(request.held_slot);
}

void run_mcp_request(McpRequest request, const std::shared_ptr<ServerState>& state, RequestTurn& turn) {
  const std::string key = request_key(request.id);
  MethodResult result = std::unexpected(control::RpcError{});
  try {
    result = dispatch_mcp_method(request.method, std::move(request.params), key, state, &turn);
  } catch (const std::exception& error) {
    // Never let one request end the session.
    result = std::unexpected(control::rpc_error(-32603, std::string("internal error: ") + error.what()));
  }
  Json reply = result ? success_reply(request.id, std::move(*result))
                      : error_reply(request.id, result.error().code, std::move(result.error().message));
  deliver_reply(request, std::move(reply), *state);
}

// A request past the session's cap on calls at once: answered at once, so that the input is never left unread.
void answer_busy(const McpRequest& request, size_t running, ServerState& state) {
  deliver_reply(request,
                error_reply(request.id, control::code::kFailed,
                            "busy: " + std::to_string(running) +
                                " requests of this session are running already; send this one again once one of "
                                "them is answered"),
                state);
}

void cancel_request(const Json& params, ServerState& state) {
  auto it = params.find("requestId");
  if (it == params.end()) return;
  std::string key = request_key(*it);
  MutexLock lock(state.mutex);
  if (auto running = state.in_flight.find(key); running != state.in_flight.end()) {
    // Breaks the pending send or receive on the call's own handle at once.
    ::shutdown(running->second.socket, SHUT_RDWR);
    state.in_flight.erase(running);
  }
  state.cancelled.insert(key);
}

void watch_tool_list(const std::shared_ptr<ServerState>& state) {
  for (;;) {
    {
      MutexLock lock(state->mutex);
      lock.wait_for(state->watcher_wake, state->options.poll_interval, [&] { return state->stop.load(); });
      if (state->stop.load()) break;
    }
    std::optional<std::string> version = poll_actions_version(*state);
    bool changed = false;
    {
      MutexLock lock(state->mutex);
      // A session that stopped meanwhile leaves the change to whoever serves it next: `tools_version` stays the
      // one the agent was told of.
      if (state->stop.load()) break;
      changed = version != state->tools_version;
      state->tools_version = version;
    }
    if (!changed) continue;
    tell_relay_tools_version(*state, version);
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/tools/list_changed";
    state->writer.write(note);
  }
  MutexLock lock(state->mutex);
  state->watcher_running = false;
  state->watcher_wake.notify_all();
}

// Whether the line holds only Unicode white space; a line that starts with anything else is judged without a copy.
bool is_blank(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(line[first]) < 0x80) return false;
  return trim_unicode_space(line).empty();
}

// The member `key` moved out of `message`, or null.
Json take_member(Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() ? std::move(*it) : Json();
}

void answer_initialize(const McpMessage& message, ServerState& state) {
  Json result = mcp_initialize_result(message.params, state);
  std::string label;
  {
    MutexLock lock(state.mutex);
    state.protocol_version = result["protocolVersion"].get<std::string>();
    label = state.client_label;
  }
  state.writer.write(success_reply(message.id, std::move(result)));
  if (state.tell_relay) {
    state.tell_relay("L" + to_compact(Json(label)) + "\n");
    tell_relay_protocol_version(state);
  }
}

McpRequest held_request(McpMessage& message, ServerState& state) {
  McpRequest request{std::move(message.id), std::move(message.method), std::move(message.params)};
  if (state.held) request.held_slot = state.held->hold(request_key(request.id), to_compact(Json(request.method)));
  return request;
}

// `ping` asks nothing of q7: answered where it is read, also while every request thread is busy.
Json ping_reply(const McpMessage& message) { return success_reply(message.id, Json::object()); }

void handle_notification(const McpMessage& message, ServerState& state) {
  if (message.method == "notifications/cancelled" && message.params.is_object()) cancel_request(message.params, state);
}

// A batch's notifications are handled at once and its requests queued, each to run as if it had come on a line of
// its own; their answers go out together. `initialize` is not batched.
void queue_batch(McpBatch& batch, ServerState& state, std::deque<McpRequest>& requests) {
  std::vector<McpMessage*> queued;
  for (McpMessage& message : batch.messages) {
    if (message.id.is_null()) {
      handle_notification(message, state);
    } else if (message.method == "initialize") {
      batch.replies.push_back(invalid_request(message.id, "`initialize` cannot be part of a batch"));
    } else if (message.method == "ping") {
      batch.replies.push_back(ping_reply(message));
    } else {
      queued.push_back(&message);
    }
  }
  if (queued.empty()) {
    if (!batch.replies.empty()) state.writer.write(Json(std::move(batch.replies)));
    return;
  }
  auto replies = std::make_shared<BatchReplies>(std::move(batch.replies), queued.size());
  for (McpMessage* message : queued) {
    requests.push_back(held_request(*message, state));
    requests.back().batch = replies;
  }
}

// Answers what a line asks at once; queues the requests that need a thread of their own.
void read_session_line(std::string_view line, ServerState& state, std::deque<McpRequest>& requests) {
  bool batches = false;
  {
    MutexLock lock(state.mutex);
    batches = version_has_batches(state.protocol_version);
  }
  McpLine read = read_mcp_line(line, batches);
  if (const Json* reply = std::get_if<Json>(&read)) {
    state.writer.write(*reply);
    return;
  }
  if (McpBatch* batch = std::get_if<McpBatch>(&read)) return queue_batch(*batch, state, requests);
  McpMessage* message = std::get_if<McpMessage>(&read);
  if (message == nullptr) return;
  if (message->id.is_null()) return handle_notification(*message, state);
  if (message->method == "initialize") return answer_initialize(*message, state);
  if (message->method == "ping") return state.writer.write(ping_reply(*message));
  requests.push_back(held_request(*message, state));
}

// The endpoint stops: the calls under way end now with the lost connection's error (as the relay's would), so
// that the session goes back to `q7 mcp` without waiting for them. They stay registered: their answers are written.
void break_calls_in_flight(ServerState& state) {
  MutexLock lock(state.mutex);
  for (const auto& [key, handle] : state.in_flight) ::shutdown(handle.socket, SHUT_RDWR);
}

// Lines of the session's input, one reader at a time.
class LineReader {
 public:
  /// `idle` tells whether no request is under way (any thread may ask).
  LineReader(SessionInput input, std::function<bool()> idle)
      : in_fd_(input.fd),
        stop_fd_(input.stop_fd),
        hangup_fd_(input.hangup_fd),
        discarding_(input.discarding),
        offers_(input.offers),
        idle_(std::move(idle)),
        buffer_(std::move(input.initial)) {
    if (offers_ != nullptr) idle_wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_fd_ < 0) return;
    // Bytes carried in were told to the relay as they came (or, offered midway, are told at the start).
    unfinished_told_ = !buffer_.empty() || discarding_;
    struct stat info {};
    input_is_socket_ = ::fstat(in_fd_, &info) == 0 && S_ISSOCK(info.st_mode);
    int scratch[2];
    if (!input_is_socket_ && ::pipe2(scratch, O_CLOEXEC) == 0) {
      scratch_read_.reset(scratch[0]);
      scratch_write_.reset(scratch[1]);
    }
  }
  /// Whether the reading ended because the session was told to stop.
  bool stopped() const { return stopped_; }
  /// Whether the reading ended for an offer of the session; then what was read of the next line.
  bool offered() const { return offered_; }
  std::string leftover() const { return buffer_.substr(start_); }
  bool discarding() const { return discarding_; }
  /// The last request under way was answered: a reader that waits for that to make its offer looks again.
  void note_idle() {
    if (offer_wanted_.load() && idle_wake_) (void)::eventfd_write(idle_wake_.get(), 1);
  }

  int fd() const { return in_fd_; }
  /// Whether requests or bytes after the last line read are already here (a batch, a client that sent several
  /// lines at once).
  bool has_buffered_input() const { return !queued_.empty() || start_ < buffer_.size(); }

  // The next request that needs a thread; none at the end of input once every request of the last batch has been
  // taken.
  std::optional<McpRequest> next_request(ServerState& state) {
    while (queued_.empty() && !ended_) {
      auto line = next_line(state);
      if (!line) break;
      read_session_line(*line, state, queued_);
      after_line(line->size());
    }
    if (!queued_.empty()) {
      McpRequest request = std::move(queued_.front());
      queued_.pop_front();
      return request;
    }
    if (offered_) return std::nullopt;  // the buffer stays, for the offer
    ended_ = true;
    buffer_ = std::string();
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> next_line(ServerState& state) {
    for (;;) {
      size_t end = buffer_.find('\n', start_ + scanned_);
      if (end != std::string::npos && discarding_) {
        // The line over the cap ends here; it was answered when it passed the cap.
        discarding_ = false;
        start_ = end + 1;
        scanned_ = 0;
        continue;
      }
      if (end != std::string::npos) {
        std::string_view line(buffer_.data() + start_, end - start_);
        next_start_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      if (!discarding_ && buffer_.size() > kMaxLineBytes) refuse_long_line(state);
      if (discarding_) {
        buffer_.clear();
        scanned_ = 0;
      }
      char chunk[65536];
      ssize_t n =
          stop_fd_ >= 0 ? read_through_line_feed(chunk, sizeof chunk, state) : read_or_offer(chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (offered_) return std::nullopt;
      // End of input or a read error: a last line without its line feed still counts.
      ended_ = true;
      if (buffer_.empty() || discarding_) return std::nullopt;
      next_start_ = buffer_.size();
      return std::string_view(buffer_);
    }
  }

  // A line past the cap: answered now as unreadable, and its bytes, these and those still to come up to its line
  // feed, are dropped. `q7 mcp` is told, so that it goes on dropping should it take the input back midway.
  void refuse_long_line(ServerState& state) {
    discarding_ = true;
    buffer_ = std::string();
    scanned_ = 0;
    state.writer.write(error_reply(nullptr, control::code::kParseError, "Parse error"));
    if (state.tell_relay) {
      state.tell_relay("D\n");
      unfinished_told_ = true;
    }
  }

  // The bytes of the input up to its next line feed, or all there are when none has come yet; 0 at the end of
  // the input, once told to stop, or once the peer of the hang-up socket is gone. Nothing past the line feed is
  // taken out of the input: should this process end, whoever reads next starts at the next line.
  ssize_t read_through_line_feed(char* chunk, size_t size, ServerState& state) {
    for (;;) {
      pollfd watched[3] = {{in_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {hangup_fd_, POLLRDHUP, 0}};
      if (::poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (watched[1].revents != 0) {
        stopped_ = true;
        break_calls_in_flight(state);
        return 0;
      }
      if (watched[2].revents != 0) end_session_at_hang_up(state);
      if (state.hung_up.load()) return 0;
      ssize_t seen = peek(chunk, size);
      if (seen <= 0) return seen;
      const void* feed = std::memchr(chunk, '\n', static_cast<size_t>(seen));
      const size_t take =
          feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - chunk) + 1 : static_cast<size_t>(seen);
      size_t got = 0;
      while (got < take) {
        ssize_t n = ::read(in_fd_, chunk + got, take - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == 0) return -1;
      if (state.tell_relay && (feed == nullptr || got < take)) {
        // Bytes of a line being dropped are not worth keeping.
        if (!discarding_) state.tell_relay("~" + std::to_string(got) + "\n" + std::string(chunk, got));
        unfinished_told_ = true;
      } else if (state.tell_relay && unfinished_told_) {
        state.tell_relay(".\n");
        unfinished_told_ = false;
      }
      return static_cast<ssize_t>(got);
    }
  }

  // Relaying: what the input has; or nothing (0, with `offered_` set) once endpoint.json was written and no
  // request is under way, before anything more is read, so that whoever takes the session reads on from here.
  ssize_t read_or_offer(char* chunk, size_t size) {
    if (offers_ == nullptr) return ::read(in_fd_, chunk, size);
    for (;;) {
      if (offer_wanted_.load() && buffer_.size() <= control::kMaxCarriedPartialBytes && idle_()) {
        offered_ = true;
        return 0;
      }
      pollfd watched[3] = {{in_fd_, POLLIN, 0}, {offers_->fd(), POLLIN, 0}, {idle_wake_.get(), POLLIN, 0}};
      if (::poll(watched, idle_wake_ ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ::read(in_fd_, chunk, size);
      }
      if (watched[2].revents != 0) {
        eventfd_t ignored = 0;
        (void)::eventfd_read(idle_wake_.get(), &ignored);
      }
      // Set before `idle_` is asked again, so that a request answered meanwhile wakes this wait (note_idle).
      if (watched[1].revents != 0 && offers_->take_changes()) offer_wanted_.store(true);
      if (offer_wanted_.load() && buffer_.size() <= control::kMaxCarriedPartialBytes && idle_()) continue;
      if (watched[0].revents != 0) return ::read(in_fd_, chunk, size);
    }
  }

  // What the input holds, without taking it out: a copy through a pipe of our own for a pipe, a peek for a socket.
  ssize_t peek(char* chunk, size_t size) {
    if (input_is_socket_) {
      for (;;) {
        ssize_t n = ::recv(in_fd_, chunk, size, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    }
    if (!scratch_read_) return -1;
    ssize_t copied = -1;
    do {
      copied = ::tee(in_fd_, scratch_write_.get(), size, 0);
    } while (copied < 0 && errno == EINTR);
    if (copied <= 0) return copied;
    size_t got = 0;
    while (got < static_cast<size_t>(copied)) {
      ssize_t n = ::read(scratch_read_.get(), chunk + got, static_cast<size_t>(copied) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return copied;
  }

  void after_line(size_t line_size) {
    start_ = next_start_;
    scanned_ = 0;
    if (line_size > kKeptBufferBytes) {
      buffer_.erase(0, start_);
      buffer_.shrink_to_fit();
      start_ = 0;
    }
  }

  int in_fd_;
  int stop_fd_ = -1;
  int hangup_fd_ = -1;
  bool discarding_ = false;  // inside a line over the cap: its bytes are dropped up to its line feed
  EndpointWatch* offers_ = nullptr;
  std::function<bool()> idle_;
  UniqueFd idle_wake_;                     // an eventfd: note_idle's
  std::atomic<bool> offer_wanted_{false};  // endpoint.json was written since the session was last offered
  bool offered_ = false;
  bool input_is_socket_ = false;
  bool stopped_ = false;
  bool unfinished_told_ = false;  // the relay was told of bytes of the line being read
  UniqueFd scratch_read_;
  UniqueFd scratch_write_;
  std::string buffer_;
  size_t start_ = 0;       // the first byte of the line being gathered
  size_t scanned_ = 0;     // bytes after `start_` known to hold no line feed
  size_t next_start_ = 0;  // where the line after the one just read begins
  bool ended_ = false;
  std::deque<McpRequest> queued_;  // requests read and not yet taken (a batch's)
};

// The session's threads take turns at reading the input. The thread that reads a request runs it itself and keeps
// the turn while it runs: a call that waits on q7 watches the input on the same wait and hands the turn on only
// when something comes in (a cancellation above all), so a client that sends one request at a time never wakes a
// second thread. Up to kKeptThreads wait for their turn; a new thread starts when the turn is handed on and none
// waits, so a slow call never holds up another request.
// At most kMaxCalls requests run at once. The input is read on all the same, by one more thread: notifications
// (a cancellation above all) and pings are acted on at once, and a request past the cap is answered "busy" at
// once instead of being left unread. An agent that does not read its answers stops its own requests (their
// threads, and the reader's, wait on the full output) instead of costing a thread each.
class SessionThreads {
 public:
  static constexpr size_t kKeptThreads = 4;
  static constexpr size_t kMaxCalls = 16;
  static constexpr size_t kMaxThreads = kMaxCalls + 1;  // the calling thread included

  SessionThreads(SessionInput input, std::shared_ptr<ServerState> state)
      : reader_(std::move(input), [this] { return idle(); }), state_(std::move(state)) {}
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads() { join_all(); }

  // Serves on the calling thread until the input ends (or the session is to be offered) and every request has
  // been answered.
  SessionEnd run() {
    serve(true);
    join_all();
    if (reader_.stopped()) return {InputEnd::kStopped};
    if (!reader_.offered()) return {InputEnd::kEnded};
    return {InputEnd::kOffered, reader_.leftover(), reader_.discarding()};
  }

 private:
  // The turn as one request's thread holds it; used on that thread only.
  class HeldTurn final : public RequestTurn {
   public:
    explicit HeldTurn(SessionThreads& threads) : threads_(threads) {}
    void hand_on() override {
      if (!held_) return;
      held_ = false;
      threads_.hand_on_reading();
    }
    int input_fd() const override { return held_ ? threads_.reader_.fd() : -1; }
    bool held() const { return held_; }

   private:
    SessionThreads& threads_;
    bool held_ = true;
  };

  void serve(bool first) {
    MutexLock lock(mutex_);
    for (;;) {
      ++waiting_;
      lock.wait(turn_, [&]() Q7_REQUIRES(mutex_) { return !reading_ || ended_; });
      --waiting_;
      if (ended_) return;
      reading_ = true;
      for (bool held = true; held;) {
        lock.unlock();
        std::optional<McpRequest> request = reader_.next_request(*state_);
        HeldTurn turn(*this);
        if (request) run_or_refuse(std::move(*request), turn);
        lock.lock();
        if (!request) {
          reading_ = false;
          ended_ = true;
          turn_.notify_all();
          return;
        }
        held = turn.held();
      }
      // The calling thread stays to the end; others leave when enough wait already.
      if (!first && waiting_ >= kKeptThreads) return;
    }
  }

  // Runs the request on this thread, or answers it "busy" at once (keeping the turn) when kMaxCalls run already.
  void run_or_refuse(McpRequest request, HeldTurn& turn) {
    size_t running = 0;
    {
      MutexLock lock(mutex_);
      running = running_;
      if (running < kMaxCalls) ++running_;
    }
    if (running >= kMaxCalls) return answer_busy(request, running, *state_);
    // Lines already read wait for no one: the next reader starts on them at once.
    if (reader_.has_buffered_input()) turn.hand_on();
    run_mcp_request(std::move(request), state_, turn);
    MutexLock lock(mutex_);
    if (--running_ == 0) reader_.note_idle();
  }

  bool idle() {
    MutexLock lock(mutex_);
    return running_ == 0;
  }

  // Gives up the turn: wakes a waiting thread to read next, or starts one when none waits.
  void hand_on_reading() {
    bool wake = false;
    {
      MutexLock lock(mutex_);
      reading_ = false;
      wake = waiting_ > 0;
      if (!wake) start_reader();
    }
    // After the unlock, so that the woken thread does not wait for the lock first.
    if (wake) turn_.notify_one();
  }

  void start_reader() Q7_REQUIRES(mutex_) {
    prune();
    // Every thread runs a request, and one more reads: the next one that ends reads on.
    if (threads_.size() + 1 >= kMaxThreads) return;
    auto started = start_thread([this] { serve(false); }, false);
    if (started) {
      threads_.push_back(std::move(*started));
      return;
    }
    // Without a thread, the reading waits until the running request is over and its thread reads again.
    log("q7 mcp: no thread for reading on ({}); the next request waits for this one", system_message(started.error()));
  }

  void join_all() {
    std::list<RequestThread> threads;
    {
      MutexLock lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& running : threads) pthread_join(running.thread, nullptr);
  }

  // Joins the threads that have ended (under the lock; only a thread holding the lock starts threads).
  void prune() Q7_REQUIRES(mutex_) {
    threads_.remove_if([](const RequestThread& t) {
      if (!t.done->load()) return false;
      pthread_join(t.thread, nullptr);
      return true;
    });
  }

  LineReader reader_;
  std::shared_ptr<ServerState> state_;
  Mutex mutex_;
  std::condition_variable turn_;
  size_t waiting_ Q7_GUARDED_BY(mutex_) = 0;
  size_t running_ Q7_GUARDED_BY(mutex_) = 0;  // requests being run
  bool reading_ Q7_GUARDED_BY(mutex_) = false;
  bool ended_ Q7_GUARDED_BY(mutex_) = false;
  std::list<RequestThread> threads_ Q7_GUARDED_BY(mutex_);
};

}  // namespace

void end_session_at_hang_up(ServerState& state) {
  if (state.hung_up.exchange(true)) return;
  break_calls_in_flight(state);
  state.connections.break_all();
  state.writer.drop_later();
}

void MessageWriter::drop_later() {
  MutexLock lock(mutex_);
  fd_ = -1;
}

void MessageWriter::close() {
  MutexLock lock(mutex_);
  fd_ = -1;
  owned_.reset();
}

void MessageWriter::write(const Json& message) {
  std::string buffer = to_compact(message);
  buffer.push_back('\n');
  MutexLock lock(mutex_);
  if (fd_ < 0) return;
  std::string_view left = buffer;
  while (!left.empty()) {
    ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing output is ignored
    left.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// A string, or an integer (a number without a fraction that a double holds exactly).
bool is_mcp_request_id(const Json& id) {
  if (id.is_string() || id.is_number_integer()) return true;
  if (!id.is_number_float()) return false;
  const double value = id.get<double>();
  return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0;
}

using MessageOrReply = std::variant<std::monostate, McpMessage, Json>;

MessageOrReply read_mcp_message(Json& value) {
  if (!value.is_object()) return invalid_request(nullptr, "not a request object");
  Json id;
  if (auto it = value.find("id"); it != value.end()) {
    if (!it->is_null() && !is_mcp_request_id(*it))
      return invalid_request(nullptr, "`id` must be a string or an integer");
    id = std::move(*it);
  }
  auto method = value.find("method");
  // A client's answer to something we sent; we send no requests, so it is dropped unread.
  if (method == value.end() && (value.contains("result") || value.contains("error"))) return {};
  if (method == value.end() || !method->is_string()) return invalid_request(id, "`method` must be a string");
  McpMessage message;
  message.method = method->get<std::string>();
  message.id = std::move(id);
  message.params = take_member(value, "params");
  return message;
}

// The ids of a line's requests (null where one has none), in order.
std::vector<Json> request_ids(const Json& line) {
  auto id_of = [](const Json& message) { return message.is_object() ? message.value("id", Json()) : Json(); };
  if (!line.is_array()) return {id_of(line)};
  std::vector<Json> ids;
  for (const Json& message : line) ids.push_back(id_of(message));
  return ids;
}

}  // namespace

bool version_has_batches(std::string_view version) { return version == "2025-03-26" || version == "2024-11-05"; }

McpLine read_mcp_line(std::string_view line, bool batches_allowed) {
  // A stray byte spoils its line only: the next one is read as ever.
  if (!is_valid_utf8(line)) return error_reply(nullptr, control::code::kParseError, "Parse error");
  if (is_blank(line)) return {};
  // A lone surrogate escape is read as U+FFFD: the line is JSON, and its request is answered under its id.
  auto replaced = with_lone_surrogates_replaced(line);
  auto parsed = parse_json(replaced ? std::string_view(*replaced) : line);
  if (!parsed) return error_reply(nullptr, control::code::kParseError, "Parse error");
  // Unless the escape is in an id: that id cannot be answered as it was sent, and a changed one would answer
  // another request. Read with another replacement, such an id comes out different.
  if (replaced) {
    auto marked = parse_json(*with_lone_surrogates_replaced(line, "\\ufffc"));
    if (!marked || request_ids(*marked) != request_ids(*parsed))
      return error_reply(nullptr, control::code::kParseError, "Parse error: a lone surrogate in an id");
  }
  if (!parsed->is_array()) {
    MessageOrReply read = read_mcp_message(*parsed);
    if (auto* message = std::get_if<McpMessage>(&read)) return std::move(*message);
    if (auto* reply = std::get_if<Json>(&read)) return std::move(*reply);
    return {};
  }
  if (parsed->empty()) return invalid_request(nullptr, "an empty batch");
  if (!batches_allowed) return invalid_request(nullptr, "JSON-RPC batches are not part of this protocol version");
  McpBatch batch;
  for (Json& element : *parsed) {
    MessageOrReply read = read_mcp_message(element);
    if (auto* message = std::get_if<McpMessage>(&read)) batch.messages.push_back(std::move(*message));
    if (auto* reply = std::get_if<Json>(&read)) batch.replies.push_back(std::move(*reply));
  }
  // Only responses of the client: nothing to answer.
  if (batch.messages.empty() && batch.replies.empty()) return {};
  return batch;
}

std::string request_key(const Json& id) { return to_compact(id); }

std::expected<void, int> start_detached_thread(std::function<void()> body) {
  auto started = start_thread(std::move(body), true);
  if (!started) return std::unexpected(started.error());
  return {};
}

void start_tool_list_watcher(const std::shared_ptr<ServerState>& state) {
  {
    MutexLock lock(state->mutex);
    if (state->watcher_started) return;
    state->watcher_started = true;
    state->watcher_running = true;
  }
  if (state->tell_relay) state->tell_relay("W\n");
  if (auto started = start_thread([state] { watch_tool_list(state); }, true); !started) {
    log("q7 mcp: no thread for the tool-list watcher ({}); list changes are not announced",
        system_message(started.error()));
    MutexLock lock(state->mutex);
    state->watcher_running = false;
  }
}

void stop_session(ServerState& state) {
  {
    MutexLock lock(state.mutex);
    state.stop.store(true);
  }
  state.watcher_wake.notify_all();
}

void stop_tool_list_watcher(ServerState& state) {
  stop_session(state);
  MutexLock lock(state.mutex);
  lock.wait(state.watcher_wake, [&]() Q7_REQUIRES(state.mutex) { return !state.watcher_running; });
}

control::McpSessionCarry session_carry(ServerState& state) {
  MutexLock lock(state.mutex);
  control::McpSessionCarry carry;
  carry.label = state.client_label;
  if (!state.protocol_version.empty()) carry.protocol_version = state.protocol_version;
  carry.watcher = state.watcher_started;
  carry.tools_version = state.tools_version;
  return carry;
}

std::optional<std::string> poll_actions_version(ServerState& state) {
  auto connection = connect_for_session(state);
  if (!connection) return std::nullopt;
  auto version = client_actions_version(*connection);
  if (!version) return std::nullopt;
  return *version;
}

SessionEnd mcp_session_loop(SessionInput input, const std::shared_ptr<ServerState>& state) {
  SessionThreads threads(std::move(input), state);
  SessionEnd end = threads.run();
  stop_session(*state);
  return end;
}

void mcp_session_loop(int in_fd, const std::shared_ptr<ServerState>& state) {
  mcp_session_loop(SessionInput{in_fd, {}, -1}, state);
}

void tell_relay_tools_version(ServerState& state, const std::optional<std::string>& version) {
  if (state.tell_relay) state.tell_relay("V" + to_compact(version ? Json(*version) : Json()) + "\n");
}

void tell_relay_protocol_version(ServerState& state) {
  std::string version;
  {
    MutexLock lock(state.mutex);
    version = state.protocol_version;
  }
  if (state.tell_relay) state.tell_relay("P" + to_compact(Json(version)) + "\n");
}

Json unanswered_request_reply(const Json& id, std::string_view method) {
  control::RpcError lost = control::rpc_error(control::code::kUnreachable, "q7 closed the connection");
  if (method == "tools/call") return success_reply(id, tool_error_result(lost));
  return error_reply(id, lost.code, std::move(lost.message));
}

}  // namespace q7::mcp
