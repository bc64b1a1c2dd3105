// The MCP server's parts behind mcp.h: the session record, the request routing, the catalogue of tools, the
// prompts, the resources and the builders of tool results. Only src/mcp and its tests include this.
//
// Threads: `ServerState` is shared by the reading thread, the request threads and the list watcher. Its session
// fields are guarded by `mutex`, the output by the writer's own lock, the kept connections by the pool's; no two
// are ever held together and none is held during a control call. Everything not taking a ServerState is a pure
// function.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "control/client.h"
#include "control/mcp_handoff.h"
#include "control/protocol.h"
#include "mcp/mcp.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/unique_fd.h"

namespace q7::mcp {

/// "<application version>+mcp.4".
std::string server_version();
/// The protocol versions spoken, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

/// Writes protocol messages: one compact JSON object and a line feed each, under its own lock. Write errors are
/// ignored (the session goes on reading).
class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}
  /// Writes to `owned`, which it closes on `close()` or when it goes.
  explicit MessageWriter(UniqueFd owned) : fd_(owned.get()), owned_(std::move(owned)) {}
  void write(const Json& message);
  /// Later messages are dropped; an owned descriptor is closed.
  void close();
  /// Later messages are dropped; an owned descriptor stays open until `close()`.
  void drop_later();

 private:
  Mutex mutex_;
  int fd_ Q7_GUARDED_BY(mutex_);
  UniqueFd owned_ Q7_GUARDED_BY(mutex_);
};

/// What a kept control connection was opened for: the target the endpoint source gave, and the caller's label.
struct ConnectionKey {
  std::shared_ptr<const control::ConnectTarget> target;  // never null
  std::string label;
  /// The same token, address and label; the same target record answers without comparing its texts.
  bool operator==(const ConnectionKey& other) const {
    if (label != other.label) return false;
    return target == other.target || (target->token == other.target->token && target->address == other.target->address);
  }
};

/// The control connections kept between requests, so that a request does not pay for TCP and `hello`. A
/// connection serves one request at a time, so that cancelling a call (a shutdown of its socket) breaks that
/// call and no other. At most `kKept` are kept idle; one whose key is no longer current (q7 restarted, the
/// token was rotated, the client renamed itself), that q7 has closed, or whose last request failed on the way is
/// closed instead of being lent again. Any thread.
class ConnectionPool {
 public:
  static constexpr size_t kKept = 4;
  /// An idle connection for `key` that is still open, if any; idle ones of another key are closed.
  std::optional<control::ControlConnection> take(const ConnectionKey& key);
  /// Keeps `connection` for later requests when it is usable and there is room.
  void give_back(control::ControlConnection connection, ConnectionKey key);
  /// Notes the socket of a connection lent out until its lease ends (PooledConnection's); the lease's number.
  /// After `break_all` the socket is shut down at once instead. The socket is the connection's own, not a
  /// duplicate: a lease ends (under the pool's lock) before its connection is closed or given back, so the
  /// number noted always names that connection's socket, and a lease costs no system call.
  uint64_t lend(const control::ControlConnection& connection);
  void forget(uint64_t lease);
  /// The session is over: every connection lent out, now or later, is shut down (its request fails at once) and
  /// none is kept.
  void break_all();

 private:
  struct Idle {
    control::ControlConnection connection;
    ConnectionKey key;
  };
  Mutex mutex_;
  std::vector<Idle> idle_ Q7_GUARDED_BY(mutex_);
  std::map<uint64_t, int> lent_ Q7_GUARDED_BY(mutex_);  // lease → socket of a connection lent out
  uint64_t last_lease_ Q7_GUARDED_BY(mutex_) = 0;
  bool broken_ Q7_GUARDED_BY(mutex_) = false;
};

/// A connection lent by the pool for one request; it goes back when the lease ends, unless it was discarded.
class PooledConnection {
 public:
  PooledConnection(ConnectionPool& pool, control::ControlConnection connection, ConnectionKey key)
      : pool_(&pool), connection_(std::move(connection)), key_(std::move(key)), lease_(pool.lend(*connection_)) {}
  PooledConnection(PooledConnection&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        connection_(std::move(other.connection_)),
        key_(std::move(other.key_)),
        lease_(other.lease_) {}
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection() {
    if (pool_ == nullptr || !connection_) return;
    pool_->forget(lease_);
    pool_->give_back(std::move(*connection_), std::move(key_));
  }

  control::ControlConnection& get() { return *connection_; }
  operator control::ControlConnection&() { return *connection_; }  // NOLINT: a lease stands for its connection
  control::RpcResult request(std::string_view method, Json params, std::chrono::milliseconds limit) {
    return connection_->request(method, std::move(params), limit);
  }
  control::RpcResult call_action(std::string_view action, Json args, std::optional<std::string> window = std::nullopt,
                                 std::optional<uint64_t> timeout_ms = std::nullopt) {
    return connection_->call_action(action, std::move(args), std::move(window), timeout_ms);
  }
  /// Closes the connection instead of giving it back (another thread may have shut its socket down). The lease
  /// is not used afterwards.
  void discard() {
    if (pool_ != nullptr && connection_) pool_->forget(lease_);
    connection_.reset();
  }

 private:
  ConnectionPool* pool_;
  std::optional<control::ControlConnection> connection_;
  ConnectionKey key_;
  uint64_t lease_;
};

/// A running `tools/call`'s socket, for the cancellation to shut down. It stays open while registered: the
/// registration ends before the connection goes back to the pool.
struct CancelHandle {
  int socket = -1;
  uint64_t serial = 0;  // tells this call's registration from a later one under the same key
};

/// A listing of the actions for a typed tool's name, shared by the calls that miss the same names meanwhile.
struct NamesListing {
  bool done = false;
  std::optional<control::RpcError> error;  // the listing failed
};

/// The one session record of a server process and what every thread shares.
struct ServerState {
  ServerState(control::McpOptions opts, HelpRenderer render, int out_fd)
      : options(std::move(opts)), render_area_help(std::move(render)), writer(out_fd) {}
  ServerState(control::McpOptions opts, HelpRenderer render, UniqueFd out)
      : options(std::move(opts)), render_area_help(std::move(render)), writer(std::move(out)) {}

  const control::McpOptions options;
  const HelpRenderer render_area_help;
  MessageWriter writer;
  ConnectionPool connections;
  std::atomic<bool> stop{false};     // set under `mutex` (stop_session), so that the list watcher wakes for it
  std::atomic<bool> hung_up{false};  // the agent's side is gone: nothing more is asked of q7 or written

  Mutex mutex;  // the session lock
  std::string client_label Q7_GUARDED_BY(mutex) = "mcp-client";
  std::string protocol_version Q7_GUARDED_BY(mutex);  // agreed at `initialize`; empty before
  std::optional<std::string> tools_version Q7_GUARDED_BY(mutex);
  // Typed tool name -> action id, from the last `tools/list`, or from the last listing of a call whose name was
  // not known (which adds the names of the actions not offered as tools).
  std::map<std::string, std::string> tool_names Q7_GUARDED_BY(mutex);
  std::map<std::string, bool> output_actions
      Q7_GUARDED_BY(mutex);  // action ids whose answers are described (actions_with_output)
  std::shared_ptr<NamesListing> names_listing Q7_GUARDED_BY(mutex);    // the one under way, if any
  std::condition_variable names_listed;                                // a listing is done
  std::map<std::string, CancelHandle> in_flight Q7_GUARDED_BY(mutex);  // request key -> the call's cancel handle
  uint64_t last_cancel_serial Q7_GUARDED_BY(mutex) = 0;
  std::set<std::string> cancelled Q7_GUARDED_BY(mutex);  // request keys whose answer is not to be written
  bool watcher_started Q7_GUARDED_BY(mutex) = false;
  bool watcher_running Q7_GUARDED_BY(mutex) = false;
  std::condition_variable watcher_wake;  // the session stopped, or the watcher ended

  // A session served inside the endpoint's process (handed.cc); all empty for the relay.
  /// Opens an in-process control connection with the given client label.
  std::function<std::expected<control::ControlConnection, control::RpcError>(const std::string& label)> local_connect;
  /// The requests read and not yet answered, for `q7 mcp` should this process end first.
  std::shared_ptr<control::HeldRequests> held;
  /// Sends a record to `q7 mcp` over the link (the label, the watcher, bytes of an unfinished line).
  std::function<void(std::string_view)> tell_relay;
};

// ---- Session (session.cc) ----

/// The turn at reading the session's input, held by the thread that read a request while it runs that request.
/// Handing it on lets another thread read (a cancellation, the next request). A call that waits on q7 watches the
/// input and hands the turn on only once there is something to read; anything else that may block hands it on
/// first.
class RequestTurn {
 public:
  virtual ~RequestTurn() = default;
  /// Lets another thread read the input; does nothing once done.
  virtual void hand_on() = 0;
  /// The input to watch while the turn is held; -1 once it has been handed on.
  virtual int input_fd() const = 0;
};

/// Watches the control folder for endpoint.json being written (a q7 coming up, coming back, or giving agents a new
/// token), so that `q7 mcp` can offer a session it relays. inotify on the folder, or, while the folder does not
/// exist, on the nearest folder above it that does; where inotify cannot be had, a look at the file's identity
/// every 2 s. Used by one thread at a time (the one reading the session's input).
class EndpointWatch {
 public:
  /// Starts watching `folder`; none when neither inotify nor a timer can be had.
  static std::optional<EndpointWatch> open(std::filesystem::path folder);
  /// Turns readable when something may have changed; `take_changes` says what.
  int fd() const { return fd_.get(); }
  /// Takes what happened since the last call: whether endpoint.json may have been written meanwhile.
  bool take_changes();

 private:
  struct Stamp {
    uint64_t device = 0, inode = 0;
    int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  EndpointWatch(std::filesystem::path folder, UniqueFd fd, bool timer);
  void arm();
  bool file_changed_since_last_look();

  std::filesystem::path folder_;
  UniqueFd fd_;  // inotify, or a timer of 2 s
  bool timer_ = false;
  int watch_ = -1;  // inotify's watch, on `watched_`
  std::filesystem::path watched_;
  std::optional<Stamp> last_;  // endpoint.json at the last look (the timer's)
};

/// How a session reads its input. A handed session reads only through the next line feed it has seen (peeking
/// first), tells the relay of bytes of an unfinished line, and stops reading once `stop_fd` turns readable.
/// A line longer than control::kMaxLineBytes is answered with the parse error once it passes that length; its
/// bytes are dropped as they come, up to its line feed, and the session goes on.
/// A relayed session with `offers` stops reading once endpoint.json was written and no request is under way, at
/// the point where it would wait for more input (a line boundary; with at most control::kMaxCarriedPartialBytes of
/// the next line read), so that the session can be offered to that endpoint.
struct SessionInput {
  int fd = 0;
  std::string initial;              // bytes read before, ahead of the input
  int stop_fd = -1;                 // >= 0: read whole lines only
  int hangup_fd = -1;               // >= 0: a socket whose peer's hang-up ends the reading
  bool discarding = false;          // the input starts inside a line already refused: dropped up to its line feed
  EndpointWatch* offers = nullptr;  // relayed sessions only; outlives the loop
};
/// Why the session's reading ended: the input ended, the endpoint serving it stops, or it is to be offered.
enum class InputEnd { kEnded, kStopped, kOffered };
/// How the reading ended, and for kOffered what was read of the next line.
struct SessionEnd {
  InputEnd why = InputEnd::kEnded;
  std::string partial;
  bool discarding = false;
};
/// Reads messages from the input until its end and answers them through `state`'s writer; joins the request
/// threads before it returns, and stops the session (`stop_session`). The list watcher, once started, ends on its
/// own soon after (it holds `state`).
SessionEnd mcp_session_loop(SessionInput input, const std::shared_ptr<ServerState>& state);
void mcp_session_loop(int in_fd, const std::shared_ptr<ServerState>& state);
/// Sets `stop` and wakes the list watcher.
void stop_session(ServerState& state);
/// Stops the session and waits until its list watcher has ended, so that it writes nothing more and
/// `tools_version` is the one the agent was last told of.
void stop_tool_list_watcher(ServerState& state);
/// What the session has agreed, for an offer to an endpoint.
control::McpSessionCarry session_carry(ServerState& state);
/// The agent's side of the session is gone: the calls under way are broken, later ones are not made, and nothing
/// more is written. Any thread; once.
void end_session_at_hang_up(ServerState& state);
/// Tells `q7 mcp` the action list's version the session knows, so that its watcher goes on from there.
void tell_relay_tools_version(ServerState& state, const std::optional<std::string>& version);
/// Tells `q7 mcp` the protocol version agreed, so that it goes on speaking it.
void tell_relay_protocol_version(ServerState& state);
/// The reply `q7 mcp` writes for a request the endpoint read and did not answer.
Json unanswered_request_reply(const Json& id, std::string_view method);
/// One message of the input: a request (`id` a string or an integer), or a notification (`id` null or absent).
struct McpMessage {
  Json id;
  std::string method;
  Json params;
};
/// A JSON-RPC batch that is not empty: its messages in order, and the replies to its elements that are none
/// (-32600 each).
struct McpBatch {
  std::vector<McpMessage> messages;
  std::vector<Json> replies;
};
/// What a line asks for: a message, a batch, a reply to write at once, or nothing for a line that gets no reply
/// (blank, a response from the client). A lone surrogate escape is read as U+FFFD (with_lone_surrogates_replaced,
/// util/json.h). The replies: -32700 for a line that is not UTF-8 or not one JSON value (nesting over the reader's
/// limit included); -32600 for a value that is not a request or a notification (an `id` that is not a string or an
/// integer, a missing or non-string `method`), for `[]`, and for every batch when `batches_allowed` is false. A reply
/// whose request's `id` is unknown carries `id` null.
using McpLine = std::variant<std::monostate, McpMessage, Json, McpBatch>;
McpLine read_mcp_line(std::string_view line, bool batches_allowed);
/// Whether the protocol version has JSON-RPC batches (2025-03-26 and before; none before `initialize`).
bool version_has_batches(std::string_view version);
/// The compact JSON text of a request id: 5 -> `5`, "a" -> `"a"`.
std::string request_key(const Json& id);
/// The version of the application's action list over a connection of its own, or none on any failure.
std::optional<std::string> poll_actions_version(ServerState& state);
/// Starts `body` on a detached thread with the session threads' stack; the system's error number when it
/// refuses one.
std::expected<void, int> start_detached_thread(std::function<void()> body);
/// Starts the list watcher once per session.
void start_tool_list_watcher(const std::shared_ptr<ServerState>& state);

// ---- Requests (dispatch.cc) ----

using MethodResult = std::expected<Json, control::RpcError>;
/// Answers one request by its method name; never called for `initialize` or notifications. Takes `params` whole,
/// so that a large argument travels on to q7 without a copy.
/// `turn`, when given, is handed on before anything that may block, except a tools/call's waits on q7, which watch
/// the input instead.
MethodResult dispatch_mcp_method(std::string_view method, Json params, const std::string& key,
                                 const std::shared_ptr<ServerState>& state, RequestTurn* turn = nullptr);
/// The `initialize` result; replaces the client label when params carry `clientInfo`.
Json mcp_initialize_result(const Json& params, ServerState& state);
/// The label an `initialize` with these params stores, or none when the label stays as it is.
std::optional<std::string> client_label_from(const Json& params);
/// The negotiated protocol version.
std::string negotiated_version(const Json& params);
/// The instructions text for a role.
std::string instructions_for(const std::optional<std::string>& role);

// ---- Bridge (bridge.cc) ----

/// A control connection carrying the session's client label and role: a kept one of the pool when one is still
/// good for the current endpoint, else a new one. Errors: -32005 with the endpoint source's text, or the client's
/// own errors. `before_connecting` runs before a new connection is opened.
std::expected<PooledConnection, control::RpcError> connect_for_session(
    ServerState& state, const std::function<void()>& before_connecting = {});
/// The answer of `actions.list`.
struct ActionListReply {
  std::vector<Json> actions;
  std::optional<std::string> warning;
};
/// `actions.list` with an optional prefix and no window; waits up to 30 s.
std::expected<ActionListReply, control::RpcError> client_list_actions(control::ControlConnection& connection,
                                                                      const std::optional<std::string>& prefix);
/// `actions.version`; the empty text when the answer has none.
std::expected<std::string, control::RpcError> client_actions_version(control::ControlConnection& connection);

/// null -> "OK"; a string -> its content; anything else -> pretty JSON (two spaces, sorted keys).
std::string result_to_text(const Json& value);
Json prompt_descriptor(std::string_view name, std::string_view title, std::string_view description,
                       const std::vector<std::pair<std::string_view, std::string>>& arguments);
Json resource_descriptor(std::string_view uri, std::string_view name, std::string_view title,
                         std::string_view description, std::string_view mime_type);
/// 1 to 128 bytes of ASCII letters, digits, "-", "_", "." and ":", without "..".
bool is_resource_id(std::string_view text);
/// Every character but ASCII letters, digits, "-" and "_" becomes "_"; at most 64 characters.
std::string tool_name_for_action(std::string_view action_id);
/// The query split at Unicode white space, each word lower-cased.
std::vector<std::string> query_words(std::string_view query);
bool action_matches_words(const Json& record, const std::vector<std::string>& words);
std::vector<const Json*> filter_actions_by_words(const std::vector<Json>& records,
                                                 const std::vector<std::string>& words);
/// Full Unicode lower case of UTF-8 text.
std::string lower_unicode(std::string_view text);

// ---- Tool catalogue (catalogue.cc) ----

/// What the protocol version agreed allows in tool listings and results.
struct ToolFeatures {
  bool structured = false;        // outputSchema, structuredContent, resource_link (2025-06-18 and later)
  bool progress_message = false;  // `message` in notifications/progress (2025-03-26 and later)
};
ToolFeatures tool_features_of(std::string_view protocol_version);

/// `q7_actions`, `q7_run`, `q7_status`; with a notice each description starts "(q7: <notice>) ".
std::vector<Json> build_base_tools(const std::optional<std::string>& notice, ToolFeatures features = {});
/// The typed tool of one action record (its `id` must be a string). An action whose record describes its answer
/// (`output`, a JSON schema) declares it as the tool's outputSchema where the protocol has one; MCP's structured
/// answers are objects, so the schema of an answer of another type is declared as the object `{result: <answer>}`
/// (`output_is_wrapped`).
Json typed_tool_from_action(const Json& record, ToolFeatures features = {});
/// Whether an action may delete, overwrite or run something: the one answer of both its typed tool's
/// destructiveHint and the "destructive" of its record in `q7_actions`. Every action that writes is, unless its
/// record says it only adds (`additive`); a record's own `destructive` can only make it so.
bool action_is_destructive(const Json& record);
/// Whether an answer schema describes something other than an object (its `type` is set and is not "object").
bool output_is_wrapped(const Json& output);
/// The `tools/list` answer from a list reply (or the failure text), and the name map it makes.
struct ToolListing {
  Json tools;  // array
  std::map<std::string, std::string> names;
};
ToolListing build_tool_listing(const std::expected<ActionListReply, std::string>& list, bool all_tools,
                               ToolFeatures features = {});
/// The ids of the listed actions whose records describe their answers (`output`), each with whether its answer
/// is not an object and so goes to clients as `{result: <answer>}`.
std::map<std::string, bool> actions_with_output(const std::vector<Json>& actions);
/// The names of the listed actions a call may use: those offered as tools (all with `all_tools`) as
/// build_tool_listing makes them, then the others' that are still free.
std::map<std::string, std::string> callable_tool_names(const std::vector<Json>& actions, bool all_tools);
/// The action id of a typed tool name: the session's map first, else a fresh list over `connection`, whose names
/// the session keeps. Calls that miss while a list is under way wait for it (`before_waiting` runs first) instead.
/// Errors: -32002 "Unknown q7 tool: <name>. Use q7_actions to see what exists.", or the list's own error.
std::expected<std::string, control::RpcError> resolve_tool_name(ServerState& state,
                                                                control::ControlConnection& connection,
                                                                const std::string& name,
                                                                const std::function<void()>& before_waiting = {});

// ---- Tool results (results.cc) ----

Json tool_text_result(std::string text, bool is_error);
Json tool_action_result(Json answer);
/// How a described answer goes into `structuredContent`.
enum class StructuredForm { kNone, kAsIs, kWrapped };
/// tool_action_result, with the answer (its attachments replaced by their placeholders) as `structuredContent`:
/// itself when it is an object and `form` is kAsIs, `{result: <answer>}` when `form` is kWrapped.
Json tool_action_result(Json answer, StructuredForm form);
/// Moves image and PDF payloads out of `value` into content blocks (at most 8, at most 4 levels down),
/// leaving a placeholder sentence in each `data`.
void extract_attachments(Json& value, std::vector<Json>& blocks, unsigned depth);
/// A failed call's result: "Error (<kind>): <message>", then " Next: <hint>" when one applies, as its one text
/// block, with isError and never structured content.
Json tool_error_result(const control::RpcError& error);

// ---- Discovery, status, prompts, resources ----

/// The refusal of `q7_actions` arguments whose `area`, `prefix` or `query` is there (not null) and not a string.
std::optional<control::RpcError> actions_arguments_error(const Json& arguments);
/// The `q7_actions` answer over an open connection.
Json actions_tool_result(ServerState& state, control::ControlConnection& connection, const Json& arguments);
/// Whole records (their "destructive" as action_is_destructive says), or {available, confirm, id, title} of each.
Json project_actions(const std::vector<const Json*>& matched, bool full);
/// The text of the list path: warning line, compact line, then the records.
std::string action_list_text(const ActionListReply& reply, const std::vector<std::string>& words, bool prefix_given);

/// The `q7_status` tool result. Never fails.
Json status_tool_result(ServerState& state);
/// Keeps the listed keys of an object, or of each of the first `limit` elements of an array (with a final
/// "… N more" element when elements were left out).
Json pick_list_fields(const Json& value, const std::vector<std::string>& keys, size_t limit);
/// The status object from the answers of app.info, state.snapshot and browser.tabs.
Json status_from_answers(const control::RpcResult& info, const control::RpcResult& snapshot,
                         const control::RpcResult& tabs);

Json prompts_list();
/// The `prompts/get` answer; `guide` gives the guide text for an area (or none).
MethodResult prompt_get(const Json& params, const std::function<std::string(const std::optional<std::string>&)>& guide);
/// The guide for an area (or the whole guide with the map), from the running application when it answers.
struct GuideRead {
  std::string text;
  bool unknown_area = false;  // the application answered that it has no such area
};
GuideRead read_guide(ServerState& state, const std::optional<std::string>& area);
std::string guide_text(ServerState& state, const std::optional<std::string>& area);

Json resource_templates_list();
/// The `resources/list` answer from the answers of terminal.list and browser.tabs (absent: not asked).
Json resources_from_answers(const control::RpcResult* terminals, const control::RpcResult* tabs);
Json resources_list(ServerState& state);
/// What a resource URI asks for.
struct ResourceRequest {
  enum class Kind { kUnknown, kGuide, kAction } kind = Kind::kUnknown;
  std::optional<std::string> area;  // kGuide
  std::string action;               // kAction
  Json args;                        // kAction
};
ResourceRequest parse_resource_uri(std::string_view uri);
/// At most the last 200000 bytes, with a head line when bytes were cut.
std::string cut_to_tail(std::string_view text);
std::vector<std::string> collect_string_fields(const Json& value, const std::vector<std::string>& keys);
/// The read result of an action's answer.
Json resource_contents(std::string_view uri, const ResourceRequest& request, const Json& answer);
MethodResult read_resource(ServerState& state, std::string_view uri);
/// The `resource_link` content items for the resources q7 serves that an action's answer names: the terminal of a
/// terminal action's `id`, the console of a browser action's `tab`, each terminal of terminal.list and each tab of
/// browser.tabs (at most 50).
std::vector<Json> resource_links_for(std::string_view action, const Json& answer);
/// The links to the terminals and browser tabs of a q7_status answer.
std::vector<Json> status_resource_links(const Json& status);

}  // namespace q7::mcp
