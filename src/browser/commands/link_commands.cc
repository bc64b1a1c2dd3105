// The link commands of the browser table: opening a link, the recent links, and the questions about links
// for other applications.
#include "browser/browser.h"
#include "browser/data/record_io.h"

namespace q7::browser {
namespace {

// Reads the arguments of the link commands, passes them to the engine's link service and turns the
// results into JSON answers. Opening a link goes through link_args, which builds a LinkRequest
// from the nested args object, and the command then adds the calling window. Links for other
// applications take two calls: browser_external_request returns a question, and
// browser_external_answer brings the reply back under an id.
std::expected<LinkRequest, std::string> link_args(const Json& args) {
  auto invalid = [](const std::string& reason) {
    return std::unexpected("invalid args `args` for command `browser_link_open`: " + reason);
  };
  if (!args.is_object() || !args.contains("args") || args["args"].is_null()) {
    return invalid("command browser_link_open missing required key args");
  }
  auto members = record_members(args["args"], {"url", "target", "session", "source"});
  if (!members) return invalid(members.error().message);
  // The reader notes a failed read instead of returning it, so the request counts as valid once
  // r.ok() has been checked after the last member.
  MemberReader r(*members);
  LinkRequest request;
  request.url = r.required<std::string>("url");
  // A missing target becomes "default" and a missing source becomes "ui", so the link service gets
  // a value for both.
  request.target = r.optional<std::string>("target").value_or("default");
  request.session = r.sub<std::optional<SessionSpec>>(
      "session", [](const Json& v) { return optional_session_spec_from_value(v); }, false);
  request.source = r.optional<std::string>("source").value_or("ui");
  if (!r.ok()) return invalid(r.error().message);
  return request;
}

}  // namespace

void add_link_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(async("browser_link_open", [engine](const CallContext& call, const Json& args) -> CommandResult {
    auto request = link_args(args);
    if (!request) return std::unexpected(request.error());
    // The window is not among the members link_args accepts; it is taken from the call, and must
    // be set before open_link.
    request->window = call.window;
    auto opened = engine->links().open_link(*request);
    if (!opened) return std::unexpected(opened.error());
    // Success without a tab is possible: the inner optional is then empty and the answer is null,
    // not an error.
    if (!*opened) return nullptr;
    // The tab's JSON text is parsed back into ordered JSON, which keeps its members in the order
    // they were written. value() relies on tab_info_text giving valid JSON.
    return ordered_answer(parse_ordered_json(tab_info_text(**opened)).value());
  }));
  table.push_back(sync("browser_links_recent", [engine](const CallContext&, const Json&) -> CommandResult {
    OrderedJson list = OrderedJson::array();
    for (const auto& link : engine->links().recent_links()) list.push_back(recent_link_value(link));
    return ordered_answer(std::move(list));
  }));
  table.push_back(sync("browser_incoming_take", [engine](const CallContext& call, const Json&) -> CommandResult {
    // Takes what waits for the calling window, links and files together in one answer.
    auto items = engine->links().take_incoming(call.window);
    return ordered_answer(OrderedJson{{"links", items.links}, {"files", items.files}});
  }));
  table.push_back(async("browser_external_request", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_external_request", args);
    auto url = a.required<std::string>("url");
    if (!a.ok()) return std::unexpected(a.error());
    auto question = engine->links().external_request(url);
    if (!question) return std::unexpected(question.error());
    return ordered_answer(std::move(*question));
  }));
  table.push_back(async("browser_external_answer", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_external_answer", args);
    auto id = a.required<std::string>("id");
    auto open = a.required<bool>("open");
    // Without the always member the reply counts for this question alone as far as the arguments
    // say: false is passed on.
    auto always = a.optional<bool>("always").value_or(false);
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = engine->links().external_answer(id, open, always); !done) return std::unexpected(done.error());
    return nullptr;
  }));
}

}  // namespace q7::browser
