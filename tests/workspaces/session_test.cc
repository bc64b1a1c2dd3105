/*
 * Exercises the stored session, which keeps an entry for each window and, for each workspace,
 * layouts keyed by window label, using real files in the test's store directory. Normalizing
 * brings older shapes into the current one, and reading moves a corrupt file aside under a fresh
 * name and goes on with an empty session. Stores, closes and prunes all rewrite that one file, so
 * they must not lose each other's changes. A layout can outlive its window: the last holder passes
 * it to main, and main parks it under "_closed". The stored catalogue decides which workspaces
 * exist, so the arrangement and prune tests write one first.
 */
#include "workspaces/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/files.h"
#include "workspaces/catalog.h"
#include "ws_fixture.h"

namespace q7::ws {
namespace {

using namespace q7::ws::test;
namespace fs = std::filesystem;

// "x" serves just to find the store directory and need not exist. Directory iteration has no fixed
// order, hence the sort.
std::vector<std::string> store_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store_file("x").parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Json empty_session() { return Json::parse(R"({"arrangements":{},"v":1,"windows":{}})"); }

TEST(NormalizeSession, OlderShapesFindTheirOwner) {
  const Json layout = {{"stage", "x"}};
  struct Case {
    const char* name;
    Json windows;
    Json arrangement;
    std::string owner;  // empty: kept as is
  };
  // An older arrangement is a bare layout without a label, and its owner is found from the windows
  // showing the workspace: main if it does, else the smallest label, else main. A window entry
  // with a satellite key does not count, even when the value is false. An object passes as keyed
  // by label when its keys are valid labels, its values are objects and no key is a layout field
  // such as "columns"; otherwise it is wrapped whole.
  const Case cases[] = {
      {"smallest showing label", {{"b", {{"workspace", "w1"}}}, {"a", {{"workspace", "w1"}}}}, layout, "a"},
      {"main first", {{"a", {{"workspace", "w1"}}}, {"main", {{"workspace", "w1"}}}}, layout, "main"},
      {"satellite false still a satellite", {{"a", {{"workspace", "w1"}, {"satellite", false}}}}, layout, "main"},
      {"nobody shows it", Json::object(), layout, "main"},
      {"bad label", {{"a", {{"workspace", "w1"}}}}, {{"a b", Json::object()}}, "a"},
      {"non-object layout", {{"a", {{"workspace", "w1"}}}}, {{"a", 1}}, "a"},
      {"window named like a layout field", Json::object(), {{"columns", Json::object()}}, "main"},
      {"current shape", Json::object(), {{"main", {{"x", 1}}}, {"_closed", {{"y", 2}}}}, ""},
  };
  for (const auto& c : cases) {
    Json out = normalize_session({{"windows", c.windows}, {"arrangements", {{"w1", c.arrangement}}}});
    Json want = c.owner.empty() ? c.arrangement : Json{{c.owner, c.arrangement}};
    EXPECT_EQ(out["arrangements"]["w1"], want) << c.name;
    // Normalizing twice must change nothing more; otherwise every read would wrap the layout one
    // level deeper.
    EXPECT_EQ(normalize_session(out), out) << c.name;
  }
  // Entries that are not objects are dropped and the version is set to 1, but the unknown key k is
  // carried along, so data this code does not know is not lost.
  Json dropped = normalize_session({{"windows", {{"a", "text"}}}, {"arrangements", {{"w", 3}}}, {"v", 7}, {"k", 1}});
  EXPECT_EQ(dropped, Json::parse(R"({"arrangements":{},"k":1,"v":1,"windows":{}})"));
  EXPECT_EQ(normalize_session(nullptr), empty_session());
}

TEST(ReadSession, SetsCorruptFileAsideUnderFreshNames) {
  // A missing file is no error and gives the empty session, and reading must not create the file.
  EXPECT_EQ(read_session(data_dir()), empty_session());
  EXPECT_FALSE(fs::exists(store_file("workspace-session")));

  // Two corrupt files set aside within the same millisecond must both survive.
  for (const char* text : {"[1]", "{not json"}) {
    store_text("workspace-session", text);
    EXPECT_EQ(read_session(data_dir()), empty_session());
  }
  std::vector<std::string> names = store_names();
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("workspace-session.corrupt-") && name.ends_with(".json")) << name;
    contents.push_back(q7::test::read_text(store_file("x").parent_path() / name));
  }
  // The names need not sort in the order the files were written, so the contents are sorted before
  // they are compared.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"[1]", "{not json"}));
}

TEST(SetAside, NeverReplacesAnExistingFile) {
  store_text("workspaces", "old");
  auto first = set_aside_store(data_dir(), "workspaces", "corrupt");
  ASSERT_TRUE(first);
  store_text("workspaces", "new");
  // Same millisecond or not, the second name must differ and the first file must keep its content.
  auto second = set_aside_store(data_dir(), "workspaces", "corrupt");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(q7::test::read_text(*first), "old");
  EXPECT_EQ(q7::test::read_text(*second), "new");
  // The second call moved the file away, so nothing is left to move and the result is an error,
  // not a silent success.
  auto missing = set_aside_store(data_dir(), "workspaces", "corrupt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot move workspaces aside: ")) << missing.error();
}

TEST(WindowEntry, StoreReplaceAndRemove) {
  ASSERT_TRUE(store_window_entry(data_dir(), "main", {{"workspace", "w1"}, {"satellite", true}}));
  // The second store replaces the entry as a whole. If it merged instead, the satellite flag would
  // survive.
  ASSERT_TRUE(store_window_entry(data_dir(), "main", {{"workspace", "w1"}}));
  EXPECT_EQ(stored("workspace-session"),
            Json::parse(R"({"arrangements":{},"v":1,"windows":{"main":{"workspace":"w1"}}})"));
  // A null entry means removal, and removing a label that has none succeeds.
  ASSERT_TRUE(store_window_entry(data_dir(), "other", nullptr));
  ASSERT_TRUE(store_window_entry(data_dir(), "main", nullptr));
  EXPECT_EQ(stored("workspace-session"), empty_session());

  EXPECT_EQ(store_window_entry(data_dir(), "main", Json::array()).error(), "window entry must be an object");
  const std::string long_label(65, 'l');
  // The entry is null and therefore valid, which leaves the label as the one fault. "_closed" is
  // reserved as the key for parked layouts, so a window may not be called that.
  for (const std::string& bad : {long_label, std::string("a b"), std::string("_closed"), std::string()}) {
    EXPECT_EQ(store_window_entry(data_dir(), bad, nullptr).error(), "invalid window label: " + bad);
  }
}

// Each store reads the file, changes one entry and writes everything back. Without a lock around
// those steps, two threads could start from the same content and the later write would wipe out
// the other's entry, leaving fewer than 8.
TEST(WindowEntry, ConcurrentWindowsKeepEachOthersEntries) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(store_window_entry(data_dir(), fmt::format("w{}", i), {{"k", k}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored("workspace-session")["windows"].size(), 8u);
}

TEST(WindowClose, HandsTheLastLayoutOn) {
  struct Case {
    const char* name;
    std::string closing;
    Json arrangement;
    Json want;  // null: arrangement gone
  };
  const Json mine = {{"cols", 1}};
  const Json other = {{"cols", 2}};
  const Json parked = {{"cols", 3}};
  // "_closed" does not count as a holder. So w2 beside a parked layout is still the last one and
  // hands its layout to main, and the parked one stays. When main is the last, its own layout
  // replaces the parked one. If another window holds a layout, the closing window's is simply
  // dropped.
  const Case cases[] = {
      {"main with another holder", "main", {{"main", mine}, {"w2", other}}, {{"w2", other}}},
      {"main alone", "main", {{"main", mine}}, {{"_closed", mine}}},
      {"main alone replaces _closed", "main", {{"main", mine}, {"_closed", parked}}, {{"_closed", mine}}},
      {"w2 alone", "w2", {{"w2", mine}}, {{"main", mine}}},
      {"w2 alone keeps _closed", "w2", {{"w2", mine}, {"_closed", parked}}, {{"main", mine}, {"_closed", parked}}},
      {"w2 beside main", "w2", {{"w2", mine}, {"main", other}}, {{"main", other}}},
      {"holds nothing here", "w2", {{"main", other}}, {{"main", other}}},
      {"empty arrangement dropped", "w2", Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    // The closing window is given an entry in every case, even where it holds no layout, so the
    // removal of the entry is checked each time.
    store("workspace-session",
          {{"windows", {{c.closing, {{"workspace", "A"}}}}}, {"arrangements", {{"A", c.arrangement}}}});
    ASSERT_TRUE(close_window_session(data_dir(), c.closing)) << c.name;
    Json session = stored("workspace-session");
    EXPECT_FALSE(session["windows"].contains(c.closing)) << c.name;
    if (c.want.is_null()) {
      EXPECT_FALSE(session["arrangements"].contains("A")) << c.name;
    } else {
      EXPECT_EQ(session["arrangements"]["A"], c.want) << c.name;
    }
  }
}

TEST(Arrangement, PutChecksAndAdoption) {
  EXPECT_EQ(put_arrangement(data_dir(), "main", "w 1", {}, false).error(), "invalid workspace id: w 1");
  EXPECT_EQ(put_arrangement(data_dir(), "main", "w1", nullptr, false).error(), "arrangement must be an object");
  // No catalogue is stored yet, so even a well-formed id is unknown. The three refusals must not
  // leave a session file behind.
  EXPECT_EQ(put_arrangement(data_dir(), "main", "w1", Json::object(), false).error(), "unknown workspace: w1");
  EXPECT_FALSE(fs::exists(store_file("workspace-session")));

  store("workspaces", catalog_of({"w1"}));
  store("workspace-session", {{"arrangements", {{"w1", {{"_closed", {{"old", 1}}}}}}}});
  // Without adoption the parked layout stays beside the new one. With it, as in the next call, the
  // window has taken the parked layout over, so "_closed" is removed.
  ASSERT_TRUE(put_arrangement(data_dir(), "w2", "w1", {{"a", 1}}, false));
  EXPECT_EQ(stored("workspace-session")["arrangements"]["w1"], Json::parse(R"({"_closed":{"old":1},"w2":{"a":1}})"));
  ASSERT_TRUE(put_arrangement(data_dir(), "w2", "w1", {{"a", 2}}, true));
  EXPECT_EQ(stored("workspace-session")["arrangements"]["w1"], Json::parse(R"({"w2":{"a":2}})"));
  EXPECT_EQ(put_arrangement(data_dir(), "_closed", "w1", Json::object(), false).error(),
            "invalid window label: _closed");
}

TEST(Prune, DropsWhatNothingCanUse) {
  const Json layout = {{"x", 1}};
  store("workspaces", catalog_of({"a", "b"}));
  // For a, main and "_closed" stay although neither is listed under windows, w2 stays because it
  // is listed, and "gone" is dropped. That leaves b without a holder, so b goes entirely, as do
  // the workspace missing from the catalogue and the empty arrangement.
  store("workspace-session", {{"windows", {{"w2", Json::object()}}},
                              {"arrangements",
                               {{"a", {{"main", layout}, {"_closed", layout}, {"w2", layout}, {"gone", layout}}},
                                {"b", {{"gone", layout}}},
                                {"deleted", {{"main", layout}}},
                                {"empty", Json::object()}}}});
  EXPECT_EQ(prune_session(data_dir()), true);
  EXPECT_EQ(stored("workspace-session")["arrangements"],
            Json({{"a", {{"main", layout}, {"_closed", layout}, {"w2", layout}}}}));
  // A second run finds nothing more to drop, so one pass is enough to settle the session.
  EXPECT_EQ(prune_session(data_dir()), false);

  // Without a readable catalogue, arrangements of unknown workspaces stay; empty ones still go.
  store_text("workspaces", "oops");
  store("workspace-session", {{"arrangements", {{"deleted", {{"main", layout}}}, {"empty", Json::object()}}}});
  EXPECT_EQ(prune_session(data_dir()), true);
  EXPECT_EQ(stored("workspace-session")["arrangements"], Json({{"deleted", {{"main", layout}}}}));

  // The corrupt session is moved aside by the read. The empty one that takes its place has nothing
  // to prune, so the answer is false and no new file is written.
  store_text("workspace-session", "corrupt");
  EXPECT_EQ(prune_session(data_dir()), false);
  EXPECT_FALSE(fs::exists(store_file("workspace-session")));
}

}  // namespace
}  // namespace q7::ws
