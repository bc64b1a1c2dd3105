// The small shared pieces of the bridge to the running q7: connections with the session's identity, the list
// and version calls, tool names, resource ids, query matching and the text of a result.

#include "mcp/mcp_internal.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace q7::mcp {
namespace {

using namespace std::chrono_literals;

// The scalar value at `i` of valid UTF-8 and its length in bytes.
char32_t decode_at(std::string_view text, size_t i, size_t* length) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the
  // comparisons below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so nothing is read past the
  // end and a caller stepping by `length` cannot overshoot.
  if (i + n > text.size()) n = 1;
  char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Each following byte adds its low six bits. For C3 A9, the lead gives 0x03, and (0x03 << 6) |
  // 0x29 is U+00E9.
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  *length = n;
  return c;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A record that is no object, a missing member and a member of another type all read as "", so
// callers can join the results without checks.
std::string text_member_or_empty(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Takes a kept connection for the same target and label if there is one, otherwise opens a new
// one. Either way the lease carries the key it was looked up under.
std::expected<PooledConnection, control::RpcError> connect_for_session(ServerState& state,
                                                                       const std::function<void()>& before_connecting) {
  if (state.hung_up.load())
    return std::unexpected(control::rpc_error(control::code::kUnreachable, "the agent's side of the session is gone"));
  // A missing connector takes the same path as a connector that fails: both end as kUnreachable
  // with the reason as message.
  auto target = state.options.connector ? state.options.connector()
                                        : std::expected<std::shared_ptr<const control::ConnectTarget>, std::string>(
                                              std::unexpected(std::string("no control endpoint is configured")));
  if (!target) return std::unexpected(control::rpc_error(control::code::kUnreachable, target.error()));
  ConnectionKey key{std::move(*target), {}};
  {
    // mcp_initialize_result writes the label under this mutex. It is copied into the key here so
    // that the lock is not held while connecting.
    MutexLock lock(state.mutex);
    key.label = state.client_label;
  }
  if (auto kept = state.connections.take(key))
    return PooledConnection(state.connections, std::move(*kept), std::move(key));
  // Runs only when no kept connection was found, just before the opening that may take time.
  // run_tool uses it to hand on the turn at reading input.
  if (before_connecting) before_connecting();
  auto opened = state.local_connect ? state.local_connect(key.label)
                                    : control::client_connect(*key.target, key.label, state.options.role);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return PooledConnection(state.connections, std::move(*opened), std::move(key));
}

std::expected<ActionListReply, control::RpcError> client_list_actions(control::ControlConnection& connection,
                                                                      const std::optional<std::string>& prefix) {
  Json params = Json::object();
  // Without a prefix the member is still sent, as JSON null.
  params["prefix"] = prefix ? Json(*prefix) : Json();
  params["window"] = nullptr;
  auto answer = connection.request("actions.list", std::move(params), 30s);
  if (!answer) return std::unexpected(answer.error());
  ActionListReply reply;
  reply.actions = control::read_actions_list_reply(*answer);
  // The warning is optional: one that is missing or not a string leaves `reply.warning` unset and
  // the actions still count.
  if (answer->is_object()) {
    if (auto it = answer->find("warning"); it != answer->end() && it->is_string())
      reply.warning = it->get<std::string>();
  }
  return reply;
}

// An answer without a string `version` gives an empty string, not an error; only a failed request
// is an error.
std::expected<std::string, control::RpcError> client_actions_version(control::ControlConnection& connection) {
  auto answer = connection.request("actions.version", Json::object(), 10s);
  if (!answer) return std::unexpected(answer.error());
  return text_member_or_empty(*answer, "version");
}

// A string is returned bare, without JSON quotes; null, an action with nothing to report, becomes
// "OK".
std::string result_to_text(const Json& value) {
  if (value.is_null()) return "OK";
  if (value.is_string()) return value.get<std::string>();
  try {
    // A value the JSON writer throws on gives an empty text, so the exception does not reach the
    // request's handling.
    return to_pretty(value);
  } catch (const std::exception&) {
    return "";
  }
}

// Every argument is declared optional, so a client may ask for the prompt with none.
Json prompt_descriptor(std::string_view name, std::string_view title, std::string_view description,
                       const std::vector<std::pair<std::string_view, std::string>>& arguments) {
  Json list = Json::array();
  for (const auto& [arg_name, arg_description] : arguments) {
    list.push_back(Json{{"name", arg_name}, {"description", arg_description}, {"required", false}});
  }
  return Json{{"name", name}, {"title", title}, {"description", description}, {"arguments", std::move(list)}};
}

Json resource_descriptor(std::string_view uri, std::string_view name, std::string_view title,
                         std::string_view description, std::string_view mime_type) {
  return Json{{"uri", uri}, {"name", name}, {"title", title}, {"description", description}, {"mimeType", mime_type}};
}

// Accepts 1 to 128 bytes of ASCII letters, digits and "-_.:". Single dots pass but two in a row do
// not: "a.b" is an id, "a..b" is not.
bool is_resource_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

// "browser.open" becomes "browser_open". The mapping loses information, since "a.b" and "a_b" give
// the same name, so callers keep a map from name to id and settle duplicates there. Each round
// adds one byte, which keeps the name within 64.
std::string tool_name_for_action(std::string_view action_id) {
  std::string name;
  size_t i = 0;
  while (i < action_id.size() && name.size() < 64) {
    size_t length = 1;
    char c = action_id[i];
    if (is_ascii_alnum(c) || c == '-' || c == '_') {
      name.push_back(c);
    } else {
      // Only the length matters here: a character of several bytes becomes one underscore, not one
      // per byte.
      decode_at(action_id, i, &length);
      name.push_back('_');
    }
    i += length;
  }
  return name;
}

std::string lower_unicode(std::string_view text) { return unicode_lowercase(text); }

// "Open  Tab" gives "open" and "tab"; runs of spaces and spaces at the ends give no empty words.
// Case is folded here because action_matches_words compares with lowercased text.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < query.size();) {
    size_t length = 1;
    char32_t c = decode_at(query, i, &length);
    if (is_unicode_space(c)) {
      if (!word.empty()) words.push_back(lower_unicode(word));
      word.clear();
    } else {
      word.append(query.substr(i, length));
    }
    i += length;
  }
  if (!word.empty()) words.push_back(lower_unicode(word));
  return words;
}

// Every word must occur somewhere, in any order and also inside longer words. Words from
// query_words hold no space, so the spaces joining the fields keep a match from spanning two of
// them.
bool action_matches_words(const Json& record, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  std::string text =
      lower_unicode(text_member_or_empty(record, "id") + " " + text_member_or_empty(record, "title") + " " +
                    text_member_or_empty(record, "description") + " " + text_member_or_empty(record, "group"));
  for (const auto& word : words) {
    if (text.find(word) == std::string::npos) return false;
  }
  return true;
}

// The pointers refer into `records`, which must outlive the result and stay unchanged while it is
// used. The order is kept.
std::vector<const Json*> filter_actions_by_words(const std::vector<Json>& records,
                                                 const std::vector<std::string>& words) {
  std::vector<const Json*> kept;
  for (const auto& record : records) {
    if (action_matches_words(record, words)) kept.push_back(&record);
  }
  return kept;
}

}  // namespace q7::mcp
