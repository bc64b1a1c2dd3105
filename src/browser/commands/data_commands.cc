// The browser-data commands: content blocking, extensions, the default browser and the colour picker.
#include "browser/address/address.h"
#include "browser/blocking/blocking.h"
#include "browser/blocking/extensions.h"
#include "browser/browser.h"
#include "browser/page/page_tools.h"
#include "browser/page/reader.h"
#include "platform/default_browser.h"

namespace q7::browser {
namespace {

// Loads the state before asking for its folder, and reports whichever of the two steps fails
// first. The extension commands go through it because their list is kept by folder.
std::expected<std::filesystem::path, std::string> loaded_data_dir(BrowserEngine& engine) {
  if (auto loaded = engine.state().ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  return engine.state().data_dir();
}

}  // namespace

CommandTable browser_data_commands(const BrowserArea& area) {
  CommandTable table;
  // The shared pointers are copied out of the area, so the handlers own what they use and do not
  // depend on the area reference after this function returns.
  auto engine = area.engine;
  auto blocking = area.blocking;
  auto extensions = area.extensions;
  // The fetch function is made once, while the table is built, and the handler reuses it for its
  // later calls.
  table.push_back(
      async("browser_blocking",
            [engine, blocking, fetch = https_list_fetch()](const CallContext& call, const Json& args) -> CommandResult {
              ArgReader a("browser_blocking", args);
              // Taken as raw JSON: only its presence is checked here, and blocking_command works
              // out which operation it describes.
              auto op = a.required<Json>("op");
              if (!a.ok()) return std::unexpected(a.error());
              auto answer = blocking_command(*engine, *blocking, *call.events, op, fetch);
              if (!answer) return std::unexpected(answer.error());
              return *answer;
            }));
  table.push_back(async("browser_extensions", [engine, extensions](const CallContext&, const Json&) -> CommandResult {
    auto dir = loaded_data_dir(*engine);
    if (!dir) return std::unexpected(dir.error());
    return extensions->status(*dir);
  }));
  table.push_back(async("browser_extension_add", [](const CallContext&, const Json& args) -> CommandResult {
    // The path is read only to check it: a call without one gets the argument error, and a proper
    // call gets the fixed reason. This command has no successful answer.
    ArgReader a("browser_extension_add", args);
    (void)a.required<std::string>("path");
    if (!a.ok()) return std::unexpected(a.error());
    return std::unexpected(std::string(kExtensionsReason));
  }));
  // Builds both the remove and the enable command, which differ only in the call they make. The
  // name is kept as a bare pointer, so it must outlive the table; the string literals passed below
  // do.
  auto change = [engine, extensions](const char* name, bool enable) {
    return async(name, [engine, extensions, name, enable](const CallContext& call, const Json& args) -> CommandResult {
      ArgReader a(name, args);
      auto id = a.required<std::string>("id");
      // "on" is read only for the enable command, so a remove call is not refused for lacking it.
      // Enable serves both directions, with on true or false.
      bool on = enable ? a.required<bool>("on") : false;
      if (!a.ok()) return std::unexpected(a.error());
      auto dir = loaded_data_dir(*engine);
      if (!dir) return std::unexpected(dir.error());
      auto done = enable ? extensions->enable(*dir, id, on) : extensions->remove(*dir, id);
      if (!done) return std::unexpected(done.error());
      // Sent only after the change has succeeded. Its payload is null, so it tells listeners that
      // something changed but not what; the caller gets the new status as the answer.
      call.events->emit("browser:extensions", OrderedJson());
      return extensions->status(*dir);
    });
  };
  table.push_back(change("browser_extension_remove", false));
  table.push_back(change("browser_extension_enable", true));
  table.push_back(async("browser_default_status", [](const CallContext&, const Json&) -> CommandResult {
    auto found = platform::default_browser_status();
    OrderedJson status = OrderedJson::object();
    // A missing current browser or reason is passed as an explicit null, so readers can count on
    // all four keys.
    put_fields(status, "supported", found.supported, "isDefault", found.is_default, "current",
               found.current ? OrderedJson(*found.current) : OrderedJson(nullptr), "reason",
               found.reason ? OrderedJson(*found.reason) : OrderedJson(nullptr));
    return status;
  }));
  table.push_back(async("browser_default_set", [](const CallContext&, const Json&) -> CommandResult {
    if (auto made = platform::make_default_browser(); !made) return std::unexpected(made.error());
    return Json(nullptr);
  }));
  table.push_back(async("browser_find", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_find", args);
    auto id = a.required<std::string>("id");
    auto query = a.required<std::string>("query");
    // Leaving "backwards" out searches forwards.
    auto backwards = a.optional<bool>("backwards").value_or(false);
    if (!a.ok()) return std::unexpected(a.error());
    auto result = engine->scripts().find_in_page(id, query, backwards);
    if (!result) return std::unexpected(result.error());
    OrderedJson out = OrderedJson::object();
    out["found"] = result->found;
    out["count"] = result->count;
    return out;
  }));
  table.push_back(async("browser_pick_color", [engine](const CallContext& call, const Json&) -> CommandResult {
    auto colour = engine->dialogs().pick_color(call.window);
    if (!colour) return std::unexpected(colour.error());
    // There are two layers: a failed picker was returned as an error above, while a picker that
    // ends without a colour answers null.
    return *colour ? Json(**colour) : Json(nullptr);
  }));
  table.push_back(async("browser_share", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_share", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // The checks run from the tab to its address, so an unknown tab or an address that cannot be
    // shared is named as such. A tab that passes both still gets the closing refusal.
    auto info = engine->tab_info(id);
    if (!info) return std::unexpected("no tab " + id);
    if (auto page = shareable_page_address(info->url); !page) return std::unexpected(page.error());
    return std::unexpected("sharing is not available in this version of q7");
  }));
  return table;
}

}  // namespace q7::browser
