// The browser agent's input actions on a tab's page: click, hover, type, press, choose options, check, scroll,
// fill a form, drag, upload and drop files; each goes by the page's script or, where asked and the host can, as
// trusted native input (agent_native.h).
#include <algorithm>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_native.h"
#include "browser/agent/agent_tools.h"
#include "browser/engine/upload_files.h"
#include "core/clock.h"

namespace q7::browser::agent_run {

using namespace std::chrono_literals;

namespace {

// How long a click may take: its page's answer, then the navigation it started settling.
constexpr std::chrono::seconds kClickLimit{15};

// Waits, until `deadline`, while a navigation of the tab's page that began at or after `since` (ms since 1970)
// has neither shown its document nor become a download: a click's answer then lists the file of a server that
// answers slowly.
void settle_click_navigation(BrowserEngine& engine, const std::string& tab, uint64_t since,
                             std::chrono::steady_clock::time_point deadline) {
  // Polls every 50 ms on the calling thread. No pending navigation, one older than `since`, or a
  // download already listed ends the wait at once; reaching the deadline ends it too, without an
  // error, so the click still gets its answer.
  while (std::chrono::steady_clock::now() < deadline) {
    auto pending = engine.navigation_pending_since(tab);
    if (!pending || *pending < since || !agent_downloads_since(engine, tab, since).empty()) return;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

// Settles the count, button and input mode before touching the page, so a request refused for one
// of them has clicked nothing. After the click it gathers what the click set off: blocked pop-ups,
// then downloads, both picked out by the time taken just before the click.
std::expected<Json, std::string> act_click(const Run& run, const Target& target, const TabInfo& info) {
  // The record reader takes any count of 0 to 255; a click is one to three presses.
  if (auto count = run.action.unsigned_number("clickCount"); count && (*count < 1 || *count > 3)) {
    return std::unexpected(std::string("clickCount is 1, 2 or 3"));
  }
  if (auto button = parse_mouse_button(run.action.text("button")); !button) return std::unexpected(button.error());
  auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  Json args = run.raw;
  // A scope the caller passed never reaches the page: it is dropped here, and the one the tab's
  // own info holds, if there is one, takes its place.
  args.erase("scope");
  if (info.scope) args["scope"] = nav_scope_to_value(*info.scope);
  // Wall time is compared with the times of navigations, downloads and pop-ups, while the steady
  // clock measures the limit and ignores clock changes. The floor of 0 keeps a negative time from
  // turning into a huge unsigned one.
  auto since = static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0));
  auto click_started = std::chrono::steady_clock::now();
  bool native = *mode == InputMode::kNative;
  auto answer = native ? native_click(native_route(run.engine(), target, args), args)
                       : page_op(run.engine(), target, "click", args, kClickLimit);
  if (!answer) return answer;
  auto out = native ? std::move(*answer) : force_dom_input(std::move(*answer));
  if (out.is_object() && out.contains("outLink") && out["outLink"].is_string()) {
    return std::unexpected(agent_action_unavailable(run.action.name) + " (a link out of this web app)");
  }
  // The engine decides a window request while the click runs; one that a page handler asks for a moment later
  // gets a short wait, and so does a download, whose start waits for the server's answer.
  auto blocked = run.engine().popups().blocked_since(target.tab, since);
  if (blocked.empty()) {
    std::this_thread::sleep_for(150ms);
    blocked = run.engine().popups().blocked_since(target.tab, since);
  }
  if (!out.is_object()) return out;
  // The limit counts from before the click: if the page took 4 s to answer, less than 11 s remain
  // for the navigation. Once the time is used up, there is no wait at all.
  settle_click_navigation(run.engine(), target.tab, since, click_started + kClickLimit);
  if (auto rows = agent_downloads_since(run.engine(), target.tab, since); !rows.empty()) {
    out["downloads"] = std::move(rows);
  }
  return add_blocked_popups(std::move(out), blocked);
}

// Checks `mode` and `submit` first, then goes one of two ways: `dom` runs the page model's `type`
// op, any other mode sends trusted input through a route made for the keyboard. The password
// permission is written over the args before the split, so it holds for both.
std::expected<Json, std::string> act_type(const Run& run, const Target& target, const TabInfo& info) {
  auto mode = parse_type_mode(run.action.text("mode"), native_for(run.engine(), target));
  if (!mode) return std::unexpected(mode.error());
  const auto& submit = run.action.value("submit");
  if (!submit.is_null() && !submit.is_boolean() && !submit.is_string()) {
    return std::unexpected(std::string("submit is true, false or a key chord such as \"Meta+Enter\""));
  }
  Json args = run.raw;
  // Only the tab's own session decides; nothing an agent passes can allow passwords.
  args["passwordOk"] = is_clean(info);
  if (*mode != TypeMode::kDom) {
    auto route = native_key_route(run.engine(), target, args);
    return native_type(route, args, *mode);
  }
  auto answer = page_op(run.engine(), target, "type", args, 15s);
  if (!answer) return answer;
  // The script route stays in one document. An answer with `inFrame` names an iframe to continue
  // in, which this branch does not enter, so it becomes an error rather than being passed off as
  // typed text.
  if (answer->is_object() && answer->contains("inFrame")) {
    return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
  }
  return force_dom_input(std::move(*answer));
}

std::expected<Json, std::string> act_press(const Run& run, const Target& target, const TabInfo& info) {
  if (!run.action.has("key") && !run.action.has("keys")) {
    return std::unexpected(std::string(R"(no key: pass key ("Enter", "Meta+Enter") or keys (["ArrowDown","Enter"]))"));
  }
  auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  Json args = run.raw;
  args["passwordOk"] = is_clean(info);
  if (*mode == InputMode::kNative) {
    auto route = native_key_route(run.engine(), target, args);
    return native_press(route, args);
  }
  auto answer = page_op(run.engine(), target, "press", args, 10s);
  if (!answer) return answer;
  if (answer->is_object() && answer->contains("inFrame")) {
    return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
  }
  return force_dom_input(std::move(*answer));
}

namespace {

// Runs an op by the page's script whatever `input` says. `check_input` merely has an unknown word
// refused: the parsed mode is not used. Hover and check pass false because target_input_mode has
// already read the word for them.
std::expected<Json, std::string> run_page_input(const Run& run, const Target& target, std::string_view op,
                                                std::chrono::seconds timeout, bool check_input) {
  if (check_input) {
    if (auto mode = parse_input_mode(run.action.text("input")); !mode) return std::unexpected(mode.error());
  }
  auto answer = page_op(run.engine(), target, op, run.raw, timeout);
  if (!answer) return answer;
  return force_dom_input(std::move(*answer));
}

// The label a fill names a field by: the first of ref, name, selector, text it holds.
std::string field_label(const Json& field) {
  for (const char* key : {"ref", "name", "selector", "text"}) {
    if (field.is_object() && field.contains(key)) return field[key].is_string() ? field[key].get<std::string>() : "?";
  }
  return "?";
}

// Fills the fields strictly in the order given. For each one the page names the kind of field,
// fill_step_for_field picks an action for it, and that action runs as a nested request. The first
// error stops the run with nothing rolled back; a value that merely does not match is recorded and
// the run goes on.
std::expected<Json, std::string> run_fill(const Run& run, const Target& target) {
  const auto& fields = run.action.value("fields");
  if (!fields.is_array() || fields.empty()) {
    return std::unexpected(std::string("pass fields: [{ref (or role + name, selector), value}]"));
  }
  Json entries = Json::array();
  bool all = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    // With i = 2 the text reads "field 3 (City): … — the 2 fields before it are filled", so the
    // caller can tell how far the fill got. For the first field the tail is left out.
    auto fail = [&](const std::string& error) -> std::expected<Json, std::string> {
      std::string text = "field " + std::to_string(i + 1) + " (" + field_label(field) + "): " + error;
      if (i >= 1) {
        text +=
            " — the " + std::to_string(i) + (i == 1 ? " field before it is filled" : " fields before it are filled");
      }
      return std::unexpected(text);
    };
    auto element = parse_element_target(field);
    if (!element) return fail("name the field: ref, role + name, selector or text");
    auto kind = page_op(run.engine(), target, "fieldKind", *element, 10s);
    if (!kind) return fail(kind.error());
    auto step = fill_step_for_field(kind->value("kind", ""), field);
    if (!step) return fail(step.error());
    Json request = step->second;
    request["action"] = step->first;
    request["tab"] = target.id_text();
    for (const char* key : {"mode", "input", "force"}) {
      if (field.contains(key)) request[key] = field[key];
    }
    auto nested = run_agent_action(run.area, request, run.by);
    if (!nested) return fail(nested.error());
    Json result = nested->is_object() && nested->contains("result") ? (*nested)["result"] : *nested;
    Json entry = {{"field", field_label(field)}, {"action", step->first}};
    // A result without `matched` counts as a match; one that has it must hold the JSON value true,
    // or the whole fill answers `matched` false.
    bool matched = !result.is_object() || !result.contains("matched") || result["matched"] == true;
    entry["matched"] = result.is_object() && result.contains("matched") ? result["matched"] : Json(true);
    all = all && matched;
    for (const char* key : {"value", "chosen", "checked", "selected", "input", "hint"}) {
      if (result.is_object() && result.contains(key)) entry[key] = result[key];
    }
    entries.push_back(std::move(entry));
  }
  return Json{{"fields", entries}, {"matched", all}};
}

// `from` is required, while `to` may be null when the drop point is given as `x` and `y`. The
// native route gets the whole request; the script route gets a fresh object, to which the point is
// added when both coordinates are present.
std::expected<Json, std::string> run_drag(const Run& run, const Target& target) {
  const auto& from = run.action.value("from");
  const auto& to = run.action.value("to");
  if (!from.is_object() || (!to.is_null() && !to.is_object())) {
    return std::unexpected(std::string("from and to are elements: {ref} / {role, name} / {text} / {selector}"));
  }
  auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  if (*mode == InputMode::kNative) return native_drag(native_route(run.engine(), target, run.raw), run.raw);
  Json args = {{"from", from}, {"to", to}};
  if (run.action.has("x") && run.action.has("y")) {
    Json probe = args;
    auto frame = frame_of_action_args(probe);
    if (!frame) return std::unexpected(frame.error());
    if (*frame) {
      return std::unexpected(
          std::string("inside a frame, drag to an element (to: {ref}) — x / y are the page's own and "
                      "this drag runs in the frame's script"));
    }
    args["x"] = run.action.value("x");
    args["y"] = run.action.value("y");
  }
  auto answer = page_op(run.engine(), target, "dnd", args, 10s);
  if (!answer) return answer;
  return force_dom_input(std::move(*answer));
}

// Serves upload and drop. `input` is read for an upload alone; a drop always runs by script. A
// native upload hands the paths to native_upload, while the script route turns the files into
// records here and sends those to the page.
std::expected<Json, std::string> run_files(const Run& run, const Target& target, bool upload) {
  bool native = false;
  if (upload) {
    auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
    if (!mode) return std::unexpected(mode.error());
    native = *mode == InputMode::kNative;
  }
  Json args = parse_element_target(run.raw).value_or(Json::object());
  std::vector<std::string> paths;
  if (run.action.value("files").is_array()) paths = run.action.value("files").get<std::vector<std::string>>();
  if (native) return native_upload(native_route(run.engine(), target, args), args, paths);
  if (!upload && paths.empty() && !run.action.has("data") && !run.action.has("html")) {
    return std::unexpected(std::string("pass files (absolute paths), data (text) or html"));
  }
  Json records = Json::array();
  // An upload goes through the path check even with no paths, so that check decides about an empty
  // list. A drop of `data` or `html` alone skips it and sends an empty `files` array.
  if (upload || !paths.empty()) {
    if (auto checked = check_upload_paths(paths); !checked) return std::unexpected(checked.error());
    auto read = upload_file_records(paths);
    if (!read) return std::unexpected(read.error());
    records = std::move(*read);
  }
  args["files"] = std::move(records);
  if (!upload) {
    args["data"] = run.action.value("data");
    args["html"] = run.action.value("html");
  }
  auto answer = page_op(run.engine(), target, upload ? "setFiles" : "drop", args, 30s);
  if (!answer) return answer;
  if (upload && answer->is_object()) (*answer)["via"] = "input";
  return force_dom_input(std::move(*answer));
}

}  // namespace

// Choosing options: a native select is set in one step; an ARIA combobox or list is worked like a user works it
// (open it, find the option, type a filter into an editable one when the option is not on show, click it),
// then read back. A choice that fails after the host typed or opened puts the field's text back and closes
// the list; options already clicked stay chosen.
std::expected<Json, std::string> act_select_option(const Run& run, const Target& target, const TabInfo& info) {
  // The page's `choosePlan` sorts the control first. Kind `native` ends in one call, by trusted
  // input or the `select` op. Other kinds go through the loop below, value by value, and
  // `chooseState` then reads the control. `input` changes how clicks and typing are sent; finding
  // and reading back use the page's script in both modes.
  auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  bool native = *mode == InputMode::kNative;
  auto& engine = run.engine();
  auto op = [&](std::string_view name, const Json& args, std::chrono::seconds limit) {
    return page_op(engine, target, name, args, limit);
  };
  auto plan = op("choosePlan", run.raw, 10s);
  if (!plan) return plan;
  Json element = Json::object();
  for (const char* key : {"ref", "selector", "text", "role", "name"}) {
    if (run.raw.contains(key)) element[key] = run.raw[key];
  }
  if ((*plan)["kind"] == "native" && native) {
    const auto& wanted = run.raw.contains("values") ? run.raw["values"] : run.raw.value("value", Json());
    std::vector<std::string> values;
    for (const auto& v : wanted.is_array() ? wanted : Json::array({wanted})) {
      if (v.is_string()) values.push_back(v.get<std::string>());
    }
    if (values.empty()) return std::unexpected(std::string("pass values: the option names (or values) to choose"));
    return native_select(native_route(engine, target, element), element, values);
  }
  if ((*plan)["kind"] == "native") {
    auto answer = op("select", run.raw, 10s);
    if (!answer) return answer;
    return force_dom_input(std::move(*answer));
  }
  std::vector<std::string> values;
  for (const auto& v : run.raw.value("values", Json::array())) {
    if (v.is_string()) values.push_back(v.get<std::string>());
  }
  if (values.empty()) return std::unexpected(std::string("pass values: the option names (or values) to choose"));
  // The element named by the caller and the combobox to work may differ. Opening and typing go to
  // `control`; finding options and reading the choice back keep asking about `element`.
  Json control = (*plan)["combobox"].is_string() ? Json{{"ref", (*plan)["combobox"]}} : element;
  bool combobox = (*plan)["kind"] == "combobox";
  bool opened = false, typed = false;
  auto click = [&](const Json& what) {
    return native ? native_click(native_route(engine, target, what), what) : op("click", what, 15s);
  };
  // A list already open is left alone, since a click on its control may well close it. `opened` is
  // set after the click succeeds, so that `fail` knows there may be a list to close.
  if (combobox && (*plan)["expanded"] != true) {
    if (auto clicked = click(control); !clicked) return std::unexpected(clicked.error());
    opened = true;
  }
  bool editable = (*plan)["editable"] == true;
  bool multi = (*plan)["multi"] == true || (*plan)["kind"] == "list";
  std::vector<std::string> to_choose = multi ? values : std::vector<std::string>{values.front()};
  // Undoes what was typed or opened, by script in both modes, then returns the error it was given;
  // failures of the clean-up itself are ignored. The text goes back first, as typing may reopen
  // the list. Escape is sent if the list is still open, because on a closed one the key could
  // reach something else, such as a dialog around it.
  auto fail = [&](const std::string& error) -> std::expected<Json, std::string> {
    if (typed && (*plan)["text"].is_string()) {
      Json restore = control;  // NOLINT(performance-unnecessary-copy-initialization): changed below
      restore["value"] = (*plan)["text"];
      restore["passwordOk"] = is_clean(info);
      (void)op("type", restore, 10s);
    }
    if (typed || opened) {
      if (auto now = op("choosePlan", control, 10s); now && (*now)["expanded"] == true) {
        (void)op("press", Json{{"key", "Escape"}}, 10s);
      }
    }
    return std::unexpected(error);
  };
  Json chosen = Json::array();
  for (const auto& value : to_choose) {
    Json args = element;
    args["values"] = Json::array({value});
    // Each value gets its own 3 s. The deadline is tested after a look that found nothing, so at
    // least one look is made, and an editable control gets a second one after the filter is typed,
    // however late it is.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    bool filtered = false;
    while (true) {
      auto look = op("chooseFind", args, 10s);
      if (!look) return fail(look.error());
      const auto& found = (*look)["found"];
      if (found.is_array() && !found.empty()) {
        const auto& option = found[0];
        // In a multiple list a click on a selected option would usually unselect it, so it is
        // counted as chosen without one. A single-choice option is clicked even when selected.
        if (!(option["selected"] == true && multi)) {
          if (!option["ref"].is_string()) return fail("the option has no ref");
          if (auto clicked = click(Json{{"ref", option["ref"]}}); !clicked) return fail(clicked.error());
        }
        chosen.push_back(option["name"].is_string() ? option["name"] : Json(value));
        // Some multiple comboboxes shut their list after each pick. The short pause lets that
        // happen, then the plan is read afresh and the control clicked if the list is closed; a
        // click on an open one could shut it before the next value.
        if (multi && combobox && to_choose.size() > 1) {
          std::this_thread::sleep_for(120ms);
          auto again = op("choosePlan", element, 10s);
          if (!again) return fail(again.error());
          if ((*again)["expanded"] != true) {
            if (auto clicked = click(control); !clicked) return fail(clicked.error());
          }
        }
        break;
      }
      if (editable && !filtered) {
        // `filtered` belongs to this value and allows one filter for it; `typed` lasts for the
        // whole call and tells `fail` to put the text back. Both are set before typing, so typing
        // that fails halfway is undone too.
        filtered = typed = true;
        Json typing = control;
        typing["value"] = value;
        typing["mode"] = "dom";
        // This typing does not pass through act_type, so the password permission has to be set
        // here from the tab's session as well.
        typing["passwordOk"] = is_clean(info);
        auto done = native ? native_type(native_route(engine, target, typing), typing, TypeMode::kKeys)
                           : op("type", typing, 15s);
        if (!done) return fail(done.error());
        std::this_thread::sleep_for(150ms);
        continue;
      }
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(150ms);
        continue;
      }
      std::string list = (*plan)["target"].is_string() ? (*plan)["target"].get<std::string>() : "the list";
      std::string names;
      for (const auto& name : (*look).value("available", Json::array())) {
        if (name.is_string()) names += (names.empty() ? "" : ", ") + agent_curly_quoted(name.get<std::string>());
      }
      if (names.empty()) {
        return fail("no option " + agent_curly_quoted(value) + " in " + list +
                    ": its list did not show any option — open it with browser.click and look with browser.snapshot");
      }
      return fail("no option " + agent_curly_quoted(value) + " in " + list + " (options: " + names + ")");
    }
  }
  std::this_thread::sleep_for(120ms);
  Json check = element;
  // Compares with the values tried, not those asked for: with ["Red", "Blue"] on a single-choice
  // combobox, "Red" alone is checked, and the note below tells of the rest.
  check["values"] = to_choose;
  auto state = op("chooseState", check, 10s);
  // By now the options are clicked, so a failed read-back is returned as it is, without the
  // clean-up in `fail`.
  if (!state) return state;
  Json answer = {
      {"chosen", chosen}, {"matched", (*state).value("matched", Json(false))}, {"input", native ? "native" : "dom"}};
  for (const char* key : {"selected", "shows"}) {
    if (state->contains(key)) answer[key] = (*state)[key];
  }
  // A hidden native select was chosen through the widget that shows it: the answer says so.
  if ((*plan).contains("through")) answer["through"] = (*plan)["through"];
  if (answer["matched"] != true) {
    answer["hint"] =
        "the control does not show what was chosen: read it back with browser.snapshot {scope} or "
        "browser.inspect, then choose again (or click the option yourself)";
  }
  if (!multi && values.size() >= 2) answer["note"] = "a single-choice list: only the first value was chosen";
  return answer;
}

std::expected<Json, std::string> act_hover(const Run& run, const Target& target, const TabInfo&) {
  auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  if (*mode == InputMode::kNative) return native_hover(native_route(run.engine(), target, run.raw), run.raw);
  return run_page_input(run, target, "hover", 20s, false);
}

std::expected<Json, std::string> act_fill(const Run& run, const Target& target, const TabInfo&) {
  return run_fill(run, target);
}

std::expected<Json, std::string> act_check(const Run& run, const Target& target, const TabInfo&) {
  auto& engine = run.engine();
  auto mode = target_input_mode(engine, target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  if (*mode == InputMode::kNative) return native_check(native_route(engine, target, run.raw), run.raw);
  return run_page_input(run, target, "check", 10s, false);
}

// Sends a real wheel when the request is a plain one by `dx` or `dy`, with no `container`, `until`
// or `to`, and `input` is exactly "native". {dy: 400} without `input` therefore scrolls by script,
// unlike hover or check, which leave that choice to target_input_mode.
std::expected<Json, std::string> act_scroll(const Run& run, const Target& target, const TabInfo&) {
  bool plain = !run.action.has("container") && !run.action.has("until") && run.raw.value("to", Json()).is_null();
  bool wheel = plain && (run.action.has("dx") || run.action.has("dy"));
  if (wheel && run.action.text("input") == "native") {
    auto& engine = run.engine();
    auto mode = target_input_mode(engine, target, run.action.text("input"));
    if (!mode) return std::unexpected(mode.error());
    return native_scroll(native_route(engine, target, run.raw), run.raw);
  }
  // `wheel` doubles as the check flag: `input` is parsed for a plain scroll by distance, and for
  // the other forms it is not looked at.
  return run_page_input(run, target, "scroll", 40s, wheel);
}

std::expected<Json, std::string> act_drag(const Run& run, const Target& target, const TabInfo&) {
  return run_drag(run, target);
}

std::expected<Json, std::string> act_upload(const Run& run, const Target& target, const TabInfo&) {
  return run_files(run, target, true);
}

std::expected<Json, std::string> act_drop(const Run& run, const Target& target, const TabInfo&) {
  return run_files(run, target, false);
}

}  // namespace q7::browser::agent_run
