// The agent's accessibility audit: axe-core, compiled into q7, runs in a script world of its own in the tab's
// main frame (never the page helper's, so it cannot reach the helper's channel or nonce, and never the page's,
// so the page cannot replace it), and in that world's view of each frame of the same origin; frames of another
// site get a run in a world made for it inside the frame. Violations come back most severe first, with the
// refs of the failing elements resolved by the page helper (of the frame, "f2e5", for another site's frame).
//
// Threads: `run_audit` blocks on the page; call it from an action's worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/agent/actions.h"
#include "util/json.h"

namespace q7::browser {

class BrowserEngine;

/// The compiled-in axe-core source (a stand-in that defines no `axe` when it was not installed at build time).
std::string_view axe_core_script();

/// The audit's page script after its `request` line (audit_page.js), as compiled in.
std::string_view audit_page_body();

/// What the page-side run is asked to do, from an `audit` action.
struct AuditRequest {
  std::optional<std::string> selector;  // the part of the page to audit (a ref is turned into one first)
  std::vector<std::string> rules;       // run these rules only
  std::vector<std::string> tags;        // else rules with these tags
  std::string impact = "minor";         // the least severe impact listed
  uint32_t limit = 10;                  // failing elements listed per rule, 1 to 100
  bool incomplete = false;              // also the checks that need a person's review
};

/// The async function body that runs axe in the audit world and answers its raw findings: the document's and
/// those of its frames of the same origin (targets "iframe >>> element"), and under `frames` every frame met.
std::string audit_page_script(const AuditRequest& request);
/// What runs before that body: axe itself, keeping its own source for the frames.
std::string audit_prelude();
/// What auditing one frame of another site gave: the frame's number once it was reached, and its raw findings
/// (with the frames its run met) or why there are none.
struct FrameAudit {
  std::optional<uint32_t> number;
  std::expected<Json, std::string> found = std::unexpected(std::string());
};
/// Audits the frame of another site at `selector` in the document of frame `parent` (none: the page's own).
using AuditOneFrame = std::function<FrameAudit(std::optional<uint32_t> parent, const std::string& selector)>;

/// Walks the frames `raw` lists depth-first: each frame of another site, up to `most` of them (nested ones
/// included), is audited through `audit_one` and its findings added to `raw` with each element marked with its
/// frame's number; then the frames its run met. Answers the `frames` list of the answer ({selector, frame: "f2"
/// or null, parent: "f2" for a frame met inside a frame of another site, audited, error?}).
Json audit_frames_of_findings(Json& raw, const AuditOneFrame& audit_one, size_t most);
/// The same through the tab's frame calls, at most 12 frames of other sites.
Json audit_other_site_frames(BrowserEngine& engine, const std::string& tab, Json& raw, const std::string& script);

/// Sorts and trims the raw findings: violations at or above the impact, most severe first (then by rule id),
/// each with `count` (a rule's `total` when given) and at most `limit` elements; `incomplete` only when asked. Elements
/// keep `target` (axe's selector path) for the refs to be filled in.
Json shape_audit_findings(const Json& raw, const AuditRequest& request);

/// The `audit` action on a resolved tab.
std::expected<Json, std::string> run_audit(BrowserEngine& engine, const Action& action, const std::string& tab);

}  // namespace q7::browser
