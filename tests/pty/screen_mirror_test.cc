#include "pty/screen_mirror.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace q7::pty {
namespace {

constexpr uint16_t kRows = 24, kCols = 80;

/// Feeds `text` in pieces of varied sizes, so that sequences and characters are cut between feeds.
void feed_in_pieces(ScreenMirror& mirror, std::string_view text) {
  size_t at = 0, piece = 1;
  while (at < text.size()) {
    const size_t size = std::min(text.size() - at, piece);
    mirror.feed(text.substr(at, size));
    at += size;
    piece = piece * 7 % 4093 + 1;
  }
}

/// An OSC 8 hyperlink around `text`, ended by ST or BEL.
std::string linked(std::string_view uri, std::string_view text, bool bel = false) {
  const std::string end = bel ? "\x07" : "\x1b\\";
  return "\x1b]8;;" + std::string(uri) + end + std::string(text) + "\x1b]8;;" + end;
}

std::string numbered_lines(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) {
    text += "\x1b[3" + std::to_string(n % 8) + "mline " + std::to_string(n) + "\x1b[0m\r\n";
  }
  return text;
}

TEST(ScreenMirror, AFloodLeavesItsLastLinesInTheScrollbackAndOnTheScreen) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> tail;  // the last lines expected, the screen's last row last
  };
  std::vector<std::string> numbered;
  for (int n = 99'990; n <= 100'000; ++n) numbered.push_back("line " + std::to_string(n));
  numbered.push_back("");
  std::string wrapped(80 * 50'000 + 37, 'a');
  const Case cases[] = {
      {"numbered lines", numbered_lines(1, 100'000), numbered},
      {"one long wrapped line", wrapped, {std::string(80, 'a'), std::string(80, 'a'), std::string(37, 'a')}},
      {"a progress bar redrawn in place",
       [] {
         std::string text = "start\r\n";
         for (int i = 0; i <= 100; ++i) text += "\r[" + std::string(i / 5, '#') + "] " + std::to_string(i) + "%";
         return text + "\r\ndone\r\n";
       }(),
       {"start", "[####################] 100%", "done", ""}},
      {"wide characters", "\xE4\xB8\xAD\xE6\x96\x87 ok\r\n", {"\xE4\xB8\xAD\xE6\x96\x87 ok", ""}},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(kRows, kCols, 5'000);
    feed_in_pieces(mirror, c.bytes);
    std::vector<std::string> lines = mirror.text_lines();
    while (lines.size() > 1 && lines.back().empty() && lines[lines.size() - 2].empty()) lines.pop_back();
    ASSERT_GE(lines.size(), c.tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << c.name;
  }
  ScreenMirror capped(kRows, kCols, 5'000);
  capped.feed(numbered_lines(1, 100'000));
  const auto lines = capped.text_lines();
  ASSERT_EQ(lines.size(), 5'000u + kRows);
  EXPECT_EQ(lines.front(), "line " + std::to_string(100'000 - 5'000 - kRows + 2));
}

// The terminal a page draws in is stood for by a second mirror: what it shows after the bytes up to the mark and
// then the catch-up must be what a terminal shows after every byte, and stay so for the bytes that follow.
TEST(ScreenMirror, CatchUpBringsATerminalFromTheMarkToTheSameScreenScrollbackAndModes) {
  struct Case {
    const char* name;
    std::string before, after, later;
  };
  const std::string vim_screen = [] {
    std::string text = "\x1b[?1049h\x1b[H\x1b[2J\x1b[1;23r";
    for (int r = 1; r <= 23; ++r) text += "\x1b[" + std::to_string(r) + ";1H\x1b[34m~\x1b[0m row " + std::to_string(r);
    return text + "\x1b[r\x1b[24;1H\x1b[7m-- INSERT --\x1b[0m\x1b[5;10H";
  }();
  const Case cases[] = {
      {"a coloured flood", numbered_lines(1, 30), numbered_lines(31, 9'000), "next\r\n"},
      {"a flood within the scrollback size", "$ make\r\n", numbered_lines(1, 100), "$ "},
      {"a progress bar", "build\r\n", "\r[###   ] 30%\r[######] 60%", "\r\n"},
      {"into a full-screen program", numbered_lines(1, 10), numbered_lines(11, 200) + vim_screen, "x\x1b[3;1Hy"},
      {"within a full-screen program", vim_screen, "\x1b[10;1H\x1b[1;31medited\x1b[0m\x1b[12;5H", "z"},
      {"out of a full-screen program", vim_screen, "\x1b[?1049l" + numbered_lines(1, 60), "after\r\n"},
      {"modes and a scroll region", "start\r\n",
       "\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1h\x1b[?25l\x1b[4h\x1b[3;20r\x1b[1;33m" + numbered_lines(1, 40),
       "\x1b[20;1H\r\nscrolled in the region"},
      {"a full last column", "", std::string(80 * 3 + 80, 'b'), "c"},
      {"line drawing", "", "\x1b(0lqqk\r\nx  x", "qq"},
      {"wide characters at the edge", "", std::string(79, '.') + "\xE4\xB8\xAD\xE6\x96\x87", "!"},
      {"a wide character in the last two columns", "", std::string(78, '.') + "\xE4\xB8\xAD", "!"},
      {"combining marks", "", "cafe\xCC\x81 n\xCC\x83o\xCC\x88\xCC\x81\r\n" + numbered_lines(1, 40) + "e\xCC\x81",
       "\xCC\xA3 x"},
      {"out of a full-screen program after the catch-up", numbered_lines(1, 10), numbered_lines(11, 200) + vim_screen,
       "\x1b[?1049lback\r\n"},
      {"into a full-screen program without a scroll", "$ ", "vi\r\n" + vim_screen, "\x1b[?1049l$ "},
      {"hyperlinks", "see " + linked("https://example.com/a", "the docs") + "\r\n",
       numbered_lines(1, 40) + "\x1b[1m" + linked("file:///src/main.cc", "main.cc:12", true) + "\x1b[0m: error\r\n" +
           numbered_lines(41, 50) + "\x1b]8;id=3;https://example.com/b\x1b\\open at the end",
       " still linked\x1b]8;;\x1b\\ not linked"},
      {"a link open at the mark", "\x1b]8;;https://example.com/c\x1b\\begun",
       numbered_lines(1, 30) + "ended\x1b]8;;\x07", "after"},
      // Output cut inside a sequence or string at the catch-up, its rest sent to the page as it comes.
      {"a colour cut", "", numbered_lines(1, 40) + "\x1b[3", "1mred\x1b[0m plain"},
      {"a sequence cut after its ESC", "", numbered_lines(1, 40) + "\x1b", "[1mbold\x1b[0m"},
      {"a title cut", "", numbered_lines(1, 40) + "\x1b]0;half a",
       " title\x07"
       "after"},
      {"a link cut", "", numbered_lines(1, 40) + "\x1b]8;;https://exa", "mple.com\x1b\\linked\x1b]8;;\x1b\\ plain"},
      {"a long string cut", "", numbered_lines(1, 40) + "\x1b]52;c;" + std::string(5'000, 'Q'),
       std::string(100, 'Q') + "\x07"
                               "after"},
      {"a device control string cut", "", numbered_lines(1, 40) + "\x1bP1$r", "0m\x1b\\after"},
  };
  for (const auto& c : cases) {
    ScreenMirror core(kRows, kCols), page(kRows, kCols), reference(kRows, kCols);
    core.feed(c.before);
    core.mark_seen();
    core.feed(c.after);
    const std::string catch_up = core.catch_up();
    page.feed(c.before);
    feed_in_pieces(page, catch_up);
    reference.feed(c.before + c.after);
    EXPECT_EQ(page.text_lines(), reference.text_lines()) << c.name;
    EXPECT_EQ(page.cursor(), reference.cursor()) << c.name;
    EXPECT_EQ(page.alternate_screen(), reference.alternate_screen()) << c.name;
    page.feed(c.later);
    reference.feed(c.later);
    EXPECT_EQ(page.text_lines(), reference.text_lines()) << c.name << ", later";
    // The whole state, modes, pen and attributes included, as the next catch-up would write it.
    page.mark_seen();
    reference.mark_seen();
    EXPECT_EQ(page.catch_up(), reference.catch_up()) << c.name;
  }
}

// A combining mark joins the character before it, however the output is cut: one write, or a character at a time
// (where the last character of a full row waits to wrap, the mark is on it, not on the next row).
TEST(ScreenMirror, ACombiningMarkAfterAFullRowJoinsItsCharacterInOneWriteOrMany) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string before;  // the text the mark follows
  };
  const Case cases[] = {
      {"the screen's last row filled", 29, 16, std::string(16 * 23, 'r')},
      {"a row filled mid-screen", 5, 10, "ab\r\n" + std::string(10, 'x')},
      {"the bottom row filled", 3, 8, "1\r\n2\r\n" + std::string(8, 'y')},
      {"a row of two columns", 4, 2, "zz"},
      {"a wide character that fills the row", 4, 2, "\xE4\xB8\xAD"},
      {"a styled row", 4, 6, "\x1b[31m" + std::string(6, 's')},
      {"a row not filled", 4, 40, std::string(30, 'm')},
  };
  for (const auto& c : cases) {
    for (const std::string mark : {"\xCC\x81", "\xCC\x81\xCC\xA3"}) {
      ScreenMirror whole(c.rows, c.cols, 63), pieces(c.rows, c.cols, 63);
      whole.feed(c.before + mark + "!");
      pieces.feed(c.before.substr(0, c.before.size() - 1));
      pieces.feed(c.before.substr(c.before.size() - 1) + mark);
      pieces.feed("!");
      EXPECT_EQ(whole.text_lines(), pieces.text_lines()) << c.name;
      EXPECT_EQ(whole.cursor(), pieces.cursor()) << c.name;
      whole.mark_seen();
      pieces.mark_seen();
      EXPECT_EQ(whole.catch_up(), pieces.catch_up()) << c.name;
    }
  }
}

// Shapes the fuzz targets found, whole and a character at a time: the marks after a line-drawing character and the
// plain characters after them; screens asked for one column, which the view never is narrower than two (nor is the
// mirror); and a character that fills a row of two columns, after which libvterm's cursor waits to wrap in the
// first column, then a carriage return or line feed. The mirror shows what the view shows (`page`, when set: the
// unseen scrollback, then the screen).
TEST(ScreenMirror, TheFuzzTargetsShapesComeOutAsACharacterAtATime) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string bytes;
    std::vector<std::string> page;
  };
  const std::string wide = "\xE4\xB8\xAD";
  const Case cases[] = {
      {"line drawing, a mark, two more", 24, 80, "\x1b(0q\xCC\x81qq", {}},
      {"one column, lines that wrap", 1, 1, "199\r\n199\r\n", {"19", "9", "19", "9", ""}},
      {"one column, NULs and a cut character", 3, 1, std::string("\0\0\xC7\xC7\xC7\xC7", 6), {}},
      {"one column, a wide character, lines", 1, 1, wide + "\r\n12\r\n34\r\n", {wide, "12", "34", ""}},
      {"two columns, a wide character, lines", 1, 2, wide + "\r\nab\r\ncd\r\n", {wide, "ab", "cd", ""}},
      {"two columns, a wide character, a line feed", 3, 2, "\x1b[3;1H" + wide + "\nx", {"", "", wide, " x"}},
      {"two columns, a wide character, a carriage return", 2, 2, wide + "\rx", {"x", ""}},
      {"a full bottom row, a line feed", 2, 10, "\x1b[2;1H0123456789\ny", {"", "0123456789", "         y"}},
  };
  for (const auto& c : cases) {
    ScreenMirror whole(c.rows, c.cols), bytewise(c.rows, c.cols);
    whole.feed(c.bytes);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      // A character and the marks after it go together, as the fuzz target's reference feeds them.
      size_t end = i + 1;
      while (end < c.bytes.size() && (static_cast<unsigned char>(c.bytes[end]) & 0xC0) == 0x80) ++end;
      while (end + 1 < c.bytes.size() && c.bytes[end] == '\xCC') end += 2;
      bytewise.feed(std::string_view(c.bytes).substr(i, end - i));
      i = end - 1;
    }
    EXPECT_EQ(whole.size(), (std::pair<int, int>{c.rows, std::max<int>(c.cols, 2)})) << c.name;
    if (!c.page.empty()) {
      EXPECT_EQ(whole.text_lines(), c.page) << c.name;
    }
    EXPECT_EQ(whole.text_lines(), bytewise.text_lines()) << c.name;
    EXPECT_EQ(whole.cursor(), bytewise.cursor()) << c.name;
    EXPECT_EQ(whole.catch_up(), bytewise.catch_up()) << c.name;
    EXPECT_EQ(whole.catch_up_fresh(), bytewise.catch_up_fresh()) << c.name;
    whole.resize(c.rows + 1, 1);
    EXPECT_EQ(whole.size(), (std::pair<int, int>{c.rows + 1, 2})) << c.name;
  }
}

// A page that takes a terminal back starts blank: the fresh catch-up brings it every line the scrollback keeps,
// those the last page had (fed as followed) and those that came while no page was there, as far as it reaches.
TEST(ScreenMirror, AFreshCatchUpBringsTheWholeScrollbackSeenOrNot) {
  struct Case {
    const char* name;
    std::string shown, away;  // fed while a page had it, then while none was there
    size_t scrollback;
  };
  const Case cases[] = {
      {"600 lines seen", numbered_lines(0, 599), "", ScreenMirror::kDefaultScrollback},
      {"seen, then a flood away past the scrollback", numbered_lines(0, 599), numbered_lines(600, 40'600),
       ScreenMirror::kDefaultScrollback},
      {"seen past the scrollback", numbered_lines(0, 12'000), "$ ", ScreenMirror::kDefaultScrollback},
      {"a wrapped line seen", std::string(80 * 30 + 7, 'w') + "\r\n", numbered_lines(1, 5), 100},
      {"no scrollback", numbered_lines(0, 50), numbered_lines(51, 60), 0},
  };
  for (const auto& c : cases) {
    ScreenMirror core(kRows, kCols, c.scrollback), page(kRows, kCols, c.scrollback),
        reference(kRows, kCols, c.scrollback);
    // As the session feeds it: a batch at a time while the page follows.
    for (size_t at = 0; at < c.shown.size(); at += 4'096)
      core.feed_followed(std::string_view(c.shown).substr(at, 4'096));
    core.feed(c.away);
    page.feed(core.catch_up_fresh());
    reference.feed(c.shown + c.away);
    EXPECT_EQ(page.text_lines(), reference.text_lines()) << c.name;
    EXPECT_EQ(page.cursor(), reference.cursor()) << c.name;
    // What the page had is not sent again to a page that only fell behind.
    core.feed(numbered_lines(1, 3));
    const std::string later = core.catch_up();
    EXPECT_EQ(later.find("line 0\x1b"), std::string::npos) << c.name;
  }
}

// Plain characters are written into the cells without libvterm where nothing unusual is in force; one byte at a
// time they never are, so libvterm's own handling is the reference.
TEST(ScreenMirror, RunsOfPlainCharactersEndAsLibvtermLeavesThem) {
  const std::string long_run(200, 'r');
  const std::string cases[] = {
      numbered_lines(1, 300),
      std::string(80 * 30 + 79, 'a') + "b" + long_run,
      std::string(79, '.') + long_run + "\r\n" + std::string(80, 'x') + "\r\nnext line here",
      "\x1b]0;a title that is long enough to be a run\x07" + long_run + "\x1b]2;another title\x1b\\" + long_run,
      "\x1b[41m" + long_run + "\x1b[K\x1b[0m\x1b[5;70H" + long_run + "\x1b[1;1H\x1b[2J" + long_run,
      "\x1b[4h" + long_run + "\x1b[4l\x1b[3;10r\x1b[10;1H" + long_run + "\x1b[r\x1b(0" + long_run + "\x1b(B",
      "\x1b[?7l" + long_run + "\x1b[?7h\x1b[?6h\x1b[2;5r" + long_run + "\x1b[?6l\x1b[r",
      "\xE4\xB8\xAD" + long_run + "\xF0\x9F\x98\x80" + long_run + "\x1b[?1049h" + long_run + "\x1b[?1049l",
      "\x1b[" + long_run + "\x1b[10b" + long_run,
      linked("https://example.com/long", long_run) + long_run + "\x1b]8;;https://example.com/open\x07" + long_run,
  };
  for (const auto& bytes : cases) {
    ScreenMirror whole(kRows, kCols), pieces(kRows, kCols), bytewise(kRows, kCols);
    whole.feed(bytes);
    feed_in_pieces(pieces, bytes);
    for (char c : bytes) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(whole.text_lines(), bytewise.text_lines()) << bytes.substr(0, 40);
    EXPECT_EQ(pieces.text_lines(), bytewise.text_lines()) << bytes.substr(0, 40);
    EXPECT_EQ(whole.cursor(), bytewise.cursor()) << bytes.substr(0, 40);
    const std::string expected = bytewise.catch_up();
    EXPECT_EQ(whole.catch_up(), expected) << bytes.substr(0, 40);
    EXPECT_EQ(pieces.catch_up(), expected) << bytes.substr(0, 40);
  }
}

// A run many screens long, for a page that has everything (no line that scrolls off is kept), on the alternate
// screen, and for a page that fell behind, with scrollbacks that keep all of the run's lines, some, or fewer than
// a screen: the scrollback, screen and cursor end as written one byte at a time.
TEST(ScreenMirror, RunsLongerThanTheScreenEndAsWrittenByteByByte) {
  std::string run, spaced;
  for (int i = 0; i < kRows * kCols * 10 + 17; ++i) run += static_cast<char>('!' + i % 90);
  while (spaced.size() < run.size()) spaced += "word ";  // each row ends on a blank
  const std::string cases[] = {"\x1b[3;7H" + run,
                               "\x1b[41mbefore\r\n" + run + "\r\nafter",
                               "\x1b[?1049h\x1b[5;1H" + run,
                               "\x1b[" + std::to_string(kRows) + ";1H" + run + run,
                               "\x1b[32mgreen\x1b[0m\r\n" + spaced + "\r\n" + spaced.substr(3),
                               "\x1b[1mbold\x1b[0m\x1b[" + std::to_string(kRows) + ";1H\r\n" + run};
  for (const bool followed : {true, false}) {
    for (const size_t scrollback : {ScreenMirror::kDefaultScrollback, size_t{60}, size_t{30}, size_t{10}}) {
      for (const auto& bytes : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "followed " << followed << ", scrollback " << scrollback << ", " << bytes.substr(0, 12));
        ScreenMirror whole(kRows, kCols, scrollback), bytewise(kRows, kCols, scrollback);
        if (followed) {
          whole.feed_followed(bytes);
          for (char c : bytes) bytewise.feed_followed(std::string_view(&c, 1));
        } else {
          whole.feed("earlier\r\n");
          bytewise.feed("earlier\r\n");
          whole.feed(bytes);
          for (char c : bytes) bytewise.feed(std::string_view(&c, 1));
        }
        EXPECT_EQ(whole.text_lines(), bytewise.text_lines());
        EXPECT_EQ(whole.cursor(), bytewise.cursor());
        EXPECT_EQ(whole.catch_up(), bytewise.catch_up());
      }
    }
  }
}

// On a screen of one row the row a line wraps from has scrolled into the scrollback when the line goes on: it is
// kept there as one wrapped line, fed at once or a byte at a time.
TEST(ScreenMirror, ALineThatWrapsOnAScreenOfOneRowStaysOneLine) {
  const std::string bytes = "before\r\n0123456789abcdefghijKLMNO\r\nend";
  ScreenMirror whole(1, 10, 60), bytewise(1, 10, 60);
  whole.feed(bytes);
  for (char c : bytes) bytewise.feed(std::string_view(&c, 1));
  const std::string caught_up = bytewise.catch_up();
  EXPECT_EQ(whole.catch_up(), caught_up);
  EXPECT_NE(caught_up.find("0123456789abcdefghijKLMNO"), std::string::npos) << caught_up;
}

// Lines of plain characters ended by CR LF, many screens of them, as a build's log or `seq` writes them: alone, after
// a screen that does not end on a blank bottom row, in a pen or on the alternate screen, mixed with lines that are
// not plain, and with scrollbacks that keep all of them, some, or fewer than a screen.
TEST(ScreenMirror, LinesOfAFloodEndAsWrittenByteByByte) {
  std::string counted, shaped, mixed, diagnostics, styled;
  for (int n = 1; n <= 1'200; ++n) counted += std::to_string(n) + "\r\n";
  for (int n = 0; n < 200; ++n) {
    const std::string cases[] = {
        "",           std::string(kCols, 'x'),    std::string(kCols * 2 + 5, 'w'), "trailing   ",
        "  indented", std::string(kCols + 1, '-')};
    shaped += cases[n % 6] + std::to_string(n) + "\r\n";
  }
  for (int n = 0; n < 60; ++n) mixed += numbered_lines(n, n) + counted.substr(0, 400) + "\t tab\r\n";
  for (int n = 0; n < 300; ++n) {
    diagnostics += "\x1b[1msrc/file.cc:" + std::to_string(n) + ":5: \x1b[31merror:\x1b[0m expected ';'\x1b[K\r\n";
  }
  // Backgrounds left on over a line feed and erased with, colours of every kind, a line a row wide (which waits to
  // wrap) or a column short of it, an SGR with more arguments than libvterm takes, erases of other kinds.
  for (int n = 0; n < 240; ++n) {
    const std::string cases[] = {"\x1b[44mblue\x1b[K\x1b[0m",
                                 "\x1b[42mgreen left on",
                                 "\x1b[0m\x1b[38;5;196mred\x1b[48;2;1;2;3m rgb\x1b[4:3m curly\x1b[m",
                                 "\x1b[7m" + std::string(kCols - 1, 'r') + "\x1b[0m",
                                 "\x1b[1m" + std::string(kCols, 'f') + "\x1b[0K\x1b[0m",
                                 "\x1b[1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8;9;31mmany\x1b[0m",
                                 "\x1b[41mhalf\x1b[1K\x1b[0m",
                                 "\x1b[45m\x1b[0K\x1b[2K\x1b[00K\x1b[0m",
                                 "plain " + std::to_string(n)};
    styled += cases[n % 9] + "\r\n";
  }
  const std::string cases[] = {
      diagnostics,
      styled,
      diagnostics + counted + styled + mixed,
      "\x1b[" + std::to_string(kRows) + ";1Hleft on the row\x1b[" + std::to_string(kRows - 1) + ";1H\r\n" + diagnostics,
      "\x1b[?1049h" + diagnostics + "\x1b[?1049l" + styled,
      "\x1b[5;20r" + diagnostics + "\x1b[r" + styled,
      "\x1b]8;;https://example.com\x1b\\" + diagnostics + "\x1b]8;;\x1b\\" + diagnostics,
      counted,
      shaped,
      mixed,
      "\x1b[H\x1b[2Jtop\r\n" + counted,
      "\x1b[" + std::to_string(kRows) + ";1H\x1b[41m\x1b[K\x1b[0m" + counted,
      "\x1b[" + std::to_string(kRows) + ";1Hleft on the row\x1b[" + std::to_string(kRows - 1) + ";1H\r\n" + counted,
      "\x1b[32m" + counted + "\x1b[0m" + counted,
      "\x1b[?1049h" + counted + "\x1b[?1049l" + shaped,
      counted + "\x1b[5b" + counted.substr(0, 300) + "x\x1b[3b",
      "\x1b[5;20r" + counted + "\x1b[r" + counted,
      counted + "no end",
      "\x1b[1\r\n" + counted + "m" + counted};
  for (const bool followed : {true, false}) {
    for (const size_t scrollback : {ScreenMirror::kDefaultScrollback, size_t{500}, size_t{30}, size_t{10}}) {
      for (const auto& bytes : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "followed " << followed << ", scrollback " << scrollback << ", " << bytes.substr(0, 12));
        ScreenMirror whole(kRows, kCols, scrollback), pieces(kRows, kCols, scrollback),
            bytewise(kRows, kCols, scrollback);
        if (followed) {
          whole.feed_followed(bytes);
          pieces.feed_followed(bytes.substr(0, bytes.size() / 3));
          pieces.feed_followed(bytes.substr(bytes.size() / 3));
          for (char c : bytes) bytewise.feed_followed(std::string_view(&c, 1));
        } else {
          for (auto* mirror : {&whole, &pieces, &bytewise}) mirror->feed("earlier\r\n");
          whole.feed(bytes);
          feed_in_pieces(pieces, bytes);
          for (char c : bytes) bytewise.feed(std::string_view(&c, 1));
        }
        EXPECT_EQ(whole.text_lines(), bytewise.text_lines());
        EXPECT_EQ(pieces.text_lines(), bytewise.text_lines());
        EXPECT_EQ(whole.cursor(), bytewise.cursor());
        const std::string expected = bytewise.catch_up();
        EXPECT_EQ(whole.catch_up(), expected);
        EXPECT_EQ(pieces.catch_up(), expected);
      }
    }
  }
}

// A page that fell behind a flood gets the screen alone each frame, then the catch-up once the flood slows: it
// shows each frame's screen as a terminal fed every byte shows it, and at the end the same scrollback as well.
TEST(ScreenMirror, ScreenUpdatesShowEachFrameAndTheCatchUpTheScrollback) {
  const std::string vim_screen = "\x1b[?1049h\x1b[H\x1b[2J\x1b[7mvim\x1b[0m\x1b[12;3Hedit\x1b[3;4H";
  const std::string frames[] = {
      numbered_lines(1, 3'000),
      "\r[#####     ] 50%" + numbered_lines(3'001, 3'010),
      numbered_lines(3'011, 3'020) + vim_screen,
      "\x1b[5;1Hchanged \x1b[1me\xCC\x81",
      "\x1b[?1049l" + numbered_lines(3'021, 9'000),
      "tail without an end",
  };
  ScreenMirror core(kRows, kCols), page(kRows, kCols), reference(kRows, kCols);
  core.feed("$ flood\r\n");
  page.feed("$ flood\r\n");
  reference.feed("$ flood\r\n");
  core.mark_seen();
  const size_t page_lines = page.text_lines().size();
  for (const auto& frame : frames) {
    core.feed(frame);
    reference.feed(frame);
    feed_in_pieces(page, core.screen_update());
    const auto shown = page.text_lines(), expected = reference.text_lines();
    EXPECT_EQ(shown.size(), page_lines) << "a screen update leaves the scrollback alone: " << frame.substr(0, 20);
    EXPECT_EQ(std::vector<std::string>(shown.end() - kRows, shown.end()),
              std::vector<std::string>(expected.end() - kRows, expected.end()))
        << frame.substr(0, 20);
    EXPECT_EQ(page.cursor(), reference.cursor()) << frame.substr(0, 20);
    EXPECT_EQ(page.alternate_screen(), reference.alternate_screen()) << frame.substr(0, 20);
  }
  feed_in_pieces(page, core.catch_up());
  EXPECT_EQ(page.text_lines(), reference.text_lines());
  EXPECT_EQ(page.cursor(), reference.cursor());
}

// Links come back as OSC 8 around their own characters, in the scrollback and on the screen; the plain text has
// none of them, and a link written with controls in it is not written back.
TEST(ScreenMirror, CatchUpWritesHyperlinksAroundTheirCharacters) {
  std::string bytes = "a " + linked("https://example.com/1", "one") + " b\r\n";
  for (int i = 0; i < 600; ++i)
    bytes += linked(fmt::format("https://example.com/n{}", i), fmt::format("n{}", i)) + "\r\n";
  bytes += "\x1b[31mred " + linked("file:///x", "x", true) + "\x1b[0m\r\n";
  bytes += "\x1b]8;;https://bad/\x01\x1b\\unlinked\r\n";
  ScreenMirror mirror(kRows, kCols);
  mirror.mark_seen();
  feed_in_pieces(mirror, bytes);
  const auto lines = mirror.text_lines();
  EXPECT_EQ(lines.front(), "a one b");
  EXPECT_EQ(lines[lines.size() - 2], "unlinked");
  const std::string out = mirror.catch_up();
  EXPECT_TRUE(out.starts_with("\x1b]8;;\x1b\\")) << "a link the page had open is closed first";
  EXPECT_NE(out.find("a \x1b]8;;https://example.com/1\x1b\\one\x1b]8;;\x1b\\ b\r\n"), std::string::npos);
  EXPECT_NE(out.find("\x1b]8;;https://example.com/n0\x1b\\n0\x1b]8;;\x1b\\\r\n"), std::string::npos);
  // On the screen, after the table of links was rebuilt more than once.
  EXPECT_NE(out.find("\x1b]8;;https://example.com/n599\x1b\\n599\x1b]8;;\x1b\\"), std::string::npos);
  EXPECT_NE(out.find("\x1b[0;31mred \x1b]8;;file:///x\x1b\\x\x1b[0m\x1b]8;;\x1b\\"), std::string::npos);
  EXPECT_EQ(out.find("https://bad/"), std::string::npos);
}

// Output no terminal means, as a program may write it (or a file shown with cat): the mirror goes on, and the text
// around it is kept. Each is fed whole, in pieces and a byte at a time. Before the mirror guarded libvterm, the
// first cases wrote past its arguments and the last past the screen's rows.
TEST(ScreenMirror, HostileSequencesLeaveTheMirrorWhole) {
  constexpr std::string_view kResizeHere = "<resized>";  // where the screen shrinks, in the bytes of a case
  const std::string many_separators(40, ';'), many_colons(70, ':');
  const std::string cases[] = {
      "\x1b[" + many_separators + "4mafter",
      "\x1b[3" + many_colons + "4mafter",
      "\x1b[>" +
          [] {
            std::string args;
            for (int i = 0; i < 20; ++i) args += "1;";
            return args;
          }() +
          "cafter",
      "\x1b]0;title\x1b[" + many_separators + "mafter",
      "\x1b\x07\xff[" + many_separators + "mafter",
      "\x1b [" + many_separators + "1\x14\x1b[mafter",
      // REP after no character of its own, which libvterm repeats forever.
      "\x1b[3b\r\n\xcc\x81\x1b[3b\x01\x1b[2bafter",
      "\x1b[" + std::string(10, ';') + "\x07\n" + std::string(10, ';') + "\x7f" + std::string(10, ';') + "mafter",
      // A cursor saved low on the screen and restored once the screen is smaller, then written at, scrolled and
      // erased around.
      std::string("\x1b[20;5H\x1b"
                  "7\x1b[?1049h\x1b[?1049l") +
          std::string(kResizeHere) +
          "\x1b"
          "8\x1b[4hrow\x1b[2@\x1b[3P\x1b[K\x1b[2L\x1b[M\x1bM\x1b"
          "D\x1b[1;23r\x1b"
          "8\n\n\nafter",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 16));
    ScreenMirror whole(kRows, kCols, 50), pieces(kRows, kCols, 50), bytewise(kRows, kCols, 50);
    for (auto* mirror : {&whole, &pieces, &bytewise}) {
      mirror->feed(numbered_lines(1, 30));
      mirror->mark_seen();
    }
    const size_t resize_at = bytes.find(kResizeHere);
    auto feed = [&](ScreenMirror& mirror, std::string_view part, bool bytes_alone) {
      if (bytes_alone) {
        for (char c : part) mirror.feed(std::string_view(&c, 1));
      } else if (&mirror == &pieces) {
        feed_in_pieces(mirror, part);
      } else {
        mirror.feed(part);
      }
    };
    for (auto* mirror : {&whole, &pieces, &bytewise}) {
      const std::string_view all(bytes);
      feed(*mirror, all.substr(0, resize_at), mirror == &bytewise);
      if (resize_at != std::string::npos) {
        mirror->resize(8, 40);
        feed(*mirror, all.substr(resize_at + kResizeHere.size()), mirror == &bytewise);
      }
      const auto lines = mirror->text_lines();
      // libvterm leaves a cursor restored below a shrunk screen where it is, so what follows it is not shown.
      if (resize_at == std::string::npos) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line.ends_with("after"); }))
            << lines.back();
      }
      EXPECT_FALSE(mirror->catch_up().empty());
      EXPECT_FALSE(mirror->screen_update().empty());
      mirror->feed("\x1b[H\x1b[2Jend");
      const auto screen = mirror->text_lines();
      EXPECT_EQ(screen[screen.size() - (resize_at == std::string::npos ? kRows : 8)], "end");
    }
  }
}

// REP writes the character just before it again, a screen's worth at most; after anything else it writes nothing.
TEST(ScreenMirror, ACellKeepsAsManyCombiningMarksAsTheOutputDoes) {
  const std::string marks = "\xCC\x81\xCC\x88\xCC\xA3\xCC\x8A";  // four, as many as the output keeps
  ScreenMirror mirror(4, 20);
  mirror.feed("x" + marks + "y\r\n");
  EXPECT_EQ(mirror.text_lines()[0], "x" + marks + "y");
  ScreenMirror page(4, 20);
  page.feed(mirror.catch_up());
  EXPECT_EQ(page.text_lines()[0], "x" + marks + "y");
}

TEST(ScreenMirror, RepeatWritesThePrecedingCharacterAgain) {
  struct Case {
    std::string bytes, line;
  };
  const Case cases[] = {
      {"ab\x1b[3b.", "abbbb."},
      {"a\x1b[b\x1b[0b.", "aaa."},
      {"\xe2\x94\x80\x1b[4b|", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80|"},
      {"a\r\x1b[3b.", "."},
      {"a\x1b[1m\x1b[3b.", "a."},
      {"a\x1b[?3b.", "a."},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(kRows, kCols);
    feed_in_pieces(mirror, c.bytes);
    EXPECT_EQ(mirror.text_lines()[0], c.line) << c.bytes;
  }
  ScreenMirror huge(kRows, kCols);
  huge.feed("a\x1b[2147483647b\x1b[Hz");
  const auto lines = huge.text_lines();
  EXPECT_EQ(lines.back(), "a") << "a screen's worth after the first";
  EXPECT_EQ(lines[lines.size() - kRows], "z" + std::string(kCols - 1, 'a'));
}

// A resize between two texts of the output, the first of which ends inside a sequence or string, leaves the
// mirror as a resize just after the sequence; and a resize to the size the screen has changes nothing, as in the
// page's terminal.
TEST(ScreenMirror, AResizeLeavesASequenceTheOutputCutAsItWas) {
  struct Case {
    const char* name;
    std::string first, rest, after;  // the sequence is cut between `first` and `rest`
  };
  const Case cases[] = {
      {"a colour", "text \x1b[3", "1m", "red\x1b[0m plain"},
      {"a sequence cut after its ESC", "text \x1b", "[1m", "bold"},
      {"a title", "\x1b]0;half a", " title\x07", "after"},
      {"a link", "\x1b]8;;https://exa", "mple.com\x1b\\", "linked\x1b]8;;\x1b\\ plain"},
      {"a long string", "\x1b]52;c;" + std::string(5'000, 'Q'), std::string(100, 'Q') + "\x07", "after"},
      {"a device control string", "\x1bP1$r", "0m\x1b\\", "after"},
  };
  for (const auto& c : cases) {
    for (const auto& [rows, cols] :
         {std::pair<uint16_t, uint16_t>{30, 100}, std::pair<uint16_t, uint16_t>{kRows, kCols}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << rows << "x" << cols);
      ScreenMirror cut(kRows, kCols), whole(kRows, kCols);
      cut.feed(numbered_lines(1, 30) + c.first);
      cut.resize(rows, cols);
      cut.feed(c.rest + c.after);
      whole.feed(numbered_lines(1, 30) + c.first + c.rest);
      whole.resize(rows, cols);
      whole.feed(c.after);
      EXPECT_EQ(cut.text_lines(), whole.text_lines());
      EXPECT_EQ(cut.catch_up(), whole.catch_up());
    }
  }
  ScreenMirror resized(kRows, kCols), reference(kRows, kCols);
  for (auto* mirror : {&resized, &reference}) mirror->feed(numbered_lines(1, 30) + "\x1b[3;20r\x1b[20;1H");
  resized.resize(kRows, kCols);
  for (auto* mirror : {&resized, &reference}) mirror->feed("\nin the region\x1b[24;1Hbottom");
  EXPECT_EQ(resized.text_lines(), reference.text_lines());
  EXPECT_EQ(resized.catch_up(), reference.catch_up());
}

// As in the page's terminal, a resize leaves no scroll region, and the cursor where it was.
TEST(ScreenMirror, AResizeEndsTheScrollRegion) {
  ScreenMirror mirror(kRows, kCols);
  mirror.feed("\x1b[3;20r\x1b[5;7H");
  mirror.resize(2, 40);
  mirror.mark_seen();
  mirror.feed("\n\nx");
  EXPECT_EQ(mirror.cursor(), std::make_pair(1, 7));
  const std::string out = mirror.catch_up();
  EXPECT_EQ(out.find("\x1b[3;20r"), std::string::npos) << out;
  EXPECT_EQ(mirror.text_lines().back(), std::string(6, ' ') + "x");
}

TEST(ScreenMirror, CatchUpAfterAResizeShowsTheResizedScreen) {
  ScreenMirror core(kRows, kCols), page(10, 40), reference(10, 40);
  core.feed(numbered_lines(1, 5));
  core.mark_seen();
  core.resize(10, 40);
  core.feed(numbered_lines(6, 100));
  page.feed(core.catch_up());
  reference.feed(numbered_lines(90, 100));
  const auto lines = page.text_lines();
  const auto screen = reference.text_lines();
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 10, lines.end()),
            std::vector<std::string>(screen.end() - 10, screen.end()));
}

/// Lines that wrap: "L<n>:" and `width` characters in all.
std::string long_lines(int first, int last, size_t width) {
  std::string text;
  for (int n = first; n <= last; ++n) {
    const std::string head = "L" + std::to_string(n) + ":";
    text += head + std::string(width - head.size(), static_cast<char>('a' + n % 26)) + "\r\n";
  }
  return text;
}

/// The rows `bytes` makes, each line split at `cols`.
std::vector<std::string> rows_at(const std::string& bytes, size_t cols) {
  std::vector<std::string> rows;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find("\r\n", at);
    const std::string line = bytes.substr(at, end - at);
    for (size_t r = 0; r < line.size(); r += cols) rows.push_back(line.substr(r, cols));
    at = end + 2;
  }
  return rows;
}

std::vector<std::string> without_trailing_blanks(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A new width rewraps the main screen's lines as terminals do, the cursor with its text, and the page that is
// caught up after it shows the lines the program wrote at the new width, scrollback and screen. The rows written
// into the cells without libvterm wrap as those libvterm writes do.
TEST(ScreenMirror, AResizeRewrapsTheMainScreenAndTheCatchUpShowsIt) {
  constexpr uint16_t kTall = 25;  // 24 rows of two-row lines above the cursor's
  struct Case {
    const char* name;
    uint16_t cols;
    std::string bytes;
    int cursor_row;
    bool whole;  // every line starts on the screen or in the lines caught up, so all are rewrapped
  };
  const Case cases[] = {
      {"wider", 120, long_lines(1, 40, 150), kTall - 1, true},
      {"narrower", 50, long_lines(1, 40, 150), kTall - 1, true},
      {"lines that fit", 120, long_lines(1, 40, 60), kTall - 1, true},
      // 23 full rows and 37 characters on the screen, 1,877 characters: 19 rows of 100.
      {"one long line", 100, std::string(80 * 300 + 37, 'q') + "\r\n", 19, false},
  };
  for (const auto& c : cases) {
    std::string caught_up;
    for (const bool one_byte_at_a_time : {false, true}) {
      const std::string name = std::string(c.name) + (one_byte_at_a_time ? ", byte by byte" : "");
      ScreenMirror core(kTall, kCols);
      core.mark_seen();
      if (one_byte_at_a_time) {
        for (const char b : c.bytes) core.feed(std::string_view(&b, 1));
      } else {
        core.feed(c.bytes);
      }
      core.resize(kTall, c.cols);
      EXPECT_EQ(core.cursor(), std::make_pair(c.cursor_row, 0)) << name;
      const std::string catch_up = core.catch_up();
      if (one_byte_at_a_time) {
        EXPECT_TRUE(catch_up == caught_up) << name;
      }
      caught_up = catch_up;
      ScreenMirror page(kTall, c.cols);
      page.feed(catch_up);
      EXPECT_EQ(page.cursor(), core.cursor()) << name;
      if (c.whole) {
        EXPECT_EQ(without_trailing_blanks(page.text_lines()), rows_at(c.bytes, c.cols)) << name;
      }
      page.feed("after");
      core.feed("after");
      EXPECT_EQ(page.text_lines()[page.text_lines().size() - kTall + c.cursor_row], "after") << name;
      EXPECT_EQ(core.text_lines()[core.text_lines().size() - kTall + c.cursor_row], "after") << name;
    }
  }
}

// The cursor goes with its text: within a line that is rewrapped, or waiting to wrap past the last column.
TEST(ScreenMirror, AResizeKeepsTheCursorWithItsText) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t cols;
    std::vector<std::string> tail;  // the screen's last lines after "!" is written
  };
  const Case cases[] = {
      {"a prompt after a wrapped line", "$ " + std::string(100, 'w'), 120, {"$ " + std::string(100, 'w') + "!"}},
      {"narrower",
       "$ " + std::string(100, 'w'),
       40,
       {"$ " + std::string(38, 'w'), std::string(40, 'w'), std::string(22, 'w') + "!"}},
      {"waiting to wrap", std::string(80, 'f'), 100, {std::string(80, 'f') + "!"}},
      {"waiting to wrap, narrower", std::string(80, 'f'), 40, {std::string(40, 'f'), std::string(40, 'f'), "!"}},
      {"a line of the screen's width is not wrapped",
       std::string(80, 'e') + "\r\n$ ",
       100,
       {std::string(80, 'e'), "$ !"}},
      {"wide characters",
       std::string(78, '.') + "\xE4\xB8\xAD\xE6\x96\x87",
       79,
       {std::string(78, '.'), "\xE4\xB8\xAD\xE6\x96\x87!"}},
  };
  for (const auto& c : cases) {
    ScreenMirror mirror(kRows, kCols);
    mirror.feed(c.bytes);
    mirror.resize(kRows, c.cols);
    mirror.feed("!");
    const auto lines = without_trailing_blanks(mirror.text_lines());
    ASSERT_GE(lines.size(), c.tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << c.name;
  }
  // The alternate screen is not rewrapped, and the main one is whole again when the program leaves it.
  ScreenMirror mirror(kRows, kCols);
  mirror.feed(std::string(150, 'm') + "\r\n\x1b[?1049h" + std::string(100, 'v'));
  mirror.resize(kRows, 100);
  EXPECT_EQ(mirror.text_lines()[2], std::string(80, 'v')) << "written from where the main screen's cursor was";
  EXPECT_EQ(mirror.text_lines()[3], std::string(20, 'v'));
  mirror.feed("\x1b[?1049l");
  EXPECT_EQ(mirror.text_lines()[0], std::string(100, 'm'));
  EXPECT_EQ(mirror.text_lines()[1], std::string(50, 'm'));
}

// The window's thread resizes a terminal while its emitter may hold the mirror for seconds, parsing a flood: the
// resize does not wait, and whoever holds the mirror next finds it at the last size asked for.
TEST(TerminalMirror, AResizeWhileTheMirrorIsHeldIsLeftToItsHolder) {
  TerminalMirror shared(kRows, kCols);
  const auto width = [&] {
    MutexLock lock(shared.mutex);
    ScreenMirror& mirror = shared.settled();
    mirror.feed("\x1b[H\x1b[2J" + std::string(200, 'w'));
    return mirror.text_lines().front().size();
  };
  std::future_status waited{};
  {
    MutexLock held(shared.mutex);
    auto resized = std::async(std::launch::async, [&] {
      shared.resize(kRows, 100);
      shared.resize(kRows, 120);
    });
    waited = resized.wait_for(std::chrono::seconds(10));
    held.unlock();  // a resize that waits for the mirror ends now, and the test with it
  }
  ASSERT_EQ(waited, std::future_status::ready) << "the resize waited for the mirror";
  EXPECT_EQ(width(), 120u) << "the last size asked for";
  shared.resize(kRows, 60);  // nobody holds it: at once
  EXPECT_EQ(width(), 60u);
}

}  // namespace
}  // namespace q7::pty
