// Links: where a link opens (the built-in browser or the system), the recent-links list, links for other
// applications and the questions about them, and what becomes of a page's request for a new window.
//
// Pure records and decisions; the link service (engine/links.h) and the pop-up windows (popups.h) keep them under
// the browser state's lock and do the opening. Threads: any, under the caller's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/records.h"
#include "util/json.h"

namespace q7::browser {

/// "system" or "builtin": an explicit choice of either is kept; links not starting with "http" go to the
/// system; local hosts follow `links.localhostIn`, the rest `links.openIn`, else "builtin".
std::string link_open_target(const Json& settings, std::string_view url, std::string_view explicit_target);
/// "[::1]", "localhost", "127.0.0.1", "*.localhost", "*.test".
bool is_local_link_host(std::string_view host);

struct RecentLink {
  std::string url;
  std::string target;
  std::string source;
  uint64_t at = 0;
};
inline constexpr size_t kRecentLinksMax = 100;

/// Links and files that reached the application for the browser, waiting for the window that shows them.
struct IncomingItems {
  std::vector<std::string> links;
  std::vector<std::string> files;
  std::optional<std::string> target;  // the window they are meant for
};
/// Hands the pending items to the calling window, emptying them, when they are its own: meant for it, or for
/// a window no longer open, or for nobody while the caller is the preferred window (or none is). Otherwise
/// answers empty lists and keeps them.
IncomingItems take_incoming_items(IncomingItems& pending, std::string_view caller, bool target_open,
                                  const std::optional<std::string>& preferred);
void record_recent_link(std::deque<RecentLink>& links, RecentLink link);
OrderedJson recent_link_value(const RecentLink& link);
/// The recent links agents are shown, from the log's older part, then its newer part: those the user's pages,
/// the interface itself and web apps opened are left out (their source is "page", "user" or begins with
/// "web app").
std::vector<RecentLink> collect_page_targets(std::span<const RecentLink> older, std::span<const RecentLink> newer = {});

/// An http(s) address inside a tab's navigation scope: an origin of `also`, or the scope's origin with a path
/// that begins with its prefix (trailing slashes of origins ignored). Other schemes are outside.
bool nav_scope_contains(const NavScope& scope, std::string_view url);

/// The scheme of a link another application may take; errors "the link is too long", "not a link",
/// "<scheme>: links are not opened from pages" (web, local and script schemes).
std::expected<std::string, std::string> check_external_link(std::string_view url);

enum class NewWindow { kBlock, kTab, kPopup, kBlankPopup };
/// What a page's request for a new window becomes, from the address, whether it gave a size and whether the
/// user acted on the page within the last ten seconds.
NewWindow decide_new_window(std::string_view url, bool sized, bool gesture);

/// The pop-ups blocked per opener in the last minute, at most 8 each.
class BlockedPopups {
 public:
  void record(const std::string& opener, std::string url, uint64_t now);
  std::vector<std::string> since(const std::string& opener, uint64_t at) const;

 private:
  struct Entry {
    uint64_t at = 0;
    std::string url;
  };
  std::map<std::string, std::deque<Entry>> openers_;
};

/// At most 6 new windows per opener in a window of 10 s that starts with the first.
class PopupRate {
 public:
  bool allow(const std::string& key, uint64_t now);

 private:
  std::map<std::string, std::pair<uint64_t, int>> windows_;  // start, count
};

/// One question whether a link may go to another application.
struct ExternalQuestion {
  std::string url;
  std::string scheme;
  std::optional<std::string> tab;
  std::optional<std::pair<std::string, std::string>> site;  // store key and the page's origin, for "always"
  uint64_t at = 0;
};

/// Open questions (two minutes), tabs that just handed a link over (2 s) and tabs whose question was just
/// declined (10 s).
class ExternalQuestions {
 public:
  static constexpr size_t kOpenMax = 16;
  void prune(uint64_t now);
  /// Registers without pruning or limits: "x" and the next number.
  std::string add(ExternalQuestion question);
  std::optional<ExternalQuestion> take(const std::string& id, uint64_t now);
  /// Fewer than 16 open; for a tab, none of its own open and no decline after its last gesture.
  bool may_ask(const std::optional<std::string>& tab, uint64_t last_gesture, uint64_t now);
  size_t open_count(uint64_t now) {
    prune(now);
    return questions_.size();
  }
  /// False when the tab handed a link over within 2 s; otherwise notes it now.
  bool mark_seen(const std::string& tab, uint64_t now);
  void declined(const std::string& tab, uint64_t now) { declined_[tab] = now; }

 private:
  std::map<std::string, ExternalQuestion> questions_;
  std::map<std::string, uint64_t> handed_over_;
  std::map<std::string, uint64_t> declined_;
  uint64_t counter_ = 0;
};

}  // namespace q7::browser
