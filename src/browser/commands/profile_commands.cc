// The profile commands of the browser table and the clearing of one session's data.
#include "browser/browser.h"

namespace q7::browser {
namespace {

// Runs the profile commands by passing checked arguments to the engine's profile service.
// Renaming, choosing the default and removing have nothing to report, so none_or turns their
// success into null and their failure into the error text. Adding answers with the new profile,
// and clearing a session with the value the service returns.
CommandResult none_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

}  // namespace

void add_profile_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(async("browser_profile_add", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_profile_add", args);
    auto name = a.required<std::string>("name");
    // The colour may be left out; the service then gets an empty optional and not an empty text.
    auto color = a.optional<std::string>("color");
    if (!a.ok()) return std::unexpected(a.error());
    auto profile = engine->profiles().add(name, color);
    if (!profile) return std::unexpected(profile.error());
    // The ordered form keeps the profile's members in the order profile_to_ordered wrote them.
    return ordered_answer(profile_to_ordered(*profile));
  }));
  table.push_back(async("browser_profile_rename", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_profile_rename", args);
    auto id = a.required<std::string>("id");
    auto name = a.required<std::string>("name");
    if (!a.ok()) return std::unexpected(a.error());
    return none_or(engine->profiles().rename(id, name));
  }));
  table.push_back(async("browser_profile_default", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_profile_default", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    return none_or(engine->profiles().make_default(id));
  }));
  table.push_back(async("browser_profile_remove", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_profile_remove", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    return none_or(engine->profiles().remove(id));
  }));
  table.push_back(async("browser_clear", [engine](const CallContext&, const Json& args) -> CommandResult {
    // Shares the reader of the permission commands, so a missing or null session is refused before
    // any data is cleared.
    auto session = session_spec_arg("browser_clear", args);
    if (!session) return std::unexpected(session.error());
    auto reloaded = engine->profiles().clear_session_data(*session);
    if (!reloaded) return std::unexpected(reloaded.error());
    return *reloaded;
  }));
}

}  // namespace q7::browser
