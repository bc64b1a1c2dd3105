// The first page loads of tabs whose pages are filtered wait until the content rules are on their tab, so that
// no page of theirs starts loading unfiltered while the lists compile at start-up.
//
// A tab host asks `hold` as each navigation of a tab is about to start; a held one resumes (in the order they
// came) when the holding ends, or is dropped with its tab. A tab that shows a web page that was not held (its
// blocking is off) is not held again: its frames' loads come from that page and follow its choice.
//
// Threads: the main thread only.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/engine/tab_host.h"

namespace q7 {

class PageLoadHolds {
 public:
  /// Called with true to start the held load, with false when its tab went first.
  using Resume = std::function<void(bool start)>;

  /// From now until `release`, loads of pages `choose` accepts wait.
  void begin(browser::ContentFilterChoice choose);
  /// Keeps `resume` and answers true when the load of `url` in `tab` must wait; false lets it go now.
  bool hold(std::string_view tab, std::string_view url, Resume resume);
  /// The tab shows a page of `url` now (its load was let go).
  void page_shown(std::string_view tab, std::string_view url);
  /// Ends the holding: every held load starts, in order. Calls that come meanwhile are not held.
  void release();
  /// The tab went: its held loads never start.
  void drop(std::string_view tab);
  bool holding() const { return static_cast<bool>(choose_); }

 private:
  struct Held {
    std::string tab;
    Resume resume;
  };
  browser::ContentFilterChoice choose_;
  std::vector<Held> held_;
  std::set<std::string, std::less<>> shown_;
};

}  // namespace q7
