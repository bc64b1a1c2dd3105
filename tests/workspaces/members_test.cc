// Member operations, catalogue order and the web-app backfill.
#include <gtest/gtest.h>

#include "workspaces/catalog.h"
#include "ws_fixture.h"

namespace q7::ws {
namespace {

using namespace q7::ws::test;

// A catalogue whose workspace w has `projects` as given (absent for null).
Json with_projects(const Json& projects) {
  // The field is erased before it is set, so a null argument leaves it absent whatever
  // normalize_catalog put there.
  Json catalog = normalize_catalog(catalog_of({"w"}));
  catalog["items"]["w"].erase("projects");
  if (!projects.is_null()) catalog["items"]["w"]["projects"] = projects;
  return catalog;
}

TEST(MemberOp, ListChanges) {
  struct Case {
    const char* name;
    Json list;  // null: field absent
    Json op;
    Json want;  // null: field stays absent
  };
  // A default-made Json is null, the value this table uses for an absent field, both before and
  // after the operation.
  const Json absent;
  // A move takes out the value before it places it: in a, b, a, moving a before b first leaves b
  // and then gives a, b. Values that are not texts are dropped when the list is rewritten, so
  // adding c to a, 1, b gives a, b, c. Adding a, which is already there, leaves the 1 in place.
  const Case cases[] = {
      {"add creates the field", absent, {{"op", "add"}, {"value", "a"}}, {"a"}},
      {"add before a member", {"a"}, {{"op", "add"}, {"value", "b"}, {"before", "a"}}, {"b", "a"}},
      {"add before a non-member goes last",
       {"b", "a"},
       {{"op", "add"}, {"value", "c"}, {"before", "x"}},
       {"b", "a", "c"}},
      {"add present never moves", {"a", "b"}, {{"op", "add"}, {"value", "b"}, {"before", "a"}}, {"a", "b"}},
      {"remove every copy", {"a", "b", "a"}, {{"op", "remove"}, {"value", "a"}}, {"b"}},
      {"remove absent keeps field absent", absent, {{"op", "remove"}, {"value", "a"}}, absent},
      {"move before c", {"a", "b", "c"}, {{"op", "move"}, {"value", "a"}, {"before", "c"}}, {"b", "a", "c"}},
      {"move to end with null",
       {"a", "b", "c"},
       {{"op", "move"}, {"value", "c"}, {"before", nullptr}},
       {"a", "b", "c"}},
      {"move to end when absent", {"a", "b", "c"}, {{"op", "move"}, {"value", "b"}}, {"a", "c", "b"}},
      {"move before itself", {"a", "b"}, {{"op", "move"}, {"value", "a"}, {"before", "a"}}, {"a", "b"}},
      {"move non-member", {"a"}, {{"op", "move"}, {"value", "x"}}, {"a"}},
      {"move collapses copies", {"a", "b", "a"}, {{"op", "move"}, {"value", "a"}, {"before", "b"}}, {"a", "b"}},
      {"add drops non-texts", {"a", 1, "b"}, {{"op", "add"}, {"value", "c"}}, {"a", "b", "c"}},
      {"unchanged keeps non-texts", {"a", 1, "b"}, {{"op", "add"}, {"value", "a"}}, {"a", 1, "b"}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh catalogue, since the operation changes it in place.
    Json catalog = with_projects(c.list);
    Json op = c.op;
    // The kind is the same for all cases, so it is added here and left out of the table.
    op["kind"] = "projects";
    ASSERT_TRUE(apply_member_op(catalog, "w", op)) << c.name;
    const Json& record = catalog["items"]["w"];
    if (c.want.is_null()) {
      EXPECT_FALSE(record.contains("projects")) << c.name;
    } else {
      EXPECT_EQ(record["projects"], c.want) << c.name;
    }
  }
}

TEST(MemberOp, RefusalsInCheckOrder) {
  Json catalog = with_projects({"a"});
  const Json untouched = catalog;
  struct Case {
    const char* id;
    Json op;
    const char* want;
  };
  // The checks run in this order: form of the id, type of the op, kind, value, before, name of the
  // op, and last whether the workspace exists. Some cases have a second, later fault to prove it:
  // kind 3 comes with an empty value, and "insert" is reported before the unknown "nope". A kind
  // that is not text, or an absent op, leaves the end of the message empty.
  const Case cases[] = {
      {"bad id", Json::object(), "invalid workspace id: bad id"},
      {"w", "text", "member op must be an object"},
      {"w", {{"kind", "Projects"}, {"value", "a"}, {"op", "add"}}, "unknown member kind: Projects"},
      {"w", {{"kind", 3}, {"value", ""}, {"op", "add"}}, "unknown member kind: "},
      {"w", {{"kind", "projects"}, {"value", ""}, {"op", "add"}}, "member op needs a value"},
      {"w", {{"kind", "projects"}, {"value", 5}, {"op", "add"}}, "member op needs a value"},
      {"w", {{"kind", "projects"}, {"value", "a"}, {"before", 3}, {"op", "add"}}, "before must be a member or null"},
      {"w", {{"kind", "projects"}, {"value", "a"}, {"op", "insert"}}, "unknown member op: insert"},
      {"w", {{"kind", "projects"}, {"value", "a"}}, "unknown member op: "},
      {"nope", {{"kind", "projects"}, {"value", "a"}, {"op", "insert"}}, "unknown member op: insert"},
      {"nope", {{"kind", "projects"}, {"value", "a"}, {"op", "add"}}, "unknown workspace: nope"},
  };
  for (const auto& c : cases) {
    auto done = apply_member_op(catalog, c.id, c.op);
    ASSERT_FALSE(done) << c.want;
    EXPECT_EQ(done.error(), c.want);
  }
  // All cases ran on the same catalogue, so one comparison shows that no refusal changed it
  // halfway.
  EXPECT_EQ(catalog, untouched);
  // Repeated texts are kept here; just the values that are not texts are skipped.
  EXPECT_EQ(array_strings(Json::parse(R"([1, "x", null, "x", {}])")), (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(array_strings(Json::parse("[true]")).empty());
}

TEST(CatalogOrder, GivenIdsFirstThenTheRest) {
  store("workspaces", catalog_of({"a", "b", "c"}, 5));
  struct Case {
    std::vector<std::string> ids;
    Json want;
    bool changed;
  };
  // The cases build on each other, because each one starts from the order the previous one stored.
  // The ids c, a give c, a and then the remaining b. The ids b, b, a count b once and give b, a,
  // c. An unknown x or an empty list then changes nothing.
  const Case cases[] = {
      {{"c", "a"}, {"c", "a", "b"}, true}, {{"b", "b", "a"}, {"b", "a", "c"}, true},  {{"x"}, {"b", "a", "c"}, false},
      {{}, {"b", "a", "c"}, false},        {{"b", "a", "c"}, {"b", "a", "c"}, false},
  };
  uint64_t rev = 5;
  for (const auto& c : cases) {
    auto done = order_catalog(data_dir(), c.ids);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->catalog["order"], c.want);
    EXPECT_EQ(done->changed, c.changed);
    // The revision rises for a real change and not for each call, so it ends at 7 after five
    // calls.
    rev += c.changed ? 1 : 0;
    EXPECT_EQ(stored("workspaces")["rev"], rev);
  }
}

TEST(Backfill, PlacesUnlistedAppsOnce) {
  EXPECT_EQ(backfill_web_apps(data_dir(), {"p"}).error(), "workspaces are not initialized");

  Json catalog = catalog_of({"w1", "w2"}, 3);
  catalog["items"]["w2"]["webApps"] = {"q"};
  store("workspaces", catalog);
  // Of the four values p alone is placed: the empty text is skipped, q is already listed in w2,
  // and the second p is a repeat. It goes to w1, and the whole step costs one revision, from 3 to
  // 4.
  auto first = backfill_web_apps(data_dir(), {"p", "", "q", "p"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->catalog["items"]["w1"]["webApps"], Json::array({"p"}));
  EXPECT_EQ(first->catalog["items"]["w2"]["webApps"], Json::array({"q"}));
  EXPECT_EQ(first->catalog["webAppsBackfilled"], true);
  EXPECT_EQ(first->catalog["rev"], 4);

  // The backfill happens once. With webAppsBackfilled stored, the new app r is not placed, so an
  // app the user removed later does not come back.
  auto again = backfill_web_apps(data_dir(), {"r"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);

  // Only the flag when nothing is installed; nothing at all while the order is empty.
  store("workspaces", catalog_of({"w1"}));
  EXPECT_TRUE(backfill_web_apps(data_dir(), {})->changed);
  store("workspaces", {{"items", Json::object()}});
  auto empty = backfill_web_apps(data_dir(), {"p"});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->changed);
  // The flag must stay off here: p has found no place yet, and a set flag would stop a later call
  // from placing it.
  EXPECT_FALSE(empty->catalog.contains("webAppsBackfilled"));
}

}  // namespace
}  // namespace q7::ws
