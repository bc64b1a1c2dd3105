/*
 * Sets up the browser's shared parts and the table of commands that reach them. make_browser_area
 * builds the state, the engine on top of it, content blocking and the extension list, then starts
 * the filter install in the background. browser_commands collects the handlers, which share
 * ownership of the engine. A handler reads its arguments, stops at the first error with its text,
 * calls the engine, and answers with JSON, where null means done with nothing to report.
 */
#include <cstdlib>
#include <thread>

#include "browser/address/address.h"
#include "browser/blocking/blocking.h"
#include "browser/blocking/extensions.h"
#include "browser/browser.h"
#include "browser/data/record_io.h"
#include "browser/data/search_suggest.h"
#include "browser/engine/screenshots.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "util/process.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

// Reads the record argument `key` with `reader`, in the command error's words.
template <class T, class Reader>
std::expected<T, std::string> record_arg(std::string_view command, const Json& args, std::string_view key,
                                         Reader reader, bool required = true) {
  // Stays null when the arguments are not an object, when the key is absent and when it holds JSON
  // null, so these three cases are treated alike below.
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_null()) value = &*it;
  }
  if (value == nullptr) {
    // A record that may be left out comes back as a default-built T, so the caller cannot tell it
    // from one that was sent with default values.
    if (!required) return T{};
    return std::unexpected(invalid_args_text(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto read = reader(*value);
  // The reader's own message is wrapped with the key and the command, so a malformed record and a
  // missing one are reported in the same form.
  if (!read) return std::unexpected(invalid_args_text(key, command, read.error().message));
  return std::move(*read);
}

// The text has just been made by tab_info_text, so value() takes it to be valid JSON and there is
// no error path.
CommandResult tab_answer(const TabInfo& tab) { return ordered_answer(parse_ordered_json(tab_info_text(tab)).value()); }

}  // namespace

namespace {

// How long the first install waits before it starts, as a slow filter store would keep it: a test hook.
std::chrono::milliseconds test_blocking_delay() {
  auto hooks = env_value("Q7_TEST_HOOKS");
  auto delay = env_value("Q7_TEST_BLOCKING_DELAY_MS");
  // Both variables are needed, and the first must be exactly "1". strtoul reads leading digits
  // only: "250" and "250x" both wait 250 ms, while "abc" gives 0, no wait.
  if (hooks != "1" || !delay) return {};
  return std::chrono::milliseconds(std::strtoul(delay->c_str(), nullptr, 10));
}

// With a host that filters, the lists are compiled and installed in the background from start-up on; the pages
// they would filter wait in their tabs until they are in place (or the install gives up on them).
void start_content_blocking(const BrowserArea& area, TabHost& host,
                            std::function<void(std::function<void()>)> post_main) {
  // Without filter support nothing is connected and no background task starts, so there is no
  // install for a page to wait for.
  if (!host.capabilities().content_filters) return;
  // The callback is handed to the blocking engine, so it holds the browser engine weakly: it must
  // not keep it alive, and it may be called after it is gone.
  std::weak_ptr<BrowserEngine> weak_engine = area.engine;
  auto profile_of = [weak_engine](std::string_view tab) -> std::optional<std::string> {
    auto engine = weak_engine.lock();
    if (engine == nullptr) return std::nullopt;
    auto facts = blocking_tab_facts(*engine, std::string(tab));
    // No profile is the answer in three cases: the engine is gone, the tab has no facts, or its
    // facts name no profile.
    return facts ? facts->profile : std::nullopt;
  };
  // Has to come before the task below, which may run at once and reach release_held_loads or
  // install before this function returns.
  area.blocking->connect_host(host, std::move(post_main), profile_of);
  // The task holds its own shared pointers to the state and the blocking engine, so both outlive
  // the area if that is dropped while the lists are still compiling.
  spawn_blocking([state = area.state, blocking = area.blocking] {
    std::optional<std::filesystem::path> dir;
    // The folder stays unset if the state fails to load or if it has no data folder to give; both
    // end in the release below.
    if (state->ensure_loaded()) {
      if (auto found = state->data_dir()) dir = *found;
    }
    if (!dir) {
      // No install will follow on this path, so the held pages must be let go here or they would
      // go on waiting in their tabs.
      blocking->release_held_loads();
      return;
    }
    blocking->load_meta(*dir);
    // The test delay sits before the install, so it lengthens the time in which pages are held.
    // Without the hooks it is zero.
    std::this_thread::sleep_for(test_blocking_delay());
    blocking->install(std::chrono::seconds(120));
  });
}

}  // namespace

BrowserArea make_browser_area(TabHost& host, BrowserAreaOptions options) {
  BrowserArea area;
  // Copied now because options.engine is moved into the engine below, while start_content_blocking
  // still needs the function after that.
  auto post_main = options.engine.post_main;
  // The state removes the web caches of the stores it forgets: the engine's cache folder is theirs.
  if (options.state.cache_dir.empty()) options.state.cache_dir = options.engine.cache_dir;
  // This moves options.state away, so its cache folder has to be settled first. The engine options
  // are moved only on the next line, which is why their cache folder could still be read above.
  area.state = std::make_shared<BrowserState>(std::move(options.state));
  area.engine = std::make_shared<BrowserEngine>(area.state, host, std::move(options.engine));
  // The folder is passed as a function, so app_config_dir runs when the blocking engine asks for
  // it and not here.
  area.blocking = std::make_shared<BlockingEngine>([] { return app_config_dir(); });
  start_content_blocking(area, host, std::move(post_main));
  std::optional<std::string> headless_extensions;
  // The variable counts in a headless run only; otherwise the list is built with no value, even if
  // the variable is set.
  if (is_headless()) headless_extensions = env_value("Q7_HEADLESS_EXTENSIONS");
  area.extensions = std::make_shared<ExtensionList>(std::move(headless_extensions));
  return area;
}

CommandTable browser_commands(std::shared_ptr<BrowserEngine> engine, bool test_hooks) {
  // Plugs in fetch_suggestions as the source of search suggestions; the overload below takes any
  // function of that shape instead.
  return browser_commands(std::move(engine), test_hooks, fetch_suggestions);
}

CommandTable browser_commands(std::shared_ptr<BrowserEngine> engine, bool test_hooks,
                              std::function<std::optional<std::string>(const std::string&)> fetch) {
  CommandTable table;
  add_history_commands(table, engine);
  add_download_commands(table, engine);
  add_permission_commands(table, engine);
  add_profile_commands(table, engine);
  add_link_commands(table, engine);
  add_input_commands(table, engine, std::move(fetch));
  add_tab_life_commands(table, engine);
  add_bookmark_commands(table, engine, make_bookmark_store(engine));
  add_devtools_commands(table, engine);
  add_picture_commands(table, engine);
  add_page_tool_commands(table, engine);
  table.push_back(async("browser_state", [engine](const CallContext&, const Json&) -> CommandResult {
    // The snapshot is either ready JSON text or an error, so it is parsed only after the check.
    auto text = engine->state_snapshot_text();
    if (!text) return std::unexpected(text.error());
    return ordered_answer(parse_ordered_json(*text).value());
  }));
  table.push_back(async("browser_tab_open", [engine](const CallContext& call, const Json& args) -> CommandResult {
    auto request = record_arg<TabOpenRequest>("browser_tab_open", args, "args", open_args_from_value);
    if (!request) return std::unexpected(request.error());
    // Set after reading, so the tab goes to the window the call came from, whatever the record
    // held.
    request->window = call.window;
    // Copied before the request is moved into create_tab, since the clean-up below still needs the
    // old id.
    auto restore_from = request->restore_from;
    auto tab = engine->create_tab(std::move(*request));
    if (!tab) return std::unexpected(tab.error());
    // A closed tab reopened under another id leaves no saved files behind.
    if (restore_from && *restore_from != tab->id && !engine->tab_info(*restore_from)) {
      // Reached only if the new tab has another id and no tab holds the old one. Restoring "a" as
      // "b" forgets "a"; restoring it as "a" keeps the files, which the tab now uses.
      engine->forget_closed_tab(*restore_from);
    }
    return tab_answer(*tab);
  }));
  table.push_back(async("browser_tab_close", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_close", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // The place may be left out or null, which gives a default Closing, but one that is present
    // and malformed still fails the command.
    auto place = record_arg<Closing>("browser_tab_close", args, "place", closing_from_value, false);
    if (!place) return std::unexpected(place.error());
    // Overwrites whatever the record said, so a close through this command is put down to the
    // user.
    place->closed_by = "user";
    if (auto closed = engine->close_tab(id, *place); !closed) return std::unexpected(closed.error());
    return nullptr;
  }));
  table.push_back(async("browser_navigate", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_navigate", args);
    auto id = a.required<std::string>("id");
    auto input = a.required<std::string>("input");
    if (!a.ok()) return std::unexpected(a.error());
    auto address = engine->navigate_tab(id, input, LoadBy::kUser);
    if (!address) return std::unexpected(address.error());
    // The answer is the address that navigate_tab returns, not the text that was typed.
    return *address;
  }));
  table.push_back(async("browser_go", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_go", args);
    auto id = a.required<std::string>("id");
    auto what = a.required<std::string>("what");
    if (!a.ok()) return std::unexpected(a.error());
    // The word is not checked here: tab_go decides which ones it takes, and its error text goes
    // back to the caller.
    if (auto done = engine->tab_go(id, what, LoadBy::kUser); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  table.push_back(async("browser_tab_show", [engine](const CallContext& call, const Json& args) -> CommandResult {
    auto show = record_arg<ShowArgs>("browser_tab_show", args, "args", show_args_from_value);
    if (!show) return std::unexpected(show.error());
    if (auto done = engine->show_tab(*show, call.window); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  table.push_back(
      async("browser_pages_set_hidden", [engine](const CallContext& call, const Json& args) -> CommandResult {
        ArgReader a("browser_pages_set_hidden", args);
        auto ids = a.required<std::vector<std::string>>("ids");
        auto hidden = a.required<bool>("hidden");
        if (!a.ok()) return std::unexpected(a.error());
        // One hidden value goes for the whole list of ids, together with the calling window.
        if (auto done = engine->set_pages_hidden(ids, hidden, call.window); !done) return std::unexpected(done.error());
        return nullptr;
      }));
  table.push_back(sync("browser_tab_pin", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_pin", args);
    auto id = a.required<std::string>("id");
    auto on = a.required<bool>("on");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = engine->set_pinned(id, on); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  table.push_back(sync("browser_tab_keep_awake", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_keep_awake", args);
    auto id = a.required<std::string>("id");
    auto on = a.required<bool>("on");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = engine->set_keep_awake(id, on); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  table.push_back(sync("browser_memory_watch", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_memory_watch", args);
    auto on = a.required<bool>("on");
    if (!a.ok()) return std::unexpected(a.error());
    engine->sleep().memory_watch(on);
    return nullptr;
  }));
  table.push_back(sync("browser_input_is_search", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_input_is_search", args);
    auto input = a.required<std::string>("input");
    if (!a.ok()) return std::unexpected(a.error());
    auto search = input_is_search(engine->settings(), input);
    if (!search) return std::unexpected(search.error());
    // A false here is a proper answer, "not a search"; failing to decide is the error case handled
    // just before.
    return *search;
  }));
  // Without test hooks the table ends here, so the test commands are absent from it instead of
  // being present and refusing.
  if (!test_hooks) return table;
  table.push_back(async("browser_test_page_call", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_test_page_call", args);
    auto id = a.required<std::string>("id");
    auto op = a.required<std::string>("op");
    auto call_args = a.optional<Json>("args").value_or(Json::object());
    auto nonce = a.optional<std::string>("nonce");
    // A call that names no timeout gets 10000 ms, and one without "args" passes an empty object to
    // the page.
    auto timeout = a.optional<uint64_t>("timeoutMs").value_or(10000);
    if (!a.ok()) return std::unexpected(a.error());
    auto answer =
        engine->calls().TEST_page_call(id, op, to_compact(call_args), std::chrono::milliseconds(timeout), nonce);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }));
  table.push_back(async("browser_test_page_script", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_test_page_script", args);
    auto id = a.required<std::string>("id");
    auto script = a.required<std::string>("script");
    if (!a.ok()) return std::unexpected(a.error());
    auto value = engine->scripts().TEST_page_script(id, script);
    if (!value) return std::unexpected(value.error());
    // Three outcomes are kept apart: a failed script is an error, a script without a value answers
    // null, and a value is converted below.
    if (!*value) return nullptr;
    auto parsed = parse_json(**value);
    // Text that parses as JSON is returned as that value, other text as a string: 42 becomes a
    // number, while the bare word hello stays text.
    return parsed ? *parsed : Json(**value);
  }));
  table.push_back(async("browser_test_key", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_test_key", args);
    auto id = a.required<std::string>("id");
    auto accelerator = a.required<std::string>("accelerator");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = engine->input().TEST_key(id, accelerator); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  table.push_back(sync("browser_test_popups", [engine](const CallContext&, const Json&) -> CommandResult {
    Json out = Json::array();
    for (const auto& popup : engine->popups().list()) {
      out.push_back({{"id", popup.id()}, {"opener", popup.opener}, {"url", popup.url}, {"title", popup.title}});
    }
    return out;
  }));
  table.push_back(async("browser_test_click", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_test_click", args);
    auto id = a.required<std::string>("id");
    auto x = a.required<double>("x");
    auto y = a.required<double>("y");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = engine->input().TEST_click(id, x, y); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  return table;
}

}  // namespace q7::browser
