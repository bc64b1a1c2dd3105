#include "control/protocol.h"

#include <charconv>
#include <cmath>

#include "control/record_reader_internal.h"
#include "util/json_bounded.h"

namespace q7::control {
namespace {

// Decodes one UTF-8 scalar at `i` (valid input assumed; a stray byte counts as one scalar).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return c;
}

}  // namespace

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < max_chars; ++count) {
    size_t len = 0;
    decode_at(text, i, &len);
    i += len;
  }
  return std::string(text.substr(0, i));
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t len = 0;
    decode_at(text, i, &len);
    i += len;
  }
  return count;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Json rpc_error_json(const RpcError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  if (error.data && !error.data->is_null()) out["data"] = *error.data;
  out["message"] = error.message;
  return out;
}

RpcError agents_paused_error() {
  return rpc_error(code::kRefused,
                   "the q7 user paused agents, and only they can resume them (q7's Activity panel or View \u203a "
                   "Pause All Agents). Tell the user what you need to continue.");
}

std::expected<RpcError, std::string> read_rpc_error(const Json& value) {
  FormReader r(value, "RpcError", 3, 2);
  RpcError error;
  error.code = r.required<int64_t>(0, "code");
  error.message = r.required<std::string>(1, "message");
  Json data = r.any(2, "data");
  if (!r.ok()) return std::unexpected(r.error());
  if (!data.is_null()) error.data = std::move(data);
  return error;
}

OrderedJson result_response_json(const Json& id, OrderedJson result) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

OrderedJson error_response_json(const Json& id, const RpcError& error) {
  OrderedJson out = OrderedJson::object();
  out["error"] = rpc_error_json(error);
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

bool is_valid_request_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

std::expected<RequestLine, Json> read_request_line(std::string_view line) {
  auto invalid = [](const Json& id, std::string message) {
    return std::unexpected(error_response_json(id, rpc_error(code::kInvalidRequest, std::move(message))));
  };
  // A byte-order mark is no part of a JSON text on the wire (the reader skips one only for files people edit).
  if (line.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error_response_json(nullptr, rpc_error(code::kParseError, "Parse error")));
  }
  auto parsed = parse_bounded_json_noting_duplicate(line, kMaxRequestValues);
  if (!parsed) {
    // A line past the value bound is told so: its author can split it, unlike a line that is not JSON.
    bool too_many = parsed.error().message.starts_with("too many values");
    std::string message = too_many ? "Parse error: " + parsed.error().message : std::string("Parse error");
    return std::unexpected(error_response_json(nullptr, rpc_error(code::kParseError, std::move(message))));
  }
  Json& value = parsed->value;
  const auto& duplicate = parsed->duplicate;
  // A repeated member of the request itself leaves it open which method or id was meant.
  if (duplicate && duplicate->depth == 1) {
    return invalid(nullptr, "Invalid Request: duplicate field `" + duplicate->key + "`");
  }
  RequestLine request;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) {
      if (!is_valid_request_id(*it)) return invalid(nullptr, "Invalid Request: `id` must be a string, a number or null");
      request.id = std::move(*it);
    }
    if (auto it = value.find("params"); it != value.end()) request.params = std::move(*it);
    auto method = value.find("method");
    if (method != value.end() && method->is_string()) {
      request.method = method->get<std::string>();
      if (duplicate) {
        request.duplicate = "duplicate field `" + duplicate->key + "`";
        if (request.method == "ping" || request.method == "actions.version") {
          return std::unexpected(error_response_json(request.id, rpc_invalid_params(*request.duplicate)));
        }
      }
      return request;
    }
  }
  return invalid(request.id, "Invalid Request");
}

std::string control_request_line(uint64_t id, std::string_view method, const Json& params) {
  std::string line = "{\"id\":";
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  line += to_compact(Json(method));
  line += ",\"params\":";
  line += to_compact(params);
  line += "}\n";
  return line;
}

RpcResult read_control_answer(const OrderedJson& answer) {
  if (answer.is_object()) {
    if (auto it = answer.find("error"); it != answer.end()) {
      auto error = read_rpc_error(*it);
      if (!error) return std::unexpected(rpc_error(code::kFailed, error.error()));
      return std::unexpected(std::move(*error));
    }
    if (auto it = answer.find("result"); it != answer.end()) return *it;
  }
  return OrderedJson(nullptr);
}

std::string_view caller_kind_name(CallerKind kind) {
  return kind == CallerKind::kExternal ? "external" : "terminal";
}

Json write_client_info(const ControlCaller& caller) {
  Json out = Json::object();
  out["kind"] = caller_kind_name(caller.kind);
  if (caller.window) out["window"] = *caller.window;
  if (caller.pty) out["pty"] = *caller.pty;
  if (caller.client) out["client"] = *caller.client;
  if (caller.role) out["role"] = *caller.role;
  return out;
}

std::string caller_display_name(const ControlCaller& caller) {
  std::string name = caller.client ? *caller.client : "Agent";
  if (caller.kind == CallerKind::kExternal) return name + " (outside q7)";
  if (caller.pty) return name + " (terminal " + *caller.pty + ")";
  return name + " (q7 terminal)";
}

std::expected<Hello, std::string> read_hello(const Json& params) {
  FormReader r(params, "Hello", 4, 4);
  Hello hello;
  if (const Json* token = r.find(0, "token"); token != nullptr) {
    if (!token->is_string()) {
      r.fail("invalid type: " + FormReader::type_text(*token) + ", expected a string for field `token`");
    } else {
      hello.token = token->get<std::string>();
    }
  }
  hello.client = r.optional<std::string>(1, "client");
  hello.role = r.optional<std::string>(2, "role");
  hello.protocol_version = r.optional<uint32_t>(3, "protocolVersion");
  if (!r.ok()) return std::unexpected(r.error());
  return hello;
}

std::expected<ListParams, std::string> read_list_params(const Json& params) {
  FormReader r(params, "ListParams", 2, 2);
  ListParams out{r.optional<std::string>(0, "prefix"), r.optional<std::string>(1, "window")};
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

std::expected<CallParams, std::string> read_call_params(const Json& params) {
  FormReader r(params, "CallParams", 4, 4);
  CallParams out;
  out.action = r.required<std::string>(0, "action");
  out.args = r.any(1, "args");
  out.window = r.optional<std::string>(2, "window");
  out.timeout_ms = r.optional<uint64_t>(3, "timeoutMs");
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

std::chrono::milliseconds call_time_limit(std::optional<uint64_t> timeout_ms, const Json& args) {
  if (timeout_ms) return std::chrono::milliseconds(std::clamp<uint64_t>(*timeout_ms, 1, kMaxCallMs));
  if (args.is_object()) {
    auto it = args.find("timeoutMs");
    if (it != args.end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v) && v > 0) {
        double whole = std::floor(v);
        double ms = std::max(whole, 120000.0) + 30000.0;
        return std::chrono::milliseconds(static_cast<uint64_t>(std::min(ms, double(kMaxCallMs))));
      }
    }
  }
  return std::chrono::milliseconds(150000);
}

}  // namespace q7::control
