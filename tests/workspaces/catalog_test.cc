/*
 * Exercises catalog repair, the checks on ids, names and colors, commits that count revisions, and
 * reads of the stored file. The repair and rule checks work purely on in-memory values, while the
 * commit and store tests go through files under data_dir(). Those two tests start out expecting no
 * workspaces file, and their later steps build on what earlier ones left on disk, so statement
 * order matters.
 */
#include "workspaces/catalog.h"

#include <gtest/gtest.h>

#include "ws_fixture.h"

namespace q7::ws {
namespace {

using namespace q7::ws::test;

TEST(NormalizeCatalog, RepairsEveryShape) {
  const Json empty = Json::parse(R"({"items":{},"order":[],"v":1})");
  // Input that is not an object is replaced by the empty catalog instead of being reported as an
  // error.
  for (const char* bad : {"null", "[1,2]", "7"}) EXPECT_EQ(normalize_catalog(Json::parse(bad)), empty) << bad;

  const std::string long_id(65, 'a');
  const std::string id64(64, 'b');
  Json in = {{"items",
              {{"ok-1", Json::object()},
               {"a b", Json::object()},
               {"x", 3},
               {long_id, Json::object()},
               {id64, Json::object()},
               {"\xC3\xA4", Json::object()},
               {"a.b", Json::object()}}}};
  // An entry survives only with a valid id and an object value, so "x" goes because it holds 3.
  // The 64-byte id stays and the 65-byte one is dropped; 'b' sorts before 'o', which puts id64
  // first.
  EXPECT_EQ(normalize_catalog(in)["order"], Json::array({id64, "ok-1"}));

  // Filter, drop only adjacent repeats, then append the missing ids in byte order.
  Json ordered = {{"items", {{"a", Json::object()}, {"b", Json::object()}, {"c", Json::object()}}},
                  {"order", {"b", "b", "a", "zz", 7, "b"}}};
  // Dropping "zz" and 7 leaves b, b, a, b; collapsing neighbours gives b, a, b; the unlisted c is
  // then appended. The second "b" stays because it is not adjacent to the first.
  EXPECT_EQ(normalize_catalog(ordered)["order"], Json::array({"b", "a", "b", "c"}));
  Json unordered = {{"items", {{"c", Json::object()}, {"a", Json::object()}, {"B", Json::object()}}}};
  EXPECT_EQ(normalize_catalog(unordered)["order"], Json::array({"B", "a", "c"}));

  Json extra = {{"items", {{"a", Json::object()}}},
                {"rev", 41},
                {"webAppsBackfilled", true},
                {"x", {1}},
                {"v", "3"},
                {"lastUsed", "gone"}};
  Json out = normalize_catalog(extra);
  EXPECT_EQ(out["rev"], 41);
  EXPECT_EQ(out["webAppsBackfilled"], true);
  EXPECT_EQ(out["x"], Json::array({1}));
  EXPECT_EQ(out["v"], 1);
  // A string lastUsed must name an existing item, yet the number 5 below passes through untouched.
  EXPECT_FALSE(out.contains("lastUsed"));
  extra["lastUsed"] = 5;
  EXPECT_EQ(normalize_catalog(extra)["lastUsed"], 5);
  extra["lastUsed"] = "a";
  EXPECT_EQ(normalize_catalog(extra)["lastUsed"], "a");
  // Repair is idempotent: a second pass changes nothing.
  EXPECT_EQ(normalize_catalog(out), out);
}

TEST(WorkspaceRules, IdNameAndColor) {
  for (std::string id : {std::string("a"), std::string("A-1_b"), std::string(64, 'z')})
    EXPECT_TRUE(check_workspace_id(id)) << id;
  for (std::string id : {std::string(), std::string(65, 'z'), std::string("a.b"), std::string("\xC3\xA4")}) {
    EXPECT_EQ(check_workspace_id(id).error(), "invalid workspace id: " + id);
  }

  struct NameCase {
    Json value;
    std::expected<std::string, std::string> want;
  };
  const std::string eighty(80, 'n');
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "\xD0\x96";  // 80 characters, 160 bytes
  // Trimming comes before the length check, so 80 characters with padding pass. The limit counts
  // characters, not bytes, and trimming also covers the Unicode spaces U+3000 and U+00A0.
  const NameCase names[] = {
      {" Work  ", "Work"},
      {"  " + eighty + "\t", eighty},
      {cyrillic, cyrillic},
      {eighty + "n", std::unexpected("workspace name is too long")},
      {" \t\xE3\x80\x80\xC2\xA0", std::unexpected("workspace name must not be empty")},
      {5, std::unexpected("workspace name must be a string")},
      {nullptr, std::unexpected("workspace name must be a string")},
      {"a \x01 b", "a \x01 b"},
  };
  for (const auto& c : names) EXPECT_EQ(check_workspace_name(c.value), c.want) << c.value.dump();

  for (const char* ok : {"#00ff00", "#00FF00", "#A1b2C3"}) EXPECT_EQ(check_workspace_color(ok), ok);
  // The second value has the right length but no leading '#', and the last shows that colors,
  // unlike names, are not trimmed.
  for (const char* bad : {"#00ff0", "00ff00a", "#00gg00", "#00ff00 "}) {
    EXPECT_EQ(check_workspace_color(bad).error(), std::string("invalid workspace color: ") + bad);
  }
  EXPECT_EQ(check_workspace_color(nullptr).error(), "workspace color must be a string");
}

TEST(CommitCatalog, RaisesRevOnlyOnRealChange) {
  const Json before = normalize_catalog(catalog_of({"a"}));
  auto same = commit_catalog(data_dir(), before, before);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_FALSE(std::filesystem::exists(store_file("workspaces")));

  struct RevCase {
    Json rev;
    uint64_t want;
  };
  // Only a non-negative integer rev is incremented; anything else restarts at 1, including 7.0,
  // which JSON holds as a float. The null case stands for an absent key.
  const RevCase cases[] = {{7, 8}, {-3, 1}, {2.5, 1}, {7.0, 1}, {"7", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    Json b = before;
    if (c.rev.is_null()) {
      b.erase("rev");
    } else {
      b["rev"] = c.rev;
    }
    Json working = b;
    // Makes working differ from b; with equal catalogs the commit would report no change.
    working["lastUsed"] = "a";
    auto done = commit_catalog(data_dir(), b, working);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->changed);
    EXPECT_EQ(stored("workspaces")["rev"], c.want) << c.rev.dump();
  }
}

TEST(StoreRead, OutcomesAndWorkspaceExists) {
  EXPECT_EQ(read_store_object(data_dir(), "workspaces")->kind, StoreRead::Kind::kMissing);
  EXPECT_EQ(workspace_exists(data_dir(), "a"), false);
  EXPECT_EQ(load_catalog(data_dir()), Json(nullptr));

  store_text("workspaces", "[1, 2]");
  // Well-formed JSON that is not an object still counts as corrupt, though load_catalog reports it
  // as null, just like a missing file.
  EXPECT_EQ(read_store_object(data_dir(), "workspaces")->kind, StoreRead::Kind::kCorrupt);
  EXPECT_EQ(load_catalog(data_dir()), Json(nullptr));
  EXPECT_EQ(workspace_exists(data_dir(), "a"), false);
  EXPECT_EQ(q7::test::read_text(store_file("workspaces")), "[1, 2]");  // never set aside by a read

  store("workspaces", {{"items", {{"Work", Json::object()}, {"bad", 3}}}});
  EXPECT_EQ(workspace_exists(data_dir(), "Work"), true);
  EXPECT_EQ(workspace_exists(data_dir(), "work"), false);
  EXPECT_EQ(workspace_exists(data_dir(), "bad"), false);

  std::filesystem::remove(store_file("workspaces"));
  // A directory at the file's path forces a real read failure, which must surface as an error and
  // not as missing or corrupt. The regular file has to be removed first for the directory to be
  // created.
  std::filesystem::create_directories(store_file("workspaces"));
  auto failed = load_catalog(data_dir());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot read workspaces: ")) << failed.error();
}

}  // namespace
}  // namespace q7::ws
