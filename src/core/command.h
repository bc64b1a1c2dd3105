// Interface commands, events and channels: the contract between the areas and the command router.
//
// An area declares its commands once, in a table: each entry has the command's name, how it runs and its body.
// A body takes the call's context and the JSON argument object and answers a JSON value or an error text.
// Answers and event payloads are `OrderedJson`: a record written member by member goes out in that order, while a
// `Json` value (sorted keys) converts implicitly and keeps its sorted order.
// The router (src/app) picks the table by the name's prefix and the entry by the whole name; the window shell
// or the test harness carries the answer back to the page.
//
// Threads: kInline bodies run on the main thread and must be short; kSpawned bodies run on the async runtime
// and send blocking work to the blocking pool with `run_blocking` (util/runtime.h). EventSink and Channel may be
// used from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7 {

/// Where broadcast events go: every listening web view of every window, or one window's.
class EventSink {
 public:
  virtual ~EventSink() = default;
  /// Sends `event` ("fs:changed") with `payload` to every window; members go out in the payload's order.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  /// Sends `event` to the web views of one window; an unknown label drops it.
  virtual void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) = 0;
};

/// A stream from a command to the page that called it (terminal output, dictation levels).
class Channel {
 public:
  virtual ~Channel() = default;
  /// Sends one JSON message; false once the page side is gone.
  virtual bool send(const OrderedJson& message) = 0;
  /// Sends raw bytes as one message; false once the page side is gone.
  virtual bool send_bytes(std::string_view bytes) = 0;
  /// Sends {"type":"data","data":text}, the text handed over whole so that a channel to the page can pass it on
  /// as a value rather than writing it into JSON or script source. The default sends the JSON message.
  virtual bool send_data(std::string text) {
    OrderedJson message = OrderedJson::object();
    message["type"] = "data";
    message["data"] = std::move(text);
    return send(message);
  }
};

/// What a command body knows of its call besides the arguments.
struct CallContext {
  /// Label of the window whose web view made the call ("main").
  std::string window;
  /// Never null while the call runs.
  std::shared_ptr<EventSink> events;
  /// Turns a channel argument into the channel; none when the value names no channel.
  std::function<std::shared_ptr<Channel>(const Json& value)> channel;
  /// The arguments with their members in the order the page wrote them, for a command that hands a page's value
  /// on unchanged (an agent call's reply); null when the caller did not keep it.
  std::shared_ptr<const OrderedJson> written_args;
};

/// An answer keeps its members in insertion order; a `Json` answer converts with its keys sorted.
using CommandResult = std::expected<OrderedJson, std::string>;
using CommandBody = std::function<CommandResult(const CallContext& call, const Json& args)>;

enum class CommandMode {
  kInline,   // runs on the main thread while the call is delivered
  kSpawned,  // runs as a task on the async runtime
};

struct Command {
  std::string name;
  CommandMode mode = CommandMode::kSpawned;
  CommandBody body;
  /// The members of the arguments taken whole, NUL characters included ("content", "record.before"): what is
  /// written into a file, typed into a terminal, stored or handed on. Every other text of the arguments names
  /// something (a path, a file, a program's argument, an address) and is refused before the body runs when it
  /// holds a NUL, since the system calls would see only the part before it.
  std::vector<std::string> free_text = {};
};

/// One area's commands, names compared whole and case-sensitively.
using CommandTable = std::vector<Command>;

/// The refusal of a call whose arguments hold a NUL character (U+0000) in a text outside `free_text`, in the
/// shell's words: "invalid args `op` for command `git_op`: `op.paths[0]` holds a NUL character (U+0000), ...";
/// none when they hold none. The router asks it of every call before the command runs.
std::optional<std::string> nul_text_refusal(std::string_view command, const Json& args,
                                            std::span<const std::string> free_text = {});

/// The refusal of one argument in the shell's words: "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

/// The text a call gets when no table takes its name.
std::string command_not_found(std::string_view name);

/// The answer of a record written in its declared order (kept for bodies that spell it out; answers keep their
/// order by themselves).
inline CommandResult ordered_answer(OrderedJson value) { return value; }
/// An answer already written as compact JSON text, members kept in the order written.
CommandResult text_answer(std::string_view compact_json);
/// The compact JSON text of an answer or payload, members in their order.
std::string answer_to_text(const OrderedJson& answer);

/// A path argument's bytes: a text as it is, or {"raw": text} for a name that is not valid UTF-8, its bytes written
/// as `escape_raw_bytes` (util/utf8.h) writes them, as answers give them in `rawPath`. The reason of a refusal:
/// "invalid type: <type>, expected a string or {\"raw\": string}", "invalid raw path: <text>" (a "%" without two
/// hex digits after it, or a NUL byte, which no path may hold).
std::expected<std::string, std::string> path_argument(const Json& value);

/// A path in a list of an answer, the other way: its text for a name that is UTF-8, else {"path": its text (U+FFFD
/// for each ill-formed sequence), "rawPath": its bytes as `escape_raw_bytes` writes them}, so that of two names
/// shown alike each is named by its own bytes.
OrderedJson path_entry(std::string_view path);

/// Reads a command's arguments in order, keeping the first failure in the shell's words:
/// "invalid args `root` for command `fs_read_text`: command fs_read_text missing required key root".
///
///   ArgReader a("fs_read_text", args);
///   auto root = a.required<std::string>("root");
///   auto limit = a.optional<uint64_t>("limit");   // absent or null: none
///   if (!a.ok()) return std::unexpected(a.error());
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}
  /// The reader keeps a reference to the arguments: they must outlive it.
  ArgReader(std::string_view command, const Json&& args) = delete;

  template <class T>
  T required(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) {
      fail(key, "command " + command_ + " missing required key " + std::string(key));
      return T{};
    }
    return convert<T>(key, *value).value_or(T{});
  }

  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return convert<T>(key, *value);
  }

  /// A required path: a text or {"raw": ...} (`path_argument`); its bytes.
  std::string path(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) {
      fail(key, "command " + command_ + " missing required key " + std::string(key));
      return {};
    }
    auto bytes = path_argument(*value);
    if (!bytes) fail(key, bytes.error());
    return bytes.value_or(std::string());
  }

  /// A required list of paths, each a text or {"raw": ...}; their bytes.
  std::vector<std::string> paths(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) {
      fail(key, "command " + command_ + " missing required key " + std::string(key));
      return {};
    }
    if (!value->is_array()) {
      fail(key, "invalid type: " + std::string(value->type_name()) + ", expected an array");
      return {};
    }
    std::vector<std::string> out;
    for (const auto& item : *value) {
      auto bytes = path_argument(item);
      if (!bytes) {
        fail(key, bytes.error());
        return {};
      }
      out.push_back(std::move(*bytes));
    }
    return out;
  }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  template <class T>
  std::optional<T> convert(std::string_view key, const Json& value) {
    auto converted = json_member_as<T>(value);
    if (!converted) {
      fail(key, "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(converted.error()));
      return std::nullopt;
    }
    return std::move(*converted);
  }
  void fail(std::string_view key, const std::string& reason) {
    if (!error_) error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
  }

  std::string command_;
  const Json& args_;
  std::optional<std::string> error_;
};

}  // namespace q7
