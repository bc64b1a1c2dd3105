// Gitignore rules: git's pattern syntax and matching, compiled once into an immutable matcher.
//
// A matcher holds the rules of one or more ignore files that belong to one folder (its base). Asked about a
// path below the base, it answers kIgnore, kKeep (a negated rule matched) or kNone; among matching rules the
// one added last decides, and a rule ending in "/" counts only for folders. Patterns follow git: "#" comments,
// "!" negation, "\" escapes, trailing blanks trimmed unless escaped, a "/" anywhere but at the end anchors the
// pattern to the base, "*", "?", "[...]" (with "!"/"^" negation, ranges and [:classes:]) never match "/",
// and "**" spans folders when it stands between slashes or at either end. Letter case matters.
//
// Threads: a built matcher is immutable and may be shared by any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

enum class IgnoreMatch { kNone, kIgnore, kKeep };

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
    std::string pattern;  // without "!", leading "/" and trailing "/"
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the last name at any depth
  };
  std::vector<Rule> rules_;
};

}  // namespace q7
