/*
 * Compares the diff text that compute_line_diff builds from two optional paths and two optional
 * contents with exact strings, and checks the kind it reports at each limit. The random test takes
 * another road: it writes the old content to disk, lets git apply the diff and compares the
 * patched file with the new content. Most inputs come from numbered_lines, whose lines are
 * distinct, so the expected edits can be worked out by hand.
 */
#include "forge/core/line_diff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::forge {
namespace {

using Path = std::optional<std::string>;

std::string numbered_lines(size_t count, std::string_view tag = "line") {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += fmt::format("{} {}\n", tag, i);
  return text;
}

TEST(LineDiff, NewFileWithoutFinalLineBreak) {
  // An absent old side needs both the path and the content to be nullopt. Its hunk range is then
  // 0,0, and the marker follows the last added line.
  auto diff = compute_line_diff(std::nullopt, "n.txt", std::nullopt, "one\ntwo");
  EXPECT_EQ(diff.kind, LineDiffKind::kText);
  EXPECT_EQ(diff.text,
            "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n"
            "+one\n+two\n\\ No newline at end of file\n");
}

TEST(LineDiff, Headers) {
  struct Case {
    Path old_path, new_path;
    std::string_view header;
  };
  const Case cases[] = {
      {"a.txt", "a.txt", "diff --git a/a.txt b/a.txt\n"},
      {"a.txt", std::nullopt, "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n"},
      {std::nullopt, "b.txt", "diff --git a/b.txt b/b.txt\nnew file mode 100644\n"},
      {"a.txt", "b.txt", "diff --git a/a.txt b/b.txt\nrename from a.txt\nrename to b.txt\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_diff_header(c.old_path, c.new_path), c.header);
  // Equal contents under a rename: the header alone.
  auto renamed = compute_line_diff("a.txt", "b.txt", "x\n", "x\n");
  EXPECT_EQ(renamed.kind, LineDiffKind::kText);
  // With equal contents there is no hunk, so no ---/+++ lines are written either.
  EXPECT_EQ(renamed.text, cases[3].header);
  auto deleted = compute_line_diff("a.txt", std::nullopt, "x\ny\n", std::nullopt);
  EXPECT_EQ(deleted.text, std::string(cases[1].header) + "--- a/a.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n");
}

TEST(LineDiff, BinaryAndSizeLimits) {
  std::string probe_end(8000, 'a');
  // The zero byte sits at index 7999, the last of the first 8000 bytes, and makes the content
  // binary. One index further, below, it goes unnoticed and the content is diffed as text.
  probe_end[7999] = '\0';
  auto binary = compute_line_diff("f", "f", "text\n", probe_end);
  EXPECT_EQ(binary.kind, LineDiffKind::kBinary);
  EXPECT_EQ(binary.text, "diff --git a/f b/f\nBinary files a/f and b/f differ\n");
  std::string past_probe(8001, 'a');
  past_probe[8000] = '\0';
  EXPECT_EQ(compute_line_diff("f", "f", "text\n", past_probe).kind, LineDiffKind::kText);
  // Binary is told before size: a large binary file is binary.
  std::string large_binary(2'000'000, '\0');
  EXPECT_EQ(compute_line_diff(std::nullopt, "f", std::nullopt, large_binary).text,
            "diff --git a/f b/f\nnew file mode 100644\nBinary files /dev/null and b/f differ\n");

  std::string at_limit(kLineDiffMaxBytes, 'x');
  // The text is one single line, so the byte limit is tested without coming near the line limit.
  // Appending "y" goes exactly one byte over.
  at_limit.back() = '\n';
  EXPECT_EQ(compute_line_diff("f", "f", "", at_limit).kind, LineDiffKind::kText);
  auto over = compute_line_diff("f", "f", "", at_limit + "y");
  EXPECT_EQ(over.kind, LineDiffKind::kTooLarge);
  EXPECT_EQ(over.text, "diff --git a/f b/f\n");

  auto lines = numbered_lines(kLineDiffMaxLines);
  EXPECT_EQ(compute_line_diff("f", "f", lines, lines).kind, LineDiffKind::kText);
  // The texts differ by one inserted line, so it is the size of the input and not the number of
  // edits that refuses this diff.
  EXPECT_EQ(compute_line_diff("f", "f", lines, lines + "one more\n").kind, LineDiffKind::kTooLarge);
}

TEST(LineDiff, EditLimit) {
  // Every line replaced: 2 edits a line.
  EXPECT_EQ(compute_line_diff("f", "f", numbered_lines(1000, "a"), numbered_lines(1000, "b")).kind,
            LineDiffKind::kText);
  // 1001 deletes and 1001 inserts make 2002 edits; the 2000 edits above still pass. The refused
  // diff keeps its header and has no partial hunk.
  auto too_many = compute_line_diff("f", "f", numbered_lines(1001, "a"), numbered_lines(1001, "b"));
  EXPECT_EQ(too_many.kind, LineDiffKind::kTooLarge);
  EXPECT_EQ(too_many.text, "diff --git a/f b/f\n");
}

TEST(LineDiff, HunksJoinWithinSevenPositions) {
  const std::string old_text = numbered_lines(30);
  // Replaces the lines at the given indexes and leaves the rest alone, so each index costs one
  // delete and one insert.
  auto changed = [&](std::initializer_list<size_t> at) {
    std::string text;
    for (size_t i = 0; i < 30; ++i) {
      bool change = std::ranges::find(at, i) != at.end();
      text += fmt::format("{} {}\n", change ? "changed" : "line", i);
    }
    return compute_line_diff("f", "f", old_text, text).text;
  };
  auto hunks = [](const std::string& text) {
    size_t count = 0;
    // Content lines start with a space, a plus or a minus, so "@@ " right after a line break can
    // only be a hunk header.
    for (size_t at = text.find("\n@@ "); at != std::string::npos; at = text.find("\n@@ ", at + 1)) ++count;
    return count;
  };
  // A changed line is a delete and an insert: line 10 takes positions 10-11, a later line n takes n+1 and n+2.
  EXPECT_EQ(hunks(changed({10, 13})), 1u);
  // Seven apart leaves six unchanged lines between the changes, which the three context lines
  // after one and the three before the other use up. Eight apart leaves a seventh line that
  // belongs to neither.
  EXPECT_EQ(hunks(changed({10, 17})), 1u);  // positions 11 and 18: 7 apart
  EXPECT_EQ(hunks(changed({10, 18})), 2u);  // positions 11 and 19: 8 apart
  auto first = changed({0});
  EXPECT_NE(first.find("@@ -1,4 +1,4 @@\n-line 0\n+changed 0\n line 1\n"), std::string::npos);
  auto last = changed({29});
  EXPECT_TRUE(last.ends_with("@@ -27,4 +27,4 @@\n line 26\n line 27\n line 28\n-line 29\n+changed 29\n"));
}

TEST(LineDiff, MissingLineBreakInContextAndInvalidUtf8) {
  auto context = compute_line_diff("f", "f", "a\nb\nc", "A\nb\nc");
  // The last line is shared by both sides, so the marker appears once, after the context line.
  EXPECT_TRUE(context.text.ends_with("@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n\\ No newline at end of file\n"));
  auto repaired = compute_line_diff("f", "f", "ok\n", "ok\nbad \xff\n");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, three bytes long.
  EXPECT_NE(repaired.text.find("+bad \xEF\xBF\xBD\n"), std::string::npos);
  // A last line that gains its line break is a change.
  auto gained = compute_line_diff("f", "f", "a", "a\n");
  EXPECT_EQ(gained.text,
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n\\ No newline at end of file\n+a\n");
}

// Whatever the script, git must apply the text to the old file and get the new one.
TEST(LineDiff, GitAppliesRandomDiffs) {
  test::TempDir dir;
  // The seed is fixed, so a failing round fails again on the next run.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::string old_text, new_text;
    const int lines = 1 + static_cast<int>(random() % 400);  // up to a few hundred edits: several checkpoints
    for (int i = 0; i < lines; ++i) {
      // With only eight words, lines repeat often and the diff has many possible matches to choose
      // from.
      const int word = static_cast<int>(random() % 8);
      old_text += fmt::format("w{}\n", word);
      switch (random() % 4) {
        case 0:
          break;  // dropped
        case 1:
          new_text += fmt::format("w{}\nnew{}\n", word, random() % 8);
          break;
        default:
          new_text += fmt::format("w{}\n", word);
      }
    }
    // About a third of the rounds lose the final line break, which brings the missing line break
    // marker into the patch.
    if (random() % 3 == 0 && !new_text.empty()) new_text.pop_back();
    auto diff = compute_line_diff("f.txt", "f.txt", old_text, new_text);
    ASSERT_EQ(diff.kind, LineDiffKind::kText);
    test::write_text(dir / "f.txt", old_text);
    test::write_text(dir / "change.diff", diff.text);
    // Small files can give hunks without any context line, which git apply refuses unless
    // --unidiff-zero is given.
    auto applied = run_process({.argv = {"git", "apply", "--unidiff-zero", "change.diff"}, .cwd = dir.path()});
    ASSERT_TRUE(applied && applied->success()) << diff.text << (applied ? applied->err : "");
    EXPECT_EQ(test::read_text(dir / "f.txt"), new_text) << diff.text;
  }
}

}  // namespace
}  // namespace q7::forge
