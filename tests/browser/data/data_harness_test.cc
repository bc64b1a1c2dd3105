// Browser data through the real q7-harness: the bookmarks command with its store, event, broken file, export and
// imports (an HTML file, a Chromium profile under the test's config home); content blocking's status and per-site
// switch; the refused extension add, and the default browser without q7's desktop entry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cases build their requests here, send them to the harness as one batch, then pick answers out by
// the id given and events by name. Ids must differ within a batch but may start again at 1 in the
// next. Order in a batch matters, as later requests are expected to see what earlier ones changed.
// Between runs the state lives in files under XDG_DATA_HOME and XDG_CONFIG_HOME, which cases write
// beforehand, read afterwards, and which the fixture clears before each case.
std::string call(int id, const std::string& cmd, const json& args = json::object()) {
  return json{{"id", id}, {"win", "main"}, {"cmd", cmd}, {"args", args}}.dump();
}
std::string bookmarks(int id, const json& op) { return call(id, "browser_bookmarks", {{"op", op}}); }

// The variable must be set: a path cannot be built from the null that getenv returns for an
// unknown name.
fs::path env_dir(const char* name) { return fs::path(std::getenv(name)); }
fs::path browser_dir() { return env_dir("XDG_DATA_HOME") / "com.vellumcore.q7" / "browser"; }
fs::path config_dir() { return env_dir("XDG_CONFIG_HOME") / "com.vellumcore.q7"; }

// A missing or failed answer marks the test failed but does not stop it. The null returned then
// gives null again for further key lookups, so the comparisons below fail in turn and the rest of
// the case still reports.
json ok(const test::HarnessRun& run, int id) {
  auto answer = test::answer_of(run, id);
  EXPECT_TRUE(answer && answer->contains("ok")) << id << ": " << (answer ? answer->dump() : run.err);
  return answer && answer->contains("ok") ? (*answer)["ok"] : json();
}
// Adds no failure of its own. A missing answer and a successful one both give "(no error)", so
// comparing with a message fails for either, and EXPECT_NE against it demands a real refusal.
std::string err(const test::HarnessRun& run, int id) {
  auto answer = test::answer_of(run, id);
  return answer && answer->contains("err") ? (*answer)["err"].get<std::string>() : "(no error)";
}

class BrowserDataHarness : public ::testing::Test {
 protected:
  // Clearing happens before the case, so leftovers of an interrupted run do no harm; remove_all
  // accepts a path that does not exist. The config directory goes too because a site switched off
  // in settings.json would show up in the next blocking case, and the Chromium profile because one
  // case expects exactly one import source.
  void SetUp() override {
    fs::remove_all(browser_dir());
    fs::remove_all(config_dir());
    fs::remove_all(env_dir("XDG_CONFIG_HOME") / "chromium");
  }
};

TEST_F(BrowserDataHarness, BookmarksAddSaveAnnounceAndRecover) {
  fs::create_directories(browser_dir());
  test::write_text(browser_dir() / "bookmarks.json", "{broken");
  auto run = test::run_harness({bookmarks(1, {{"op", "add"}, {"url", "example.com"}, {"title", "Ex"}}),
                                bookmarks(2, {{"op", "add"}}), bookmarks(3, {{"op", "nope"}}),
                                bookmarks(4, {{"op", "add"}, {"url", "javascript:alert(1)"}, {"scripts", true}}),
                                bookmarks(5, {{"op", "get"}})});
  auto added = ok(run, 1);
  // The address is stored completed: `example.com` gains the scheme and the final slash.
  EXPECT_EQ(added["node"]["url"], "https://example.com/");
  EXPECT_EQ(added["node"]["title"], "Ex");
  EXPECT_EQ(err(run, 2), "bookmarks: missing field `url`");
  EXPECT_TRUE(err(run, 3).starts_with("bookmarks: unknown variant `nope`")) << err(run, 3);
  EXPECT_EQ(ok(run, 4)["node"]["url"], "javascript:alert(1)");  // the user's own command may store one
  auto events = test::events_named(run, "browser:bookmarks");
  // Five requests, two events: the adds with ids 1 and 4. The two refused operations and the `get`
  // announce nothing.
  ASSERT_EQ(events.size(), 2u);
  // The event carries the whole tree. An add without `parent` lands in the first root, the bar.
  EXPECT_EQ(events[0]["payload"]["roots"][0]["children"][0]["id"], added["node"]["id"]);
  // The damaged file was copied aside before the first save replaced it.
  size_t broken = 0;
  for (const auto& entry : fs::directory_iterator(browser_dir())) {
    if (entry.path().filename().string().starts_with("bookmarks.broken-")) {
      ++broken;
      EXPECT_EQ(test::read_text(entry.path()), "{broken");
    }
  }
  // One copy although two adds were saved: the second save replaced a file that was already good.
  EXPECT_EQ(broken, 1u);
  auto file = json::parse(test::read_text(browser_dir() / "bookmarks.json"));
  EXPECT_EQ(file["roots"][0]["children"].size(), 2u);
  // What `get` answers is the same document as the file on disk, both adds included.
  EXPECT_EQ(ok(run, 5), file);
}

// What the interface relays for an agent (`agent` set) never stores a script, whatever the operation asks.
TEST_F(BrowserDataHarness, AnAgentsBookmarksNeverHoldAScript) {
  // `agent` sits beside `op`, not inside it, so the operation's own `scripts` flag is a separate
  // thing and cannot lift the limit.
  auto as_agent = [](int id, const json& op) { return call(id, "browser_bookmarks", {{"op", op}, {"agent", true}}); };
  json script = {{"id", "s1"}, {"title", "x"}, {"url", "javascript:alert(1)"}};
  // Two ways in are tried: an add that asks for scripts, and a restore that brings a ready-made
  // node holding one.
  auto run = test::run_harness({as_agent(1, {{"op", "add"}, {"url", "javascript:alert(1)"}, {"scripts", true}}),
                                as_agent(2, {{"op", "restore"}, {"node", script}, {"parent", "bar"}, {"index", 0}}),
                                as_agent(3, {{"op", "add"}, {"url", "example.com"}}), bookmarks(4, {{"op", "get"}})});
  EXPECT_NE(err(run, 1), "(no error)");
  EXPECT_NE(err(run, 2), "(no error)");
  EXPECT_EQ(ok(run, 3)["node"]["url"], "https://example.com/");
  // Read back without the agent flag, so a script that had been stored would be visible here. Only
  // the node of request 3 may be present.
  auto bar = ok(run, 4)["roots"][0]["children"];
  ASSERT_EQ(bar.size(), 1u) << bar;
  EXPECT_EQ(bar[0]["url"], "https://example.com/");
}

TEST_F(BrowserDataHarness, BookmarksAtTheNodeLimit) {
  json bar = json::array();
  // Ids n0 to n99999 fill the store exactly, each different; the add below would be bookmark
  // 100,001.
  for (int i = 0; i < 100000; ++i)
    bar.push_back({{"id", fmt::format("n{}", i)}, {"title", "t"}, {"url", "https://a/"}});
  fs::create_directories(browser_dir());
  test::write_text(browser_dir() / "bookmarks.json",
                   json{{"version", 1},
                        {"roots",
                         {{{"id", "bar"}, {"title", "B"}, {"children", bar}},
                          {{"id", "other"}, {"title", "O"}, {"children", json::array()}}}}}
                       .dump());
  // Reading and checking 100,000 nodes takes seconds in a debug build on a busy machine: a generous limit.
  auto run = test::run_harness({bookmarks(1, {{"op", "add"}, {"url", "a.com"}})}, {}, 120000);
  EXPECT_EQ(err(run, 1), "q7 keeps at most 100000 bookmarks");
  // The refused add must leave the tree alone, so no change is announced.
  EXPECT_TRUE(test::events_named(run, "browser:bookmarks").empty());
}

TEST_F(BrowserDataHarness, ExportImportAndChromiumSource) {
  test::TempDir dir;
  auto html = (dir / "out.html").string();
  // A run of its own, because the folder's id is made by the store and the next batch needs it as
  // `parent`. The saved file carries the folder over.
  auto run = test::run_harness({bookmarks(1, {{"op", "addFolder"}, {"title", "Work"}})});
  std::string work = ok(run, 1)["node"]["id"];
  run = test::run_harness({bookmarks(1, {{"op", "add"}, {"url", "w.com"}, {"parent", work}}),
                           bookmarks(2, {{"op", "add"}, {"url", "b.com"}}),
                           bookmarks(3, {{"op", "add"}, {"url", "o.com"}, {"parent", "other"}}),
                           bookmarks(4, {{"op", "export"}, {"path", html}}),
                           bookmarks(5, {{"op", "export"}, {"path", "rel.html"}}), bookmarks(6, {{"op", "get"}})});
  // The export counts the folder as well: Work, w.com, b.com and o.com make 4.
  EXPECT_EQ(ok(run, 4), (json{{"path", html}, {"count", 4}}));
  EXPECT_EQ(err(run, 5), "export to an absolute path ending in .html");
  // Kept in memory for comparison, since the store is deleted next.
  json before = ok(run, 6);

  // A fresh store imports the export: the bar's nodes go straight into the unused bar, the rest under the import.
  fs::remove_all(browser_dir());
  auto chromium = env_dir("XDG_CONFIG_HOME") / "chromium" / "Default";
  test::write_text(
      chromium / "Bookmarks",
      R"({"roots":{"bookmark_bar":{"type":"folder","children":[{"type":"url","name":"C","url":"https://c.com/"}]},
                       "other":{"type":"folder","children":[]}}})");
  run = test::run_harness({bookmarks(1, {{"op", "import"}, {"file", html}}), bookmarks(2, {{"op", "get"}}),
                           bookmarks(3, {{"op", "sources"}}),
                           bookmarks(4, {{"op", "import"}, {"source", "chrome:Chromium:Default"}}),
                           bookmarks(5, {{"op", "import"}, {"source", "chrome:Chromium:Default"}})});
  auto imported = ok(run, 1);
  // Three against the 4 exported: the import counts the links w.com, b.com and o.com, not the
  // folder Work.
  EXPECT_EQ(imported["added"], 3);
  EXPECT_EQ(imported["from"], "\u201cout\u201d");
  auto after = ok(run, 2);
  // Compares titles in order and leaves ids and other fields out.
  auto titles = [](const json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["title"]);
    return out;
  };
  EXPECT_EQ(titles(after["roots"][0]["children"]), titles(before["roots"][0]["children"]));
  // Added without a title, the bookmark is titled by its host, and that survives the round trip.
  EXPECT_EQ(titles(after["roots"][0]["children"][0]["children"]), std::vector<std::string>{"w.com"});
  const auto& import_folder = after["roots"][1]["children"][0];
  EXPECT_EQ(import_folder["title"], "Imported from \u201cout\u201d");
  EXPECT_EQ(titles(import_folder["children"]), titles(before["roots"][1]["children"]));
  auto sources = ok(run, 3)["sources"];
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], (json{{"id", "chrome:Chromium:Default"},
                              {"browser", "Chromium"},
                              {"profile", "Default"},
                              {"kind", "chrome"},
                              {"file", (chromium / "Bookmarks").string()}}));
  auto chrome = ok(run, 4);
  EXPECT_EQ(chrome["added"], 1);
  EXPECT_EQ(chrome["from"], "Chromium");
  auto tree = json::parse(test::read_text(browser_dir() / "bookmarks.json"));
  // Index 1, because the folder of the HTML import is already the first child of the second root.
  const auto& chrome_folder = tree["roots"][1]["children"][1];
  EXPECT_EQ(chrome_folder["title"], "Imported from Chromium");
  EXPECT_EQ(chrome_folder["children"][0]["title"], "Bookmarks bar");  // the bar was in use
  // Everything known the second time: nothing written, no event for it.
  auto again = ok(run, 5);
  EXPECT_EQ(again["added"], 0);
  // The one skipped is c.com, added by request 4.
  EXPECT_EQ(again["skipped"], 1);
  // The two imports that added something, requests 1 and 4, account for both events.
  EXPECT_EQ(test::events_named(run, "browser:bookmarks").size(), 2u);
}

TEST_F(BrowserDataHarness, BlockingStatusSiteAndUpdate) {
  auto run = test::run_harness(
      {call(1, "browser_blocking", {{"op", {{"op", "status"}, {"tab", nullptr}}}}),
       call(2, "browser_blocking", {{"op", {{"op", "site"}, {"site", " WWW.Example.com/path "}, {"on", false}}}}),
       call(3, "browser_blocking", {{"op", {{"op", "update"}}}}),
       call(4, "browser_blocking", {{"op", {{"op", "site"}}}}),
       call(5, "browser_blocking", {{"op", {{"op", "site"}, {"site", "a_b.com"}, {"on", true}}}}),
       call(6, "browser_blocking", {{"op", {{"op", "site"}, {"site", "a.com"}}}}),
       call(7, "browser_blocking", {{"op", "x"}})});
  auto status = ok(run, 1);
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["state"], "unavailable");
  // `on` is the user's setting and stays true even where blocking is unavailable.
  EXPECT_EQ(status["on"], true);
  EXPECT_EQ(status["httpsUpgrade"], true);
  // The total is 0 although the first list below reports 61 rules, as that list is not ready.
  EXPECT_EQ(status["rules"], 0);
  EXPECT_TRUE(status["checkedAt"].is_null());
  ASSERT_EQ(status["lists"].size(), 3u);
  EXPECT_EQ(status["lists"][0], (json{{"id", "seed"},
                                      {"title", "q7 built-in"},
                                      {"rules", 61},
                                      {"ready", false},
                                      {"updatedAt", nullptr},
                                      {"error", nullptr}}));
  EXPECT_EQ(status["lists"][1]["id"], "easylist");
  // A null `tab` asks for the general status, so the answer has no tab part.
  EXPECT_FALSE(status.contains("tab"));
  auto site = ok(run, 2);
  EXPECT_EQ(site["site"], "example.com");
  EXPECT_EQ(site["reloadedTabs"], json::array());
  EXPECT_EQ(site["status"]["offSites"], json::array({"example.com"}));
  auto settings = json::parse(test::read_text(config_dir() / "settings.json"));
  EXPECT_EQ(settings["browser"]["blockingOffSites"], json::array({"example.com"}));
  auto changed = test::events_named(run, "settings:changed");
  // Only request 2 changes settings. Requests 5 and 6 are refused before anything is written.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["payload"]["origin"], "browser");
  // The event carries the full settings, equal to the file just saved.
  EXPECT_EQ(changed[0]["payload"]["settings"], settings);
  EXPECT_EQ(err(run, 3), "content blocking is not available on this system yet");
  EXPECT_EQ(err(run, 4), "site is missing");
  EXPECT_EQ(err(run, 5), "not a site: a_b.com (a host like github.com)");
  EXPECT_EQ(err(run, 6), "on is missing");
  EXPECT_EQ(err(run, 7), "unknown blocking op (status | update | site)");
}

TEST_F(BrowserDataHarness, AgentBlockingActions) {
  auto agent = [](int id, const json& action) { return call(id, "browser_agent", {{"action", action}}); };
  auto run =
      test::run_harness({agent(1, {{"action", "blockingSite"}, {"site", "ads.example.com"}, {"on", false}}),
                         agent(2, {{"action", "blockingSite"}, {"site", "example.com"}, {"tab", "bt1"}, {"on", true}}),
                         agent(3, {{"action", "blocking"}}), agent(4, {{"action", "blocking"}, {"tab", "bt-none"}}),
                         agent(5, {{"action", "blockingSite"}, {"site", "example.com"}, {"on", true}})});
  EXPECT_EQ(ok(run, 1), (json{{"site", "ads.example.com"},
                              {"on", false},
                              {"reloadedTabs", json::array()},
                              {"offSites", {"ads.example.com"}},
                              {"blockTrackers", true}}));
  // The clash is reported although no tab bt1 was opened, so the arguments are checked before the
  // tab is looked up.
  EXPECT_EQ(err(run, 2), "pass site (a host like github.com) or tab, not both");
  EXPECT_EQ(ok(run, 3)["offSites"], json::array({"ads.example.com"}));
  EXPECT_EQ(err(run, 4), "no tab bt-none — list them with browser.tabs");
  // Turning the parent domain back on leaves a stored host below it.
  EXPECT_EQ(ok(run, 5)["offSites"], json::array({"ads.example.com"}));
  // Requests 1 and 5 each announce a change, the second even though the list of sites stays as it
  // was.
  EXPECT_EQ(test::events_named(run, "settings:changed").size(), 2u);
}

TEST_F(BrowserDataHarness, RefusedExtensionsAndDefaultBrowser) {
  auto run =
      test::run_harness({call(1, "browser_extension_add", {{"path", "/nowhere"}}), call(2, "browser_extension_add"),
                         call(3, "browser_extensions"), call(4, "browser_extension_remove", {{"id", "x"}}),
                         call(5, "browser_default_status"), call(6, "browser_default_set")});
  EXPECT_EQ(err(run, 1), "Extensions are not available in this version of q7.");
  // A missing `path` fails as a bad argument, before the answer that extensions are unavailable.
  EXPECT_TRUE(err(run, 2).starts_with("invalid args `path`"));
  EXPECT_EQ(ok(run, 3), (json{{"supported", false},
                              {"reason", "Extensions are not available in this version of q7."},
                              {"items", json::array()}}));
  // Neither refused add nor the listing may create the extensions file.
  EXPECT_FALSE(fs::exists(browser_dir() / "extensions.json"));
  EXPECT_EQ(err(run, 4), "no such extension");
  // Without q7's desktop entry installed the desktop cannot start q7 for a link.
  constexpr const char* kNoEntry =
      "Setting q7 as the default browser needs its desktop entry com.vellumcore.q7.desktop, which is not installed.";
  auto status = ok(run, 5);
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["isDefault"], false);
  EXPECT_EQ(status["reason"], kNoEntry);
  // The set command refuses with the very text the status gives as its reason.
  EXPECT_EQ(err(run, 6), kNoEntry);
}

}  // namespace
}  // namespace q7
