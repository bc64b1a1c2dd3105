// Scripts run straight in a tab's page, outside the page helper's calls: the browser's own in the helper's
// isolated world (the find bar) or in a world of their own (audits), and the user's or a test's in the page's
// own world (bookmarklets). Built by
// the engine and reached as `engine.scripts()`; it reaches the pages through the tab host on the main thread.
//
// Threads: every call blocks on the main thread and must run off it (async commands).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "browser/engine/engine_options.h"
#include "browser/engine/tab_host.h"
#include "browser/page/page_tools.h"

namespace q7::browser {

class PageScripts {
 public:
  /// `options` are the engine's: its main-thread poster and limit; `audit`: the host's `audit` capability.
  PageScripts(TabHost& views, const EngineOptions& options, bool audit)
      : views_(views), options_(options), audit_(audit) {}

  /// Runs `script` in the page's own world; the JSON text of its value.
  std::expected<std::optional<std::string>, std::string> TEST_page_script(const std::string& tab,
                                                                          std::string_view script);
  /// Runs `script` in the page's own world (a bookmarklet the user chose); the JSON text of its value.
  std::expected<std::optional<std::string>, std::string> run_page_world_script(const std::string& tab,
                                                                               std::string_view script) {
    return TEST_page_script(tab, script);
  }
  /// Runs `script` in the page helper's isolated world of the tab's main frame (the page cannot patch what it
  /// uses there); the JSON text of its value, within 20 s. Errors: "no tab <id>", "the page did not answer".
  std::expected<std::optional<std::string>, std::string> run_isolated_script(const std::string& tab,
                                                                             std::string_view script);
  /// The find bar on the tab's page: moves the page's selection to the next (or previous) match of `query` and
  /// counts the matches; an empty query clears the selection and finds nothing. Runs in the helper's isolated
  /// world, so the page sees neither the query nor the call. Errors: those of `run_isolated_script`.
  std::expected<FindResult, std::string> find_in_page(const std::string& tab, std::string_view query, bool backwards);
  /// Runs `body` as an async function in the script world `world` of the tab's main frame, after `prelude`;
  /// its value, read as data. Refused without the host's `audit` capability (audit.cc).
  std::expected<Json, std::string> world_call(const std::string& tab, std::string_view world, std::string prelude,
                                              std::string body, std::chrono::milliseconds timeout);

 private:
  TabHost& views_;
  const EngineOptions& options_;
  bool audit_;
};

}  // namespace q7::browser
