/*
 * Feeds terminal output to the scanner in one or more chunks and checks how many command-end marks
 * it counts and which status it reports last. The scanner keeps its place between calls, so a mark
 * may be cut anywhere, while each call answers for its own chunk and the test adds the answers up.
 * Sequences that merely resemble a mark must count for nothing.
 */
#include "pty/command_marks.h"

#include <gtest/gtest.h>

#include <vector>

namespace q7::pty {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  uint64_t count;
  // Empty both when no mark ended and when the last mark carried no number; the count tells the
  // two apart.
  std::optional<int32_t> last_status;
};

TEST(CommandEndScanner, RecognisesMarksAcrossChunks) {
  const Case cases[] = {
      {"bel", {"out\x1b]133;D;0\x07more"}, 1, 0},
      {"string terminator", {"\x1b]133;D;130\x1b\\"}, 1, 130},
      {"no status", {"\x1b]133;D\x07"}, 1, std::nullopt},
      {"status not a number", {"\x1b]133;D;x\x07"}, 1, std::nullopt},
      {"extra fields", {"\x1b]133;D;2;aid=1\x07"}, 1, 2},
      {"two marks, last wins", {"\x1b]133;D;1\x07$ \x1b]133;D;5\x07"}, 2, 5},
      {"split in the introducer", {"ab\x1b", "]133;D;4\x07"}, 1, 4},
      {"split in the status", {"\x1b]133;D;", "12\x07"}, 1, 12},
      {"split in the terminator", {"\x1b]133;D;3\x1b", "\\"}, 1, 3},
      {"three pieces", {"\x1b]1", "33;", "D;9\x07"}, 1, 9},
      {"escape escape bracket", {"\x1b\x1b]133;D;6\x07"}, 1, 6},
      {"title is not a mark", {"\x1b]0;133;D;1\x07"}, 0, std::nullopt},
      {"prompt start is not a mark", {"\x1b]133;A\x07"}, 0, std::nullopt},
      {"other escape", {"\x1b[31m133;D;1\x07"}, 0, std::nullopt},
      {"cancelled", {"\x1b]133;D;1\x18\x07"}, 0, std::nullopt},
      {"long body ignored", {"\x1b]133;D;1" + std::string(100, '0') + "\x07"}, 0, std::nullopt},
      {"escape inside ends it, next one counts", {"\x1b]133;D;1\x1b]133;D;2\x07"}, 2, 2},
  };
  for (const auto& c : cases) {
    CommandEndScanner scanner;
    CommandEnds total;
    for (const auto& chunk : c.chunks) {
      CommandEnds ends = scanner.feed(chunk);
      total.count += ends.count;
      // A chunk in which no mark ended must not wipe the status an earlier chunk gave.
      if (ends.count != 0) total.last_status = ends.last_status;
    }
    EXPECT_EQ(total.count, c.count) << c.name;
    EXPECT_EQ(total.last_status, c.last_status) << c.name;
  }
}

TEST(CommandEndScanner, EveryByteSplitOfAMarkIsRecognised) {
  const std::string stream = "x\x1b]133;D;42\x1b\\y";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    CommandEndScanner scanner;
    CommandEnds first = scanner.feed(stream.substr(0, cut));
    CommandEnds second = scanner.feed(stream.substr(cut));
    EXPECT_EQ(first.count + second.count, 1u) << cut;
    // Which call reports the mark depends on the cut, so the status is read from the one that
    // counted it.
    EXPECT_EQ((first.count ? first : second).last_status, 42) << cut;
  }
}

}  // namespace
}  // namespace q7::pty
