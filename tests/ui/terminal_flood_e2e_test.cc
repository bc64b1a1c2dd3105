// A terminal of the real q7-desktop whose program prints a character and asks for it to be repeated 2^31 − 1
// times (and more of the sequences xterm.js carries out once per count), then floods it with repeats that fit
// the screen: the page goes on answering within seconds all along, and the screen shows the repeat clamped.
// And a flood far past what the page draws at its pace, some of its lines hyperlinks: the view's scrollback ends
// as libvterm's does for the same bytes.
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent_desktop_fixture.h"
#include "display_env.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TerminalFloodE2E : public test::AgentDesktopTest {
 protected:
  // Asks the page for the terminal's screen again and again until it shows `mark` (which the typed line does not
  // hold), each round trip within `bound`; the screen then.
  std::string wait_answering(const std::string& mark, Clock::duration bound = 5s) {
    const auto started = Clock::now();
    std::string screen;
    while (Clock::now() - started < 120s) {
      const auto asked = Clock::now();
      auto answer = app_->eval(
          "const rows = document.querySelector('.terminal .xterm-rows'); return rows ? rows.textContent : '';");
      const auto took = Clock::now() - asked;
      if (!answer) {
        ADD_FAILURE() << "no answer from the page";
        return screen;
      }
      EXPECT_LT(took, bound) << "the page took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms to answer";
      screen = answer->value("ok", std::string());
      if (screen.find(mark) != std::string::npos) return screen;
    }
    ADD_FAILURE() << "the terminal never showed " << mark << ": " << screen;
    return screen;
  }
};

TEST_F(TerminalFloodE2E, HugeCountsCostThePageNoMoreThanTheScreen) {
  auto created = q7({"run", "terminal.create"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  auto id = json::parse(created.out, nullptr, false).value("id", std::string());
  ASSERT_FALSE(id.empty()) << created.out;
  auto shown = q7({"run", "stage.open", "app=terminal"});
  ASSERT_EQ(shown.code, 0) << shown.out << shown.err;
  auto mounted = [&] {
    auto answer = app_->eval("return !!document.querySelector('.terminal .xterm-rows');");
    return answer && answer->value("ok", false);
  };
  for (int i = 0; i < 300 && !mounted(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(mounted()) << "no xterm.js terminal on the stage";

  // The program: lines scrolled, inserted and deleted and tab moves 2^31 − 1 times each, then a character and its
  // repeat as many times; all of it what one printf writes.
  auto sent = q7({"run", "terminal.send", "id=" + id,
                  "text=clear; printf '\\033[2147483647S\\033[2147483647L\\033[2147483647M\\033[2147483647T"
                  "\\033[2147483647Iz\\033[2147483647b'; echo; echo flood-$((40+2))\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;

  // Unclamped, one such count holds the page for minutes; a busy machine may delay an answer by a second or two.
  EXPECT_NE(wait_answering("flood-42").find(std::string(200, 'z')), std::string::npos) << "the repeat fills the screen";

  // A flood of repeats that each fit the screen: 6000 of them, over eleven million cells in all.
  sent = q7({"run", "terminal.send", "id=" + id,
             "text=clear; printf 'y\\033[1919b%.0s' $(seq 6000); echo; echo flood-$((50+1))\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  wait_answering("flood-51");
  EXPECT_TRUE(answers());
}

// A letter under 200,000 combining marks printed while the terminal is not shown, then 20,000 and 200,000 while
// it is: the view that opens later and the view that shows them go on answering, each with the letter and a handful
// of its marks (the core keeps four a character), where every mark cost the page a time growing with their count.
// 25,000 colour settings reach the view as its theme (applied once a frame: terminal_colour_bench has their cost
// beside text's), which ends with the colours the program set last; a query is answered from them.
TEST_F(TerminalFloodE2E, AFloodOfColourSettingsEndsInTheLastColoursAndAQueryIsAnsweredFromThem) {
  auto created = q7({"run", "terminal.create"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  auto id = json::parse(created.out, nullptr, false).value("id", std::string());
  ASSERT_FALSE(id.empty()) << created.out;
  ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
  auto sent = q7({"run", "terminal.send", "id=" + id,
                  "text=python3 -c \"import os; os.write(1, ''.join('\\033]4;%d;rgb:%02x/00/00\\007\\033]11;rgb:00/"
                  "%02x/00\\007' % (i % 256, i % 256, i % 256) for i in range(12500)).encode())\"; echo "
                  "colours-$((40+2))\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  // The last of them: palette entry 211 and the background, both 12,499 % 256.
  wait_answering("colours-42", 2s);
  const std::string theme = "document.querySelector('.terminal').q7Term.options.theme";
  ASSERT_TRUE(test::poll_until(
      [&] { return app_->eval("return " + theme + ".background === '#00d300';")->value("ok", false); }, 10s))
      << app_->eval("return " + theme + ";")->dump();
  EXPECT_EQ(app_->eval("return " + theme + ".extendedAnsi[211 - 16];")->value("ok", json()), json("#d30000"));
  // A query is answered with the colour set.
  sent = q7({"run", "terminal.send", "id=" + id,
             "text=printf '\\033]4;1;rgb:12/34/56\\007'; stty raw -echo; printf '\\033]4;1;?\\007';"
             " dd bs=1 count=25 2>/dev/null | tr -d '\\033\\007'; stty sane; echo\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  EXPECT_NE(wait_answering("1212/3434/5656").find("1212/3434/5656"), std::string::npos);
}

TEST_F(TerminalFloodE2E, ALetterUnderTensOfThousandsOfMarksLeavesThePageAnswering) {
  auto created = q7({"run", "terminal.create"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  auto id = json::parse(created.out, nullptr, false).value("id", std::string());
  ASSERT_FALSE(id.empty()) << created.out;
  // The line, then a marker of its own (round `round`) that the typed line does not hold.
  auto marks = [&](int count, int round) {
    const std::string n = std::to_string(count);
    auto sent = q7({"run", "terminal.send", "id=" + id,
                    "text=python3 -c \"import os; os.write(1, ('x' + chr(0x301) * " + n +
                        " + chr(10)).encode())\"; echo marks-" + n + "-$((" + std::to_string(round) + "+0))\n"});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    return "marks-" + n + "-" + std::to_string(round);
  };
  auto cursor = q7({"run", "terminal.read", "id=" + id, "lines=1"});
  const auto since = json::parse(cursor.out, nullptr, false).value("cursor", json());
  ASSERT_TRUE(since.is_number()) << cursor.out << cursor.err;
  const std::string hidden = marks(200'000, 1);
  // The hidden terminal takes the whole line in before the marker: a busy machine may take minutes over it, longer
  // than one run of the client is given, so the wait is asked again, each time from the same place.
  json wait_answer = json::object();
  for (int i = 0; i < 6 && !wait_answer.value("matched", false); ++i) {
    auto waited =
        q7({"run", "terminal.wait", "id=" + id, "pattern=^" + hidden, "since=" + since.dump(), "timeoutMs=45000"});
    wait_answer = json::parse(waited.out, nullptr, false);
    ASSERT_TRUE(wait_answer.is_object()) << waited.out << waited.err;
  }
  ASSERT_EQ(wait_answer.value("matched", false), true) << wait_answer.dump();

  ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
  auto mounted = [&] {
    auto answer = app_->eval("return !!document.querySelector('.terminal .xterm-rows');");
    return answer && answer->value("ok", false);
  };
  for (int i = 0; i < 300 && !mounted(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(mounted()) << "no xterm.js terminal on the stage";
  const std::string four = "x\xCC\x81\xCC\x81\xCC\x81\xCC\x81";
  // Each mark cost the page a time growing with their count: 20,000 held it for seconds.
  EXPECT_NE(wait_answering(hidden, 1s).find(four), std::string::npos);
  for (auto [count, round] : {std::pair{20'000, 2}, std::pair{200'000, 3}}) {
    const std::string screen = wait_answering(marks(count, round), 1s);
    EXPECT_NE(screen.find(four), std::string::npos);
    EXPECT_EQ(screen.find(four + "\xCC\x81"), std::string::npos) << "at most four marks a character";
  }
  EXPECT_TRUE(answers());
}

/// A row of libvterm's cells as text, as the view reads its rows: combining marks kept, trailing blanks left out.
std::string row_text(int cols, const VTermScreenCell* cells) {
  std::string text;
  for (int c = 0; c < cols; ++c) {
    if (cells[c].chars[0] == 0) {
      text += ' ';
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cells[c].chars[i] != 0; ++i) {
      append_utf8(text, cells[c].chars[i]);
    }
    c += cells[c].width - 1;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

/// Scrollback then screen of a libvterm terminal of `rows` × `cols` fed `bytes`, a line of text per row.
std::vector<std::string> reference_lines(int rows, int cols, const std::string& bytes) {
  struct Kept {
    std::vector<std::string> lines;
  } kept;
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  static const VTermScreenCallbacks callbacks = {
      .sb_pushline = [](int width, const VTermScreenCell* cells, void* user) {
        static_cast<Kept*>(user)->lines.push_back(row_text(width, cells));
        return 1;
      }};
  vterm_screen_set_callbacks(screen, &callbacks, &kept);
  vterm_screen_reset(screen, 1);
  // In reads' sizes (libvterm does not take megabytes in one write), each ending on a whole character: it keeps
  // no part of one from a write to the next.
  for (size_t at = 0; at < bytes.size();) {
    size_t end = std::min<size_t>(at + 4096, bytes.size());
    while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    vterm_input_write(vt, bytes.data() + at, end - at);
    at = end;
  }
  std::vector<VTermScreenCell> cells(cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) vterm_screen_get_cell(screen, VTermPos{r, c}, &cells[c]);
    kept.lines.push_back(row_text(cols, cells.data()));
  }
  vterm_free(vt);
  return kept.lines;
}

TEST_F(TerminalFloodE2E, AfterAFloodTheScrollbackEndsAsAReferenceTerminalsDoes) {
  auto created = q7({"run", "terminal.create"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  auto id = json::parse(created.out, nullptr, false).value("id", std::string());
  ASSERT_FALSE(id.empty()) << created.out;
  ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
  auto size = [&] {
    auto answer = app_->eval(
        "const t = document.querySelector('.terminal'); return t && t.q7Lines ? "
        "[Number(t.dataset.rows), Number(t.dataset.cols)] : null;");
    return answer ? answer->value("ok", json()) : json();
  };
  for (int i = 0; i < 300 && !size().is_array(); ++i) std::this_thread::sleep_for(100ms);
  const json rows_cols = size();
  ASSERT_TRUE(rows_cols.is_array()) << "no xterm.js terminal on the stage";

  // Far more lines than the page parses at the pace they come, in blocks of a thousand: coloured lines with a
  // combining mark, every 97th one a hyperlink, then plain lines, as a build's log writes them.
  constexpr int kLines = 300'000;
  auto sent = q7({"run", "terminal.send", "id=" + id,
                  "text=clear; awk 'BEGIN { for (i = 1; i <= " + std::to_string(kLines) +
                      "; ++i) { if (int(i / 1000) % 2 == 1) { printf \"plain line %d\\n\", i; continue } "
                      "if (i % 97 == 0) printf \"\\033]8;;https://example.com/%d\\033\\\\\", i; "
                      "printf \"\\033[3%dmline %d e\\314\\201\\033[0m\", i % 8, i; "
                      "if (i % 97 == 0) printf \"\\033]8;;\\007\"; printf \"\\n\" } }'; "
                      "echo flood-$((60+3))\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  constexpr size_t kCompared = 10'000;
  // Every line of the flood starts in the first column with the default pen and no link open, so the reference's
  // last lines come from the flood's last lines alone: it is given twice the lines compared (all 300,000 took it
  // half a minute of a busy machine).
  std::string bytes;
  for (int i = kLines - 2 * static_cast<int>(kCompared) + 1; i <= kLines; ++i) {
    if (i / 1000 % 2 == 1) {
      bytes += "plain line " + std::to_string(i) + "\r\n";
      continue;
    }
    if (i % 97 == 0) bytes += "\x1b]8;;https://example.com/" + std::to_string(i) + "\x1b\\";
    bytes += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " e\xCC\x81\x1b[0m";
    if (i % 97 == 0) bytes += "\x1b]8;;\x07";
    bytes += "\r\n";
  }
  bytes += "flood-63\r\n";
  auto last_lines = [&](const std::vector<std::string>& lines) {
    auto end = std::find(lines.begin(), lines.end(), "flood-63");
    if (end == lines.end() || static_cast<size_t>(end - lines.begin()) < kCompared) return std::vector<std::string>();
    return std::vector<std::string>(end - kCompared, end);
  };
  const auto expected = last_lines(reference_lines(rows_cols[0].get<int>(), rows_cols[1].get<int>(), bytes));
  ASSERT_EQ(expected.size(), kCompared);
  ASSERT_EQ(expected.back(), "line " + std::to_string(kLines) + " e\xCC\x81");

  // The view's own lines once the flood's end has reached them (the scrollback comes once it slows). Until then
  // only the view's last lines are looked at: reading all of its lines took the page, busy with the flood, most of
  // a second each time.
  const std::string end_shown =
      "const b = document.querySelector('.terminal').q7Term.buffer.active; "
      "for (let i = b.length - 1; i >= Math.max(0, b.length - 100); --i) "
      "  if (b.getLine(i)?.translateToString(true) === 'flood-63') return true; "
      "return false;";
  std::vector<std::string> shown;
  const auto started = Clock::now();
  while (Clock::now() - started < 300s) {
    auto ended = app_->eval(end_shown);
    ASSERT_TRUE(ended && ended->contains("ok")) << "no answer from the page";
    if ((*ended)["ok"] == true) {
      auto answer = app_->eval("return document.querySelector('.terminal').q7Lines();");
      ASSERT_TRUE(answer && answer->contains("ok")) << "no answer from the page";
      shown = last_lines((*answer)["ok"].get<std::vector<std::string>>());
      if (shown == expected) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(shown.size(), kCompared) << "the view never showed the flood's end after 10,000 lines";
  std::vector<size_t> differing;
  for (size_t i = 0; i < kCompared; ++i) {
    if (shown[i] != expected[i]) differing.push_back(i);
  }
  ASSERT_TRUE(differing.empty()) << differing.size() << " of the last 10,000 lines differ, the first "
                                 << differing.front() << ": \"" << shown[differing.front()] << "\" where \""
                                 << expected[differing.front()] << "\" is expected";
}

// Output that scrolls a terminal nobody shows, then a full-screen program: the view that opens meanwhile shows the
// program's screen, and once the program leaves it the main screen and its scrollback are all there. First with the
// Terminals view closed, then in a tab behind another one.
TEST_F(TerminalFloodE2E, AMainScreenLeftForTheAlternateOneBeforeTheViewOpensIsWholeAfter) {
  // The full-screen program's own output, drawn over seconds the first time (as `top` draws): more than the page
  // keeps of a terminal without a view.
  const std::string slowly =
      "for i in $(seq 3000); do printf 'frame %0100d\\r' $i; [ $((i % 100)) = 0 ] && sleep 0.1; done";
  for (const auto& [count, alt_output] : {std::pair{5'000, slowly}, std::pair{200'000, std::string("seq 10")}}) {
    SCOPED_TRACE(count);
    auto created = q7({"run", "terminal.create"});
    ASSERT_EQ(created.code, 0) << created.out << created.err;
    auto id = json::parse(created.out, nullptr, false).value("id", std::string());
    ASSERT_FALSE(id.empty()) << created.out;
    // The size its program is told ("rows cols").
    auto asked = q7({"run", "terminal.send", "id=" + id, "text=echo size-$(stty size | tr ' ' x)\n"});
    ASSERT_EQ(asked.code, 0) << asked.out << asked.err;
    auto told =
        q7({"run", "terminal.wait", "id=" + id, "since=" + json::parse(asked.out, nullptr, false)["cursor"].dump(),
            "pattern=^size-[0-9]+x[0-9]+", "timeoutMs=30000"});
    std::smatch size;
    const std::string told_text = json::parse(told.out, nullptr, false).value("text", std::string());
    ASSERT_TRUE(std::regex_search(told_text, size, std::regex("size-([0-9]+)x([0-9]+)"))) << told.out << told.err;
    const std::string n = std::to_string(count);
    auto sent =
        q7({"run", "terminal.send", "id=" + id,
            "text=seq 1 " + n + "; printf '\\033[?1049h'; " + alt_output + "; printf '\\033[H\\033[2Jalt-%s\\n' " + n +
                "; read x; printf '\\033[?1049l'; echo back-" + n + "-$((1+1))\n"});
    ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
    const std::string since = "since=" + json::parse(sent.out, nullptr, false)["cursor"].dump();
    auto waited = q7({"run", "terminal.wait", "id=" + id, since, "pattern=^alt-" + n, "timeoutMs=60000"});
    const json matched = json::parse(waited.out, nullptr, false);
    ASSERT_TRUE(matched.is_object() && matched.value("matched", false)) << waited.out << waited.err;

    if (count == 5'000) {
      ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
    } else {
      // The view behind the other tab, never fitted, has the size its program was told: a catch-up after the view
      // fell behind the flood writes the screen for that size (of other rows, the view would keep lines twice).
      auto hidden = app_->eval("const t = document.querySelector('.terminal[data-id=\"" + id +
                               "\"]'); return t ? `${t.dataset.rows}x${t.dataset.cols}` : null;");
      ASSERT_TRUE(hidden.has_value());
      EXPECT_EQ(hidden->value("ok", json()), json(size[1].str() + "x" + size[2].str()));
      auto picked = app_->eval("const close = document.querySelector('.term-tabs button[aria-label=\"Close " + id +
                               "\"]'); if (!close) return false; close.parentNode.querySelector('.link').click(); "
                               "return true;");
      ASSERT_TRUE(picked && picked->value("ok", false)) << "no tab for " << id;
    }
    auto lines = [&] {
      auto answer = app_->eval(
          "const t = [...document.querySelectorAll('.terminal')].find((t) => t.offsetParent && t.q7Lines); "
          "return t ? t.q7Lines() : null;");
      return answer ? answer->value("ok", json()) : json();
    };
    auto wait_for = [&](const std::string& line) {
      json shown;
      for (int i = 0; i < 600; ++i) {
        shown = lines();
        // Each row's text against `line` (a JSON value compared with a string trips a g++ 12 array-bounds false alarm).
        auto is_line = [&](const json& row) { return row.is_string() && row.get_ref<const std::string&>() == line; };
        if (shown.is_array() && std::any_of(shown.begin(), shown.end(), is_line)) return shown;
        std::this_thread::sleep_for(100ms);
      }
      ADD_FAILURE() << "the view never showed " << line << ": " << shown.dump().substr(0, 2'000);
      return shown;
    };
    const json alternate = wait_for("alt-" + n);
    EXPECT_EQ(std::find(alternate.begin(), alternate.end(), n), alternate.end())
        << "the alternate screen holds none of seq's lines";

    ASSERT_EQ(q7({"run", "terminal.send", "id=" + id, "text=\n"}).code, 0);
    const std::string back = "back-" + n + "-2";
    const json main = wait_for(back);
    // The scrollback's last lines, up to the view's 10,000, then seq's end, then the typed line and what it echoed.
    auto last = std::find(main.begin(), main.end(), n);
    ASSERT_NE(last, main.end()) << "the main screen lost seq's last line: " << main.dump().substr(0, 2'000);
    const int kept = std::min(count, 5'000);
    ASSERT_GE(last - main.begin(), kept - 1);
    for (int k = 0; k < kept; ++k) {
      ASSERT_EQ(*(last - k), std::to_string(count - k)) << "line " << count - k << " of seq";
    }
  }
  EXPECT_TRUE(answers());
}

// A view made at its program's size behind another terminal's tab, its scrollback full, then picked and fitted
// to a taller pane: it adds blank rows below its screen, as the core's copy of the screen does, and takes no lines
// back from its scrollback, which the core's next catch-up after a flood would write over.
TEST_F(TerminalFloodE2E, AViewMadeTallerAddsRowsBelowAsTheCoreDoes) {
  auto create = [&] {
    auto created = q7({"run", "terminal.create"});
    EXPECT_EQ(created.code, 0) << created.out << created.err;
    return json::parse(created.out, nullptr, false).value("id", std::string());
  };
  const std::string other = create();
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  auto sent = q7({"run", "terminal.send", "id=" + id, "text=seq 1 3000\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  auto waited =
      q7({"run", "terminal.wait", "id=" + id, "since=" + json::parse(sent.out, nullptr, false)["cursor"].dump(),
          "pattern=^3000$", "timeoutMs=30000"});
  ASSERT_EQ(json::parse(waited.out, nullptr, false).value("matched", false), true) << waited.out << waited.err;
  auto view = [&](const std::string& what) {
    auto answer = app_->eval("const t = document.querySelector('.terminal[data-id=\"" + id + "\"]'); return t ? " +
                             what + " : null;");
    return answer ? answer->value("ok", json()) : json();
  };
  // Its view has all of seq's lines before it is shown.
  const std::string has_end = "t.q7Lines().includes('3000')";
  for (int i = 0; i < 300 && view(has_end) != true; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(view(has_end), true) << "the hidden view never had seq's lines";
  ASSERT_EQ(view("Number(t.dataset.rows)"), 32);
  const std::string place = "[t.q7Term.buffer.active.cursorY, t.q7Term.buffer.active.baseY]";
  const json before = view(place);
  auto picked = app_->eval("const close = document.querySelector('.term-tabs button[aria-label=\"Close " + id +
                           "\"]'); if (!close) return false; close.parentNode.querySelector('.link').click(); "
                           "return true;");
  ASSERT_TRUE(picked && picked->value("ok", false)) << "no tab for " << id;
  for (int i = 0; i < 300 && view("Number(t.dataset.rows)") == 32; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(view("Number(t.dataset.rows)").get<int>(), 32) << "the pane is not taller than the program's screen";
  // The cursor's row and the scrollback's length (each line the screen took back would take one from it).
  EXPECT_EQ(view(place), before) << "the screen took lines back from the scrollback";
  EXPECT_TRUE(answers());
}

// An agent reads a flood the shown view falls behind, with a marker in its middle: `terminal.wait` finds the
// marker, and the last MiB of `terminal.read` up to the flood's end is libvterm's text of the same bytes.
TEST_F(TerminalFloodE2E, AnAgentReadsAFloodAsAReferenceTerminalHasIt) {
  auto created = q7({"run", "terminal.create"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  auto id = json::parse(created.out, nullptr, false).value("id", std::string());
  ASSERT_FALSE(id.empty()) << created.out;
  ASSERT_EQ(q7({"run", "stage.open", "app=terminal"}).code, 0);
  json rows_cols;
  for (int i = 0; i < 300 && !rows_cols.is_array(); ++i) {
    auto answer = app_->eval(
        "const t = document.querySelector('.terminal'); return t && t.q7Lines ? "
        "[Number(t.dataset.rows), Number(t.dataset.cols)] : null;");
    rows_cols = answer ? answer->value("ok", json()) : json();
    if (!rows_cols.is_array()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(rows_cols.is_array()) << "no xterm.js terminal on the stage";

  auto sent = q7({"run", "terminal.send", "id=" + id, "text=seq 1 150000; echo MA\"\"RK; seq 1 60000; echo EN\"\"D\n"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const std::string since = "since=" + json::parse(sent.out, nullptr, false)["cursor"].dump();
  auto waited = [&](const std::string& pattern) {
    auto ran = q7({"run", "terminal.wait", "id=" + id, since, "pattern=" + pattern, "timeoutMs=60000"});
    return json::parse(ran.out, nullptr, false).value("matched", false);
  };
  EXPECT_TRUE(waited("^MARK$"));
  ASSERT_TRUE(waited("^END$"));
  auto read = q7({"run", "terminal.read", "id=" + id, since});
  const std::string text = json::parse(read.out, nullptr, false).value("text", "");

  std::string bytes;
  for (int i = 1; i <= 150'000; ++i) bytes += std::to_string(i) + "\r\n";
  bytes += "MARK\r\n";
  for (int i = 1; i <= 60'000; ++i) bytes += std::to_string(i) + "\r\n";
  bytes += "END\r\n";
  std::string reference;
  for (const auto& line : reference_lines(rows_cols[0].get<int>(), rows_cols[1].get<int>(), bytes)) {
    reference += line + "\n";
    if (line == "END") break;
  }
  constexpr size_t kLast = 1 << 20;
  ASSERT_GE(reference.size(), kLast);
  const size_t end = text.rfind("\nEND\n");
  ASSERT_TRUE(end != std::string::npos && end + 5 >= kLast) << text.size() << " bytes read";
  EXPECT_TRUE(text.substr(end + 5 - kLast, kLast) == reference.substr(reference.size() - kLast))
      << "the read differs from libvterm's text of the same bytes";
}

}  // namespace
}  // namespace q7
