/*
 * Exercises the browser's link rules as plain functions and small bookkeeping objects, with every
 * clock passed in as a number so that each time limit can be hit to the millisecond. The stateless
 * rules are checked through tables of inputs and expected answers. The stateful ones (recent
 * links, pending items, blocked popups, popup rate, open questions) are driven step by step on one
 * object, so later expectations depend on what earlier calls recorded, consumed or expired.
 * Inserting or reordering a call in those sequences changes what follows.
 */
#include <gtest/gtest.h>

#include "browser/data/link_rules.h"

namespace q7::browser {
namespace {

TEST(Links, NavigationScopeCoversItsOriginPathAndAlsoOrigins) {
  // The trailing slashes on both origins must not matter, and an origin listed in also is covered
  // for any path, while the main origin is limited to /app/.
  NavScope scope{.origin = "https://app.example/", .path_prefix = "/app/", .also = {"https://login.example//"}};
  // An empty prefix admits any path, yet the port is still part of the origin, so :8443 falls
  // outside.
  NavScope whole{.origin = "https://app.example", .path_prefix = "", .also = {}};
  struct Case {
    const NavScope& scope;
    const char* url;
    bool inside;
  } cases[] = {
      {scope, "https://app.example/app/x", true},      {scope, "https://app.example/other", false},
      {scope, "https://login.example/anything", true}, {scope, "http://app.example/app/x", false},
      {scope, "mailto:a@app.example", false},          {scope, "not a link", false},
      {whole, "https://app.example/any", true},        {whole, "https://app.example:8443/any", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nav_scope_contains(c.scope, c.url), c.inside) << c.url;
}

// The explicit choice comes first: "builtin" keeps even a mailto link inside and overrides openIn
// "system". With "default" or an empty choice the scheme and settings decide.
TEST(Links, TargetFollowsTheChoiceTheSchemeAndTheSettings) {
  Json none = Json::object();
  Json local_system = {{"links", {{"localhostIn", "system"}}}};
  // The capital B makes the value unknown, since setting values are matched exactly.
  Json all_system = {{"links", {{"openIn", "system"}, {"localhostIn", "Builtin"}}}};
  struct Case {
    const Json& settings;
    const char* url;
    const char* choice;
    const char* target;
  } cases[] = {
      {none, "mailto:a@b.c", "builtin", "builtin"},
      {none, "mailto:a@b.c", "default", "system"},
      {none, "HTTP://x.test/", "default", "system"},
      {none, "https://example.com/", "default", "builtin"},
      {local_system, "http://app.localhost:3000/", "", "system"},
      {local_system, "http://x.test/", "default", "system"},
      {local_system, "http://127.0.0.2/", "default", "builtin"},
      {all_system, "http://localhost/", "default", "system"},  // an unknown localhostIn falls to openIn
      {all_system, "https://example.com/", "builtin", "builtin"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_open_target(c.settings, c.url, c.choice), c.target) << c.url;
  // A name under .test is local but the bare suffix is not, and a trailing dot is not stripped,
  // unlike in is_dev_server_address.
  EXPECT_TRUE(is_local_link_host("a.test"));
  EXPECT_FALSE(is_local_link_host("test"));
  EXPECT_FALSE(is_local_link_host("localhost."));

  std::deque<RecentLink> recent;
  // Links 0 to 100 make 101 entries for a log that holds 100, so "0" is dropped from the front and
  // the newest, "100", sits at the back.
  for (int i = 0; i < 101; ++i) record_recent_link(recent, {std::to_string(i), "builtin", "ui", 1});
  EXPECT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().url, "1");
  EXPECT_EQ(to_compact(recent_link_value(recent.back())), R"({"url":"100","target":"builtin","source":"ui","at":1})");
}

TEST(Links, IncomingItemsGoToTheirWindow) {
  // The fields are links, files and the window they are meant for. Taking mutates pending, so the
  // calls below must run in this order.
  IncomingItems pending{{"https://a.test/"}, {"/tmp/f.pdf"}, "w1"};
  // Meant for w1 while it is open: another window gets nothing and the items stay.
  auto other = take_incoming_items(pending, "main", true, "main");
  EXPECT_TRUE(other.links.empty() && other.files.empty());
  // The third argument tells whether the window the items are meant for is still open, the fourth
  // names the preferred window.
  auto mine = take_incoming_items(pending, "w1", true, "main");
  EXPECT_EQ(mine.links, std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(mine.files, std::vector<std::string>{"/tmp/f.pdf"});
  // A successful take empties the pending items, so the same window cannot receive them twice.
  EXPECT_TRUE(take_incoming_items(pending, "w1", true, "main").links.empty());
  // Its window closed: any window takes them.
  pending = {{"x"}, {}, "w1"};
  EXPECT_EQ(take_incoming_items(pending, "main", false, "main").links.size(), 1u);
  // Meant for nobody: the preferred window takes them, or any when none is preferred.
  pending = {{"y"}, {}, std::nullopt};
  // The refused call leaves "y" in place, which is why main can still collect it on the next line.
  EXPECT_TRUE(take_incoming_items(pending, "w2", false, "main").links.empty());
  EXPECT_EQ(take_incoming_items(pending, "main", false, "main").links.size(), 1u);
  pending = {{"z"}, {}, std::nullopt};
  EXPECT_EQ(take_incoming_items(pending, "w2", false, std::nullopt).links.size(), 1u);
}

TEST(Links, ExternalLinksNewWindowsAndBlockedPopups) {
  // Success yields the scheme alone and failure yields the text of the refusal.
  EXPECT_EQ(check_external_link("mailto:a@b.c").value(), "mailto");
  EXPECT_EQ(check_external_link("javascript:alert(1)").error(), "javascript: links are not opened from pages");
  EXPECT_EQ(check_external_link("https://x/").error(), "https: links are not opened from pages");
  EXPECT_EQ(check_external_link("no link").error(), "not a link");
  // File shares, remote sessions, q7's own links and the desktop's risky handlers are refused without a question.
  for (std::string scheme : {"http",        "https",
                             "about",       "blob",
                             "data",        "file",
                             "filesystem",  "javascript",
                             "vbscript",    "view-source",
                             "q7",          "q7asset",
                             "q7proto",     "q7app",
                             "ipc",         "asset",
                             "smb",         "afp",
                             "nfs",         "cifs",
                             "ftp",         "ftps",
                             "sftp",        "webdav",
                             "dav",         "davs",
                             "vnc",         "rdp",
                             "ssh",         "telnet",
                             "disk",        "disks",
                             "nntp",        "news",
                             "x-man-page",  "help",
                             "applescript", "x-apple-helpbook",
                             "ms-msdt",     "search-ms",
                             "search",      "ms-officecmd",
                             "shell",       "mk",
                             "ms-its",      "its",
                             "hcp",         "ms-help",
                             "res"}) {
    auto refused = check_external_link(scheme + "://host/x");
    // Asserting here stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(refused) << scheme;
    EXPECT_EQ(refused.error(), scheme + ": links are not opened from pages");
  }
  for (std::string scheme : {"mailto", "tel", "zoommtg", "slack", "vscode", "magnet"}) {
    EXPECT_EQ(check_external_link(scheme + ":x").value(), scheme);
  }
  // "zoommtg:" is 8 characters, so 8184 more make exactly 8192, the longest link accepted; one
  // more character is refused.
  EXPECT_EQ(check_external_link("zoommtg:" + std::string(8192 - 8, 'a')).value(), "zoommtg");
  EXPECT_EQ(check_external_link("zoommtg:" + std::string(8192 - 7, 'a')).error(), "the link is too long");

  // With both flags false a link is blocked, but about:blank still gets a blank popup. The second
  // flag alone gives a tab, both give a popup, and a user name and password in the address turn
  // that popup into a tab.
  EXPECT_EQ(decide_new_window("https://x/", false, false), NewWindow::kBlock);
  EXPECT_EQ(decide_new_window("about:blank", false, false), NewWindow::kBlankPopup);
  EXPECT_EQ(decide_new_window("https://x/", false, true), NewWindow::kTab);
  EXPECT_EQ(decide_new_window("https://x/", true, true), NewWindow::kPopup);
  EXPECT_EQ(decide_new_window("https://u:p@x/", true, true), NewWindow::kTab);

  BlockedPopups popups;
  // Nine records at 1000 to 1008 exceed the eight kept per tab, so "0" is gone.
  for (int i = 0; i < 9; ++i) popups.record("t", std::to_string(i), 1000 + i);
  auto kept = popups.since("t", 0);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front(), "1");
  EXPECT_TRUE(popups.since("t", 2000).empty());
  popups.record("u", "x", 61005);  // a minute later the old ones go
  // Recording for "u" also prunes "t": at 61005 the entry from 1005 is exactly 60000 old and goes,
  // while "6" from 1006 is 59999 old and stays.
  EXPECT_EQ(popups.since("t", 0), (std::vector<std::string>{"6", "7", "8"}));

  PopupRate rate;
  // Six popups are allowed per key within ten seconds of the first at 1000; the seventh at 10999
  // is refused, and "tab:b" has its own count.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(rate.allow("tab:a", 1000 + i));
  EXPECT_FALSE(rate.allow("tab:a", 10999));
  EXPECT_TRUE(rate.allow("tab:b", 10999));
  EXPECT_TRUE(rate.allow("tab:a", 11000));  // a new window of ten seconds

  ExternalQuestions questions;
  EXPECT_EQ(questions.add({.url = "mailto:a", .scheme = "mailto", .tab = "t", .at = 100}), "x1");
  // The arguments are the tab, when its page was last touched, and now.
  EXPECT_FALSE(questions.may_ask("t", 0, 200));  // one open question per tab
  EXPECT_TRUE(questions.may_ask("u", 0, 200));
  EXPECT_TRUE(questions.take("x1", 300));
  // Taking a question removes it, so one answer cannot be used twice.
  EXPECT_FALSE(questions.take("x1", 300));
  questions.declined("t", 400);
  // The touch at 300 came before the refusal at 400, so the tab may not ask again yet.
  EXPECT_FALSE(questions.may_ask("t", 300, 500));
  EXPECT_TRUE(questions.may_ask("t", 450, 500));  // touched the page again after saying no
  EXPECT_EQ(questions.add({.at = 500}), "x2");
  // Added at 500, the question is already gone at exactly 120000 later.
  EXPECT_FALSE(questions.take("x2", 120500));  // expired
  EXPECT_TRUE(questions.mark_seen("t", 1000));
  EXPECT_FALSE(questions.mark_seen("t", 2999));
  // Two seconds must pass since the last accepted call at 1000; the refused one at 2999 did not
  // restart the wait.
  EXPECT_TRUE(questions.mark_seen("t", 3000));
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

TEST(Links, AgentsSeeTheRecentLinksOpenedOutsidePagesInLogOrder) {
  std::vector<RecentLink> older = {{"http://a/", "builtin", "terminal", 1},
                                   {"http://b/", "builtin", "page", 2},
                                   {"http://c/", "system", "web app Mail", 3}};
  // The sources "page" and "user" and those starting with "web app" are left out. The match is
  // case-sensitive, so "Page" passes.
  std::vector<RecentLink> newer = {{"http://d/", "builtin", "user", 4},
                                   {"http://e/", "system", "agent", 5},
                                   {"http://f/", "builtin", "web apps", 6},
                                   {"http://g/", "builtin", "Page", 7}};
  std::vector<std::string> urls;
  for (const auto& link : collect_page_targets(older, newer)) urls.push_back(link.url);
  // Links from the older list come first, each list in its own order.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/", "http://e/", "http://g/"}));
  EXPECT_TRUE(collect_page_targets({}, {}).empty());
}

}  // namespace
}  // namespace q7::browser
