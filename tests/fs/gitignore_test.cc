/*
 * Checks ignore matching from the inside out: one pattern against one text with wildmatch, the
 * text of one rules file with GitignoreMatcher, and whole folders on disk with IgnoreRules. The
 * folder tests write their ignore files first and then build an IgnoreRules on the root, because
 * that object goes on answering from what it has read until its cache is cleared. The last test
 * generates trees from fixed seeds and holds the answers against those of the git command, which
 * must therefore be installed.
 */
#include "fs/gitignore.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fs/ignore_rules.h"
#include "fs/listing.h"
#include "fs/tree_answer.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

using test::write_text;

TEST(Wildmatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool pathname;
    bool expected;
  } cases[] = {
      {"*.c", "a.c", true, true},        {"*.c", "d/a.c", true, false}, {"*.c", "d/a.c", false, true},
      {"a?c", "abc", true, true},        {"a?c", "a/c", true, false},   {"[ab]x", "bx", true, true},
      {"[!ab]x", "bx", true, false},     {"[^ab]x", "cx", true, true},  {"[a-c]", "b", true, true},
      {"[]]", "]", true, true},          {"[a-]", "-", true, true},     {"[[:digit:]]x", "7x", true, true},
      {"[[:bogus:]]", "a", true, false}, {"[/]", "/", true, false},     {"\\*", "*", true, true},
      {"\\*", "a", true, false},         {"**/a", "a", true, true},     {"**/a", "x/y/a", true, true},
      {"x/**", "x/y/z", true, true},     {"x/**", "x", true, false},    {"x/**/y", "x/y", true, true},
      {"x/**/y", "x/a/b/y", true, true}, {"x**y", "x/y", true, false},  {"x**y", "xaay", true, true},
      {"a*", "a/b", true, false},        {"*", "", true, true},         {"[a", "[a", true, false},
      {"**/b", "ab", true, false},       {"**/b", "a/xb", true, false}, {"x/**/y", "x/ay", true, false},
      {"**/", "", true, true},           {"**\\/a", "/a", true, true},  {"**\\/a", "a", true, false},
      {"a\\", "a", true, false},         {"?", "/", false, true},       {"[!/]", "/", false, false},
      {"*/*", "a/b/c", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected) << c.pattern << " ~ " << c.text;
  }
}

TEST(GitignoreMatcher, RulesAndPrecedence) {
  GitignoreMatcher m;
  m.add_rules("# comment\n*.log\n!keep.log\nbuild/\n/top\ndoc/*.txt\ntrail\\ \nspaces   \n\\#hash\n\\!bang\n");
  struct Case {
    const char* path;
    bool is_dir;
    // kNone means that no rule matched, which differs from kKeep, where a negated rule did.
    IgnoreMatch expected;
  } cases[] = {
      {"a.log", false, IgnoreMatch::kIgnore},     {"sub/a.log", false, IgnoreMatch::kIgnore},
      {"keep.log", false, IgnoreMatch::kKeep},    {"build", true, IgnoreMatch::kIgnore},
      {"build", false, IgnoreMatch::kNone},       {"top", false, IgnoreMatch::kIgnore},
      {"sub/top", false, IgnoreMatch::kNone},     {"doc/a.txt", false, IgnoreMatch::kIgnore},
      {"doc/x/a.txt", false, IgnoreMatch::kNone}, {"trail ", false, IgnoreMatch::kIgnore},
      {"spaces", false, IgnoreMatch::kIgnore},    {"#hash", false, IgnoreMatch::kIgnore},
      {"!bang", false, IgnoreMatch::kIgnore},     {"comment", false, IgnoreMatch::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(m.match(c.path, c.is_dir), c.expected) << c.path;
}

// Patterns whose backtracking would grow exponentially with the number of stars: each match is linear in
// pattern times path, so these finish at once.
TEST(Wildmatch, ManyStarsFinish) {
  std::string repeated;
  // The star that ends one copy joins the two that open the next, so the 40 copies do not demand
  // 40 names: the path has only 27 and must still match.
  for (int i = 0; i < 40; ++i) repeated += "**/*";
  std::string joined = "a";
  for (int i = 0; i < 40; ++i) joined += "/**/*";
  const std::string deep = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/file.txt";
  EXPECT_TRUE(wildmatch(repeated, deep, true));
  EXPECT_TRUE(wildmatch(repeated + "x", deep + "x", true));
  EXPECT_FALSE(wildmatch(repeated + "x", deep, true));
  EXPECT_FALSE(wildmatch(joined, deep, true));  // 41 names needed after "a", 26 there
  // Only the missing 'y' defeats this match, so a backtracking matcher would try every way to
  // split 5,000 characters among the stars before giving up.
  EXPECT_FALSE(wildmatch(std::string(200, '*') + "x" + std::string(200, '*') + "y", std::string(5000, 'x'), false));

  // Whole listings: a recursive matcher takes minutes for one path twelve names deep against the first.
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  write_text(root / ".gitignore", repeated + ".tmp\n");
  const std::string folder = "a/b/c/d/e/f/g/h/i/j/k";
  write_text(root / folder / "file.txt", "x");
  write_text(root / folder / "junk.tmp", "x");
  std::map<std::string, bool> ignored;
  for (const auto& entry : test::project_tree(root).entries) ignored[entry.path] = entry.ignored;
  // Eleven folders, two files and .gitignore itself. The size must be checked before the lookups
  // below, since operator[] would add an entry for a missing path.
  EXPECT_EQ(ignored.size(), 14u);
  EXPECT_EQ(ignored[folder + "/file.txt"], false);
  EXPECT_EQ(ignored[folder + "/junk.tmp"], true);
  write_text(root / ".gitignore", repeated + "\n");
  IgnoreRules rules(root);
  EXPECT_TRUE(rules.is_ignored_path(folder + "/file.txt", false));
  for (const auto& entry : test::project_tree(root).entries) EXPECT_TRUE(entry.ignored) << entry.path;
}

// Git reads each ignore line as a C string: a NUL byte ends the pattern.
TEST(GitignoreMatcher, NulEndsThePattern) {
  GitignoreMatcher m;
  const char kRules[] = "abc\0def\n\0hidden\nlog\0\r\n!keep\0x\n*.tmp\n";
  // The length is passed explicitly because a plain C string would end at the first NUL; the 1
  // taken off is the literal's own terminator.
  m.add_rules(std::string_view(kRules, sizeof kRules - 1));
  EXPECT_EQ(m.match("abc", false), IgnoreMatch::kIgnore);
  EXPECT_EQ(m.match("abcdef", false), IgnoreMatch::kNone);
  EXPECT_EQ(m.match("hidden", false), IgnoreMatch::kNone);
  EXPECT_EQ(m.match("log", false), IgnoreMatch::kIgnore);
  // "!keep" covers just that exact name, so the later "*.tmp" decides here.
  EXPECT_EQ(m.match("keep.tmp", false), IgnoreMatch::kIgnore);
  EXPECT_EQ(m.match("keep", false), IgnoreMatch::kKeep);
}

TEST(IgnoreRules, NestedFilesBulkyNamesAndNegation) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  write_text(root / ".gitignore", "*.log\nlogs/\n");
  write_text(root / "sub/.gitignore", "!keep.log\n");
  write_text(root / "sub/.ignore", "secret\n");
  // No git init is run: this file alone is enough for the exclude rules to apply.
  write_text(root / ".git/info/exclude", "excluded\n");
  IgnoreRules rules(root);
  struct Case {
    const char* path;
    bool is_dir;
    bool expected;
  } cases[] = {
      {"", true, true},          {"a.log", false, true},       {"sub/keep.log", false, false},
      {"keep.log", false, true}, {"logs/x.txt", false, true},  {"sub/secret", false, true},
      {"excluded", false, true}, {"node_modules", true, true}, {"src/node_modules/x.js", false, true},
      {"dist", false, true},     {".a.q7tmp-12", false, true}, {"src/main.c", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.is_ignored_path(c.path, c.is_dir), c.expected) << c.path;

  write_text(root / ".gitignore", "");
  EXPECT_TRUE(rules.is_ignored_path("a.log", false));  // cached until told
  rules.clear_folder_cache();
  EXPECT_FALSE(rules.is_ignored_path("a.log", false));
}

TEST(IgnoreRules, GlobalExcludesFile) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  // Both variables must be set, as a path cannot be built from a null pointer, and must point to
  // scratch folders, because this test overwrites the git settings there.
  write_text(fs::path(std::getenv("XDG_CONFIG_HOME")) / "git/ignore", "*.tmp\n");
  IgnoreRules rules(root);
  EXPECT_TRUE(rules.is_ignored_path("x/a.tmp", false));
  // The configured file replaces the default one rather than adding to it, so a.tmp is no longer
  // ignored below. The "~/" stands for HOME.
  write_text(fs::path(std::getenv("HOME")) / ".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
  write_text(fs::path(std::getenv("HOME")) / "my-excludes", "*.bak\n");
  IgnoreRules custom(root);
  EXPECT_TRUE(custom.is_ignored_path("a.bak", false));
  EXPECT_FALSE(custom.is_ignored_path("a.tmp", false));
}

// Generated trees with nested .gitignore files, judged by our rules and by git itself.
TEST(IgnoreRules, AgreesWithGitCheckIgnore) {
  // Names and patterns draw on the same few letters so that random rules often hit random paths;
  // unrelated additions would thin out the ignored share checked at the end.
  static const char* kNames[] = {"a", "b", "ab", "ba", "a.log", "b.txt", "x", "dir"};
  static const char* kPatterns[] = {
      "a",   "b",      "*.log", "a*",      "?b",       "[ab]*", "!a",      "!*.log",    "/a",
      "a/",  "x/a",    "**/b",  "x/**",    "dir/**/a", "*",     "!b.txt",  "!dir/",     "ab/",
      "/x/", "b*/",    "[!a]*", "\\!a",    "a\\*",     "**",    "x/*.log", "*/a",       "dir/",
      "!x",  "**/x/b", "ba ",   "**/a/**", "*/**/b",   "x**/a", "**/*/a",  "a/**/**/b",
  };
  // One repository; each seed builds its own tree in a sub-folder that is the root of our rules.
  test::TempDir dir;
  auto repo = *canonical_form(dir.path());
  ASSERT_TRUE(run_process({.argv = {"git", "init", "-q", repo.string()}}));
  std::vector<std::pair<std::string, bool>> all;  // repo-relative path, is a folder
  for (unsigned seed = 1; seed <= 90; ++seed) {
    // The generator's sequence is fixed by the C++ standard and reduced with a plain remainder, so
    // a failure under "s17/" can be rebuilt from seed 17 alone.
    std::mt19937 rng(seed);
    auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };
    const std::string tree = "s" + std::to_string(seed);
    auto root = repo / tree;
    fs::create_directories(root);
    std::set<std::string> paths;
    // The empty string is the root, so there is a parent to choose from the first round on.
    std::vector<std::string> folders = {""};
    for (int i = 0; i < 14; ++i) {
      std::string parent = folders[rng() % folders.size()];
      std::string name = pick(kNames);
      std::string path = parent.empty() ? name : parent + "/" + name;
      if (paths.contains(path)) continue;
      // About one path in three becomes a folder, at most three names deep; a path with three
      // slashes is always a file.
      if (rng() % 3 == 0 && std::count(path.begin(), path.end(), '/') < 3) {
        fs::create_directories(root / path);
        folders.push_back(path);
      } else if (!fs::exists(root / path)) {
        write_text(root / path, "x");
      }
      paths.insert(path);
    }
    for (const auto& folder : folders) {
      if (rng() % 2 == 0) continue;
      std::string rules;
      for (int k = 1 + rng() % 4; k > 0; --k) rules += pick(kPatterns) + "\n";
      write_text((folder.empty() ? root : root / folder) / ".gitignore", rules);
      // The rules file is judged as well, since a pattern such as "*" ignores it too.
      paths.insert(folder.empty() ? ".gitignore" : folder + "/.gitignore");
    }
    for (const auto& p : paths) all.emplace_back(tree + "/" + p, fs::is_directory(root / p));
  }
  std::string input;
  // Paths are separated by NUL in both directions because of -z, so the trailing space or any
  // other character in a name needs no quoting.
  for (const auto& [p, is_dir] : all) input += p + '\0';
  auto git =
      run_process({.argv = {"git", "check-ignore", "--no-index", "-z", "--stdin"}, .cwd = repo, .stdin_data = input});
  ASSERT_TRUE(git);
  std::set<std::string> git_ignored;
  // Git prints only the ignored paths, each ended by NUL: in "s1/a" and "s1/b" the first NUL is at
  // 4 and the next path starts at 5.
  for (size_t pos = 0; pos < git->out.size();) {
    size_t end = git->out.find('\0', pos);
    git_ignored.insert(git->out.substr(pos, end - pos));
    pos = end + 1;
  }
  int cases = 0;
  int mismatches = 0;
  std::map<std::string, IgnoreRules> rules_by_tree;
  for (const auto& [p, is_dir] : all) {
    std::string tree = p.substr(0, p.find('/'));
    // Builds the rules on the first path of a tree and reuses them for the rest. For "s12/x/a" the
    // key is "s12" and the path asked about is "x/a".
    auto it = rules_by_tree.try_emplace(tree, repo / tree).first;
    bool ours = it->second.is_ignored_path(p.substr(tree.size() + 1), is_dir);
    ++cases;
    if (ours != git_ignored.contains(p)) {
      ++mismatches;
      ADD_FAILURE() << p << " ours=" << ours << " git=" << !ours;
    }
  }
  // Ninety seeds with 14 draws give at most 1,260 paths, less the duplicates and plus the rules
  // files, so cutting either number can fail this check.
  EXPECT_GE(cases, 1000);
  // Both answers must be well represented, or the comparison proves little.
  EXPECT_GT(git_ignored.size(), all.size() / 5);
  // With 1,000 paths, between 201 and 799 must be ignored.
  EXPECT_LT(git_ignored.size(), all.size() * 4 / 5);
  RecordProperty("cases", cases);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace q7
