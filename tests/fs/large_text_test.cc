#include "fs/large_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kStride = LineIndexes::kStride;

std::string line_text(uint64_t i) { return "line " + std::to_string(i) + std::string(i % 37, 'x'); }

// `lines` numbered lines; the last one ends without its line end when `open_end`.
void write_lines(const fs::path& file, uint64_t from, uint64_t lines, bool open_end, bool append = false) {
  std::ofstream out(file, append ? std::ios::app : std::ios::trunc);
  for (uint64_t i = from; i < from + lines; ++i) out << line_text(i) << (open_end && i + 1 == from + lines ? "" : "\n");
}

UniqueFd open_read(const fs::path& file) { return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); }

class LargeText : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "big.log"; }
  test::TempDir dir;
  LineIndexes indexes;
};

TEST_F(LargeText, LinesAreFoundByNumberOffsetAndEndAcrossTheKeptStarts) {
  const uint64_t lines = 3 * kStride + 17;
  write_lines(file(), 0, lines, true);
  auto fd = open_read(file());
  auto count = indexes.wait_indexed(file(), fd.get(), 10000);
  EXPECT_EQ(count.lines, lines);
  EXPECT_TRUE(count.done);
  EXPECT_EQ(count.total_bytes, fs::file_size(file()));
  for (uint64_t line : {uint64_t{0}, uint64_t{1}, kStride - 1, kStride, 2 * kStride + 5, lines - 1}) {
    SCOPED_TRACE(line);
    auto window = indexes.window_at_line(file(), fd.get(), line, 4096);
    ASSERT_TRUE(window && *window);
    EXPECT_TRUE((*window)->text.starts_with(line_text(line) + (line + 1 < lines ? "\n" : "")));
    EXPECT_EQ((*window)->first_line, line);
    EXPECT_TRUE((*window)->text.empty() || line + 1 == lines || (*window)->text.ends_with("\n"));
  }
  EXPECT_FALSE(*indexes.window_at_line(file(), fd.get(), lines, 4096));
  // An offset inside a line starts the window at the next line.
  auto inside = indexes.window_at(file(), fd.get(), 3, 4096);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->text.starts_with(line_text(1) + "\n"));
  EXPECT_EQ(inside->first_line, 1u);
  auto end = indexes.window_at_end(file(), fd.get(), 1000);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->text.ends_with("\n" + line_text(lines - 1)));
  EXPECT_EQ(end->end, count.total_bytes);
  EXPECT_EQ(*end->first_line + static_cast<uint64_t>(std::count(end->text.begin(), end->text.end(), '\n')), lines - 1);
}

// Lines far longer than a chunk (a sparse stretch of 64 MiB inside one line, a short line inside a chunk after
// it): numbers, offsets and lines are found from the chunk marks, before and after the long line.
TEST_F(LargeText, LinesAroundAStretchLongerThanAChunkAreFoundByNumberAndOffset) {
  const uint64_t stretch = 64u << 20;
  {
    UniqueFd out(::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string head = "one\ntwo\nthree";  // "three" runs on into the stretch
    const std::string tail = "\nfour\nfive\n";
    ASSERT_EQ(::pwrite(out.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(out.get(), tail.data(), tail.size(), static_cast<off_t>(stretch)),
              static_cast<ssize_t>(tail.size()));
  }
  auto fd = open_read(file());
  EXPECT_EQ(indexes.wait_indexed(file(), fd.get(), 20000).lines, 5u);
  for (auto [line, starts] : {std::pair<uint64_t, std::string>{1, "two\n"}, {3, "four\nfive\n"}, {4, "five\n"}}) {
    SCOPED_TRACE(line);
    auto window = indexes.window_at_line(file(), fd.get(), line, 4096);
    ASSERT_TRUE(window && *window);
    EXPECT_TRUE((*window)->text.starts_with(starts)) << (*window)->text.substr(0, 40);
    EXPECT_EQ((*window)->first_line, line);
  }
  EXPECT_FALSE(*indexes.window_at_line(file(), fd.get(), 5, 4096));
  auto end = indexes.window_at_end(file(), fd.get(), 64);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text.substr(end->text.size() - 10), "four\nfive\n");
  EXPECT_EQ(*end->first_line + static_cast<uint64_t>(std::count(end->text.begin(), end->text.end(), '\n')), 5u);
}

TEST_F(LargeText, AGrownFileIsCountedOnAndAReplacedOneAfresh) {
  write_lines(file(), 0, 10, false);
  auto fd = open_read(file());
  EXPECT_EQ(indexes.wait_indexed(file(), fd.get(), 10000).lines, 10u);
  write_lines(file(), 10, kStride + 5, false, true);  // a log being written
  EXPECT_EQ(indexes.wait_indexed(file(), fd.get(), 10000).lines, kStride + 15);
  auto last = indexes.window_at_line(file(), fd.get(), kStride + 14, 4096);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->text, line_text(kStride + 14) + "\n");
  write_lines(file(), 100, 3, false);  // truncated and written again
  EXPECT_EQ(indexes.wait_indexed(file(), fd.get(), 10000).lines, 3u);
  fs::remove(file());
  write_lines(file(), 0, 2, false);  // rotated: another file under the name
  auto rotated = open_read(file());
  EXPECT_EQ(indexes.wait_indexed(file(), rotated.get(), 10000).lines, 2u);
  EXPECT_EQ(indexes.window_at_end(file(), rotated.get(), 100)->text, line_text(0) + "\n" + line_text(1) + "\n");
}

// Truncated in place and written past its old length before the next question: the index starts over rather
// than counting on from where it stopped.
TEST_F(LargeText, AFileCutShortAndWrittenPastItsOldLengthIsIndexedAgain) {
  write_lines(file(), 0, 2 * kStride, false);
  auto fd = open_read(file());
  EXPECT_EQ(indexes.wait_indexed(file(), fd.get(), 10000).lines, 2 * kStride);
  const auto old_size = fs::file_size(file());
  write_lines(file(), 5000, 3 * kStride, false);  // O_TRUNC, then longer than before
  ASSERT_GT(fs::file_size(file()), old_size);
  EXPECT_EQ(indexes.wait_indexed(file(), fd.get(), 10000).lines, 3 * kStride);
  auto line = indexes.window_at_line(file(), fd.get(), kStride + 3, 4096);
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->text.starts_with(line_text(5000 + kStride + 3) + "\n"));
}

// What `wc -l` says, a last line without its end counted: the count an index must agree with.
uint64_t fresh_count(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string block(1u << 20, '\0');
  uint64_t ends = 0;
  char last = '\n';
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const char* p = block.data();
    const char* end = p + in.gcount();
    last = end[-1];
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
      ++ends;
      ++p;
    }
  }
  return ends + (last == '\n' ? 0 : 1);
}

// Until the file system's clock has moved on from `file`'s last change, so that the next write changes its times.
void wait_for_the_clock_past(const fs::path& file, const fs::path& probe) {
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  for (struct stat now{};;) {
    std::ofstream(probe) << "tick";
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (std::pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) > std::pair(was.st_ctim.tv_sec, was.st_ctim.tv_nsec)) return;
  }
}

std::string ticks(uint64_t count) {
  std::string text;
  for (uint64_t i = 0; i < count; ++i) text += "tick\n";
  return text;
}

// Written again so that the last bytes the index read come back equal (a repetitive log truncated and written
// past its old length), or changed in place at the same size: the index starts over and agrees with a fresh count.
TEST_F(LargeText, AFileWrittenAgainWithItsIndexedTailUnchangedIsCountedAfresh) {
  std::string header;
  for (int i = 0; i < 100; ++i) header += "header " + std::to_string(10 + i) + "\n";  // 1,000 bytes, 100 lines
  struct Case {
    const char* name;
    std::string before;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"cut and written again", ticks(3 * kStride),
       [&](const fs::path& file) {
         std::ofstream(file, std::ios::trunc) << header << ticks(4 * kStride) << "LAST LINE";
       }},
      {"a line end written in place",
       [] {
         std::string text;
         for (uint64_t i = 0; i < 3 * kStride; ++i) text += line_text(i) + "\n";
         return text;
       }(),
       [&](const fs::path& file) {
         wait_for_the_clock_past(file, dir / "clock");
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         uint64_t at = 2;  // inside line 1,000
         for (uint64_t i = 0; i < 1000; ++i) at += line_text(i).size() + 1;
         out.seekp(static_cast<std::streamoff>(at));
         out << '\n';
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file(), std::ios::trunc) << c.before;
    auto fd = open_read(file());
    ASSERT_EQ(indexes.wait_indexed(file(), fd.get(), 10000).lines, fresh_count(file()));
    const auto old_size = fs::file_size(file());
    c.change(file());
    ASSERT_GE(fs::file_size(file()), old_size);
    const uint64_t lines = fresh_count(file());
    auto count = indexes.wait_indexed(file(), fd.get(), 10000);
    EXPECT_EQ(count.lines, lines);
    EXPECT_TRUE(count.done);
    LineIndexes fresh;
    ASSERT_EQ(fresh.wait_indexed(file(), fd.get(), 10000).lines, lines);
    auto last = indexes.window_at_line(file(), fd.get(), lines - 1, 4096);
    auto fresh_last = fresh.window_at_line(file(), fd.get(), lines - 1, 4096);
    ASSERT_TRUE(last && *last && fresh_last && *fresh_last);
    EXPECT_EQ((*last)->text, (*fresh_last)->text);
  }
}

// Edits in place that keep the file's inode and then make it longer, with every checked place left as it was:
// two lines of a 1.5 M-line CSV joined and a row appended, and a line end written into a row before the file
// grows. The count is wc -l's and a line shown is sed -n's, as a fresh index has them.
TEST_F(LargeText, AnEditInPlaceFollowedByGrowthIsNeverCountedAsAnAppend) {
  constexpr uint64_t kRows = 1'500'000;
  const auto row = [](uint64_t i) { return std::to_string(i) + ",alpha,beta," + std::to_string(i * 7 % 1000) + "\n"; };
  std::string csv;
  for (uint64_t i = 0; i < kRows; ++i) csv += row(i);
  const uint64_t middle = csv.find('\n', csv.size() / 2 + 12345);  // inside a chunk, away from its ends
  struct Case {
    const char* name;
    char becomes;  // what the byte at `at` becomes
    uint64_t at;
  };
  const Case cases[] = {{"two lines joined, a row appended", ' ', middle},
                        {"a line end written into a row, then growth", '\n', middle - 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file(), std::ios::trunc | std::ios::binary) << csv;
    auto fd = open_read(file());
    ASSERT_EQ(indexes.wait_indexed(file(), fd.get(), 60000).lines, kRows);
    wait_for_the_clock_past(file(), dir / "clock");
    {
      std::fstream out(file(), std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(static_cast<std::streamoff>(c.at));
      out << c.becomes;
      out.seekp(0, std::ios::end);
      out << row(kRows);
    }
    const uint64_t lines = fresh_count(file());
    auto count = indexes.wait_indexed(file(), fd.get(), 60000);
    EXPECT_EQ(count.lines, lines);
    EXPECT_TRUE(count.done);
    LineIndexes fresh;
    ASSERT_EQ(fresh.wait_indexed(file(), fd.get(), 60000).lines, lines);
    for (uint64_t line : {kRows / 2 + 100, lines - 1}) {
      auto shown = indexes.window_at_line(file(), fd.get(), line, 256);
      auto expected = fresh.window_at_line(file(), fd.get(), line, 256);
      ASSERT_TRUE(shown && *shown && expected && *expected) << line;
      EXPECT_EQ((*shown)->text.substr(0, 40), (*expected)->text.substr(0, 40)) << line;
    }
  }
}

// The bytes this process has read so far (read calls, from the page cache too).
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string name; io >> name;) {
    uint64_t value = 0;
    io >> value;
    if (name == "rchar:") return value;
  }
  return 0;
}

// A followed log larger than a proof reads whole: each append costs the appended bytes, the last chunk and a few
// others in turn, not the file; a line end written into a chunk that the next proof reads, then growth, is still
// counted afresh.
TEST_F(LargeText, AFollowedLargeLogIsProvedByAFewChunksInTurn) {
  std::string block;
  for (uint64_t i = 0; block.size() < (1u << 20); ++i) block += "entry " + std::to_string(i) + " of the log\n";
  block.resize(1u << 20);
  block.back() = '\n';
  {
    std::ofstream out(file(), std::ios::binary);
    for (int i = 0; i < 96; ++i) out << block;  // 96 MiB
  }
  auto fd = open_read(file());
  ASSERT_EQ(indexes.wait_indexed(file(), fd.get(), 60000).lines, fresh_count(file()));
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "a line end written in place, then growth" : "growth");
    if (edited) {
      wait_for_the_clock_past(file(), dir / "clock");
      std::fstream out(file(), std::ios::in | std::ios::out | std::ios::binary);
      out.seekp((5u << 20) + 7);  // inside the sixth chunk: the second proof reads the fifth to the eighth
      out << '\n';
    }
    std::ofstream(file(), std::ios::app | std::ios::binary) << "a line appended\n";
    const uint64_t before = bytes_read();
    // A proof waits its turn after the last one: the view asks again until the count is exact.
    LineCount count = indexes.wait_indexed(file(), fd.get(), 60000);
    for (int polls = 0; !count.done && polls < 3000; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      count = indexes.wait_indexed(file(), fd.get(), 60000);
    }
    EXPECT_TRUE(count.done);
    const uint64_t read = bytes_read() - before;
    EXPECT_EQ(count.lines, fresh_count(file()));
    if (!edited) {
      EXPECT_LT(read, 8u << 20) << "a proof read " << read << " bytes of a 96 MiB file";
    }
  }
}

// A find's hit inside a line longer than the window's quarter is in the window the view asks for, and the end of
// one very long line is shown, not an empty window after it.
TEST_F(LargeText, AHitInALongLineAndTheEndOfOneAreShown) {
  const std::string long_line = std::string(100000, 'a') + "NEEDLE" + std::string(100000, 'b');
  {
    std::ofstream out(file());
    out << "first\n" << long_line << "\nlast\n";
  }
  auto fd = open_read(file());
  auto found = LineIndexes::find(fd.get(), "NEEDLE", 0);
  ASSERT_TRUE(found && found->offset);
  const uint64_t window_bytes = 256u << 10;
  auto shown = indexes.window_at(file(), fd.get(), *found->offset - window_bytes / 4, window_bytes, found->offset);
  ASSERT_TRUE(shown);
  EXPECT_LE(shown->offset, *found->offset);
  EXPECT_GT(shown->end, *found->offset + 6);
  {
    std::ofstream out(file());
    out << std::string(3u << 20, 'x') << "\n";  // one line, longer than a window, ending the file
  }
  auto single = open_read(file());
  auto end = indexes.window_at_end(file(), single.get(), 4096);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text, std::string(4095, 'x') + "\n");
}

TEST_F(LargeText, FindSeesTextAcrossItsReadsAndSaysHowFarItLooked) {
  std::string text(3u << 20, 'a');
  text.replace((1u << 20) - 2, 6, "needle");  // across the first read's end
  text.replace((2u << 20) + 10, 6, "needle");
  std::ofstream(file()) << text;
  auto fd = open_read(file());
  auto first = LineIndexes::find(fd.get(), "needle", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, (1u << 20) - 2);
  auto second = LineIndexes::find(fd.get(), "needle", *first->offset + 1);
  EXPECT_EQ(second->offset, (2u << 20) + 10);
  auto none = LineIndexes::find(fd.get(), "needle", *second->offset + 1);
  EXPECT_FALSE(none->offset);
  EXPECT_EQ(none->scanned_to, text.size());
  EXPECT_FALSE(LineIndexes::find(fd.get(), "", 0));
}

}  // namespace
}  // namespace q7
