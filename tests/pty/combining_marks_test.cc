/*
 * Checks which code points count as combining marks, and that a limiter keeps at most four of them
 * after each character. Text goes through the limiter chunk by chunk, and the joined results are
 * compared with the text expected. The count must carry over from call to call.
 */
#include "pty/combining_marks.h"

#include <gtest/gtest.h>

#include <chrono>

namespace q7::pty {
namespace {

std::string repeated(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(CombiningMarks, MarksAreTheCategoriesDrawnOnTheCharacterBefore) {
  for (char32_t c : {U'\u0301', U'\u0483', U'\u20DD', U'\uFE0F', U'\U000E0100', U'\u093C'})
    EXPECT_TRUE(is_combining_mark(c)) << std::hex << static_cast<uint32_t>(c);
  // U+093F is a vowel sign that takes up space of its own, so it does not count, while U+093C, a
  // nonspacing sign of the same script, does.
  for (char32_t c : {U'a', U'\u00E9', U'\u2F9F', U'\u200D', U'\U0001F600', U'\u093F'})
    EXPECT_FALSE(is_combining_mark(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(CombiningMarks, AHandfulAfterEachCharacterIsKeptOverCalls) {
  const std::string acute = "\xCC\x81";
  struct Case {
    std::vector<std::string> chunks;
    std::string kept;
  };
  const Case cases[] = {
      {{"e" + acute + acute}, "e" + acute + acute},
      {{"x" + repeated(acute, 9) + "\r\n"}, "x" + repeated(acute, 4) + "\r\n"},
      {{"x" + repeated(acute, 3), repeated(acute, 3) + "y" + repeated(acute, 5)},
       "x" + repeated(acute, 4) + "y" + repeated(acute, 4)},
      {{"\xE4\xB8\xAD" + repeated("\xE2\x83\x9D", 6)}, "\xE4\xB8\xAD" + repeated("\xE2\x83\x9D", 4)},
  };
  for (const auto& c : cases) {
    // One limiter serves all chunks of a case. In the third case three marks come in the first
    // call, so one more is kept from the second before y starts a new count.
    CombiningMarkLimit limit;
    std::string kept;
    for (const auto& chunk : c.chunks) kept += limit.limit(std::string(chunk));
    EXPECT_EQ(kept, c.kept);
  }
  // Two hundred thousand marks after one letter: what is kept is the letter and four.
  CombiningMarkLimit limit;
  EXPECT_EQ(limit.limit("x" + repeated(acute, 200'000) + "\r\n"), "x" + repeated(acute, 4) + "\r\n");
}

}  // namespace
}  // namespace q7::pty
