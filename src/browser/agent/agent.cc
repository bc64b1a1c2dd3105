#include "browser/agent/agent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent_files.h"
#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_native.h"
#include "browser/agent/agent_tools.h"
#include "browser/devtools/devtools.h"
#include "browser/engine/dialogs.h"
#include "browser/devtools/emulation.h"
#include "browser/data/settings.h"
#include "core/clock.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTakenOver =
    "the user took over this tab — ask them to hand it back (“Let agent continue”), or open a new tab";

std::string agent_curly_quoted(std::string_view text) { return "“" + std::string(text) + "”"; }

uint64_t rounded_mb(uint64_t bytes) { return (bytes + 524288) >> 20; }

// The tab or pop-up an action acts on.
struct Target {
  std::string tab;
  std::optional<uint64_t> popup;
  std::string id_text() const { return popup_tab_id_or(popup.has_value(), tab, popup.value_or(0), tab); }
};

// "<open tab id>.popup<n>", split at the last ".popup": one leading plus sign accepted, as an unsigned decimal
// parse does. Whether the pop-up is still open is for the action to find out.
std::optional<AgentTabTarget> popup_target(std::string_view text, const std::function<bool(const std::string&)>& is_open) {
  auto at = text.rfind(".popup");
  if (at == std::string_view::npos) return std::nullopt;
  std::string parent(text.substr(0, at));
  auto digits = text.substr(at + 6);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t number = 0;
  for (char c : digits) {
    if (number > (UINT64_MAX - (c - '0')) / 10) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (!is_open(parent)) return std::nullopt;
  return AgentTabTarget{parent, number};
}

std::expected<Target, std::string> resolve_agent_target(BrowserEngine& engine, const std::optional<std::string>& tab) {
  auto resolved = resolve_agent_tab(engine, tab);
  if (!resolved) return std::unexpected(resolved.error());
  return Target{std::move(resolved->tab), resolved->popup};
}

bool is_clean(const TabInfo& tab) { return tab.session.kind == SessionSpec::Kind::kClean; }

// Checks at once, then up to 20 more times 50 ms apart, until the tab has a title.
void wait_for_tab_title(BrowserEngine& engine, const std::string& id) {
  for (int i = 0; i <= 20; ++i) {
    auto info = engine.tab_info(id);
    if (!info || !info->title.empty()) return;
    std::this_thread::sleep_for(50ms);
  }
}

Json tab_page_summary(BrowserEngine& engine, const std::string& id, std::optional<std::string> address = {}) {
  if (auto info = engine.tab_info(id)) return {{"url", info->url}, {"title", info->title}, {"loading", info->loading}};
  return {{"url", address ? Json(*address) : Json()}, {"title", nullptr}};
}

// Runs an op of the agent page model in the tab's page; refs that name a frame pick that frame. A frame ref
// alone ("f2") names its iframe in the document that holds it. Typing and key presses that meet an iframe follow
// the focus into its frame, where the host reaches it.
std::expected<Json, std::string> page_op(BrowserEngine& engine, const Target& target, std::string_view op, Json args,
                                         std::chrono::seconds timeout) {
  auto frame = frame_of_action_args(args);
  if (!frame) return std::unexpected(frame.error());
  std::optional<uint32_t> current = *frame;
  if (current && args.contains("ref") && args["ref"] == "f" + std::to_string(*current)) {
    auto entry = engine.frame_entry(target.tab, target.popup, *current);
    if (!entry) return std::unexpected("frame f" + std::to_string(*current) + " is gone — take a new snapshot");
    args["ref"] = entry->ref;
    current = entry->parent;
  }
  auto request = agent_op_request(target.tab, target.popup, current, std::string(op), std::move(args), timeout);
  bool follows = (op == "type" || op == "press") && engine.capabilities().frames;
  for (int calls = 1;; ++calls) {
    auto answer = engine.page_call_in_frame(request);
    if (!follows || !answer || !answer->is_object()) return answer;
    auto in_frame = answer->find("inFrame");
    if (in_frame == answer->end() || !in_frame->is_string()) return answer;
    if (calls == 4) return std::unexpected(std::string("the focus is in frames nested too deep"));
    auto ref = parse_agent_ref(in_frame->get<std::string>());
    if (!ref || !ref->element) return answer;
    auto entered = engine.probe_frame(target.tab, target.popup, request.frame.frame, "e" + std::to_string(*ref->element));
    if (!entered) return std::unexpected(entered.error());
    request.frame.frame = *entered;
    for (const char* key : {"ref", "selector", "text", "role", "name"}) request.kind.args.erase(key);
  }
}

// ---- Native input ----

// Trusted input reaches a tab's own view and, through the view its window holds, each of its pop-ups.
bool native_for(const BrowserEngine& engine, const Target&) { return engine.capabilities().native_input; }

std::expected<InputMode, std::string> target_input_mode(const BrowserEngine& engine, const Target& target,
                                                        const std::optional<std::string>& input) {
  return parse_input_mode(input, native_for(engine, target));
}

// The file chooser a trusted click opened: the engine reports it as the tab's page dialog a moment later (a
// pop-up's is its tab's, marked as the pop-up's).
std::expected<void, std::string> answer_file_chooser(BrowserEngine& engine, const Target& target,
                                                     const std::vector<std::string>& files) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    auto info = engine.tab_info(target.tab);
    if (!info) return std::unexpected(std::string("the tab is gone"));
    if (info->dialog && info->dialog->kind == PageDialogKind::kFile && info->dialog->popup == target.popup.has_value()) {
      return engine.answer_page_dialog(target.tab, info->dialog->id, DialogAnswer{.accept = true, .files = files});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string open = info->dialog ? " (the page shows another dialog: answer it with browser.dialog first)" : "";
      return std::unexpected("the click opened no file chooser" + open +
                             " — pass the <input type=file> or the button that opens the file chooser");
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The frame an action's refs act in, as `page_op` picks it: a frame ref alone names its iframe in the parent.
std::optional<uint32_t> acting_frame(BrowserEngine& engine, const Target& target, const Json& args) {
  Json probe = args;
  auto frame = frame_of_action_args(probe);
  if (!frame || !*frame) return std::nullopt;
  if (probe.contains("ref") && probe["ref"] == "f" + std::to_string(**frame)) {
    auto entry = engine.frame_entry(target.tab, target.popup, **frame);
    return entry ? entry->parent : std::nullopt;
  }
  return *frame;
}

// A point of frame `frame`'s own viewport as a point of the view: each iframe on the way up places it in its
// parent's viewport (the parent's page model checks that the iframe shows it there, uncovered).
std::expected<std::pair<double, double>, std::string> frame_point_in_view(BrowserEngine& engine, const Target& target,
                                                                          uint32_t frame, double x, double y) {
  auto path = engine.frame_path(target.tab, target.popup, frame);
  if (!path) return std::unexpected(path.error());
  for (const auto& step : *path) {
    auto placed = engine.page_call_in_frame(agent_op_request(target.tab, target.popup, step.parent, "framePoint",
                                                             Json{{"ref", step.ref}, {"x", x}, {"y", y}}, 10s));
    if (!placed) return std::unexpected(placed.error());
    if (!placed->is_object() || !(*placed)["x"].is_number() || !(*placed)["y"].is_number()) {
      return std::unexpected(std::string("the frame's place on the page could not be read"));
    }
    x = (*placed)["x"].get<double>();
    y = (*placed)["y"].get<double>();
  }
  return std::pair{x, y};
}

// The agent page model of frame `frame` of the tab (none: the page's own document).
std::expected<Json, std::string> native_call_in(BrowserEngine& engine, const Target& target,
                                                std::optional<uint32_t> frame, std::string_view op, Json args,
                                                std::chrono::seconds limit) {
  return engine.page_call_in_frame(agent_op_request(target.tab, target.popup, frame, std::string(op), std::move(args), limit));
}

// The frame of another site that holds the keyboard focus, followed from the page's own document through each
// iframe that has it; none when the page's own document (or a frame of its own site, which its model reads)
// has it.
std::expected<std::optional<uint32_t>, std::string> native_focused_frame(BrowserEngine& engine, const Target& target) {
  std::optional<uint32_t> at;
  if (!engine.capabilities().frames) return at;
  for (int depth = 0; depth < 10; ++depth) {
    auto info = native_call_in(engine, target, at, "focusInfo", Json::object(), 10s);
    if (!info) return std::unexpected(info.error());
    if (!info->is_object() || !(*info)["into"].is_string()) return at;
    // A frame's answer has its refs written for it ("f2e5"); the probe takes the frame's own ("e5").
    auto ref = parse_agent_ref((*info)["into"].get<std::string>());
    if (!ref || !ref->element) return std::unexpected(std::string("the focused frame could not be named"));
    auto entered = engine.probe_frame(target.tab, target.popup, at, "e" + std::to_string(*ref->element));
    if (!entered) return std::unexpected(entered.error());
    at = *entered;
  }
  return at;
}

// Trusted input acting in frame `frame` (none: the page's own document): the page model of that frame says
// where it lands (in the frame's own viewport) and reads back what the frame saw; the point is carried up to
// the view through the iframes on the way. Ops whose refs name a frame go to that frame.
NativeRoute native_route_at(BrowserEngine& engine, const Target& target, std::optional<uint32_t> frame) {
  auto acting = std::make_shared<std::optional<uint32_t>>(frame);  // moved by `enter`
  NativeRoute route{
      .page_op =
          [&engine, target, acting](std::string_view op, Json op_args, std::chrono::seconds limit) {
            Json named = op_args;
            auto own = frame_of_action_args(named);
            if (!*acting || (own && *own)) return page_op(engine, target, op, std::move(op_args), limit);
            return native_call_in(engine, target, *acting, op, std::move(op_args), limit);
          },
      .send =
          [&engine, target](std::vector<NativeInputStep> steps) {
            if (target.popup) return engine.popup_native_input(target.tab, *target.popup, std::move(steps));
            return engine.native_input(target.tab, std::move(steps));
          },
      .pause = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
      .answer_chooser = engine.capabilities().dialogs
                            ? std::function<std::expected<void, std::string>(const std::vector<std::string>&)>(
                                  [&engine, target](const std::vector<std::string>& files) {
                                    return answer_file_chooser(engine, target, files);
                                  })
                            : nullptr};
  if (frame) {
    route.to_view = [&engine, target, number = *frame](double x, double y) {
      return frame_point_in_view(engine, target, number, x, y);
    };
  }
  if (engine.capabilities().frames) {
    route.enter = [&engine, target, acting](const std::string& iframe) -> std::expected<void, std::string> {
      // The ref is written for the document that answered ("f2e5" inside frame f2); the probe takes its own.
      auto ref = parse_agent_ref(iframe);
      if (!ref || !ref->element) return std::unexpected("no frame " + iframe);
      auto entered = engine.probe_frame(target.tab, target.popup, ref->frame, "e" + std::to_string(*ref->element));
      if (!entered) return std::unexpected(entered.error());
      *acting = *entered;
      return {};
    };
    route.focused = [&engine, target]() -> std::expected<NativePageOp, std::string> {
      auto at = native_focused_frame(engine, target);
      if (!at) return std::unexpected(at.error());
      return NativePageOp(
          [&engine, target, frame = *at](std::string_view op, Json op_args, std::chrono::seconds limit) {
            return native_call_in(engine, target, frame, op, std::move(op_args), limit);
          });
    };
  }
  return route;
}

// Trusted input for an action whose refs may name a frame of another site.
NativeRoute native_route(BrowserEngine& engine, const Target& target, const Json& args = Json::object()) {
  return native_route_at(engine, target, acting_frame(engine, target, args));
}

// Keys for an action that names no element go where the keyboard focus is, which may be a frame of another site;
// a frame's own ref ("f2") names that frame's focused element. `args` loses such a ref.
NativeRoute native_key_route(BrowserEngine& engine, const Target& target, Json& args) {
  if (auto ref = args.contains("ref") && args["ref"].is_string() ? parse_agent_ref(args["ref"].get<std::string>())
                                                                 : std::nullopt;
      ref && ref->frame && !ref->element && engine.capabilities().frames) {
    args.erase("ref");
    return native_route_at(engine, target, ref->frame);
  }
  for (const char* key : {"ref", "selector", "text", "role"}) {
    if (args.contains(key)) return native_route(engine, target, args);
  }
  auto focused = native_focused_frame(engine, target);
  return native_route_at(engine, target, focused ? *focused : std::nullopt);
}

struct Run {
  const BrowserArea& area;
  const Action& action;
  Json raw;  // the request without action and tab
  std::string by;
  BrowserEngine& engine() const { return *area.engine; }
  Json settings() const { return area.engine->settings(); }
};

// ---- Actions without a tab ----

std::expected<Json, std::string> run_tabs(const Run& run) {
  return Json{{"tabs", tabs_to_agent_values(run.engine().tabs(), run.settings(), run.engine().last_memory_report(),
                                            run.engine().list_open_popups())}};
}

std::expected<Json, std::string> run_profiles(const Run& run) {
  auto& state = *run.area.state;
  Json profiles = Json::array();
  std::string fallback;
  {
    auto guard = state.lock();
    const auto& file = state.stores().profile_file;
    for (const auto& p : file.profiles) profiles.push_back({{"id", p.id}, {"name", p.name}, {"color", p.color}});
    fallback = effective_profile_id(file, std::nullopt);
  }
  return Json{{"profiles", profiles}, {"default", fallback}, {"sessions", {"profile", "project", "window", "clean"}}};
}

std::expected<Json, std::string> run_open(const Run& run) {
  auto url = *run.action.text("url");
  std::optional<SessionSpec> session;
  if (run.action.has("session")) {
    session = session_spec_from_value(run.action.value("session")).value();
  } else if (auto profile = run.action.text("profile")) {
    session = SessionSpec::profile(*profile);
  } else {
    auto guard = run.area.state->lock();
    session = SessionSpec::profile(effective_profile_id(run.area.state->stores().profile_file, std::nullopt));
  }
  auto settings = run.settings();
  if (session->kind != SessionSpec::Kind::kClean) {
    if (auto refused = check_address_password(settings, url); !refused) return std::unexpected(refused.error());
  }
  if (auto shared = agent_check_session_shared(*run.area.state, settings, *session); !shared) {
    return std::unexpected(shared.error());
  }
  auto& engine = run.engine();
  auto tab = engine.create_tab(TabOpenRequest{.session = session, .url = url, .opened_by = "agent"});
  if (!tab) return std::unexpected(tab.error());
  record_agent_step(engine, tab->id, run.by, "Open " + url);
  engine.wait_for_load(tab->id, 0, 30s);
  auto reason = engine.load_end_reason(tab->id);
  wait_for_tab_title(engine, tab->id);
  auto info = engine.tab_info(tab->id);
  Json answer = {{"tab", tab->id},
                 {"url", info ? Json(info->url) : Json()},
                 {"title", info && !info->title.empty() ? Json(info->title) : Json()}};
  if (info && info->load_error) answer["error"] = "could not load " + url + ": " + *info->load_error;
  else if (reason) answer["error"] = "could not load " + url + ": " + *reason;
  if (info && info->dialog) answer["dialog"] = describe_page_dialog(*info->dialog);
  return answer;
}

// ---- Tab actions ----

std::expected<Json, std::string> run_close(const Run& run, const Target& target) {
  if (target.popup) return std::unexpected(run.engine().popup_refusal(target.tab, *target.popup));
  Closing place;
  if (run.action.has("place")) place = closing_from_value(run.action.value("place")).value_or(Closing{});
  place.closed_by = "agent";
  if (auto closed = run.engine().close_tab(target.tab, sanitize_closing(place)); !closed) return std::unexpected(closed.error());
  return Json{{"closed", target.tab}};
}

std::expected<Json, std::string> run_navigate(const Run& run, const Target& target, const TabInfo& info) {
  auto url = *run.action.text("url");
  if (!is_clean(info)) {
    if (auto refused = check_address_password(run.settings(), url); !refused) return std::unexpected(refused.error());
  }
  auto& engine = run.engine();
  auto seq = engine.load_seq(target.tab);
  auto address = engine.navigate_tab(target.tab, url);
  if (!address) return std::unexpected(address.error());
  engine.wait_for_load(target.tab, seq, 30s);
  auto now = engine.tab_info(target.tab);
  if (now && now->load_error) return std::unexpected("could not load " + *address + ": " + *now->load_error);
  if (auto download = engine.tab_download_since(target.tab, seq)) return Json{{"url", *address}, {"download", *download}};
  wait_for_tab_title(engine, target.tab);
  return tab_page_summary(engine, target.tab, *address);
}

std::expected<Json, std::string> run_go(const Run& run, const Target& target, const TabInfo& info) {
  const auto& name = run.action.name;
  if (name == "back" && !info.can_go_back) return std::unexpected(std::string("no page to go back to in this tab"));
  if (name == "forward" && !info.can_go_forward) return std::unexpected(std::string("no page to go forward to in this tab"));
  std::string word = name == "reload" && run.action.flag("hard") == true ? "hardReload" : name;
  auto& engine = run.engine();
  auto seq = engine.load_seq(target.tab);
  if (auto done = engine.tab_go(target.tab, word); !done) return std::unexpected(done.error());
  engine.wait_for_load(target.tab, seq, name == "stop" ? 2s : 15s);
  if (name == "stop") return tab_page_summary(engine, target.tab);
  auto now = engine.tab_info(target.tab);
  if (now && now->load_error) return std::unexpected("could not load " + now->url + ": " + *now->load_error);
  wait_for_tab_title(engine, target.tab);
  return tab_page_summary(engine, target.tab);
}

// A factor as a whole percentage, halves away from zero, written as a floating-point number.
Json zoom_percent_value(double zoom) {
  double percent = std::round(zoom * 100);
  return std::isfinite(percent) ? Json(percent) : Json();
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
  Json answer = {{"url", info ? Json(info->url) : Json()},
                 {"title", info ? Json(page_title && !target.popup ? *page_title : info->title) : Json()},
                 {"loading", info ? Json(info->loading) : Json()},
                 {"canGoBack", info ? Json(info->can_go_back) : Json()},
                 {"canGoForward", info ? Json(info->can_go_forward) : Json()},
                 {"zoomPercent", info ? zoom_percent_value(info->zoom) : Json(100.0)},
                 {"focused", focused},
                 {"popups", tab_popup_values(target.tab, info && is_session_shared_with_agents(run.settings(), info->session),
                                             engine.list_open_popups())},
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
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) lines.push_back(text.substr(start, at - start));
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
  auto answer = run.engine().page_call_in_frame(agent_op_request(target.tab, target.popup, number, "snapshot", std::move(args), 10s));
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
    if (reachable && run.engine().frame_path(target.tab, target.popup, frame.number) &&
        run.engine().wait_frame_answer(target.tab, frame.probe, deadline)) {
      if (auto outline = frame_outline(run, target, frame.number)) {
        answered = true;
        auto inner = split_snapshot_lines((*outline)["snapshot"].get<std::string>(), false);
        auto nested = run.engine().record_reported_frames(target.tab, target.popup, *outline, frame.number);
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
      if (auto pos = line.find(own); pos != std::string::npos) line.replace(pos, own.size(), "[ref=f" + std::to_string(frame.number) + "]");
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
  auto reported = run.engine().record_reported_frames(target.tab, target.popup, *answer);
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

std::expected<AgentTabTarget, std::string> resolve_agent_tab(BrowserEngine& engine, const std::optional<std::string>& tab) {
  auto is_open = [&](const std::string& id) { return engine.tab_info(id).has_value(); };
  if (tab) {
    if (is_open(*tab)) return AgentTabTarget{*tab, std::nullopt};
    if (auto popup = popup_target(*tab, is_open)) return *popup;
    return std::unexpected("no tab " + *tab + " — list them with browser.tabs");
  }
  auto fallback = engine.default_agent_tab();
  if (!fallback) return std::unexpected(std::string("no browser tab is open — open one with browser.open {url}"));
  return AgentTabTarget{*fallback, std::nullopt};
}

Json add_blocked_popups(Json answer, const std::vector<std::string>& blocked_popups) {
  if (blocked_popups.empty()) return answer;
  answer["blockedPopups"] = blocked_popups;
  answer["hint"] =
      "the page tried to open a new window and q7 blocked it (an agent's click is not a user gesture). Open the "
      "address with browser.open {url}, or ask the user to click it";
  return answer;
}

namespace {

std::expected<Json, std::string> run_click(const Run& run, const Target& target, const TabInfo& info) {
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
  bool native = *mode == InputMode::kNative;
  auto answer = native ? native_click(native_route(run.engine(), target, args), args) : page_op(run.engine(), target, "click", args, 15s);
  if (!answer) return answer;
  auto out = native ? std::move(*answer) : force_dom_input(std::move(*answer));
  // Downloads the click started are listed with its answer.
  if (auto rows = agent_downloads_since(run.engine(), target.tab, since); out.is_object() && !rows.empty()) {
    out["downloads"] = std::move(rows);
  }
  if (out.is_object() && out.contains("outLink") && out["outLink"].is_string()) {
    return std::unexpected(agent_action_unavailable("click") + " (a link out of this web app)");
  }
  // The engine decides a window request while the click runs; one that a page handler asks for a moment later
  // gets a short wait.
  auto blocked = run.engine().blocked_popups_since(target.tab, since);
  if (blocked.empty()) {
    std::this_thread::sleep_for(150ms);
    blocked = run.engine().blocked_popups_since(target.tab, since);
  }
  return out.is_object() ? add_blocked_popups(std::move(out), blocked) : out;
}

std::expected<Json, std::string> run_type(const Run& run, const Target& target, const TabInfo& info) {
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

std::expected<Json, std::string> run_press(const Run& run, const Target& target, const TabInfo& info) {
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
         error.starts_with("the page navigated to ") ||
         error.starts_with("the page has no agent helper") || error == R"(the page did not take the call ("missing"))";
}

std::expected<Json, std::string> run_wait(const Run& run, const Target& target) {
  const auto& a = run.action;
  auto timeout = std::chrono::milliseconds(std::min<uint64_t>(a.unsigned_number("timeoutMs").value_or(10000), 60000));
  bool address_or_quiet = a.has("url") || a.has("networkIdle");
  if (a.has("networkIdle") && target.popup) return std::unexpected(agent_action_unavailable("wait") + " (for the network)");
  if (address_or_quiet) {
    UrlQuietWait wait{.url = a.text("url"), .network_idle_ms = a.unsigned_number("networkIdle"), .timeout = timeout};
    if (a.has("networkIdle") && !wait.network_idle_ms) wait.network_idle_ms = 0;
    auto& engine = run.engine();
    return agent_wait_url_or_quiet(wait, [&]() -> std::optional<TabWaitGlance> {
      auto info = engine.tab_info(target.tab);
      if (!info) return std::nullopt;
      TabWaitGlance glance{info->url, 0};
      auto now = unix_millis_now();
      bool kept = engine.with_dev_state(target.tab, [&](TabDevState& dev) {
        glance.pending = count_recent_pending_requests(dev.net, now < 0 ? 0 : uint64_t(now));
      });
      if (!kept && !target.popup) return std::nullopt;
      return glance;
    });
  }
  if (a.has("request") && !target.popup) {
    return agent_wait_for_request(run.engine(), target.tab, a.text("request").value_or(""), timeout);
  }
  if (a.has("request")) return std::unexpected(agent_action_unavailable("wait") + " (for the network)");
  if (a.has("popup") || a.has("dialog") || a.has("download")) {
    return agent_wait_for_event(run.engine(), target.tab,
                                EventWait{.popup = a.has("popup"), .dialog = a.has("dialog"), .download = a.has("download"),
                                          .timeout = timeout});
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
    auto answer = page_op(run.engine(), target, "wait", args, std::min(std::max(left, 0s) + 1s, std::chrono::seconds(10)));
    if (answer && answer->is_object() && (*answer)["ok"] == true) return answer;
    if (!answer && !page_is_between_documents(answer.error())) return answer;
    if (frames) {
      if (auto met = wait_in_frames(run.engine(), target.tab, target.popup, args)) return *met;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("timed out waiting for " + page_condition_text(a) + " after " + std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(150ms);
  }
}

// Choosing options: a native select is set in one step; an ARIA combobox or list is worked like a user works it
// (open it, find the option, type a filter into an editable one when the option is not on show, click it),
// then read back. A choice that fails after the host typed or opened puts the field's text back and closes
// the list; options already clicked stay chosen.
std::expected<Json, std::string> run_choose(const Run& run, const Target& target, const TabInfo& info) {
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
      Json restore = control;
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
  Json answer = {{"chosen", chosen}, {"matched", (*state).value("matched", Json(false))}, {"input", native ? "native" : "dom"}};
  for (const char* key : {"selected", "shows"}) {
    if (state->contains(key)) answer[key] = (*state)[key];
  }
  if (answer["matched"] != true) {
    answer["hint"] = "the control does not show what was chosen: read it back with browser.snapshot {scope} or "
                     "browser.inspect, then choose again (or click the option yourself)";
  }
  if (!multi && values.size() >= 2) answer["note"] = "a single-choice list: only the first value was chosen";
  return answer;
}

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
        text += " — the " + std::to_string(i) + (i == 1 ? " field before it is filled" : " fields before it are filled");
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
      return std::unexpected(std::string("inside a frame, drag to an element (to: {ref}) — x / y are the page's own and "
                                         "this drag runs in the frame's script"));
    }
    args["x"] = run.action.value("x");
    args["y"] = run.action.value("y");
  }
  auto answer = page_op(run.engine(), target, "dnd", args, 10s);
  if (!answer) return answer;
  return force_dom_input(std::move(*answer));
}

std::expected<Json, std::string> run_files(const Run& run, const Target& target) {
  bool upload = run.action.name == "upload";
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
    for (auto& match : find_in_frames(engine, target.tab, target.popup, *search, *answer, args, limit - matches.size())) {
      matches.push_back(std::move(match));
    }
  } else {
    engine.record_reported_frames(target.tab, target.popup, *answer, *search);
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
  for (const auto& frame : run.engine().record_reported_frames(target.tab, target.popup, *found)) {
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
      bool answered = reachable && run.engine().wait_frame_answer(target.tab, other->second.probe, deadline);
      entry.update({{"ref", "f" + std::to_string(other->second.number)}, {"src", other->second.src}, {"crossOrigin", true},
                    {"reachable", answered}});
    } else {
      entry.update({{"ref", ref}, {"crossOrigin", false}, {"reachable", true}});
    }
    frames.push_back(std::move(entry));
  }
  return Json{{"frames", std::move(frames)}};
}

std::expected<Json, std::string> run_dialog(const Run& run, const Target& target, const TabInfo& info) {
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
  if (auto answered = run.engine().answer_page_dialog(target.tab, open->id, answer); !answered) {
    return std::unexpected(answered.error());
  }
  return Json{{"answered", dialog_kind_value(open->kind)}, {"accept", answer.accept}};
}

std::expected<Json, std::string> run_duplicate(const Run& run, const Target& target, const TabInfo& info) {
  auto& engine = run.engine();
  if (!info.asleep) engine.keep_view_state(target.tab);
  auto copy = engine.create_tab(TabOpenRequest{.session = info.session, .url = info.url, .opened_by = "agent",
                                               .window = info.window, .duplicate_of = target.tab});
  if (!copy) return std::unexpected(copy.error());
  std::string tab_text = tab_info_text(*copy);
  engine.announce("browser:open", Json{{"tab", Json::parse(tab_text)}, {"select", false},
                                              {"reveal", false}, {"agent", true}, {"openerTab", target.tab},
                                              {"by", run.by}});
  record_agent_step(engine, copy->id, run.by, "Duplicate of " + target.tab);
  return Json{{"duplicate", copy->id}, {"url", copy->url}};
}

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

std::expected<Json, std::string> run_tab_body(const Run& run, const Target& target, const TabInfo& info) {
  const auto& name = run.action.name;
  auto& engine = run.engine();
  if (name == "close") return run_close(run, target);
  if (name == "navigate") return run_navigate(run, target, info);
  if (name == "back" || name == "forward" || name == "reload" || name == "stop") return run_go(run, target, info);
  if (name == "select") {
    engine.announce("browser:select-tab", Json{{"tab", target.tab}});
    std::this_thread::sleep_for(250ms);
    return Json{{"selected", target.tab}};
  }
  if (name == "fill") return run_fill(run, target);
  if (name == "keepAwake") {
    if (auto done = engine.set_keep_awake(target.tab, run.action.flag("on") == true); !done) return std::unexpected(done.error());
    return Json{{"keepAwake", run.action.flag("on") == true}};
  }
  if (name == "state") return run_state(run, target);
  if (name == "snapshot") return run_snapshot(run, target);
  if (name == "click") return run_click(run, target, info);
  if (name == "hover") return run_page_input(run, target, "hover", 20s, false);
  if (name == "type") return run_type(run, target, info);
  if (name == "press") return run_press(run, target, info);
  if (name == "check") {
    auto mode = target_input_mode(engine, target, run.action.text("input"));
    if (!mode) return std::unexpected(mode.error());
    if (*mode == InputMode::kNative) return native_check(native_route(engine, target, run.raw), run.raw);
    return run_page_input(run, target, "check", 10s, false);
  }
  if (name == "selectOption") return run_choose(run, target, info);
  if (name == "findInPage" || (name == "find" && is_find_bar(run.action))) {
    auto found = engine.find_in_page(target.tab, run.action.text("query").value_or(""), run.action.flag("backwards") == true);
    if (!found) return std::unexpected(found.error());
    return Json{{"found", found->found}, {"count", found->count}};
  }
  if (name == "find" && !is_find_bar(run.action)) return run_find(run, target);
  if (name == "links") return page_op(engine, target, "links", Json::object(), 10s);
  if (name == "inspect") return page_op(engine, target, "inspect", run.raw, 10s);
  if (name == "read") return page_op(engine, target, "read", run.raw, 20s);
  if (name == "frames") return run_frames(run, target);
  if (name == "viewport") return run_viewport(run, target);
  if (name == "accessibility") return run_accessibility(run, target);
  if (name == "drag") return run_drag(run, target);
  if (name == "upload" || name == "drop") return run_files(run, target);
  if (name == "scroll") {
    bool plain = !run.action.has("container") && !run.action.has("until") && run.raw.value("to", Json()).is_null();
    bool wheel = plain && (run.action.has("dx") || run.action.has("dy"));
    if (wheel && run.action.text("input") == "native") {
      auto mode = target_input_mode(engine, target, run.action.text("input"));
      if (!mode) return std::unexpected(mode.error());
      return native_scroll(native_route(engine, target, run.raw), run.raw);
    }
    return run_page_input(run, target, "scroll", 40s, wheel);
  }
  if (name == "wait") return run_wait(run, target);
  if (name == "handoff") {
    return agent_handoff(engine, target.tab, run.by, run.action.text("message").value_or(""),
                         run.action.unsigned_number("timeoutMs"));
  }
  if (name == "dialog") return run_dialog(run, target, info);
  if (name == "sleep") {
    auto slept = engine.sleep_tab(target.tab);
    if (!slept) return std::unexpected(slept.error());
    const auto& freed = slept->is_object() ? slept->value("freed", Json()) : Json();
    return Json{{"asleep", true}, {"freedMb", freed.is_number_unsigned() ? rounded_mb(freed.get<uint64_t>()) : 0}};
  }
  if (name == "wake") {
    wait_for_tab_title(engine, target.tab);
    return tab_page_summary(engine, target.tab);
  }
  if (name == "duplicate") return run_duplicate(run, target, info);
  if (name == "mute") {
    auto muted = engine.set_tab_muted(target.tab, run.action.flag("audio"), run.action.flag("camera"),
                                      run.action.flag("microphone"));
    if (!muted) return std::unexpected(muted.error());
    return Json{{"muted", muted->muted}, {"audible", muted->audible},
                {"camera", muted->camera ? Json(*muted->camera) : Json()},
                {"microphone", muted->microphone ? Json(*muted->microphone) : Json()}};
  }
  if (auto dev = run_devtools_action(engine, run.action, target.tab, info, target.popup)) return std::move(*dev);
  return std::unexpected(agent_action_unavailable(name));
}

std::expected<Json, std::string> run_tab_action(const Run& run) {
  const auto& action = run.action;
  auto& engine = run.engine();
  auto target = resolve_agent_target(engine, action.text("tab"));
  if (!target) return std::unexpected(target.error());
  if (target->popup && !action_allowed_on_popup(action)) {
    return std::unexpected("pop-up " + target->id_text() +
                           " takes page actions only (snapshot, click, hover, type, press, selectOption, check, "
                           "scroll, wait for selector / text, eval, links, close) — pass its tab " + target->tab +
                           " for the rest");
  }
  if (action.name == "release") {
    engine.release_agent_tab(target->tab);
    return Json{{"released", target->tab}};
  }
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
  if (auto step = describe_agent_step(action); step && !step->empty()) record_agent_step(engine, target->tab, run.by, *step);
  if (acting) note_acting_step(engine, target->tab);
  if (action_wakes_tab(action) && (info->asleep || info->waking)) {
    if (auto awake = engine.ensure_tab_awake(target->tab); !awake) {
      engine.note_agent_step(target->tab, run.by, "✕ " + awake.error(), false);
      return std::unexpected(awake.error());
    }
    info = engine.tab_info(target->tab);
    if (!info) return std::unexpected("no tab " + target->tab + " — list them with browser.tabs");
  }
  auto answer = run_tab_body(run, *target, *info);
  // The action opened an alert, confirm or prompt (a click whose handler asks, say): it went as far as the page
  // let it, and its answer is the dialog, described below, for the agent to answer next.
  if (!answer && answer.error() == kPageDialogOpened) answer = Json::object();
  if (!answer) {
    engine.note_agent_step(target->tab, run.by, "✕ " + answer.error(), false);
    return answer;
  }
  if (answer->is_object() && !answer->contains("dialog")) {
    if (auto now = engine.tab_info(target->tab); now && now->dialog) (*answer)["dialog"] = describe_page_dialog(*now->dialog);
  }
  return Json{{"tab", target->id_text()}, {"result", std::move(*answer)}};
}

}  // namespace

std::expected<Json, std::string> agent_wait_url_or_quiet(const UrlQuietWait& wait,
                                                         const std::function<std::optional<TabWaitGlance>()>& look,
                                                         std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + wait.timeout;
  std::optional<std::chrono::milliseconds> window;
  if (wait.network_idle_ms) window = std::chrono::milliseconds(std::clamp<uint64_t>(*wait.network_idle_ms, 100, 30000));
  std::optional<Clock::time_point> quiet_since;
  while (true) {
    auto glance = look();
    if (!glance) return std::unexpected(std::string("tab gone"));
    bool address_ok = !wait.url || glance->address.find(*wait.url) != std::string::npos;
    auto now = Clock::now();
    bool network_ok = !window;
    if (glance->pending > 0) {
      quiet_since.reset();
    } else {
      if (!quiet_since) quiet_since = now;
      if (window) network_ok = now - *quiet_since >= *window;
    }
    if (address_ok && network_ok) return Json{{"ok", true}, {"url", glance->address}};
    if (now >= deadline) {
      std::string what = address_ok
                             ? "the network to go quiet (" + std::to_string(glance->pending) + " requests in flight)"
                             : "URL to contain " + agent_curly_quoted(*wait.url) + " (now " + glance->address + ")";
      return std::unexpected("timed out waiting for " + what);
    }
    std::this_thread::sleep_for(period);
  }
}

void record_agent_step(BrowserEngine& engine, const std::string& tab, const std::string& by, const std::string& label) {
  auto before = engine.tab_info(tab);
  bool first = !before || !before->agent.active;
  engine.note_agent_step(tab, by, label, true);
  bool reveal = settings_get_bool(engine.settings(), "browser", "revealOnAgent", false) && first;
  auto now = engine.tab_info(tab);
  engine.announce("browser:open", Json{{"tab", now ? tab_info_to_value(*now) : Json()},
                                       {"select", false},
                                       {"reveal", reveal},
                                       {"agent", true},
                                       {"first", first},
                                       {"by", by}});
}

std::expected<Json, std::string> agent_wait_for_event(BrowserEngine& engine, const std::string& tab, const EventWait& wait,
                                                      std::chrono::milliseconds period) {
  auto downloads_of_tab = [&] {
    std::vector<std::string> ids;
    for (const auto& record : engine.downloads()) {
      if (record.tab == tab) ids.push_back(record.id);
    }
    return ids;
  };
  auto popups_of_tab = [&] {
    std::vector<std::string> ids;
    for (const auto& popup : engine.list_open_popups()) {
      if (popup.opener == tab) ids.push_back(popup.id());
    }
    return ids;
  };
  const auto before = downloads_of_tab();
  const auto popups_before = popups_of_tab();
  auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  while (true) {
    if (wait.dialog) {
      if (auto info = engine.tab_info(tab); info && info->dialog) return Json{{"dialog", describe_page_dialog(*info->dialog)}};
    }
    if (wait.popup) {
      for (const auto& id : popups_of_tab()) {
        if (std::ranges::find(popups_before, id) == popups_before.end()) return Json{{"popup", id}};
      }
    }
    if (wait.download) {
      for (const auto& id : downloads_of_tab()) {
        if (std::ranges::find(before, id) == before.end()) return Json{{"download", agent_download_row(engine, id)}};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string kinds;
      for (auto [on, word] : {std::pair{wait.popup, "a pop-up"}, {wait.dialog, "a dialog"}, {wait.download, "a download"}}) {
        if (on) kinds += (kinds.empty() ? "" : " or ") + std::string(word);
      }
      return std::unexpected("timed out waiting for " + kinds + " after " + std::to_string(wait.timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(period);
  }
}

Json agent_capabilities(const TabCapabilities& host) {
  // Frames of another site and worlds of their own come with the host, and so does trusted input.
  return {{"frames", host.frames},
          {"isolatedWorld", host.frames},
          {"nativeInput", host.native_input},
          {"popups", true},
          {"screenshot", host.snapshots}};
}

std::string agent_action_unavailable(std::string_view name) {
  return "browser." + std::string(name) + " is not available in this version of q7 yet";
}

std::expected<Json, std::string> run_agent_action(const BrowserArea& area, const Json& request,
                                                  const std::optional<std::string>& by) {
  if (auto loaded = area.state->ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  Json raw = strip_action_and_tab(request);
  auto action = or_bad_action_error(request);
  if (!action) return std::unexpected(action.error());
  Run run{area, *action, std::move(raw), by && !by->empty() ? *by : "Agent"};
  const auto& name = action->name;
  if (name == "tabs") return run_tabs(run);
  if (name == "profiles") return run_profiles(run);
  if (auto downloads = run_download_action(area, *action)) return std::move(*downloads);
  if (auto data = run_data_action(area, *action)) return std::move(*data);
  if (auto blocking = run_blocking_action(area, *action)) return std::move(*blocking);
  if (auto links = run_link_action(area, *action, run.by)) return std::move(*links);
  if (name == "open") return run_open(run);
  if (name == "memory") {
    auto report = area.engine->collect_memory_report();
    if (!report) return std::unexpected(report.error());
    return memory_agent_value(*area.engine, *report);
  }
  if (name == "storageState") {
    auto op = action->text("op").value_or("");
    if (op == "save") return std::unexpected(std::string(kStorageStateSaveRefusal));
    if (op != "load") return std::unexpected("op is save or load (got " + agent_curly_quoted(op) + ")");
    return run_tab_action(run);
  }
  bool tab_action = action->takes_tab() && name != "blocking" && name != "blockingSite";
  if (!tab_action) return std::unexpected(agent_action_unavailable(name));
  return run_tab_action(run);
}

CommandTable browser_agent_commands(BrowserArea area) {
  CommandTable table;
  table.push_back({"browser_agent", CommandMode::kSpawned, [area](const CallContext&, const Json& args) -> CommandResult {
    // The record may come whole under `args` ({action, by} or [action, by]) or as the arguments themselves.
    Json record = args;
    if (args.is_object() && args.contains("args")) {
      record = args["args"];
      if (record.is_array()) {
        if (record.size() != 2) {
          return std::unexpected("invalid args `args` for command `browser_agent`: invalid length " +
                                 std::to_string(record.size()) + ", expected struct AgentArgs with 2 elements");
        }
        record = Json{{"action", record[0]}, {"by", record[1]}};
      }
    }
    ArgReader a("browser_agent", record);
    auto action = a.required<Json>("action");
    auto by = a.optional<std::string>("by");
    if (!a.ok()) return std::unexpected(a.error());
    auto answer = run_agent_action(area, action, by);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }});
  table.push_back({"browser_agent_schema", CommandMode::kInline, [](const CallContext&, const Json&) -> CommandResult {
    return agent_tool_catalogue();
  }});
  table.push_back({"browser_agent_target", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_agent_target", args);
    auto action = a.required<Json>("action");
    if (!a.ok()) return std::unexpected(a.error());
    auto answer = agent_action_target(area, action);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }});
  table.push_back({"browser_agent_handoff", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_agent_handoff", args);
    auto id = a.required<std::string>("id");
    auto done = a.required<bool>("done");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto answered = answer_agent_handoff(*area.engine, id, done); !answered) return std::unexpected(answered.error());
    return Json(nullptr);
  }});
  table.push_back({"browser_agent_takeover", CommandMode::kInline, [area](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_agent_takeover", args);
    auto id = a.required<std::string>("id");
    auto paused = a.required<bool>("paused");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto set = set_agent_takeover(*area.engine, id, paused); !set) return std::unexpected(set.error());
    return Json(nullptr);
  }});
  return table;
}

// ---- Sharing ----

bool is_shared_with_agents(const Json& settings, std::string_view key) {
  if (!settings_get_bool(settings, "browser", "shareWithAgents", true)) return false;
  auto browser = read_browser_settings(settings);
  if (!browser.is_object()) return true;
  auto list = browser.find("notSharedWithAgents");
  if (list == browser.end() || !list->is_array()) return true;
  return std::ranges::none_of(*list, [&](const Json& item) { return item.is_string() && item.get<std::string>() == key; });
}

bool is_session_shared_with_agents(const Json& settings, const SessionSpec& session) {
  switch (session.kind) {
    case SessionSpec::Kind::kProfile: return is_shared_with_agents(settings, session.text);
    case SessionSpec::Kind::kApp: return is_shared_with_agents(settings, "app:" + session.text);
    default: return true;
  }
}

std::expected<void, std::string> agent_check_session_shared(BrowserState& state, const Json& settings,
                                                            const SessionSpec& session) {
  if (session.kind == SessionSpec::Kind::kApp) {
    if (!is_shared_with_agents(settings, "app:" + session.text)) {
      return std::unexpected("the user does not share the web app " + agent_curly_quoted(session.text) +
                             " with agents — ask them to share it in Settings › Browser › Agents");
    }
    return {};
  }
  if (session.kind != SessionSpec::Kind::kProfile) return {};
  std::optional<std::string> name;
  {
    auto guard = state.lock();
    for (const auto& profile : state.stores().profile_file.profiles) {
      if (profile.id == session.text) name = profile.name;
    }
  }
  if (!name)
    return std::unexpected("no browser profile " + agent_curly_quoted(session.text) +
                           " — list them with browser.profiles");
  if (!is_shared_with_agents(settings, session.text)) {
    return std::unexpected(
        "the user does not share the signed-in profile " + agent_curly_quoted(*name) +
        R"( with agents — use a clean or guest tab ({"kind":"clean"}), or ask them to share it in Settings › Browser › Agents)");
  }
  return {};
}

// ---- Listings ----

Json tab_popup_values(const std::string& tab, bool shared, const std::vector<TabPopup>& popups) {
  Json out = Json::array();
  for (const auto& popup : popups) {
    if (popup.opener != tab) continue;
    out.push_back({{"id", popup.id()},
                   {"title", shared ? popup.title : std::string(kHiddenSessionText)},
                   {"url", shared ? popup.url : std::string(kHiddenSessionText)}});
  }
  return out;
}

Json passkey_agent_value(const PasskeyNotice& notice, bool shared) {
  std::string what = notice.op == "create" ? "to add a passkey" : "to sign in with a passkey or security key";
  Json v = {{"op", notice.op},
            {"note", "the page asked " + what +
                         "; this q7 build cannot use passkeys or security keys (the Linux web engine offers none to "
                         "pages). Choose another sign-in method on the page, or hand the step to the user "
                         "(browser.handoff)"}};
  if (shared) v["origin"] = notice.origin;
  return v;
}

Json tabs_to_agent_values(const std::vector<TabInfo>& tabs, const Json& settings,
                          const std::optional<MemoryReport>& memory, const std::vector<TabPopup>& popups) {
  Json out = Json::array();
  for (const auto& tab : tabs) {
    const TabMemory* row = nullptr;
    if (memory) {
      for (const auto& r : memory->tabs) {
        if (r.id == tab.id) row = &r;
      }
    }
    bool shared = is_session_shared_with_agents(settings, tab.session);
    Json v = {{"id", tab.id},
              {"url", shared ? tab.url : std::string(kHiddenSessionText)},
              {"title", shared ? tab.title : std::string(kHiddenSessionText)},
              {"session", session_spec_to_value(tab.session)},
              {"window", tab.window},
              {"loading", tab.loading},
              {"zoomPercent", zoom_percent_value(tab.zoom)},
              {"agentPaused", tab.agent.paused},
              {"popups", tab_popup_values(tab.id, shared, popups)}};
    if (tab.asleep) v["asleep"] = true;
    // A session the user keeps from agents shows its states, never what the page says or where it is.
    if (tab.load_error && shared) v["loadError"] = *tab.load_error;
    if (tab.audible) v["audible"] = true;
    if (tab.muted) v["muted"] = true;
    if (tab.camera) v["camera"] = *tab.camera;
    if (tab.microphone) v["microphone"] = *tab.microphone;
    if (tab.emulation && *tab.emulation != Emulation{}) v["emulation"] = describe_emulation(*tab.emulation);
    if (tab.dialog) {
      v["dialog"] = shared ? describe_page_dialog(*tab.dialog) : Json{{"kind", dialog_kind_value(tab.dialog->kind)}};
    }
    if (tab.passkey) v["passkey"] = passkey_agent_value(*tab.passkey, shared);
    if (!tab.asleep && row && row->footprint) v["memoryMb"] = rounded_mb(*row->footprint);
    if (!tab.asleep && row && row->why) v["keptAwake"] = *row->why;
    out.push_back(std::move(v));
  }
  return out;
}

std::string memory_size_text(uint64_t bytes) {
  double mib = double(bytes) / 1048576.0;
  char text[32];
  if (mib < 1024) {
    std::snprintf(text, sizeof text, "%.0f MB", std::round(mib));
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", mib / 1024);
  }
  return text;
}

Json memory_agent_value(BrowserEngine& engine, const MemoryReport& report) {
  auto settings = engine.settings();
  Json tabs = Json::array();
  for (const auto& row : report.tabs) {
    auto info = engine.tab_info(row.id);
    bool shared = info && is_session_shared_with_agents(settings, info->session);
    Json v = {{"id", row.id},
              {"url", shared ? info->url : std::string(kHiddenSessionText)},
              {"title", shared ? info->title : std::string(kHiddenSessionText)},
              {"state", tab_memory_state_value(row.state)},
              {"memoryMb", row.footprint ? Json(rounded_mb(*row.footprint)) : Json()}};
    float tenths = std::round(row.cpu * 10.0f) / 10.0f;
    v["cpuPercent"] = std::isfinite(tenths) ? Json(double(tenths)) : Json();
    if (row.app) v["app"] = *row.app;
    if (row.shared) v["sharedProcess"] = true;
    if (row.why) v["keptAwake"] = *row.why;
    if (row.freed) v["freedMb"] = rounded_mb(*row.freed);
    tabs.push_back(std::move(v));
  }
  return Json{{"tabs", tabs},
              {"browserMb", rounded_mb(report.browser)},
              {"webAppsMb", rounded_mb(report.apps)},
              {"q7Mb", rounded_mb(report.q7)},
              {"asleep", report.asleep},
              {"freedMb", rounded_mb(report.freed)},
              {"pressure", report.pressure},
              {"budgetMb", rounded_mb(report.budget)},
              {"ramMb", rounded_mb(report.ram)},
              {"summary", "browser " + memory_size_text(report.browser) + " · web apps " +
                              memory_size_text(report.apps) + " · " + std::to_string(report.asleep) + " asleep"}};
}

Json name_value_pairs_to_values(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back({{"name", name}, {"value", value}});
  return out;
}

std::string describe_blocking_dialog(const PageDialog& dialog) {
  std::string word(dialog_kind_value(dialog.kind));
  bool vowel = !word.empty() && std::string_view("aeiou").find(word[0]) != std::string_view::npos;
  // The first 80 characters, not bytes: a cut never splits a letter.
  size_t cut = 0;
  for (size_t chars = 0; cut < dialog.message.size() && chars < 80; ++chars) {
    do ++cut; while (cut < dialog.message.size() && (static_cast<unsigned char>(dialog.message[cut]) & 0xC0) == 0x80);
  }
  return "the page shows " + std::string(vowel ? "an " : "a ") + word + " " +
         agent_curly_quoted(dialog.message.substr(0, cut)) +
         " and waits for it — answer it with browser.dialog {accept, …} first";
}

Json describe_page_dialog(const PageDialog& dialog) {
  Json v = {{"kind", dialog_kind_value(dialog.kind)}, {"message", dialog.message}, {"origin", dialog.origin},
            {"answer", "browser.dialog {accept, …}"}};
  if (dialog.default_text) v["defaultText"] = *dialog.default_text;
  if (dialog.retry) v["retry"] = true;
  if (dialog.kind == PageDialogKind::kFile) {
    v["accept"] = dialog.accept;
    v["multiple"] = dialog.multiple;
  }
  return v;
}

std::expected<void, std::string> check_address_password(const Json& settings, std::string_view input) {
  if (auto refused = url_password_refusal(input)) return std::unexpected(*refused);
  if (auto address = resolve_address_input(settings, input)) {
    if (auto refused = url_password_refusal(*address)) return std::unexpected(*refused);
  }
  return {};
}

}  // namespace q7::browser
