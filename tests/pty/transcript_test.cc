/*
 * Drives a Transcript with raw terminal output and checks the plain text, cursors and command
 * results it gives back. Input enters through feed, in chunks that may cut an escape sequence in
 * two, and is read back by line count (tail), by cursor (since), from a held place (read_on) or by
 * a run's id (run). Cursors count bytes of the cleaned text, not of the raw input, so the flood
 * tests build the expected text alongside and compare offsets and sizes with it.
 */
#include "pty/transcript.h"

#include <gtest/gtest.h>

#include <string>

namespace q7::pty {
namespace {

// Feeds the chunks one by one into a fresh transcript, so the state carried from one feed to the
// next is tested too. tail(0) gives the whole text, while tail(n) above zero gives the last n
// lines.
std::string text_of(std::initializer_list<std::string_view> chunks) {
  Transcript transcript;
  for (auto chunk : chunks) transcript.feed(chunk);
  return transcript.tail(0);
}

TEST(Transcript, PlainTextOfOutputSplitAnywhere) {
  struct Case {
    std::initializer_list<std::string_view> chunks;
    std::string text;
  };
  // In a single feed "abc\b\bX" loses c and then b, which leaves "aX". The e with its combining
  // accent is three bytes but goes as one character, so a single backspace leaves only the "!".
  const Case cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"},
      {{"\x1b[31mred\x1b[0m\tx\r\n"}, "red\tx\n"},
      {{"\x1b]0;title\x07", "after\r\n"}, "after\n"},
      {{"\x1b]8;;https://e.com\x1b\\link\x1b]8;;\x1b\\\r\n"}, "link\n"},
      {{"\x1b", "[3", "2mgreen\x1b(B!"}, "green!"},
      {{"10%\r20%\r100%\r\n"}, "10%\n20%\n100%\n"},  // a progress bar: each state on its own line
      {{"\r\x1b[Kprompt$ "}, "prompt$ "},            // a carriage return at a line's start moves nothing
      {{"abc\b\bX"}, "aX"},
      {{"ab", "\bc"}, "abc"},  // a backspace never takes back text of an earlier feed
      {{"e\xCC\x81\b!"}, "e!"},
      {{"\x1bP+q\x1b\\dcs gone"}, "dcs gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.chunks), c.text);
}

TEST(Transcript, CursorsTailsAndTheKeptLength) {
  Transcript transcript;
  transcript.feed("one\r\ntwo\r\n");
  // The cursor is 8 here, the length of "one\ntwo\n": the two carriage returns were dropped and
  // are not counted.
  const uint64_t cursor = transcript.end();
  transcript.feed("three\r\nfour");
  EXPECT_EQ(transcript.since(cursor).text, "three\nfour");
  // An unfinished last line counts as a line, so "four" is returned without a newline. When the
  // text ends in a newline, as in the flood below, the empty rest after it is not counted.
  EXPECT_EQ(transcript.tail(1), "four");
  EXPECT_EQ(transcript.tail(3), "two\nthree\nfour");
  EXPECT_EQ(transcript.tail(10), "one\ntwo\nthree\nfour");
  // A cursor past the end reads as empty text.
  EXPECT_EQ(transcript.since(transcript.end() + 5).text, "");

  // A flood far past the kept length: the cursor counts it all, and at least the last kKept bytes stay, in order.
  Transcript flood;
  std::string expected;
  for (int i = 1; i <= 400'000; ++i) {
    std::string line = std::to_string(i) + "\r\n";
    flood.feed(line);
    expected += std::to_string(i) + "\n";
  }
  // The flood comes to 2,688,895 bytes of cleaned text, and the end cursor must equal that
  // although the front has been let go.
  EXPECT_EQ(flood.end(), expected.size());
  const std::string kept = flood.since(0).text;
  ASSERT_GE(kept.size(), Transcript::kKept);
  EXPECT_TRUE(expected.ends_with(kept));
  EXPECT_EQ(flood.tail(2), "399999\n400000\n");
}

TEST(Transcript, AReaderThatHoldsItsPlaceLosesNothingOfAFloodThatOutrunsIt) {
  Transcript transcript;
  const auto now = Transcript::Clock::now();
  // Reading at the end returns nothing, but it registers the place of reader 7, and the text fed
  // from here on is kept for it. The time is an argument, which lets the next call date reader 8's
  // place two hold periods back without waiting.
  auto [first, cursor, none] = transcript.read_on(7, transcript.end(), now);
  EXPECT_EQ(first, "");
  // Another reader's place held long ago has expired: it keeps nothing.
  transcript.read_on(8, transcript.end(), now - 2 * Transcript::kHoldFor);
  std::string expected;
  for (int i = 1; i <= 600'000; ++i) {
    transcript.feed(std::to_string(i) + "\r\n");
    expected += std::to_string(i) + "\n";
  }
  ASSERT_GT(expected.size(), 3 * Transcript::kKept);
  // Shows that the front of the flood is gone for a plain read, so whatever reader 7 gets below
  // comes from its held place.
  EXPECT_FALSE(expected.starts_with(transcript.since(0).text)) << "a read that holds no place gets the last MiB or so";
  std::string read;
  // One read returns at most kReadOnMost bytes, so the reader passes each returned cursor to the
  // next call. The limit of 100 reads ends the loop if the cursor stops moving.
  for (int reads = 0; cursor < transcript.end(); ++reads) {
    auto [text, next, dropped] = transcript.read_on(7, cursor, now);
    EXPECT_EQ(dropped, 0u);
    EXPECT_LE(text.size(), Transcript::kReadOnMost);
    read += text;
    cursor = next;
    ASSERT_LT(reads, 100);
  }
  // Compared as a bool so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(read == expected) << read.size() << " of " << expected.size() << " bytes read on";
}

// A read from a cursor older than the text kept starts at the first whole line kept and says how many bytes after
// the cursor it left out; one from a kept place, mid-line or not, starts there and leaves out nothing.
TEST(Transcript, AReadFromBeforeTheKeptTextStartsAtALineAndSaysWhatItLeftOut) {
  Transcript transcript;
  std::string all;
  for (int i = 1; i <= 400'000; ++i) {
    transcript.feed("line " + std::to_string(i) + "\r\n");
    all += "line " + std::to_string(i) + "\n";
  }
  const auto now = Transcript::Clock::now();
  // Cursor 0 is a line's start and 3 is inside the first line; both lie before the kept text.
  // asked + dropped is the offset of the first byte returned, so the byte before it must be a
  // newline.
  for (uint64_t asked : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(asked);
    auto read = transcript.since(asked);
    auto on = transcript.read_on(1, asked, now);
    for (const auto* r : {&read, &on}) {
      EXPECT_TRUE(r->text.starts_with("line ")) << r->text.substr(0, 20);
      EXPECT_EQ(all[asked + r->dropped - 1], '\n') << "the text starts where a line does";
      EXPECT_EQ(all.substr(asked + r->dropped, r->text.size()), r->text);
      EXPECT_GT(r->dropped, 0u);
    }
    // Holds for since, which reads up to the end. read_on is left out because its text may stop at
    // kReadOnMost.
    EXPECT_EQ(asked + read.dropped + read.text.size(), transcript.end());
  }
  const uint64_t mid_line = transcript.end() - 3;  // inside "400000\n"
  EXPECT_EQ(transcript.since(mid_line).text, "00\n");
  EXPECT_EQ(transcript.since(mid_line).dropped, 0u);
  EXPECT_EQ(transcript.read_on(2, mid_line, now).dropped, 0u);
}

TEST(Transcript, RunMarksBoundTheCommandsOutput) {
  Transcript transcript;
  // The echoed command spells the mark with a backslash and digits where a real mark has an escape
  // byte, so it must not open a run.
  transcript.feed("$ printf '\\033]777;q7-run;ab12\\007' ...\r\n");
  EXPECT_FALSE(transcript.run("ab12", true));
  transcript.feed("\x1b]777;q7-run;ab12\x07out");
  ASSERT_TRUE(transcript.run("ab12", false));
  EXPECT_FALSE(transcript.run("ab12", false)->ended);
  EXPECT_EQ(transcript.run("ab12", true)->output, "out") << "a run not ended yet has its output so far";
  // Another run ends first, then the chunk breaks off inside ab12's own end mark. The next feed
  // completes it with "12;3", and only then is the run ended, with status 3.
  transcript.feed("put\r\n\x1b]777;q7-run;other;0\x07\x1b]777;q7-run;ab");
  EXPECT_FALSE(transcript.run("ab12", true)->ended) << "another run's mark does not count";
  transcript.feed("12;3\x07$ ");
  auto run = transcript.run("ab12", true);
  ASSERT_TRUE(run && run->ended);
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(run->output, "output\n");
  EXPECT_EQ(run->truncated, 0u);
  transcript.feed("\x1b]777;q7-run;ab12;9\x07");
  EXPECT_EQ(transcript.run("ab12", true)->status, 3) << "only the first end counts";
}

TEST(Transcript, ARunsOutputPastItsCapIsCutAtALineAndSaysHowMuch) {
  Transcript transcript;
  transcript.feed("\x1b]777;q7-run;n1\x07");
  std::string all;
  for (int i = 1; i <= 300'000; ++i) {
    std::string line = "line " + std::to_string(i) + "\r\n";
    transcript.feed(line);
    all += "line " + std::to_string(i) + "\n";
  }
  transcript.feed("\x1b]777;q7-run;n1;0\x07");
  auto run = transcript.run("n1", true);
  ASSERT_TRUE(run && run->ended);
  EXPECT_LE(run->output.size(), Transcript::kRunOutputCap);
  EXPECT_GT(run->output.size(), Transcript::kRunOutputCap - 100);
  EXPECT_TRUE(run->output.starts_with("line ")) << "a whole line first";
  EXPECT_EQ(run->truncated + run->output.size(), all.size());
  EXPECT_TRUE(all.ends_with(run->output));
}

}  // namespace
}  // namespace q7::pty
