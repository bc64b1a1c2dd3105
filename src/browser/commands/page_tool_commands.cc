// The browser table's page tools: the dictation shortcut and target, reader view, zoom, the focus back to the
// interface and the end of an element pick.
#include "browser/address/address.h"
#include "browser/browser.h"
#include "browser/engine/page_print.h"
#include "browser/page/reader.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

// Adds the page tools to the browser table, each built by page_tool with the same spawned mode.
// Simple tools check their arguments and make one engine or page call inside their lambda; the
// dictation key, the reader and the reader's pictures have functions of their own. Calls into a
// page carry a time limit, and the reader shares one limit among several tries. An engine failure
// comes back as the command's error text.
Command page_tool(std::string name, CommandBody body) {
  return {std::move(name), CommandMode::kSpawned, std::move(body)};
}

// Dictated text larger than this is never a dictation's.
constexpr size_t kMaxDictationText = 262144;

CommandResult dictation_key_command(BrowserEngine& engine, const CallContext& call, const Json& args) {
  constexpr std::string_view kPrefix = "invalid args `key` for command `browser_dictation_key`: ";
  // A missing key is an error, but a key that is present and null is left for read_dictation_key
  // to judge.
  if (!args.is_object() || !args.contains("key")) {
    return std::unexpected(std::string(kPrefix) + "command browser_dictation_key missing required key key");
  }
  auto key = read_dictation_key(args["key"]);
  if (!key) return std::unexpected(std::string(kPrefix) + key.error());
  // The key is an optional inside an expected: an empty one skips the shortcut check and is passed
  // on to the window as no key.
  if (*key && !is_dictation_shortcut(**key)) return std::unexpected(std::string("not a dictation shortcut"));
  engine.keys().set_dictation_key(call.window, std::move(*key));
  return nullptr;
}

// Builds the request for page_call_in_frame, leaving unset the two optional arguments between the
// tab and the operation. The reader and the pick's cancel share it.
PageCallRequest top_frame_op(const std::string& tab, std::string op, Json args, std::chrono::milliseconds timeout) {
  return agent_op_request(tab, std::nullopt, std::nullopt, std::move(op), std::move(args), timeout);
}

CommandResult reader_command(BrowserEngine& engine, const Json& args) {
  ArgReader a("browser_tab_reader", args);
  auto id = a.required<std::string>("id");
  if (!a.ok()) return std::unexpected(a.error());
  auto info = engine.tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  // The address is checked before the tab is woken, so a sleeping tab with nothing to read stays
  // asleep.
  if (!is_http_or_file_url(info->url)) return std::unexpected(std::string("this tab shows no page to read"));
  if (auto awake = engine.sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
  // A reload or a link followed ends the read with the old document: the reader reads the new one once it has
  // loaded, within the same time.
  using Clock = std::chrono::steady_clock;
  // One deadline covers all tries. If the page navigates after 6 seconds and the new one has
  // loaded after 9, the second read gets the remaining 11 seconds, not a fresh 20. The steady
  // clock keeps this right when the system time is changed.
  const auto deadline = Clock::now() + 20s;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  while (true) {
    // The load number is taken before the read. Taken afterwards, a load that finished during the
    // read would already be counted, and wait_for_load would wait for yet another one.
    const auto seq = engine.load_seq(id);
    auto record = engine.calls().page_call_in_frame(top_frame_op(id, "read", reader_request_args(), left()));
    if (record) return *record;
    // The start of the error text decides whether to try again, so this prefix must match the
    // wording the page call uses for a navigation. Any other error ends the command.
    if (!record.error().starts_with("the page navigated to ")) return std::unexpected(record.error());
    // When no new load comes or the time is used up, the caller gets the navigation error of the
    // last read.
    if (!engine.wait_for_load(id, seq, left()) || left() <= 0ms) return std::unexpected(record.error());
  }
}

CommandResult reader_images_command(BrowserEngine& engine, const Json& args) {
  ArgReader a("browser_tab_reader_images", args);
  auto id = a.required<std::string>("id");
  auto urls = a.required<std::vector<std::string>>("urls");
  if (!a.ok()) return std::unexpected(a.error());
  auto info = engine.tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  auto wanted = reader_picture_addresses(urls);
  // With no usable address, or a tab that shows no web page or file, the answer is an empty object
  // and not an error. This comes before the waking, so such a request does not wake a tab.
  if (wanted.empty() || !is_http_or_file_url(info->url)) return Json::object();
  if (info->asleep) {
    if (auto awake = engine.sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
  }
  return reader_images_from_page(engine, id, wanted);
}

}  // namespace

void add_page_tool_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(page_tool("browser_dictation_key", [engine](const CallContext& call, const Json& args) {
    return dictation_key_command(*engine, call, args);
  }));
  table.push_back(
      page_tool("browser_dictation_target", [engine](const CallContext&, const Json& args) -> CommandResult {
        ArgReader a("browser_dictation_target", args);
        auto tab = a.required<std::string>("tab");
        if (!a.ok()) return std::unexpected(a.error());
        auto page = engine->calls().page_call(tab, "dictationTarget", "{}", 10s);
        if (!page) return std::unexpected(page.error());
        return dictation_target_answer(*page);
      }));
  table.push_back(
      page_tool("browser_dictation_insert", [engine](const CallContext&, const Json& args) -> CommandResult {
        ArgReader a("browser_dictation_insert", args);
        auto tab = a.required<std::string>("tab");
        auto text = a.required<std::string>("text");
        auto since = a.required<uint64_t>("since");
        if (!a.ok()) return std::unexpected(a.error());
        // The size is counted in bytes, not characters: 262144 bytes still pass, one more does
        // not. Empty or oversized text answers false, which tells the caller nothing was typed
        // without raising an error.
        if (text.empty() || text.size() > kMaxDictationText) return false;
        // The check gets the since number along with the tab and text; its result is the command's
        // answer.
        auto typed = engine->dictation_insert_check(tab, since, text);
        if (!typed) return std::unexpected(typed.error());
        return *typed;
      }));
  table.push_back(page_tool("browser_tab_reader",
                            [engine](const CallContext&, const Json& args) { return reader_command(*engine, args); }));
  table.push_back(page_tool("browser_tab_reader_images", [engine](const CallContext&, const Json& args) {
    return reader_images_command(*engine, args);
  }));
  table.push_back(page_tool("browser_zoom", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_zoom", args);
    auto id = a.required<std::string>("id");
    auto zoom = a.required<double>("zoom");
    if (!a.ok()) return std::unexpected(a.error());
    // The zoom is passed on as given; a refusal by the engine becomes the command's error.
    if (auto done = engine->set_tab_zoom(id, zoom); !done) return std::unexpected(done.error());
    return nullptr;
  }));
  table.push_back(page_tool("browser_focus_chrome", [engine](const CallContext& call, const Json&) -> CommandResult {
    engine->focus_interface(call.window);
    return nullptr;
  }));
  table.push_back(page_tool("browser_tab_pick_cancel", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_pick_cancel", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // The cancel is a call of its own, made while the pick it ends may still be waiting in another
    // command; 10 seconds limit this call, not the pick.
    auto done = engine->calls().page_call_in_frame(top_frame_op(id, "pickCancel", Json::object(), 10s));
    if (!done) return std::unexpected(done.error());
    return nullptr;
  }));
}

}  // namespace q7::browser
