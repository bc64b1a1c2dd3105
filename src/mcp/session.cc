// The session spine: line framing on standard input, the classification of messages, the request threads,
// cancellation, the watcher of the action list, and the shutdown at end of input.
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "util/log.h"
#include "util/utf8.h"

namespace q7::mcp {
namespace {

constexpr size_t kThreadStack = 2u * 1024 * 1024;
// A line buffer this large is given back once the line that needed it has been read.
constexpr size_t kKeptBufferBytes = 64 * 1024;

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

Json error_reply(const Json& id, int64_t code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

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
};

void run_mcp_request(McpRequest request, const std::shared_ptr<ServerState>& state) {
  const Json& id = request.id;
  std::string key = request_key(id);
  MethodResult result = std::unexpected(control::RpcError{});
  try {
    result = dispatch_mcp_method(request.method, std::move(request.params), key, state);
  } catch (const std::exception& error) {
    // Never let one request end the session.
    result = std::unexpected(control::rpc_error(-32603, std::string("internal error: ") + error.what()));
  }
  Json reply = result ? success_reply(id, std::move(*result))
                      : error_reply(id, result.error().code, std::move(result.error().message));
  bool was_cancelled = false;
  {
    std::lock_guard lock(state->mutex);
    state->in_flight.erase(key);
    was_cancelled = state->cancelled.erase(key) > 0;
  }
  if (!was_cancelled) state->writer.write(reply);
}

void cancel_request(const Json& params, ServerState& state) {
  auto it = params.find("requestId");
  if (it == params.end()) return;
  std::string key = request_key(*it);
  std::lock_guard lock(state.mutex);
  if (auto running = state.in_flight.find(key); running != state.in_flight.end()) {
    // Breaks the pending send or receive on the call's own handle at once.
    ::shutdown(running->second.socket, SHUT_RDWR);
    state.in_flight.erase(running);
  }
  state.cancelled.insert(key);
}

void watch_tool_list(const std::shared_ptr<ServerState>& state) {
  while (!state->stop.load()) {
    std::this_thread::sleep_for(state->options.poll_interval);
    std::optional<std::string> version = poll_actions_version(*state);
    bool changed = false;
    {
      std::lock_guard lock(state->mutex);
      changed = version != state->tools_version;
      state->tools_version = std::move(version);
    }
    if (changed && !state->stop.load()) {
      Json note = Json::object();
      note["jsonrpc"] = "2.0";
      note["method"] = "notifications/tools/list_changed";
      state->writer.write(note);
    }
  }
}

// Whether the line holds only Unicode white space; a line that starts with anything else is judged without a copy.
bool is_blank(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(line[first]) < 0x80) return false;
  return control::trim_unicode(line).empty();
}

// The member `key` moved out of `message`, or null.
Json take_member(Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() ? std::move(*it) : Json();
}

// The threads that run requests. A thread that has finished one waits for the next, up to kKeptThreads of them;
// a request that finds none waiting gets a new thread, so a slow call never holds up another request.
class RequestPool {
 public:
  static constexpr size_t kKeptThreads = 4;

  RequestPool() = default;
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  ~RequestPool() { join_all(); }

  void run(std::function<void()> job) {
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      waiting = waiting_ >= jobs_.size();
    }
    if (waiting) {
      // After the unlock, so that the woken thread does not wait for the lock first.
      wake_.notify_one();
      return;
    }
    prune();
    auto started = start_thread([this] { work(); }, false);
    if (started) {
      threads_.push_back(std::move(*started));
      return;
    }
    log("q7 mcp: no thread for a request ({}); answering it in line", system_message(started.error()));
    std::function<void()> taken;
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > 0 || jobs_.empty()) return;  // a waiting thread takes it
      taken = std::move(jobs_.front());
      jobs_.pop_front();
    }
    taken();
  }

  // Runs what is queued to its end, then ends every thread.
  void join_all() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& running : threads_) pthread_join(running.thread, nullptr);
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // the request's state goes before the thread waits
        lock.lock();
        continue;
      }
      if (closing_ || waiting_ >= kKeptThreads) return;
      ++waiting_;
      wake_.wait(lock, [&] { return !jobs_.empty() || closing_; });
      --waiting_;
    }
  }

  // Joins the threads that have ended (only the reading thread starts and joins them).
  void prune() {
    threads_.remove_if([](const RequestThread& t) {
      if (!t.done->load()) return false;
      pthread_join(t.thread, nullptr);
      return true;
    });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;
  bool closing_ = false;
  std::list<RequestThread> threads_;
};

class SessionLoop {
 public:
  explicit SessionLoop(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

  // Answers what the line asks at once; answers the request that needs a thread of its own, if any.
  std::optional<McpRequest> read_line(std::string_view line) {
    McpLine read = read_mcp_line(line);
    if (const Json* reply = std::get_if<Json>(&read)) {
      state_->writer.write(*reply);
      return std::nullopt;
    }
    McpMessage* message = std::get_if<McpMessage>(&read);
    if (message == nullptr) return std::nullopt;
    if (message->id.is_null()) {
      if (message->method == "notifications/cancelled" && message->params.is_object()) {
        cancel_request(message->params, *state_);
      }
      return std::nullopt;
    }
    if (message->method == "initialize") {
      state_->writer.write(success_reply(message->id, mcp_initialize_result(message->params, *state_)));
      return std::nullopt;
    }
    return McpRequest{std::move(message->id), std::move(message->method), std::move(message->params)};
  }

  void join_all() { pool_.join_all(); }

  void start_request(McpRequest request) {
    // Shared, so that handing the body to its thread copies no part of the request.
    auto shared = std::make_shared<McpRequest>(std::move(request));
    pool_.run([state = state_, shared] { run_mcp_request(std::move(*shared), state); });
  }

  std::shared_ptr<ServerState> state_;
  RequestPool pool_;
};

}  // namespace

void MessageWriter::write(const Json& message) {
  std::string buffer = to_compact(message);
  buffer.push_back('\n');
  std::lock_guard lock(mutex_);
  std::string_view left = buffer;
  while (!left.empty()) {
    ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing output is ignored
    left.remove_prefix(static_cast<size_t>(n));
  }
}

McpLine read_mcp_line(std::string_view line) {
  if (is_blank(line)) return {};
  auto parsed = parse_json(line);
  if (!parsed) return error_reply(nullptr, -32700, "Parse error");
  if (!parsed->is_object()) return {};
  Json& value = *parsed;
  McpMessage message;
  if (auto it = value.find("method"); it != value.end() && it->is_string()) message.method = it->get<std::string>();
  // A client's answer to something we sent; we send no requests, so it is dropped unread.
  if (message.method.empty() && (value.contains("result") || value.contains("error"))) return {};
  if (auto it = value.find("id"); it != value.end()) {
    if (!control::is_valid_request_id(*it)) {
      return error_reply(nullptr, -32600, "Invalid Request: `id` must be a string, a number or null");
    }
    message.id = std::move(*it);
  }
  message.params = take_member(value, "params");
  return message;
}

std::string request_key(const Json& id) { return to_compact(id); }

void start_tool_list_watcher(const std::shared_ptr<ServerState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->watcher_started) return;
    state->watcher_started = true;
  }
  if (auto started = start_thread([state] { watch_tool_list(state); }, true); !started) {
    log("q7 mcp: no thread for the tool-list watcher ({}); list changes are not announced",
        system_message(started.error()));
  }
}

std::optional<std::string> poll_actions_version(ServerState& state) {
  auto connection = connect_for_session(state);
  if (!connection) return std::nullopt;
  auto version = client_actions_version(*connection);
  if (!version) return std::nullopt;
  return *version;
}

void mcp_session_loop(int in_fd, const std::shared_ptr<ServerState>& state) {
  SessionLoop loop(state);
  std::string buffer;
  size_t start = 0;    // the first byte of the line being gathered
  size_t scanned = 0;  // bytes after `start` known to hold no line feed
  for (;;) {
    size_t end = buffer.find('\n', start + scanned);
    bool last = false;
    if (end == std::string::npos) {
      buffer.erase(0, start);
      start = 0;
      scanned = buffer.size();
      char chunk[65536];
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      // End of input or a read error: a last line without its line feed still counts.
      if (buffer.empty()) break;
      end = buffer.size();
      last = true;
    }
    std::string_view line(buffer.data() + start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) break;
    auto request = loop.read_line(line);
    if (last) {
      buffer = std::string();  // the parsed request is all that is kept of the line
    } else {
      start = end + 1;
      scanned = 0;
      if (line.size() > kKeptBufferBytes) {
        buffer.erase(0, start);
        buffer.shrink_to_fit();
        start = 0;
      }
    }
    if (request) loop.start_request(std::move(*request));
    if (last) break;
  }
  state->stop.store(true);
  loop.join_all();
}

int run_mcp_server(HelpRenderer render_area_help) {
  auto state = std::make_shared<ServerState>(control::mcp_options_from_env(), std::move(render_area_help), STDOUT_FILENO);
  mcp_session_loop(STDIN_FILENO, state);
  return 0;
}

}  // namespace q7::mcp
