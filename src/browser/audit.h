// The agent's accessibility audit: axe-core, compiled into q7, runs in a script world of its own in the tab's
// main frame (never the page helper's, so it cannot reach the helper's channel or nonce, and never the page's,
// so the page cannot replace it), and its violations come back most severe first, with the refs of the failing
// elements resolved by the page helper.
//
// Threads: `run_audit` blocks on the page; call it from an action's worker thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "browser/actions.h"
#include "util/json.h"

namespace q7::browser {

class BrowserEngine;

/// The compiled-in axe-core source (a stand-in that defines no `axe` when it was not installed at build time).
std::string_view axe_core_script();

/// What the page-side run is asked to do, from an `audit` action.
struct AuditRequest {
  std::optional<std::string> selector;  // the part of the page to audit (a ref is turned into one first)
  std::vector<std::string> rules;       // run these rules only
  std::vector<std::string> tags;        // else rules with these tags
  std::string impact = "minor";         // the least severe impact listed
  uint32_t limit = 10;                  // failing elements listed per rule, 1 to 100
  bool incomplete = false;              // also the checks that need a person's review
};

/// The async function body that runs axe in the audit world and answers its raw findings.
std::string audit_page_script(const AuditRequest& request);

/// Sorts and trims the raw findings: violations at or above the impact, most severe first (then by rule id),
/// each with `count` and at most `limit` elements; `incomplete` only when asked. Elements keep `target`
/// (axe's selector path) for the refs to be filled in.
Json shape_audit_findings(const Json& raw, const AuditRequest& request);

/// The `audit` action on a resolved tab.
std::expected<Json, std::string> run_audit(BrowserEngine& engine, const Action& action, const std::string& tab);

}  // namespace q7::browser
