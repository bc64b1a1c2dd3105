/*
 * Runs axe-core in a script world of its own in a tab and turns its raw findings into a sorted,
 * trimmed answer with refs the agent can act on. run_audit checks the action, has the page helper
 * turn a ref into a selector, and sends the script from audit_page_script through world_call,
 * which hops to the main thread and blocks for the result. shape_audit_findings then filters and
 * orders the rules, and the helper is asked once more for the ref of each listed element with a
 * plain one-part target. The raw findings are built from page content, so their shape is checked
 * along the way.
 */
#include "browser/audit.h"

#include <algorithm>
#include <future>

#include "browser/devtools.h"
#include "browser/engine.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

// The world the audit engine runs in: neither the helper's nor the page's.
constexpr std::string_view kAuditWorld = "q7audit";

// Unknown words and values that are no string give 0, below every real impact. run_audit uses that
// 0 to refuse a bad request, and shape_rules to drop violations without an impact.
int impact_rank(const Json& impact) {
  if (!impact.is_string()) return 0;
  auto text = impact.get<std::string>();
  if (text == "minor") return 1;
  if (text == "moderate") return 2;
  if (text == "serious") return 3;
  if (text == "critical") return 4;
  return 0;
}

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return text;
}

std::string clip_text(const Json& value, size_t max) {
  if (!value.is_string()) return {};
  auto text = value.get<std::string>();
  if (text.size() <= max) return text;
  // `max` counts bytes, so the cut moves back until it no longer falls inside a UTF-8 character.
  // If a three-byte character starts at byte 299 and max is 300, the text is cut at 299. The
  // ellipsis is added on top of max.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

Json shape_rule(const Json& rule, uint32_t limit) {
  Json nodes = Json::array();
  const Json& found = rule.contains("nodes") && rule["nodes"].is_array() ? rule["nodes"] : Json::array();
  for (const auto& node : found) {
    if (nodes.size() >= limit) break;
    if (!node.is_object()) continue;
    Json target = node.value("target", Json::array());
    std::string selector;
    // The last entry of the target names the element itself, after any frames that lead to it. If
    // that entry is no string, the selector stays empty.
    if (target.is_array() && !target.empty() && target.back().is_string()) selector = target.back().get<std::string>();
    // The ref starts as null and `target` is kept for now: run_audit needs it to find the ref and
    // removes it afterwards.
    nodes.push_back(Json{{"ref", nullptr}, {"selector", selector}, {"target", target},
                         {"failure", clip_text(node.value("failure", Json()), 1000)},
                         {"html", clip_text(node.value("html", Json()), 300)}});
  }
  Json tags = Json::array();
  for (const auto& tag : rule.value("tags", Json::array())) {
    if (tag.is_string()) tags.push_back(tag);
  }
  // `count` is taken from the untrimmed list: 25 failing elements with a limit of 10 give count 25
  // and 10 nodes.
  return Json{{"id", rule.value("id", Json(""))}, {"impact", rule.value("impact", Json())},
              {"help", clip_text(rule.value("help", Json()), 500)}, {"helpUrl", clip_text(rule.value("helpUrl", Json()), 500)},
              {"tags", tags}, {"count", found.size()}, {"nodes", nodes}};
}

// With `by_impact` false nothing is dropped for its impact, so incomplete checks for which axe
// gave none are still listed; they sort last.
Json shape_rules(const Json& rules, const AuditRequest& request, bool by_impact) {
  int least = impact_rank(Json(request.impact));
  std::vector<Json> kept;
  for (const auto& rule : rules.is_array() ? rules : Json::array()) {
    if (!rule.is_object()) continue;
    if (by_impact && impact_rank(rule.value("impact", Json())) < least) continue;
    kept.push_back(shape_rule(rule, request.limit));
  }
  // Serious "b", critical "z" and serious "a" come out as "z", "a", "b": impact first, then rule
  // id, so the order does not depend on the one axe gave.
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

std::vector<std::string> texts_of(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Names no frame in the request and gives the helper 10 s. Failures are left to the caller: fatal
// when resolving the ref to audit, ignored when filling in refs.
std::expected<Json, std::string> helper_op(BrowserEngine& engine, const std::string& tab, std::string op, Json args) {
  PageCallRequest request{.tab = tab, .timeout = 10s,
                          .kind = PageCallKind{.kind = PageCallKind::Kind::kAgentOp, .op = std::move(op), .args = std::move(args)}};
  return engine.page_call_in_frame(request);
}

}  // namespace

// The text is a function body that uses await and return, so it has to run inside an async
// function, with axe loaded before it. Rules win over tags when both are given.
std::string audit_page_script(const AuditRequest& request) {
  Json args = {{"selector", request.selector ? Json(*request.selector) : Json()},
               {"rules", text_list(request.rules)},
               {"tags", text_list(request.tags)},
               {"incomplete", request.incomplete}};
  // The request goes in as dumped JSON, which is also a JavaScript expression, so quotes and
  // backslashes in a selector stay inside their string and cannot end the statement.
  return "const request = " + args.dump() + R"(;
if (typeof axe === 'undefined' || typeof axe.run !== 'function') throw new Error('the audit engine is not built into this version of q7');
const options = { resultTypes: ['violations', 'incomplete'], iframes: false, elementRef: false, selectors: true,
  ancestry: false, xpath: false };
if (request.rules.length) options.runOnly = { type: 'rule', values: request.rules };
else if (request.tags.length) options.runOnly = { type: 'tag', values: request.tags };
let context = document;
if (request.selector != null) {
  context = document.querySelector(request.selector);
  if (!context) throw new Error('no element matches ' + request.selector);
}
const found = await axe.run(context, options);
const shape = (rule) => ({ id: rule.id, impact: rule.impact || null, help: rule.help, helpUrl: rule.helpUrl,
  tags: rule.tags, nodes: rule.nodes.map((n) => ({ target: n.target, html: n.html, failure: n.failureSummary || null })) });
return { url: String(location.href), engine: 'axe-core ' + ((found.testEngine && found.testEngine.version) || ''),
  violations: found.violations.map(shape), incomplete: request.incomplete ? found.incomplete.map(shape) : [] };
)";
}

Json shape_audit_findings(const Json& raw, const AuditRequest& request) {
  Json out = {{"url", raw.value("url", Json(""))}, {"engine", raw.value("engine", Json(""))},
              {"violations", shape_rules(raw.value("violations", Json::array()), request, true)}};
  // Counts the rules left after the impact filter, not the failing elements.
  out["count"] = out["violations"].size();
  // The key is absent unless asked for, and run_audit tests for its presence.
  if (request.incomplete) out["incomplete"] = shape_rules(raw.value("incomplete", Json::array()), request, false);
  return out;
}

// Blocks the calling thread until the main thread has run the script, so calling it on the main
// thread would hold up the very task it waits for.
std::expected<Json, std::string> BrowserEngine::world_call(const std::string& tab, std::string_view world,
                                                           std::string prelude, std::string body,
                                                           std::chrono::milliseconds timeout) {
  if (!capabilities().audit) return std::unexpected(std::string(kAuditRefusal));
  using Immediate = std::expected<std::optional<std::string>, std::string>;
  // The promise is shared because the callback can come after the timeout has ended this call; a
  // late result then goes into a promise nobody reads. The timeout does not stop the script.
  auto done = std::make_shared<std::promise<Immediate>>();
  auto result = done->get_future();
  options_.post_main([this, tab, world = std::string(world), prelude = std::move(prelude), body = std::move(body), done] {
    // Checked on the main thread, just before the run, as the tab may have closed while the task
    // was queued. The return matters: a promise takes one value and throws on a second.
    if (!host_.has_view(tab)) {
      done->set_value(std::unexpected("no tab " + tab));
      return;
    }
    host_.run_world_script(tab, world, prelude, body, [done](Immediate r) { done->set_value(std::move(r)); });
  });
  if (result.wait_for(timeout) != std::future_status::ready) {
    // Rounds up to whole seconds, so 1500 ms reads as 2 s and a short timeout never as 0.
    return std::unexpected("the page did not finish the audit within " + std::to_string((timeout.count() + 999) / 1000) + " s");
  }
  auto text = result.get();
  if (!text) return std::unexpected(text.error());
  // Two layers can fail: the outer one holds an error from the run, the inner one is empty when
  // the script ended without an answer.
  if (!*text) return std::unexpected(std::string("the page gave no answer to the audit (it may have navigated away)"));
  // What comes back was built from the page's content: read it as data only.
  auto value = parse_json(**text);
  if (!value) return std::unexpected(std::string("the page gave no answer to the audit"));
  return *value;
}

std::expected<Json, std::string> run_audit(BrowserEngine& engine, const Action& action, const std::string& tab) {
  AuditRequest request;
  if (auto impact = action.text("impact")) {
    auto lower = lower_ascii(*impact);
    if (impact_rank(Json(lower)) == 0) {
      return std::unexpected("impact is minor, moderate, serious or critical (got “" + *impact + "”)");
    }
    // Stored in lower case because impact_rank compares exact words; "Serious" would otherwise
    // rank 0 and let every violation through.
    request.impact = lower;
  }
  // world_call checks this as well, but here it stops the action before the helper is asked to
  // inspect a ref.
  if (!engine.capabilities().audit) return std::unexpected(std::string(kAuditRefusal));
  request.rules = texts_of(action.value("rules"));
  request.tags = texts_of(action.value("tags"));
  // Clamped as 64-bit before the cast, so a huge number becomes 100 instead of wrapping; 0 becomes
  // 1.
  request.limit = static_cast<uint32_t>(std::clamp<uint64_t>(action.unsigned_number("limit").value_or(10), 1, 100));
  request.incomplete = action.flag("incomplete").value_or(false);
  // A ref wins over a selector. It is known to the helper and not to the audit world, so it is
  // exchanged for a selector first.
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
  auto raw = engine.world_call(tab, kAuditWorld, std::string(axe_core_script()), audit_page_script(request), 60s);
  if (!raw) return std::unexpected(raw.error());
  if (!raw->is_object()) return std::unexpected(std::string("the page gave no answer to the audit"));
  Json answer = shape_audit_findings(*raw, request);
  // The helper gives each failing element its ref, so the agent can act on it.
  for (auto* list : {&answer["violations"], answer.contains("incomplete") ? &answer["incomplete"] : nullptr}) {
    // The second pointer is null when incomplete was not asked for; indexing without the contains
    // test would have added a null entry to the answer.
    if (list == nullptr) continue;
    for (auto& rule : *list) {
      for (auto& node : rule["nodes"]) {
        const Json& target = node["target"];
        // Only a target of one plain selector can be looked up in the page's own document. Longer
        // or nested ones, as for elements in frames or shadow trees, keep a null ref.
        if (target.is_array() && target.size() == 1 && target[0].is_string()) {
          auto found = helper_op(engine, tab, "inspect", Json{{"selector", target[0]}});
          // A failed lookup leaves the ref null and the audit goes on, as the finding is still
          // useful with its selector and html.
          if (found && found->is_object() && (*found)["ref"].is_string()) node["ref"] = (*found)["ref"];
        }
        // Comes last because `target` above is a reference into this entry.
        node.erase("target");
      }
    }
  }
  return answer;
}

}  // namespace q7::browser
