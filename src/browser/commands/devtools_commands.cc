// Interface commands of the developer menu and the tab's page: developer tools, the kept console, the page's
// source, saving and printing it, and emulation (screenshots: engine_snapshots.cc).
#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/engine/page_print.h"

namespace q7::browser {
namespace {

// Adapts the page helpers, which return plain JSON or an error text, to the result type of a
// command.
CommandResult done(std::expected<Json, std::string> answer) {
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

OrderedJson console_entry(const ConsoleLine& line) {
  OrderedJson v = {{"seq", line.seq}, {"level", line.level}, {"text", line.text}, {"at", line.at}};
  // The source and the stack are left out when absent or empty, so a reader must take a missing
  // key as "none". The other four fields are always there.
  if (line.source && !line.source->empty()) v["source"] = *line.source;
  if (line.stack && !line.stack->empty()) v["stack"] = *line.stack;
  return v;
}

}  // namespace

// Appends to the table it is given. The source, save-as and print handlers wake a sleeping tab
// themselves before going on; browser_tab_save leaves the whole job to save_tab_page.
void add_devtools_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(async("browser_devtools", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_devtools", args);
    auto id = a.required<std::string>("id");
    auto open = a.optional<bool>("open");
    if (!a.ok()) return std::unexpected(a.error());
    // An empty optional does not equal false, so leaving "open" out shows the tools just as true
    // does.
    if (open == false) {
      if (!engine->tab_info(id)) return std::unexpected("no tab " + id);
      return Json(false);
    }
    if (auto shown = engine->devtools().show(id, true); !shown) return std::unexpected(shown.error());
    return Json(true);
  }));
  table.push_back(async("browser_console", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_console", args);
    auto id = a.required<std::string>("id");
    auto clear = a.optional<bool>("clear").value_or(false);
    if (!a.ok()) return std::unexpected(a.error());
    OrderedJson lines = OrderedJson::array();
    // The lines are copied before the log is cleared, inside the same callback, so a call with
    // clear still returns the lines it removes.
    bool found = engine->devtools().with_console(id, [&](std::deque<ConsoleLine>& log, uint64_t) {
      for (const auto& line : log) lines.push_back(console_entry(line));
      if (clear) log.clear();
    });
    // False means that the callback had no console to work on. A known tab with an empty log
    // therefore answers an empty list, not an error.
    if (!found) return std::unexpected("no tab " + id);
    return lines;
  }));
  table.push_back(async("browser_tab_source", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_source", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // The tab must be awake before its source is asked for; if waking fails, that error is the
    // answer and nothing is fetched.
    if (auto awake = engine->sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
    return done(fetch_tab_source(*engine, id, 2000000));
  }));
  table.push_back(async("browser_tab_save", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_save", args);
    auto id = a.required<std::string>("id");
    auto format = a.required<std::string>("format");
    if (!a.ok()) return std::unexpected(a.error());
    auto saved = save_tab_page(*engine, id, format);
    if (!saved) return std::unexpected(saved.error());
    // Rebuilt field by field, which fixes the order of the keys and passes on these four only.
    return OrderedJson{{"bytes", (*saved)["bytes"]},
                       {"download", (*saved)["download"]},
                       {"name", (*saved)["name"]},
                       {"path", (*saved)["path"]}};
  }));
  table.push_back(async("browser_tab_save_as", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_save_as", args);
    auto id = a.required<std::string>("id");
    auto format = a.required<std::string>("format");
    if (!a.ok()) return std::unexpected(a.error());
    // The format is checked before the tab is looked up or woken, so a bad format costs nothing
    // and is reported even for an unknown tab.
    if (auto parsed = parse_save_format(format); !parsed) return std::unexpected(parsed.error());
    if (!engine->tab_info(id)) return std::unexpected("no tab " + id);
    if (auto awake = engine->sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
    // Looked up a second time because the tab may have been closed while it was being woken. A
    // call that passes every check ends in the fixed refusal below.
    if (!engine->tab_info(id)) return std::unexpected("no tab " + id);
    return std::unexpected(std::string(kSaveAsRefusal));
  }));
  table.push_back(async("browser_tab_print", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_print", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // Waking comes first here too, so print_tab is not called for a tab that could not be woken.
    if (auto awake = engine->sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
    if (auto printed = print_tab(*engine, id); !printed) return std::unexpected(printed.error());
    return nullptr;
  }));
  table.push_back(async("browser_tab_emulate", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_emulate", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // contains() is asked before indexing because the arguments are const and a missing key cannot
    // be added. Without a "change" the reader gets JSON null and decides itself whether that will
    // do.
    auto change = emulation_change_from_value(args.is_object() && args.contains("change") ? args["change"] : Json());
    if (!change) return std::unexpected(change.error());
    // Comes after the change has been read, so a malformed change is reported ahead of an unknown
    // tab.
    if (!engine->tab_info(id)) return std::unexpected("no tab " + id);
    return done(apply_tab_emulation(*engine, id, *change, false, true));
  }));
  table.push_back(async("browser_tab_emulation_reset", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_emulation_reset", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    if (!engine->tab_info(id)) return std::unexpected("no tab " + id);
    // An empty change goes with true in the fourth place, which marks a reset; browser_tab_emulate
    // passes false there along with a real change.
    return done(apply_tab_emulation(*engine, id, {}, true, true));
  }));
}

}  // namespace q7::browser
