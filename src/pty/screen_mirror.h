// A terminal's screen kept in the core, so that a page that falls behind a flood of output can be brought up to
// date with the screen as it now is instead of every byte.
//
// `ScreenMirror` parses the same text the page gets (libvterm's state machine, cells kept here) and keeps the
// lines that scrolled off the top (as many as the page's scrollback holds), knowing which of them came since the
// page last had everything (`mark_seen`). `catch_up` answers the
// text that, written to a terminal that had parsed everything up to the mark, leaves it showing the same
// scrollback lines, screen, cursor, pen and modes as the mirror: the unseen scrollback lines and the screen as
// plain lines with SGR attributes and hyperlinks (OSC 8), then the alternate screen, scroll region, cursor and
// modes. `screen_update`
// answers the screen alone, for a frame while a flood goes on: the page's scrollback stays as at the mark, and
// the next `catch_up` still brings it all.
//
// Not thread-safe: one owner feeds it; `TerminalMirror` pairs it with a mutex for the session's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pty/csi_guard.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

struct VTerm;

namespace q7::pty {

class ScreenMirror {
 public:
  /// Matches the scrollback the terminal view keeps: older unseen lines could not be shown anyway.
  static constexpr size_t kDefaultScrollback = 10'000;
  /// The terminal view is never narrower (it takes a width of one as two), so neither is the mirror, which must
  /// show what the view shows.
  static constexpr uint16_t kFewestColumns = 2;

  ScreenMirror(uint16_t rows, uint16_t cols, size_t scrollback = kDefaultScrollback);
  ~ScreenMirror();
  ScreenMirror(const ScreenMirror&) = delete;
  ScreenMirror& operator=(const ScreenMirror&) = delete;

  /// Parses output (UTF-8).
  void feed(std::string_view text);
  /// Parses output the page gets too, as `feed` then `mark_seen` do.
  void feed_followed(std::string_view text);
  void resize(uint16_t rows, uint16_t cols);
  /// The page has parsed everything fed so far.
  void mark_seen();
  /// The text that brings a page from the mark (and the screen updates since) to now; the mark then moves to now.
  std::string catch_up();
  /// The text that brings a blank terminal (a page that starts anew, or takes the terminal back) to the screen
  /// as it now is, with every line kept in the scrollback, seen or not; the mark then moves to now.
  std::string catch_up_fresh();
  /// The text that makes a page that had the mark (and the screen updates since) show the screen, cursor and
  /// modes as they now are, its scrollback left as it is; the mark stays.
  std::string screen_update();

  /// The unseen scrollback lines, then the rows of the screen shown, as plain text without trailing blanks.
  std::vector<std::string> text_lines() const;
  /// Row and column of the cursor, from 0.
  std::pair<int, int> cursor() const;
  /// Rows and columns of the screen.
  std::pair<int, int> size() const { return {rows_, cols_}; }
  bool alternate_screen() const { return alternate_; }

  struct Pen {
    uint8_t flags = 0;  // kBold, kItalic, ...
    uint8_t underline = 0;
    uint8_t fg_kind = 0, bg_kind = 0;  // 0 default, 1 indexed, 2 RGB
    uint8_t fg[3] = {}, bg[3] = {};    // [0] is the index for an indexed colour
    bool operator==(const Pen&) const = default;
  };
  struct Cell {
    char32_t ch = 0;         // 0 blank; kWideTail for the right half of a wide character
    char32_t marks[4] = {};  // combining marks on the character, 0 for none (the output keeps at most four)
    uint8_t width = 1;
    Pen pen;
    bool wraps = false;  // on a row's last cell: the row's line goes on in the next row (the output wrapped there)
    uint32_t link = 0;   // the hyperlink the cell is part of: 1 + its index in the mirror's links, 0 for none
  };
  using Line = std::vector<Cell>;
  /// A screen's rows, the top first: a scroll of the whole screen moves one row from the top to the bottom.
  using Rows = std::deque<Line>;
  static constexpr char32_t kWideTail = 0xFFFFFFFF;

  // Called from libvterm's callbacks.
  struct Callbacks;

 private:
  Rows& screen() { return alternate_ ? alt_ : primary_; }
  const Rows& screen() const { return alternate_ ? alt_ : primary_; }
  Cell blank_cell() const;  // erased with the pen's background
  void clear(Line& line) const;
  std::string& next_scrollback_text();  // a new newest scrollback line, its text empty
  void recycle_scrollback();            // every kept line's text becomes a spare
  void push_scrollback(Line& line);
  // A full row of plain characters in the default pen; `wraps` when its line goes on in the next row.
  void push_scrollback_text(std::string_view plain, bool wraps = false);
  bool keeps_scrolled_off() const;                // lines that scroll off go to the scrollback
  size_t start_pushing(size_t pushed);            // how many of the `pushed` rows to come need not be kept
  size_t scroll_run_rows(std::string_view rows);  // answers the bytes of `rows` it wrote
  size_t resume_escape(std::string_view text);    // where `text` leaves a sequence cut at the end of the last one
  bool fast_writing_allowed() const;
  void write_run(std::string_view run);
  // Answers the bytes of `text` it wrote; when none, how far on lines are worth looking at again.
  size_t scroll_plain_lines(std::string_view text, size_t& look_again);
  bool at_bottom_of_blank_row() const;
  bool at_bottom_row_start() const;
  // The same for lines of printable characters, colours and erases that each fit on a row (a compiler's
  // diagnostics, a test runner's results).
  size_t scroll_styled_lines(std::string_view text, size_t& look_again);
  void apply_escape(std::string_view sequence);
  void apply_string(std::string_view body);  // an OSC's body, as `8;params;URI`
  void set_link(std::string_view params_and_uri);
  void compact_links();
  // `whole` writes the trailing blanks too, as a row whose line goes on in the next row needs.
  void append_line(std::string& out, const Line& line, bool whole = false) const;
  void to_vterm(std::string_view text);          // every byte libvterm parses goes through here
  void scroll_screen();                          // the whole screen up a row, as output past the bottom row scrolls it
  void note_glyph(int row, int col, int width);  // follows where the output wraps to the next row
  void end_wait_to_wrap(char control);  // after a control that ends the view's wait to wrap, as libvterm's may not
  // The main screen's lines rewrapped at `cols` into `rows` rows, the rows that no longer fit above the cursor
  // pushed to the scrollback; answers where `cursor` goes (`waiting` when it waits to wrap past the last column).
  std::pair<int, int> rewrap_primary(int rows, int cols, std::pair<int, int> cursor, bool waiting);
  void append_link(std::string& out, uint32_t link) const;
  void append_screen_rows(std::string& out, const Rows& rows) const;
  void append_state(std::string& out);  // scroll region, modes, cursor and pen
  // The start of a sequence or string the output left unfinished, for the page to go on with as the mirror does.
  void append_unfinished(std::string& out) const;

  VTerm* vt_;
  CsiArgumentGuard csi_guard_;
  std::string guarded_;      // what the guard hands libvterm when it leaves something out
  std::string vterm_input_;  // what libvterm reads, with room after it
  // The rows a run of plain lines makes, while it is written.
  std::vector<std::string_view> plain_rows_;
  Line styled_row_;  // a row of styled lines that goes to the scrollback, while it is written
  int rows_, cols_;
  size_t scrollback_cap_;
  Rows primary_, alt_;
  bool alternate_ = false;
  bool cursor_visible_ = true;
  Pen pen_;
  // Lines scrolled off the primary screen, the newest last, each as the text that writes it (a few bytes a cell
  // where the cells take dozens: a flood's lines pass through here by the million). A row whose line goes on in
  // the next one is written whole and ends in "\n" (which no written text holds otherwise). The first `seen_` of
  // them the page had at the mark; the others scrolled off since.
  std::deque<std::string> scrollback_;
  size_t seen_ = 0;
  std::vector<std::string> spare_;      // texts to reuse
  bool page_alternate_ = false;         // the screen the page shows: as at the mark or the last screen update
  std::pair<int, int> saved_cursor_{};  // where the main screen's cursor was when the alternate one came
  // libvterm (0.1) does not tell where its output wrapped: the last character written, and where it left the
  // cursor, tell whether the next one at a row's start went on from it.
  int wrap_row_ = -1;                // the row of the last character written, -1 once the cursor moved away
  int wrap_end_ = 0;                 // the column after it
  std::pair<int, int> wrap_cursor_;  // where libvterm left the cursor after it
  bool wrap_scrolled_ = false;       // the screen scrolled since
  // The row of the last character written, when that scroll took it into the scrollback as the newest line: a
  // character at the top row's start that goes on from it makes that line a wrapped one (a screen of one row).
  std::optional<Line> wrap_scrolled_off_;
  bool cursor_waiting_ = false;  // the cursor waited to wrap when the resize began
  bool may_wait_ = false;        // something was written since the last control that ends a wait to wrap

  // Modes libvterm keeps to itself, followed from the escape sequences.
  std::string pending_escape_;   // an escape sequence cut at the end of the last text
  bool in_string_ = false;       // within an OSC, DCS or similar string
  char string_kind_ = 0;         // the string's introducer after the ESC: ']' for an OSC, 'P' for a DCS, ...
  bool keeping_string_ = false;  // the string is an OSC short enough to be kept until it ends, as a link may be
  std::string string_body_;      // what came of it so far, while kept
  int utf8_left_ = 0;            // continuation bytes a character cut at the end of the last text still needs
  std::vector<std::pair<uint16_t, bool>> private_modes_;  // the DEC modes restored after a catch-up
  bool insert_mode_ = false;
  bool graphics_charset_ = false;
  int region_top_ = 0, region_bottom_ = 0;  // 0: the whole screen

  // Hyperlinks: each one's `params;URI` as its OSC 8 carried them, for the cells that name it. Lines that scroll
  // off keep their links in their text, so only the screens' cells and the open link need the table.
  std::vector<std::string> links_;
  size_t compact_links_at_ = 0;  // the table's size that has it rebuilt from the links still in use
  uint32_t link_ = 0;            // the link that characters written now are part of
  bool links_seen_ = false;      // once a link came, a catch-up closes whatever link the page had open
};

/// A session's mirror with the mutex its threads share it under. The mirror is reached through `settled`, which
/// first gives it the size last asked for: a resize comes from the window's thread, which must not wait while the
/// emitter parses a flood (a screen of repeats costs seconds), so a size asked for meanwhile waits for the mirror.
struct TerminalMirror {
  TerminalMirror(uint16_t rows, uint16_t cols) : mirror(rows, cols) {}
  /// Resizes the mirror now when nobody holds it, else leaves the size to its holder's next `settled`.
  void resize(uint16_t rows, uint16_t cols) Q7_EXCLUDES(mutex, size_mutex);
  /// The mirror at the size last asked for.
  ScreenMirror& settled() Q7_REQUIRES(mutex) Q7_EXCLUDES(size_mutex);

  Mutex mutex;

 private:
  ScreenMirror mirror Q7_GUARDED_BY(mutex);
  Mutex size_mutex;
  std::optional<std::pair<uint16_t, uint16_t>> asked_size Q7_GUARDED_BY(size_mutex);  // rows, cols
};

}  // namespace q7::pty
