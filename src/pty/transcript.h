// A terminal's output as plain text for agents (`terminal.read`, `terminal.wait`, `terminal.run`): the text of every
// byte the program wrote, in order, whatever a page that fell behind was sent of it.
//
// Escape sequences are left out, line ends become "\n", a lone carriage return (a progress bar redrawing its line)
// starts a fresh line and a backspace takes back the character before it. A cursor counts the bytes of plain text
// written since the terminal started, so it stays valid when old text is dropped; at least the last `kKept` bytes
// are kept, and more while a reader holds its place (a wait that reads on as output comes, so that a flood that
// outruns it between two reads loses none of its text). The marks `terminal.run` has the shell print around its command
// (OSC 777 "q7-run;<nonce>" before it, "q7-run;<nonce>;<status>" after it) are noted where they fall, with the text
// between them.
//
// Not thread-safe: one owner feeds it; `TerminalTranscript` pairs it with a mutex for the session's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::pty {

class Transcript {
 public:
  static constexpr size_t kKept = 1 << 20;
  /// The most kept for readers that hold their place, and how long a place is held after its last read.
  static constexpr size_t kHeldMost = 64 << 20;
  static constexpr std::chrono::seconds kHoldFor{10};
  /// The most one read on from a held place answers; the reader reads on for the rest.
  static constexpr size_t kReadOnMost = 1 << 20;
  using Clock = std::chrono::steady_clock;
  /// The most of one run's output answered: the rest, from its front, is left out.
  static constexpr size_t kRunOutputCap = 1 << 20;

  /// Adds output (valid UTF-8).
  void feed(std::string_view text);

  /// The cursor after everything fed so far.
  uint64_t end() const { return dropped_ + kept_.size(); }
  /// Text read from a cursor: the cursor after it and, when the cursor was older than the text kept, how many bytes
  /// from it were left out (the text then starts at a line's start).
  struct Read {
    std::string text;
    uint64_t next = 0;
    uint64_t dropped = 0;
  };
  /// The text from `cursor` on, of the last `kKept` bytes or so (from the first line start after that when the
  /// cursor is older).
  Read since(uint64_t cursor) const;
  /// For reader `reader`: the text from `cursor` on (from the first line start of the oldest kept when it is
  /// older), at most `kReadOnMost` bytes of it, and the cursor after it. The text from there on stays kept for that
  /// reader until `now` + `kHoldFor`, up to `kHeldMost`.
  Read read_on(uint64_t reader, uint64_t cursor, Clock::time_point now);
  /// The last `lines` lines; everything kept for 0.
  std::string tail(size_t lines) const;

  struct Run {
    bool ended = false;
    std::optional<int32_t> status;  // the end mark's, when it carried a number
    std::string output;             // what came after the start mark (all kept text when none came), up to the end
    uint64_t truncated = 0;         // bytes of that output left out from its front
  };
  /// The run of `nonce`, once one of its marks has come; its output only when asked (a run's end keeps it as it
  /// was at the end mark).
  std::optional<Run> run(std::string_view nonce, bool with_output) const;

 private:
  enum class State : uint8_t { kText, kEscape, kEscapeIntermediate, kCsi, kString, kStringEscape };
  struct RunRecord {
    std::string nonce;
    std::optional<uint64_t> start;
    Run run;
  };

  size_t feed_escape(std::string_view text, size_t at);
  void backspace(size_t feed_start);
  void finish_string();
  void note_run_mark(std::string_view body);
  RunRecord& run_record(std::string_view nonce);
  Run run_so_far(std::optional<uint64_t> start) const;
  void drop_old_text();
  /// Where a read asked from `cursor` starts in `kept_`, at `oldest` (in `kept_`) or later, and the bytes it leaves
  /// out.
  std::pair<size_t, uint64_t> read_start(uint64_t cursor, size_t oldest) const;

  std::string kept_;
  uint64_t dropped_ = 0;             // bytes dropped from the front
  bool dropped_whole_lines_ = true;  // what was dropped ended with a line end
  State state_ = State::kText;
  bool last_cr_ = false;
  bool line_has_text_ = false;
  std::string string_body_;  // the start of the current OSC, while it could be a run mark
  bool string_kept_ = false;
  std::deque<RunRecord> runs_;
  struct Hold {
    uint64_t reader;
    uint64_t cursor;
    Clock::time_point until;
  };
  std::vector<Hold> holds_;
};

/// A session's transcript with the mutex its threads and commands share it under.
struct TerminalTranscript {
  Mutex mutex;
  Transcript transcript Q7_GUARDED_BY(mutex);
};

}  // namespace q7::pty
