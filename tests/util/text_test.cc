/*
 * Checks the text helpers byte by byte: base64 and hex, trimming, number reading, percent escapes,
 * splitting and UTF-8 repair. Several tests are tables of input and expected output walked by one
 * loop, which names the failing row in its message. Readers that can refuse their input answer
 * nullopt, which keeps a refusal apart from an empty or zero result. Bytes outside ASCII are
 * written as escapes, and a literal is split where the next letter would be taken for another hex
 * digit.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "util/base64.h"
#include "util/form_decode.h"
#include "util/text_pieces.h"
#include "util/utf8.h"

namespace q7 {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The explicit length keeps the zero byte, at which a plain literal would end. The bytes are
  // picked to produce both "/" and "+".
  EXPECT_EQ(base64_encode(std::string("\xff\x00\x10\xfb", 4)), "/wAQ+w==");
}

TEST(Base64, HexAndDigestAreLowerCase) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64, DecodesAcrossLineBreaksOnly) {
  EXPECT_EQ(base64_decode_lines("Zm9v\nYmFy\r\nZg==\n"), "foobarf");
  EXPECT_EQ(base64_decode_lines(""), "");
  EXPECT_EQ(base64_decode_lines("/wAQ+w=="), std::string("\xff\x00\x10\xfb", 4));
  // In turn: a space, a character outside the alphabet, missing padding, and data after the
  // padding.
  for (std::string_view bad : {"Zm9v YmFy", "Zm9v*", "Zg", "Zg==Zg=="}) {
    EXPECT_EQ(base64_decode_lines(bad), std::nullopt) << bad;
  }
}

TEST(TextRules, AsciiLowerLeavesOtherBytes) {
  // "@" and "[" stand right beside A to Z in ASCII and "`" right before "a", so a range that is
  // off by one shows up here.
  EXPECT_EQ(ascii_lower("Content-TYPE: Zz@[`"), "content-type: zz@[`");
  EXPECT_EQ(ascii_lower("\xC3\x84rger \xC9"), "\xC3\x84rger \xC9");
}

TEST(TextRules, EachTrimKeepsItsOwnSet) {
  using Cases = std::vector<std::pair<std::string_view, std::string_view>>;
  auto check = [](std::string_view (*trim)(std::string_view), const char* name, const Cases& cases) {
    for (auto [text, kept] : cases) EXPECT_EQ(trim(text), kept) << name << ": " << text;
  };
  check(trim_ascii_space, "ascii",
        {{" \t\n\v\f\ra b\r\n", "a b"},
         {"\xC2\xA0"
          "a\xC2\xA0",
          "\xC2\xA0"
          "a\xC2\xA0"},
         {" \t ", ""}});
  // Only spaces and tabs go; line ends stay.
  check(trim_blanks, "blanks", {{" \ta b\t ", "a b"}, {"\ra\n", "\ra\n"}});
  // A carriage return is dropped at the end but kept at the start.
  check(trim_line_blanks, "line", {{" a \r\t\r", "a"}, {"\ra", "\ra"}});
  // The no-break space inside the text stays. The overlong C0 A0 and a lone A0 are not characters
  // at all, and the zero width space E2 80 8B does not count as white space, so none of them is
  // trimmed.
  check(trim_unicode_space, "unicode",
        {{"\xE3\x80\x80 a\xC2\xA0"
          "b\xE2\x80\xA8\t",
          "a\xC2\xA0"
          "b"},
         {"\xC2\x85\xE2\x80\x8A", ""},
         {"\xC0\xA0"
          "a\xA0",
          "\xC0\xA0"
          "a\xA0"},
         {"\xE2\x80\x8B a", "\xE2\x80\x8B a"}});
  check(trim_end_unicode_space, "unicode end", {{" a\xE2\x80\x89", " a"}});
  EXPECT_EQ(trim_chars("/./a/b./", "/."), "a/b");
  EXPECT_TRUE(
      has_unicode_space("a\xE1\x9A\x80"
                        "b"));
  // Sequences cut short, one of them by the end of the text, must not match.
  EXPECT_FALSE(
      has_unicode_space("a\xE1\x9A"
                        "b\xC2"));
}

TEST(TextRules, HexNumbersTakeOnlyDigitsOfEitherCase) {
  EXPECT_EQ(hex_number("00e9"), 0xE9u);
  EXPECT_EQ(hex_number("D83D"), 0xD83Du);
  EXPECT_EQ(hex_number("ffffffff"), 0xFFFFFFFFu);
  for (std::string_view digits : {"", "123456789", "+1", "0x1", "12g4"}) {
    EXPECT_EQ(hex_number(digits), std::nullopt) << digits;
  }
}

TEST(TextRules, DecimalU32TakesOnePlusAndDigitsOnly) {
  EXPECT_EQ(read_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(read_u32("007"), 7u);
  EXPECT_EQ(read_u64("+18446744073709551615"), UINT64_MAX);
  // One above the largest value is refused, not wrapped round to 0.
  EXPECT_EQ(read_u64("18446744073709551616"), std::nullopt);
  for (std::string_view text : {"", "+", "++1", "-1", " 1", "1 ", "4294967296", "1e3"}) {
    EXPECT_EQ(read_u32(text), std::nullopt) << text;
  }
}

TEST(TextRules, ReplaceAllDoesNotLookIntoWhatItPutIn) {
  std::string text = "&amp;amp; x &amp;";
  // The first match leaves "&" in front of "amp;", which spells "&amp;" again. The search goes on
  // behind the inserted "&", so that new match stays.
  replace_all(text, "&amp;", "&");
  EXPECT_EQ(text, "&amp; x &");
}

TEST(TextRules, JoinPutsTheSeparatorBetweenEveryTwoTexts) {
  EXPECT_EQ(join_texts({}, ", "), "");
  EXPECT_EQ(join_texts({"claude", "mcp", "", "q7"}, " "), "claude mcp  q7");
}

TEST(TextRules, PercentEscapesDecodeAndStrayPercentsStay) {
  // A "%" without two hex digits is copied and reading goes on right after it, so "%zz%41" still
  // decodes its second escape. "+" stays a plus here.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b%2Bc+d", "a b+c+d"}, {"%e2%80%9c", "\xe2\x80\x9c"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"}};
  for (auto [text, decoded] : cases) EXPECT_EQ(decode_percent_escapes(text), decoded) << text;
  // A form's "+" means a space but "%2B" means a plus, so "+" has to be told apart before the
  // escapes are decoded.
  EXPECT_EQ(form_decode("a%20b%2Bc+d"), "a b+c d");
}

TEST(TextPieces, DotOrLockSegment) {
  // A name is caught when some segment is empty, starts with a dot or ends in ".lock"; the empty
  // name counts as one empty segment.
  struct Case {
    const char* name;
    bool caught;
  } cases[] = {
      {"feature/x", false}, {"a//b", true},       {"/a", true},      {"a/", true},
      {"a/.hidden", true},  {"a/b.lock", true},   {"a/lock", false}, {".lock", true},
      {"a.lock/b", true},   {"a/x.lockb", false}, {"", true},        {"plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(any_dot_or_lock_segment(c.name, "/"), c.caught) << c.name;
}

TEST(TextPieces, WalksNonEmptyPieces) {
  PieceWalker walker("one\n\ntwo\n", "\n");
  EXPECT_EQ(walker.next_non_empty_piece(), "one");
  EXPECT_EQ(walker.next_non_empty_piece(), "two");
  EXPECT_EQ(walker.next_non_empty_piece(), std::nullopt);
  // Asking again after the end is allowed and gives the same answer.
  EXPECT_EQ(walker.next_non_empty_piece(), std::nullopt);
  PieceWalker multi("a::b", "::");
  EXPECT_EQ(multi.next_non_empty_piece(), "a");
  EXPECT_EQ(multi.next_non_empty_piece(), "b");
  EXPECT_EQ(non_empty_pieces("/a//./b/", "/"), (std::vector<std::string_view>{"a", ".", "b"}));
  // Empty pieces are kept here, so three dots give four pieces and an empty text gives one.
  EXPECT_EQ(split_all("a..b.", '.'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(split_all("", '.'), (std::vector<std::string_view>{""}));
}

TEST(TextPieces, PathNamesLeaveOutEmptyAndDotNames) {
  using Names = std::vector<std::string_view>;
  // Each character of separators splits by itself, and a backslash that is not among them belongs
  // to the name. ".." is kept, so callers still have to deal with it.
  struct Case {
    std::string_view path, separators;
    Names names;
  } cases[] = {
      {"", "/", {}},   {"a//./b/", "/", {"a", "b"}}, {"./../a\\b", "/\\", {"..", "a", "b"}}, {"a\\b", "/", {"a\\b"}},
      {"/.", "/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_names(c.path, c.separators), c.names) << c.path;
}

TEST(Utf8, ValidatesAndRepairs) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // In turn: a byte UTF-8 never uses, an overlong "/", a surrogate, a value above U+10FFFF, and a
  // sequence cut short.
  for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  // A started but broken sequence is one replacement character, as decoders of the web do.
  EXPECT_EQ(to_valid_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  // C0 can start no valid sequence, so both bytes are replaced separately, unlike the cut-off E2
  // 82 above.
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Long ASCII runs are checked in blocks: faults before, inside and after a block's bounds, and a well-formed
// multi-byte character in a block, all come out as when read byte by byte; the moving form agrees.
TEST(Utf8, RepairsAtEveryOffsetOfAnAsciiRun) {
  const std::string replacement = "\xEF\xBF\xBD";
  for (size_t at = 0; at < 20; ++at) {
    // The b's make up for the a's, so the text is 24 bytes long at every offset and only the place
    // of the first fault moves.
    std::string text = std::string(at, 'a') + "\xE2\x82" + std::string(19 - at, 'b') + "\xC3\xA9" + "\xff";
    std::string expected = std::string(at, 'a') + replacement + std::string(19 - at, 'b') + "\xC3\xA9" + replacement;
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    EXPECT_EQ(to_valid_utf8(text), expected) << at;
    EXPECT_EQ(make_valid_utf8(text), expected) << at;
    std::string fine = std::string(at, 'a') + "\xF0\x9F\x98\x80" + std::string(19 - at, 'b');
    EXPECT_TRUE(is_valid_utf8(fine)) << at;
    EXPECT_EQ(make_valid_utf8(fine), fine) << at;
  }
}

// The raw form of a name keeps every byte: ill-formed ones and "%" as "%XX", and reads back exactly.
TEST(Utf8, RawBytesRoundTrip) {
  // "%" itself must be escaped, or a name that really contains the text "%FF" would read back as
  // the single byte FF.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xFF.txt", "caf%FF.txt"},
      {"100%.txt", "100%25.txt"},
      {"caf\xC3\xA9 \xE2\x82", "caf\xC3\xA9 %E2%82"},
      {"\xC0\xAF/\xED\xA0\x80", "%C0%AF/%ED%A0%80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, raw] : cases) {
    EXPECT_EQ(escape_raw_bytes(bytes), raw);
    EXPECT_TRUE(is_valid_utf8(escape_raw_bytes(bytes))) << raw;
    EXPECT_EQ(unescape_raw_bytes(raw), bytes) << raw;
  }
  // Reading takes more than writing produces: lower-case digits, and escapes for bytes that needed
  // none.
  EXPECT_EQ(unescape_raw_bytes("%ff%41"),
            "\xFF"
            "A");
  // A stray "%" is refused here, whereas decode_percent_escapes keeps it.
  for (const char* bad : {"%", "a%F", "%G0", "%%"}) EXPECT_EQ(unescape_raw_bytes(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace q7
