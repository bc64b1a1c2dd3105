// The agent's picture and paper actions on a resolved tab: `screenshot` (with the marks of the page and of its
// frames of other sites) and `pdf`. Threads: they block on the page; call them from an action's worker thread.
#pragma once

#include <expected>
#include <string>

#include "browser/agent/actions.h"
#include "util/json.h"

namespace q7::browser {

class BrowserEngine;

/// The agent's `screenshot` on a tab (woken by the dispatcher).
std::expected<Json, std::string> run_screenshot_action(BrowserEngine& engine, const Action& action,
                                                       const std::string& tab);

/// The agent's `pdf`: the argument checks, then the PDF saved into the Downloads folder (saved-file answer),
/// or with `data` the bytes as {"mimeType": "application/pdf", "data", "bytes"}; a paginated one tells `pages`.
std::expected<Json, std::string> run_pdf_action(BrowserEngine& engine, const Action& action, const std::string& tab);

}  // namespace q7::browser
