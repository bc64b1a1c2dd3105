// Content blocking and page audits on WebKitGTK.
//
// `ContentFilters` keeps the compiled content-rule lists of a `WebKitUserContentFilterStore` and puts them on a
// view's content manager, or takes them off, as each load of the view's own document starts: the browser's
// choice (site switches, profiles) is asked once per page, so a page is filtered as a whole or not at all.
// `run_world_script` runs an audit engine in a script world of its own, apart from the page helper's (it cannot
// reach the helper's channel or its nonce) and from the page's.
//
// Threads: the main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser/engine/tab_host.h"
#include "util/mutex.h"

namespace q7 {

class ContentFilters {
 public:
  ContentFilters();
  ~ContentFilters();
  ContentFilters(const ContentFilters&) = delete;
  ContentFilters& operator=(const ContentFilters&) = delete;

  /// Loads each list from the store under `folder` by its id, compiling it there when the store lacks it.
  /// The lists replace the earlier ones once all are through; `done` then runs with the refused ones, and the
  /// store lets go of every other list it keeps (ids since dropped, or superseded by a new content hash).
  void set_rules(const std::filesystem::path& folder, std::vector<browser::ContentRuleList> lists,
                 browser::ContentFilterChoice choose, browser::ContentRulesDone done);
  /// A load of `url` starts in the view of `tab` (or is redirected there): the lists go on or come off.
  void page_load(WebKitWebView* view, std::string_view tab, std::string_view url);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The loads the content rules stopped in each tab's current page, as the web-process extension tells of them
/// (WebKit notes each on the page's console). Counted on the main thread, read from any.
class BlockedLoads {
 public:
  /// A new page of the tab is committed: its count starts again.
  void page_committed(std::string_view tab);
  void blocked(std::string_view tab);
  void forget(std::string_view tab);
  uint64_t count(std::string_view tab) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, uint64_t, std::less<>> counts_ Q7_GUARDED_BY(mutex_);
};

/// Evaluates `prelude` in the world named `world` of the view's main frame, then runs `body` there as an async
/// function; `done` gets the JSON text of the value it resolves to.
void run_world_script(WebKitWebView* view, std::string_view world, std::string_view prelude, std::string_view body,
                      browser::ScriptDone done);

}  // namespace q7
