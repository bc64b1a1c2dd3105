// Content blocking with a host that filters (the fake one, switched on): the switches choose per page, the
// lists reach the host, and the list update fetches conditionally, keeps what came and refuses what it must.
// The audit's findings are sorted and trimmed as the agent reads them.
#include "browser/blocking/blocking.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "browser/agent/audit.h"
#include "browser/blocking/filter_list.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"
#include "util/files.h"

namespace q7::browser {
namespace {

// Walks a table through blocking_choice, which answers whether to filter a page and the one reason
// the status shows for it.
TEST(BlockingChoice, SwitchesSitesAndProfiles) {
  BlockingSettings settings{.off_sites = {"shop.example"}, .off_profiles = {"work"}};
  struct Case {
    BlockingSettings settings;
    std::string url;
    std::optional<std::string> profile;
    bool on;
    std::string reason;
  };
  // The copy keeps the off site and the off profile. The last case uses an address and a missing
  // profile that match neither, so the global switch alone must give "off".
  BlockingSettings off = settings;
  off.block_trackers = false;
  std::vector<Case> cases = {
      {settings, "https://news.example/a", std::nullopt, true, "on"},
      {settings, "https://www.shop.example/cart", std::nullopt, false, "site"},
      {settings, "https://eu.shop.example/", "default", false, "site"},
      {settings, "https://news.example/a", "work", false, "profile"},
      {settings, "https://news.example/a", "default", true, "on"},
      {settings, "file:///tmp/a.html", std::nullopt, false, "page"},
      {settings, "about:blank", std::nullopt, false, "page"},
      {off, "https://news.example/a", std::nullopt, false, "off"},
  };
  for (const auto& c : cases) {
    auto [on, reason] = blocking_choice(c.settings, c.url, c.profile);
    EXPECT_EQ(on, c.on) << c.url;
    EXPECT_EQ(reason, c.reason) << c.url;
  }
}

// Pins the text of the metadata as well as its round trip, since the file outlives the run that
// wrote it. Top-level keys are indented by two spaces, and an absent last_modified is written as
// null, not left out.
TEST(BlockingMeta, WrittenFormReadsBack) {
  BlockingMeta meta{.checked_at = 7,
                    .lists = {{"easylist", ListMeta{.identifier = "easylist-1",
                                                    .rules = 3,
                                                    .skipped = 1,
                                                    .fetched_at = 5,
                                                    .etag = "\"x\"",
                                                    .last_modified = std::nullopt}}}};
  auto text = blocking_meta_text(meta);
  EXPECT_NE(text.find("\n  \"checkedAt\": 7,"), std::string::npos) << text;
  EXPECT_LT(text.find("\"identifier\""), text.find("\"lastModified\": null"));
  auto back = read_blocking_meta(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->checked_at, 7u);
  EXPECT_EQ(back->lists, meta.lists);
  // Stored header values go back to the server in the next update's conditional request, so only
  // text that fits in a header line is kept. Quotes, spaces and tabs pass unchanged, while a line
  // break or a byte outside ASCII, here the two bytes of an accented letter, gives nullopt.
  EXPECT_EQ(storable_header("W/\"a b\"\tc"), "W/\"a b\"\tc");
  EXPECT_EQ(storable_header("a\nb"), std::nullopt);
  EXPECT_EQ(storable_header("caf\xc3\xa9"), std::nullopt);
}

// An engine connected to the fake host, with an empty data folder and one off site and one off
// profile already set. The host's tasks run on loop_, while the tests call the engine from their
// own thread, so a test has to sync with the loop before it reads what a posted task changed.
class BlockingEngineTest : public ::testing::Test {
 protected:
  BlockingEngineTest()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view) { return true; }) {
    // Set before connect_host, so the engine meets a host that can already filter.
    host_.TEST_set_capabilities({.content_filters = true});
    blocking_->connect_host(
        host_, [this](std::function<void()> task) { loop_.post(std::move(task)); },
        [](std::string_view tab) -> std::optional<std::string> {
          // Only "work-tab" belongs to a profile. Any other tab id has none, so a test picks the
          // profile switch simply by naming its tab.
          return tab == "work-tab" ? std::optional<std::string>("work") : std::nullopt;
        });
    blocking_->apply_settings(
        Json{{"browser", {{"blockingOffSites", {"off.example"}}, {"blockingOffProfiles", {"work"}}}}});
    blocking_->load_meta(dir_.path());
  }
  // The host's rule installs in the order it recorded them, so back() is the latest one.
  std::vector<std::string> rule_calls() {
    std::vector<std::string> out;
    for (const auto& call : host_.calls()) {
      if (call.starts_with("content_rules ")) out.push_back(call);
    }
    return out;
  }
  // An id that the status does not list gives null, and a key looked up in that null reads as null
  // too. An "error" of null therefore says something only about a list known to be there.
  Json list_status(const std::string& id) {
    Json status = blocking_->status(std::nullopt);
    for (const auto& list : status["lists"]) {
      if (list.value("id", std::string()) == id) return list;
    }
    return nullptr;
  }

  // The order of these members matters: host_ posts to loop_, and blocking_ is connected to host_
  // and reads dir_. Members are destroyed in reverse, so this fixture lets go of the engine first,
  // then the host, the loop and the folder.
  test::TempDir dir_;
  test::MainLoop loop_;
  FakeTabHost host_;
  std::shared_ptr<BlockingEngine> blocking_ = std::make_shared<BlockingEngine>(
      [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path(); });
};

// Before any list is in, nothing is filtered; once the built-in list is, pages are filtered as the switches say.
TEST_F(BlockingEngineTest, InstalledListsFilterThePagesTheSwitchesAllow) {
  EXPECT_EQ(blocking_->status(std::nullopt)["state"], "loading");
  EXPECT_FALSE(host_.TEST_filters("t1", "https://news.example/"));
  // Blocks until the host has taken the rules, which is why the status can be read right after it
  // without polling. The folder holds no downloaded list, so the single call names the built-in
  // seed list.
  blocking_->install(std::chrono::seconds(10));
  ASSERT_EQ(rule_calls().size(), 1u);
  EXPECT_TRUE(rule_calls()[0].starts_with("content_rules seed-"));
  auto status = blocking_->status(TabFacts{.id = "t1", .url = "https://news.example/a"});
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["rules"], builtin_filter_list().rules);
  EXPECT_EQ(status["tab"]["blocking"], true);
  EXPECT_EQ(status["tab"]["site"], "news.example");
  EXPECT_EQ(blocking_->status(TabFacts{.id = "t1", .url = "https://a.off.example/"})["tab"]["reason"], "site");
  EXPECT_TRUE(host_.TEST_filters("t1", "https://news.example/"));
  EXPECT_FALSE(host_.TEST_filters("t1", "https://www.off.example/"));
  EXPECT_FALSE(host_.TEST_filters("work-tab", "https://news.example/"));
  // A changed switch reaches the host without another install: the rules stay in, but the page
  // that was filtered above no longer is. "off" also takes the place of "ready" in the status.
  blocking_->apply_settings(Json{{"browser", {{"blockTrackers", false}}}});
  EXPECT_FALSE(host_.TEST_filters("t1", "https://news.example/"));
  EXPECT_EQ(blocking_->status(std::nullopt)["state"], "off");
}

// The HTTPS upgrade follows its own switch and the blocking switches of sites and profiles; the tab's status
// counts the loads the host says its rules stopped.
TEST_F(BlockingEngineTest, TheHostHearsTheUpgradeSwitchesAndTellsBlockedLoads) {
  auto upgrade_calls = [&] {
    loop_.sync([] { return 0; });  // what was posted before has run
    std::vector<std::string> out;
    for (const auto& call : host_.calls()) {
      if (call.starts_with("https_upgrade ")) out.push_back(call);
    }
    return out;
  };
  // Connecting and applying the fixture's settings add up to exactly one call. The profile "work"
  // reaches the host as the store name "profile:work".
  EXPECT_EQ(upgrade_calls(), std::vector<std::string>{"https_upgrade on sites=off.example stores=profile:work"});
  // Settings are applied as a whole, not merged with the earlier ones. This object leaves out
  // blockingOffProfiles, so the work profile set by the fixture is gone and the next call ends in
  // an empty "stores=".
  blocking_->apply_settings(
      Json{{"browser", {{"httpsUpgrade", false}, {"blockingOffSites", {"a.example", "b.example"}}}}});
  EXPECT_EQ(upgrade_calls().back(), "https_upgrade off sites=a.example,b.example stores=");

  blocking_->install(std::chrono::seconds(10));
  TabFacts tab{.id = "t1", .url = "https://news.example/a"};
  EXPECT_EQ(blocking_->status(tab)["tab"]["blocked"], 0);
  // The count is asked of the host each time the status is built, so it moves from 0 to 3 with no
  // new install or settings.
  host_.TEST_set_blocked_loads(3);
  EXPECT_EQ(blocking_->status(tab)["tab"]["blocked"], 3);
}

// The update asks again with what the last answer said, keeps the list and its metadata, and refuses a list
// that is too large or an answer that is not a list, keeping what it had.
TEST_F(BlockingEngineTest, UpdateFetchesConditionallyAndKeepsWhatCame) {
  std::vector<http::Request> seen;
  std::map<std::string, http::Response> answers;
  answers["https://easylist.to/easylist/easylist.txt"] =
      http::Response{.status = 200,
                     .headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}},
                     .body = "[Adblock Plus 2.0]\n||ads.example^\n/banner/*\n"};
  answers["https://easylist.to/easylist/easyprivacy.txt"] = http::Response{.status = 500};
  // Stands in for the network: it records each request and answers by address. Changing answers
  // between updates is how the test plays the server's next reply. The cap on each request keeps
  // an oversized list from being read in full.
  auto fetch = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
    seen.push_back(request);
    EXPECT_EQ(request.body_cap, kMaxFilterListBytes);
    return answers[request.url];
  };
  blocking_->update(fetch);
  ASSERT_EQ(seen.size(), 2u);
  // Nothing is stored yet, so the first request is unconditional.
  EXPECT_TRUE(seen[0].headers.empty());
  auto easylist = list_status("easylist");
  // The header line in brackets is not counted, which leaves the two rules below it.
  EXPECT_EQ(easylist["rules"], 2);
  EXPECT_EQ(easylist["ready"], true);
  EXPECT_EQ(easylist["error"], nullptr);
  EXPECT_EQ(list_status("easyprivacy")["error"], "could not fetch the list: the server answered 500");
  // One of the two lists failed, so the update as a whole does not count as a check, although
  // easylist was kept.
  EXPECT_EQ(blocking_->status(std::nullopt)["checkedAt"], nullptr);
  auto meta = read_blocking_meta(read_file(dir_.path() / "blocking" / "meta.json").value());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->lists["easylist"].etag, "\"v1\"");
  EXPECT_EQ(read_file(dir_.path() / "blocking" / "easylist.txt").value(),
            "[Adblock Plus 2.0]\n||ads.example^\n/banner/*\n");
  // "content_rules " is 14 characters long, so "easylist-" is expected at 14 + 22 = 36. Another 22
  // characters of names come before it: the latest call does not carry easylist alone.
  EXPECT_EQ(rule_calls().back().find("easylist-"), std::string("content_rules ").size() + 22);

  // Unchanged, then too large, then garbage: the kept list stays and is still installed.
  answers["https://easylist.to/easylist/easylist.txt"] = http::Response{.status = 304};
  answers["https://easylist.to/easylist/easyprivacy.txt"] = http::Response{.status = 304};
  seen.clear();
  blocking_->update(fetch);
  ASSERT_EQ(seen.size(), 2u);
  // The kept ETag and Last-Modified come back as If-None-Match and If-Modified-Since. The
  // easyprivacy request below has neither, because its only answer was a 500 and nothing was
  // stored.
  EXPECT_EQ(seen[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"If-None-Match", "\"v1\""}, {"If-Modified-Since", "Tue, 01 Dec 2026 10:00:00 GMT"}}));
  EXPECT_TRUE(seen[1].headers.empty());
  EXPECT_EQ(list_status("easylist")["ready"], true);
  // A 304 is good only for a list that is already kept. For easyprivacy there is no copy to fall
  // back on, so the same answer is an error.
  EXPECT_EQ(list_status("easyprivacy")["error"], "could not fetch the list: the server answered 304");

  answers["https://easylist.to/easylist/easylist.txt"] =
      http::Response{.status = 200, .body = std::string(kMaxFilterListBytes + 1, 'a'), .truncated = true};
  blocking_->update(fetch);
  EXPECT_EQ(list_status("easylist")["error"], "the list is larger than 20 MB");
  // The status is 200, so only a look at the body can tell a sign-in page from a list. The error
  // is recorded, while the rule count, the ready flag and the file below still come from the first
  // update.
  answers["https://easylist.to/easylist/easylist.txt"] = http::Response{.status = 200, .body = "<html>sign in</html>"};
  blocking_->update(fetch);
  EXPECT_EQ(list_status("easylist")["error"], "the answer is not a filter list in Adblock Plus syntax");
  EXPECT_EQ(list_status("easylist")["rules"], 2);
  EXPECT_EQ(list_status("easylist")["ready"], true);
  EXPECT_EQ(read_file(dir_.path() / "blocking" / "easylist.txt").value(),
            "[Adblock Plus 2.0]\n||ads.example^\n/banner/*\n");
}

// The first pages wait for the lists: a tab whose page they would filter starts loading only once they are in;
// pages they leave alone, blocking switched off and tabs that went are never held up.
class BlockingFirstPageTest : public BlockingEngineTest {
 protected:
  // Views are created on the loop's thread. The call returns once the view exists, which may be
  // before its page has started to load.
  void open(const std::string& tab, const std::string& url) {
    loop_.sync([&] { return host_.create_view({.tab_id = tab, .window = "main", .url = url}).has_value(); });
  }
  // Empty while the page is held back, and empty as well for a tab that was dropped.
  std::string address(const std::string& tab) {
    return loop_.sync([&] { return host_.current_address(tab); });
  }
  template <class F>
  bool eventually(F check) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(BlockingFirstPageTest, FilteredPagesWaitForTheListsAndOthersGoAtOnce) {
  struct Case {
    std::string tab, url;
    bool waits;
  };
  // A page waits only if the lists would filter it. The blank page, the subdomain of the off site
  // and the tab of the work profile would go unfiltered anyway, so holding them would gain
  // nothing.
  std::vector<Case> cases = {{"t1", "https://news.example/", true},
                             {"t2", "about:blank", false},
                             {"t3", "https://a.off.example/", false},
                             {"work-tab", "https://news.example/", false},
                             {"gone", "https://news.example/b", true}};
  for (const auto& c : cases) open(c.tab, c.url);
  for (const auto& c : cases) EXPECT_EQ(address(c.tab).empty(), c.waits) << c.tab;
  loop_.sync([&] {
    // Dropped while its page is still held. Releasing the held pages after the install must skip
    // this tab, so its address stays empty below.
    host_.drop_view("gone");
    return 0;
  });
  blocking_->install(std::chrono::seconds(10));
  // The install posts work to the loop. This waits for that work to run before the addresses are
  // read.
  loop_.sync([] { return 0; });
  EXPECT_EQ(address("t1"), "https://news.example/");
  EXPECT_EQ(address("gone"), "");
  EXPECT_TRUE(host_.TEST_filters("t1", "https://news.example/"));
  EXPECT_EQ(list_status("seed")["error"], nullptr);
  // Past the first install nothing waits.
  open("t4", "https://news.example/c");
  EXPECT_EQ(address("t4"), "https://news.example/c");
}

// A store slower than the bound: the waiting pages go on without the lists, and the list's status says why,
// also after the list came in at last.
TEST_F(BlockingFirstPageTest, ASlowStoreLetsThePagesGoAfterTheBoundAndSaysWhy) {
  // The stall has to be in place before the install starts, or the fake host would answer at once
  // and no bound would be reached.
  loop_.sync([&] {
    host_.TEST_stall_content_rules(true);
    return 0;
  });
  open("t1", "https://news.example/");
  ASSERT_EQ(address("t1"), "");
  // The install blocks until the host finishes, so it needs a thread of its own. The 60 s bounds
  // the install itself, and the 50 ms is how long pages are held. The checks up to the join are
  // EXPECT because a failed ASSERT would return with the thread still joinable, which ends the
  // whole program.
  std::thread install([&] { blocking_->install(std::chrono::seconds(60), std::chrono::milliseconds(50)); });
  EXPECT_TRUE(eventually([&] { return address("t1") == "https://news.example/"; }));
  // The message gives whole seconds and at least one, so the 50 ms bound reads as 1 s.
  EXPECT_EQ(list_status("seed")["error"], "not compiled within 1 s: pages load without this list until it is");
  EXPECT_EQ(blocking_->status(std::nullopt)["state"], "loading");
  loop_.sync([&] {
    host_.TEST_finish_content_rules();
    return 0;
  });
  // Joined only after the host was told to finish, otherwise this would sit out the long bound.
  // Once it returns, the list's final status is set.
  install.join();
  EXPECT_EQ(list_status("seed")["ready"], true);
  EXPECT_EQ(list_status("seed")["error"],
            "compiled after more than 1 s: pages that started loading before went without this list");
}

TEST(AuditFindings, MostSevereFirstAtOrAboveTheImpactWithinTheLimit) {
  auto rule = [](const char* id, const char* impact, int nodes) {
    Json list = Json::array();
    for (int i = 0; i < nodes; ++i) {
      list.push_back({{"target", {"#n" + std::to_string(i)}}, {"html", "<img>"}, {"failure", "Fix it"}});
    }
    return Json{{"id", id}, {"impact", impact}, {"help", "h"}, {"helpUrl", "u"}, {"tags", {"wcag2a"}}, {"nodes", list}};
  };
  Json raw = {{"url", "http://x/"},
              {"engine", "axe-core 4"},
              {"violations",
               {rule("region", "moderate", 1), rule("image-alt", "critical", 12), rule("color-contrast", "serious", 2),
                rule("label", "critical", 1), rule("landmark-one-main", "minor", 1)}},
              {"incomplete", {rule("video-caption", "critical", 1)}}};
  // "moderate" is the lowest impact that stays, so the minor landmark-one-main is dropped and four
  // of the five rules remain. The limit cuts the elements shown per rule, not the rules: image-alt
  // keeps 10 nodes but still counts 12.
  AuditRequest request{.impact = "moderate", .limit = 10};
  auto out = shape_audit_findings(raw, request);
  std::vector<std::string> ids;
  for (const auto& v : out["violations"]) ids.push_back(v["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"image-alt", "label", "color-contrast", "region"}));
  EXPECT_EQ(out["violations"][0]["count"], 12);
  EXPECT_EQ(out["violations"][0]["nodes"].size(), 10u);
  EXPECT_EQ(out["violations"][0]["nodes"][0]["selector"], "#n0");
  EXPECT_FALSE(out.contains("incomplete"));
  // Incomplete findings are left out unless asked for.
  request.incomplete = true;
  request.limit = 1;
  out = shape_audit_findings(raw, request);
  EXPECT_EQ(out["incomplete"][0]["id"], "video-caption");
  EXPECT_EQ(out["violations"][0]["nodes"].size(), 1u);
}

// Frames of other sites are audited depth-first, nested ones included, each under its parent; past the cap the
// rest are listed with the note, and a frame that cannot be reached says why.
TEST(AuditFrames, NestedFramesOfOtherSitesAreWalkedDepthFirstUpToTheCap) {
  // A frame counts as one of another site only when sameOrigin is false. Entries without the key,
  // such as #inner and #same, were audited along with the document that holds them, so they are
  // listed but never asked for.
  auto cross = [](std::string selector) { return Json{{"selector", selector}, {"sameOrigin", false}}; };
  auto image_alt =
      Json::array({{{"id", "image-alt"}, {"impact", "critical"}, {"total", 1}, {"nodes", {{{"target", {"img"}}}}}}});
  std::map<std::string, Json> nested = {{"#a", Json::array({cross("#a1"), cross("#a2")})},
                                        {"#a1", Json::array({cross("#a1x"), {{"selector", "#same"}}})}};
  // Twelve frames of other sites at the top level (#a, #gone, #b and #c0 to #c8) and three nested
  // ones (#a1, #a2 and #a1x) make 15. With the two of the same origin, 17 entries are listed.
  Json met = Json::array({{{"selector", "#inner"}}, cross("#a"), cross("#gone"), cross("#b")});
  for (int i = 0; i < 9; ++i) met.push_back(cross("#c" + std::to_string(i)));
  Json raw = {{"violations", Json::array()}, {"incomplete", Json::array()}, {"frames", met}};
  uint32_t next = 0;
  std::vector<std::string> asked;
  auto audit_one = [&](std::optional<uint32_t> parent, const std::string& selector) -> FrameAudit {
    asked.push_back((parent ? fmt::format("f{} ", *parent) : std::string()) + selector);
    // Returns before a number is taken, so #b becomes f5, right after #a2 as f4. The failed try
    // still uses up one of the twelve places.
    if (selector == "#gone") return {.found = std::unexpected(std::string("the frame's element is gone"))};
    auto number = ++next;
    return {.number = number,
            .found = Json{{"violations", image_alt},
                          {"incomplete", Json::array()},
                          {"frames", nested.contains(selector) ? nested[selector] : Json::array()}}};
  };
  // Returns the list of frames and also merges what they found into raw, which the last checks
  // read.
  auto listed = audit_frames_of_findings(raw, audit_one, 12);

  // 15 frames of other sites are met: the first twelve are asked, the last three get the note.
  EXPECT_EQ(asked, (std::vector<std::string>{"#a", "f1 #a1", "f2 #a1x", "f1 #a2", "#gone", "#b", "#c0", "#c1", "#c2",
                                             "#c3", "#c4", "#c5"}));
  ASSERT_EQ(listed.size(), 17u) << listed.dump();
  EXPECT_EQ(listed[0], (Json{{"selector", "#inner"}, {"frame", nullptr}, {"audited", true}}));
  EXPECT_EQ(listed[1], (Json{{"selector", "#a"}, {"frame", "f1"}, {"audited", true}}));
  EXPECT_EQ(listed[2], (Json{{"selector", "#a1"}, {"frame", "f2"}, {"parent", "f1"}, {"audited", true}}));
  EXPECT_EQ(listed[3], (Json{{"selector", "#a1x"}, {"frame", "f3"}, {"parent", "f2"}, {"audited", true}}));
  EXPECT_EQ(listed[4], (Json{{"selector", "#same"}, {"frame", nullptr}, {"parent", "f2"}, {"audited", true}}));
  EXPECT_EQ(listed[5], (Json{{"selector", "#a2"}, {"frame", "f4"}, {"parent", "f1"}, {"audited", true}}));
  EXPECT_EQ(
      listed[6],
      (Json{{"selector", "#gone"}, {"frame", nullptr}, {"audited", false}, {"error", "the frame's element is gone"}}));
  for (size_t i = 14; i < 17; ++i) {
    EXPECT_EQ(listed[i]["audited"], false) << listed[i].dump();
    EXPECT_EQ(listed[i]["error"], "only the first 12 frames of other sites are audited") << listed[i].dump();
  }
  // Entry 13 is #c5, the twelfth and last frame asked. It is f11 because #gone took no number.
  EXPECT_EQ(listed[13]["frame"], "f11");
  // Each frame's findings are the page's, every element marked with its frame.
  ASSERT_EQ(raw["violations"].size(), 1u);
  // Twelve frames were asked and #gone gave nothing, so 11 findings of one element each fold into
  // a single image-alt rule. Elements keep the order of the walk, so the third comes from #a1x,
  // frame 3.
  EXPECT_EQ(raw["violations"][0]["total"], 11);
  EXPECT_EQ(raw["violations"][0]["nodes"].size(), 11u);
  EXPECT_EQ(raw["violations"][0]["nodes"][2]["frame"], 3);
}

}  // namespace
}  // namespace q7::browser
