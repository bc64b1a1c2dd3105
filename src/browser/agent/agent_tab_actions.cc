// The browser agent's actions on a tab or pop-up: its life (close, navigate, state, snapshot) and the page
// actions (click, type, wait, choose, fill, drag, files, find, frames, dialogs), each read from its record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_native.h"
#include "browser/agent/agent_tools.h"
#include "browser/data/settings.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/upload_files.h"
#include "core/clock.h"

namespace q7::browser::agent_run {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTakenOver =
    "the user took over this tab — ask them to hand it back (“Let agent continue”), or open a new tab";

// ---- Tab actions ----

std::expected<Json, std::string> run_close(const Run& run, const Target& target) {
  if (target.popup) return std::unexpected(run.engine().popups().refusal(target.tab, *target.popup));
  Closing place;
  if (run.action.has("place")) place = closing_from_value(run.action.value("place")).value_or(Closing{});
  place.closed_by = "agent";
  if (auto closed = run.engine().close_tab(target.tab, sanitize_closing(place)); !closed)
    return std::unexpected(closed.error());
  return Json{{"closed", target.tab}};
}

}  // namespace

std::expected<Json, std::string> act_navigate(const Run& run, const Target& target, const TabInfo& info) {
  auto url = *run.action.text("url");
  if (!is_clean(info)) {
    if (auto refused = check_address_password(run.settings(), url); !refused) return std::unexpected(refused.error());
  }
  auto& engine = run.engine();
  auto seq = engine.load_seq(target.tab);
  auto address = engine.navigate_tab(target.tab, url, LoadBy::kAgent);
  if (!address) return std::unexpected(address.error());
  engine.wait_for_load(target.tab, seq, 30s);
  auto now = engine.tab_info(target.tab);
  if (now && now->load_error) return std::unexpected("could not load " + *address + ": " + *now->load_error);
  if (auto download = engine.downloads().tab_download_since(target.tab, seq))
    return Json{{"url", *address}, {"download", agent_download_row(engine, (*download)["id"].get<std::string>())}};
  wait_for_tab_title(engine, target.tab);
  return tab_page_summary(engine, target.tab, *address);
}

namespace {

// A step of the tab's history or load: `word` is the engine's.
std::expected<Json, std::string> run_go(const Run& run, const Target& target, std::string_view word, bool stop) {
  auto& engine = run.engine();
  auto seq = engine.load_seq(target.tab);
  if (auto done = engine.tab_go(target.tab, std::string(word), LoadBy::kAgent); !done) {
    return std::unexpected(done.error());
  }
  // Back and forward may stay in the page (an entry of a hash link or pushState): no load ends then.
  engine.wait_for_load(target.tab, seq, stop ? 2s : 15s, word == "back" || word == "forward");
  if (stop) return tab_page_summary(engine, target.tab);
  auto now = engine.tab_info(target.tab);
  if (now && now->load_error) return std::unexpected("could not load " + now->url + ": " + *now->load_error);
  wait_for_tab_title(engine, target.tab);
  return tab_page_summary(engine, target.tab);
}

std::expected<Json, std::string> run_state(const Run& run, const Target& target) {
  auto& engine = run.engine();
  // The page's own title wins over the one last reported: a click's title change may still be on its way.
  Json focused;
  std::optional<std::string> page_title;
  // A page held by one of its own dialogs runs no script: asking it would only wait out the time limit.
  auto before = engine.tab_info(target.tab);
  bool held = before && before->dialog;
  if (auto answer = held ? std::expected<Json, std::string>(std::unexpected(std::string()))
                         : page_op(engine, target, "glance", Json::object(), 10s);
      answer && answer->is_object()) {
    if (!target.popup) focused = (*answer)["focused"].is_object() ? (*answer)["focused"] : Json{{"ref", nullptr}};
    if ((*answer)["title"].is_string()) page_title = (*answer)["title"].get<std::string>();
  }
  auto info = engine.tab_info(target.tab);
  uint64_t pending = 0;
  {
    auto guard = run.area.state->lock();
    for (const auto& record : run.area.state->stores().downloads.records) {
      pending += record.tab == target.tab && (record.state == "confirm" || record.state == "downloading");
    }
  }
  Json answer = {
      {"url", info ? Json(info->url) : Json()},
      {"title", info ? Json(page_title && !target.popup ? *page_title : info->title) : Json()},
      {"loading", info ? Json(info->loading) : Json()},
      {"canGoBack", info ? Json(info->can_go_back) : Json()},
      {"canGoForward", info ? Json(info->can_go_forward) : Json()},
      {"zoomPercent", info ? zoom_percent_value(info->zoom) : Json(100.0)},
      {"focused", focused},
      {"popups", tab_popup_values(target.tab, info && is_session_shared_with_agents(run.settings(), info->session),
                                  engine.popups().list())},
      {"pendingDownloads", pending},
      {"agent", info ? Json{{"active", info->agent.active},
                            {"paused", info->agent.paused},
                            {"handoff", info->agent.handoff ? Json(*info->agent.handoff) : Json()}}
                     : Json()},
      {"capabilities", agent_capabilities(engine.capabilities())}};
  if (info && info->dialog) answer["dialog"] = describe_page_dialog(*info->dialog);
  if (info && info->load_error) answer["loadError"] = *info->load_error;
  return answer;
}

// Whether frames of another site can answer calls in this target: where the host can reach their helpers (a
// pop-up's frames through its opener tab's).
bool frames_reachable(const Run& run, const Target&) { return run.engine().capabilities().frames; }

// An outline's lines; a frame's outline drops an empty last line, the page's own keeps it.
std::vector<std::string> split_snapshot_lines(const std::string& text, bool keep_last) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  if (keep_last || start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The snapshot answer of frame `number` for the snapshot of its parent, its refs written for the frame, listing
// the frames of another site inside it; none when the frame did not answer.
std::optional<Json> frame_outline(const Run& run, const Target& target, uint32_t number) {
  Json args = {{"frame", true}, {"frames", true}};
  for (const char* key : {"mode", "viewportOnly", "boxes", "maxChars"}) {
    if (run.raw.contains(key)) args[key] = run.raw[key];
  }
  auto answer = run.engine().calls().page_call_in_frame(
      agent_op_request(target.tab, target.popup, number, "snapshot", std::move(args), 10s));
  if (!answer || !answer->is_object() || !(*answer)["snapshot"].is_string()) return std::nullopt;
  return std::move(*answer);
}

// Each frame of another site in `lines` (the outline of frame `from`, none for the page's own) gets its iframe's
// line, under its own ref, and its outline below that line, the frames nested in it the same way (ten deep at
// most); the frames of one outline share one deadline to name themselves. Each frame is listed in `list`.
void nest_frame_outlines(const Run& run, const Target& target, std::optional<uint32_t> from,
                         std::vector<std::string>& lines, const std::vector<ReportedFrame>& reported, Json& list) {
  struct Marked {
    size_t line = 0;
    std::vector<std::string> outline;
  };
  bool reachable = frames_reachable(run, target);
  auto deadline = std::chrono::steady_clock::now() + 800ms;
  std::vector<Marked> marks;
  for (const auto& frame : reported) {
    Marked mark;
    const auto& at = frame.frame.value("line", Json());
    mark.line = at.is_number_unsigned() ? at.get<size_t>() : lines.size();
    bool answered = false;
    size_t listed = list.size();
    list.push_back({{"ref", "f" + std::to_string(frame.number)},
                    {"parent", from ? Json("f" + std::to_string(*from)) : Json()},
                    {"src", frame.frame.value("src", "")},
                    {"reachable", false}});
    if (reachable && run.engine().frames().frame_path(target.tab, target.popup, frame.number) &&
        run.engine().frames().wait_frame_answer(target.tab, frame.probe, deadline)) {
      if (auto outline = frame_outline(run, target, frame.number)) {
        answered = true;
        auto inner = split_snapshot_lines((*outline)["snapshot"].get<std::string>(), false);
        auto nested = run.engine().frames().record_reported_frames(target.tab, target.popup, *outline, frame.number);
        nest_frame_outlines(run, target, frame.number, inner, nested, list);
        auto depth = frame.frame.value("depth", Json());
        std::string pad(2 * (depth.is_number_unsigned() ? std::min<size_t>(depth.get<size_t>(), 64) : 1), ' ');
        for (auto& line : inner) mark.outline.push_back(pad + line);
      }
    }
    list[listed]["reachable"] = answered;
    if (mark.line < lines.size()) {
      auto& line = lines[mark.line];
      auto ref = frame.frame["ref"].get<std::string>();
      auto own = "[ref=" + (from ? "f" + std::to_string(*from) + ref : ref) + "]";
      if (auto pos = line.find(own); pos != std::string::npos)
        line.replace(pos, own.size(), "[ref=f" + std::to_string(frame.number) + "]");
      if (!answered) line += " (frame did not answer)";
      marks.push_back(std::move(mark));
    }
  }
  // From the last line up, so that the outlines put in do not move the lines still to come.
  std::ranges::stable_sort(marks, [](const Marked& a, const Marked& b) { return a.line > b.line; });
  for (auto& mark : marks) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(mark.line) + 1, mark.outline.begin(), mark.outline.end());
  }
}

std::expected<Json, std::string> run_snapshot(const Run& run, const Target& target) {
  auto answer = page_op(run.engine(), target, "snapshot", run.raw, 20s);
  if (!answer || !answer->is_object()) return answer;
  auto reported = run.engine().frames().record_reported_frames(target.tab, target.popup, *answer);
  answer->erase("doc");
  if (run.raw.value("diff", Json()) == Json(true) || reported.empty()) {
    (*answer)["frames"] = Json::array();
    return answer;
  }
  auto lines = split_snapshot_lines((*answer)["snapshot"].get<std::string>(), true);
  Json list = Json::array();
  nest_frame_outlines(run, target, std::nullopt, lines, reported, list);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  (*answer)["snapshot"] = joined;
  (*answer)["frames"] = std::move(list);
  return answer;
}

}  // namespace

namespace {

// How long a click may take: its page's answer, then the navigation it started settling.
constexpr std::chrono::seconds kClickLimit{15};

// Waits, until `deadline`, while a navigation of the tab's page that began at or after `since` (ms since 1970)
// has neither shown its document nor become a download: a click's answer then lists the file of a server that
// answers slowly.
void settle_click_navigation(BrowserEngine& engine, const std::string& tab, uint64_t since,
                             std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    auto pending = engine.navigation_pending_since(tab);
    if (!pending || *pending < since || !agent_downloads_since(engine, tab, since).empty()) return;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

std::expected<Json, std::string> act_click(const Run& run, const Target& target, const TabInfo& info) {
  // The record reader takes any count of 0 to 255; a click is one to three presses.
  if (auto count = run.action.unsigned_number("clickCount"); count && (*count < 1 || *count > 3)) {
    return std::unexpected(std::string("clickCount is 1, 2 or 3"));
  }
  if (auto button = parse_mouse_button(run.action.text("button")); !button) return std::unexpected(button.error());
  auto mode = target_input_mode(run.engine(), target, run.action.text("input"));
  if (!mode) return std::unexpected(mode.error());
  Json args = run.raw;
  args.erase("scope");
  if (info.scope) args["scope"] = nav_scope_to_value(*info.scope);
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
  settle_click_navigation(run.engine(), target.tab, since, click_started + kClickLimit);
  if (auto rows = agent_downloads_since(run.engine(), target.tab, since); !rows.empty()) {
    out["downloads"] = std::move(rows);
  }
  return add_blocked_popups(std::move(out), blocked);
}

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

std::expected<Json, std::string> run_page_input(const Run& run, const Target& target, std::string_view op,
                                                std::chrono::seconds timeout, bool check_input) {
  if (check_input) {
    if (auto mode = parse_input_mode(run.action.text("input")); !mode) return std::unexpected(mode.error());
  }
  auto answer = page_op(run.engine(), target, op, run.raw, timeout);
  if (!answer) return answer;
  return force_dom_input(std::move(*answer));
}

// The page-condition wait: the host keeps the clock and asks the page once every 150 ms, because a page that is
// not drawn has its own timers slowed.
// What a page-condition wait names when it times out: the first of text, selector, gone, state and stable.
std::string page_condition_text(const Action& a) {
  if (auto text = a.text("text")) return *text;
  if (auto selector = a.text("selector")) return *selector;
  if (auto gone = a.text("gone")) return *gone + " to go";
  if (auto state = a.text("state")) return "the element to be " + *state;
  if (auto stable = a.unsigned_number("stable")) return "no change for " + std::to_string(*stable) + " ms";
  return "load";
}

// A navigation or reload under way: the old document went away or the new one has no helper yet. A wait
// carries on through it.
bool page_is_between_documents(std::string_view error) {
  return error.find("the page may still be loading") != std::string_view::npos || error == "the page went away" ||
         error.starts_with("the page navigated to ") || error.starts_with("the page has no agent helper") ||
         error == R"(the page did not take the call ("missing"))";
}

std::expected<Json, std::string> run_wait(const Run& run, const Target& target) {
  const auto& a = run.action;
  auto timeout = std::chrono::milliseconds(std::min<uint64_t>(a.unsigned_number("timeoutMs").value_or(10000), 60000));
  bool address_or_quiet = a.has("url") || a.has("networkIdle");
  if (a.has("networkIdle") && target.popup)
    return std::unexpected(agent_action_unavailable(run.action.name) + " (for the network)");
  if (address_or_quiet) {
    UrlQuietWait wait{.url = a.text("url"), .network_idle_ms = a.unsigned_number("networkIdle"), .timeout = timeout};
    if (a.has("networkIdle") && !wait.network_idle_ms) wait.network_idle_ms = 0;
    auto& engine = run.engine();
    return agent_wait_url_or_quiet(wait, [&]() -> std::optional<TabWaitGlance> {
      auto info = engine.tab_info(target.tab);
      if (!info) return std::nullopt;
      TabWaitGlance glance{info->url, 0};
      auto now = unix_millis_now();
      bool kept = engine.devtools().with_dev_state(target.tab, [&](TabDevState& dev) {
        glance.pending = count_recent_pending_requests(dev.net, now < 0 ? 0 : uint64_t(now));
      });
      if (!kept && !target.popup) return std::nullopt;
      return glance;
    });
  }
  if (a.has("request") && !target.popup) {
    return agent_wait_for_request(run.engine(), target.tab, a.text("request").value_or(""), timeout);
  }
  if (a.has("request")) return std::unexpected(agent_action_unavailable(run.action.name) + " (for the network)");
  if (a.has("popup") || a.has("dialog") || a.has("download")) {
    return agent_wait_for_event(
        run.engine(), target.tab,
        EventWait{
            .popup = a.has("popup"), .dialog = a.has("dialog"), .download = a.has("download"), .timeout = timeout});
  }
  Json args = run.raw;
  args["once"] = true;
  // With frames, a condition not met in the page's own document is checked in the frames of another site the
  // tab knows, when the target is not in one of them already.
  Json where = args;
  auto in_frame = frame_of_action_args(where);
  bool frames = run.raw.value("frames", Json()) == true && in_frame && !*in_frame && frames_reachable(run, target);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    auto answer =
        page_op(run.engine(), target, "wait", args, std::min(std::max(left, 0s) + 1s, std::chrono::seconds(10)));
    if (answer && answer->is_object() && (*answer)["ok"] == true) return answer;
    if (!answer && !page_is_between_documents(answer.error())) return answer;
    if (frames) {
      if (auto met = wait_in_frames(run.engine(), target.tab, target.popup, args)) return *met;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("timed out waiting for " + page_condition_text(a) + " after " +
                             std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(150ms);
  }
}

}  // namespace

// Choosing options: a native select is set in one step; an ARIA combobox or list is worked like a user works it
// (open it, find the option, type a filter into an editable one when the option is not on show, click it),
// then read back. A choice that fails after the host typed or opened puts the field's text back and closes
// the list; options already clicked stay chosen.
std::expected<Json, std::string> act_select_option(const Run& run, const Target& target, const TabInfo& info) {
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
  Json control = (*plan)["combobox"].is_string() ? Json{{"ref", (*plan)["combobox"]}} : element;
  bool combobox = (*plan)["kind"] == "combobox";
  bool opened = false, typed = false;
  auto click = [&](const Json& what) {
    return native ? native_click(native_route(engine, target, what), what) : op("click", what, 15s);
  };
  if (combobox && (*plan)["expanded"] != true) {
    if (auto clicked = click(control); !clicked) return std::unexpected(clicked.error());
    opened = true;
  }
  bool editable = (*plan)["editable"] == true;
  bool multi = (*plan)["multi"] == true || (*plan)["kind"] == "list";
  std::vector<std::string> to_choose = multi ? values : std::vector<std::string>{values.front()};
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
    auto deadline = std::chrono::steady_clock::now() + 3s;
    bool filtered = false;
    while (true) {
      auto look = op("chooseFind", args, 10s);
      if (!look) return fail(look.error());
      const auto& found = (*look)["found"];
      if (found.is_array() && !found.empty()) {
        const auto& option = found[0];
        if (!(option["selected"] == true && multi)) {
          if (!option["ref"].is_string()) return fail("the option has no ref");
          if (auto clicked = click(Json{{"ref", option["ref"]}}); !clicked) return fail(clicked.error());
        }
        chosen.push_back(option["name"].is_string() ? option["name"] : Json(value));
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
        filtered = typed = true;
        Json typing = control;
        typing["value"] = value;
        typing["mode"] = "dom";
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
  check["values"] = to_choose;
  auto state = op("chooseState", check, 10s);
  if (!state) return state;
  Json answer = {
      {"chosen", chosen}, {"matched", (*state).value("matched", Json(false))}, {"input", native ? "native" : "dom"}};
  for (const char* key : {"selected", "shows"}) {
    if (state->contains(key)) answer[key] = (*state)[key];
  }
  if (answer["matched"] != true) {
    answer["hint"] =
        "the control does not show what was chosen: read it back with browser.snapshot {scope} or "
        "browser.inspect, then choose again (or click the option yourself)";
  }
  if (!multi && values.size() >= 2) answer["note"] = "a single-choice list: only the first value was chosen";
  return answer;
}

namespace {

// The label a fill names a field by: the first of ref, name, selector, text it holds.
std::string field_label(const Json& field) {
  for (const char* key : {"ref", "name", "selector", "text"}) {
    if (field.is_object() && field.contains(key)) return field[key].is_string() ? field[key].get<std::string>() : "?";
  }
  return "?";
}

std::expected<Json, std::string> run_fill(const Run& run, const Target& target) {
  const auto& fields = run.action.value("fields");
  if (!fields.is_array() || fields.empty()) {
    return std::unexpected(std::string("pass fields: [{ref (or role + name, selector), value}]"));
  }
  Json entries = Json::array();
  bool all = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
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

// Element find: the page (or the frame a scope ref names) answers for its own document; while it found fewer than
// the limit, the frames of another site it listed are searched too, and those nested in them.
std::expected<Json, std::string> run_find(const Run& run, const Target& target) {
  auto& engine = run.engine();
  Json scoped = run.raw;
  auto search = frame_of_action_args(scoped);
  if (!search) return std::unexpected(search.error());
  auto answer = page_op(engine, target, "find", run.raw, 15s);
  if (!answer || !answer->is_object()) return answer;
  auto limit = find_match_limit(run.raw);
  Json matches = (*answer)["matches"].is_array() ? (*answer)["matches"] : Json::array();
  if (matches.size() < limit && frames_reachable(run, target)) {
    Json args = run.raw;
    args.erase("scope");
    for (auto& match :
         find_in_frames(engine, target.tab, target.popup, *search, *answer, args, limit - matches.size())) {
      matches.push_back(std::move(match));
    }
  } else {
    engine.frames().record_reported_frames(target.tab, target.popup, *answer, *search);
  }
  if (matches.size() > limit) matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(limit), matches.end());
  (*answer)["count"] = matches.size();
  (*answer)["found"] = !matches.empty();
  (*answer)["matches"] = std::move(matches);
  answer->erase("frames");
  answer->erase("doc");
  return answer;
}

// Every iframe of the page in document order: a same-site frame by its element ref (its page is walked with the
// top document's), a frame of another site by its number in the tab's frame table, as its snapshot line has it,
// reachable when it named itself before the deadline the frames share.
std::expected<Json, std::string> run_frames(const Run& run, const Target& target) {
  auto found = page_op(run.engine(), target, "find", Json{{"role", "iframe"}, {"limit", 200}}, 10s);
  if (!found) return found;
  struct OtherSite {
    uint32_t number = 0;
    Json src;
    std::string probe;
  };
  std::map<std::string, OtherSite> other_sites;
  for (const auto& frame : run.engine().frames().record_reported_frames(target.tab, target.popup, *found)) {
    other_sites[frame.frame["ref"].get<std::string>()] = {frame.number, frame.frame.value("src", Json()), frame.probe};
  }
  bool reachable = frames_reachable(run, target);
  auto deadline = std::chrono::steady_clock::now() + 800ms;
  Json frames = Json::array();
  const Json matches = found->is_object() && (*found)["matches"].is_array() ? (*found)["matches"] : Json::array();
  for (const auto& match : matches) {
    if (!match.is_object()) continue;
    std::string ref = match["ref"].is_string() ? match["ref"].get<std::string>() : "";
    Json entry = {{"name", match.value("name", Json())}, {"inViewport", match.value("inViewport", Json())}};
    if (auto other = other_sites.find(ref); other != other_sites.end()) {
      bool answered = reachable && run.engine().frames().wait_frame_answer(target.tab, other->second.probe, deadline);
      entry.update({{"ref", "f" + std::to_string(other->second.number)},
                    {"src", other->second.src},
                    {"crossOrigin", true},
                    {"reachable", answered}});
    } else {
      entry.update({{"ref", ref}, {"crossOrigin", false}, {"reachable", true}});
    }
    frames.push_back(std::move(entry));
  }
  return Json{{"frames", std::move(frames)}};
}

}  // namespace

std::expected<Json, std::string> act_dialog(const Run& run, const Target& target, const TabInfo& info) {
  const auto& a = run.action;
  DialogAnswer answer{.accept = a.flag("accept").value_or(false),
                      .text = a.text("text"),
                      .username = a.text("username"),
                      .password = a.text("password"),
                      .mute = a.flag("mute").value_or(false)};
  if (a.value("files").is_array()) answer.files = a.value("files").get<std::vector<std::string>>();
  auto open = run.engine().tab_info(target.tab).value_or(info).dialog;
  if (open && open->popup != target.popup.has_value()) open.reset();
  if (auto refused = password_refusal_note(open, answer.accept, answer.password, is_clean(info))) {
    return std::unexpected(*refused);
  }
  if (!open) return std::unexpected(check_page_dialog_answer(open, target.id_text(), std::nullopt, answer));
  if (auto answered = run.engine().dialogs().answer_page_dialog(target.tab, open->id, answer); !answered) {
    return std::unexpected(answered.error());
  }
  return Json{{"answered", dialog_kind_value(open->kind)}, {"accept", answer.accept}};
}

std::expected<Json, std::string> act_duplicate(const Run& run, const Target& target, const TabInfo& info) {
  auto& engine = run.engine();
  if (!info.asleep) engine.sleep().keep_view_state(target.tab);
  auto copy = engine.create_tab(TabOpenRequest{.session = info.session,
                                               .url = info.url,
                                               .opened_by = "agent",
                                               .window = info.window,
                                               .duplicate_of = target.tab});
  if (!copy) return std::unexpected(copy.error());
  std::string tab_text = tab_info_text(*copy);
  engine.announce("browser:open", Json{{"tab", Json::parse(tab_text)},
                                       {"select", false},
                                       {"reveal", false},
                                       {"agent", true},
                                       {"openerTab", target.tab},
                                       {"by", run.by}});
  record_agent_step(engine, copy->id, run.by, "Duplicate of " + target.tab);
  return Json{{"duplicate", copy->id}, {"url", copy->url}};
}

namespace {

// A number as an agent wrote it: whole numbers without a fraction, others in their shortest form.
std::string agent_number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return Json(value).dump();
}

std::expected<Json, std::string> run_viewport(const Run& run, const Target& target) {
  auto& engine = run.engine();
  const auto& wanted = run.action.value("zoomPercent");
  if (wanted.is_number()) {
    double percent = wanted.get<double>();
    if (!(percent >= 25 && percent <= 500)) {
      return std::unexpected("zoomPercent must be 25–500 (got " + agent_number_text(percent) + ")");
    }
    if (auto set = engine.set_tab_zoom(target.tab, percent / 100); !set) return std::unexpected(set.error());
  }
  auto info = engine.tab_info(target.tab);
  return Json{{"zoomPercent", info ? zoom_percent_value(info->zoom) : Json(100.0)}};
}

// Only the element target and the tree's two options reach the page.
std::expected<Json, std::string> run_accessibility(const Run& run, const Target& target) {
  Json args = Json::object();
  for (const char* key : {"ref", "selector", "maxNodes", "all"}) args[key] = run.action.value(key);
  return page_op(run.engine(), target, "accessibility", std::move(args), 20s);
}

}  // namespace

std::expected<Target, std::string> resolve_action_target(const Run& run) {
  auto target = resolve_agent_target(run.engine(), run.action.text("tab"));
  if (!target) return std::unexpected(target.error());
  if (target->popup && !action_allowed_on_popup(run.action)) {
    return std::unexpected("pop-up " + target->id_text() +
                           " takes page actions only (snapshot, click, hover, type, press, selectOption, check, "
                           "scroll, wait for selector / text, eval, links, close) — pass its tab " +
                           target->tab + " for the rest");
  }
  return target;
}

std::expected<Json, std::string> run_tab_action(const Run& run, TabHandler body) {
  const auto& action = run.action;
  auto& engine = run.engine();
  auto target = resolve_action_target(run);
  if (!target) return std::unexpected(target.error());
  auto info = engine.tab_info(target->tab);
  if (!info) return std::unexpected("no tab " + target->tab + " — list them with browser.tabs");
  bool acting = action_is_acting(action);
  if (acting && info->agent.paused) return std::unexpected(std::string(kTakenOver));
  if (auto shared = agent_check_session_shared(*run.area.state, run.settings(), info->session); !shared) {
    return std::unexpected(shared.error());
  }
  if (action_blocked_by_dialog(action) && info->dialog && info->dialog->popup == target->popup.has_value()) {
    auto kind = info->dialog->kind;
    if (kind == PageDialogKind::kAlert || kind == PageDialogKind::kConfirm || kind == PageDialogKind::kPrompt) {
      return std::unexpected(describe_blocking_dialog(*info->dialog));
    }
  }
  if (auto step = describe_agent_step(action); step && !step->empty())
    record_agent_step(engine, target->tab, run.by, *step);
  if (acting) note_acting_step(engine, target->tab);
  if (action_wakes_tab(action) && (info->asleep || info->waking)) {
    if (auto awake = engine.sleep().ensure_tab_awake(target->tab); !awake) {
      engine.note_agent_step(target->tab, run.by, "✕ " + awake.error(), false);
      return std::unexpected(awake.error());
    }
    info = engine.tab_info(target->tab);
    if (!info) return std::unexpected("no tab " + target->tab + " — list them with browser.tabs");
  }
  auto answer = body(run, *target, *info);
  // The action opened an alert, confirm or prompt (a click whose handler asks, say): it went as far as the page
  // let it, and its answer is the dialog, described below, for the agent to answer next.
  if (!answer && answer.error() == kPageDialogOpened) answer = Json::object();
  if (!answer) {
    engine.note_agent_step(target->tab, run.by, "✕ " + answer.error(), false);
    return answer;
  }
  if (answer->is_object() && !answer->contains("dialog")) {
    if (auto now = engine.tab_info(target->tab); now && now->dialog)
      (*answer)["dialog"] = describe_page_dialog(*now->dialog);
  }
  return Json{{"tab", target->id_text()}, {"result", std::move(*answer)}};
}

// ---- The actions' bodies ----

// The agent hands the tab back before anything else is asked of it.
std::expected<Json, std::string> act_release(const Run& run) {
  auto target = resolve_action_target(run);
  if (!target) return std::unexpected(target.error());
  run.engine().release_agent_tab(target->tab);
  return Json{{"released", target->tab}};
}

std::expected<Json, std::string> act_close(const Run& run, const Target& target, const TabInfo&) {
  return run_close(run, target);
}

std::expected<Json, std::string> act_select(const Run& run, const Target& target, const TabInfo&) {
  run.engine().announce("browser:select-tab", Json{{"tab", target.tab}});
  std::this_thread::sleep_for(250ms);
  return Json{{"selected", target.tab}};
}

std::expected<Json, std::string> act_back(const Run& run, const Target& target, const TabInfo& info) {
  if (!info.can_go_back) return std::unexpected(std::string("no page to go back to in this tab"));
  return run_go(run, target, "back", false);
}

std::expected<Json, std::string> act_forward(const Run& run, const Target& target, const TabInfo& info) {
  if (!info.can_go_forward) return std::unexpected(std::string("no page to go forward to in this tab"));
  return run_go(run, target, "forward", false);
}

std::expected<Json, std::string> act_reload(const Run& run, const Target& target, const TabInfo&) {
  return run_go(run, target, run.action.flag("hard") == true ? "hardReload" : "reload", false);
}

std::expected<Json, std::string> act_stop(const Run& run, const Target& target, const TabInfo&) {
  return run_go(run, target, "stop", true);
}

std::expected<Json, std::string> act_find_in_page(const Run& run, const Target& target, const TabInfo&) {
  auto found = run.engine().scripts().find_in_page(target.tab, run.action.text("query").value_or(""),
                                                   run.action.flag("backwards") == true);
  if (!found) return std::unexpected(found.error());
  return Json{{"found", found->found}, {"count", found->count}};
}

std::expected<Json, std::string> act_find(const Run& run, const Target& target, const TabInfo& info) {
  if (is_find_bar(run.action)) return act_find_in_page(run, target, info);
  return run_find(run, target);
}

std::expected<Json, std::string> act_viewport(const Run& run, const Target& target, const TabInfo&) {
  return run_viewport(run, target);
}

std::expected<Json, std::string> act_snapshot(const Run& run, const Target& target, const TabInfo&) {
  return run_snapshot(run, target);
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

std::expected<Json, std::string> act_scroll(const Run& run, const Target& target, const TabInfo&) {
  bool plain = !run.action.has("container") && !run.action.has("until") && run.raw.value("to", Json()).is_null();
  bool wheel = plain && (run.action.has("dx") || run.action.has("dy"));
  if (wheel && run.action.text("input") == "native") {
    auto& engine = run.engine();
    auto mode = target_input_mode(engine, target, run.action.text("input"));
    if (!mode) return std::unexpected(mode.error());
    return native_scroll(native_route(engine, target, run.raw), run.raw);
  }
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

std::expected<Json, std::string> act_wait(const Run& run, const Target& target, const TabInfo&) {
  return run_wait(run, target);
}

std::expected<Json, std::string> act_inspect(const Run& run, const Target& target, const TabInfo&) {
  return page_op(run.engine(), target, "inspect", run.raw, 10s);
}

std::expected<Json, std::string> act_read(const Run& run, const Target& target, const TabInfo&) {
  return page_op(run.engine(), target, "read", run.raw, 20s);
}

std::expected<Json, std::string> act_state(const Run& run, const Target& target, const TabInfo&) {
  return run_state(run, target);
}

std::expected<Json, std::string> act_frames(const Run& run, const Target& target, const TabInfo&) {
  return run_frames(run, target);
}

std::expected<Json, std::string> act_handoff(const Run& run, const Target& target, const TabInfo&) {
  return agent_handoff(run.engine(), target.tab, run.by, run.action.text("message").value_or(""),
                       run.action.unsigned_number("timeoutMs"));
}

std::expected<Json, std::string> act_accessibility(const Run& run, const Target& target, const TabInfo&) {
  return run_accessibility(run, target);
}

std::expected<Json, std::string> act_links(const Run& run, const Target& target, const TabInfo&) {
  return page_op(run.engine(), target, "links", Json::object(), 10s);
}

std::expected<Json, std::string> act_sleep(const Run& run, const Target& target, const TabInfo&) {
  auto slept = run.engine().sleep().sleep_tab(target.tab);
  if (!slept) return std::unexpected(slept.error());
  const auto& freed = slept->is_object() ? slept->value("freed", Json()) : Json();
  return Json{{"asleep", true}, {"freedMb", freed.is_number_unsigned() ? rounded_mb(freed.get<uint64_t>()) : 0}};
}

std::expected<Json, std::string> act_wake(const Run& run, const Target& target, const TabInfo&) {
  wait_for_tab_title(run.engine(), target.tab);
  return tab_page_summary(run.engine(), target.tab);
}

std::expected<Json, std::string> act_keep_awake(const Run& run, const Target& target, const TabInfo&) {
  if (auto done = run.engine().set_keep_awake(target.tab, run.action.flag("on") == true); !done)
    return std::unexpected(done.error());
  return Json{{"keepAwake", run.action.flag("on") == true}};
}

std::expected<Json, std::string> act_mute(const Run& run, const Target& target, const TabInfo&) {
  auto muted = run.engine().sleep().set_tab_muted(target.tab, run.action.flag("audio"), run.action.flag("camera"),
                                                  run.action.flag("microphone"));
  if (!muted) return std::unexpected(muted.error());
  return Json{{"muted", muted->muted},
              {"audible", muted->audible},
              {"camera", muted->camera ? Json(*muted->camera) : Json()},
              {"microphone", muted->microphone ? Json(*muted->microphone) : Json()}};
}

}  // namespace q7::browser::agent_run
