// "webapps_list" through q7-harness: the real store file in the data folder, one load per process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/app_dirs.h"
#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;

// Sends web app commands to a real harness process and checks the JSON answers, the store file on
// disk and the announced events. A test that needs earlier data writes webapps.json before it
// starts the process, since a running process would not pick up a later edit. Requests carry an
// id, and the matching answer is looked up by that id and holds either "ok" or "err". The tests
// for damaged, newer and earlier files compare the bytes of the store or its backup to tell a copy
// from a rewrite.
const std::string kList = R"({"id":1,"win":"main","cmd":"webapps_list","args":{}})";

// Each call starts a new process, so the store is read afresh from disk. When the answer has no
// "ok" the failure is recorded and a null value returned, so the caller's checks go on without a
// crash.
json list_once() {
  auto run = test::run_harness({kList});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answer = test::answer_of(run, 1);
  EXPECT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : run.err);
  return answer && answer->contains("ok") ? (*answer)["ok"] : json();
}

// The smallest record the tests store: id, name and start address. It has no scope, so any scope
// seen later was filled in by the program.
json app(int n) {
  return json{{"id", fmt::format("w{}", n)},
              {"name", "App " + std::to_string(n)},
              {"startUrl", "https://app" + std::to_string(n) + ".test/"}};
}

std::filesystem::path store() { return *app_data_dir() / "webapps.json"; }
std::filesystem::path backup() { return *app_data_dir() / "webapps.json.bak"; }

// The two nested "args" differ: the outer one is the command's argument map, the inner one is the
// single parameter of that name. This is why a parse error names `args` for the command
// `webapps_install`.
std::string install(int id, const json& args) {
  return json{{"id", id}, {"win", "main"}, {"cmd", "webapps_install"}, {"args", {{"args", args}}}}.dump();
}

// Gives an empty string when the answer is missing or is not an error, so a comparison with the
// expected text fails as well.
std::string error_of(const test::HarnessRun& run, int id) {
  auto answer = test::answer_of(run, id);
  EXPECT_TRUE(answer && answer->contains("err")) << id << ": " << (answer ? answer->dump() : "no answer");
  return answer && answer->contains("err") ? (*answer)["err"].get<std::string>() : "";
}

TEST(WebAppsHarness, NoFileListsTheCatalogueAndLeavesNoFile) {
  auto list = list_once();
  EXPECT_EQ(list["apps"], json::array());
  EXPECT_EQ(list["catalog"].size(), 19u);
  EXPECT_EQ(list["problem"], nullptr);
  EXPECT_EQ(list["readOnly"], nullptr);
  // The answer has exactly the four keys checked above, so a new key in the listing also needs a
  // change here.
  EXPECT_EQ(list.size(), 4u);
  // Listing alone must not create the store file.
  EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST(WebAppsHarness, DamagedFileIsKeptAsBackup) {
  const std::string damaged = R"({"version": 2, "apps": [)";
  test::write_text(store(), damaged);
  auto list = list_once();
  EXPECT_EQ(list["apps"], json::array());
  EXPECT_EQ(list["problem"], "The web apps list was damaged — a copy was kept as webapps.json.bak");
  EXPECT_EQ(test::read_text(backup()), damaged);
  // The damaged file is copied, not moved: after the load its text stands both in the backup and
  // in the store.
  EXPECT_EQ(test::read_text(store()), damaged);
}

TEST(WebAppsHarness, NewerFormatIsReadOnlyAndUntouched) {
  // The text is indented, so the byte comparisons below would also catch a rewrite that kept the
  // values but changed the layout.
  const std::string newer = json{{"version", 3}, {"apps", {app(1)}}}.dump(1);
  test::write_text(store(), newer);
  auto list = list_once();
  ASSERT_EQ(list["apps"].size(), 1u);
  EXPECT_EQ(list["apps"][0]["label"], "App 1");
  EXPECT_EQ(list["readOnly"],
            "The web apps list was written by a newer q7 (format 3) — update q7; changes are not saved meanwhile");
  EXPECT_EQ(test::read_text(store()), newer);
  EXPECT_FALSE(std::filesystem::exists(backup()));

  // A second process loads the same newer file. The install must be refused with the text the
  // listing gave as readOnly, and the file must keep its bytes.
  auto run = test::run_harness({install(1, {{"startUrl", "https://new.test/"}})});
  EXPECT_EQ(error_of(run, 1),
            "The web apps list was written by a newer q7 (format 3) — update q7; changes are not saved meanwhile");
  EXPECT_EQ(test::read_text(store()), newer);
}

TEST(WebAppsHarness, EarlierFormatIsBackedUpAndRewritten) {
  // Two shapes count as earlier: a file with no version, and one whose version is the string "2"
  // instead of the number 2.
  for (const json& earlier : {json{{"apps", {app(1), app(2)}}}, json{{"version", "2"}, {"apps", {app(1), app(2)}}}}) {
    // Removing the backup of the previous round makes each round prove that the load creates one.
    std::filesystem::remove(backup());
    test::write_text(store(), earlier.dump());
    auto list = list_once();
    ASSERT_EQ(list["apps"].size(), 2u) << earlier.dump();
    EXPECT_EQ(list["problem"], "Web apps were moved to per-install storage: sign in to each app once more");
    EXPECT_EQ(test::read_text(backup()), earlier.dump());
    auto rewritten = json::parse(test::read_text(store()));
    EXPECT_EQ(rewritten["version"], 2);
    EXPECT_EQ(rewritten["apps"].size(), 2u);
    // The stored record had no scope. The rewritten one holds the value derived from its start
    // address, here the root of app1.test.
    EXPECT_EQ(rewritten["apps"][0]["scope"], "https://app1.test/");
  }
}

TEST(WebAppsHarness, ListsAtMost64AppsWithTheirLiveFields) {
  json apps = json::array();
  // Six more than the limit are stored. The first 64 are listed in file order, so w64 is the last
  // and w65 to w70 do not appear.
  for (int i = 1; i <= 70; ++i) apps.push_back(app(i));
  apps[0]["account"] = "work";
  apps[0]["nameSource"] = "user";
  test::write_text(store(), json{{"version", 2}, {"apps", apps}}.dump());
  auto list = list_once();
  ASSERT_EQ(list["apps"].size(), 64u);
  const auto& first = list["apps"][0];
  EXPECT_EQ(first["label"], "App 1 \u00b7 work");
  EXPECT_EQ(first["nameSource"], "user");
  // Values that are not set show up in two ways: tab, badge, liveTheme and icon are present as
  // null, while restartAboveMb and nameSource are left out of the object.
  EXPECT_EQ(first["tab"], nullptr);
  EXPECT_EQ(first["badge"], nullptr);
  EXPECT_EQ(first["liveTheme"], nullptr);
  EXPECT_EQ(first["icon"], nullptr);
  EXPECT_FALSE(first.contains("restartAboveMb"));
  EXPECT_FALSE(list["apps"][1].contains("nameSource"));
  EXPECT_EQ(list["apps"][63]["id"], "w64");
}

}  // namespace
}  // namespace q7

namespace q7 {
namespace {

TEST(WebAppsHarness, InstallFillsChecksAndAnnounces) {
  // One process handles all eight requests. Requests 1, 2, 3, 6 and 7 are refused, 4 and 5 install
  // an app, and 8 lists the result, which gives the two records and two events counted below.
  auto run = test::run_harness({
      install(1, {{"catalog", "jira"}}),
      install(2, {{"startUrl", "   "}}),
      install(3, {{"startUrl", "ftp://x.test"}}),
      install(4, {{"catalog", "jira"}, {"site", " Acme-Team "}}),
      install(5, {{"startUrl", "example.test/app/"}, {"name", "Example"}, {"themeColor", "#ABC"}}),
      install(6, {{"startUrl", "https://p.test/"}, {"session", {{"kind", "profile"}, {"id", "gone"}}}}),
      install(7, {{"startUrl", 5}}),
      R"({"id":8,"win":"main","cmd":"webapps_list","args":{}})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(error_of(run, 1), "enter the site name (letters, digits and dashes)");
  EXPECT_EQ(error_of(run, 2), "a web app needs an address");
  EXPECT_EQ(error_of(run, 3), "only http(s) sites can be installed");
  EXPECT_EQ(error_of(run, 6),
            "that browser profile no longer exists — choose another one, or an own environment, in the app's settings");
  // Only the start of the message is compared, which leaves the wording of the parse failure after
  // it open.
  EXPECT_TRUE(error_of(run, 7).starts_with("invalid args `args` for command `webapps_install`: "));

  auto jira = test::answer_of(run, 4);
  ASSERT_TRUE(jira && jira->contains("ok")) << run.err;
  const json& app = (*jira)["ok"];
  EXPECT_EQ(app["startUrl"], "https://acme-team.atlassian.net/jira");
  // The scope covers the whole site although the start address points to /jira, so pages beside
  // that path still belong to the app.
  EXPECT_EQ(app["scope"], "https://acme-team.atlassian.net/");
  EXPECT_EQ(app["name"], "Jira");
  EXPECT_EQ(app["catalog"], "jira");
  EXPECT_EQ(app["themeColor"], "#0c66e4");
  EXPECT_EQ(app["icon"], nullptr);
  EXPECT_TRUE(std::regex_match(app["id"].get<std::string>(), std::regex("w[0-9a-f]{12}")));
  auto example = test::answer_of(run, 5);
  ASSERT_TRUE(example && example->contains("ok"));
  EXPECT_EQ((*example)["ok"]["scope"], "http://example.test/");  // .test names are completed with http
  // The colour is put in lower case, but its three digits are not widened to six.
  EXPECT_EQ((*example)["ok"]["themeColor"], "#abc");

  // One event belongs to each successful install; the five refusals announce nothing.
  EXPECT_EQ(test::events_named(run, "webapps:changed").size(), 2u);
  auto stored = json::parse(test::read_text(store()));
  EXPECT_EQ(stored["version"], 2);
  ASSERT_EQ(stored["apps"].size(), 2u);
  EXPECT_EQ(stored["apps"][1]["name"], "Example");
  auto list = test::answer_of(run, 8);
  ASSERT_TRUE(list && list->contains("ok"));
  EXPECT_EQ((*list)["ok"]["apps"].size(), 2u);
}

TEST(WebAppsHarness, SignInImportIsRefusedAfterTheAppIsFound) {
  auto own = app(1);
  auto profiled = app(2);
  profiled["account"] = "work";
  profiled["session"] = {{"kind", "profile"}, {"id", "p1"}};
  test::write_text(store(), json{{"version", 2}, {"apps", {own, profiled}}}.dump());
  auto import = [](int id, const std::string& app_key, const json& from) {
    return json{
        {"id", id}, {"win", "main"}, {"cmd", "webapps_import_login"}, {"args", {{"id", app_key}, {"from", from}}}}
        .dump();
  };
  // Request 3 names both an unknown app and an unknown tab and is answered about the app, so the
  // app is looked up before the source. Request 2 finds its app by label, ignoring case, and is
  // refused for its profile session. Request 5 shows that a source may not give a tab and a
  // session together.
  auto run = test::run_harness({
      import(1, "w1", {{"tab", "t1"}}),
      import(2, "app 2 · WORK", {{"session", {{"kind", "profile"}, {"id", "default"}}}}),
      import(3, "w9", {{"tab", "no-such-tab"}}),
      import(4, "w1", "tab"),
      import(5, "web:w1", {{"tab", "t1"}, {"session", {{"kind", "clean"}}}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(error_of(run, 1), "copying a sign-in is not available in this version of q7 (separate app stores)");
  EXPECT_EQ(error_of(run, 2), "App 2 · work already uses a browser profile's sign-ins");
  EXPECT_EQ(error_of(run, 3), "no web app “w9” — list them with webapps.list");
  EXPECT_TRUE(error_of(run, 4).starts_with("invalid args `from` for command `webapps_import_login`"))
      << error_of(run, 4);
  EXPECT_TRUE(error_of(run, 5).starts_with("invalid args `from`"));
  // No refused import may announce a change.
  EXPECT_TRUE(test::events_named(run, "webapps:changed").empty());
}

TEST(WebAppsHarness, TheSixtyFifthInstallIsRefused) {
  json apps = json::array();
  for (int i = 1; i <= 64; ++i) apps.push_back(app(i));
  test::write_text(store(), json{{"version", 2}, {"apps", apps}}.dump());
  // The store starts exactly at the limit. Its bytes are kept for comparison, because a refused
  // install must neither save nor announce anything.
  auto before = test::read_text(store());
  auto run = test::run_harness({install(1, {{"startUrl", "https://sixty-five.test/"}})});
  EXPECT_EQ(error_of(run, 1), "at most 64 web apps");
  EXPECT_EQ(test::read_text(store()), before);
  EXPECT_TRUE(test::events_named(run, "webapps:changed").empty());
}

}  // namespace
}  // namespace q7
