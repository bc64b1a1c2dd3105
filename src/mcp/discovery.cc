// `q7_actions`: the application's map of areas (or one area's help) as Markdown, or the matching action records.
#include "mcp/mcp_internal.h"
#include "util/text.h"

namespace q7::mcp {
namespace {

// 25 matches are shown in full and 26 as a compact index, as the tool's description promises.
constexpr size_t kFullRecordsBelow = 26;

// Missing, not a string and empty all count as not given. `trimmed` makes a text of spaces count
// as empty too, but the text returned keeps its spaces.
std::optional<std::string> counted_string(const Json& arguments, const char* key, bool trimmed) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (trimmed ? trim_unicode_space(text).empty() : text.empty()) return std::nullopt;
  return text;
}

// A missing field becomes null, so each compact record has the same four keys.
Json field_or_null(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it != record.end() ? *it : Json();
}

}  // namespace

Json project_actions(const std::vector<const Json*>& matched, bool full) {
  Json out = Json::array();
  for (const Json* record : matched) {
    if (full) {
      Json whole = *record;
      // Replaces the record's own value with the computed one, so an agent reads here what the
      // typed tool's destructiveHint says. The change is made to a copy.
      if (whole.is_object()) whole["destructive"] = action_is_destructive(whole);
      out.push_back(std::move(whole));
      continue;
    }
    out.push_back(Json{{"available", field_or_null(*record, "available")},
                       {"confirm", field_or_null(*record, "confirm")},
                       {"id", field_or_null(*record, "id")},
                       {"title", field_or_null(*record, "title")}});
  }
  return out;
}

std::string action_list_text(const ActionListReply& reply, const std::vector<std::string>& words, bool prefix_given) {
  std::vector<const Json*> matched = filter_actions_by_words(reply.actions, words);
  // A prefix is already a narrowing, so it gets full records at any count: 40 matches are compact
  // for a query alone, full with a prefix.
  const bool full = matched.size() < kFullRecordsBelow || prefix_given;
  std::string text;
  if (reply.warning) text += "q7: " + *reply.warning + "\n\n";
  if (!full) {
    text += std::to_string(matched.size()) +
            " actions (compact list). Narrow with `query` or `prefix` to get descriptions and argument schemas.\n";
  }
  text += result_to_text(project_actions(matched, full));
  return text;
}

// Null counts as not given. run_tool calls this before connecting, so a wrong type is reported
// even when q7 is not running.
std::optional<control::RpcError> actions_arguments_error(const Json& arguments) {
  for (const char* key : {"area", "prefix", "query"}) {
    auto it = arguments.find(key);
    if (it != arguments.end() && !it->is_null() && !it->is_string())
      return control::rpc_error(control::code::kInvalidParams, "`" + std::string(key) + "` must be a string");
  }
  return std::nullopt;
}

Json actions_tool_result(ServerState& state, control::ControlConnection& connection, const Json& arguments) {
  std::optional<std::string> prefix = counted_string(arguments, "prefix", false);
  std::optional<std::string> area = counted_string(arguments, "area", false);
  std::optional<std::string> query = counted_string(arguments, "query", true);
  // `area` is used only without a prefix or query; with either of them it is ignored.
  if (!prefix && !query) {
    Json args = Json::object();
    if (area) args["area"] = *area;
    auto help = connection.call_action("app.help", std::move(args));
    // A failed `app.help` is not reported. The code goes on to the plain action list, and an error
    // is returned only if that fails too.
    if (help)
      return tool_text_result(state.render_area_help ? state.render_area_help(*help) : result_to_text(*help), false);
  }
  std::vector<std::string> words;
  // No words match every action, so a blank query beside a prefix leaves the prefix as the only
  // filter.
  if (auto it = arguments.find("query"); it != arguments.end() && it->is_string()) {
    words = query_words(it->get_ref<const std::string&>());
  }
  // The prefix is applied by q7, the words afterwards on this side.
  auto list = client_list_actions(connection, prefix);
  if (!list) return tool_error_result(list.error());
  return tool_text_result(action_list_text(*list, words, prefix.has_value()), false);
}

}  // namespace q7::mcp
