// The browser agent's targets, page ops and input routes: which tab or pop-up an action acts on, how a
// page op reaches its page or frame, and how trusted input reaches the element (see agent_internal.h).
#include <fmt/format.h>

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

namespace q7::browser {
namespace agent_run {

using namespace std::chrono_literals;

std::string agent_curly_quoted(std::string_view text) { return "“" + std::string(text) + "”"; }

uint64_t rounded_mb(uint64_t bytes) { return (bytes + 524288) >> 20; }

// "<open tab id>.popup<n>", split at the last ".popup": one leading plus sign accepted, as an unsigned decimal
// parse does. Whether the pop-up is still open is for the action to find out.
std::optional<AgentTabTarget> popup_target(std::string_view text,
                                           const std::function<bool(const std::string&)>& is_open) {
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

Json tab_page_summary(BrowserEngine& engine, const std::string& id, std::optional<std::string> address) {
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
    auto entry = engine.frames().frame_entry(target.tab, target.popup, *current);
    if (!entry) return std::unexpected("frame f" + std::to_string(*current) + " is gone — take a new snapshot");
    args["ref"] = entry->ref;
    current = entry->parent;
  }
  auto request = agent_op_request(target.tab, target.popup, current, std::string(op), std::move(args), timeout);
  bool follows = (op == "type" || op == "press") && engine.capabilities().frames;
  for (int calls = 1;; ++calls) {
    auto answer = engine.calls().page_call_in_frame(request);
    if (!follows || !answer || !answer->is_object()) return answer;
    auto in_frame = answer->find("inFrame");
    if (in_frame == answer->end() || !in_frame->is_string()) return answer;
    if (calls == 4) return std::unexpected(std::string("the focus is in frames nested too deep"));
    auto ref = parse_agent_ref(in_frame->get<std::string>());
    if (!ref || !ref->element) return answer;
    auto entered =
        engine.frames().probe_frame(target.tab, target.popup, request.frame.frame, "e" + std::to_string(*ref->element));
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
    if (info->dialog && info->dialog->kind == PageDialogKind::kFile &&
        info->dialog->popup == target.popup.has_value()) {
      return engine.dialogs().answer_page_dialog(target.tab, info->dialog->id,
                                                 DialogAnswer{.accept = true, .files = files});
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
    auto entry = engine.frames().frame_entry(target.tab, target.popup, **frame);
    return entry ? entry->parent : std::nullopt;
  }
  return *frame;
}

// A point of frame `frame`'s own viewport as a point of the view: each iframe on the way up places it in its
// parent's viewport (the parent's page model checks that the iframe shows it there, uncovered).
std::expected<std::pair<double, double>, std::string> frame_point_in_view(BrowserEngine& engine, const Target& target,
                                                                          uint32_t frame, double x, double y) {
  auto path = engine.frames().frame_path(target.tab, target.popup, frame);
  if (!path) return std::unexpected(path.error());
  for (const auto& step : *path) {
    auto placed = engine.calls().page_call_in_frame(agent_op_request(
        target.tab, target.popup, step.parent, "framePoint", Json{{"ref", step.ref}, {"x", x}, {"y", y}}, 10s));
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
  return engine.calls().page_call_in_frame(
      agent_op_request(target.tab, target.popup, frame, std::string(op), std::move(args), limit));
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
    auto entered = engine.frames().probe_frame(target.tab, target.popup, at, fmt::format("e{}", *ref->element));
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
            if (target.popup) return engine.input().popup_native_input(target.tab, *target.popup, std::move(steps));
            return engine.input().native_input(target.tab, std::move(steps));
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
      auto entered =
          engine.frames().probe_frame(target.tab, target.popup, ref->frame, "e" + std::to_string(*ref->element));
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
NativeRoute native_route(BrowserEngine& engine, const Target& target, const Json& args) {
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

// A factor as a whole percentage, halves away from zero, written as a floating-point number.
Json zoom_percent_value(double zoom) {
  double percent = std::round(zoom * 100);
  return std::isfinite(percent) ? Json(percent) : Json();
}

}  // namespace agent_run

std::expected<AgentTabTarget, std::string> resolve_agent_tab(BrowserEngine& engine,
                                                             const std::optional<std::string>& tab) {
  using agent_run::popup_target;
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

}  // namespace q7::browser
