/*
 * Audits a page's accessibility with axe and gives the agent findings it can act on. run_audit
 * reads the action into a request, runs one script in a world of its own, and has the same script
 * run inside frames of other sites, whose findings are merged into the page's raw ones. Only then
 * are the findings shaped, because shaping filters, sorts and cuts the lists. Last, the page
 * helper is asked for a ref for each listed element. A frame that cannot be audited is listed with
 * its reason and does not fail the whole audit.
 */
#include "browser/agent/audit.h"

#include <algorithm>
#include <future>

#include "browser/agent/agent_frames.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/engine/engine.h"
#include "util/text.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

// The world the audit engine runs in: neither the helper's nor the page's.
constexpr std::string_view kAuditWorld = "q7audit";

// Orders impacts from 1 (minor) to 4 (critical). Null and unknown words get 0, so they sort last
// and fall below any named threshold; run_audit also uses 0 to recognise a bad `impact` argument.
int impact_rank(const Json& impact) {
  if (!impact.is_string()) return 0;
  auto text = impact.get<std::string>();
  if (text == "minor") return 1;
  if (text == "moderate") return 2;
  if (text == "serious") return 3;
  if (text == "critical") return 4;
  return 0;
}

// Cuts by bytes without splitting a UTF-8 character, and gives empty text for anything but a
// string.
std::string clip_text(const Json& value, size_t max) {
  if (!value.is_string()) return {};
  auto text = value.get<std::string>();
  if (text.size() <= max) return text;
  // `text[cut]` is the first byte dropped; while it is a continuation byte the cut moves back.
  // With a limit of 300 and a three-byte character at bytes 299 to 301, the cut goes to 299 and
  // the whole character is left out. The ellipsis comes on top of the limit.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// Gives one rule the shape of the answer. `target` and `frame` stay on each node only for
// run_audit, which needs them to look up the ref and then erases them.
Json shape_rule(const Json& rule, uint32_t limit) {
  Json nodes = Json::array();
  const Json& found = rule.contains("nodes") && rule["nodes"].is_array() ? rule["nodes"] : Json::array();
  for (const auto& node : found) {
    // Counts the nodes kept, so an entry skipped for not being an object does not use up the
    // limit.
    if (nodes.size() >= limit) break;
    if (!node.is_object()) continue;
    Json target = node.value("target", Json::array());
    std::string selector;
    // A target may be a path of several steps; the last one is the selector of the element itself.
    if (target.is_array() && !target.empty() && target.back().is_string()) selector = target.back().get<std::string>();
    nodes.push_back(Json{{"ref", nullptr},
                         {"selector", selector},
                         {"target", target},
                         {"failure", clip_text(node.value("failure", Json()), 1000)},
                         {"html", clip_text(node.value("html", Json()), 300)},
                         {"frame", node.value("frame", Json())}});
  }
  Json tags = Json::array();
  for (const auto& tag : rule.value("tags", Json::array())) {
    if (tag.is_string()) tags.push_back(tag);
  }
  // `count` is the rule's full total where it gives one, not the length of the cut list: a total
  // of 42 with a limit of 10 gives a count of 42 and at most 10 nodes.
  return Json{{"id", rule.value("id", Json(""))},
              {"impact", rule.value("impact", Json())},
              {"help", clip_text(rule.value("help", Json()), 500)},
              {"helpUrl", clip_text(rule.value("helpUrl", Json()), 500)},
              {"tags", tags},
              {"count", rule.value("total", Json(found.size()))},
              {"nodes", nodes}};
}

// With `by_impact`, rules below the requested impact are dropped: for "serious" (3) a moderate
// rule (2) goes and a critical one (4) stays. A threshold of rank 0 drops nothing.
Json shape_rules(const Json& rules, const AuditRequest& request, bool by_impact) {
  int least = impact_rank(Json(request.impact));
  std::vector<Json> kept;
  for (const auto& rule : rules.is_array() ? rules : Json::array()) {
    if (!rule.is_object()) continue;
    if (by_impact && impact_rank(rule.value("impact", Json())) < least) continue;
    kept.push_back(shape_rule(rule, request.limit));
  }
  // Heaviest impact first, then by id, so that equal findings come out in the same order whichever
  // frame they were met in.
  std::ranges::stable_sort(kept, [](const Json& a, const Json& b) {
    int ra = impact_rank(a["impact"]), rb = impact_rank(b["impact"]);
    if (ra != rb) return ra > rb;
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  return Json(kept);
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A value that is no list gives an empty one, and items that are not strings are dropped without
// an error.
std::vector<std::string> texts_of(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Asks the page helper for one operation, for at most 10 seconds. Without `frame` the question
// goes to the page's own document.
std::expected<Json, std::string> helper_op(BrowserEngine& engine, const std::string& tab, std::string op, Json args,
                                           std::optional<uint32_t> frame = std::nullopt) {
  return engine.calls().page_call_in_frame(
      agent_op_request(tab, std::nullopt, frame, std::move(op), std::move(args), 10s));
}

// Adds the rules of a frame's findings to the page's, each element marked with the frame it is in.
void merge_frame_rules(Json& into, const Json& from, uint32_t frame) {
  // A page whose findings lack this list still takes in the frame's rules.
  if (!into.is_array()) into = Json::array();
  for (const auto& rule : from.is_array() ? from : Json::array()) {
    if (!rule.is_object() || !rule["id"].is_string()) continue;
    // A copy, since the frame's findings are read-only here and each node must get its frame
    // number. run_audit later uses that number to ask the right document for the ref.
    Json marked = rule;
    for (auto& node : marked["nodes"]) {
      if (node.is_object()) node["frame"] = frame;
    }
    auto have = std::ranges::find_if(into, [&](const Json& r) { return r.is_object() && r["id"] == rule["id"]; });
    if (have == into.end()) {
      into.push_back(std::move(marked));
      continue;
    }
    // Without a `total` the nodes are counted, so the sum must be made before the nodes are moved
    // over. Three elements in the page and two in the frame give 5; after the move, the page's
    // list would already count 5 and the sum would be 7.
    auto total = [](const Json& r) {
      return r.value("total", Json(r.value("nodes", Json::array()).size())).get<uint64_t>();
    };
    (*have)["total"] = total(*have) + total(marked);
    for (auto& node : marked["nodes"]) (*have)["nodes"].push_back(std::move(node));
    // The merged rule takes the heavier of the two impacts, so a serious finding in a frame is not
    // hidden under a minor one in the page.
    if (impact_rank(marked["impact"]) > impact_rank((*have)["impact"])) (*have)["impact"] = marked["impact"];
  }
}

// Lists the frames one audit run met (`frames` of its findings) and, depth-first, audits each frame of another
// site (counted against `most`) and the frames that run meets in turn. `parent` is the frame the run was in.
void walk_audit_frames(Json& raw, const Json& met, std::optional<uint32_t> parent, const AuditOneFrame& audit_one,
                       size_t most, size_t& entered, Json& listed) {
  for (const auto& frame : met.is_array() ? met : Json::array()) {
    if (!frame.is_object() || !frame["selector"].is_string()) continue;
    // Starts out as audited unless the run reported an error for this frame; the branches below
    // take that back where the frame's own audit fails.
    Json entry = {{"selector", frame["selector"]}, {"frame", nullptr}, {"audited", !frame.contains("error")}};
    if (parent) entry["parent"] = "f" + std::to_string(*parent);
    if (frame.contains("error")) entry["error"] = frame["error"];
    // The run that met a frame of the same origin has already gone into it, so it is only listed.
    // A missing flag counts as the same origin.
    if (frame.value("sameOrigin", true)) {
      listed.push_back(std::move(entry));
      continue;
    }
    // The counter is shared through the whole recursion, so the limit holds for the page's frames
    // together and not for each level. It also counts frames whose audit then fails. With a limit
    // of 2, the third is listed with the reason and not entered.
    if (++entered > most) {
      entry["audited"] = false;
      entry["error"] = "only the first " + std::to_string(most) + " frames of other sites are audited";
      listed.push_back(std::move(entry));
      continue;
    }
    auto done = audit_one(parent, frame["selector"].get<std::string>());
    // Set before the failure check: a frame that was found but could not be audited is still
    // listed by its number.
    if (done.number) entry["frame"] = "f" + std::to_string(*done.number);
    if (!done.found) {
      entry["audited"] = false;
      entry["error"] = done.found.error();
      listed.push_back(std::move(entry));
      continue;
    }
    // Needs `audit_one` to give a number whenever it gives findings, since the number is used here
    // without a check.
    merge_frame_rules(raw["violations"], (*done.found)["violations"], *done.number);
    merge_frame_rules(raw["incomplete"], (*done.found)["incomplete"], *done.number);
    // Listed before its own frames are walked, so a parent comes ahead of the children that name
    // it.
    listed.push_back(std::move(entry));
    walk_audit_frames(raw, (*done.found)["frames"], done.number, audit_one, most, entered, listed);
  }
}

}  // namespace

// Takes the audit of a single frame as a function, so the walk, its limit and the merging do not
// depend on the engine. `raw` is changed in place and the list of frames returned.
Json audit_frames_of_findings(Json& raw, const AuditOneFrame& audit_one, size_t most) {
  Json listed = Json::array();
  size_t entered = 0;
  // A copy, because the walk writes into `raw` while it goes through this list.
  Json met = raw.value("frames", Json::array());
  walk_audit_frames(raw, met, std::nullopt, audit_one, most, entered, listed);
  return listed;
}

// Supplies the walk with the audit of one frame: the helper turns the iframe's selector into a
// ref, the engine turns the ref into a frame number, and the script then runs in that frame.
Json audit_other_site_frames(BrowserEngine& engine, const std::string& tab, Json& raw, const std::string& script) {
  auto audit_one = [&](std::optional<uint32_t> parent, const std::string& selector) -> FrameAudit {
    // Checked for each frame rather than up front, so that the frames are still listed, each with
    // this reason.
    if (!engine.capabilities().frames) {
      return {.found = std::unexpected(std::string("frames of another site are not available in this version of q7"))};
    }
    auto element = helper_op(engine, tab, "inspect", Json{{"selector", selector}}, parent);
    if (!element || !element->is_object() || !(*element)["ref"].is_string()) {
      return {.found = std::unexpected(element ? std::string("the frame's element is gone") : element.error())};
    }
    // A frame's answer has its refs written for that frame; the probe names the iframe in its own document.
    auto ref = (*element)["ref"].get<std::string>();
    // For parent 3 the helper's "f3e12" becomes "e12": the first "e" follows the frame number, and
    // everything before it is cut off.
    if (parent && ref.starts_with("f" + std::to_string(*parent) + "e")) ref = ref.substr(ref.find('e'));
    auto number = engine.frames().probe_frame(tab, std::nullopt, parent, ref);
    if (!number) return {.found = std::unexpected(number.error())};
    // A world made for this one call in that frame: axe and the same run, its own frames of that site included.
    std::string expression =
        "(async () => {\n" + audit_prelude() + "\nreturn await (async () => {\n" + script + "\n})();\n})()";
    // The findings come back as JSON text, which is parsed here; anything but a string holding an
    // object counts as unreadable.
    auto value = engine.calls().eval_in_world(tab, *number, expression, false, false, 60s);
    std::optional<Json> found;
    if (value && (*value)["result"].is_string()) {
      if (auto parsed = parse_json((*value)["result"].get<std::string>())) found = std::move(*parsed);
    }
    if (!value || !found || !found->is_object()) {
      // The number is kept beside the error, since the frame itself was found.
      return {.number = *number,
              .found = std::unexpected(value ? std::string("the frame's findings could not be read") : value.error())};
    }
    return {.number = *number, .found = std::move(*found)};
  };
  return audit_frames_of_findings(raw, audit_one, kMostFramesSearched);
}

std::string audit_page_script(const AuditRequest& request) {
  // Written into the script as a JSON literal, so quotes or line breaks in a selector stay inside
  // their string.
  Json args = {{"selector", request.selector ? Json(*request.selector) : Json()},
               {"rules", text_list(request.rules)},
               {"tags", text_list(request.tags)},
               {"incomplete", request.incomplete},
               {"limit", request.limit}};
  // Frames are audited here rather than by axe's own frame messaging (which needs axe listening in every frame
  // and waits a minute for one that is not): axe runs again inside each frame of the same origin, in this
  // world's view of that frame, and its targets are prefixed with the iframe's selector (" >>> " joins the
  // steps, as the page helper reads selectors). Frames of another site are listed for the browser to audit.
  return "const request = " + args.dump() + std::string(audit_page_body());
}

std::string audit_prelude() {
  // With a `module` to fill, axe keeps its own source (`axe.source`), which is how it enters frames.
  return "var module = { exports: {} };\n" + std::string(axe_core_script());
}

Json shape_audit_findings(const Json& raw, const AuditRequest& request) {
  Json out = {{"url", raw.value("url", Json(""))},
              {"engine", raw.value("engine", Json(""))},
              {"violations", shape_rules(raw.value("violations", Json::array()), request, true)}};
  // The number of rules left after the impact filter, not of elements; each rule carries its own
  // `count`.
  out["count"] = out["violations"].size();
  // Present only when asked for, and not filtered by impact, so a low threshold is not needed to
  // see these.
  if (request.incomplete) out["incomplete"] = shape_rules(raw.value("incomplete", Json::array()), request, false);
  return out;
}

// Arguments are checked before the page is touched, and a bad `impact` is reported even where
// audits are not available. Failures of the page's own audit end the action; those of frames and
// ref lookups do not.
std::expected<Json, std::string> run_audit(BrowserEngine& engine, const Action& action, const std::string& tab) {
  AuditRequest request;
  if (auto impact = action.text("impact")) {
    auto lower = ascii_lower(*impact);
    if (impact_rank(Json(lower)) == 0) {
      return std::unexpected("impact is minor, moderate, serious or critical (got “" + *impact + "”)");
    }
    request.impact = lower;
  }
  if (!engine.capabilities().audit) return std::unexpected(std::string(kAuditRefusal));
  request.rules = texts_of(action.value("rules"));
  request.tags = texts_of(action.value("tags"));
  // A missing limit gives 10, 0 gives 1 and 500 gives 100. The clamp works on 64 bits before the
  // narrowing, so 4294967297 becomes 100 instead of wrapping to 1.
  request.limit = static_cast<uint32_t>(std::clamp<uint64_t>(action.unsigned_number("limit").value_or(10), 1, 100));
  request.incomplete = action.flag("incomplete").value_or(false);
  // `ref` wins when both are given. The script takes only a selector, so the helper first turns
  // the ref into one.
  if (auto ref = action.text("ref")) {
    auto inspected = helper_op(engine, tab, "inspect", Json{{"ref", *ref}});
    if (!inspected) return std::unexpected(inspected.error());
    if (!inspected->is_object() || !(*inspected)["selector"].is_string()) {
      return std::unexpected("element " + *ref + " has no selector to audit it by");
    }
    request.selector = (*inspected)["selector"].get<std::string>();
  } else if (auto selector = action.text("selector")) {
    request.selector = *selector;
  }
  auto script = audit_page_script(request);
  // The same `script` goes on to the frames of other sites below, so the whole audit uses one set
  // of rules and limits.
  auto raw = engine.scripts().world_call(tab, kAuditWorld, audit_prelude(), script, 60s);
  if (!raw) return std::unexpected(raw.error());
  if (!raw->is_object()) return std::unexpected(std::string("the page gave no answer to the audit"));
  // Must come before the shaping, so that the frames' findings are filtered, sorted and cut
  // together with the page's.
  Json frames = audit_other_site_frames(engine, tab, *raw, script);
  Json answer = shape_audit_findings(*raw, request);
  answer["frames"] = std::move(frames);
  // The helper gives each failing element its ref (written for its frame inside a frame of another site), so
  // the agent can act on it.
  for (auto* list : {&answer["violations"], answer.contains("incomplete") ? &answer["incomplete"] : nullptr}) {
    // The second entry is null when incomplete findings were not asked for.
    if (list == nullptr) continue;
    for (auto& rule : *list) {
      for (auto& node : rule["nodes"]) {
        const Json& target = node["target"];
        // Only a target of a single step can be looked up by its selector alone. One that leads
        // through several steps keeps its null `ref`, as does one the helper does not find.
        if (target.is_array() && target.size() == 1 && target[0].is_string()) {
          std::optional<uint32_t> frame;
          if (node["frame"].is_number_unsigned()) frame = node["frame"].get<uint32_t>();
          auto found = helper_op(engine, tab, "inspect", Json{{"selector", target[0]}}, frame);
          if (found && found->is_object() && (*found)["ref"].is_string()) node["ref"] = (*found)["ref"];
        }
        // Erased last because `target` refers into this node. `selector` stays, so the agent can
        // still name an element that got no ref.
        node.erase("target");
        node.erase("frame");
      }
    }
  }
  return answer;
}

}  // namespace q7::browser
