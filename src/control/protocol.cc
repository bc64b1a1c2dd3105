/*
 * Turns the text of JSON-RPC 2.0 messages into typed requests, answers and errors, and back. A
 * request line first goes through a scanner that builds no document; whatever that declines is
 * read again by the bounded full reader, which also words the refusals. Responses can be built as
 * JSON values or appended straight to a string, with their members in the same alphabetical order
 * either way. Further readers check the parameters of single methods and report the first stage
 * that fails as text. The functions keep no state between calls.
 */
#include "control/protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "control/record_reader_internal.h"
#include "util/json_bounded.h"

namespace q7::control {
namespace {

// Decodes one UTF-8 scalar at `i` (valid input assumed; a stray byte counts as one scalar).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  // The lead byte's top bits give the length. The bytes E2 80 BA make n = 3: the lead leaves 2,
  // then 2 << 6 | 0 = 0x80, then 0x80 << 6 | 0x3A = 0x203A.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below in
  // bounds and lets callers add `len` without passing the end.
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return c;
}

// The common request, a flat object of plain members such as {"id":1,"jsonrpc":"2.0","method":"ping"}, read
// without building a document. Anything else (nesting, escapes, text beyond printable ASCII, fractions and
// exponents, a repeated key, an id or method that does not read) is left to the full reader, which gives every
// refusal its text: what this accepts, the full reader reads to the same request.
class FlatRequestScanner {
 public:
  explicit FlatRequestScanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Pointer walks and length-first key tests: this reads most of an agent's lines, so it stays off the library
  // string calls.
  std::optional<PlainRequest> read() {
    if (!take('{')) return std::nullopt;
    PlainRequest request;
    bool has_method = false;
    SeenKey seen[kMaxMembers];  // left unset: only the first `members` are read
    size_t members = 0;
    if (take('}')) return std::nullopt;  // no method
    do {
      // A seventeenth member leaves the line to the full reader. The bound also keeps the pairwise
      // key comparison below short.
      if (members == kMaxMembers || !take('"')) return std::nullopt;
      auto key = plain_string();
      if (!key || !take(':')) return std::nullopt;
      for (size_t k = 0; k < members; ++k) {
        if (same(std::string_view(seen[k].data, seen[k].size), *key)) return std::nullopt;
      }
      // The key is noted whatever its name, so a repeated unknown member is declined as well as a
      // repeated `id`.
      seen[members++] = {key->data(), key->size()};
      skip_space();
      // The value is kept as its raw text, quotes included: `"a"` stays three bytes. An absent
      // member stays empty, which differs from the text `null`.
      const char* value_start = at_;
      auto kind = scalar();
      if (!kind) return std::nullopt;
      std::string_view value(value_start, static_cast<size_t>(at_ - value_start));
      if (same(*key, "id")) {
        // A boolean is no valid id. Declining it here sends the line to the full reader, which
        // answers with the proper refusal.
        if (*kind == Kind::kBoolean) return std::nullopt;
        request.id = value;
      } else if (same(*key, "method")) {
        if (*kind != Kind::kString) return std::nullopt;
        // The method loses its quotes, unlike `id` and `params`; with no escapes possible in a
        // plain string, what is left is the name itself.
        request.method = value.substr(1, value.size() - 2);
        has_method = true;
      } else if (same(*key, "params")) {
        request.params = value;
      }
    } while (take(','));
    if (!take('}')) return std::nullopt;
    skip_space();
    // Text after the closing brace, other than white space, makes the line something else than one
    // request.
    if (at_ != end_ || !has_method) return std::nullopt;
    return request;
  }

 private:
  static constexpr size_t kMaxMembers = 16;
  // The largest such number, 999999999999999999, is below 2^63, so it fits signed and unsigned
  // alike.
  static constexpr size_t kMaxDigits = 18;  // always fits in 64 bits

  enum class Kind { kString, kNull, kBoolean, kNumber };
  struct SeenKey {
    const char* data;
    size_t size;
  };

  // The bytes a plain string holds: printable ASCII but the quote and the backslash.
  static constexpr auto kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  static bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  }
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // A failed take passes white space but not the character, so the caller may try another one
  // next, as `read` does with the comma and then the brace.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // What follows the word is not looked at: `nullx` passes here and is declined when `read` then
  // finds neither a comma nor a brace.
  bool take_word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) return false;
    at_ += word.size();
    return true;
  }
  // The rest of a string whose opening quote was taken.
  std::optional<std::string_view> plain_string() {
    const char* start = at_;
    while (at_ != end_ && kPlainByte[static_cast<unsigned char>(*at_)]) ++at_;
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    // The view ends before the closing quote while `at_` steps past it.
    return std::string_view(start, static_cast<size_t>(at_++ - start));
  }
  std::optional<Kind> scalar() {
    if (at_ == end_) return std::nullopt;
    if (*at_ == '"') {
      ++at_;
      if (!plain_string()) return std::nullopt;
      return Kind::kString;
    }
    if (take_word("null")) return Kind::kNull;
    if (take_word("true") || take_word("false")) return Kind::kBoolean;
    if (!integer()) return std::nullopt;
    return Kind::kNumber;
  }
  // A whole number that the full reader keeps as a 64-bit integer and writes back the same.
  bool integer() {
    // `scalar` has checked that a byte is left, so reading `*at_` is in bounds.
    bool negative = *at_ == '-';
    const char* start = at_ + (negative ? 1 : 0);
    const char* end = start;
    while (end != end_ && *end >= '0' && *end <= '9') ++end;
    auto digits = static_cast<size_t>(end - start);
    // Declines a missing digit, leading zeros such as `007`, and `-0`, which no integer writes
    // back the same.
    if (digits == 0 || digits > kMaxDigits || (*start == '0' && (digits > 1 || negative))) return false;
    if (end != end_ && (*end == '.' || *end == 'e' || *end == 'E')) return false;
    at_ = end;
    return true;
  }

  const char* at_;
  const char* end_;
};

// The value of a scalar as the plain scanner accepted it.
Json plain_scalar(std::string_view text) {
  // An absent member and an explicit `null` both become null here.
  if (text.empty() || text == "null") return Json(nullptr);
  if (text == "true") return Json(true);
  if (text == "false") return Json(false);
  if (text.front() == '"') return Json(std::string(text.substr(1, text.size() - 2)));
  // Unsigned unless negative, as the full reader keeps numbers.
  if (text.front() == '-') {
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return Json(value);
  }
  uint64_t value = 0;
  // The result code needs no check: the scanner let through 18 digits at most, so the number
  // cannot overflow.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return Json(value);
}

// The compact text of a request id or a result, with the ones every answer has written directly.
void append_compact_id(std::string& out, const Json& id) {
  if (id.is_number_unsigned() || id.is_number_integer()) {
    // 64-bit numbers take 20 characters at most, sign included, and `to_chars` adds no terminator,
    // so 24 bytes suffice.
    char digits[24];
    auto end = id.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, id.get<uint64_t>()).ptr
                                       : std::to_chars(digits, digits + sizeof digits, id.get<int64_t>()).ptr;
    out.append(digits, end);
  } else if (id.is_null()) {
    out += "null";
  } else {
    // Strings need escaping and fractions need the general number format, so both go through the
    // common writer.
    out += to_compact(id);
  }
}

void append_compact_result(std::string& out, const OrderedJson& result) {
  if (result.is_object() && result.empty()) {
    out += "{}";
  } else {
    out += to_compact(result);
  }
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

// Steps through the text as `first_chars` does, so the two agree on what one character is, stray
// bytes included.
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
  // A clock set before 1970 gives 0; the cast alone would wrap a negative count to a huge one.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Json rpc_error_json(const RpcError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  // Null data is left out like absent data, and `read_rpc_error` takes a null as absent, so both
  // forms read back alike.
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
  // The reads above do not stop at a failure; the reader remembers it, and their values count for
  // nothing until this check has passed.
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

// Writes the members in the order of `result_response_json`, without copying the result into a new
// document.
void append_result_response(std::string& out, const Json& id, const OrderedJson& result) {
  out += "{\"id\":";
  append_compact_id(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  append_compact_result(out, result);
  out += '}';
}

// Both texts are copied in unchecked, so they must be complete JSON: the id `"a"` with its quotes,
// and `null` where the request had none, since an empty text would leave the member without a
// value.
void append_result_response(std::string& out, std::string_view id_text, std::string_view result_text) {
  out += "{\"id\":";
  out += id_text;
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += result_text;
  out += '}';
}

void append_error_response(std::string& out, const Json& id, const RpcError& error) {
  out += "{\"error\":";
  out += to_compact(rpc_error_json(error));
  out += ",\"id\":";
  append_compact_id(out, id);
  out += ",\"jsonrpc\":\"2.0\"}";
}

bool is_valid_request_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

std::optional<PlainRequest> scan_plain_request(std::string_view line) { return FlatRequestScanner(line).read(); }

// The error side is a finished response, ready to send, not just a reason. It carries the
// request's id where one could be read, else null.
std::expected<RequestLine, Json> read_request_line(std::string_view line) {
  auto invalid = [](const Json& id, std::string message) {
    return std::unexpected(error_response_json(id, rpc_error(code::kInvalidRequest, std::move(message))));
  };
  // A byte-order mark is no part of a JSON text on the wire (the reader skips one only for files people edit).
  if (line.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error_response_json(nullptr, rpc_error(code::kParseError, "Parse error")));
  }
  if (auto plain = FlatRequestScanner(line).read()) {
    // No duplicate is noted here, because the scanner declines a line with a repeated key.
    return RequestLine{plain_scalar(plain->id), std::string(plain->method), plain_scalar(plain->params), {}};
  }
  // A lone surrogate escape is read as U+FFFD: the line is JSON, and its request is answered under its id.
  auto replaced = with_lone_surrogates_replaced(line);
  // `replaced` holds a changed text only when there was something to replace; otherwise the line
  // itself is parsed without a copy.
  auto parsed = parse_bounded_json_noting_duplicate(replaced ? std::string_view(*replaced) : line, kMaxRequestValues);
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
      if (!is_valid_request_id(*it))
        return invalid(nullptr, "Invalid Request: `id` must be a string, a number or null");
      // The id is taken before the method is looked at, so a request with a bad method is still
      // refused under its own id.
      request.id = std::move(*it);
    }
    if (auto it = value.find("params"); it != value.end()) request.params = std::move(*it);
    auto method = value.find("method");
    if (method != value.end() && method->is_string()) {
      request.method = method->get<std::string>();
      // A repeat deeper down, as in `{"id":7,"method":"ping","params":{"a":1,"a":2}}`, leaves id
      // and method clear. For these two methods it is refused here under id 7; for others the text
      // travels along in `duplicate`, and whoever handles the request has to look at it.
      if (duplicate) {
        request.duplicate = "duplicate field `" + duplicate->key + "`";
        if (request.method == "ping" || request.method == "actions.version") {
          return std::unexpected(error_response_json(request.id, rpc_invalid_params(*request.duplicate)));
        }
      }
      return request;
    }
  }
  // Reached by a value that is no object, such as an array, which is answered under null, and by
  // an object whose method is missing or not a string.
  return invalid(request.id, "Invalid Request");
}

std::string control_request_line(uint64_t id, std::string_view method, const Json& params) {
  std::string line = "{\"id\":";
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  // The method goes through the JSON writer for its quotes and escapes; the id is a number and
  // needs none.
  line += to_compact(Json(method));
  line += ",\"params\":";
  line += to_compact(params);
  line += "}\n";
  return line;
}

// An `error` member wins over a `result`. One that does not read as an error still fails the call,
// with the reader's text under `kFailed`; an answer with neither member counts as a null result.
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

std::string_view caller_kind_name(CallerKind kind) { return kind == CallerKind::kExternal ? "external" : "terminal"; }

// Members the caller lacks are left out, not written as null.
Json write_client_info(const ControlCaller& caller) {
  Json out = Json::object();
  out["kind"] = caller_kind_name(caller.kind);
  if (caller.window) out["window"] = *caller.window;
  if (caller.pty) out["pty"] = *caller.pty;
  if (caller.client) out["client"] = *caller.client;
  if (caller.role) out["role"] = *caller.role;
  return out;
}

// The kind is tested first, so an external caller is never shown with a terminal. A terminal
// caller "demo" on pty "3" becomes "demo (terminal 3)"; without a pty it is "demo (q7 terminal)".
std::string caller_display_name(const ControlCaller& caller) {
  std::string name = caller.client ? *caller.client : "Agent";
  if (caller.kind == CallerKind::kExternal) return name + " (outside q7)";
  if (caller.pty) return name + " (terminal " + *caller.pty + ")";
  return name + " (q7 terminal)";
}

std::expected<Hello, std::string> read_hello(const Json& params) {
  FormReader r(params, "Hello", 4, 4);
  Hello hello;
  // The token is checked by hand so that the refusal names both the type found and the field. A
  // missing token is no error here: `hello.token` keeps its initial value.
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
  // Arguments of any JSON type pass here; their shape is not checked at this point.
  out.args = r.any(1, "args");
  out.window = r.optional<std::string>(2, "window");
  out.timeout_ms = r.optional<uint64_t>(3, "timeoutMs");
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

std::chrono::milliseconds call_time_limit(std::optional<uint64_t> timeout_ms, const Json& args) {
  // The call's own limit goes before one inside the arguments. It is held between 1 and
  // `kMaxCallMs`, so 0 becomes 1 ms.
  if (timeout_ms) return std::chrono::milliseconds(std::clamp<uint64_t>(*timeout_ms, 1, kMaxCallMs));
  if (args.is_object()) {
    auto it = args.find("timeoutMs");
    if (it != args.end() && it->is_number()) {
      double v = it->get<double>();
      // Zero, negative and non-finite numbers fall through to the default at the end.
      if (std::isfinite(v) && v > 0) {
        double whole = std::floor(v);
        // The action's own timeout counts as at least 120 s and gets 30 s on top, so the call
        // outlasts it unless the cap steps in: 200000.7 gives 200000 + 30000 = 230000 ms, and 5000
        // gives 150000 ms.
        double ms = std::max(whole, 120000.0) + 30000.0;
        // The cap is applied while the value is still a double, because converting one too large
        // for 64 bits is undefined.
        return std::chrono::milliseconds(static_cast<uint64_t>(std::min(ms, double(kMaxCallMs))));
      }
    }
  }
  // The same 120 s plus 30 s that a small timeout in the arguments gets.
  return std::chrono::milliseconds(150000);
}

}  // namespace q7::control
