// The browser agent's actions that read a tab's page: snapshot (with the frames of other sites nested in it),
// find (in the page and its frames, or the find bar), frames, wait, inspect, read, accessibility and links.
#include <algorithm>
#include <map>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_tools.h"
#include "browser/devtools/devtools_checks.h"
#include "core/clock.h"

namespace q7::browser::agent_run {

using namespace std::chrono_literals;

namespace {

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

// The page-condition wait: the host keeps the clock and asks the page once every 150 ms, because a page that is
// not drawn has its own timers slowed.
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

// Only the element target and the tree's two options reach the page.
std::expected<Json, std::string> run_accessibility(const Run& run, const Target& target) {
  Json args = Json::object();
  for (const char* key : {"ref", "selector", "maxNodes", "all"}) args[key] = run.action.value(key);
  return page_op(run.engine(), target, "accessibility", std::move(args), 20s);
}

}  // namespace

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

std::expected<Json, std::string> act_snapshot(const Run& run, const Target& target, const TabInfo&) {
  return run_snapshot(run, target);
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

std::expected<Json, std::string> act_frames(const Run& run, const Target& target, const TabInfo&) {
  return run_frames(run, target);
}

std::expected<Json, std::string> act_accessibility(const Run& run, const Target& target, const TabInfo&) {
  return run_accessibility(run, target);
}

std::expected<Json, std::string> act_links(const Run& run, const Target& target, const TabInfo&) {
  return page_op(run.engine(), target, "links", Json::object(), 10s);
}

}  // namespace q7::browser::agent_run
