// The store's reading of webapps.json: formats, notices, limits and the written document.
#include "webapps/store.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace q7::webapps {
namespace {

Json app_json(int n) {
  return Json{{"id", "w" + std::to_string(n)},
              {"name", "App " + std::to_string(n)},
              {"startUrl", "https://app" + std::to_string(n) + ".test/"}};
}

// The reader takes three kinds of input: text, no file (nullopt) or a read error (unexpected).
// This wraps the first kind.
StoreLoad interpret(std::string text) { return interpret_web_apps_file(std::optional<std::string>(std::move(text))); }

// Each kind of file has its own mix of results: `backup` and `save` ask for a copy and a rewrite,
// `problem` and `readOnly` carry notices, and `migrate` marks the move to per-install storage.
TEST(WebAppStore, InterpretsEveryKindOfFile) {
  auto none = interpret_web_apps_file(std::nullopt);
  EXPECT_TRUE(none.apps.empty());
  EXPECT_FALSE(none.backup || none.save || none.readOnly || none.problem);

  auto unreadable = interpret_web_apps_file(std::unexpected(std::string("Permission denied")));
  EXPECT_EQ(unreadable.readOnly, "The web apps list can't be read (Permission denied) — changes are not saved");

  // A file with only whitespace counts as no list yet, not as damage.
  auto blank = interpret(" \n\t ");
  EXPECT_FALSE(blank.backup || blank.save || blank.problem);

  // Cut off after the comma, so it can't be parsed. A copy is asked for but no immediate rewrite.
  auto damaged = interpret("{\"version\": 2,");
  EXPECT_TRUE(damaged.backup);
  EXPECT_FALSE(damaged.save);
  EXPECT_EQ(damaged.problem, "The web apps list was damaged — a copy was kept as webapps.json.bak");

  auto current = interpret(Json{{"version", 2}, {"apps", {app_json(1)}}}.dump());
  EXPECT_EQ(current.apps.size(), 1u);
  EXPECT_FALSE(current.backup || current.save || current.problem || current.readOnly);

  // The apps of a newer format are still shown, but the file is neither rewritten nor copied, so
  // an older q7 can't drop what it doesn't know.
  auto newer = interpret(Json{{"version", 3}, {"apps", {app_json(1)}}}.dump());
  EXPECT_EQ(newer.apps.size(), 1u);
  EXPECT_EQ(newer.readOnly,
            "The web apps list was written by a newer q7 (format 3) — update q7; changes are not saved meanwhile");
  EXPECT_FALSE(newer.save || newer.backup);

  // Only the integer 2 is the current format. The string "2" and the float 2.0 are treated like
  // version 1: copied, rewritten and migrated.
  for (const char* earlier : {R"({"version":"2","apps":[{"id":"w1","name":"A","startUrl":"https://a.test/"}]})",
                              R"({"version":2.0,"apps":[{"id":"w1","name":"A","startUrl":"https://a.test/"}]})",
                              R"({"version":1,"apps":[{"id":"w1","name":"A","startUrl":"https://a.test/"}]})"}) {
    auto load = interpret(earlier);
    EXPECT_TRUE(load.backup && load.save && load.migrate) << earlier;
    EXPECT_EQ(load.problem, "Web apps were moved to per-install storage: sign in to each app once more") << earlier;
  }
  // Valid JSON without any app is copied and rewritten quietly: with no app there are no sign-ins
  // to warn about.
  for (const char* empty : {"{}", "[]", "7"}) {
    auto load = interpret(empty);
    EXPECT_TRUE(load.backup && load.save) << empty;
    EXPECT_FALSE(load.problem || load.migrate) << empty;
  }
}

TEST(WebAppStore, ReadsEntriesInOrderWithLimits) {
  // The earlier array form names its start address "url" and gets its origin as scope.
  auto array = interpret(R"([{"id":"w1","name":"A","url":"https://a.test/app/x"}, 5])");
  ASSERT_EQ(array.apps.size(), 1u);
  EXPECT_EQ(array.apps[0].startUrl, "https://a.test/app/x");
  EXPECT_EQ(array.apps[0].scope, "https://a.test/");

  Json apps = Json::array();
  apps.push_back(app_json(1));
  apps.push_back(Json{{"id", "w1"}, {"name", "Second"}, {"startUrl", "https://dup.test/"}});
  apps.push_back(Json{{"id", "x2"}, {"name", "Bad"}, {"startUrl", "https://bad.test/"}});
  // That makes 72 entries, of which 70 are usable: the second w1 and the id x2 drop out. The first
  // w1 keeps its name, and since dropped entries take no place, the 64th app is w64.
  for (int i = 2; i <= 70; ++i) apps.push_back(app_json(i));
  auto load = interpret(Json{{"version", 2}, {"apps", apps}}.dump());
  ASSERT_EQ(load.apps.size(), 64u);
  EXPECT_EQ(load.apps[0].name, "App 1");
  EXPECT_EQ(load.apps[63].id, "w64");
}

TEST(WebAppStore, WritesThePrettyDocument) {
  WebApp app;
  app.id = "w1";
  app.name = "A";
  app.startUrl = "https://a.test/";
  app.scope = "https://a.test/";
  // Checks key order and two-space indentation: "version" comes before "apps", which sorted keys
  // would reverse. Fields left at their defaults are written too, and no newline ends the text.
  auto text = web_apps_document(2, {app});
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"apps\": [\n    {\n      \"id\": \"w1\",")) << text;
  EXPECT_NE(text.find("\"extraScopes\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"zoom\": 1.0,"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_EQ(web_apps_document(2, {}), "{\n  \"version\": 2,\n  \"apps\": []\n}");
}

TEST(WebAppStore, LoadWritesBackupAndRewrite) {
  test::TempDir dir;
  WebAppsState state;
  state.data_dir = [&] { return std::expected<std::filesystem::path, std::string>(dir.path()); };
  // No version key, so loading must treat it as an earlier format: the old text goes to the .bak
  // file unchanged and the main file becomes version 2.
  const std::string earlier = Json{{"apps", {app_json(1), app_json(2)}}}.dump();
  test::write_text(dir / "webapps.json", earlier);
  ASSERT_TRUE(ensure_web_apps_loaded(state));
  EXPECT_EQ(test::read_text(dir / "webapps.json.bak"), earlier);
  auto rewritten = parse_json(test::read_text(dir / "webapps.json"));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ((*rewritten)["version"], 2);
  EXPECT_EQ((*rewritten)["apps"].size(), 2u);
  // Owner-only, like the other stores, even where the file was readable by others before.
  for (const char* name : {"webapps.json", "webapps.json.bak"}) {
    // The mask drops special bits such as set-uid, leaving the nine permission bits to equal 0600.
    EXPECT_EQ(std::filesystem::status(dir / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }

  WebAppsState unresolved;
  unresolved.data_dir = [] {
    return std::expected<std::filesystem::path, std::string>(std::unexpected("cannot resolve data dir: no home"));
  };
  EXPECT_EQ(ensure_web_apps_loaded(unresolved).error(), "cannot resolve data dir: no home");
  // A failed load must not count as loaded, or an empty list would pass for the real one.
  EXPECT_FALSE(unresolved.loaded);
}

// The rewrite depends on the copy: when the copy fails, the old file is the only one left, so it
// stays as it was and the state turns read-only. The apps are still loaded for use.
TEST(WebAppStore, FailedBackupKeepsTheFileUntouched) {
  test::TempDir dir;
  const std::string earlier = R"({"apps":[{"id":"w1","name":"A","startUrl":"https://a.test/"}]})";
  test::write_text(dir / "webapps.json", earlier);
  // A folder in the backup's place makes the copy fail, for root as well.
  std::filesystem::create_directory(dir / "webapps.json.bak");
  WebAppsState state;
  state.data_dir = [&] { return std::expected<std::filesystem::path, std::string>(dir.path()); };
  ASSERT_TRUE(ensure_web_apps_loaded(state));
  EXPECT_EQ(state.readOnly, "Couldn't back up " + (dir / "webapps.json").string() + " — changes are not saved");
  EXPECT_EQ(test::read_text(dir / "webapps.json"), earlier);
  // The copy must not end up inside the folder under some other name either.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "webapps.json.bak"));
  EXPECT_EQ(state.apps.size(), 1u);
}

}  // namespace
}  // namespace q7::webapps
