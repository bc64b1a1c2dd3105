// Address-field helpers of the browser table: search suggestions and the local development servers.
#include "browser/browser.h"
#include "browser/dev_servers.h"
#include "browser/suggest.h"

namespace q7::browser {

// Adds the two commands to the table. The suggestion handler holds its own copies of the engine
// pointer and of fetch, so both live as long as the handler does.
void add_input_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine,
                        std::function<std::optional<std::string>(const std::string&)> fetch) {
  table.push_back({"browser_search_suggest", CommandMode::kSpawned,
                   [engine, fetch](const CallContext&, const Json& args) -> CommandResult {
                     ArgReader a("browser_search_suggest", args);
                     auto input = a.required<std::string>("input");
                     // A missing or mistyped input ends the call here, before any suggestion is
                     // looked up.
                     if (!a.ok()) return std::unexpected(a.error());
                     return Json(search_suggestions(engine->settings(), input, fetch));
                   }});
  // Needs neither the engine nor arguments: each call probes again, so the list shows the servers
  // running now, and it is an empty array when none is found.
  table.push_back({"browser_dev_servers", CommandMode::kSpawned, [](const CallContext&, const Json&) -> CommandResult {
                     OrderedJson list = OrderedJson::array();
                     for (const auto& server : probe_dev_servers()) {
                       list.push_back(OrderedJson{{"url", "http://localhost:" + std::to_string(server.port) + "/"},
                                                  {"title", server.title}});
                     }
                     return ordered_answer(std::move(list));
                   }});
}

}  // namespace q7::browser
