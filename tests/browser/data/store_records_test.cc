/*
 * Pins the JSON text the record writers produce and what the matching readers accept or refuse.
 * Bookmarks go through both directions and must come back equal, while downloads, route rules and
 * memory reports are checked as written text, and extension files and filter list metadata as
 * read. Tests that reuse `out` clear it before the next write, so an expected text stands for one
 * call alone.
 */
#include "browser/data/store_records.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

TEST(BookmarkNodes, FormsAndReading) {
  BookmarkNode link{"1", "Q7", "https://q7.dev/", std::nullopt, 5};
  BookmarkNode folder{"2", "F", std::nullopt, std::vector<BookmarkNode>{}, 0};
  std::string out;
  // An unset url or children leaves its key out, but a list that is set and empty is written as
  // `[]`. That difference keeps an empty folder a folder when the text is read back below.
  write_bookmark_nodes_json({link, folder}, out);
  EXPECT_EQ(
      out,
      R"([{"id":"1","title":"Q7","url":"https://q7.dev/","added":5},{"id":"2","title":"F","children":[],"added":0}])");
  EXPECT_EQ(bookmark_nodes_from_value(parse_json(out).value()).value(), (std::vector<BookmarkNode>{link, folder}));

  auto node = [](const char* text) { return bookmark_node_from_value(parse_json(text).value()); };
  EXPECT_EQ(node(R"({"id":"a","title":"t"})").value(), (BookmarkNode{"a", "t"}));
  // A node may also come as an array in field order: id, title, url, children, added. Trailing
  // fields may be missing, but a lone id is refused for want of a title, and a sixth element is
  // one too many.
  EXPECT_EQ(node(R"(["a","t"])").value(), (BookmarkNode{"a", "t"}));
  EXPECT_FALSE(node(R"({"title":"t"})"));
  EXPECT_FALSE(node(R"({"Id":"a","title":"t"})"));
  EXPECT_FALSE(node(R"(["a"])"));
  EXPECT_FALSE(node(R"(["a","t",null,null,0,1])"));
  EXPECT_FALSE(node(R"({"id":"a","title":"t","added":1.0})"));
  // One bad child, here without an id, refuses the whole parent instead of being dropped.
  EXPECT_FALSE(node(R"({"id":"a","title":"t","children":[{"title":"x"}]})"));
  // This read succeeds: what is false is the children optional, since null means unset and not an
  // empty list.
  EXPECT_FALSE(node(R"({"id":"a","title":"t","children":null})").value().children);
}

TEST(DownloadsRoutesAndMemory, WrittenForms) {
  std::string out;
  write_download_json({.id = "d1", .tab = "t", .url = "u", .name = "n", .state = "downloading", .started_at = 9}, out);
  EXPECT_EQ(
      out,
      R"({"id":"d1","tab":"t","url":"u","name":"n","path":null,"state":"downloading","received":0,"total":null,"startedAt":9})");
  out.clear();
  // With `resumable` at its default the key was missing above; set to true it is written last. An
  // unset path or total is still written, as null.
  write_download_json({.id = "d", .state = "failed", .total = 3, .resumable = true}, out);
  EXPECT_TRUE(out.ends_with(R"("total":3,"startedAt":0,"resumable":true})")) << out;

  EXPECT_EQ(to_compact(route_rule_to_value({.id = 1, .url = "*", .action = "block"})),
            R"({"action":"block","id":1,"url":"*"})");
  // Rule keys come out in alphabetical order and unset fields are left out. The body is set,
  // though empty, so it is written.
  EXPECT_EQ(to_compact(
                route_rule_to_value({.id = 2, .url = "x", .action = "fulfill", .status = 404, .body = "", .times = 1})),
            R"({"action":"fulfill","body":"","id":2,"status":404,"times":1,"url":"x"})");

  MemoryReport report;
  out.clear();
  write_memory_report_json(report, out);
  EXPECT_EQ(
      out,
      R"({"tabs":[],"browser":0,"apps":0,"q7":0,"asleep":0,"freed":0,"pressure":"normal","budget":0,"ram":0,"at":0})");
  // Covers the cpu forms: 12.5 is exact in a float, so its text is stable, zero is written as 0.0,
  // and NaN becomes null because JSON has no such number.
  report.tabs = {{.id = "a", .window = "main", .state = TabMemoryState::kAsleep, .cpu = 12.5f},
                 {.id = "b", .window = "main", .footprint = 7, .cpu = 0, .why = "on screen", .tier = "hard"},
                 {.id = "c", .window = "main", .cpu = NAN}};
  out.clear();
  write_memory_report_json(report, out);
  EXPECT_TRUE(out.starts_with(
      R"({"tabs":[{"id":"a","window":"main","state":"asleep","footprint":null,"cpu":12.5},)"
      R"({"id":"b","window":"main","state":"active","footprint":7,"cpu":0.0,"why":"on screen","tier":"hard"},)"
      R"({"id":"c","window":"main","state":"active","footprint":null,"cpu":null}],)"))
      << out;
}

TEST(ExtensionsAndFilterLists, Readers) {
  const char* one = R"({"id":"e","path":"/p","name":"N","version":"1","enabled":true,"sites":[],"limits":[]})";
  // The unknown key `x` and the trailing newline are both accepted; a second document after the
  // first is refused below.
  auto file = parse_extensions_file(std::string(R"({"items":[)") + one + R"(],"x":1})" + "\n");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->at(0).name, "N");
  EXPECT_TRUE(parse_extensions_file("{}").value().empty());
  EXPECT_TRUE(parse_extensions_file("[]").value().empty());
  EXPECT_FALSE(parse_extensions_file("{} {}"));
  EXPECT_FALSE(parse_extensions_file(
      R"({"items":[{"id":"e","path":"/p","name":"N","version":"1","enabled":true,"sites":[]}]})"));
  EXPECT_FALSE(parse_extensions_file(
      R"({"items":[{"id":"e","path":"/p","name":"N","version":"1","enabled":"true","sites":[],"limits":[]}]})"));

  // A list named twice takes its last entry, so `b` ends with 4 rules, not 3. A field repeated
  // inside one entry is refused instead, as the `rules` pair below shows.
  auto lists = read_blocking_list_meta_json(R"({"a":{},"b":{"etag":null,"rules":3},"b":{"rules":4}})");
  ASSERT_TRUE(lists) << lists.error().message;
  EXPECT_EQ(lists->at("a"), ListMeta{});
  EXPECT_EQ(lists->at("b").rules, 4u);
  EXPECT_FALSE(read_blocking_list_meta_json(R"({"a":{"rules":-1}})"));
  EXPECT_FALSE(read_blocking_list_meta_json(R"({"a":{"rules":1,"rules":2}})"));
  EXPECT_EQ(read_blocking_list_meta_json(R"({"a":["id",1]})").value().at("a").identifier, "id");
  EXPECT_FALSE(read_blocking_list_meta_json(R"({"a":["id",1,2,3,null,null,7]})"));
}

}  // namespace
}  // namespace q7::browser
