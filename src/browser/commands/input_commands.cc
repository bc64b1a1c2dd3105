// Input helpers of the browser table: search suggestions, the local development servers, and the window
// shortcuts that tabs pass back to their window.
#include "browser/address/dev_servers.h"
#include "browser/browser.h"
#include "browser/data/search_suggest.h"

namespace q7::browser {

// Adds three commands to the browser table: search suggestions, a window's key table, and the list
// of local development servers. The first two check their JSON arguments and answer with an error
// text before they reach the engine or the fetch function; the server list ignores its arguments.
// The lambdas that use the engine hold a shared pointer to it, so it stays alive as long as the
// table keeps them.
void add_input_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine,
                        std::function<std::optional<std::string>(const std::string&)> fetch) {
  table.push_back({"browser_search_suggest", CommandMode::kSpawned,
                   [engine, fetch](const CallContext&, const Json& args) -> CommandResult {
                     ArgReader a("browser_search_suggest", args);
                     auto input = a.required<std::string>("input");
                     if (!a.ok()) return std::unexpected(a.error());
                     return Json(search_suggestions(engine->settings(), input, fetch));
                   }});
  table.push_back({"browser_window_keys", CommandMode::kSpawned,
                   [engine](const CallContext& call, const Json& args) -> CommandResult {
                     // Here a missing key ends the command, while a keys member that is present
                     // but null goes on to read_window_keys.
                     if (!args.is_object() || !args.contains("keys")) {
                       return std::unexpected(
                           std::string("invalid args `keys` for command `browser_window_keys`: "
                                       "command browser_window_keys missing required key keys"));
                     }
                     auto keys = read_window_keys(args["keys"]);
                     if (!keys) {
                       // This one error text goes out bare. Other reading errors get the argument
                       // prefix in front of the reason.
                       if (keys.error() == "not a window key table") return std::unexpected(keys.error());
                       return std::unexpected("invalid args `keys` for command `browser_window_keys`: " + keys.error());
                     }
                     // The window comes from the call, not from the arguments, so a caller sets
                     // the keys of its own window.
                     engine->keys().set_window_keys(call.window, std::move(*keys));
                     return Json(nullptr);
                   }});
  table.push_back({"browser_dev_servers", CommandMode::kSpawned, [](const CallContext&, const Json&) -> CommandResult {
                     OrderedJson list = OrderedJson::array();
                     for (const auto& server : probe_dev_servers(own_listening_ports())) {
                       list.push_back(OrderedJson{{"url", "http://localhost:" + std::to_string(server.port) + "/"},
                                                  {"title", server.title}});
                     }
                     return ordered_answer(std::move(list));
                   }});
}

}  // namespace q7::browser
