#include "pty/terminal_text.h"

#include <gtest/gtest.h>

namespace q7::pty {
namespace {

TEST(DecodeUtf8WithCarry, TableOfInputs) {
  struct Case {
    std::string carry_in;
    std::string bytes;
    std::string text;
    std::string carry_out;
  };
  const Case cases[] = {
      {"", "plain ascii", "plain ascii", ""},
      {"", "\xC3\x28", "\xEF\xBF\xBD(", ""},                             // bad continuation
      {"", "\xFF", "\xEF\xBF\xBD", ""},                                  // lone bad byte
      {"", "ab\xE2\x82", "ab", "\xE2\x82"},                              // cut off: kept
      {"\xE2\x82", "\xAC!", "\xE2\x82\xAC!", ""},                        // completed by the next read
      {"", "\xE2\x82x", "\xEF\xBF\xBDx", ""},                            // longest bad start is one U+FFFD
      {"", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // surrogate: ED A0 cannot start one
      {"", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"", "\xF0\x9F", "", "\xF0\x9F"},
      {"", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // overlong form
      {"", std::string("12345678\xC3\xA9", 10) + "abcdefgh",
       "12345678\xC3\xA9"
       "abcdefgh",
       ""},
      // Past the scans' blocks of sixteen bytes.
      {"", "0123456789abcdefghij\xFFklmnopqrstuvwxyz", "0123456789abcdefghij\xEF\xBF\xBDklmnopqrstuvwxyz", ""},
      {"", "0123456789abcdefghij\xE2\x82", "0123456789abcdefghij", "\xE2\x82"},
  };
  for (const auto& c : cases) {
    std::string carry = c.carry_in;
    EXPECT_EQ(decode_utf8_with_carry(carry, c.bytes), c.text) << c.bytes;
    EXPECT_EQ(carry, c.carry_out) << c.bytes;
    carry = c.carry_in;
    EXPECT_EQ(decode_utf8_reusing(carry, std::string(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(carry, c.carry_out) << c.bytes;
  }
}

TEST(Utf16Units, CountsSurrogatePairsTwice) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units("\xC3\xA9\xF0\x9F\x98\x80"), 3u);  // é and one character above U+FFFF
  EXPECT_EQ(utf16_units("\xE2\x82\xAC"), 1u);
}

TEST(LastOscTitle, Sequences) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"\x1b]0;build\x07", "build"},
      {"\x1b]2;x\x1b\\", "x"},
      {"\x1b]1;x\x07", std::nullopt},
      {"\x1b]0;\x07", ""},
      {"\x1b]0;one\x07 text \x1b]2;two\x07", "two"},
      {"\x1b]0;unterminated", std::nullopt},
      {"\x1b]0;ok\x07\x1b]0;cut", "ok"},
      {"no title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_osc_title(c.text), c.title) << c.text;
}

TEST(TerminalIdNumber, Parsing) {
  EXPECT_EQ(terminal_id_number("pty-2"), 2u);
  EXPECT_EQ(terminal_id_number("pty-10"), 10u);
  EXPECT_EQ(terminal_id_number("pty-x"), 0u);
  EXPECT_EQ(terminal_id_number("pty-+5"), 5u);
  EXPECT_EQ(terminal_id_number("42"), 42u);
  EXPECT_EQ(terminal_id_number("pty-pty-7"), 7u);
  EXPECT_EQ(terminal_id_number("pty--1"), 0u);
  EXPECT_EQ(terminal_id_number("pty-18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(terminal_id_number("pty-18446744073709551616"), 0u);
  EXPECT_EQ(terminal_id_number("pty- 1"), 0u);
}

}  // namespace
}  // namespace q7::pty
