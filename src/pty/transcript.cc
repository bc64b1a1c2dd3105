/*
 * Turns a terminal's byte stream into plain text with newlines, which callers read back by cursor,
 * by trailing lines or by run. Each feed passes bytes through a state machine that appends text to
 * `kept_`, swallows escape sequences and turns run marks into records, then trims old text from
 * the front. Cursors count from the start of the whole transcript, so position p sits at `kept_[p
 * - dropped_]`, and trimming must raise `dropped_` by exactly the bytes erased. Incremental
 * readers leave holds that delay the trimming of text they have yet to read.
 */
#include "pty/transcript.h"

#include <algorithm>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace q7::pty {
namespace {

constexpr char kTranscriptEsc = '\x1b';
constexpr char kTranscriptBel = '\x07';
constexpr std::string_view kRunPrefix = "777;q7-run;";
// The prefix takes 11 of these bytes, which leaves 85 for the nonce, the semicolon and the status.
constexpr size_t kMostMarkBody = 96;
constexpr size_t kMostRuns = 8;
// Old text is dropped once this much more than `kKept` has come, so that a flood costs one move a kept length.
constexpr size_t kDropSlack = 256 * 1024;

bool ends_text(unsigned char c) { return c < 0x20 && c != '\t'; }

/// Where the run of text without C0 controls (a tab aside) from `pos` ends.
size_t text_run_end(std::string_view text, size_t pos) {
#if defined(__SSE2__)
  // Signed bytes: those past ASCII are negative, and text.
  const __m128i space = _mm_set1_epi8(0x20), none = _mm_set1_epi8(-1), tab = _mm_set1_epi8('\t');
  while (pos + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i control = _mm_and_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpgt_epi8(bytes, none));
    // Bit n stands for byte n, so the lowest set bit is the first control: "ab\n" at the front
    // sets bit 2 and the run ends at `pos + 2`.
    const int mask = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, tab), control));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < text.size() && !ends_text(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// UTF-8 continuation bytes have the form 10xxxxxx; a cut in front of one would split a character.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// `at` moved forward to the start of a character of `text`.
size_t character_start(std::string_view text, size_t at) {
  while (at < text.size() && continues_character(text[at])) ++at;
  return at;
}

}  // namespace

// Parser state lives in members, so an escape sequence or a CR LF pair may be split between two
// feeds.
void Transcript::feed(std::string_view text) {
  // This index stays valid through the loop because trimming waits until after it.
  const size_t feed_start = kept_.size();
  for (size_t at = 0; at < text.size();) {
    if (state_ != State::kText) {
      at = feed_escape(text, at);
      continue;
    }
    const size_t run_end = text_run_end(text, at);
    if (run_end > at) {
      if (last_cr_) {
        // A lone carriage return rewrites the line: readers get a fresh one. At the start of a line (a prompt's
        // sequences after a command's output) it moves nothing.
        if (line_has_text_) kept_ += '\n';
        last_cr_ = false;
      }
      kept_.append(text.substr(at, run_end - at));
      line_has_text_ = true;
      at = run_end;
      continue;
    }
    const char c = text[at++];
    if (c == kTranscriptEsc) {
      state_ = State::kEscape;
    } else if (c == '\r') {
      // Only noted here, as the next byte decides: "a\r\n" gives one newline, while "50%\r60%" is
      // kept as "50%\n60%".
      last_cr_ = true;
    } else if (c == '\n') {
      kept_ += '\n';
      last_cr_ = false;
      line_has_text_ = false;
    } else if (c == '\b' && !last_cr_ && line_has_text_) {
      backspace(feed_start);
    }
  }
  drop_old_text();
}

// Consumes at least one byte and returns where to go on, so the loop in `feed` always advances.
size_t Transcript::feed_escape(std::string_view text, size_t at) {
  const char c = text[at++];
  switch (state_) {
    case State::kEscape:
      if (c == '[') {
        state_ = State::kCsi;
      } else if (c == ']' || c == 'P' || c == '_' || c == '^') {
        state_ = State::kString;
        string_body_.clear();
        // Of the string kinds only an OSC can carry a run mark; the others are skipped without
        // being stored.
        string_kept_ = c == ']';
      } else if (c >= 0x20 && c <= 0x2F) {
        // Intermediates delay the final byte: in ESC ( B the "(" leads here and "B" ends the
        // sequence.
        state_ = State::kEscapeIntermediate;
      } else {
        state_ = State::kText;
      }
      break;
    case State::kEscapeIntermediate:
      if (c >= 0x30) state_ = State::kText;
      break;
    case State::kCsi:
      if (c >= 0x40 && c <= 0x7E) state_ = State::kText;
      break;
    case State::kString: {
      // A string's body goes by in one step up to its end; only the start of an OSC is kept.
      size_t end = at - 1;
      while (end < text.size() && text[end] != kTranscriptBel && text[end] != kTranscriptEsc) ++end;
      if (string_kept_) {
        const std::string_view piece = text.substr(at - 1, end - (at - 1));
        // An overlong body is given up for good, so an endless string cannot grow memory, yet its
        // end is still looked for.
        if (string_body_.size() + piece.size() > kMostMarkBody) {
          string_kept_ = false;
        } else {
          string_body_.append(piece);
        }
      }
      if (end == text.size()) return end;
      if (text[end] == kTranscriptBel) {
        finish_string();
        state_ = State::kText;
      } else {
        state_ = State::kStringEscape;
      }
      return end + 1;
    }
    case State::kStringEscape:
      if (c == '\\') {
        finish_string();
        state_ = State::kText;
      } else {
        state_ = State::kString;
      }
      break;
    case State::kText:
      break;
  }
  return at;
}

void Transcript::backspace(size_t feed_start) {
  // Only text of this feed is taken back: a cursor handed out before it stays where it was.
  if (kept_.size() <= feed_start) return;
  // Steps back over continuation bytes so that a multibyte character goes as a whole.
  size_t at = kept_.size() - 1;
  while (at > feed_start && continues_character(kept_[at])) --at;
  kept_.resize(at);
}

void Transcript::finish_string() {
  if (string_kept_ && string_body_.starts_with(kRunPrefix)) note_run_mark(string_body_);
  string_body_.clear();
  string_kept_ = false;
}

// A body of "n1" after the prefix starts run n1, and "n1;0" ends it with status 0. Text is
// appended in stream order, so `end()` is the mark's own place in the output.
void Transcript::note_run_mark(std::string_view body) {
  body.remove_prefix(kRunPrefix.size());
  const size_t semicolon = body.find(';');
  const std::string_view nonce = body.substr(0, semicolon);
  if (nonce.empty()) return;
  RunRecord& record = run_record(nonce);
  // The first end mark settles a run; later marks with the same nonce change nothing.
  if (record.run.ended) return;
  if (semicolon == std::string_view::npos) {
    // A repeated start mark must not move the start, or earlier output would be lost.
    if (!record.start) record.start = end();
    return;
  }
  const std::string_view digits = body.substr(semicolon + 1);
  std::optional<int32_t> status;
  int32_t value = 0;
  auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest has to be a number: "n1;" and "n1;1x" both end the run without a status.
  if (error == std::errc() && rest == digits.data() + digits.size() && !digits.empty()) status = value;
  // The output is copied now, so later trimming cannot shorten a finished run. This replaces the
  // whole `run`, hence the end flag and status are set after it.
  record.run = run_so_far(record.start);
  record.run.ended = true;
  record.run.status = status;
}

Transcript::RunRecord& Transcript::run_record(std::string_view nonce) {
  for (auto& record : runs_) {
    if (record.nonce == nonce) return record;
  }
  // The record added first makes room, whether or not its run has ended.
  if (runs_.size() == kMostRuns) runs_.pop_front();
  runs_.push_back(RunRecord{std::string(nonce), std::nullopt, {}});
  return runs_.back();
}

// Without a start the output begins at the oldest kept byte. `truncated` adds up the bytes lost to
// trimming, to the cap and to the partial first line.
Transcript::Run Transcript::run_so_far(std::optional<uint64_t> start) const {
  Run run;
  uint64_t from = start.value_or(dropped_);
  if (from < dropped_) {
    run.truncated = dropped_ - from;
    from = dropped_;
  }
  std::string_view output = std::string_view(kept_).substr(static_cast<size_t>(from - dropped_));
  if (output.size() > kRunOutputCap) {
    run.truncated += output.size() - kRunOutputCap;
    output.remove_prefix(output.size() - kRunOutputCap);
  }
  if (run.truncated > 0) {
    // What is left starts with a whole line.
    const size_t line_end = output.find('\n');
    // With no newline left, dropping a partial line would drop everything, so only a split
    // character is skipped.
    const size_t skip = line_end == std::string_view::npos ? character_start(output, 0) : line_end + 1;
    run.truncated += skip;
    output.remove_prefix(skip);
  }
  run.output = std::string(output);
  return run;
}

void Transcript::drop_old_text() {
  if (kept_.size() <= kKept + kDropSlack) return;
  // From the oldest place a reader holds, within the most held; else the last kKept bytes.
  uint64_t keep_from = end() - kKept;
  if (!holds_.empty()) {
    const auto now = Clock::now();
    // Expired holds go first, so a reader that stopped calling no longer keeps text back.
    std::erase_if(holds_, [&](const Hold& hold) { return hold.until < now; });
    for (const auto& hold : holds_) keep_from = std::min(keep_from, hold.cursor);
    // However far behind a reader is, its hold cannot keep more than `kHeldMost` bytes.
    keep_from = std::max(keep_from, end() > kHeldMost ? end() - kHeldMost : 0);
  }
  // Checked again because a hold may leave little to drop, and each erase moves all the text that
  // remains.
  if (keep_from <= dropped_ || keep_from - dropped_ <= kDropSlack) return;
  const size_t cut = character_start(kept_, static_cast<size_t>(keep_from - dropped_));
  if (cut == 0) return;
  // Must be read before the erase: it tells `read_start` whether the remaining text opens on a
  // whole line.
  dropped_whole_lines_ = kept_[cut - 1] == '\n';
  kept_.erase(0, cut);
  dropped_ += cut;
}

// Returns an index into `kept_` and the count of bytes the reader missed. With `dropped_` 1000,
// cursor 900 and kept text "lf\nnext" cut mid-line, it gives index 3 and 103 missed.
std::pair<size_t, uint64_t> Transcript::read_start(uint64_t cursor, size_t oldest) const {
  if (cursor >= end()) return {kept_.size(), 0};
  if (cursor >= dropped_ + oldest) return {character_start(kept_, static_cast<size_t>(cursor - dropped_)), 0};
  // Older than the text kept: from the first whole line of what is left, with what was left out counted.
  size_t from = oldest;
  if (from > 0 ? kept_[from - 1] != '\n' : !dropped_whole_lines_) {
    const size_t line_end = kept_.find('\n', from);
    from = line_end == std::string::npos ? character_start(kept_, from) : line_end + 1;
  }
  return {from, dropped_ + from - cursor};
}

Transcript::Read Transcript::since(uint64_t cursor) const {
  // Holds can make `kept_` larger than usual; this bounds the reply all the same.
  const uint64_t oldest = std::max<uint64_t>(dropped_, end() > kKept + kDropSlack ? end() - kKept - kDropSlack : 0);
  const auto [from, left_out] = read_start(cursor, static_cast<size_t>(oldest - dropped_));
  return Read{kept_.substr(from), end(), left_out};
}

Transcript::Read Transcript::read_on(uint64_t reader, uint64_t cursor, Clock::time_point now) {
  const auto [from, left_out] = read_start(cursor, 0);
  // A character straddling the limit is left whole for the next read.
  size_t to = std::min(kept_.size(), from + kReadOnMost);
  while (to < kept_.size() && continues_character(kept_[to])) --to;
  const uint64_t next = dropped_ + to;
  // A reader has one hold at most, renewed by each call and placed at the cursor it will come back
  // with.
  std::erase_if(holds_, [&](const Hold& hold) { return hold.reader == reader || hold.until < now; });
  holds_.push_back(Hold{reader, next, now + kHoldFor});
  return Read{kept_.substr(from, to - from), next, left_out};
}

// Zero lines means everything. For "a\nb\nc\n" and 2, the search finds the newlines at 3 and 1 and
// returns "b\nc\n".
std::string Transcript::tail(size_t lines) const {
  if (lines == 0) return kept_;
  size_t at = kept_.size();
  // The final newline closes the last line and must not count as a line of its own.
  if (at > 0 && kept_.back() == '\n') --at;
  for (size_t n = 0; n < lines; ++n) {
    // Also keeps `at - 1` below from wrapping around.
    if (at == 0) return kept_;
    const size_t found = kept_.rfind('\n', at - 1);
    if (found == std::string::npos) return kept_;
    at = found;
  }
  return kept_.substr(at + 1);
}

std::optional<Transcript::Run> Transcript::run(std::string_view nonce, bool with_output) const {
  for (const auto& record : runs_) {
    if (record.nonce != nonce) continue;
    if (!with_output) return Run{record.run.ended, record.run.status, {}, 0};
    // An ended run returns its stored copy; one still going is cut afresh from the current text.
    return record.run.ended ? record.run : run_so_far(record.start);
  }
  return std::nullopt;
}

}  // namespace q7::pty
