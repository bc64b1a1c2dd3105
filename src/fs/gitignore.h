// Gitignore rules: git's pattern syntax and matching, compiled once into an immutable matcher.
//
// A matcher holds the rules of one or more ignore files that belong to one folder (its base). Asked about a
// path below the base, it answers kIgnore, kKeep (a negated rule matched) or kNone; among matching rules the
// one added last decides, and a rule ending in "/" counts only for folders. Patterns follow git: "#" comments,
// "!" negation, "\" escapes, trailing blanks trimmed unless escaped, a "/" anywhere but at the end anchors the
// pattern to the base, "*", "?", "[...]" (with "!"/"^" negation, ranges and [:classes:]) never match "/",
// and "**" spans folders when it stands between slashes or at either end. Letter case matters. A NUL byte
// ends a pattern, as it does for git.
//
// Threads: a built matcher is immutable and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

enum class IgnoreMatch { kNone, kIgnore, kKeep };

/// A wildcard pattern compiled once, matched in time proportional to the pattern's length times the text's
/// (never exponential, whatever the pattern: "**/*" repeated 40 times is as cheap as any other pattern of
/// its length). The answers are git's: with `pathname`, "*", "?" and "[...]" never match "/", and "**"
/// between slashes (or at either end) spans folders; a malformed "[...]" or a trailing "\" never matches.
class GlobPattern {
 public:
  GlobPattern() = default;
  GlobPattern(std::string_view pattern, bool pathname);
  bool matches(std::string_view text) const;

 private:
  // kBranch stands before the run of a "**/" and consumes nothing: it leads to the run, or past the run and
  // its "/" (no folder at all).
  enum class Kind : unsigned char { kChar, kOneChar, kSet, kStar, kAnyRun, kBranch };
  struct Step {
    Kind kind = Kind::kChar;
    unsigned char c = 0;
    unsigned set = 0;  // index into sets_
  };
  void prepare_general();
  bool simulate(std::string_view text) const;
  bool simulate_bits(std::string_view text) const;

  std::vector<Step> steps_;
  std::vector<std::vector<bool>> sets_;  // 256 members each
  bool pathname_ = true;
  bool never_ = false;
  // Shapes most ignore files are made of, answered without the general walk.
  enum class Shape : unsigned char { kGeneral, kLiteral, kStarSuffix, kPrefixStar } shape_ = Shape::kGeneral;
  std::string literal_;
  // The general walk: text every match holds, the fewest characters a match has, and for patterns of fewer
  // than 64 steps the positions as bits of one word (`advance_[c]`: steps that consume c and move on).
  std::string required_;
  size_t min_length_ = 0;
  std::vector<uint64_t> advance_;
  uint64_t star_bits_ = 0, any_run_bits_ = 0, empty_next_bits_ = 0, branch_bits_ = 0;
};

/// Git's wildcard match of `text` against `pattern`; with `pathname`, wildcards never match "/".
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

class GitignoreMatcher {
 public:
  /// Adds the rules of one file's text, in order; lines that are not valid patterns are left out.
  void add_rules(std::string_view text);
  /// Reads and adds a file; an unreadable file adds nothing. Answers whether it was read.
  bool add_file(const std::string& path);
  bool empty() const { return rules_.empty(); }

  /// `relative`: the path below the matcher's base, "/"-separated, without leading "/".
  IgnoreMatch match(std::string_view relative, bool is_dir) const;

 private:
  struct Rule {
    std::string pattern;        // without "!", leading "/" and trailing "/"
    size_t literal_length = 0;  // leading text compared literally; `glob` matches what follows it
    GlobPattern glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the last name at any depth
  };
  std::vector<Rule> rules_;
};

}  // namespace q7
