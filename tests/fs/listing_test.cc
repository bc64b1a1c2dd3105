/*
 * Builds small project folders on disk, lists them, and compares paths, kinds, flags, sizes and
 * JSON text with exact expected values. Two ways of listing are covered: a walk of the whole tree,
 * which is subject to depth, walk and result caps, and a listing of one folder, which takes its
 * ignore rules from the caller. Tests of the sort order, of file kinds and of JSON escaping work
 * on hand-made values and need no walk. The last test goes through the command layer, where a
 * project has to be registered before it can be listed and where the order of listing and watcher
 * installation matters.
 */
#include "fs/listing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/written_answer.h"
#include "fs/command_harness.h"
#include "fs/ignore_rules.h"
#include "fs/tree_answer.h"
#include "project/paths.h"
#include "support/answers.h"
#include "support/test_env.h"
#include "util/process.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using test::write_text;

// "path kind [ignored] [lazy]" per entry, for compact expectations.
std::vector<std::string> describe(const DirListing& listing) {
  // Flags are appended only when set, so an expectation without "ignored" or "lazy" also checks
  // that the flag is off.
  std::vector<std::string> out;
  for (const auto& e : listing.entries) {
    out.push_back(e.path + " " + e.kind + (e.ignored ? " ignored" : "") + (e.lazy ? " lazy" : ""));
  }
  return out;
}

// Pins down tree order: folders come before files at each level, a folder's contents follow it
// directly, and letter case does not separate names, so link.md sorts before README.md.
TEST(ProjectListing, TreeOrderKindsAndIgnoredEntries) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  write_text(root / "src/main.ts", "x");
  write_text(root / "README.md", "x");
  write_text(root / ".gitignore", "out/\n");
  write_text(root / "out/app.js", "x");
  write_text(root / "node_modules/x/index.js", "x");
  fs::create_directories(root / "src/lib");
  // This entry and the next two are missing from the expected list: the .git folder, .DS_Store and
  // the q7tmp file are left out altogether rather than shown as ignored.
  write_text(root / ".git/HEAD", "ref");
  write_text(root / ".DS_Store", "");
  write_text(root / ".settings.json.q7tmp-1f", "");
  write_text(root / "build", "a file named like a bulky folder");
  fs::create_symlink("README.md", root / "link.md");
  fs::create_symlink("out", root / "ignored-link");  // not ignored by out/ (a link is no folder)

  // node_modules and build come back ignored although .gitignore names only out/, so some names
  // are ignored without a rule. An ignored folder is listed as lazy and its contents are not,
  // which is why neither out/app.js nor node_modules/x appears.
  DirListing listing = test::project_tree(root);
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(describe(listing), (std::vector<std::string>{
                                   "node_modules dir ignored lazy",
                                   "out dir ignored lazy",
                                   "src dir",
                                   "src/lib dir",
                                   "src/main.ts code",
                                   ".gitignore other",
                                   "build other ignored",
                                   "ignored-link other",
                                   "link.md markdown",
                                   "README.md markdown",
                               }));
  // Index 8 is link.md. Its size is the 9 bytes of the target path "README.md"; following the link
  // would give 1, the size of the file it points to.
  EXPECT_EQ(listing.entries[8].size, std::string("README.md").size());  // a link's own size
}

TEST(ProjectListing, SortRules) {
  std::vector<ListingEntry> entries;
  // "readme" is placed before "Readme" on purpose: the expected order is the reverse, so a sort
  // that treated the two as equal and kept the input order would fail.
  for (auto [path, dir] : std::vector<std::pair<const char*, bool>>{{"a.txt", false},
                                                                    {"Z", true},
                                                                    {"Z/b.txt", false},
                                                                    {"readme", false},
                                                                    {"Readme", false},
                                                                    {"Z/y", true},
                                                                    {"Éa", false},
                                                                    {"éb", false}}) {
    entries.push_back(ListingEntry{path, path, dir, dir ? "dir" : "other"});
  }
  sort_listing_entries(entries);
  std::vector<std::string> order;
  for (auto& e : entries) order.push_back(e.path);
  // Z leads as a folder although "a" sorts before "z", and inside it the folder Z/y comes before
  // the file Z/b.txt for the same reason.
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "Z/y", "Z/b.txt", "a.txt", "Readme", "readme", "Éa", "éb"}));

  // Kinds depend on whole names as well as extensions: Makefile and .env have no ordinary
  // extension and still count as code. Extensions match in either case (.MD, .HTM), and a name
  // ending in a bare dot falls back to "other".
  EXPECT_EQ(listing_kind("Makefile", false), "code");
  EXPECT_EQ(listing_kind("x.Dockerfile", false), "code");
  EXPECT_EQ(listing_kind(".env", false), "code");
  EXPECT_EQ(listing_kind("archive.tar.gz", false), "other");
  EXPECT_EQ(listing_kind("README.MD", false), "markdown");
  EXPECT_EQ(listing_kind("x.", false), "other");
  EXPECT_EQ(listing_kind("page.HTM", false), "html");
}

TEST(ProjectListing, DepthLimitAndJsonForm) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  std::string deep;
  // Builds "d1/d2/.../d13/", one level deeper than the walk shows, so that both sides of the limit
  // can be checked.
  for (int i = 1; i <= 13; ++i) deep += fmt::format("d{}/", i);
  write_text(root / deep / "f.txt", "x");
  write_text(root / "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/file12.txt", "x");
  DirListing listing = test::project_tree(root);
  auto described = describe(listing);
  // The 13 entries are the folders d1 to d12 plus file12.txt, which also sits at level 12. d13 and
  // f.txt are beyond the limit.
  EXPECT_EQ(described.size(), 13u);
  EXPECT_EQ(described.back(), "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/file12.txt code");
  // The folder at the limit is listed but not opened. It is lazy without being ignored, which
  // tells the reader that contents may still be fetched.
  EXPECT_EQ(described[11], "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12 dir lazy");

  DirListing small{
      {ListingEntry{"a \"q\"", "a \"q\"", false, "other", 3}, ListingEntry{"d", "d", true, "dir", 0, true, true}},
      false};
  // The text is compared byte for byte, so field order counts. "ignored" and "lazy" are written
  // only when true, while "size" is written even when it is 0.
  EXPECT_EQ(write_dir_listing_json(small),
            "{\"entries\":[{\"path\":\"a \\\"q\\\"\",\"name\":\"a \\\"q\\\"\",\"isDir\":false,\"kind\":\"other\","
            "\"size\":3},{\"path\":\"d\",\"name\":\"d\",\"isDir\":true,\"kind\":\"dir\",\"size\":0,\"ignored\":true,"
            "\"lazy\":true}],\"truncated\":false}");
  const std::string odd = "tab\there \"q\" back\\slash \x01\x1f\n\r\b\f é";
  // The size is above 4294967295, so a writer that narrowed it to 32 bits would be caught.
  DirListing escaped{{ListingEntry{odd, odd, false, "other", 12345678901}}, true};
  Json read_back = Json::parse(write_dir_listing_json(escaped));
  EXPECT_EQ(read_back["entries"][0]["path"], odd);
  EXPECT_EQ(read_back["entries"][0]["size"], 12345678901u);
  EXPECT_EQ(read_back["truncated"], true);
}

TEST(ProjectListing, CapsTruncate) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  // Six folders of ten files each give 6 + 60 = 66 entries, the number the caps below are set
  // around.
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 10; ++f) write_text(root / std::to_string(d) / std::to_string(f), "");
  }
  // 66 entries: exactly at the result cap nothing is cut; one below it, the listing is truncated in tree order.
  EXPECT_FALSE(test::project_tree(root, {.result_cap = 66}).truncated);
  DirListing cut = test::project_tree(root, {.result_cap = 65});
  EXPECT_TRUE(cut.truncated);
  ASSERT_EQ(cut.entries.size(), 65u);
  // In tree order the last entries are 5/0 to 5/9, so dropping one entry removes 5/9 and leaves
  // 5/8 at the end.
  EXPECT_EQ(cut.entries.back().path, "5/8");

  // The walk cap stops the walk: what was seen but not visited comes back as ignored, nothing more is read.
  DirListing walked = test::project_tree(root, {.walk_cap = 3, .threads = 1});
  EXPECT_TRUE(walked.truncated);
  size_t visited = 0;
  for (const auto& e : walked.entries) visited += !e.ignored;
  EXPECT_EQ(visited, 3u);
  // Six is the number of top-level folders: three visited and three only seen. No file below them
  // is in the answer.
  EXPECT_EQ(walked.entries.size(), 6u);
}

// The walk orders each folder on its own; the answer must be the whole tree sorted at once, sizes included,
// and a capped answer its first entries.
TEST(ProjectListing, WalkOrderEqualsTheWholeTreeSorted) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  const std::vector<std::string> names = {"a", "B", "b", "a.b", "A-b", "Éa", "éb", "z_", "Z", "a b"};
  write_text(root / ".gitignore", "*.log\nskip/\n");
  // Each of the 100 inner folders brings itself, a .txt, x.log and y.tmp (400 entries); skip/ adds
  // 30, the deep.md folders 100, and the top levels 31, so 561 in all. Names differing only in
  // case, punctuation or accents are there to strain the ordering, and the nested .gitignore files
  // add rules below the root's.
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path top = root / names[i];
    write_text(top / ".gitignore", "*.tmp\n");
    for (size_t j = 0; j < names.size(); ++j) {
      fs::path folder = top / (names[j] + (j % 3 == 0 ? "" : "d"));
      // Sizes run from 0 to 18 with i + j, so an entry that got a neighbour's size is likely to
      // show up below.
      write_text(folder / (names[(i + j) % names.size()] + ".txt"), std::string(i + j, 'x'));
      write_text(folder / "x.log", "");
      write_text(folder / "y.tmp", "");
      if (j % 4 == 0) write_text(folder / "skip" / "inner.txt", "");
      if (j % 2 == 0) write_text(folder / names[j] / "deep.md", "deep");
    }
    write_text(root / (names[i] + ".file"), std::string(i, 'y'));
  }

  // Both caps are lifted so that this listing can serve as the complete reference for the capped
  // ones.
  DirListing listing = test::project_tree(root, {.walk_cap = UINT64_MAX, .result_cap = SIZE_MAX});
  ASSERT_FALSE(listing.truncated);
  ASSERT_GT(listing.entries.size(), 500u);
  std::vector<ListingEntry> resorted = listing.entries;
  // Reversed first, because a list already in order would pass even if the sort did nothing.
  std::reverse(resorted.begin(), resorted.end());
  sort_listing_entries(resorted);
  std::vector<std::string> walked, sorted;
  for (const auto& e : listing.entries) walked.push_back(e.path);
  for (const auto& e : resorted) sorted.push_back(e.path);
  EXPECT_EQ(walked, sorted);
  for (const auto& e : listing.entries) {
    std::error_code error;
    // Folders are expected to report 0. The tree holds no links, so file_size, which follows them,
    // gives the entry's own size here; if it fails it returns the largest value, and the
    // comparison fails too.
    const auto size = e.is_dir ? 0 : fs::file_size(root / e.path, error);
    EXPECT_EQ(e.size, size) << e.path;
  }

  // The answer written straight from the walk is the listing's own text, with and without caps.
  for (ListingLimits limits : {ListingLimits{.walk_cap = UINT64_MAX, .result_cap = SIZE_MAX},
                               ListingLimits{.result_cap = 123}, ListingLimits{.walk_cap = 40, .threads = 1}}) {
    EXPECT_EQ(list_project_tree_json(root, limits), write_dir_listing_json(test::project_tree(root, limits)));
  }

  DirListing capped = test::project_tree(root, {.result_cap = 123});
  EXPECT_TRUE(capped.truncated);
  ASSERT_EQ(capped.entries.size(), 123u);
  for (size_t i = 0; i < capped.entries.size(); ++i) {
    EXPECT_EQ(capped.entries[i].path, walked[i]);
    EXPECT_EQ(capped.entries[i].size, listing.entries[i].size) << walked[i];
  }
}

// Covers listing one folder. Unlike the tree, this form leaves out symbolic links: neither
// sub/blink nor L appears in the answers, though L may itself be named as the folder to list.
TEST(ProjectListing, SingleFolder) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  write_text(root / ".gitignore", "*.log\n");
  write_text(root / "sub/a.log", "x");
  write_text(root / "sub/b.txt", "xy");
  write_text(root / "sub/.git", "gitdir: x");
  fs::create_directories(root / "sub/node_modules");
  fs::create_directory_symlink(root / "sub", root / "L");
  fs::create_symlink("b.txt", root / "sub/blink");
  IgnoreRules rules(root);

  auto sub = list_project_folder(root, "sub", rules);
  ASSERT_TRUE(sub) << sub.error();
  // The .git entry is left out even when it is a file, as it is here.
  EXPECT_EQ(describe(*sub), (std::vector<std::string>{"sub/node_modules dir ignored lazy", "sub/a.log other ignored",
                                                      "sub/b.txt code"}));
  auto through_link = list_project_folder(root, "L", rules);
  ASSERT_TRUE(through_link);
  // Paths are built from the folder as it was asked for, so the entry is L/b.txt and not
  // sub/b.txt.
  EXPECT_EQ(through_link->entries.back().path, "L/b.txt");
  auto top = list_project_folder(root, "", rules);
  ASSERT_TRUE(top);
  // An empty path means the root. sub is not ignored but still lazy, since only one level is read.
  EXPECT_EQ(describe(*top), (std::vector<std::string>{"sub dir lazy", ".gitignore other"}));

  EXPECT_EQ(list_project_folder(root, "../x", rules).error(), "path outside project");
  EXPECT_EQ(list_project_folder(root, "sub/b.txt", rules).error(), "sub/b.txt is not a directory");
  // Only the start of the message is compared, up to the system's own text for the error.
  EXPECT_TRUE(list_project_folder(root, "missing", rules).error().starts_with("cannot list missing: No such file"));

  for (int i = 0; i < 5001; ++i) {
    int fd = ::open((root / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    // The first open fails because "many" does not exist yet; the folder is then made and the open
    // repeated, and later rounds succeed at once.
    if (fd < 0) {
      fs::create_directories(root / "many");
      fd = ::open((root / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    }
    ::close(fd);
  }
  auto many = list_project_folder(root, "many", rules);
  ASSERT_TRUE(many);
  // A folder over the cap still succeeds: the answer holds exactly the cap's number of entries and
  // is marked as truncated. This relies on the cap being below 5001.
  EXPECT_EQ(many->entries.size(), kListingFolderCap);
  EXPECT_TRUE(many->truncated);
}

// Names that are not valid UTF-8 are read, sized, descended into and matched against the ignore rules by their
// bytes, as git matches them; the answers show them as text.
TEST(ProjectListing, NamesThatAreNotUtf8KeepTheirBytes) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  // A real repository is needed because git itself is asked below which names it ignores, which
  // shows that the expected matches are git's own.
  ASSERT_TRUE(run_process({.argv = {"git", "init", "-q", root.string()}}));
  write_text(root / ".gitignore", "?.log\n\xFE*\n");
  write_text(root / "\xFF.log", "x");
  write_text(root / "\xFE-data", "x");
  write_text(root / "caf\xFF.txt", "four");
  write_text(root / "d\xFF/inner.txt", "x");
  // With -z git prints names unquoted and ends each with a NUL byte, so the raw bytes can be
  // searched for directly.
  auto git = run_process({.argv = {"git", "status", "--porcelain", "--ignored", "-z"}, .cwd = root});
  ASSERT_TRUE(git && git->success());
  const std::string& git_says = git->out;
  for (std::string name : {"\xFF.log", "\xFE-data"}) {
    ASSERT_NE(git_says.find("!! " + name + '\0'), std::string::npos) << "git ignores " << name;
  }

  // The pointer refers into the listing passed in, so it is valid only while that listing lives
  // unchanged; null means no such path.
  auto by_path = [](const DirListing& listing, const std::string& path) -> const ListingEntry* {
    auto it = std::ranges::find(listing.entries, path, &ListingEntry::path);
    return it == listing.entries.end() ? nullptr : &*it;
  };
  IgnoreRules rules(root);
  auto top = list_project_folder(root, "", rules);
  ASSERT_TRUE(top) << top.error();
  DirListing tree = test::project_tree(root);
  for (const DirListing* listing : {&tree, &*top}) {
    // The folder's entries keep the bytes; the tree comes as its answer's text shows it.
    auto shown = [&](std::string_view name) { return listing == &tree ? to_valid_utf8(name) : std::string(name); };
    for (std::string name : {"\xFF.log", "\xFE-data"}) {
      const ListingEntry* entry = by_path(*listing, shown(name));
      ASSERT_TRUE(entry) << name;
      EXPECT_TRUE(entry->ignored) << name;
    }
    const ListingEntry* cafe = by_path(*listing, shown("caf\xFF.txt"));
    ASSERT_TRUE(cafe);
    EXPECT_FALSE(cafe->ignored);
    EXPECT_EQ(cafe->size, 4u);
    std::string json = write_dir_listing_json(*listing);
    EXPECT_TRUE(is_valid_utf8(json));
    EXPECT_NE(json.find("\"path\":\"caf\uFFFD.txt\",\"name\":\"caf\uFFFD.txt\""), std::string::npos) << json;
  }
  // Finding the inner file proves that the walk opened the folder by its real bytes, since the
  // replaced text names no folder on disk.
  EXPECT_TRUE(by_path(tree, to_valid_utf8("d\xFF/inner.txt")));
  EXPECT_TRUE(is_valid_utf8(list_project_tree_json(root)));
  // Beside the text, each answer gives the exact form (`rawPath`), which the file commands take back; a name
  // that is UTF-8 below a folder that is not has one too.
  auto inner = list_project_folder(root, "d\xFF", rules);
  ASSERT_TRUE(inner) << inner.error();
  for (const std::string& json : {write_dir_listing_json(*top), list_project_tree_json(root)}) {
    EXPECT_NE(json.find(R"(,"rawPath":"caf%FF.txt"})"), std::string::npos) << json;
  }
  const std::string folder_json = write_dir_listing_json(*top);
  size_t raw_paths = 0;
  for (size_t at = folder_json.find("rawPath"); at != std::string::npos; at = folder_json.find("rawPath", at + 1)) {
    ++raw_paths;
  }
  // The four are the two ignored names, caf\xFF.txt and the folder d\xFF; .gitignore is plain text
  // and gets none.
  EXPECT_EQ(raw_paths, 4u) << "only the four names that are not UTF-8 have one: " << folder_json;
  EXPECT_NE(list_project_tree_json(root).find(R"("rawPath":"d%FF/inner.txt")"), std::string::npos);
  EXPECT_NE(write_dir_listing_json(*inner).find(R"("rawPath":"d%FF/inner.txt")"), std::string::npos);
}

// The calls run in a fixed order: a refused listing, registration, listings, and only then the
// watcher.
TEST(ProjectListing, CommandsCheckTheRootAndMarkEarlyListings) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  write_text(root / "a.txt", "x");
  AppState state;
  test::Commands commands(state);
  // The folder exists on disk, yet listing is refused until a window is registered for it.
  EXPECT_EQ(commands.call("project_list", {{"root", root.string()}}).error(), "project not open: " + root.string());
  auto token = state.register_project_window(root, "main");
  auto answer = commands.call("project_list", {{"root", root.string()}});
  ASSERT_TRUE(answer);
  auto listed = answer_value(*answer);
  EXPECT_EQ(listed.at("entries").size(), 1u);
  EXPECT_EQ(listed.at("entries")[0].at("size"), 1);
  EXPECT_EQ(listed.at("truncated"), false);
  auto dir_listed = commands.call("project_list_dir", {{"root", root.string()}, {"path", ""}});
  ASSERT_TRUE(dir_listed);
  EXPECT_EQ(answer_value(*dir_listed).at("entries")[0].at("path"), "a.txt");
  std::unique_ptr<InstalledWatcher> none;
  struct W : InstalledWatcher {};
  std::unique_ptr<InstalledWatcher> w = std::make_unique<W>();
  // The watcher must be installed after the listings above, because the true result reports that
  // something was listed before any watcher was there.
  EXPECT_EQ(state.install_watcher(root, token.get(), w), true);  // the early listing left its mark
}

}  // namespace
}  // namespace q7
