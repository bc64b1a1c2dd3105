#include "fs/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>

#include "core/written_answer.h"
#include "fs/command_harness.h"
#include "fs/file_index.h"
#include "fs/walk.h"
#include "project/paths.h"
#include "support/answers.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;
using test::read_text;
using test::write_text;

std::shared_ptr<const SearchMatcher> matcher_of(const std::string& pattern, bool regex = false, bool match_case = false,
                                                bool whole_word = false) {
  auto compiled = SearchMatcher::compile({pattern, regex, match_case, whole_word});
  EXPECT_TRUE(compiled) << pattern << ": " << compiled.error();
  return compiled ? *compiled : nullptr;
}

// "n:text[a,b][c,d]" per line of one text's results ("n:text" for a line of context).
std::vector<std::string> describe(const FileResult& result) {
  std::vector<std::string> out;
  for (const auto& line : result.lines) {
    std::string row = std::to_string(line.number) + ":" + line.text;
    if (line.cut != 0) row += " cut " + std::to_string(line.cut);
    for (size_t i = 0; i < line.ranges.size(); ++i) {
      row += fmt::format("[{},{}]", line.ranges[i].first, line.ranges[i].second);
      if (i < line.replaced.size()) row += "=" + line.replaced[i];
    }
    out.push_back(row);
  }
  return out;
}

TEST(SearchText, MatchesLineByLine) {
  struct Case {
    const char* pattern;
    bool regex, match_case, whole_word;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // a plain text with letter case (found without PCRE2), without, and as a whole word
      {"Foo", false, true, false, "Foo foo\nxFooFoo\n", {"1:Foo foo[0,3]", "2:xFooFoo[1,4][4,7]"}},
      {"foo", false, false, false, "Foo foo\nbar\n", {"1:Foo foo[0,3][4,7]"}},
      {"foo", false, false, true, "foo food foo_x (foo)\n", {"1:foo food foo_x (foo)[0,3][16,19]"}},
      // regular-expression characters in a plain text are plain
      {"a.b(", false, false, false, "axb(\na.b(\n", {"2:a.b([0,4]"}},
      {"\\E.*", false, true, false, "x\\E.*y\n", {"1:x\\E.*y[1,5]"}},
      // "^" and "$" are each line's, also before "\r\n"; a match never spans a line break
      {"^b.*d$", true, false, false, "abd\r\nbcd\r\nb\nd\n", {"2:bcd[0,3]"}},
      {"a\\s+b", true, false, false, "a\nb\na  b\n", {"3:a  b[0,4]"}},
      // empty matches are counted once at their place
      {"x*", true, false, false, "ab\n", {"1:ab[0,0][1,1][2,2]"}},
      // ranges count UTF-16 code units: é is one, 😀 two
      {"b", false, true, false, "é😀b\n", {"1:é😀b[3,4]"}},
      {"É", false, false, false, "café CAFÉ\n", {"1:café CAFÉ[3,4][8,9]"}},
      // a whole word stands apart from letters, digits and "_" on both sides, also one that starts with punctuation
      {"->x", false, false, true, "a ->x a->x ->xy\n", {"1:a ->x a->x ->xy[2,5]"}},
  };
  for (const auto& c : cases) {
    auto matcher = matcher_of(c.pattern, c.regex, c.match_case, c.whole_word);
    ASSERT_TRUE(matcher);
    EXPECT_EQ(describe(search_text(*matcher, c.text, 0, std::nullopt, 1000)), c.lines) << c.pattern;
  }
}

// A plain text with letter case is looked for sixteen places at a time: it is found where a byte-by-byte search
// finds it, at every place of a text of every length about a block's, near the end of the text too, and in texts
// that make it give up the blocks for memmem.
TEST(SearchText, APlainTextIsFoundWhereAByteByByteSearchFindsIt) {
  auto naive = [](std::string_view line, std::string_view needle) {
    Ranges out;
    for (size_t at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + needle.size()))
      out.emplace_back(at, at + needle.size());
    return out;
  };
  std::mt19937 random(7);
  for (const std::string needle : {"r", "re", "ret", "return", "aaaa", "abcdefghijklmnopqrstu"}) {
    auto matcher = matcher_of(needle, false, true);
    ASSERT_TRUE(matcher);
    for (size_t length = 0; length < 70; ++length) {
      for (int round = 0; round < 8; ++round) {
        std::string line(length, ' ');
        for (char& c : line) c = "aert nu"[random() % 7];
        if (length >= needle.size()) line.replace(random() % (length - needle.size() + 1), needle.size(), needle);
        Ranges found;
        matcher->line_matches(line, found, LineBudget{});
        ASSERT_EQ(found, naive(line, needle)) << needle << " in \"" << line << '"';
      }
    }
  }
  // Every place in a run of "a" is a start in vain of "aba": its first and last byte stand there.
  auto matcher = matcher_of("aba", false, true);
  ASSERT_TRUE(matcher);
  for (size_t length : {1, 2, 15, 16, 17, 60, 70, 75, 80, 90, 100, 150, 200, 1000, 100000}) {
    Ranges found;
    matcher->line_matches(std::string(length, 'a') + "ba", found, LineBudget{});
    EXPECT_EQ(found, (Ranges{{length - 1, length + 2}})) << length;
  }
  EXPECT_EQ(matcher->next_candidate(std::string(50000, 'a') + "\naba\n", 0, nullptr), 50001u);
  EXPECT_EQ(matcher->next_candidate(std::string(50000, 'a') + "\naaa\n", 0, nullptr), std::string_view::npos);
}

TEST(SearchText, ContextLongLinesAndReplacements) {
  auto matcher = matcher_of("hit");
  // Context lines around each match, each line once where they meet.
  std::string text = "one\ntwo hit\nthree\nfour hit\nfive\nsix\nseven\neight hit\n";
  EXPECT_EQ(describe(search_text(*matcher, text, 1, std::nullopt, 1000)),
            (std::vector<std::string>{"1:one", "2:two hit[4,7]", "3:three", "4:four hit[5,8]", "5:five", "7:seven",
                                      "8:eight hit[6,9]"}));
  EXPECT_EQ(search_text(*matcher, text, 1, std::nullopt, 1000).matches, 3u);
  // A long line is cut to an excerpt around its first match; the cut is in UTF-16 units of the whole line.
  std::string long_line = std::string(300, 'a') + "é" + std::string(200, 'b') + "hit" + std::string(1000, 'c');
  auto result = search_text(*matcher, long_line, 0, std::nullopt, 1000);
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0].cut, 300u + 1 + 200 - 80);
  EXPECT_EQ(result.lines[0].text.size(), kSearchLineExcerpt);
  EXPECT_EQ(result.lines[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{80, 83}}));
  // With a replacement each match carries what it becomes, groups filled in.
  auto groups = matcher_of("(\\w+)=(\\d+)", true);
  EXPECT_EQ(describe(search_text(*groups, "a=1, bb=22\n", 0, std::string("$2:$1"), 1000)),
            (std::vector<std::string>{"1:a=1, bb=22[0,3]=1:a[5,10]=22:bb"}));
  // The search of one text stops after the line that reaches the limit.
  EXPECT_EQ(search_text(*matcher, "hit hit\nhit\nhit\n", 0, std::nullopt, 2).lines.size(), 1u);
}

// A pattern that matches empty text on a long line steps past each empty match once, and the limit stops it
// inside the line; a first match longer than the excerpt keeps its highlight.
TEST(SearchText, EmptyMatchesOnALongLineStopAtTheLimit) {
  const std::string minified(1200 * 1024, 'x');
  auto spaces = matcher_of("\\s*", true);
  auto result = search_text(*spaces, minified, 1, std::nullopt, 5);
  EXPECT_EQ(result.matches, 5u);
  EXPECT_EQ(describe(result),
            (std::vector<std::string>{"1:" + std::string(kSearchLineExcerpt, 'x') + "[0,0][1,1][2,2][3,3][4,4]"}));

  // Replacing takes the same matches as PCRE2's global substitution: never empty where the last one ended.
  EXPECT_EQ(matcher_of("x*", true)->replace_line("axxb", "-"), (std::pair<std::string, size_t>{"-a--b-", 4}));
  EXPECT_EQ(matcher_of("(x)?", true)->replace_line("ax", "<$1>"), (std::pair<std::string, size_t>{"<>a<x><>", 3}));

  // The line's budget acts inside the line: its limit, its cancel, its time.
  struct Case {
    LineBudget budget;
    LineEnd end;
    size_t at_most;
  };
  std::atomic<bool> cancelled{true};
  const std::vector<Case> cases = {
      {{.max_matches = 7}, LineEnd::kLimit, 7},
      {{.cancel = &cancelled}, LineEnd::kCancelled, 0},
      {{.time = std::chrono::steady_clock::duration::zero()}, LineEnd::kTooCostly, 64},
  };
  for (const auto& c : cases) {
    for (const auto& matcher : {spaces, matcher_of("x", false, true)}) {
      Ranges found;
      EXPECT_EQ(matcher->line_matches(minified, found, c.budget), c.end);
      EXPECT_LE(found.size(), c.at_most);
    }
  }

  auto long_match = matcher_of("y+", true);
  result = search_text(*long_match, "ab" + std::string(1000, 'y') + "c\n", 0, std::nullopt, 100);
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{2, kSearchLineExcerpt}}));
}

TEST(SearchText, RefusesWhatCannotBeSearched) {
  EXPECT_EQ(SearchMatcher::compile({"", false, false, false}).error(), "nothing to search for");
  auto bad = SearchMatcher::compile({"a(b", true, false, false});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid regular expression at 3: ")) << bad.error();
}

// Results gathered from the walk's threads.
class CollectingSink final : public SearchSink {
 public:
  explicit CollectingSink(size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  bool found(FileResult&& file) override {
    std::lock_guard lock(mutex_);
    files[file.path] = std::move(file);
    return files.size() < stop_after_;
  }
  std::set<std::string> paths() {
    std::set<std::string> out;
    for (const auto& [path, file] : files) out.insert(path + (file.ignored ? " (ignored)" : ""));
    return out;
  }
  std::map<std::string, FileResult> files;

 private:
  std::mutex mutex_;
  size_t stop_after_;
};

class SearchProject : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *canonical_form(dir.path()) / "proj";
    write_text(root / ".gitignore", "secret.txt\nout/\n");
    write_text(root / "src/util.py", "def needle():\n    return 1\n");
    write_text(root / "src/deep/a/b/c.ts", "// needle here\n");
    write_text(root / "README.md", "Needle in the readme\n");
    write_text(root / "secret.txt", "needle ignored\n");
    write_text(root / "out/gen.js", "needle generated\n");
    write_text(root / "node_modules/x/index.js", "needle dependency\n");
    write_text(root / ".git/config", "needle in git\n");
    write_text(root / "image.bin", std::string("needle\0\0binary", 14));
    write_text(root / ".hidden/h.txt", "a hidden needle\n");
    fs::create_symlink("README.md", root / "link.md");
  }
  std::set<std::string> found(SearchOptions options) {
    CollectingSink sink;
    std::atomic<bool> cancel{false};
    auto summary = search_project(root, options, sink, cancel);
    EXPECT_TRUE(summary) << summary.error();
    if (summary) last = *summary;
    return sink.paths();
  }
  SearchOptions needle() {
    SearchOptions options;
    options.query.pattern = "needle";
    return options;
  }
  test::TempDir dir;
  fs::path root;
  SearchSummary last;
};

TEST_F(SearchProject, HonoursTheIgnoreRulesAndSkipsBinaryFiles) {
  EXPECT_EQ(found(needle()), (std::set<std::string>{".hidden/h.txt", "README.md", "src/deep/a/b/c.ts", "src/util.py"}));
  EXPECT_EQ(last.matches, 4u);
  EXPECT_EQ(last.files_matched, 4u);
  EXPECT_EQ(last.binary_skipped, 1u);
  EXPECT_FALSE(last.truncated);

  // The switch for ignored files takes in what the rules leave out (never .git, never links).
  SearchOptions all = needle();
  all.search_ignored = true;
  EXPECT_EQ(found(all), (std::set<std::string>{".hidden/h.txt", "README.md", "src/deep/a/b/c.ts", "src/util.py",
                                               "secret.txt (ignored)", "out/gen.js (ignored)",
                                               "node_modules/x/index.js (ignored)"}));
}

TEST_F(SearchProject, IncludeAndExcludeGlobs) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::set<std::string> found;
  };
  const std::vector<Case> cases = {
      {{"*.py", "*.md"}, {}, {"README.md", "src/util.py"}}, {{"src/"}, {}, {"src/deep/a/b/c.ts", "src/util.py"}},
      {{"src/**/*.ts"}, {}, {"src/deep/a/b/c.ts"}},         {{}, {"deep/", "*.md"}, {".hidden/h.txt", "src/util.py"}},
      {{"src/"}, {"*.py"}, {"src/deep/a/b/c.ts"}},
  };
  for (const auto& c : cases) {
    SearchOptions options = needle();
    options.include = c.include;
    options.exclude = c.exclude;
    EXPECT_EQ(found(options), c.found) << testing::PrintToString(c.include) << testing::PrintToString(c.exclude);
  }
}

TEST_F(SearchProject, StopsAtTheLimitAndWhenTheSinkGoes) {
  for (int i = 0; i < 300; ++i) write_text(root / "many" / fmt::format("f{}.txt", i), "needle needle\n");
  SearchOptions capped = needle();
  capped.max_matches = 50;
  auto files = found(capped);
  EXPECT_TRUE(last.truncated);
  EXPECT_GE(last.matches, 50u);
  EXPECT_LT(files.size(), 300u);

  CollectingSink sink(3);
  std::atomic<bool> cancel{false};
  auto summary = search_project(root, needle(), sink, cancel);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_LT(sink.files.size(), 20u);  // the other threads finish the file they are on

  std::atomic<bool> cancelled{true};
  CollectingSink none;
  EXPECT_TRUE(search_project(root, needle(), none, cancelled)->cancelled);
  EXPECT_TRUE(none.files.empty());
}

// One minified line: a pattern of empty matches stops at the limit inside it, a pattern too costly to finish is
// given up there and counted, and the rest of the project is still searched.
TEST_F(SearchProject, ALongLineStopsAtTheLimitAndACostlyOneIsCounted) {
  write_text(root / "min.js", std::string(1200 * 1024, 'a') + "\nneedle\n");
  SearchOptions spaces;
  spaces.query = {"\\s*", true, false, false};
  spaces.max_matches = 5;
  spaces.include = {"min.js"};
  EXPECT_EQ(found(spaces), (std::set<std::string>{"min.js"}));
  EXPECT_EQ(last.matches, 5u);
  EXPECT_TRUE(last.truncated);

  SearchOptions costly;
  costly.query = {"(a|aa)*y|needle", true, false, false};
  EXPECT_EQ(found(costly),
            (std::set<std::string>{".hidden/h.txt", "README.md", "min.js", "src/deep/a/b/c.ts", "src/util.py"}));
  EXPECT_EQ(last.costly_lines, 1u);
  EXPECT_EQ(last.costly_named, (std::vector<std::pair<std::string, uint64_t>>{{"min.js", 1}}));
}

TEST(ProjectWalk, VisitsEveryFileOnceInBigFolders) {
  test::TempDir dir;
  auto root = *canonical_form(dir.path());
  for (int i = 0; i < 1500; ++i) write_text(root / "flat" / (std::to_string(i) + ".txt"), "x");
  for (int i = 0; i < 40; ++i) write_text(root / fmt::format("d{}", i) / "e" / "f.txt", "x");
  std::mutex mutex;
  std::multiset<std::string> seen;
  auto walked = walk_project_files(root, {}, [&](const WalkedFile& file) {
    std::lock_guard lock(mutex);
    seen.insert(std::string(file.path));
    return WalkStep::kContinue;
  });
  ASSERT_TRUE(walked);
  EXPECT_EQ(seen.size(), 1540u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1540u);
  EXPECT_TRUE(seen.contains("flat/1499.txt") && seen.contains("d39/e/f.txt"));

  std::atomic<int> visits{0};
  walk_project_files(root, {},
                     [&](const WalkedFile&) { return ++visits >= 10 ? WalkStep::kQuit : WalkStep::kContinue; });
  EXPECT_LT(visits.load(), 100);
}

class SearchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *canonical_form(dir.path()) / "proj";
    write_text(root / ".gitignore", "skip.txt\n");
    write_text(root / "a.txt", "alpha word\nno\nword word\n");
    write_text(root / "b/b.txt", "word\r\n");
    write_text(root / "c.md", "a word, a Word\n");
    write_text(root / "skip.txt", "word\n");
    state.register_project_window(root, "main");
  }
  CommandResult call(const std::string& name, Json args) {
    if (!args.contains("root")) args["root"] = root.string();
    return commands.call(name, args);
  }
  // The files the channel carried: path → matches.
  std::map<std::string, uint64_t> streamed() {
    std::map<std::string, uint64_t> out;
    for (const auto& message : commands.channel->take()) {
      EXPECT_EQ(message["type"], "files");
      for (const auto& file : message["files"]) out[file["path"]] = file["matches"].get<uint64_t>();
    }
    return out;
  }
  test::TempDir dir;
  fs::path root;
  AppState state;
  test::Commands commands{state};
};

TEST_F(SearchCommands, SearchStreamsFilesThenAnswers) {
  auto answer = call("fs_search", {{"query", "word"}, {"wholeWord", true}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["files"], 3);
  EXPECT_EQ((*answer)["matches"], 6);
  EXPECT_EQ((*answer)["cancelled"], false);
  EXPECT_EQ(streamed(), (std::map<std::string, uint64_t>{{"a.txt", 3}, {"b/b.txt", 1}, {"c.md", 2}}));

  answer = call("fs_search", {{"query", "word"}, {"ignored", true}, {"matchCase", true}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(streamed(), (std::map<std::string, uint64_t>{{"a.txt", 3}, {"b/b.txt", 1}, {"c.md", 1}, {"skip.txt", 1}}));

  EXPECT_EQ(call("fs_search", {{"query", "("}, {"regex", true}, {"onResult", {{"$chan", 1}}}}).error().substr(0, 30),
            "invalid regular expression at ");
  EXPECT_EQ(call("fs_search", {{"query", "x"}, {"onResult", 3}}).error(),
            "invalid args `onResult` for command `fs_search`: expected a channel");
  EXPECT_EQ(call("fs_search", {{"root", "/nowhere"}, {"query", "x"}, {"onResult", {{"$chan", 1}}}}).error(),
            "project not open: /nowhere");
  // A page that went away stops its search.
  commands.channel->close();
  answer = call("fs_search", {{"query", "word"}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["cancelled"], true);
  EXPECT_EQ(call("fs_search_cancel", {{"id", "none"}})->dump(), "false");
}

// What a search leaves out is named with why, and a file over the memory limit is found once asked: a 22 MB log
// whose one error line is its last, a binary file that holds the same text.
TEST_F(SearchCommands, FilesLeftOutAreNamedAndALargeLogIsSearchedWhenAsked) {
  std::string log(22 * 1048576, 'x');
  for (size_t at = 99; at < log.size(); at += 100) log[at] = '\n';
  log += "ERROR ZEBRA-4711\n";
  test::write_text(root / "server.log", log);
  test::write_text(root / "blob.bin", std::string("\0\x01ERROR ZEBRA-4711\n", 19));
  auto answer = call("fs_search", {{"query", "ZEBRA-4711"}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["matches"], 0);
  EXPECT_EQ((*answer)["largeSkipped"], 1);
  EXPECT_EQ((*answer)["binarySkipped"], 1);
  EXPECT_EQ((*answer)["skipped"],
            Json::parse(R"([{"path":"blob.bin","reason":"binary"},{"path":"server.log","reason":"large"}])"));
  streamed();
  answer = call("fs_search", {{"query", "ZEBRA-4711"}, {"large", true}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["matches"], 1);
  EXPECT_EQ((*answer)["largeSkipped"], 0);
  EXPECT_EQ((*answer)["skipped"], Json::parse(R"([{"path":"blob.bin","reason":"binary"}])"));
  EXPECT_EQ(streamed(), (std::map<std::string, uint64_t>{{"server.log", 1}}));
}

// Every member of a file's record, as the page reads it: the line texts with what JSON must escape in them, a long
// line's excerpt, the ranges in UTF-16 units, the replacements, and the marks of an ignored and an unsaved file
// (a cut one's: AReplaceAfterASearchCutAtItsLimitReplacesTheMatchesItSaw).
TEST_F(SearchCommands, TheStreamedRecordsHoldEveryMemberAsThePageReadsIt) {
  write_text(root / "odd.txt",
             "say \"Word\"\t\\ \x01 \xc3\xa9\xf0\x9f\x98\x80 word\n" + std::string(500, '.') + " word\nnone\n");
  const Json buffer = {{"path", "c.md"}, {"text", "word word word\n"}};
  auto answer = call("fs_search", {{"query", "(w)ord"},
                                   {"regex", true},
                                   {"replace", "$1X\""},
                                   {"ignored", true},
                                   {"context", 1},
                                   {"include", {"odd.txt", "skip.txt", "c.md"}},
                                   {"buffers", {buffer}},
                                   {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  std::map<std::string, std::string> records;
  for (const auto& message : commands.channel->take()) {
    ASSERT_EQ(message["type"], "files") << message;
    for (const auto& file : message["files"]) records[file["path"]] = file.dump();
  }
  EXPECT_EQ(records["odd.txt"], R"({"path":"odd.txt","matches":3,"lines":[{"n":1,"text":"say \"Word\"\t\\ \u0001 )"
                                "\xc3\xa9\xf0\x9f\x98\x80"
                                R"( word","ranges":[[5,9],[19,23]],"with":["WX\"","wX\""]},{"n":2,"text":")" +
                                    std::string(79, '.') +
                                    R"( word","cut":421,"ranges":[[80,84]],"with":["wX\""]},{"n":3,"text":"none"}]})");
  EXPECT_EQ(records["skip.txt"],
            R"({"path":"skip.txt","matches":1,"ignored":true,"lines":[{"n":1,"text":"word","ranges":[[0,4]],)"
            R"("with":["wX\""]}]})");
  EXPECT_EQ(records["c.md"], R"({"path":"c.md","matches":3,"unsaved":true,"lines":[{"n":1,"text":"word word word",)"
                             R"("ranges":[[0,4],[5,9],[10,14]],"with":["wX\"","wX\"","wX\""]}]})");
}

// A search of many files from several threads at once: the first file goes alone, the rest in batches of at
// most 200 files, every file in exactly one of them, and the answer counts what they carried. A page that goes
// away after two messages gets no third, and the search ends cancelled.
TEST_F(SearchCommands, ManyFilesStreamOnceEachInBoundedBatches) {
  constexpr int kFiles = 1200;
  for (int i = 0; i < kFiles; ++i) {
    write_text(root / fmt::format("d{}/s{}/f{}.txt", i % 7, i % 13, i), std::string(1 + i % 3, '\n') + "many word\n");
  }
  const Json search = {{"query", "many"}, {"maxResults", 100000}, {"onResult", {{"$chan", 1}}}};
  auto answer = call("fs_search", search);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["files"], kFiles);
  EXPECT_EQ((*answer)["matches"], kFiles);
  auto messages = commands.channel->take();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front()["files"].size(), 1u);
  std::map<std::string, int> seen;
  for (const auto& message : messages) {
    EXPECT_LE(message["files"].size(), 200u);
    for (const auto& file : message["files"]) {
      ++seen[file["path"]];
      EXPECT_EQ(file["matches"], 1);
      EXPECT_EQ(file["lines"].size(), 2u) << file;  // the match and the line of context before it
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(std::ranges::all_of(seen, [](const auto& entry) { return entry.second == 1; }));

  commands.channel->close_after = 2;
  answer = call("fs_search", search);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["cancelled"], true);
  EXPECT_EQ(commands.channel->take().size(), 2u);
}

TEST_F(SearchCommands, ReplaceThenUndoLeavesTheFilesAsTheyWere) {
  const std::string a = read_text(root / "a.txt"), b = read_text(root / "b/b.txt"), c = read_text(root / "c.md");
  Json files = Json::array(
      {{{"path", "a.txt"}, {"matches", 3}}, {{"path", "b/b.txt"}, {"matches", 1}}, {{"path", "c.md"}, {"matches", 5}}});
  auto answer = call("fs_replace", {{"query", "(w)ord"}, {"regex", true}, {"replace", "$1ORD"}, {"files", files}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["replacements"], 4);
  EXPECT_EQ((*answer)["skipped"].dump(),
            R"x([{"path":"c.md","reason":"c.md changed since the search (5 matches then, 2 now)"}])x");
  EXPECT_EQ(read_text(root / "a.txt"), "alpha wORD\nno\nwORD wORD\n");
  EXPECT_EQ(read_text(root / "b/b.txt"), "wORD\r\n");
  EXPECT_EQ(read_text(root / "c.md"), c);
  auto events = commands.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["paths"].dump(), R"(["a.txt","b/b.txt"])");
  EXPECT_TRUE(state.recent_writes()->is_own_write(root / "a.txt"));

  const std::string token = (*answer)["token"];
  auto undone = call("fs_replace_undo", {{"token", token}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ((*undone)["restored"].dump(), R"(["a.txt","b/b.txt"])");
  EXPECT_EQ(read_text(root / "a.txt"), a);
  EXPECT_EQ(read_text(root / "b/b.txt"), b);
  EXPECT_EQ(call("fs_replace_undo", {{"token", token}}).error(), "nothing to undo: that replace is no longer kept");

  // A file changed after the replace is left as it is by the undo.
  answer =
      call("fs_replace", {{"query", "alpha"}, {"replace", "beta"}, {"files", {{{"path", "a.txt"}, {"matches", 1}}}}});
  ASSERT_TRUE(answer);
  write_text(root / "a.txt", "edited by hand\n");
  undone = call("fs_replace_undo", {{"token", (*answer)["token"]}});
  ASSERT_TRUE(undone);
  EXPECT_EQ((*undone)["skipped"].dump(), R"([{"path":"a.txt","reason":"a.txt changed since the replace"}])");
  EXPECT_EQ(read_text(root / "a.txt"), "edited by hand\n");
}

// A search that reached its match limit inside a file (here inside one of its lines) saw only its first matches:
// Replace All changes those and leaves the rest, rather than taking the file for one changed since.
TEST_F(SearchCommands, AReplaceAfterASearchCutAtItsLimitReplacesTheMatchesItSaw) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += "word\n";
  many += "word word word\n";
  for (int i = 0; i < 20; ++i) many += "word\n";
  write_text(root / "many.txt", many);
  const Json query = {{"query", "(w)ord"}, {"regex", true}, {"include", {"many.txt"}}};
  Json search = query;
  search.update({{"maxResults", 7}, {"onResult", {{"$chan", 1}}}});
  auto searched = call("fs_search", search);
  ASSERT_TRUE(searched) << searched.error();
  EXPECT_EQ((*searched)["truncated"], true);
  Json files = Json::array();
  for (const auto& message : commands.channel->take()) {
    for (const auto& file : message["files"]) {
      Json target = {{"path", file["path"]}, {"matches", file["matches"]}};
      if (file.value("cut", false)) target["cut"] = true;
      files.push_back(target);
    }
  }
  ASSERT_EQ(files.dump(), R"([{"cut":true,"matches":7,"path":"many.txt"}])");
  Json replace = query;
  replace.update({{"replace", "$1ORD"}, {"files", files}});
  auto replaced = call("fs_replace", replace);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ((*replaced)["skipped"].dump(), "[]");
  EXPECT_EQ((*replaced)["replacements"], 7);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "wORD\n";
  expected += "wORD wORD word\n";
  for (int i = 0; i < 20; ++i) expected += "word\n";
  EXPECT_EQ(read_text(root / "many.txt"), expected);
  // The file written since with fewer matches than were seen is left as it is.
  write_text(root / "many.txt", "word\n");
  replaced = call("fs_replace", replace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["skipped"][0]["reason"], "many.txt changed since the search (7 matches then, 1 now)");
}

// A file open with unsaved changes is searched in its editor text, and a replace there hands back the new text
// and leaves the file on disk alone, whatever it holds.
TEST_F(SearchCommands, AnUnsavedFileIsSearchedAndReplacedInItsBufferNeverOnDisk) {
  const std::string a = read_text(root / "a.txt");
  const Json buffers = Json::array({{{"path", "a.txt"}, {"text", "unsaved word\nword\nword\n"}}});
  auto answer = call("fs_search", {{"query", "word"}, {"buffers", buffers}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  Json a_result;
  for (const auto& message : commands.channel->take()) {
    for (const auto& file : message["files"]) {
      if (file["path"] == "a.txt") a_result = file;
    }
  }
  EXPECT_EQ(a_result["matches"], 3);
  EXPECT_EQ(a_result["unsaved"], true);
  EXPECT_EQ(a_result["lines"][0]["text"], "unsaved word");

  Json files = Json::array({{{"path", "a.txt"}, {"matches", 3}}, {{"path", "c.md"}, {"matches", 2}}});
  answer = call("fs_replace", {{"query", "word"}, {"replace", "WORD"}, {"files", files}, {"buffers", buffers}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["edited"].dump(), R"([{"path":"a.txt","replacements":3,"text":"unsaved WORD\nWORD\nWORD\n"}])");
  EXPECT_EQ((*answer)["replacements"], 5);
  EXPECT_EQ(read_text(root / "a.txt"), a);
  EXPECT_EQ(read_text(root / "c.md"), "a WORD, a WORD\n");
  // Only the file written is in the change event and in the undo.
  auto events = commands.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["paths"].dump(), R"(["c.md"])");
  auto undone = call("fs_replace_undo", {{"token", (*answer)["token"]}});
  ASSERT_TRUE(undone);
  EXPECT_EQ((*undone)["restored"].dump(), R"(["c.md"])");

  // A buffer that no longer holds what was seen is left as it is.
  answer = call(
      "fs_replace",
      {{"query", "word"}, {"replace", "WORD"}, {"files", {{{"path", "a.txt"}, {"matches", 1}}}}, {"buffers", buffers}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["edited"].dump(), "[]");
  EXPECT_EQ((*answer)["skipped"][0]["path"], "a.txt");
  EXPECT_EQ(call("fs_replace", {{"query", "w"}, {"replace", "x"}, {"files", files}, {"buffers", 3}}).error(),
            "invalid args `buffers` for command `fs_replace`: expected an array");
}

// A window whose page ended keeps its texts here for the page loaded in its place: they are still searched and
// asked about, survive that page's first empty list and another end, and go once it took them back. An untitled
// text (root "") is held and asked about by its name, and no search sees it.
TEST_F(SearchCommands, TheTextsOfAPageThatEndedAreHeldUntilTheNextPageTakesThemBack) {
  const Json a_unsaved = {{"root", root.string()}, {"path", "a.txt"}, {"text", "held word\n"}};
  const Json untitled = {{"root", ""}, {"path", "Untitled-2"}, {"text", "held draft\n"}};
  ASSERT_TRUE(call("fs_unsaved_set", {{"seq", 5}, {"files", {a_unsaved, untitled}}}));
  EXPECT_EQ(call("fs_unsaved_held", Json::object()).value(), Json(nullptr));
  commands.unsaved->hold("main");
  // The next page starts with an empty list; what is held stays.
  ASSERT_TRUE(call("fs_unsaved_set", {{"seq", 6}, {"files", Json::array()}}));
  auto held = call("fs_unsaved_held", Json::object());
  ASSERT_TRUE(held);
  EXPECT_EQ(Json::parse((*held)["files"].dump()), Json::array({a_unsaved, untitled}));
  EXPECT_EQ(commands.unsaved->names("main"), (std::vector<std::string>{root.string() + "/a.txt", "Untitled-2"}));
  EXPECT_EQ(commands.unsaved->windows(), std::vector<std::string>{"main"});
  // Another window's search sees the held text.
  state.register_project_window(root, "w2");
  ASSERT_TRUE(commands.call(
      "fs_search",
      {{"root", root.string()}, {"query", "held"}, {"buffers", Json::array()}, {"onResult", {{"$chan", 1}}}}, "w2"));
  EXPECT_EQ(streamed(), (std::map<std::string, uint64_t>{{"a.txt", 1}}));

  // That page ends too before it took them back: they are still held, with what it had listed since.
  const Json c_unsaved = {{"root", root.string()}, {"path", "c.md"}, {"text", "newer\n"}};
  ASSERT_TRUE(call("fs_unsaved_set", {{"seq", 7}, {"files", {c_unsaved}}}));
  commands.unsaved->hold("main");
  EXPECT_EQ(commands.unsaved->names("main"),
            (std::vector<std::string>{root.string() + "/a.txt", root.string() + "/c.md", "Untitled-2"}));

  // Taken back: the page's own list stands for them from now on.
  ASSERT_TRUE(call("fs_unsaved_set", {{"seq", 8}, {"files", {a_unsaved, c_unsaved}}}));
  ASSERT_TRUE(call("fs_unsaved_release", Json::object()));
  EXPECT_EQ(call("fs_unsaved_held", Json::object()).value(), Json(nullptr));
  EXPECT_EQ(commands.unsaved->names("main"),
            (std::vector<std::string>{root.string() + "/a.txt", root.string() + "/c.md"}));
  commands.unsaved->forget("main");
  EXPECT_TRUE(commands.unsaved->names("main").empty());
}

// A text that did not change since the window's last list comes without it, and the core keeps the one it has;
// one it does not have at that version (an older list taken up late, a replace since) is answered missing.
TEST_F(SearchCommands, AnUnchangedTextIsKeptFromTheWindowsLastListAndAMissingOneIsNamed) {
  auto set = [&](uint64_t seq, const Json& files) {
    auto answer = call("fs_unsaved_set", {{"seq", seq}, {"files", files}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(answer->dump()) : Json();
  };
  auto text_of_a = [&]() -> std::string {
    auto listed = commands.unsaved->of_root(root, "");
    auto it = listed.find("a.txt");
    return it == listed.end() || it->second.empty() ? "<none>" : it->second[0].text;
  };
  const Json a_same = {{"root", root.string()}, {"path", "a.txt"}, {"version", 1}, {"same", true}};
  const Json nowhere_same = {{"root", "/nowhere"}, {"path", "a.txt"}, {"version", 1}, {"same", true}};
  EXPECT_EQ(set(5, {{{"root", root.string()}, {"path", "a.txt"}, {"version", 1}, {"text", "typed 1\n"}},
                    {{"root", "/nowhere"}, {"path", "a.txt"}, {"version", 1}, {"text", "kept for the page\n"}}}),
            Json({{"taken", true}, {"missing", Json::array()}}));
  // Named again and again: the texts stay, a file of no open project's too (it is held if the page ends).
  EXPECT_EQ(set(6, {a_same, nowhere_same}), Json({{"taken", true}, {"missing", Json::array()}}));
  EXPECT_EQ(set(7, {a_same, nowhere_same}), Json({{"taken", true}, {"missing", Json::array()}}));
  EXPECT_EQ(text_of_a(), "typed 1\n");

  // A replace changed the core's text: the window's version 1 no longer stands for it.
  ASSERT_TRUE(commands.unsaved->edited("main", root, "a.txt", "typed 1\n", "TYPED 1\n"));
  EXPECT_EQ(set(8, {nowhere_same, a_same}), Json({{"taken", true}, {"missing", {1}}}));
  EXPECT_EQ(text_of_a(), "<none>");
  // Sent in full again, then an older list is taken up late: dropped, and the version it named is not here.
  set(10, {{{"root", root.string()}, {"path", "a.txt"}, {"version", 3}, {"text", "typed 3\n"}}});
  EXPECT_EQ(set(9, Json::array({a_same})), Json({{"taken", false}, {"missing", Json::array()}}));
  EXPECT_EQ(set(11, Json::array({a_same})), Json({{"taken", true}, {"missing", {0}}}));
}

// A file unsaved in another window (a second window, a satellite) is searched in that window's text; a replace
// sends that window its new text and writes nothing under it. Texts differing between windows are left alone.
TEST_F(SearchCommands, AFileUnsavedInAnotherWindowIsSearchedAndReplacedThere) {
  const std::string a = read_text(root / "a.txt");
  const std::string c = read_text(root / "c.md");
  state.register_project_window(root, "w2");
  const Json a_unsaved = {{"root", root.string() + "/"}, {"path", "a.txt"}, {"text", "word typed in w2\n"}};
  auto set = commands.call("fs_unsaved_set", {{"seq", 5}, {"files", {a_unsaved}}}, "w2");
  ASSERT_TRUE(set && (*set)["taken"] == true) << (set ? set->dump() : set.error());
  // An older list taken up late changes nothing; a file of no open project is searched in no root.
  set = commands.call("fs_unsaved_set", {{"seq", 4}, {"files", Json::array()}}, "w2");
  ASSERT_TRUE(set && (*set)["taken"] == false);
  ASSERT_TRUE(
      call("fs_unsaved_set", {{"seq", 6}, {"files", {{{"root", "/nowhere"}, {"path", "a.txt"}, {"text", "x"}}}}}));

  auto answer = call("fs_search", {{"query", "word"}, {"buffers", Json::array()}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  Json a_result;
  for (const auto& message : commands.channel->take()) {
    for (const auto& file : message["files"]) {
      if (file["path"] == "a.txt") a_result = file;
    }
  }
  EXPECT_EQ(a_result["matches"], 1);
  EXPECT_EQ(a_result["unsaved"], true);
  EXPECT_EQ(a_result["lines"][0]["text"], "word typed in w2");

  Json files = Json::array({{{"path", "a.txt"}, {"matches", 1}}, {{"path", "c.md"}, {"matches", 2}}});
  answer = call("fs_replace", {{"query", "word"}, {"replace", "WORD"}, {"files", files}, {"buffers", Json::array()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["edited"].dump(), R"([{"path":"a.txt","replacements":1,"windows":["w2"]}])");
  EXPECT_EQ(read_text(root / "a.txt"), a);
  EXPECT_EQ(read_text(root / "c.md"), "a WORD, a WORD\n");
  auto events = commands.sink->take();
  ASSERT_EQ(commands.sink->windows, std::vector<std::string>{"w2"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "fs:unsaved-edit");
  EXPECT_EQ(events[0].second.dump(), OrderedJson({{"root", root.string() + "/"},
                                                  {"path", "a.txt"},
                                                  {"replacements", 1},
                                                  {"before", "word typed in w2\n"},
                                                  {"after", "WORD typed in w2\n"}})
                                         .dump());
  EXPECT_EQ(events[1].second["paths"].dump(), R"(["c.md"])");
  // A search run at once, before w2 tells its list again, sees the replaced text there.
  answer = call("fs_search", {{"query", "typed"}, {"buffers", Json::array()}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  a_result = Json();
  for (const auto& message : commands.channel->take()) {
    for (const auto& file : message["files"]) {
      if (file["path"] == "a.txt") a_result = file;
    }
  }
  EXPECT_EQ(a_result["lines"][0]["text"], "WORD typed in w2") << a_result;

  // The same file unsaved here with another text: no text is the one to change, and the disk stays.
  write_text(root / "c.md", c);
  answer = call("fs_replace", {{"query", "word"},
                               {"replace", "WORD"},
                               {"files", {{{"path", "a.txt"}, {"matches", 1}}}},
                               {"buffers", {{{"path", "a.txt"}, {"text", "word here\n"}}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["edited"].dump(), "[]");
  EXPECT_EQ((*answer)["skipped"].dump(),
            R"([{"path":"a.txt","reason":"a.txt has different unsaved changes in two windows"}])");
  EXPECT_EQ(read_text(root / "a.txt"), a);

  // Once w2 closes (or saves), its text is no longer seen.
  commands.unsaved->forget("w2");
  answer = call("fs_search", {{"query", "typed"}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["files"], 0);
}

// Files git tracks in folders skipped by their bulky name are searched and listed; the others there are not.
TEST_F(SearchCommands, TrackedFilesInBulkyFoldersAreSearchedAndListed) {
  write_text(root / "build/x.txt", "word in a committed build\n");
  write_text(root / "pkg/dist/y.txt", "word\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"}}) {
    args.insert(args.begin(), {"git", "-C", root.string()});
    ASSERT_TRUE(run_process({.argv = args}));
  }
  write_text(root / "build/made.txt", "word made by the build\n");
  auto answer = call("fs_search", {{"query", "word"}, {"include", {"build/", "pkg/"}}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(streamed(), (std::map<std::string, uint64_t>{{"build/x.txt", 1}, {"pkg/dist/y.txt", 1}}));
  auto listed = call("project_files", {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(answer_value(*listed)["files"].dump(),
            R"([".gitignore","a.txt","b/b.txt","build/x.txt","c.md","pkg/dist/y.txt"])");
}

// A project opened at a folder inside a repository, and a repository nested in the project (a submodule or a
// clone of its own): what git tracks in their bulky folders is found with paths relative to the project.
TEST(SearchTrackedFiles, AProjectBelowTheRepositoryTopAndNestedRepositoriesKeepTheirTrackedBuildFiles) {
  test::TempDir dir;
  const fs::path top = *canonical_form(dir.path());
  auto git = [](const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
    auto done = run_process({.argv = args});
    return done && done->exit_code == 0;
  };
  write_text(top / "app/build/x.txt", "word in app's build\n");
  write_text(top / "app/src/a.txt", "word\n");
  write_text(top / "build/outside.txt", "word outside the project\n");
  write_text(top / "app/lib/dist/made.txt", "word made, not tracked\n");
  ASSERT_TRUE(git(top, {"init", "-q"}));
  ASSERT_TRUE(git(top, {"add", "app/build", "app/src", "build"}));
  // A nested repository with its own committed build folder, and a submodule of a third.
  write_text(top / "app/inner/target/t.txt", "word in inner's target\n");
  ASSERT_TRUE(git(top / "app/inner", {"init", "-q"}));
  ASSERT_TRUE(git(top / "app/inner", {"add", "-A"}));
  const fs::path other = top / "elsewhere";
  write_text(other / "coverage/c.txt", "word in the submodule's coverage\n");
  ASSERT_TRUE(git(other, {"init", "-q"}));
  ASSERT_TRUE(git(other, {"add", "-A"}));
  ASSERT_TRUE(git(other, {"commit", "-qm", "c"}));
  ASSERT_TRUE(git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.string(), "app/sub"}));

  AppState state;
  test::Commands commands{state};
  state.register_project_window(top / "app", "main");
  auto answer =
      commands.call("fs_search", {{"root", (top / "app").string()}, {"query", "word"}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> found;
  for (const auto& message : commands.channel->take()) {
    for (const auto& file : message["files"]) found.push_back(file["path"]);
  }
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"build/x.txt", "inner/target/t.txt", "src/a.txt", "sub/coverage/c.txt"}));
  auto listed = commands.call("project_files_find", {{"root", (top / "app").string()}, {"query", "txt"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> offered = (*listed)["files"];
  std::ranges::sort(offered);
  EXPECT_EQ(offered, found);
}

// Quick open's index holds every file, past the listing's cap, and picks the paths with the typed letters.
TEST(FileIndex, FindsThePathsThatHoldTheLettersBestFirst) {
  FileIndex index = FileIndex::of({"src/util.py", "src/utils/python/notes.txt", "docs/guide.md", "zz/last_one.txt",
                                   "README.md", "tests/unit_test.py"});
  auto found = index.find("utpy", 10);
  EXPECT_EQ(found.total, 3u);
  ASSERT_EQ(found.paths.size(), 3u);
  EXPECT_EQ(found.paths[0], "src/util.py");
  EXPECT_EQ(index.find("LAST one", 10).paths, (std::vector<std::string_view>{"zz/last_one.txt"}));
  EXPECT_EQ(index.find("utpy", 1).paths.size(), 1u);
  EXPECT_EQ(index.find("", 2).total, 6u);
  EXPECT_TRUE(index.find("qqq", 10).paths.empty());
  // A folder whose files lack a letter is passed over, and not the next one's first file with it.
  EXPECT_EQ(FileIndex::of({"a/x.txt", "b/y.txt", "b/z.txt"}).find("yt", 5).paths,
            (std::vector<std::string_view>{"b/y.txt"}));
  // One file name in two folders: what the name gives is worked out once, and each path still scores its own.
  EXPECT_EQ(FileIndex::of({"core/x/index.ts", "x/lib/lib/index.ts"}).find("xs", 1).paths,
            (std::vector<std::string_view>{"core/x/index.ts"}));

  std::vector<std::string> many;
  for (int i = 0; i < 250000; ++i) many.push_back(fmt::format("d{}/f{}.txt", i % 97, i));
  many.push_back("zzz/the_sought_file.rs");
  FileIndex big = FileIndex::of(std::move(many));
  EXPECT_EQ(big.size(), 250001u);
  EXPECT_EQ(big.find("soughtrs", 5).paths, (std::vector<std::string_view>{"zzz/the_sought_file.rs"}));
  EXPECT_EQ(big.find("f12345.txt", 3).paths.front(), "d26/f12345.txt");
}

// Whether `path` holds the letters of `query` in order, letter case aside.
bool holds_in_order(std::string_view path, std::string_view query) {
  size_t at = 0;
  for (char c : query) {
    while (at < path.size() && std::tolower(static_cast<unsigned char>(path[at])) != c) ++at;
    if (at++ >= path.size()) return false;
  }
  return true;
}

// Typed key by key (each search narrowed to the files of the one before), with a key taken back and a new
// query, the index answers as a fresh one does for each text alone, and as one that scored every path. The same
// file names come in many folders, at several depths and with folders sorting among a folder's files.
TEST(FileIndex, TypingKeyByKeyAnswersAsAFreshSearchOfEachText) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    paths.push_back("pkg" + std::to_string(i % 37) + "/Mod" + std::to_string(i % 11) + "/part_" + std::to_string(i) +
                    (i % 3 == 0 ? ".ts" : ".rs"));
    const std::string name = std::vector<std::string>{"index.ts", "partMap.rs", "mod.rs", "README.md"}[i % 4];
    paths.push_back("pkg" + std::to_string(i % 29) + (i % 5 == 0 ? "/src/" : "/src/deep/") + std::to_string(i % 997) +
                    "/" + name);
    if (i % 7 == 0) paths.push_back("pkg" + std::to_string(i % 29) + "/src/" + name);
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  const FileIndex typed = FileIndex::of(paths);
  // ("part12" and "pmaprs": after a query whose paths were counted but not listed; "sde" and on: letters that a
  // folder alone holds, in a search narrowed to the paths of the one before.)
  for (const char* text :
       {"p",     "pa",     "par",    "part",   "part1", "part12", "part",      "mod3",   "mod3p",       "mod3pts",
        "m3_12", "zzz",    "p",      "pm",     "pmap",  "pmaprs", "sdi",       "sdidx",  "sde",         "sdee",
        "sdee1", "sdee12", "sdee1m", "sdee1x", "sdi",   "sdidx",  "srcreadme", "p9/src", "p9/src/1mod", "ts"}) {
    SCOPED_TRACE(text);
    const FileIndex fresh = FileIndex::of(paths);
    const auto expected = fresh.find(text, 40);
    const auto got = typed.find(text, 40);
    EXPECT_EQ(got.total, expected.total);
    EXPECT_EQ(got.total, std::ranges::count_if(paths, [&](const auto& p) { return holds_in_order(p, text); }));
    EXPECT_EQ(got.paths, expected.paths);
    // Asked for every path, the index scores each one: the best 40 are those it picked without scoring all.
    auto whole = fresh.find(text, paths.size()).paths;
    whole.resize(std::min<size_t>(whole.size(), 40));
    EXPECT_EQ(got.paths, whole);
  }
}

// The index passes over a path whose best score could not enter the list: over paths of made-up names (capitals,
// separators and digits starting words here and there, letters repeated), each name its own or one of a few that
// every folder repeats, its best for many queries is that of a search that scored every path.
TEST(FileIndex, ThePathsPassedOverCouldNotHaveEnteredTheList) {
  std::mt19937 random(7);
  const std::string letters = "abcdqQxX_.-19";
  auto word = [&](size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += letters[random() % letters.size()];
    return text;
  };
  for (const size_t names : {0, 16}) {
    std::vector<std::string> pool;
    for (size_t i = 0; i < names; ++i) pool.push_back(word(1 + random() % 7));
    std::vector<std::string> paths;
    for (int folder = 0; folder < 150; ++folder) {
      const std::string in = word(1 + random() % 3) + "/" + (random() % 2 ? word(1 + random() % 4) + "/" : "");
      for (int file = 0; file < 20; ++file) {
        paths.push_back(in + (names == 0 ? word(1 + random() % 7) : pool[random() % names]));
      }
    }
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const FileIndex index = FileIndex::of(paths);
    for (int round = 0; round < 4000; ++round) {
      std::string query;
      for (size_t i = 0, size = 2 + random() % 3; i < size; ++i) query += "abcdqx19_."[random() % 10];
      SCOPED_TRACE(query);
      auto whole = index.find(query, paths.size()).paths;
      whole.resize(std::min<size_t>(whole.size(), 1));
      EXPECT_EQ(index.find(query, 1).paths, whole);
    }
  }
}

TEST_F(SearchCommands, ProjectFilesFindSearchesTheIndexBuiltAgainWhenAskedFresh) {
  auto found = call("project_files_find", {{"query", "bbtxt"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(), R"({"files":["b/b.txt"],"total":1,"indexed":4})");
  write_text(root / "b/bb.txt", "x\n");
  EXPECT_EQ((*call("project_files_find", {{"query", "bbtxt"}}))["total"], 1);
  EXPECT_EQ((*call("project_files_find", {{"query", "bbtxt"}, {"fresh", true}}))["total"], 2);
}

// A name that is not UTF-8 is shown as text and found with its exact form (`rawPath`), by which a replace
// changes the real file (no second file named with U+FFFD), its undo puts it back, and an unsaved text of it is
// searched in place of the file.
TEST_F(SearchCommands, ANameThatIsNotUtf8IsFoundAndReplacedByItsExactForm) {
  const std::string name = "bad\xff.txt";
  write_text(root / name, "word\n");
  write_text(root / "bad\xfe.txt", "word\n");  // shown alike, another file
  auto answer = call("fs_search", {{"query", "word"}, {"include", {"bad*"}}, {"onResult", {{"$chan", 1}}}});
  ASSERT_TRUE(answer) << answer.error();
  std::map<std::string, std::string> found;  // rawPath → path
  for (const auto& message : commands.channel->take()) {
    for (const auto& file : message["files"]) found[file["rawPath"]] = file["path"];
  }
  EXPECT_EQ(found,
            (std::map<std::string, std::string>{{"bad%FE.txt", "bad\uFFFD.txt"}, {"bad%FF.txt", "bad\uFFFD.txt"}}));
  auto listed = call("project_files", {});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(answer_to_text(*listed).find("bad\uFFFD.txt"), std::string::npos) << answer_to_text(*listed);
  // Quick open's lists name each of the two by its own bytes.
  const std::string entries = R"({"path":"bad)"
                              "\uFFFD"
                              R"(.txt","rawPath":"bad%FE.txt"},{"path":"bad)"
                              "\uFFFD"
                              R"(.txt","rawPath":"bad%FF.txt"})";
  EXPECT_NE(answer_to_text(*listed).find(entries), std::string::npos) << answer_to_text(*listed);
  auto in_index = call("project_files_find", {{"query", "badtxt"}});
  ASSERT_TRUE(in_index) << in_index.error();
  std::set<std::string> exact;
  for (const auto& file : (*in_index)["files"]) {
    EXPECT_EQ(file.value("path", ""), "bad\uFFFD.txt") << in_index->dump();
    exact.insert(file.value("rawPath", ""));
  }
  EXPECT_EQ(exact, (std::set<std::string>{"bad%FE.txt", "bad%FF.txt"})) << in_index->dump();
  EXPECT_EQ((*call("project_files_find", {{"query", "bbtxt"}}))["files"].dump(), R"(["b/b.txt"])");

  const Json raw = {{"raw", "bad%FF.txt"}};
  answer = call("fs_replace", {{"query", "word"}, {"replace", "WORD"}, {"files", {{{"path", raw}, {"matches", 1}}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["replaced"].dump(), R"([{"path":"bad)"
                                          "\uFFFD"
                                          R"(.txt","rawPath":"bad%FF.txt","replacements":1}])");
  EXPECT_EQ(read_text(root / name), "WORD\n");
  EXPECT_EQ(read_text(root / "bad\xfe.txt"), "word\n");
  EXPECT_FALSE(fs::exists(root / "bad\uFFFD.txt"));
  auto events = commands.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["paths"].dump(), R"(["bad)"
                                              "\uFFFD"
                                              R"(.txt"])");
  auto undone = call("fs_replace_undo", {{"token", (*answer)["token"]}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ((*undone)["restored"].dump(), R"(["bad)"
                                          "\uFFFD"
                                          R"(.txt"])");
  EXPECT_EQ(read_text(root / name), "word\n");

  // Its unsaved text in the editor is named the same way; the file on disk is left alone.
  const Json buffers = Json::array({{{"path", raw}, {"text", "word word\n"}}});
  answer = call(
      "fs_replace",
      {{"query", "word"}, {"replace", "WORD"}, {"files", {{{"path", raw}, {"matches", 2}}}}, {"buffers", buffers}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["edited"].dump(), R"([{"path":"bad)"
                                        "\uFFFD"
                                        R"(.txt","rawPath":"bad%FF.txt","replacements":2,"text":"WORD WORD\n"}])");
  EXPECT_EQ(read_text(root / name), "word\n");
  // A count that no longer holds is named with the exact form too.
  answer = call("fs_replace", {{"query", "word"}, {"replace", "WORD"}, {"files", {{{"path", raw}, {"matches", 5}}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["skipped"][0]["rawPath"], "bad%FF.txt");
  EXPECT_EQ(
      call("fs_replace", {{"query", "w"}, {"replace", "x"}, {"files", {{{"path", {{"raw", "%"}}}, {"matches", 1}}}}})
          .error(),
      "invalid args `files` for command `fs_replace`: invalid raw path: %");
}

TEST_F(SearchCommands, ProjectFilesListsTheFilesTheRulesKeep) {
  auto answer = call("project_files", {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer_value(*answer).dump(), R"({"files":[".gitignore","a.txt","b/b.txt","c.md"],"truncated":false})");
  answer = call("project_files", {{"ignored", true}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer_value(*answer)["files"].size(), 5u);
}

}  // namespace
}  // namespace q7
