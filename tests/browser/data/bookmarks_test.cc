// Bookmark titles and addresses, the tree's file and operations, the HTML format and the other browsers' readers
// (a Chromium "Bookmarks" file, a places.sqlite built with the real sqlite3).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "browser/data/bookmarks_html.h"
#include "browser/data/bookmarks_import.h"
#include "browser/data/bookmarks_store.h"
#include "browser/data/bookmarks_text.h"
#include "browser/data/bookmarks_tree.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"

namespace q7::browser {
namespace {

// Leaves out the optional folder-ends argument, so this is a plain whole write of the tree. Other
// tests use it as the reference text for the saved file and for text grown by appends.
std::string bookmark_tree_json(const BookmarkTree& tree) {
  std::string out;
  write_bookmark_tree_json(tree, out);
  return out;
}

// The file's pretty form as the JSON library writes it, from the nodes' compact form: what the hand-written
// writer must equal byte for byte.
std::string library_pretty_json(const BookmarkTree& tree) {
  // The nodes go through the compact writer and are parsed again, so the indentation here comes
  // from the library alone. Members keep the order they are set in, and `version` must come before
  // `roots` because the texts are compared byte by byte.
  std::string roots;
  write_bookmark_nodes_json(tree.roots, roots);
  OrderedJson doc = OrderedJson::object();
  doc["version"] = tree.version;
  doc["roots"] = OrderedJson::parse(roots);
  return to_pretty(doc);
}

namespace fs = std::filesystem;

// A link is a node with a `url` and no `children`. The id stays empty because these nodes are fed
// to merge_imported_bookmarks, which gives the ones it adds ids of their own (NodeLimit checks
// that two of them differ).
BookmarkNode link(std::string title, std::string url, uint64_t added = 0) {
  return {"", std::move(title), std::move(url), std::nullopt, added};
}
// A folder is a node whose `children` is set, even to an empty vector, and whose `url` is not.
BookmarkNode folder(std::string title, std::vector<BookmarkNode> children) {
  return {"", std::move(title), std::nullopt, std::move(children), 0};
}
// The id must name an existing folder: neither the lookup nor `children` is checked here. The cast
// is allowed because the caller's tree is not const. The reference stays usable while nodes are
// added to this same list, but not once the vector holding the folder itself reallocates.
std::vector<BookmarkNode>& kids(BookmarkTree& tree, std::string_view id) {
  return *const_cast<BookmarkNode*>(find_bookmark_node(tree.roots, id))->children;
}

TEST(BookmarkText, AddressesAndTitles) {
  struct Case {
    const char* in;
    // Passed as the second argument of normalize_bookmark_address; true lets `javascript:`
    // addresses through.
    bool scripts;
    const char* out;  // the stored address or the error
  };
  const Case cases[] = {
      {"example.com", false, "https://example.com/"},
      {"intranet", false, "https://intranet/"},
      {"localhost:3000/x", false, "http://localhost:3000/x"},
      {"127.0.0.1/a", false, "http://127.0.0.1/a"},
      {"HTTPS://EXAMPLE.com/Path", false, "https://example.com/Path"},
      {"  \t ", false, "the address is empty"},
      {"mailto:a@b.c", false, "mailto: addresses can't be bookmarked (only web pages and files)"},
      {"ftp://h/x", false, "ftp: addresses can't be bookmarked (only web pages and files)"},
      {"about:blank", false, "about: addresses can't be bookmarked (only web pages and files)"},
      {"file:///home/me/a.txt", false, "file:///home/me/a.txt"},
      {"http://[::1", false, "not a web address: http://[::1"},
      {"  JavaScript:alert(1)  ", true, "javascript:alert(1)"},
      {"javascript:   ", true, "the bookmarklet has no code"},
      {"javascript:alert(1)", false,
       "javascript: addresses can't be bookmarked by agents — a bookmarklet runs in the user's signed-in pages, so "
       "only the user adds one (Bookmark manager, or an import)"},
  };
  // Value and error are compared with the same column, so an address accepted where a refusal is
  // due fails the case too.
  for (const auto& c : cases) {
    auto got = normalize_bookmark_address(c.in, c.scripts);
    EXPECT_EQ(got ? *got : got.error(), c.out) << c.in;
  }
  std::string long_path = "https://e.com/" + std::string(8192 - 14, 'a');
  EXPECT_TRUE(normalize_bookmark_address(" " + long_path + " ", false));
  EXPECT_EQ(normalize_bookmark_address(long_path + "a", false).error(), "the address is too long");
  // The agent's refusal comes before the length check.
  EXPECT_NE(normalize_bookmark_address("javascript:" + std::string(9000, 'x'), false).error(),
            "the address is too long");

  EXPECT_EQ(normalize_bookmark_title(" \t\n "), "");
  // A control character next to blanks counts as part of the same gap, and the whole run becomes
  // one space.
  EXPECT_EQ(normalize_bookmark_title("a\x01 \t b"), "a b");
  EXPECT_EQ(normalize_bookmark_title(std::string(2000, 'x')).size(), 1024u);
  std::string emoji;
  // The title limit counts characters, not bytes: each emoji takes 4 bytes in UTF-8, so 1100 of
  // them are cut to 1024, which is 4096 bytes, and none is split.
  for (int i = 0; i < 1100; ++i) emoji += "\U0001F600";
  EXPECT_EQ(normalize_bookmark_title(emoji).size(), 1024u * 4);
  // The title is the host and path without scheme, query or fragment. A path of just "/" is
  // dropped, a file address keeps only its path, and a bookmarklet gets a fixed name instead of
  // its code.
  EXPECT_EQ(title_from_address("https://example.com/"), "example.com");
  EXPECT_EQ(title_from_address("https://example.com/docs/a?q#f"), "example.com/docs/a");
  EXPECT_EQ(title_from_address("javascript:x"), "Bookmarklet");
  EXPECT_EQ(title_from_address("file:///tmp/a"), "/tmp/a");
}

TEST(BookmarkText, BookmarkletCode) {
  struct Case {
    const char* address;
    std::optional<std::string> script;
  };
  // The code is percent-decoded once. Escapes that are not two hex digits stay as written ("x%",
  // "x%zz"), and a decoded byte that is not UTF-8 becomes U+FFFD. Blankness is judged after
  // decoding, so "%20%20" counts as no code.
  const Case cases[] = {
      {"  JAVASCRIPT:alert(1)  ", "alert(1)"},
      {"javascript:", std::nullopt},
      {"javascript:%20%20", std::nullopt},
      {"javascript:a%3Db", "a=b"},
      {"javascript:x%", "x%"},
      {"javascript:x%zz", "x%zz"},
      {"javascript:%E2%80%A6", "\u2026"},
      {"javascript:%FF", "\uFFFD"},
      {"java script:x", std::nullopt},
      {"vbscript:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bookmarklet_code(c.address), c.script) << c.address;
}

TEST(BookmarkTree, RootsAreFoldersWithCopiedTextsAndNothingElse) {
  // The empty id and title show that the texts are copied unchecked. `children` must be an empty
  // list and not absent, or the root would not be a folder.
  for (auto [id, title] : {std::pair{"bar", "Bookmarks bar"}, {"other", "Other bookmarks"}, {"", ""}}) {
    EXPECT_EQ(new_bookmark_root(id, title), (BookmarkNode{id, title, std::nullopt, std::vector<BookmarkNode>{}, 0}));
  }
}

TEST(BookmarkTree, LoadRepairsRootsAndCopiesBrokenFilesAside) {
  test::TempDir dir;
  auto path = dir / "bookmarks.json";
  // A missing file is not an error: it gives the default tree, and loading alone creates nothing
  // on disk.
  EXPECT_EQ(load_bookmark_tree(path, 1), default_bookmark_tree());
  EXPECT_FALSE(fs::exists(path));

  // An unfamiliar version number is kept as read, and the two standard roots are filled in when
  // the list lacks them.
  test::write_text(path, R"({"version":7,"roots":[]})");
  auto tree = load_bookmark_tree(path, 1);
  EXPECT_EQ(tree.version, 7u);
  ASSERT_EQ(tree.roots.size(), 2u);
  EXPECT_EQ(tree.roots[0].id, "bar");
  EXPECT_EQ(tree.roots[1].id, "other");

  // Unknown members such as "junk" are ignored. The search for a standard root covers the whole
  // tree, not just the top level.
  test::write_text(path, R"({"roots":[{"id":"other","title":"O","children":[]},{"id":"u","title":"U","children":[
    {"id":"bar","title":"inner","children":[]}]}],"version":1,"junk":1})");
  tree = load_bookmark_tree(path, 1);
  ASSERT_EQ(tree.roots.size(), 2u);  // "bar" exists inside a folder: not added again
  EXPECT_EQ(tree.roots[0].id, "other");

  // A missing "bar" is put in front of "other" instead of being added at the end.
  test::write_text(path, R"({"version":1,"roots":[{"id":"other","title":"O","children":[]}]})");
  tree = load_bookmark_tree(path, 1);
  EXPECT_EQ(tree.roots[0].id, "bar");
  EXPECT_EQ(tree.roots[1].id, "other");

  // Four ways to be broken: text after the document, a leading byte order mark, a node without an
  // id, and a cut-off file. Each must give the default tree and leave its exact bytes in the copy.
  for (std::string broken :
       {std::string(R"({"version":1,"roots":[]} x)"), std::string("\xEF\xBB\xBF{\"version\":1,\"roots\":[]}"),
        std::string(R"({"version":1,"roots":[{"title":"no id"}]})"), std::string("{")}) {
    test::write_text(path, broken);
    EXPECT_EQ(load_bookmark_tree(path, 42), default_bookmark_tree()) << broken;
    // The number in the copy's name is the second argument of load_bookmark_tree, here 42.
    EXPECT_EQ(test::read_text(dir / "bookmarks.broken-42.json"), broken);
    EXPECT_FALSE(fs::exists(path));  // set aside: the next save cannot write over it
    // Each round uses the same stamp, so the copy is removed to make sure the next round checks
    // its own.
    fs::remove(dir / "bookmarks.broken-42.json");
  }
  // A node without `added` reads as 0; the written form leaves out what a node does not have.
  test::write_text(
      path, R"({"version":1,"roots":[{"id":"bar","title":"B","children":[{"id":"x","title":"X","url":"https://a/"}]},
    {"id":"other","title":"O","children":[]}]})");
  tree = load_bookmark_tree(path, 1);
  EXPECT_EQ(kids(tree, "bar")[0].added, 0u);
  EXPECT_EQ(
      bookmark_tree_compact(tree),
      R"({"version":1,"roots":[{"id":"bar","title":"B","children":[{"id":"x","title":"X","url":"https://a/","added":0}],"added":0},{"id":"other","title":"O","children":[],"added":0}]})");
}

TEST(BookmarkTree, InsertUpdateMoveRemoveRestore) {
  auto tree = default_bookmark_tree();
  // An id is "b" and twelve hex digits padded with zeros: 255 is ff, so ten zeros come before it.
  // That makes the 13 characters checked below.
  EXPECT_EQ(bookmark_id_text(255), "b0000000000ff");
  // With no parent, index or title the link goes to the end of the Bookmarks bar, and its title is
  // taken from the completed address.
  auto a = add_bookmark_link(tree, std::nullopt, std::nullopt, std::nullopt, "example.com/a", false, 5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "example.com/a");
  EXPECT_EQ(a->added, 5u);
  EXPECT_EQ(a->id.size(), 13u);
  auto first = add_bookmark_link(tree, "bar", 0, std::string("  First  "), "https://f/", false, 5);
  EXPECT_EQ(kids(tree, "bar")[0].title, "First");
  // An index past the end is not an error; the node goes last. The bar is now First, a, Work.
  auto work = add_bookmark_folder(tree, "bar", 99, "Work", 5);
  ASSERT_TRUE(work);
  auto inner = add_bookmark_folder(tree, work->id, std::nullopt, "Inner", 5);
  // A link named as the parent gets the same answer as an id that does not exist, since neither is
  // a folder.
  EXPECT_EQ(add_bookmark_link(tree, a->id, std::nullopt, std::nullopt, "x.com", false, 5).error(),
            "no bookmark folder " + a->id + " (list them with bookmarks.list)");
  EXPECT_EQ(add_bookmark_folder(tree, std::nullopt, std::nullopt, " \t", 5).error(), "a folder needs a name");

  // The root check covers the address as well as the name, so the refusal speaks of names even
  // though only an address was passed.
  EXPECT_EQ(update_bookmark_node(tree, "bar", std::nullopt, std::string("x.com"), false).error(),
            "the Bookmarks bar and Other bookmarks keep their names");
  // The address is checked before the node is looked up: "nope" does not exist, yet the answer is
  // about the address.
  EXPECT_EQ(update_bookmark_node(tree, "nope", std::nullopt, std::string("mailto:x"), false).error(),
            "mailto: addresses can't be bookmarked (only web pages and files)");
  EXPECT_EQ(update_bookmark_node(tree, a->id, std::string("  "), std::nullopt, false).error(), "the name is empty");
  EXPECT_EQ(update_bookmark_node(tree, work->id, std::nullopt, std::string("x.com"), false).error(),
            "a folder has no address");

  // Inner lies inside Work, so this move would cut the subtree off from the tree. The next case
  // shows that a node named as its own target gets the same refusal.
  EXPECT_EQ(move_bookmark_node(tree, work->id, inner->id, 0).error(), "a folder can't move into itself");
  EXPECT_EQ(move_bookmark_node(tree, a->id, a->id, 0).error(), "a folder can't move into itself");
  EXPECT_EQ(move_bookmark_node(tree, "other", "bar", 0).error(),
            "the Bookmarks bar and Other bookmarks can't be moved");
  // bar: [First, a, Work]; moving First to index 2 of its own folder counts positions without it.
  ASSERT_TRUE(move_bookmark_node(tree, first->id, "bar", 2));
  // Without First the bar is [a, Work], so index 2 is its end and the result is [a, Work, First].
  EXPECT_EQ(kids(tree, "bar")[2].id, first->id);

  EXPECT_EQ(remove_bookmark_node(tree, "bar").error(), "the Bookmarks bar and Other bookmarks can't be removed");
  // Removal hands back the whole subtree with the parent and index it had, which is all
  // restore_bookmark_node needs to undo it. Work is at 1 since the move above.
  auto removed = remove_bookmark_node(tree, work->id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->parent, "bar");
  EXPECT_EQ(removed->index, 1u);
  // The removal freed the ids of the subtree, so the node can come back under the ones it had.
  auto back = restore_bookmark_node(tree, removed->node, removed->parent, removed->index);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, removed->node);  // same ids
  EXPECT_EQ(kids(tree, "bar")[1].id, work->id);
  // A second restore of the same node gives new ids; a vanished folder sends it to Other bookmarks.
  auto again = restore_bookmark_node(tree, removed->node, "gone", 7);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, work->id);
  // The index 7 is also past the end of Other bookmarks, so the node lands last there.
  EXPECT_EQ(kids(tree, "other").back().id, again->id);
}

TEST(BookmarkTree, FileTextIsTheWritersPrettyForm) {
  auto tree = default_bookmark_tree();
  tree.version = 7;
  // The quotes, the backslash and the non-ASCII letters in title and address check that the
  // hand-written writer escapes what the library escapes and leaves the rest alone.
  auto work = add_bookmark_folder(tree, "bar", std::nullopt, "W \"q\" \u00e9", 3);
  ASSERT_TRUE(
      add_bookmark_link(tree, work->id, std::nullopt, std::string("a\\b"), "https://a.com/x?y=\u00e9", false, 4));
  ASSERT_TRUE(add_bookmark_folder(tree, "other", std::nullopt, "Empty", 5));
  // A link placed directly among the roots, so the writer also meets a root without `children`.
  tree.roots.push_back({"loose", "L", "https://l.com/", std::nullopt, 0});
  EXPECT_EQ(bookmark_tree_json(tree), library_pretty_json(tree));
  EXPECT_EQ(bookmark_tree_json(default_bookmark_tree()), library_pretty_json(default_bookmark_tree()));
  // An empty list stays "[]" on one line, whereas a filled one is opened over several lines.
  EXPECT_EQ(bookmark_tree_json({1, {}}), "{\n  \"version\": 1,\n  \"roots\": []\n}");
}

// A node appended in place gives the text a whole write of the changed tree gives, nested folders included.
TEST(BookmarkTree, AppendedNodesMatchAWholeWrite) {
  // Work starts with one link and so does Other bookmarks: an append needs a folder that already
  // has something in it.
  auto tree = default_bookmark_tree();
  auto work = add_bookmark_folder(tree, "bar", std::nullopt, "Work", 1).value();
  ASSERT_TRUE(add_bookmark_link(tree, work.id, std::nullopt, std::string("a"), "https://a.com/", false, 2));
  ASSERT_TRUE(add_bookmark_link(tree, "other", std::nullopt, std::string("o"), "https://o.com/", false, 3));
  std::string text;
  BookmarkFolderEnds ends;
  // `ends` records where in `text` each folder's list stops. The two belong together:
  // append_bookmark_json needs both from the same write and keeps both current as it inserts.
  write_bookmark_tree_json(tree, text, &ends);
  // Puts the node into the tree as well as the text, so that a whole write of the tree can be
  // compared at the end. For an unknown folder only the text is tried.
  auto append = [&](const std::string& folder, BookmarkNode node) {
    auto* at = const_cast<BookmarkNode*>(find_bookmark_node(tree.roots, folder));
    if (!at) return append_bookmark_json(text, ends, folder, node);
    at->children->push_back(std::move(node));
    return append_bookmark_json(text, ends, folder, at->children->back());
  };
  // Work lies inside the bar and before Other bookmarks, so this insertion moves the recorded ends
  // of both. The later appends land correctly only if those were shifted.
  EXPECT_TRUE(append(work.id, {"l1", "T \"q\" \u00e9", "https://b.com/?x=\u00e9", std::nullopt, 4}));
  EXPECT_TRUE(append("bar", {"f2", "Folder", std::nullopt,
                             std::vector<BookmarkNode>{{"l2", "in", "https://c/", std::nullopt, 5}}, 6}));
  // f2 came into the text through an append and not through the whole write, so its end, too, must
  // have been recorded then.
  EXPECT_TRUE(append("f2", {"l3", "deeper", "https://d/", std::nullopt, 7}));
  EXPECT_TRUE(append("other", {"l4", "o2", "https://e/", std::nullopt, 8}));
  // Back to a folder that stands earlier in the text than the last insertions: its own end must
  // not have moved with them.
  EXPECT_TRUE(append(work.id, {"l5", "w2", "https://f/", std::nullopt, 9}));
  EXPECT_EQ(text, bookmark_tree_json(tree));
  // An empty folder's brackets change shape: that is left to a whole write.
  EXPECT_TRUE(append("bar", {"f3", "Empty", std::nullopt, std::vector<BookmarkNode>{}, 10}));
  // The helper has already pushed l6 into the tree when the text refuses it. From here on the two
  // differ, which is why the comparison stands above.
  EXPECT_FALSE(append("f3", {"l6", "x", "https://g/", std::nullopt, 11}));
  EXPECT_FALSE(append("nope", {"l7", "x", "https://g/", std::nullopt, 11}));
}

TEST(BookmarkTree, NodeLimit) {
  auto tree = default_bookmark_tree();
  // The reference is to the list itself, so it stays valid while links are added to it and can be
  // resized further down.
  auto& bar = kids(tree, "bar");
  // Fills the bar to 99,999 nodes directly. One more link reaches the limit of 100,000 and the
  // next is refused, so the two roots do not count.
  for (size_t i = 0; i < kMaxBookmarks - 1; ++i)
    bar.push_back({fmt::format("n{}", i), "t", "https://a/", std::nullopt, 0});
  EXPECT_TRUE(add_bookmark_link(tree, std::nullopt, std::nullopt, std::nullopt, "a.com", false, 1));
  EXPECT_EQ(add_bookmark_link(tree, std::nullopt, std::nullopt, std::nullopt, "a.com", false, 1).error(),
            "q7 keeps at most 100000 bookmarks");

  // An import counts against the same limit, node by node: the import folder and two links fit, the third not.
  bar.resize(kMaxBookmarks - 3);
  // Each link gets a different address, because an import skips addresses the tree already has and
  // would then not reach the limit.
  auto tail = [](int n) { return link("L", fmt::format("https://l{}.example/", n)); };
  // 99,997 nodes, the import folder and three links would make 100,001.
  EXPECT_EQ(merge_imported_bookmarks(tree, "X", {}, {tail(1), tail(2), tail(3)}, 1, false).error(),
            "q7 keeps at most 100000 bookmarks");
  // A new tree, so the sum does not depend on what the refused import left behind: 99,997 links,
  // one folder and two links make exactly 100,000.
  auto fits = default_bookmark_tree();
  kids(fits, "bar") = std::vector<BookmarkNode>(kMaxBookmarks - 3, link("t", "https://a/"));
  auto merged = merge_imported_bookmarks(fits, "X", {}, {tail(1), tail(2)}, 1, false);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(count_tree_nodes(fits), kMaxBookmarks);
  // The imported links came without ids. Had they been stored like that, or with equal ones, the
  // set would hold a single entry.
  std::set<std::string> ids;
  for (const auto& n : *find_bookmark_node(fits.roots, merged->folder)->children) ids.insert(n.id);
  EXPECT_EQ(ids.size(), 2u);
}

TEST(BookmarkTree, Search) {
  auto tree = default_bookmark_tree();
  auto work = add_bookmark_folder(tree, std::nullopt, std::nullopt, "Work", 1);
  ASSERT_TRUE(add_bookmark_link(tree, work->id, std::nullopt, std::string("Docs"), "https://github.com/x", false, 1));
  ASSERT_TRUE(add_bookmark_link(tree, "bar", std::nullopt, std::string("Plain"), "https://a.com/", false, 1));
  // The query is split at blanks and case is ignored. Each word may match in a different place:
  // "github" is found only in the address, "docs" in the title.
  auto hits = search_bookmarks(tree, "GitHub  docs", 50);
  ASSERT_EQ(hits.size(), 1u);
  // The path names the folders from the root down to the parent, not the hit itself.
  EXPECT_EQ(hits[0].path, "Bookmarks bar \u203a Work");
  // Only the folder is found: the link inside it is not a hit merely because its path contains the
  // word.
  hits = search_bookmarks(tree, "work", 50);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0].folder);
  EXPECT_FALSE(hits[0].url);
  EXPECT_EQ(hits[0].path, "Bookmarks bar");
  // An empty query matches everything, so only the limit cuts the three added nodes down to 2.
  EXPECT_EQ(search_bookmarks(tree, "", 2).size(), 2u);
}

TEST(BookmarkTree, MergeImports) {
  auto tree = default_bookmark_tree();
  // Of these five links two cannot be stored, the mailto address and the empty one. That gives the
  // 3 added and 2 skipped below; folders are not part of either count.
  std::vector<BookmarkNode> bar = {link("", "https://a.com/x"), link("B", "mailto:x")};
  std::vector<BookmarkNode> other = {folder("", {link("C", "https://c.com/")}), folder("Empty", {link("", "")}),
                                     link("C2", "https://c.com/")};
  auto merged = merge_imported_bookmarks(tree, "Chrome", bar, other, 9, false);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->added, 3u);  // the same address twice in one import: both added
  EXPECT_EQ(merged->skipped, 2u);
  // An unused bar takes the imported bar links straight.
  EXPECT_EQ(kids(tree, "bar")[0].title, "a.com/x");
  // The link carries no date of its own (0), so it gets the time of the import, 9.
  EXPECT_EQ(kids(tree, "bar")[0].added, 9u);
  const auto* imported = find_bookmark_node(tree.roots, merged->folder);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->title, "Imported from Chrome");
  // A folder without a name gets "Folder", since folders in the tree need one.
  EXPECT_EQ((*imported->children)[0].title, "Folder");
  // The second run finds the folder, sends new bar links to a sub-folder and skips what is known.
  auto second = merge_imported_bookmarks(tree, "Chrome", {link("A", "https://a.com/x"), link("N", "https://n.com/")},
                                         {link("C", "https://c.com/")}, 9, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->folder, merged->folder);
  // a.com and c.com are known from the first run, so just n.com is new.
  EXPECT_EQ(second->added, 1u);
  EXPECT_EQ(second->skipped, 2u);
  // The bar is in use by now, so its new links go to a sub-folder named after it, behind what the
  // import folder already held.
  EXPECT_EQ(find_bookmark_node(tree.roots, merged->folder)->children->back().title, "Bookmarks bar");
  // Everything known: no empty folder is left behind, yet its id is answered.
  auto fresh = default_bookmark_tree();
  auto none = merge_imported_bookmarks(fresh, "X", {}, {link("", "mailto:x")}, 1, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->folder.empty());
  EXPECT_FALSE(find_bookmark_node(fresh.roots, none->folder));
}

TEST(BookmarkHtml, ReadsWritesAndRoundTrips) {
  auto tree = default_bookmark_tree();
  // The names and the address contain characters that HTML reserves, so the round trip fails
  // unless writing escapes them and reading undoes it.
  auto work = add_bookmark_folder(tree, "bar", std::nullopt, "Work & <Play>", 1);
  ASSERT_TRUE(
      add_bookmark_link(tree, work->id, std::nullopt, std::string("Q \"x\""), "https://q.com/?a=1&b=2", false, 5999));
  ASSERT_TRUE(add_bookmark_link(tree, "other", std::nullopt, std::string("O"), "https://o.com/", false, 7000));
  auto html = export_netscape_bookmarks(tree);
  // ADD_DATE is in whole seconds while the tree keeps milliseconds: 5999 is written as 5 and comes
  // back as 5000 below.
  EXPECT_NE(html.find("<DT><A HREF=\"https://q.com/?a=1&amp;b=2\" ADD_DATE=\"5\">Q &quot;x&quot;</A>"),
            std::string::npos);
  auto back = parse_netscape_bookmarks(html);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->bar.size(), 1u);
  EXPECT_EQ(back->bar[0].title, "Work & <Play>");
  EXPECT_EQ((*back->bar[0].children)[0].url, "https://q.com/?a=1&b=2");
  EXPECT_EQ((*back->bar[0].children)[0].added, 5000u);
  ASSERT_EQ(back->other.size(), 1u);
  EXPECT_EQ(back->other[0].title, "O");

  // The bar is written even when empty, whereas an empty Other bookmarks leaves no trace.
  EXPECT_EQ(export_netscape_bookmarks(default_bookmark_tree()),
            "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<!-- Exported by q7. -->\n"
            "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n"
            "<H1>Bookmarks</H1>\n<DL><p>\n    <DT><H3 PERSONAL_TOOLBAR_FOLDER=\"true\">Bookmarks bar</H3>\n"
            "    <DL><p>\n    </DL><p>\n</DL><p>\n");
  EXPECT_FALSE(parse_netscape_bookmarks("<dl><a\thref=x>"));
  // Loose markup is accepted: lower-case tags, single-quoted or bare values, lists left open. A
  // date that is no number reads as 0, "+5" as five seconds, and a link without an address is
  // dropped. That leaves u1, u2, u3, two folders and u6.
  auto odd = parse_netscape_bookmarks(
      "<dl><A HREF='u1' ADD_DATE=abc>t</a><a href=u2 add_date=+5>x</a><a>no href</a><h3>H</h3><a href=u3>y</a>"
      "<dl><a href=u4>z</a></dl><dl><a href=u5>w</a></dl><h3>Other Bookmarks</h3><dl><a href=u6>v</a>");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->other.size(), 6u);
  EXPECT_EQ(odd->other[0].added, 0u);
  EXPECT_EQ(odd->other[1].added, 5000u);
  EXPECT_EQ(odd->other[3].title, "H");  // the heading's title reaches the next list across links
  // The heading H was used up by the list before, so this second list has no title and gets the
  // default one.
  EXPECT_EQ(odd->other[4].title, "Folder");
  EXPECT_EQ(odd->other[5].url, "u6");  // the still-open top-level "Other Bookmarks" is flattened

  // Links and headings left open take their titles up to the next closing tag anywhere later, or none.
  auto open_links = parse_netscape_bookmarks("<dl><h3>H1</h3><dl><a href=u1>t1<a href=u2>t2</a><a href=u3>t3</dl>");
  ASSERT_TRUE(open_links) << open_links.error();
  ASSERT_EQ(open_links->other.size(), 1u);
  const auto& links = *open_links->other[0].children;
  // The first link's title runs to the next "</a", through the tag of u2. So u2 is not a link of
  // its own, and only u1 and u3 remain.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].title, "t1<a href=u2>t2");
  EXPECT_EQ(links[1].url, "u3");
  EXPECT_EQ(links[1].title, "");
  auto open_headings = parse_netscape_bookmarks("<dl><h3>H1<dl><a href=u1>t1</a></dl><h3>H2</h3><dl></dl><h3>H3<dl>");
  ASSERT_TRUE(open_headings) << open_headings.error();
  // The open heading swallows the first list, its link and the H2 heading, so the empty list after
  // H2 becomes its folder. The last heading has no closing tag after it, and its list gets an
  // empty title.
  ASSERT_EQ(open_headings->other.size(), 2u);
  EXPECT_EQ(open_headings->other[0].title, "H1<dl><a href=u1>t1</a></dl><h3>H2");  // up to the only "</h3"
  EXPECT_TRUE(open_headings->other[0].children->empty());
  EXPECT_EQ(open_headings->other[1].title, "");  // none later

  // The first list and 64 more make 65 open levels, the deepest accepted; one more is refused.
  // That none of them is closed is no error.
  std::string deep = "<dl><a href=x>x</a>";
  for (int i = 0; i < 64; ++i) deep += "<dl>";
  EXPECT_TRUE(parse_netscape_bookmarks(deep));
  EXPECT_EQ(parse_netscape_bookmarks(deep + "<dl>").error(), "the bookmarks file nests too deep");
  // Entities are decoded once, so "&amp;lt;" becomes "&lt;" and not "<". Decimal and hex forms
  // both work. A surrogate code, an unknown name and a lone "&" stay as written.
  EXPECT_EQ(decode_html_entities("&amp;lt; &nbsp;&#xD800;&#65;&#x41;&bogus;&"), "&lt;  &#xD800;AA&bogus;&");
  // A blank before "=" means the attribute has no value here. In the next case "xhref" must not be
  // taken for "href", names match in any case, and entities in the value are decoded.
  EXPECT_EQ(tag_attribute("A HREF =\"x\"", "href"), std::nullopt);
  EXPECT_EQ(tag_attribute("a xhref=1 href=\"a&amp;b\"", "HREF"), "a&b");
}

TEST(BookmarkImport, ChromiumProfilesAndFile) {
  test::TempDir dir;
  auto chromium = dir / "chromium";
  // "Local State" holds the display names of the profiles. Only "Profile 2" has one here, so the
  // others fall back to their directory names.
  test::write_text(chromium / "Local State", R"({"profile":{"info_cache":{"Profile 2":{"name":"Work"}}}})");
  // Covers a date given as text and as a number, a title that is not text, an unknown node type
  // and a link without an address. The last two are dropped, so two links remain in the bar.
  std::string bookmarks = R"({"roots":{
    "bookmark_bar":{"type":"folder","children":[{"type":"url","name":"A","url":"https://a.com/","date_added":"13300000000000000"},
      {"type":"url","name":5,"url":"https://b.com/","date_added":13300000000000000},{"type":"weird"},{"type":"url"}]},
    "other":{"type":"folder","children":[{"type":"folder","name":"F","children":[]}]},
    "synced":{"type":"folder","children":[{"type":"url","name":"M","url":"https://m.com/","date_added":-5}]}}})";
  for (const char* profile : {"Default", "Profile 2", "Profile 10"})
    test::write_text(chromium / profile / "Bookmarks", bookmarks);
  // A profile directory without a Bookmarks file is not offered as a source.
  fs::create_directories(chromium / "Empty");
  OtherBrowserDirs dirs{{{"Chromium", chromium}}, std::nullopt};
  auto sources = list_import_sources(dirs);
  ASSERT_EQ(sources.size(), 3u);
  // The profiles come in plain text order, in which "Profile 10" stands before "Profile 2".
  EXPECT_EQ(sources[0].id, "chrome:Chromium:Default");
  EXPECT_EQ(sources[1].id, "chrome:Chromium:Profile 10");
  EXPECT_EQ(sources[2].profile, "Work");
  auto lists = read_chromium_bookmarks(sources[0].path);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->bar.size(), 2u);
  EXPECT_EQ(lists->bar[0].added, lists->bar[1].added);
  // Chromium counts microseconds from the Windows epoch. Dividing by 1000 gives milliseconds, and
  // the subtraction moves them to the Unix epoch: 1655526400000.
  EXPECT_EQ(lists->bar[0].added, 13300000000000ull - 11644473600000ull);
  EXPECT_EQ(lists->bar[1].title, "");
  // The "synced" root has no counterpart in q7's tree, so it becomes a folder at the end of the
  // other bookmarks. Its link's negative date reads as 0.
  ASSERT_EQ(lists->other.size(), 2u);
  EXPECT_EQ(lists->other[1].title, "Mobile bookmarks");
  EXPECT_EQ((*lists->other[1].children)[0].added, 0u);

  auto run = run_bookmark_import(dirs, std::string("chrome:Chromium:Profile 2"), std::nullopt);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->from, "Chromium \u00b7 Work");
  EXPECT_EQ(run_bookmark_import(dirs, std::string("chrome:Chromium:Gone"), std::nullopt).error(),
            "no import source chrome:Chromium:Gone (see the sources list)");
  // One of source and file is required; with neither there is nothing to read.
  EXPECT_EQ(run_bookmark_import(dirs, std::nullopt, std::nullopt).error(),
            "pass source (an id from the sources list) or file");
  EXPECT_EQ(run_bookmark_import(dirs, std::nullopt, std::string("rel.html")).error(),
            "import a bookmarks HTML file (an absolute path ending in .html)");
  // An absolute path, but ".html" is here the whole file name and not an ending, so it gets the
  // same refusal.
  EXPECT_EQ(run_bookmark_import(dirs, std::nullopt, (dir / ".html").string()).error(),
            "import a bookmarks HTML file (an absolute path ending in .html)");
  // ".HTM" is accepted as well, in any case. The name shown is the file's, without its ending and
  // in quotation marks.
  test::write_text(dir / "b.HTM", "<dl><a href=https://x.com/>x</a>");
  auto file = run_bookmark_import(dirs, std::nullopt, (dir / "b.HTM").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->from, "\u201cb\u201d");
  // Valid JSON is not enough: the document must be an object with the roots in it.
  test::write_text(dir / "notjson", "[1]");
  EXPECT_EQ(read_chromium_bookmarks(dir / "notjson").error(), "not a Chromium bookmarks file");
}

TEST(BookmarkImport, BookmarksFileSizeLimit) {
  test::TempDir dir;
  auto path = dir / "big.html";
  test::write_text(path, "");
  // resize_file extends the empty file with zero bytes to exactly 64 MiB (64 * 1024 * 1024), which
  // is still accepted. One byte more is refused.
  fs::resize_file(path, 67108864);
  EXPECT_TRUE(read_bookmarks_file(path));
  fs::resize_file(path, 67108865);
  EXPECT_EQ(read_bookmarks_file(path).error(), "the bookmarks file is larger than expected");
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    fs::resize_file(path, 10);
    EXPECT_EQ(read_bookmarks_file(path).error(),
              "q7 may not read this file (permission denied). Or export the bookmarks from that browser and import the "
              "file.");
  }
}

// Runs the sqlite3 command line program on the database, with the whole SQL text as one argument.
// False means either that it could not be started or that it reported an error.
bool sqlite(const fs::path& db, const std::string& sql) {
  ProcessSpec spec;
  spec.argv = {"sqlite3", db.string(), sql};
  auto ran = run_process(spec);
  return ran && ran->exit_code == 0;
}

TEST(BookmarkImport, FirefoxPlacesThroughSqlite3) {
  test::TempDir dir;
  auto profile = dir / "firefox" / "abcd.default-release";
  fs::create_directories(profile);
  auto db = profile / "places.sqlite";
  // The roots are recognised by their guid. In the toolbar, row 11 is a "place:" query and row 12
  // a separator (type 3), and both are dropped. What remains is the link A and the folder Sub, in
  // the order of `position`.
  ASSERT_TRUE(sqlite(db, R"(
    CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT);
    CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER, position INTEGER,
                                title TEXT, dateAdded INTEGER, guid TEXT);
    INSERT INTO moz_places VALUES (1,'https://a.com/'),(2,'place:sort=8'),(3,'https://c.com/');
    INSERT INTO moz_bookmarks VALUES (1,2,NULL,0,0,'',0,'root________'),
      (2,2,NULL,1,0,'menu',0,'menu________'),(3,2,NULL,1,1,'toolbar',0,'toolbar_____'),
      (4,2,NULL,1,2,'unfiled',0,'unfiled_____'),(5,2,NULL,1,3,'mobile',0,'mobile______'),
      (10,1,1,3,1,'A',1700000000123456,'x1'),(11,1,2,3,0,'Q',0,'x2'),(12,3,NULL,3,2,NULL,0,'x3'),
      (13,2,NULL,3,3,'Sub',0,'x4'),(14,1,3,13,0,NULL,999,'x5'),(15,2,NULL,4,0,'Empty',0,'x6');
    PRAGMA journal_mode=WAL;)"));
  ASSERT_TRUE(sqlite(db,
                     "PRAGMA wal_autocheckpoint=0; INSERT INTO moz_places VALUES (4,'https://wal.com/');"
                     "INSERT INTO moz_bookmarks VALUES (16,1,4,2,0,'W',5000,'x7');"));
  OtherBrowserDirs dirs{{}, dir / "firefox"};
  auto sources = list_import_sources(dirs);
  ASSERT_EQ(sources.size(), 1u);
  // The profile's name is the directory name after its first dot.
  EXPECT_EQ(sources[0].profile, "default-release");
  auto run = run_bookmark_import(dirs, sources[0].id, std::nullopt);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->from, "Firefox \u00b7 default-release");
  ASSERT_EQ(run->bar.size(), 2u);
  EXPECT_EQ(run->bar[0].title, "A");
  // Firefox stores microseconds: 1700000000123456 becomes 1700000000123 milliseconds. The link in
  // Sub has 999, less than one millisecond, and so reads as 0.
  EXPECT_EQ(run->bar[0].added, 1700000000123ull);
  EXPECT_EQ((*run->bar[1].children)[0].added, 0u);
  // The menu and the unfiled bookmarks each become a folder. The mobile root has nothing in it and
  // is left out, whereas an empty folder made by the user is kept.
  ASSERT_EQ(run->other.size(), 2u);
  EXPECT_EQ(run->other[0].title, "Bookmarks menu");
  EXPECT_EQ((*run->other[0].children)[0].url, "https://wal.com/");
  EXPECT_EQ(run->other[1].title, "Other bookmarks");
  EXPECT_EQ((*run->other[1].children)[0].title, "Empty");
  // The private copies are gone afterwards, and sqlite3 missing is reported.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("q7-bookmarks-")) << entry.path();
  }
  // The program's name is an option of the reader, so the failure can be tested on a machine that
  // has sqlite3.
  FirefoxReadOptions missing;
  missing.sqlite3 = "q7-no-such-sqlite3";
  auto failed = read_firefox_bookmarks(db, missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not run sqlite3 to read Firefox's bookmarks: ")) << failed.error();
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

// An agent's operation never stores a bookmarklet, whatever it asks for.
TEST(BookmarkStore, AgentsStoreNoBookmarklets) {
  test::TempDir dir;
  BookmarkStore store({[&]() -> std::expected<fs::path, std::string> { return dir.path(); }, nullptr});
  // `scripts` in the request must have no effect: the caller argument decides whether bookmarklets
  // are allowed.
  Json add = {{"op", "add"}, {"url", "javascript:alert(1)"}, {"scripts", true}};
  auto refused = run_bookmarks_op(store, add, BookmarkCaller::kAgent, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("javascript: addresses can't be bookmarked by agents")) << refused.error();
  // Restoring carries a complete node, address included, and so is a second way in that needs the
  // same check as adding.
  Json restore = {{"op", "restore"},
                  {"parent", "bar"},
                  {"index", 0},
                  {"node", {{"id", "x"}, {"title", "t"}, {"url", "javascript:alert(1)"}}}};
  EXPECT_FALSE(run_bookmarks_op(store, restore, BookmarkCaller::kAgent, nullptr));
  auto tree = run_bookmarks_op(store, {{"op", "get"}}, BookmarkCaller::kAgent, nullptr);
  ASSERT_TRUE(tree);
  // Neither refused operation left anything in the tree, and no file was written for them.
  EXPECT_TRUE((*tree)["roots"][0]["children"].empty());
  EXPECT_FALSE(fs::exists(dir / "bookmarks.json"));
  // The same request passes for the user, which shows that the refusals above were due to the
  // caller and not to the request.
  EXPECT_TRUE(run_bookmarks_op(store, add, BookmarkCaller::kUser, nullptr));
}

// An operation may also come as an array: its name, then its members by position.
TEST(BookmarkStore, OperationsReadInTheirArrayForm) {
  test::TempDir dir;
  BookmarkStore store({[&]() -> std::expected<fs::path, std::string> { return dir.path(); }, nullptr});
  auto run = [&](const Json& op) { return run_bookmarks_op(store, op, BookmarkCaller::kUser, nullptr); };
  // A null stands for a member that is not given. The request is therefore read without complaint,
  // and the answer comes from the import itself.
  auto import = run(Json::parse(R"(["import", null, null])"));
  ASSERT_FALSE(import);
  EXPECT_EQ(import.error(), "pass source (an id from the sources list) or file");
  // The positions are parent, index, title and address. Null for the first two means the defaults,
  // as in the object form.
  auto added = run(Json::parse(R"(["add", null, null, "A", "https://a.example/"])"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["node"]["title"], "A");
  auto folder = run(Json::parse(R"(["addFolder", "other", 0, "F"])"));
  ASSERT_TRUE(folder) << folder.error();
  auto found = run(Json::parse(R"(["search", "a.example", null])"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["results"].size(), 1u);
  EXPECT_TRUE(run(Json::parse(R"(["get"])")));
  // The length in these messages counts the members after the name. A null in the place of a
  // required member, such as the address of "add", counts as missing.
  struct Refused {
    const char* op;
    const char* error;
  } refused[] = {
      {R"(["import", null])", "bookmarks: invalid length 1, expected 2 or 3 members after `import`"},
      {R"(["get", 1])", "bookmarks: invalid length 1, expected 0 members after `get`"},
      {R"(["remove", "x", "y"])", "bookmarks: invalid length 2, expected 1 members after `remove`"},
      {R"(["add", null, null, null, null])", "bookmarks: missing field `url`"},
      {R"([])", "bookmarks: invalid length 0, expected an operation name first"},
      {R"([1])", "bookmarks: invalid type: number, expected a string"},
  };
  for (const auto& c : refused) {
    auto answer = run(Json::parse(c.op));
    ASSERT_FALSE(answer) << c.op;
    EXPECT_EQ(answer.error(), c.error) << c.op;
  }
  // Operation names are matched with their case, so "Get" is not "get".
  auto unknown = run(Json::parse(R"(["Get"])"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("bookmarks: unknown variant `Get`, expected one of")) << unknown.error();
}

// Whatever road a save takes (a node put in place at a folder's end, or the whole tree written), the file is the
// whole tree's text.
TEST(BookmarkStore, EverySaveLeavesTheWholeTreesText) {
  test::TempDir dir;
  BookmarkStore store({[&]() -> std::expected<fs::path, std::string> { return dir.path(); }, nullptr});
  // Runs one operation and then checks the file on disk: parsed and written whole again, it must
  // give the same bytes. This also requires each operation to have saved before it returns.
  auto op = [&](Json request) {
    auto answer = run_bookmarks_op(store, request, BookmarkCaller::kUser, nullptr);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    auto text = read_file(dir / "bookmarks.json").value();
    EXPECT_EQ(text, bookmark_tree_json(parse_bookmark_tree(text).value())) << request.dump();
    // The answer goes through its text to turn the ordered JSON into the plain kind; a failed
    // operation gives null.
    return answer ? Json::parse(to_compact(*answer)) : Json();
  };
  op({{"op", "add"}, {"url", "https://a.example/"}});  // into an empty bar: a whole write
  op({{"op", "add"}, {"url", "https://b.example/"}});  // appended in place
  auto folder = op({{"op", "addFolder"}, {"title", "F"}})["node"]["id"].get<std::string>();
  // The folder is still empty, so this cannot be an append in place, but the next link into it
  // can.
  op({{"op", "add"}, {"parent", folder}, {"url", "https://c.example/"}});
  op({{"op", "add"}, {"parent", folder}, {"url", "https://d.example/"}});
  op({{"op", "add"}, {"index", 0u}, {"url", "https://e.example/"}});  // at the front: a whole write
  op({{"op", "add"}, {"parent", "other"}, {"url", "https://f.example/"}});
  auto last = op({{"op", "add"}, {"url", "https://g.example/"}})["node"]["id"].get<std::string>();
  // The removal shortens the text. Folder positions remembered from before it would no longer fit,
  // and the add into the folder that follows would show that.
  op({{"op", "remove"}, {"id", last}});
  op({{"op", "add"}, {"parent", folder}, {"title", "T \"q\""}, {"url", "https://h.example/"}});
  auto tree = parse_bookmark_tree(read_file(dir / "bookmarks.json").value()).value();
  // Nine nodes were added, eight links and the folder, and one link was removed again.
  EXPECT_EQ(count_tree_nodes(tree), 8u);
  EXPECT_EQ(kids(tree, "bar").front().url, "https://e.example/");
}

// A damaged bookmarks file is set aside once at the store's first use, with one line on standard error; the
// store answers the default tree and its first save writes a new file beside the kept one.
TEST(BookmarkStore, ADamagedFileIsSetAsideOnceAtFirstUse) {
  // The second text given to store_corruptions is well-formed JSON of the wrong shape: `roots` is
  // an object where a list is needed.
  const std::string valid = R"({"version":1,"roots":[{"id":"bar","title":"B","children":[]}]})";
  for (const auto& c : test::store_corruptions(valid, R"({"version":1,"roots":{"id":"bar"}})")) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_text(dir / "bookmarks.json", c.bytes);
    BookmarkStore store({[&]() -> std::expected<fs::path, std::string> { return dir.path(); }, nullptr});
    // The capture spans both operations, so a second report made by the add would be seen as well.
    testing::internal::CaptureStderr();
    auto got = run_bookmarks_op(store, {{"op", "get"}}, BookmarkCaller::kUser, nullptr);
    auto added =
        run_bookmarks_op(store, {{"op", "add"}, {"url", "https://a.example/"}}, BookmarkCaller::kUser, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Checked only after the capture has ended: a failing ASSERT returns at once and would
    // otherwise leave standard error redirected.
    ASSERT_TRUE(got && added);
    EXPECT_EQ(to_compact(*got), to_compact(OrderedJson::parse(bookmark_tree_compact(default_bookmark_tree()))));
    test::expect_set_aside_once(dir.path(), "bookmarks.broken-", c.bytes, err);
    EXPECT_TRUE(err.starts_with("q7 browser: bookmarks file ")) << err;
    EXPECT_TRUE(parse_bookmark_tree(test::read_text(dir / "bookmarks.json")));
  }
}

// A change that fails, adds nothing or is not saved leaves the tree as it was, a broken file included.
TEST(BookmarkStore, ChangesThatDoNotLandLeaveTheTreeAsItWas) {
  test::TempDir dir;
  BookmarkStore store({[&]() -> std::expected<fs::path, std::string> { return dir.path(); }, nullptr});
  // Gives the store's tree as text, so that the states before and after a change can be compared
  // directly.
  auto get = [&] {
    return to_compact(run_bookmarks_op(store, {{"op", "get"}}, BookmarkCaller::kUser, nullptr).value());
  };
  ASSERT_TRUE(run_bookmarks_op(store, {{"op", "add"}, {"url", "https://a.example/"}}, BookmarkCaller::kUser, nullptr));
  auto before = get();
  // Damages the tree in both runs and then either fails or succeeds with `note.keep` set to false.
  // The store must bring the old tree back in both cases.
  auto spoil = [&](bool fail) {
    return store.change(
        [fail](BookmarkTree& tree, BookmarkStore::ChangeNote& note) -> std::expected<OrderedJson, std::string> {
          tree.roots[0].children->clear();
          tree.roots.pop_back();
          note.keep = false;
          if (fail) return std::unexpected(std::string("no"));
          return OrderedJson();
        },
        nullptr);
  };
  EXPECT_EQ(spoil(true).error(), "no");
  EXPECT_EQ(get(), before);
  // Dropping the change is not a failure: the caller still gets the function's answer.
  EXPECT_TRUE(spoil(false));
  EXPECT_EQ(get(), before);

  test::write_text(dir / "bookmarks.json", "{broken");
  // A second store on the same directory: the first one has already loaded its tree, while this
  // one meets the broken text at its first use.
  BookmarkStore reloaded({[&]() -> std::expected<fs::path, std::string> { return dir.path(); }, nullptr});
  EXPECT_EQ(
      to_compact(reloaded.read([](const BookmarkTree& t) { return OrderedJson(bookmark_tree_compact(t)); }).value()),
      to_compact(OrderedJson(bookmark_tree_compact(default_bookmark_tree()))));
  auto broken_copies = [&] {
    return std::ranges::count_if(fs::directory_iterator(dir.path()), [](const fs::directory_entry& e) {
      return e.path().filename().string().starts_with("bookmarks.broken-");
    });
  };
  EXPECT_EQ(broken_copies(), 1);
  // The function empties the roots before it fails. What must come back is the default tree that
  // took the place of the broken file.
  EXPECT_FALSE(reloaded.change(
      [](BookmarkTree& tree, BookmarkStore::ChangeNote&) -> std::expected<OrderedJson, std::string> {
        tree.roots.clear();
        return std::unexpected(std::string("no"));
      },
      nullptr));
  EXPECT_EQ(reloaded.read([](const BookmarkTree& t) { return OrderedJson(t == default_bookmark_tree()); }).value(),
            true);
  // Undoing the change must not set a file aside again, so the count is still one.
  EXPECT_EQ(broken_copies(), 1);
}

}  // namespace
}  // namespace q7::browser
