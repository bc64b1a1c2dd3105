// Resources under q7://: the guide, the state, the board in focus, terminal output and browser consoles; the
// lists that name them and the reads that fetch them through read-only actions.
#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

constexpr size_t kListLimit = 50;
// Counted in bytes, not characters. Text of exactly 200000 bytes passes whole, and the notice that
// cut_to_tail puts in front of a cut text comes on top of this size.
constexpr size_t kTailBytes = 200000;

// The entries resources_from_answers starts from, whatever q7 answers. parse_resource_uri matches
// these URIs as literals, so a change here must be made there too, or the listed resource can no
// longer be read.
Json fixed_resources() {
  Json list = Json::array();
  list.push_back(resource_descriptor("q7://guide", "q7-guide", "q7: reference for agents",
                                     "What q7's agent tools do, how to call them, the rules.", "text/markdown"));
  list.push_back(resource_descriptor(
      "q7://state", "q7-state", "q7: what is open",
      "Workspace, projects, views on the stage, terminals, the active board (state.snapshot).", "application/json"));
  list.push_back(resource_descriptor("q7://board/current", "q7-board-current", "q7: the board in focus",
                                     "Cards, edges and the user's selection of the board in focus (board.read).",
                                     "text/plain"));
  return list;
}

// Returns a pointer into `value`, good only while `value` lives and is not changed. A non-object,
// a missing key and a member of another type all give null, so callers need a single check.
const std::string* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The first 50 elements of `answer`.`key` whose string `id` passes the resource id rule.
std::vector<const Json*> listed_records(const Json& answer, const char* key) {
  // These point into `answer`, which must outlive their use.
  std::vector<const Json*> kept;
  if (!answer.is_object()) return kept;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return kept;
  // The cap counts records looked at, not records kept: of 60 records with 5 bad ids among the
  // first 50, 45 are returned and the last 10 are never reached.
  for (size_t i = 0; i < it->size() && i < kListLimit; ++i) {
    const Json& record = (*it)[i];
    const std::string* id = string_member(record, "id");
    if (id != nullptr && is_resource_id(*id)) kept.push_back(&record);
  }
  return kept;
}

void add_terminals(Json& list, const Json& answer) {
  for (const Json* terminal : listed_records(answer, "terminals")) {
    const std::string id = (*terminal)["id"].get<std::string>();
    const std::string* title = string_member(*terminal, "title");
    std::string label = title != nullptr ? *title : id;
    std::string state;
    // `status` is consulted only when `state` is absent. A `state` that is present but not a
    // string leaves the text empty and does not fall back.
    if (auto it = terminal->find("state"); it != terminal->end()) {
      if (it->is_string()) state = it->get<std::string>();
    } else if (const std::string* status = string_member(*terminal, "status")) {
      state = *status;
    }
    std::string separator = state.empty() ? "" : ", ";
    list.push_back(resource_descriptor("q7://terminal/" + id + "/output", "terminal-" + id, "Terminal " + label,
                                       "Last lines of q7 terminal " + id + " (" + label + separator + state + ").",
                                       "text/plain"));
  }
}

void add_tabs(Json& list, const Json& answer) {
  for (const Json* tab : listed_records(answer, "tabs")) {
    const std::string id = (*tab)["id"].get<std::string>();
    const std::string* title = string_member(*tab, "title");
    const std::string* url = string_member(*tab, "url");
    std::string label = title != nullptr && !title->empty() ? *title
                        : url != nullptr && !url->empty()   ? *url
                                                            : "signed-in profile";
    list.push_back(resource_descriptor(
        "q7://browser/" + id + "/console", "browser-" + id + "-console", "Console of " + label,
        "Console messages and errors of browser tab " + id + " in q7's built-in browser.", "application/json"));
  }
}

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes between `head` and `tail` when `uri` starts and ends with them and holds at least one byte between.
std::optional<std::string> between(std::string_view uri, std::string_view head, std::string_view tail) {
  if (uri.size() < head.size() + tail.size() + 1) return std::nullopt;
  if (!uri.starts_with(head) || !uri.ends_with(tail)) return std::nullopt;
  return std::string(uri.substr(head.size(), uri.size() - head.size() - tail.size()));
}

Json terminal_link(const std::string& id) {
  return Json{{"type", "resource_link"},
              {"uri", "q7://terminal/" + id + "/output"},
              {"name", "terminal-" + id},
              {"title", "Terminal " + id},
              {"mimeType", "text/plain"}};
}

Json console_link(const std::string& tab) {
  return Json{{"type", "resource_link"},
              {"uri", "q7://browser/" + tab + "/console"},
              {"name", "browser-" + tab + "-console"},
              {"title", "Console of browser tab " + tab},
              {"mimeType", "application/json"}};
}

// The string member `key` of `value` when it is a resource id.
std::optional<std::string> resource_id_member(const Json& value, const char* key) {
  const std::string* id = string_member(value, key);
  return id != nullptr && is_resource_id(*id) ? std::optional(*id) : std::nullopt;
}

// A link made by `link` for each of the first 50 records of `list` whose `id` is a resource id.
void add_listed_links(std::vector<Json>& links, const Json& list, Json (*link)(const std::string&)) {
  // Also catches the null that array_member returns for a missing key.
  if (!list.is_array()) return;
  for (size_t i = 0; i < list.size() && i < kListLimit; ++i) {
    if (auto id = resource_id_member(list[i], "id")) links.push_back(link(*id));
  }
}

const Json& array_member(const Json& value, const char* key) {
  // Static because the function returns a reference: a local null would be gone before the caller
  // used it. The member found is returned whatever its type, so the caller checks that it is an
  // array.
  static const Json none;
  if (!value.is_object()) return none;
  auto it = value.find(key);
  return it != value.end() ? *it : none;
}

}  // namespace

// The two list actions are compared whole before the prefix tests, which they would match too and
// which look for one id in the answer instead of a list. An answer without a valid id yields no
// link.
std::vector<Json> resource_links_for(std::string_view action, const Json& answer) {
  std::vector<Json> links;
  if (action == "terminal.list") {
    add_listed_links(links, answer, terminal_link);
  } else if (action == "browser.tabs") {
    add_listed_links(links, array_member(answer, "tabs"), console_link);
  } else if (action.starts_with("terminal.")) {
    if (auto id = resource_id_member(answer, "id")) links.push_back(terminal_link(*id));
  } else if (action.starts_with("browser.") && action != "browser.close") {
    // A closed tab has no console left to read.
    if (auto tab = resource_id_member(answer, "tab")) links.push_back(console_link(*tab));
  }
  return links;
}

std::vector<Json> status_resource_links(const Json& status) {
  std::vector<Json> links;
  add_listed_links(links, array_member(status, "terminals"), terminal_link);
  add_listed_links(links, array_member(status, "browserTabs"), console_link);
  return links;
}

// These patterns are the published counterpart of the prefix and suffix tests in
// parse_resource_uri; a new form of URI has to be added in both places.
Json resource_templates_list() {
  Json list = Json::array();
  auto add = [&](std::string_view uri, std::string_view name, std::string_view title, std::string_view description,
                 std::string_view mime) {
    list.push_back(
        Json{{"uriTemplate", uri}, {"name", name}, {"title", title}, {"description", description}, {"mimeType", mime}});
  };
  add("q7://guide/{area}", "q7-guide-area", "q7: one area's actions",
      "One area's actions (browser, webapps, terminals, files, git, layout, boards, settings, app).", "text/markdown");
  add("q7://terminal/{id}/output", "q7-terminal-output", "q7: a terminal's output",
      "The last lines of a q7 terminal (ids from q7://state or terminal_list).", "text/plain");
  add("q7://browser/{tab}/console", "q7-browser-console", "q7: a browser tab's console",
      "Console messages and errors of a tab in q7's built-in browser (tab ids from browser_tabs).", "application/json");
  return Json{{"resourceTemplates", std::move(list)}};
}

// A null pointer means the action was not asked, an error inside the result that it failed; both
// leave out that group. Tabs are added only when the terminals were answered too.
Json resources_from_answers(const control::RpcResult* terminals, const control::RpcResult* tabs) {
  Json list = fixed_resources();
  if (terminals != nullptr && *terminals) {
    add_terminals(list, **terminals);
    if (tabs != nullptr && *tabs) add_tabs(list, **tabs);
  }
  return Json{{"resources", std::move(list)}};
}

// Has no error to return: a failed connection or action still leaves the fixed entries. A failed
// or non-array answer to app.windows does not end the work early; only an empty array does.
Json resources_list(ServerState& state) {
  auto connection = connect_for_session(state);
  if (!connection) return resources_from_answers(nullptr, nullptr);
  // Terminals and tabs live in a window: with none ready the list is the fixed one at once, not a wait.
  if (auto windows = connection->call_action("app.windows", Json::object());
      windows && windows->is_array() && windows->empty()) {
    return resources_from_answers(nullptr, nullptr);
  }
  control::RpcResult terminals = connection->call_action("terminal.list", Json::object());
  if (!terminals) return resources_from_answers(&terminals, nullptr);
  control::RpcResult tabs = connection->call_action("browser.tabs", Json::object());
  return resources_from_answers(&terminals, &tabs);
}

// Turns a URI into a guide request or an action with its arguments, without talking to q7. Ids
// must pass is_resource_id before they enter the arguments.
ResourceRequest parse_resource_uri(std::string_view uri) {
  ResourceRequest request;
  if (uri == "q7://guide") {
    request.kind = ResourceRequest::Kind::kGuide;
  } else if (uri.starts_with("q7://guide/") && uri.size() >= 12) {
    request.kind = ResourceRequest::Kind::kGuide;
    request.area = std::string(uri.substr(11));
  } else if (uri == "q7://state") {
    request = {ResourceRequest::Kind::kAction, std::nullopt, "state.snapshot", Json::object()};
  } else if (uri == "q7://board/current") {
    request = {ResourceRequest::Kind::kAction, std::nullopt, "board.read", Json::object()};
  } else if (auto id = between(uri, "q7://terminal/", "/output"); id && is_resource_id(*id)) {
    // The `id` argument does double duty: resource_contents recognises a terminal read by its
    // presence. Another action given an argument of that name would be formatted as terminal
    // output.
    request = {ResourceRequest::Kind::kAction, std::nullopt, "terminal.read", Json{{"id", *id}, {"lines", 200}}};
  } else if (auto tab = between(uri, "q7://browser/", "/console"); tab && is_resource_id(*tab)) {
    request = {ResourceRequest::Kind::kAction, std::nullopt, "browser.console", Json{{"tab", *tab}, {"limit", 200}}};
  }
  return request;
}

std::string cut_to_tail(std::string_view text) {
  if (text.size() <= kTailBytes) return std::string(text);
  // The cut may fall inside a character, so the start moves forward past continuation bytes. For
  // 200010 bytes it begins at 10; if bytes 10 and 11 continue a character, it ends at 12, and the
  // notice reports 12 bytes cut.
  size_t start = text.size() - kTailBytes;
  while (start < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return "(\u2026 " + std::to_string(start) + " earlier bytes cut)\n" + std::string(text.substr(start));
}

std::vector<std::string> collect_string_fields(const Json& value, const std::vector<std::string>& keys) {
  std::vector<std::string> found;
  for (const auto& key : keys) {
    if (const std::string* text = string_member(value, key.c_str())) found.push_back(*text);
  }
  return found;
}

// A string answer is passed on as plain text whatever the request was. Otherwise a request without
// an `id` argument gets its answer printed as JSON, and one with it gets terminal output under a
// header line.
Json resource_contents(std::string_view uri, const ResourceRequest& request, const Json& answer) {
  std::string mime = "text/plain";
  std::string text;
  if (answer.is_string()) {
    text = cut_to_tail(answer.get_ref<const std::string&>());
  } else if (!request.args.contains("id")) {
    std::string pretty;
    try {
      pretty = to_pretty(answer);
    } catch (const std::exception&) {
      pretty.clear();
    }
    text = cut_to_tail(pretty);
    mime = "application/json";
  } else {
    std::string parts;
    for (const auto& part : collect_string_fields(answer, {"status", "activity", "program"})) {
      parts += (parts.empty() ? "" : " \u00b7 ") + part;
    }
    std::string head = "[terminal " + request.args["id"].get<std::string>() + " \u00b7 " + parts + "]";
    const std::string* body = string_member(answer, "text");
    // Only the body is cut, so the header survives however long the output is.
    text = head + "\n" + cut_to_tail(body != nullptr ? *body : "");
  }
  Json item = Json{{"uri", uri}, {"mimeType", mime}, {"text", std::move(text)}};
  return Json{{"contents", Json::array({std::move(item)})}};
}

// Failures come back under two codes: -32002 when the URI, its guide area or the arguments taken
// from it are refused, and -32603 for everything else, a failed connection included.
MethodResult read_resource(ServerState& state, std::string_view uri) {
  ResourceRequest request = parse_resource_uri(uri);
  if (request.kind == ResourceRequest::Kind::kGuide) {
    GuideRead guide = read_guide(state, request.area);
    if (guide.unknown_area) {
      std::string why = guide.text;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      return std::unexpected(control::rpc_error(-32002, "Resource not found: " + std::string(uri) + ": " + why +
                                                            " (resources/templates/list shows what exists)"));
    }
    Json item = Json{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", std::move(guide.text)}};
    return Json{{"contents", Json::array({std::move(item)})}};
  }
  if (request.kind == ResourceRequest::Kind::kUnknown) {
    return std::unexpected(control::rpc_error(
        -32002,
        "Resource not found: " + std::string(uri) + " (resources/list and resources/templates/list show what exists)"));
  }
  control::RpcResult answer = std::unexpected(control::RpcError{});
  if (auto connection = connect_for_session(state); !connection) {
    answer = std::unexpected(connection.error());
  } else {
    answer = connection->call_action(request.action, request.args);
  }
  if (answer) return resource_contents(uri, request, *answer);
  const control::RpcError& e = answer.error();
  // The arguments come from the URI alone, so an action that refuses them is reported as a missing
  // resource, not as an internal error.
  if (e.code == control::code::kInvalidParams) {
    return std::unexpected(control::rpc_error(
        -32002, "Resource not found: " + std::string(uri) + ": " + e.message + " (resources/list shows what exists)"));
  }
  // The action's own error code is replaced by -32603, so the message has to carry the cause, and
  // the next step when next_step_hint has one.
  std::string message = std::string(uri) + ": " + e.message;
  if (auto hint = next_step_hint(e, HintAudience::kMcp)) message += " Next: " + *hint;
  return std::unexpected(control::rpc_error(-32603, std::move(message)));
}

}  // namespace q7::mcp
