// The refresh of apps whose error-page names the store load repaired.
#include "webapps/refresh.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace q7::webapps {
namespace {

// Sets up a store file in a temporary directory and loads it, collecting the apps that the load
// repaired. The callbacks capture `this`, so an instance must not be copied or moved. `dir` is
// declared before `state` and therefore outlives it on destruction.
struct Loaded {
  test::TempDir dir;
  WebAppsState state;
  std::vector<RepairedApp> repaired;

  explicit Loaded(const Json& apps) {
    state.data_dir = [this] { return std::expected<std::filesystem::path, std::string>(dir.path()); };
    state.on_repaired = [this](const RepairedApp& app) { repaired.push_back(app); };
    test::write_text(dir / "webapps.json", Json{{"version", 2}, {"apps", apps}}.dump());
    // The file and both callbacks have to be in place by now, because the load reads the one and
    // reports through the others.
    EXPECT_TRUE(ensure_web_apps_loaded(state));
  }
  // Parses the file anew on each call, so checks see what was saved and not what `state` holds in
  // memory.
  Json stored_app(size_t i) { return (*parse_json(test::read_text(dir / "webapps.json")))["apps"][i]; }
};

// The name counts as an error title, so the load replaces it with "Acme", taken from the host.
Json error_named(const std::string& id) {
  return Json{{"id", id}, {"name", "HTTP Error 503"}, {"startUrl", "https://www.acme.test/app"}};
}

// Stands in for the site and returns fixed facts. They are captured by value, so the function can
// outlive the argument; its checks on address and time limit run only when it is called.
SiteFacts answering(std::expected<RefreshFacts, std::string> facts) {
  return [facts](const std::string& address, std::chrono::milliseconds limit) {
    EXPECT_EQ(address, "https://www.acme.test/app");
    EXPECT_EQ(limit, kRepairRefreshLimit);
    return facts;
  };
}

TEST(RepairedAppRefresh, TheLoadHandsOnEveryRepairedAppAfterReleasingTheLock) {
  // The sound record sits between two broken ones, so the result shows that it is skipped and that
  // the order of the store is kept.
  Loaded loaded(Json::array(
      {error_named("w1"), {{"id", "w2"}, {"name", "Mail"}, {"startUrl", "https://m.test/"}}, error_named("w3")}));
  ASSERT_EQ(loaded.repaired.size(), 2u);
  EXPECT_EQ(loaded.repaired[0].id, "w1");
  EXPECT_EQ(loaded.repaired[0].name, "Acme");
  EXPECT_EQ(loaded.repaired[0].startUrl, "https://www.acme.test/app");
  EXPECT_EQ(loaded.repaired[1].id, "w3");
  EXPECT_EQ(loaded.stored_app(0)["name"], "Acme");
}

TEST(RepairedAppRefresh, TakesTheSiteNameAndIconUnlessTheNameChanged) {
  const std::string icon = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    const char* what;
    RefreshFacts facts;
    // Runs between the load and the refresh and plays a change made while the site was being
    // asked. It edits memory only.
    std::function<void(WebAppsState&)> meanwhile;
    const char* name;
    bool icon;
  } cases[] = {
      {"manifest name and icon", {"Acme Mail", icon, true}, {}, "Acme Mail", true},
      {"a name without a manifest is not taken", {"Acme Mail", icon, false}, {}, "Acme", true},
      {"renamed meanwhile", {"Acme Mail", icon, true}, [](WebAppsState& s) { s.apps[0].name = "Mine"; }, "Mine", false},
      {"named by the user",
       {"Acme Mail", icon, true},
       [](WebAppsState& s) { s.apps[0].nameSource = NameSource::kUser; },
       "Acme",
       false},
  };
  for (const auto& c : cases) {
    Loaded loaded(Json::array({error_named("w1")}));
    ASSERT_EQ(loaded.repaired.size(), 1u);
    // Calling an empty std::function throws, and the first two cases leave this one empty.
    if (c.meanwhile) c.meanwhile(loaded.state);
    int changed = 0;
    refresh_repaired_app(loaded.state, loaded.repaired[0], answering(c.facts), [&] { ++changed; });
    // The callback fires once even where name and icon are both turned down. "Mine" was set only
    // in memory, so finding it in the file shows that the state is saved in that case too.
    EXPECT_EQ(changed, 1) << c.what;
    EXPECT_EQ(loaded.stored_app(0)["name"], c.name) << c.what;
    // A missing icon may be stored as null or left out; both count as none.
    EXPECT_EQ(loaded.stored_app(0).contains("icon") && !loaded.stored_app(0)["icon"].is_null(), c.icon) << c.what;
  }
}

TEST(RepairedAppRefresh, ChangesNothingWhenTheRefreshFailsOrTheAppIsGone) {
  Loaded loaded(Json::array({error_named("w1")}));
  ASSERT_EQ(loaded.repaired.size(), 1u);
  const auto before = test::read_text(loaded.dir / "webapps.json");
  int changed = 0;
  refresh_repaired_app(loaded.state, loaded.repaired[0], answering(std::unexpected("no answer")), [&] { ++changed; });
  // Memory is now empty while the file still lists w1, so an unwanted save would change the text
  // compared at the end.
  loaded.state.apps.clear();
  refresh_repaired_app(loaded.state, loaded.repaired[0], answering(RefreshFacts{"Acme Mail", std::nullopt, true}),
                       [&] { ++changed; });
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(test::read_text(loaded.dir / "webapps.json"), before);
}

}  // namespace
}  // namespace q7::webapps
