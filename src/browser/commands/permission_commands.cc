// The site-permission commands of the browser table: the person's answer, and one session's listing and
// reset.
#include "browser/browser.h"

namespace q7::browser {

// Answers site-permission questions and lists or resets the permissions of one session. The
// session argument is read by session_spec_arg, which treats null like a missing key and puts the
// command's name into its error texts; it is outside any unnamed namespace because the profile
// commands call it too. An answer goes to the permission service first, and is announced as an
// event once the service has accepted it.
std::expected<SessionSpec, std::string> session_spec_arg(std::string_view command, const Json& args) {
  auto invalid = [&](const std::string& reason) {
    return std::unexpected("invalid args `session` for command `" + std::string(command) + "`: " + reason);
  };
  if (!args.is_object() || !args.contains("session") || args["session"].is_null()) {
    return invalid("command " + std::string(command) + " missing required key session");
  }
  auto session = session_spec_from_value(args["session"]);
  if (!session) return invalid(session.error().message);
  return *session;
}

void add_permission_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(
      async("browser_permission_answer", [engine](const CallContext& call, const Json& args) -> CommandResult {
        ArgReader a("browser_permission_answer", args);
        // The members are read in the order they are written here. A failed read leaves the reply
        // incomplete, so it must not be used before a.ok() has been checked below.
        PermissionReply reply{.tab = a.required<std::string>("tab"),
                              .origin = a.required<std::string>("origin"),
                              .kind = a.required<std::string>("kind"),
                              .allow = a.required<bool>("allow")};
        reply.top = a.optional<std::string>("top");
        // Top and remember stay empty when not given, so the service can tell a missing remember
        // from false.
        reply.remember = a.optional<bool>("remember");
        if (!a.ok()) return std::unexpected(a.error());
        // A failed answer returns before the event, so the banners stay up for a question that is
        // still open.
        if (auto done = engine->permissions().answer(reply); !done) return std::unexpected(done.error());
        // Every window's banner for the question goes, whoever answered it.
        call.events->emit("browser:permission-answered",
                          OrderedJson{{"tab", reply.tab},
                                      {"origin", reply.origin},
                                      {"top", reply.top ? OrderedJson(*reply.top) : OrderedJson(nullptr)},
                                      {"kind", reply.kind}});
        return nullptr;
      }));
  table.push_back(async("browser_permissions", [engine](const CallContext&, const Json& args) -> CommandResult {
    auto session = session_spec_arg("browser_permissions", args);
    if (!session) return std::unexpected(session.error());
    auto items = engine->permissions().list(*session);
    if (!items) return std::unexpected(items.error());
    OrderedJson list = OrderedJson::array();
    // The items are moved out of the list the service returned, which is not used again.
    for (auto& item : *items) list.push_back(std::move(item));
    return ordered_answer(std::move(list));
  }));
  table.push_back(async("browser_permissions_reset", [engine](const CallContext&, const Json& args) -> CommandResult {
    auto session = session_spec_arg("browser_permissions_reset", args);
    if (!session) return std::unexpected(session.error());
    // Success is answered with null; the caller asks browser_permissions again for the new state.
    if (auto done = engine->permissions().reset(*session); !done) return std::unexpected(done.error());
    return nullptr;
  }));
}

}  // namespace q7::browser
