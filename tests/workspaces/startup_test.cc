// First catalogue and session at start-up, by the state of the two stored files.
#include <gtest/gtest.h>

#include "support/corrupt_stores.h"
#include "workspaces/catalog.h"
#include "workspaces/session.h"
#include "ws_fixture.h"

namespace q7::ws {
namespace {

using namespace q7::ws::test;
namespace fs = std::filesystem;

// Checks what init_workspaces and load_workspaces answer, and what they leave on disk, when the
// stored catalogue and session are missing, readable or damaged. The tests write the two stores
// through the fixture's helpers, make the call, then compare the answer with the files that
// remain. The looping tests clear the store folder before each round, because a file set aside in
// one round would otherwise still lie there in the next.
enum class File { kMissing, kObject, kCorrupt };

// Writes nothing for kMissing, so the caller must have emptied the folder first. The corrupt text
// parses as JSON but counts as unreadable, because its top level is an array and not an object.
void put(std::string_view key, File state, const Json& object) {
  if (state == File::kObject) store(key, object);
  if (state == File::kCorrupt) store_text(key, "[1]");
}

TEST(InitWorkspaces, ByStoredState) {
  struct Case {
    File catalog, session;
    std::vector<std::string> aside_prefixes;
  };
  // Prefixes stand in the order of the answer, catalogue before session. A readable session is
  // kept aside only beside a corrupt catalogue; with no catalogue at all it is replaced and
  // nothing is kept.
  const Case cases[] = {
      {File::kMissing, File::kMissing, {}},
      {File::kMissing, File::kObject, {}},
      {File::kMissing, File::kCorrupt, {"workspace-session.corrupt-"}},
      {File::kCorrupt, File::kMissing, {"workspaces.corrupt-"}},
      {File::kCorrupt, File::kObject, {"workspaces.corrupt-", "workspace-session.kept-"}},
      {File::kCorrupt, File::kCorrupt, {"workspaces.corrupt-", "workspace-session.corrupt-"}},
  };
  // The given documents name w1 and the stored ones old, so the comparisons below can tell a
  // replaced store from one left as it was.
  const Json given_catalog = catalog_of({"w1"}, 4);
  const Json given_session = {{"windows", {{"main", {{"workspace", "w1"}}}}}};
  for (const auto& c : cases) {
    // The key x only serves to find the folder that holds the stores.
    fs::remove_all(store_file("x").parent_path());
    put("workspaces", c.catalog, catalog_of({"old"}));
    put("workspace-session", c.session, {{"windows", {{"old", Json::object()}}}});

    auto answer = init_workspaces(data_dir(), given_catalog, given_session);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["created"], true);
    EXPECT_EQ((*answer)["catalogUnreadable"], c.catalog == File::kCorrupt);
    const Json& aside = (*answer)["keptAside"];
    // Must stop the test on a different count, since the loop uses positions in aside to index
    // aside_prefixes.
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
    // Comparing the whole object also proves that catalogUnreadable and keptAside are absent when
    // a stored catalogue is handed over.
    EXPECT_EQ(*second, Json({{"catalog", normalize_catalog(given_catalog)},
                             {"session", normalize_session(given_session)},
                             {"created", false}}));
  }
}

// Both stores hold unparsable text, so a call that went on past its argument checks would have to
// move or replace them. Reading the raw text back shows that neither happened.
TEST(InitWorkspaces, RefusalsTouchNothing) {
  store_text("workspaces", "corrupt");
  store_text("workspace-session", "corrupt");
  EXPECT_EQ(init_workspaces(data_dir(), Json::array(), Json::object()).error(), "workspace documents must be objects");
  // The catalogue is an object, but its single entry has an unacceptable id and does not count as
  // a workspace.
  EXPECT_EQ(init_workspaces(data_dir(), {{"items", {{"bad id", Json::object()}}}}, Json::object()).error(),
            "at least one workspace is required");
  EXPECT_EQ(q7::test::read_text(store_file("workspaces")), "corrupt");
  EXPECT_EQ(q7::test::read_text(store_file("workspace-session")), "corrupt");
}

// A missing and an unparsable catalogue both load as null, with no flag to tell them apart.
// Setting the damaged file aside is left to init_workspaces.
TEST(LoadWorkspaces, LeavesACorruptCatalogueInPlace) {
  EXPECT_EQ(load_workspaces(data_dir()), Json({{"catalog", nullptr}, {"session", normalize_session(nullptr)}}));
  store_text("workspaces", "{");
  EXPECT_EQ(load_workspaces(data_dir()), Json({{"catalog", nullptr}, {"session", normalize_session(nullptr)}}));
  EXPECT_EQ(q7::test::read_text(store_file("workspaces")), "{");
  // Stored without an order list: the loaded catalogue gets one from its items, here just a.
  store("workspaces", {{"items", {{"a", Json::object()}}}});
  EXPECT_EQ(load_workspaces(data_dir())->at("catalog")["order"], Json::array({"a"}));
}

// However a window first meets a damaged session (loading, or starting beside a stored catalogue or without
// one), it is set aside once with one line on standard error, and the answer says so beside the empty session.
TEST(WorkspaceSession, ACorruptSessionIsSetAsideAtTheFirstReadWithAFlag) {
  const fs::path folder = store_file("x").parent_path();
  enum class Start { kLoad, kInitBesideCatalogue, kInitCreating };
  for (Start start : {Start::kLoad, Start::kInitBesideCatalogue, Start::kInitCreating}) {
    for (const auto& c : q7::test::store_corruptions(R"({"v":1,"windows":{"main":{"workspace":"w1"}}})", "[1]")) {
      SCOPED_TRACE(c.name + " start " + std::to_string(static_cast<int>(start)));
      fs::remove_all(folder);
      // Without a stored catalogue init_workspaces would create both documents, which is the case
      // kInitCreating covers.
      if (start != Start::kInitCreating) store("workspaces", catalog_of({"w1"}));
      store_text("workspace-session", c.bytes);
      // The capture spans both calls, so a second report from the repeated load would show up in
      // err as well.
      testing::internal::CaptureStderr();
      auto answer = start == Start::kLoad ? load_workspaces(data_dir())
                                          : init_workspaces(data_dir(), catalog_of({"w1"}), Json::object());
      auto again = load_workspaces(data_dir());
      std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(answer && again) << answer.error();
      // Holds for kInitCreating too, since the empty object given there normalises to the same
      // session as null.
      EXPECT_EQ((*answer)["session"], normalize_session(nullptr));
      EXPECT_EQ((*answer)["sessionUnreadable"], true);
      ASSERT_EQ((*answer)["keptAside"].size(), 1u) << *answer;
      EXPECT_TRUE((*answer)["keptAside"][0].get<std::string>().starts_with("workspace-session.corrupt-"));
      // The first call moved the damaged file away, so the repeated load has nothing left to flag.
      EXPECT_FALSE(again->contains("sessionUnreadable"));
      q7::test::expect_set_aside_once(folder, "workspace-session.corrupt-", c.bytes, err);
      EXPECT_NE(err.find("q7: workspace-session cannot be read; kept as "), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace q7::ws
