#include "fs/search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <pcre2.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "fs/gitignore.h"
#include "fs/mapped_file.h"
#include "fs/walk.h"
#include "util/mutex.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// ---- the two matchers ----

// PCRE2's bounds on one search: backtracking steps, and nested backtracking points (the interpreter's, when the
// JIT is not there).
inline constexpr uint32_t kMatchLimit = 5'000'000;
inline constexpr uint32_t kDepthLimit = 1'000'000;

// The starts of a long text one search of a regular expression looks at (then the budget is asked again): at
// first kStretch, then as many as were done, up to 16 times kStretch. A search may first look for a character
// the match needs over the whole rest of the text, so stretches grow; they stop growing at a size one search
// gets through in well under a second whatever the pattern.
inline constexpr size_t kStretch = 256 * 1024;

size_t stretch_after(size_t done) { return std::clamp(done, kStretch, 16 * kStretch); }

// Asked before each match of a line: whether the budget lets the search go on. The clock is read every so often,
// first after some work: most lines are done before it is read at all.
class BudgetCheck {
 public:
  explicit BudgetCheck(const LineBudget& budget) : budget_(budget) {}

  LineEnd operator()(size_t found) {
    if (found >= budget_.max_matches) return LineEnd::kLimit;
    if (budget_.cancel != nullptr && budget_.cancel->load(std::memory_order_relaxed)) return LineEnd::kCancelled;
    if (++steps_ % 64 == 0 && out_of_time()) return LineEnd::kTooCostly;
    return LineEnd::kWhole;
  }
  // The same, reading the clock now (after a stretch of work without a match).
  LineEnd now(size_t found) {
    steps_ = 63;
    return (*this)(found);
  }

 private:
  bool out_of_time() {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) started_ = now;
// g++ 12 takes the start just set for unset once the budget check is inlined: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    return now - *started_ >= budget_.time;
#pragma GCC diagnostic pop
  }

  const LineBudget& budget_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  uint64_t steps_ = 0;
};

// Where `needle` (two bytes or more) first starts in `text` at or after `from`: the starts where its first and its
// last byte both stand, sixteen at a time, each then compared whole. glibc's memmem weighs one place at a time,
// and a search of a common word spent more time in it than in reading the files. Text that gives too many such
// starts in vain ("aba" in a run of "a") goes on with memmem, which never takes more than linear time.
size_t find_in(std::string_view text, size_t from, std::string_view needle) {
  const size_t length = needle.size();
  if (from > text.size() || text.size() - from < length) return std::string_view::npos;
  const size_t starts_end = text.size() - length + 1;  // past the last place the needle could start
  size_t at = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  size_t misses = 0;
  bool in_vain = false;
  for (; at + 16 <= starts_end; at += 16) {
    const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + length - 1));
    auto starts = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last))));
    for (; starts != 0; starts &= starts - 1) {
      const size_t start = at + static_cast<size_t>(__builtin_ctz(starts));
      if (::memcmp(text.data() + start + 1, needle.data() + 1, length - 2) == 0) return start;
      in_vain = ++misses > 64 + (at - from) / 8;
      if (in_vain) break;
    }
    if (in_vain) break;
  }
  if (!in_vain) {
    for (; at < starts_end; ++at) {
      if (text[at] == needle.front() && ::memcmp(text.data() + at, needle.data(), length) == 0) return at;
    }
    return std::string_view::npos;
  }
#endif
  const void* hit = ::memmem(text.data() + at, text.size() - at, needle.data(), length);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

// A plain text matched with letter case: found over the whole file, and within a line.
class LiteralMatcher final : public SearchMatcher {
 public:
  explicit LiteralMatcher(std::string needle) : needle_(std::move(needle)) {}

  LineEnd line_matches(std::string_view line, Ranges& out, const LineBudget& budget) const override {
    BudgetCheck check(budget);
    for (size_t at = find(line, 0); at != std::string_view::npos; at = find(line, at + needle_.size())) {
      if (LineEnd end = check(out.size()); end != LineEnd::kWhole) return end;
      out.emplace_back(at, at + needle_.size());
    }
    return LineEnd::kWhole;
  }

  size_t next_candidate(std::string_view text, size_t from, const std::atomic<bool>*) const override {
    size_t at = find(text, from);
    if (at == std::string_view::npos) return at;
    const void* newline = at == from ? nullptr : ::memrchr(text.data() + from, '\n', at - from);
    return newline == nullptr ? from : static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1;
  }

  std::pair<std::string, size_t> replace_line(std::string_view line, std::string_view replacement) const override {
    std::string out;
    size_t count = 0;
    size_t done = 0;
    for (size_t at = find(line, 0); at != std::string_view::npos; at = find(line, done)) {
      out.append(line.substr(done, at - done)).append(replacement);
      done = at + needle_.size();
      ++count;
    }
    out.append(line.substr(done));
    return {std::move(out), count};
  }

  std::string replacement_of(std::string_view, size_t, size_t, std::string_view replacement) const override {
    return std::string(replacement);
  }

 private:
  size_t find(std::string_view text, size_t from) const {
    if (from > text.size()) return std::string_view::npos;
    if (needle_.size() >= 2) return find_in(text, from, needle_);
    const void* hit = ::memchr(text.data() + from, needle_.front(), text.size() - from);
    return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
  }

  std::string needle_;
};

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// What one thread needs to run a compiled expression: match data for the whole match and a JIT stack that lets
// deep patterns run. Kept per thread and reused for every file that thread searches, as making them costs more
// than most matches do.
struct MatchScratch {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  MatchScratch() {
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    // One search that backtracks this much is given up (a few tens of milliseconds): its line is cut short.
    if (context != nullptr) pcre2_set_match_limit(context, kMatchLimit);
    if (context != nullptr) pcre2_set_depth_limit(context, kDepthLimit);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
  ~MatchScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

MatchScratch& thread_scratch() {
  thread_local MatchScratch scratch;
  return scratch;
}

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), length);
}

// The length of the character at `at` (1 for a byte that starts no well-formed one), to step past an empty match.
size_t char_length(std::string_view text, size_t at) { return std::max<size_t>(1, utf8_sequence_length(text, at)); }

// The start of the line that holds `at`, no earlier than `from` (itself a line's start).
size_t line_start(std::string_view text, size_t from, size_t at) {
  const void* newline = at == from ? nullptr : ::memrchr(text.data() + from, '\n', at - from);
  return newline == nullptr ? from : static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1;
}

// The start of the character around `at` (at most three bytes back: a run of stray continuation bytes is taken
// byte by byte).
size_t stretch_end(std::string_view text, size_t at) {
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
  return at;
}

class PcreMatcher final : public SearchMatcher {
 public:
  PcreMatcher(std::unique_ptr<pcre2_code, CodeFree> code, bool literal_replacement)
      : code_(std::move(code)), literal_replacement_(literal_replacement) {}

  LineEnd line_matches(std::string_view line, Ranges& out, const LineBudget& budget) const override {
    BudgetCheck check(budget);
    return each_match(
        line, thread_scratch().data,
        [&](size_t start, size_t end) {
          if (LineEnd stop = check(out.size()); stop != LineEnd::kWhole) return stop;
          out.emplace_back(start, end);
          return LineEnd::kWhole;
        },
        [&] { return check.now(out.size()); });
  }

  size_t next_candidate(std::string_view text, size_t from, const std::atomic<bool>* cancel) const override {
    // The starts are looked at a stretch at a time, as in a long line, so that a cancel is heard between them.
    for (size_t start = from; start <= text.size();) {
      const size_t stretch = stretch_after(start - from);
      const size_t last_start = text.size() - start > stretch ? stretch_end(text, start + stretch) : PCRE2_UNSET;
      Found found = match(text, start, 0, thread_scratch().data, last_start);
      // One search over the rest cost too much: the line it began in is searched on its own.
      if (found.status == Status::kTooCostly) return line_start(text, from, start);
      if (found.status == Status::kFound) return line_start(text, from, found.start);
      if (last_start == PCRE2_UNSET) return std::string_view::npos;
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::string_view::npos;
      start = last_start + char_length(text, last_start);
    }
    return std::string_view::npos;
  }

  std::pair<std::string, size_t> replace_line(std::string_view line, std::string_view replacement) const override {
    GroupData data(code_.get());
    std::string out;
    size_t count = 0;
    size_t done = 0;
    each_match(
        line, data.get(),
        [&](size_t start, size_t end) {
          out.append(line.substr(done, start > done ? start - done : 0))
              .append(substitute_matched(line, replacement, data.get()));
          done = std::max(done, end);
          ++count;
          return LineEnd::kWhole;
        },
        [] { return LineEnd::kWhole; });
    out.append(line.substr(std::min(done, line.size())));
    return {std::move(out), count};
  }

  std::string replacement_of(std::string_view line, size_t start, size_t end,
                             std::string_view replacement) const override {
    // The match at `start` again: an empty one is the first found there, a longer one the first that is not
    // empty (the one the line's search took after an empty match at the same place).
    GroupData data(code_.get());
    Found found = match(line, start, end > start ? PCRE2_NOTEMPTY_ATSTART : 0, data.get());
    if (found.status != Status::kFound) return {};
    return substitute_matched(line, replacement, data.get());
  }

 private:
  enum class Status { kFound, kNone, kTooCostly };
  struct Found {
    Status status;
    size_t start = 0;
    size_t end = 0;
  };

  // Match data with room for every group, for a replacement that names them.
  class GroupData {
   public:
    explicit GroupData(const pcre2_code* code) : data_(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    GroupData(const GroupData&) = delete;
    GroupData& operator=(const GroupData&) = delete;
    ~GroupData() { pcre2_match_data_free(data_); }
    pcre2_match_data* get() const { return data_; }

   private:
    pcre2_match_data* data_;
  };

  // The first match that starts at `from`..`last_start`.
  Found match(std::string_view text, size_t from, uint32_t options, pcre2_match_data* data,
              size_t last_start = PCRE2_UNSET) const {
    MatchScratch& scratch = thread_scratch();
    pcre2_set_offset_limit(scratch.context, last_start);
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, data,
                         scratch.context);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return {Status::kNone};
    if (rc < 0) return {Status::kTooCostly};  // a match or depth limit, or no memory for the match
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    // A \K in a lookbehind can put the start after the end; such a match counts as empty at its end.
    return {Status::kFound, std::min(vector[0], vector[1]), vector[1]};
  }

  // Calls `take(start, end)` for each match of `line` in order, until it answers other than kWhole (`gap` is
  // asked between stretches of a long line without a match). After an empty match the next may not be empty
  // at the same place, as PCRE2's own global substitution has it; that is asked of one unanchored search (so
  // that the JIT runs it), which costs no more than the gap to the next match, where an anchored retry would
  // leave the JIT and scan the rest of the line each time. A long line's match is looked for among starts in
  // one stretch at a time, so that no single search runs unchecked over all of it.
  template <typename Take, typename Gap>
  LineEnd each_match(std::string_view line, pcre2_match_data* data, Take&& take, Gap&& gap) const {
    size_t from = 0;
    bool after_empty = false;
    while (from <= line.size()) {
      size_t last_start = PCRE2_UNSET;
      const size_t stretch = stretch_after(from);
      if (line.size() - from > stretch) last_start = stretch_end(line, from + stretch);
      Found found = match(line, from, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0, data, last_start);
      if (found.status == Status::kNone && last_start != PCRE2_UNSET) {
        if (LineEnd stop = gap(); stop != LineEnd::kWhole) return stop;
        from = last_start + char_length(line, last_start);
        after_empty = false;
        continue;
      }
      if (found.status == Status::kNone) return LineEnd::kWhole;
      if (found.status == Status::kTooCostly) return LineEnd::kTooCostly;
      if (LineEnd stop = take(found.start, found.end); stop != LineEnd::kWhole) return stop;
      if (found.end > from) {
        from = found.end;
        after_empty = found.start == found.end;
      } else if (!after_empty) {
        after_empty = true;
      } else {
        from += char_length(line, from);  // (a \K match that did not move on)
        after_empty = false;
      }
    }
    return LineEnd::kWhole;
  }

  // The replacement text of the match `data` holds.
  std::string substitute_matched(std::string_view line, std::string_view replacement, pcre2_match_data* data) const {
    MatchScratch& scratch = thread_scratch();
    uint32_t options = PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                       PCRE2_SUBSTITUTE_UNSET_EMPTY;
    if (literal_replacement_) options |= PCRE2_SUBSTITUTE_LITERAL;
    std::string out(replacement.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(code_.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, options, data,
                                scratch.context, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.assign(length, '\0');
        continue;
      }
      if (rc < 0) return {};
      out.resize(length);
      return out;
    }
    return {};
  }

  std::unique_ptr<pcre2_code, CodeFree> code_;
  bool literal_replacement_;
};

// `text` as a pattern that matches it literally.
std::string quoted_pattern(std::string_view text) {
  std::string out = "\\Q";
  for (size_t at = 0; at < text.size(); ++at) {
    if (text.substr(at, 2) == "\\E") {
      out += "\\E\\\\E\\Q";
      ++at;
    } else {
      out += text[at];
    }
  }
  return out + "\\E";
}

// ---- one file's results ----

size_t utf16_units(std::string_view valid_utf8) {
  size_t units = 0;
  for (unsigned char c : valid_utf8) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;  // a character outside the BMP is a surrogate pair
  }
  return units;
}

size_t utf16_units_of(std::string_view bytes) {
  return is_valid_utf8(bytes) ? utf16_units(bytes) : utf16_units(to_valid_utf8(bytes));
}

// Moves `at` back to the start of the character it falls in.
size_t char_start(std::string_view text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

struct LineSpan {
  size_t start;
  size_t end;  // before the line break (and a "\r" before it)
};

LineSpan line_at(std::string_view text, size_t start) {
  const void* newline = ::memchr(text.data() + start, '\n', text.size() - start);
  size_t end = newline == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(newline) - text.data());
  size_t shown = end > start && text[end - 1] == '\r' ? end - 1 : end;
  return {start, shown};
}

// The start of the line before the one starting at `start` (> 0).
size_t previous_line_start(std::string_view text, size_t start) {
  const void* newline = start < 2 ? nullptr : ::memrchr(text.data(), '\n', start - 1);
  return newline == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1;
}

// The start of the line after the one starting at `start`, or npos for the last line.
size_t next_line_start(std::string_view text, size_t start) {
  const void* newline = ::memchr(text.data() + start, '\n', text.size() - start);
  if (newline == nullptr) return std::string_view::npos;
  size_t next = static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1;
  return next < text.size() ? next : std::string_view::npos;
}

struct MatchedLine {
  uint64_t number;
  LineSpan span;
  Ranges ranges;
};

SearchLine shown_line(std::string_view text, uint64_t number, LineSpan span, const Ranges& ranges,
                      const SearchMatcher& matcher, const std::optional<std::string>& replacement) {
  std::string_view line = text.substr(span.start, span.end - span.start);
  size_t from = 0;
  size_t to = line.size();
  if (line.size() > kSearchLineExcerpt) {
    // A long line is shown around its first match, with a little of what comes before it.
    if (!ranges.empty()) from = char_start(line, ranges.front().first > 80 ? ranges.front().first - 80 : 0);
    to = char_start(line, std::min(line.size(), from + kSearchLineExcerpt));
  }
  std::string_view excerpt = line.substr(from, to - from);
  SearchLine out;
  out.number = number;
  out.text = to_valid_utf8(excerpt);
  out.cut = from == 0 ? 0 : utf16_units_of(line.substr(0, from));
  for (const auto& [start, end] : ranges) {
    if (start < from || start > to) continue;
    // A match running past the excerpt is marked up to its end.
    const size_t shown_end = std::min(end, to);
    out.ranges.emplace_back(static_cast<uint32_t>(utf16_units_of(excerpt.substr(0, start - from))),
                            static_cast<uint32_t>(utf16_units_of(excerpt.substr(0, shown_end - from))));
    if (replacement) out.replaced.push_back(to_valid_utf8(matcher.replacement_of(line, start, end, *replacement)));
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const SearchMatcher>, std::string> SearchMatcher::compile(const SearchQuery& query) {
  if (query.pattern.empty()) return std::unexpected("nothing to search for");
  if (!query.regex && query.match_case && !query.whole_word) {
    return std::make_shared<LiteralMatcher>(query.pattern);
  }
  std::string pattern = query.regex ? query.pattern : quoted_pattern(query.pattern);
  // A whole word: not next to a letter, digit or underscore on either side (also for a text that starts or
  // ends with punctuation).
  if (query.whole_word) pattern = "(?<!\\w)(?:" + pattern + ")(?!\\w)";
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP | PCRE2_MULTILINE | PCRE2_USE_OFFSET_LIMIT;
  if (!query.match_case) options |= PCRE2_CASELESS;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return std::unexpected("out of memory");
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, context));
  pcre2_compile_context_free(context);
  if (!code) {
    if (!query.regex) return std::unexpected("cannot search for this text: " + pcre2_error_text(error));
    return std::unexpected("invalid regular expression at " + std::to_string(offset) + ": " + pcre2_error_text(error));
  }
  // Without the JIT (a system that forbids executable memory) the interpreter runs the same pattern.
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return std::make_shared<PcreMatcher>(std::move(code), !query.regex);
}

FileResult search_text(const SearchMatcher& matcher, std::string_view text, int context,
                       const std::optional<std::string>& replacement, size_t max_matches,
                       const std::atomic<bool>* cancel) {
  FileResult result;
  std::vector<MatchedLine> matched;
  Ranges ranges;
  uint64_t number = 1;
  size_t counted = 0;
  size_t from = 0;
  while (from < text.size() && result.matches < max_matches) {
    size_t start = matcher.next_candidate(text, from, cancel);
    if (start == std::string_view::npos) break;
    number += fs_detail::count_line_ends(text.substr(counted, start - counted));
    counted = start;
    LineSpan span = line_at(text, start);
    ranges.clear();
    LineBudget budget{max_matches - result.matches, cancel, kSearchLineTime};
    LineEnd end = matcher.line_matches(text.substr(span.start, span.end - span.start), ranges, budget);
    if (!ranges.empty()) {
      result.matches += ranges.size();
      matched.push_back(MatchedLine{number, span, ranges});
    }
    if (end == LineEnd::kTooCostly && ++result.costly_lines <= kSearchCostlyNamed)
      result.costly_numbers.push_back(number);
    if (end == LineEnd::kCancelled) break;
    size_t next = next_line_start(text, start);
    if (next == std::string_view::npos) break;
    from = next;
  }
  result.cut = result.matches >= max_matches;
  // The matched lines with `context` lines around each, every line once.
  context = std::clamp(context, 0, kSearchMaxContext);
  uint64_t shown_up_to = 0;  // the last line number shown
  for (size_t i = 0; i < matched.size(); ++i) {
    const MatchedLine& line = matched[i];
    std::vector<std::pair<uint64_t, LineSpan>> before;
    size_t start = line.span.start;
    for (int k = 0; k < context && start > 0 && line.number - before.size() - 1 > shown_up_to; ++k) {
      start = previous_line_start(text, start);
      before.emplace_back(line.number - before.size() - 1, line_at(text, start));
    }
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      result.lines.push_back(shown_line(text, it->first, it->second, {}, matcher, std::nullopt));
    }
    result.lines.push_back(shown_line(text, line.number, line.span, line.ranges, matcher, replacement));
    shown_up_to = line.number;
    const uint64_t next_matched = i + 1 < matched.size() ? matched[i + 1].number : UINT64_MAX;
    size_t after = line.span.start;
    for (int k = 0; k < context && shown_up_to + 1 < next_matched; ++k) {
      after = next_line_start(text, after);
      if (after == std::string_view::npos) break;
      result.lines.push_back(shown_line(text, shown_up_to + 1, line_at(text, after), {}, matcher, std::nullopt));
      ++shown_up_to;
    }
  }
  return result;
}

namespace {

GitignoreMatcher glob_matcher(const std::vector<std::string>& patterns) {
  GitignoreMatcher matcher;
  for (const auto& pattern : patterns) {
    if (pattern.find('\n') == std::string::npos) matcher.add_rules(pattern);
  }
  return matcher;
}

// Whether the file or one of the folders it lies in matches one of `globs`.
bool glob_takes(const GitignoreMatcher& globs, std::string_view path) {
  if (globs.match(path, false) == IgnoreMatch::kIgnore) return true;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (globs.match(path.substr(0, slash), true) == IgnoreMatch::kIgnore) return true;
  }
  return false;
}

// Reads a whole file of the walk into `buffer`; false for what is not a regular file or cannot be read.
enum class FileRead { kRead, kMapped, kSkipped, kTooLarge };

FileRead read_walked_file(const WalkedFile& file, std::string& buffer, bool allow_large, MappedFile& mapped) {
  UniqueFd fd(
      ::openat(file.dir_fd, std::string(file.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return FileRead::kSkipped;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::kSkipped;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kSearchFileLimit) {
    if (!allow_large) return FileRead::kTooLarge;
    return mapped.map(fd.get(), static_cast<size_t>(size)) ? FileRead::kMapped : FileRead::kSkipped;
  }
  // The bytes are about to be read over, so they are not cleared first.
  buffer.resize_and_overwrite(size, [&](char* data, size_t capacity) {
    size_t done = 0;
    while (done < capacity) {
      ssize_t got = ::read(fd.get(), data + done, capacity - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // a file that shrank meanwhile is searched as it was read
      done += static_cast<size_t>(got);
    }
    return done;
  });
  return FileRead::kRead;
}

// Each thread's file buffer, kept between files (a large one is given back after use).
std::string& thread_buffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

std::expected<SearchSummary, std::string> search_project(const std::filesystem::path& root,
                                                         const SearchOptions& options, SearchSink& sink,
                                                         const std::atomic<bool>& cancel) {
  auto compiled = SearchMatcher::compile(options.query);
  if (!compiled) return std::unexpected(compiled.error());
  const SearchMatcher& matcher = **compiled;
  const GitignoreMatcher include = glob_matcher(options.include);
  const GitignoreMatcher exclude = glob_matcher(options.exclude);

  std::atomic<uint64_t> searched{0}, matched_files{0}, matches{0}, binary{0}, large{0}, changed{0}, costly{0};
  std::atomic<bool> truncated{false}, stopped{false};
  Mutex costly_mutex;
  std::vector<std::pair<std::string, uint64_t>> costly_named;  // guarded by costly_mutex
  Mutex skipped_mutex;
  std::vector<std::pair<std::string, std::string>> skipped_named;  // guarded by skipped_mutex
  auto skip = [&](std::atomic<uint64_t>& count, std::string_view path, std::string_view reason) {
    ++count;
    MutexLock lock(skipped_mutex);
    skipped_named.emplace_back(path, reason);
  };
  WalkOptions walk;
  walk.include_ignored = options.search_ignored;
  walk.tracked_in_bulky = true;
  walk.threads = options.threads;
  if (!exclude.empty()) {
    walk.enter_folder = [&](std::string_view path) { return exclude.match(path, true) != IgnoreMatch::kIgnore; };
  }
  auto visit = [&](const WalkedFile& file) -> WalkStep {
    if (cancel.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed)) return WalkStep::kQuit;
    sink.between_files();
    if (!exclude.empty() && exclude.match(file.path, false) == IgnoreMatch::kIgnore) return WalkStep::kContinue;
    if (!include.empty() && !glob_takes(include, file.path)) return WalkStep::kContinue;
    std::string& buffer = thread_buffer();
    MappedFile mapped;
    auto unsaved = options.buffers.find(file.path);
    std::string_view text;
    if (unsaved != options.buffers.end()) {
      text = unsaved->second;
    } else {
      FileRead read = read_walked_file(file, buffer, options.search_large, mapped);
      if (read == FileRead::kTooLarge) skip(large, file.path, kSkippedLarge);
      if (read != FileRead::kRead && read != FileRead::kMapped) return WalkStep::kContinue;
      text = read == FileRead::kMapped ? mapped.text() : std::string_view(buffer);
    }
    const bool binary_start = unsaved == options.buffers.end() &&
                              ::memchr(text.data(), '\0', std::min(text.size(), kSearchBinaryWindow)) != nullptr;
    if (mapped.cut()) {
      skip(changed, file.path, kSkippedChanged);
      return WalkStep::kContinue;
    }
    if (binary_start) {
      skip(binary, file.path, kSkippedBinary);
      return WalkStep::kContinue;
    }
    ++searched;
    const uint64_t so_far = matches.load(std::memory_order_relaxed);
    if (so_far >= options.max_matches) {
      truncated = true;
      return WalkStep::kQuit;
    }
    FileResult result =
        search_text(matcher, text, options.context, options.replacement, options.max_matches - so_far, &cancel);
    // Cut short while it was read: what came after the cut was zeros, not the file.
    if (mapped.cut()) {
      --searched;
      skip(changed, file.path, kSkippedChanged);
      return WalkStep::kContinue;
    }
    costly += result.costly_lines;
    if (!result.costly_numbers.empty()) {
      MutexLock lock(costly_mutex);
      for (uint64_t number : result.costly_numbers) costly_named.emplace_back(file.path, number);
    }
    if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
    if (result.matches == 0) return WalkStep::kContinue;
    if (matches.fetch_add(result.matches) + result.matches >= options.max_matches) truncated = true;
    ++matched_files;
    result.path = std::string(file.path);
    result.ignored = file.ignored;
    result.unsaved = unsaved != options.buffers.end();
    if (!sink.found(std::move(result))) {
      stopped = true;
      return WalkStep::kQuit;
    }
    return truncated ? WalkStep::kQuit : WalkStep::kContinue;
  };
  auto walked = walk_project_files(root, walk, visit);
  if (!walked) return std::unexpected(walked.error());
  SearchSummary summary;
  summary.files_searched = searched;
  summary.files_matched = matched_files;
  summary.matches = matches;
  summary.binary_skipped = binary;
  summary.large_skipped = large;
  summary.changed_skipped = changed;
  summary.costly_lines = costly;
  std::sort(costly_named.begin(), costly_named.end());
  if (costly_named.size() > kSearchCostlyNamed) costly_named.resize(kSearchCostlyNamed);
  summary.costly_named = std::move(costly_named);
  std::sort(skipped_named.begin(), skipped_named.end());
  if (skipped_named.size() > kSearchSkippedNamed) skipped_named.resize(kSearchSkippedNamed);
  summary.skipped_named = std::move(skipped_named);
  summary.truncated = truncated;
  summary.cancelled = !summary.truncated && (cancel.load() || stopped.load());
  return summary;
}

namespace {

std::expected<std::string, std::string> read_project_text(const std::filesystem::path& root, const std::string& path) {
  auto file = open_project_file(root, path);
  if (!file) return std::unexpected(file.error());
  if (file->length > kSearchFileLimit) return std::unexpected(path + " is too large to change here");
  auto bytes = fs_detail::read_up_to(file->fd.get(), kSearchFileLimit + 1, file->length);
  if (!bytes) return std::unexpected(fs_detail::fs_errno_text("cannot read", path, bytes.error()));
  return std::move(*bytes);
}

// `line` with its matches at `ranges` replaced, as `replace_line` would replace them.
std::string replace_ranges(const SearchMatcher& matcher, std::string_view line, const Ranges& ranges,
                           std::string_view replacement) {
  std::string out;
  size_t done = 0;
  for (const auto& [start, end] : ranges) {
    out.append(line.substr(done, start > done ? start - done : 0))
        .append(matcher.replacement_of(line, start, end, replacement));
    done = std::max(done, end);
  }
  out.append(line.substr(std::min(done, line.size())));
  return out;
}

// `text` with every match of every line replaced (the first `limit`), and how many were.
std::pair<std::string, size_t> replace_text(const SearchMatcher& matcher, std::string_view text,
                                            std::string_view replacement, size_t limit = SIZE_MAX) {
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  size_t done = 0;  // text before this is in `out`
  Ranges ranges;
  for (size_t from = 0; from < text.size() && count < limit;) {
    size_t start = matcher.next_candidate(text, from, nullptr);
    if (start == std::string_view::npos) break;
    LineSpan span = line_at(text, start);
    std::string_view line = text.substr(span.start, span.end - span.start);
    ranges.clear();
    matcher.line_matches(line, ranges, LineBudget{.max_matches = limit - count});
    if (!ranges.empty()) {
      // Within the limit a line is replaced whole; the line it falls in, match by match up to it.
      auto [replaced, n] = limit == SIZE_MAX
                               ? matcher.replace_line(line, replacement)
                               : std::pair(replace_ranges(matcher, line, ranges, replacement), ranges.size());
      out.append(text.substr(done, span.start - done)).append(replaced);
      done = span.end;
      count += n;
    }
    size_t next = next_line_start(text, start);
    if (next == std::string_view::npos) break;
    from = next;
  }
  out.append(text.substr(done));
  return {std::move(out), count};
}

}  // namespace

std::expected<ReplaceOutcome, std::string> replace_in_files(
    const std::filesystem::path& root, const SearchMatcher& matcher, std::string_view replacement,
    const std::vector<ReplaceTarget>& targets, const UnsavedTexts& buffers, uint64_t undo_budget,
    const std::function<void(const std::filesystem::path&)>& written) {
  ReplaceOutcome outcome;
  // Every new text is made before the first is written, so that what cannot be kept for undo changes nothing.
  std::vector<ReplacedFile> planned;
  uint64_t kept = 0;
  for (const auto& target : targets) {
    auto unsaved = buffers.find(target.path);
    auto text = unsaved != buffers.end() ? std::expected<std::string, std::string>(unsaved->second)
                                         : read_project_text(root, target.path);
    if (!text) {
      outcome.skipped.emplace_back(target.path, text.error());
      continue;
    }
    // Of a file where the search stopped at its limit, the matches after those seen are not the person's to change.
    auto [after, count] = replace_text(matcher, *text, replacement, target.cut ? target.matches : SIZE_MAX);
    if (count != target.matches) {
      outcome.skipped.emplace_back(target.path, target.path + " changed since the search (" +
                                                    std::to_string(target.matches) + " matches then, " +
                                                    std::to_string(count) + " now)");
      continue;
    }
    if (unsaved != buffers.end()) {
      outcome.edited.push_back(ReplacedFile{target.path, count, std::move(*text), std::move(after)});
      continue;
    }
    kept += text->size() + after.size();
    if (kept > undo_budget) {
      return std::unexpected("too much to replace at once: the old texts would not fit in the " +
                             std::to_string(undo_budget / 1048576) + " MB kept for undo; narrow the search");
    }
    planned.push_back(ReplacedFile{target.path, count, std::move(*text), std::move(after)});
  }
  for (auto& file : planned) {
    auto done = write_project_file(root, file.path, file.after);
    if (!done) {
      outcome.skipped.emplace_back(file.path, done.error());
      continue;
    }
    if (written) written(*done);
    outcome.replaced.push_back(std::move(file));
  }
  return outcome;
}

ReplaceOutcome undo_replace(const std::filesystem::path& root, const std::vector<ReplacedFile>& files,
                            const std::function<void(const std::filesystem::path&)>& written) {
  ReplaceOutcome outcome;
  for (const auto& file : files) {
    auto now = read_project_text(root, file.path);
    if (!now) {
      outcome.skipped.emplace_back(file.path, now.error());
      continue;
    }
    if (*now != file.after) {
      outcome.skipped.emplace_back(file.path, file.path + " changed since the replace");
      continue;
    }
    auto done = write_project_file(root, file.path, file.before);
    if (!done) {
      outcome.skipped.emplace_back(file.path, done.error());
      continue;
    }
    if (written) written(*done);
    outcome.replaced.push_back(ReplacedFile{file.path, file.replacements, {}, {}});
  }
  return outcome;
}

}  // namespace q7
