/*
 * Sorts links and window requests by their address and keeps short-lived records about them. The
 * free functions work on what the caller passes in and answer with a target, a scheme or a
 * NewWindow. The classes measure expiry against the `now` of each call, so no clock is read and
 * old entries leave only when a later call sweeps them. For a link to another application,
 * check_external_link and may_ask come before add, which enforces nothing itself; take then closes
 * the question, and mark_seen or declined leaves a stamp for the tab.
 */
#include "browser/data/link_rules.h"

#include <algorithm>
#include <array>

#include "browser/address/url.h"
#include "core/settings_schema.h"

namespace q7::browser {
namespace {

// A stamp later than `now` gives 0 and counts as new. Plain unsigned subtraction would wrap: at
// 5000 with now 4000 would look enormously old and expire at once.
uint64_t age(uint64_t at, uint64_t now) { return now > at ? now - at : 0; }

// Schemes a page never hands to another application, and no question offers to: web content (which tabs handle
// themselves), q7's and the window shell's own schemes, file shares and remote sessions (a link would connect
// to a server the page chose, sending the user's name or keys), disk images and news, help viewers, and the
// desktop handlers that ran code from a link on other systems. Then the engine's own and other browsers'
// internal and extension schemes.
constexpr std::array<std::string_view, 60> kRefusedSchemes = {"http",
                                                              "https",
                                                              "about",
                                                              "blob",
                                                              "data",
                                                              "file",
                                                              "filesystem",
                                                              "javascript",
                                                              "vbscript",
                                                              "view-source",
                                                              "q7",
                                                              "q7asset",
                                                              "q7proto",
                                                              "q7app",
                                                              "ipc",
                                                              "asset",
                                                              "smb",
                                                              "afp",
                                                              "nfs",
                                                              "cifs",
                                                              "ftp",
                                                              "ftps",
                                                              "sftp",
                                                              "webdav",
                                                              "dav",
                                                              "davs",
                                                              "vnc",
                                                              "rdp",
                                                              "ssh",
                                                              "telnet",
                                                              "disk",
                                                              "disks",
                                                              "nntp",
                                                              "news",
                                                              "x-man-page",
                                                              "help",
                                                              "applescript",
                                                              "x-apple-helpbook",
                                                              "ms-msdt",
                                                              "search-ms",
                                                              "search",
                                                              "ms-officecmd",
                                                              "shell",
                                                              "mk",
                                                              "ms-its",
                                                              "its",
                                                              "hcp",
                                                              "ms-help",
                                                              "res",
                                                              "ws",
                                                              "wss",
                                                              "webkit",
                                                              "resource",
                                                              "jar",
                                                              "chrome",
                                                              "chrome-extension",
                                                              "moz-extension",
                                                              "webkit-extension",
                                                              "q7ipc",
                                                              "ghelp"};

}  // namespace

bool is_local_link_host(std::string_view host) {
  return host == "[::1]" || host == "localhost" || host == "127.0.0.1" ||
         (host.size() > 9 && host.ends_with(".localhost")) || (host.size() >= 5 && host.ends_with(".test"));
}

bool nav_scope_contains(const NavScope& scope, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  auto bare = [](std::string_view origin) {
    while (origin.ends_with('/')) origin.remove_suffix(1);
    return origin;
  };
  auto origin = parsed->origin();
  // Comes before the scope's own origin because these entries are admitted with any path; the
  // prefix below applies to `scope.origin` alone.
  if (std::ranges::any_of(scope.also, [&](const std::string& entry) { return bare(entry) == origin; })) return true;
  if (bare(scope.origin) != origin) return false;
  return !scope.path_prefix || parsed->path.starts_with(*scope.path_prefix);
}

std::string link_open_target(const Json& settings, std::string_view url, std::string_view explicit_target) {
  // Any other text, including an empty one, counts as no choice and falls through to the address
  // and the settings.
  if (explicit_target == "system" || explicit_target == "builtin") return std::string(explicit_target);
  if (!url.starts_with("http")) return "system";
  // A local host without a `links.localhostIn` setting is not decided here; it goes on to
  // `links.openIn` like any other address.
  if (auto parsed = parse_url(url); parsed && parsed->host && is_local_link_host(*parsed->host)) {
    if (auto local = setting_string(settings, "links.localhostIn")) return *local;
  }
  return setting_string(settings, "links.openIn").value_or("builtin");
}

void record_recent_link(std::deque<RecentLink>& links, RecentLink link) {
  // The newest link is at the back, so trimming takes the oldest from the front: the 101st entry
  // pushes out the first. Looping also shortens a list that arrived longer than the limit.
  links.push_back(std::move(link));
  while (links.size() > kRecentLinksMax) links.pop_front();
}

IncomingItems take_incoming_items(IncomingItems& pending, std::string_view caller, bool target_open,
                                  const std::optional<std::string>& preferred) {
  // The preferred window matters only for items without a target. Items meant for "w2" go to "w2"
  // while it is open, even if "w1" is preferred; once it is closed, whichever window calls first
  // gets them.
  bool mine = pending.target ? (*pending.target == caller || !target_open) : (!preferred || *preferred == caller);
  if (!mine) return {};
  IncomingItems taken{std::move(pending.links), std::move(pending.files), std::nullopt};
  // Moving the lists out leaves the target behind, so the whole record is reset. Otherwise the old
  // target would still decide who may take the items that arrive next.
  pending = {};
  return taken;
}

OrderedJson recent_link_value(const RecentLink& link) {
  return OrderedJson{{"url", link.url}, {"target", link.target}, {"source", link.source}, {"at", link.at}};
}

// Returns copies in log order, so the result stays valid when the log behind the spans changes.
std::vector<RecentLink> collect_page_targets(std::span<const RecentLink> older, std::span<const RecentLink> newer) {
  std::vector<RecentLink> out;
  out.reserve(4);
  for (auto part : {older, newer}) {
    for (const auto& link : part) {
      if (link.source != "page" && link.source != "user" && !link.source.starts_with("web app")) out.push_back(link);
    }
  }
  return out;
}

std::expected<std::string, std::string> check_external_link(std::string_view url) {
  // Checked before parsing, so overlong text never reaches the parser. A link of exactly 8192
  // bytes still passes.
  if (url.size() > 8192) return std::unexpected("the link is too long");
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected("not a link");
  // The list names what is refused; any other scheme passes, so "mailto:" yields "mailto". The
  // match is exact and the list is in lower case, which relies on parse_url giving schemes in that
  // form.
  if (std::ranges::find(kRefusedSchemes, parsed->scheme) != kRefusedSchemes.end()) {
    return std::unexpected(parsed->scheme + ": links are not opened from pages");
  }
  return parsed->scheme;
}

NewWindow decide_new_window(std::string_view url, bool sized, bool gesture) {
  bool blank = url.empty() || url == "about:blank";
  // Without a gesture the size plays no part: an empty window is still granted as kBlankPopup,
  // while a request that names an address is blocked.
  if (!gesture) return blank ? NewWindow::kBlankPopup : NewWindow::kBlock;
  if (!sized) return NewWindow::kTab;
  if (blank) return NewWindow::kPopup;
  auto parsed = parse_url(url);
  bool web = parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->username.empty() &&
             parsed->password.empty();
  return web ? NewWindow::kPopup : NewWindow::kTab;
}

void BlockedPopups::record(const std::string& opener, std::string url, uint64_t now) {
  // Sweeps every opener, not just this one, so openers that never return do not stay in the map.
  // The iterator continues from what erase returns, because the erased one is no longer valid.
  for (auto it = openers_.begin(); it != openers_.end();) {
    std::erase_if(it->second, [&](const Entry& e) { return age(e.at, now) >= 60000; });
    it = it->second.empty() ? openers_.erase(it) : std::next(it);
  }
  // Looked up after the sweep, which could have erased this opener's list and left the reference
  // dangling.
  auto& list = openers_[opener];
  list.push_back({now, std::move(url)});
  if (list.size() > 8) list.pop_front();
}

// Reads without expiring anything, so entries over a minute old can remain until the next record;
// `at` is the only bound here. It is inclusive, and addresses come oldest first with repeats kept.
std::vector<std::string> BlockedPopups::since(const std::string& opener, uint64_t at) const {
  std::vector<std::string> out;
  if (auto it = openers_.find(opener); it != openers_.end()) {
    for (const auto& e : it->second) {
      if (e.at >= at) out.push_back(e.url);
    }
  }
  return out;
}

bool PopupRate::allow(const std::string& key, uint64_t now) {
  // Must run before the lookup: a key whose window has ended has to be gone for try_emplace to
  // start a new one at `now`. For a running window try_emplace changes nothing.
  std::erase_if(windows_, [&](const auto& w) { return age(w.second.first, now) >= 10000; });
  auto& [start, count] = windows_.try_emplace(key, now, 0).first->second;
  // Refused calls are counted too, but the start stays put, so they do not prolong the wait. Calls
  // at 0 to 5000 ms, one a second, pass; a seventh at 6000 is refused; one at 10000 opens a new
  // window.
  return ++count <= 6;
}

// An entry goes as soon as its age reaches the limit. The other methods that take `now`, except
// declined, call this first, so they never act on expired entries.
void ExternalQuestions::prune(uint64_t now) {
  std::erase_if(questions_, [&](const auto& q) { return age(q.second.at, now) >= 120000; });
  std::erase_if(handed_over_, [&](const auto& t) { return age(t.second, now) >= 2000; });
  std::erase_if(declined_, [&](const auto& t) { return age(t.second, now) >= 10000; });
}

// The caller must have set `at`, since the question's lifetime is measured from it; left at 0, it
// would be dropped by the next prune once `now` reaches 120000. Ids start at "x1" and are not
// reused by this object.
std::string ExternalQuestions::add(ExternalQuestion question) {
  auto id = "x" + std::to_string(++counter_);
  questions_[id] = std::move(question);
  return id;
}

// Removes what it returns, so a question can be answered once; a second call with the same id, or
// one after expiry, gets nullopt.
std::optional<ExternalQuestion> ExternalQuestions::take(const std::string& id, uint64_t now) {
  prune(now);
  auto it = questions_.find(id);
  if (it == questions_.end()) return std::nullopt;
  auto question = std::move(it->second);
  questions_.erase(it);
  return question;
}

// Only answers and reserves nothing, so add has to follow under the same hold of the lock for the
// limit to stay true.
bool ExternalQuestions::may_ask(const std::optional<std::string>& tab, uint64_t last_gesture, uint64_t now) {
  prune(now);
  if (tab) {
    if (std::ranges::any_of(questions_, [&](const auto& q) { return q.second.tab == tab; })) return false;
    // The gesture must be strictly later than the decline: after a decline at 5000, a gesture at
    // 5000 is refused and one at 5001 may ask. Without a new gesture the tab waits until prune
    // drops the decline.
    if (auto it = declined_.find(*tab); it != declined_.end() && !(it->second < last_gesture)) return false;
  }
  return questions_.size() < kOpenMax;
}

bool ExternalQuestions::mark_seen(const std::string& tab, uint64_t now) {
  prune(now);
  // A refusal leaves the old stamp alone, so repeated attempts do not extend the pause: 0 passes,
  // 1500 is refused, 2000 passes.
  if (handed_over_.contains(tab)) return false;
  handed_over_[tab] = now;
  return true;
}

}  // namespace q7::browser
