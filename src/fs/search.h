// Find in files: a text or a regular expression over a project's files, line by line, as the search panel and
// the agents' `files.search` ask for it; and replacing what it finds.
//
// The walk is the project walk's (fs/walk.h: the ignore rules unless `search_ignored`, and always the files git
// tracks in folders skipped by their bulky name). Files whose first 8 KiB
// hold a NUL byte are binary and left out, as the text sniffer has it; so are files over `kSearchFileLimit`.
// Regular expressions are PCRE2's (Perl syntax, UTF-8, Unicode classes, compiled once with its JIT); a plain text
// matched with letter case is looked for sixteen places at a time (SSE2), and with memmem in text where that goes
// badly. A match never spans a line break; "^" and "$" are a line's start and end (before a "\r\n" too).
//
// Memory is bounded: every matched line is sent at most `kSearchLineExcerpt` bytes long (around its first
// match), the search stops after `max_matches` matches (inside a line too), and each thread holds one file at a
// time. So is time: a line's search stops on cancel, after `kSearchLineTime`, or at a match PCRE2 gives up on
// as too costly; such a line is counted in `costly_lines`, and the search goes on with the next one.
//
// Threads: `search_project` and the replace functions block on the file system and belong on the blocking pool;
// the sink is called from the walk's threads, one call at a time per thread (several threads at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

inline constexpr uint64_t kSearchFileLimit = 20 * 1048576ull;
inline constexpr size_t kSearchBinaryWindow = 8192;
inline constexpr size_t kSearchLineExcerpt = 400;
inline constexpr size_t kSearchDefaultMaxMatches = 20000;
inline constexpr int kSearchMaxContext = 5;
/// How many of the lines too costly to search a search names (it counts them all).
inline constexpr size_t kSearchCostlyNamed = 100;
/// How many of the files it did not search a search names (it counts them all).
inline constexpr size_t kSearchSkippedNamed = 100;
/// The reasons a file was not searched.
inline constexpr std::string_view kSkippedLarge = "large";
inline constexpr std::string_view kSkippedBinary = "binary";
/// A large file cut short by another program while it was searched (log rotation): its matches are left out.
inline constexpr std::string_view kSkippedChanged = "changed";

struct SearchQuery {
  std::string pattern;
  bool regex = false;
  bool match_case = false;
  bool whole_word = false;
};

/// How far the search of one line may go: up to `max_matches` matches, until `cancel` is set, for about `time`.
struct LineBudget {
  size_t max_matches = SIZE_MAX;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::steady_clock::duration time = std::chrono::steady_clock::duration::max();
};

/// Why the search of a line ended: it reached the line's end, the budget's match limit, its cancel, or a match
/// too costly to finish (PCRE2's match or depth limit, or its time).
enum class LineEnd { kWhole, kLimit, kCancelled, kTooCostly };

/// The time the search of one line may take before it is cut short.
inline constexpr std::chrono::milliseconds kSearchLineTime{2000};

/// A query compiled once, shared by the search's threads.
class SearchMatcher {
 public:
  /// Errors: "nothing to search for" (an empty pattern), "invalid regular expression at <offset>: <reason>".
  static std::expected<std::shared_ptr<const SearchMatcher>, std::string> compile(const SearchQuery& query);
  virtual ~SearchMatcher() = default;

  /// The matches in one line (no line break in it), as byte ranges [start, end) in order, as far as `budget`
  /// lets the search go; an empty match is counted once at its place.
  virtual LineEnd line_matches(std::string_view line, std::vector<std::pair<size_t, size_t>>& out,
                               const LineBudget& budget) const = 0;
  /// The start of the first line at or after `from` in `text` that may hold a match (the line may turn out to
  /// hold none when a regular expression matched across a line break there); npos when none can, or when
  /// `cancel` (may be null) was set meanwhile.
  virtual size_t next_candidate(std::string_view text, size_t from, const std::atomic<bool>* cancel) const = 0;
  /// `line` with every match replaced by `replacement` ("$1", "${name}" and "$$" stand for groups and "$" in a
  /// regular expression's replacement; a plain text's replacement is taken as it is), and how many were.
  virtual std::pair<std::string, size_t> replace_line(std::string_view line, std::string_view replacement) const = 0;
  /// The replacement text of one match: what `replace_line` puts in place of the match at [start, end).
  virtual std::string replacement_of(std::string_view line, size_t start, size_t end,
                                     std::string_view replacement) const = 0;
};

/// Texts of files open with changes not saved, by root-relative path.
using UnsavedTexts = std::map<std::string, std::string, std::less<>>;

struct SearchOptions {
  SearchQuery query;
  /// Gitignore-style patterns ("*.ts", "src/", "docs/**/*.md"): with any include pattern, only files that one
  /// of them matches (or that lie in a folder one matches) are searched; files and folders an exclude pattern
  /// matches are not.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  /// Also the files the ignore rules leave out.
  bool search_ignored = false;
  /// Also the files over `kSearchFileLimit`, read through a mapping rather than into memory.
  bool search_large = false;
  /// Lines shown before and after each matched line, 0 to kSearchMaxContext.
  int context = 1;
  size_t max_matches = kSearchDefaultMaxMatches;
  /// When set, each match also carries its replacement text (what `replace_in_files` would write).
  std::optional<std::string> replacement;
  /// The files open in an editor with changes not saved: their text there, by root-relative path. Such a file
  /// is searched in that text, not in what is on disk.
  UnsavedTexts buffers;
  unsigned threads = 0;
};

/// One line of a file's result: a matched line with its matches, or a line of context (no ranges).
struct SearchLine {
  uint64_t number = 0;  // 1-based
  std::string text;     // valid UTF-8, without the line break; an excerpt of a long line
  /// Where the excerpt starts in the line, in UTF-16 code units (0: the line from its start).
  uint64_t cut = 0;
  /// The matches in the excerpt, in UTF-16 code units of `text`.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  /// With a replacement: the text each of `ranges` becomes.
  std::vector<std::string> replaced;
};

struct FileResult {
  std::string path;  // root-relative
  size_t matches = 0;
  bool ignored = false;
  bool unsaved = false;     // searched in its text in the editor
  bool cut = false;         // the search's match limit was reached in it: matches after these were not looked for
  size_t costly_lines = 0;  // lines whose search was cut short
  std::vector<uint64_t> costly_numbers;  // the first of them (1-based numbers), up to kSearchCostlyNamed
  std::vector<SearchLine> lines;
};

/// Where a search's results go, file by file. `found` answers false to stop the search (the page went away);
/// `between_files` is called before each file (a sink that batches sends what has waited too long).
class SearchSink {
 public:
  virtual ~SearchSink() = default;
  virtual bool found(FileResult&& file) = 0;
  virtual void between_files() {}
};

struct SearchSummary {
  uint64_t files_searched = 0;
  uint64_t files_matched = 0;
  uint64_t matches = 0;
  uint64_t binary_skipped = 0;
  uint64_t large_skipped = 0;
  uint64_t changed_skipped = 0;
  /// The first `kSearchSkippedNamed` files left out, as (path, kSkippedLarge, kSkippedBinary or kSkippedChanged),
  /// sorted.
  std::vector<std::pair<std::string, std::string>> skipped_named;
  uint64_t costly_lines = 0;  // lines whose search was cut short (LineEnd::kTooCostly)
  /// The first `kSearchCostlyNamed` of those lines, as (path, 1-based number), sorted.
  std::vector<std::pair<std::string, uint64_t>> costly_named;
  bool truncated = false;  // stopped at max_matches
  bool cancelled = false;  // stopped by `cancel` or the sink
};

/// Searches the project. Errors: the query's, the walk's.
std::expected<SearchSummary, std::string> search_project(const std::filesystem::path& root,
                                                         const SearchOptions& options, SearchSink& sink,
                                                         const std::atomic<bool>& cancel);

/// The results of one text as `search_project` makes them for a file (for tests and the replace check); stops
/// inside a line once `cancel` is set.
FileResult search_text(const SearchMatcher& matcher, std::string_view text, int context,
                       const std::optional<std::string>& replacement, size_t max_matches,
                       const std::atomic<bool>* cancel = nullptr);

/// One file to replace in, with the number of matches the person saw for it; `cut` when the search reached its
/// match limit in it, so that only its first `matches` matches were seen.
struct ReplaceTarget {
  std::string path;
  size_t matches = 0;
  bool cut = false;
};

struct ReplacedFile {
  std::string path;
  size_t replacements = 0;
  std::string before;  // the whole old content
  std::string after;   // the whole new content
};

struct ReplaceOutcome {
  std::vector<ReplacedFile> replaced;
  /// Files open with changes not saved: their new texts, for the editor to take in place of its own. These are
  /// never written here (the person's unsaved edit would be lost under them).
  std::vector<ReplacedFile> edited;
  /// Files left as they were, with why: "<path> changed since the search (3 matches, 2 now)", the read or write
  /// error.
  std::vector<std::pair<std::string, std::string>> skipped;
};

/// Replaces every match in each target (in a `cut` one, its first `matches` matches: those the person saw), file
/// by file, each written atomically. A file whose matches are no longer the number the person saw (fewer, for a
/// `cut` one) is left as it is. Every new text is made before the first file is written:
/// when the old and new texts would take more than `undo_budget` bytes, nothing is written and the answer is
/// "too much to replace at once: ...". A target named in `buffers` is replaced in that text and answered in
/// `edited`, its file left as it is. `written` is told each file written.
std::expected<ReplaceOutcome, std::string> replace_in_files(
    const std::filesystem::path& root, const SearchMatcher& matcher, std::string_view replacement,
    const std::vector<ReplaceTarget>& targets, const UnsavedTexts& buffers, uint64_t undo_budget,
    const std::function<void(const std::filesystem::path&)>& written);

/// Puts back what `replace_in_files` changed: each file whose content is still what the replace wrote gets its
/// old content again (atomically); the others are left and named with why ("<path> changed since the replace").
ReplaceOutcome undo_replace(const std::filesystem::path& root, const std::vector<ReplacedFile>& files,
                            const std::function<void(const std::filesystem::path&)>& written);

}  // namespace q7
