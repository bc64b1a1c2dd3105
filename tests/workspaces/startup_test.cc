// First catalogue and session at start-up, by the state of the two stored files.
#include <gtest/gtest.h>

#include "workspaces/catalog.h"
#include "workspaces/session.h"
#include "ws_fixture.h"

namespace q7::ws {
namespace {

using namespace q7::ws::test;
namespace fs = std::filesystem;

enum class File { kMissing, kObject, kCorrupt };

void put(std::string_view key, File state, const Json& object) {
  if (state == File::kObject) store(key, object);
  if (state == File::kCorrupt) store_text(key, "[1]");
}

TEST(InitWorkspaces, ByStoredState) {
  struct Case {
    File catalog, session;
    std::vector<std::string> aside_prefixes;
  };
  const Case cases[] = {
      {File::kMissing, File::kMissing, {}},
      {File::kMissing, File::kObject, {}},
      {File::kMissing, File::kCorrupt, {"workspace-session.corrupt-"}},
      {File::kCorrupt, File::kMissing, {"workspaces.corrupt-"}},
      {File::kCorrupt, File::kObject, {"workspaces.corrupt-", "workspace-session.kept-"}},
      {File::kCorrupt, File::kCorrupt, {"workspaces.corrupt-", "workspace-session.corrupt-"}},
  };
  const Json given_catalog = catalog_of({"w1"}, 4);
  const Json given_session = {{"windows", {{"main", {{"workspace", "w1"}}}}}};
  for (const auto& c : cases) {
    fs::remove_all(store_file("x").parent_path());
    put("workspaces", c.catalog, catalog_of({"old"}));
    put("workspace-session", c.session, {{"windows", {{"old", Json::object()}}}});

    auto answer = init_workspaces(data_dir(), given_catalog, given_session);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["created"], true);
    EXPECT_EQ((*answer)["catalogUnreadable"], c.catalog == File::kCorrupt);
    const Json& aside = (*answer)["keptAside"];
    ASSERT_EQ(aside.size(), c.aside_prefixes.size());
    for (size_t i = 0; i < aside.size(); ++i) {
      const std::string name = aside[i];
      EXPECT_TRUE(name.starts_with(c.aside_prefixes[i]) && name.ends_with(".json")) << name;
      EXPECT_TRUE(fs::exists(store_file("x").parent_path() / name)) << name;
    }
    EXPECT_EQ(stored("workspaces"), normalize_catalog(given_catalog));
    EXPECT_EQ(stored("workspace-session"), normalize_session(given_session));
    EXPECT_EQ((*answer)["session"], normalize_session(given_session));

    // A catalogue is stored now: the next call hands it over and ignores its arguments.
    auto second = init_workspaces(data_dir(), "not an object", 7);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, Json({{"catalog", normalize_catalog(given_catalog)},
                             {"session", normalize_session(given_session)},
                             {"created", false}}));
  }
}

TEST(InitWorkspaces, RefusalsTouchNothing) {
  store_text("workspaces", "corrupt");
  store_text("workspace-session", "corrupt");
  EXPECT_EQ(init_workspaces(data_dir(), Json::array(), Json::object()).error(), "workspace documents must be objects");
  EXPECT_EQ(init_workspaces(data_dir(), {{"items", {{"bad id", Json::object()}}}}, Json::object()).error(),
            "at least one workspace is required");
  EXPECT_EQ(q7::test::read_text(store_file("workspaces")), "corrupt");
  EXPECT_EQ(q7::test::read_text(store_file("workspace-session")), "corrupt");
}

TEST(LoadWorkspaces, LeavesCorruptFilesInPlace) {
  EXPECT_EQ(load_workspaces(data_dir()), Json({{"catalog", nullptr}, {"session", normalize_session(nullptr)}}));
  store_text("workspaces", "{");
  store_text("workspace-session", "[]");
  EXPECT_EQ(load_workspaces(data_dir()), Json({{"catalog", nullptr}, {"session", normalize_session(nullptr)}}));
  EXPECT_EQ(q7::test::read_text(store_file("workspaces")), "{");
  EXPECT_EQ(q7::test::read_text(store_file("workspace-session")), "[]");
  store("workspaces", {{"items", {{"a", Json::object()}}}});
  EXPECT_EQ(load_workspaces(data_dir())->at("catalog")["order"], Json::array({"a"}));
}

}  // namespace
}  // namespace q7::ws
