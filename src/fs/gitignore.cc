#include "fs/gitignore.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "util/files.h"

namespace q7 {
namespace {

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Matches a bracket expression; `p` points after "[" and ends on its closing "]". Answers none for a
// malformed one (no closing "]", an unknown [:class:]), which fails the whole pattern as in git.
std::optional<bool> match_bracket(std::string_view pattern, size_t& p, unsigned char t) {
  auto at = [&](size_t i) -> unsigned char { return i < pattern.size() ? pattern[i] : 0; };
  unsigned char pc = at(p);
  if (pc == '^') pc = '!';
  bool negated = pc == '!';
  if (negated) pc = at(++p);
  unsigned char prev = 0;
  bool matched = false;
  do {
    if (!pc) return std::nullopt;
    if (pc == '\\') {
      pc = at(++p);
      if (!pc) return std::nullopt;
      if (t == pc) matched = true;
    } else if (pc == '-' && prev && at(p + 1) && at(p + 1) != ']') {
      pc = at(++p);
      if (pc == '\\') {
        pc = at(++p);
        if (!pc) return std::nullopt;
      }
      if (t <= pc && t >= prev) matched = true;
      pc = 0;
    } else if (pc == '[' && at(p + 1) == ':') {
      size_t s = p + 2;
      size_t q = s;
      while (at(q) && at(q) != ']') ++q;
      if (!at(q)) return std::nullopt;
      if (q == s || at(q - 1) != ':') {
        // No ":]": the "[" is an ordinary member of the set.
        if (t == '[') matched = true;
        pc = '[';
      } else {
        std::string_view name = pattern.substr(s, q - s - 1);
        static constexpr std::string_view kClasses[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                        "lower", "print", "punct", "space", "upper", "xdigit"};
        bool known = false;
        for (auto k : kClasses) known = known || k == name;
        if (!known) return std::nullopt;
        if (class_matches(name, t)) matched = true;
        p = q;
        pc = 0;
      }
    } else if (t == pc) {
      matched = true;
    }
    prev = pc;
    pc = at(++p);
  } while (pc != ']');
  return matched != negated;
}

// Removes unescaped trailing blanks.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // Count the backslashes before this space: an odd number escapes it.
    size_t slashes = 0;
    while (end - 1 >= slashes + 1 && line[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern, bool pathname) : pathname_(pathname) {
  const size_t n = pattern.size();
  size_t p = 0;
  while (p < n) {
    const unsigned char pc = pattern[p];
    Step step;
    switch (pc) {
      case '\\':
        if (p + 1 >= n) {
          never_ = true;  // a trailing backslash matches nothing
          return;
        }
        step.c = pattern[p + 1];
        p += 2;
        break;
      case '?':
        step.kind = Kind::kOneChar;
        ++p;
        break;
      case '[': {
        size_t end = p + 1;
        if (!match_bracket(pattern, end, 0)) {
          never_ = true;  // git gives up on the whole pattern when it reaches a malformed bracket
          return;
        }
        std::vector<bool> members(256);
        for (int t = 0; t < 256; ++t) {
          size_t q = p + 1;
          members[t] = *match_bracket(pattern, q, static_cast<unsigned char>(t)) && !(pathname && t == '/');
        }
        step.kind = Kind::kSet;
        step.set = static_cast<unsigned>(sets_.size());
        sets_.push_back(std::move(members));
        p = end + 1;
        break;
      }
      case '*': {
        const size_t star_start = p;
        while (p + 1 < n && pattern[p + 1] == '*') ++p;
        const size_t next = p + 1;
        if (p == star_start || !pathname) {
          step.kind = pathname ? Kind::kStar : Kind::kAnyRun;  // without pathname rules "**" is "*"
        } else {
          const bool after_slash = star_start == 0 || pattern[star_start - 1] == '/';
          const bool before_slash =
              next >= n || pattern[next] == '/' || (pattern[next] == '\\' && next + 1 < n && pattern[next + 1] == '/');
          step.kind = after_slash && before_slash ? Kind::kAnyRun : Kind::kStar;
          if (step.kind == Kind::kAnyRun && next < n && pattern[next] == '/') {
            Step branch;
            branch.kind = Kind::kBranch;
            steps_.push_back(branch);
          }
        }
        p = next;
        break;
      }
      default:
        step.c = pc;
        ++p;
    }
    steps_.push_back(step);
  }
  // The common shapes: "name", "*.ext", "prefix*".
  auto all_chars = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (steps_[i].kind != Kind::kChar) return false;
    }
    return true;
  };
  auto chars = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += static_cast<char>(steps_[i].c);
    return out;
  };
  const size_t count = steps_.size();
  const auto star = pathname ? Kind::kStar : Kind::kAnyRun;
  if (all_chars(0, count)) {
    shape_ = Shape::kLiteral;
    literal_ = chars(0, count);
  } else if (count >= 1 && steps_[0].kind == star && all_chars(1, count)) {
    shape_ = Shape::kStarSuffix;
    literal_ = chars(1, count);
  } else if (count >= 1 && steps_[count - 1].kind == star && all_chars(0, count - 1)) {
    shape_ = Shape::kPrefixStar;
    literal_ = chars(0, count - 1);
  } else {
    prepare_general();
  }
}

void GlobPattern::prepare_general() {
  const size_t count = steps_.size();
  // The "/" after the run of a "**/" may be skipped with the run: it is neither required nor counted.
  auto optional_slash = [&](size_t i) { return i >= 2 && steps_[i - 2].kind == Kind::kBranch; };
  std::string run;
  for (size_t i = 0; i <= count; ++i) {
    const bool literal = i < count && steps_[i].kind == Kind::kChar && !optional_slash(i);
    if (literal) {
      run += static_cast<char>(steps_[i].c);
    } else {
      if (run.size() > required_.size()) required_ = run;
      run.clear();
    }
    if (i < count && !optional_slash(i) &&
        (steps_[i].kind == Kind::kChar || steps_[i].kind == Kind::kOneChar || steps_[i].kind == Kind::kSet)) {
      ++min_length_;
    }
  }
  if (count >= 64) return;
  advance_.assign(256, 0);
  for (size_t i = 0; i < count; ++i) {
    const Step& step = steps_[i];
    const uint64_t bit = uint64_t{1} << i;
    for (int c = 0; c < 256; ++c) {
      bool moves = step.kind == Kind::kChar      ? c == step.c
                   : step.kind == Kind::kOneChar ? !(pathname_ && c == '/')
                   : step.kind == Kind::kSet     ? static_cast<bool>(sets_[step.set][c])
                                                 : false;
      if (moves) advance_[c] |= bit;
    }
    if (step.kind == Kind::kStar) star_bits_ |= bit;
    if (step.kind == Kind::kAnyRun) any_run_bits_ |= bit;
    if (step.kind == Kind::kStar || step.kind == Kind::kAnyRun || step.kind == Kind::kBranch) empty_next_bits_ |= bit;
    if (step.kind == Kind::kBranch) branch_bits_ |= bit;
  }
}

bool GlobPattern::matches(std::string_view text) const {
  if (never_) return false;
  auto no_slash = [&](std::string_view part) { return !pathname_ || part.find('/') == std::string_view::npos; };
  switch (shape_) {
    case Shape::kLiteral:
      return text == literal_;
    case Shape::kStarSuffix:
      return text.ends_with(literal_) && no_slash(text.substr(0, text.size() - literal_.size()));
    case Shape::kPrefixStar:
      return text.starts_with(literal_) && no_slash(text.substr(literal_.size()));
    case Shape::kGeneral:
      break;
  }
  if (text.size() < min_length_ || text.find(required_) == std::string_view::npos) return false;
  return advance_.empty() ? simulate(text) : simulate_bits(text);
}

// The walk below with the positions as the bits of one word.
bool GlobPattern::simulate_bits(std::string_view text) const {
  const uint64_t accept = uint64_t{1} << steps_.size();
  auto close = [&](uint64_t at) {
    for (;;) {
      uint64_t more = at | ((at & empty_next_bits_) << 1) | ((at & branch_bits_) << 3);
      if (more == at) return at;
      at = more;
    }
  };
  uint64_t at = close(1);
  for (unsigned char c : text) {
    const uint64_t stays = at & (c == '/' ? any_run_bits_ : (star_bits_ | any_run_bits_));
    at = ((at & advance_[c]) << 1) | stays;
    if (at == 0) return false;
    at = close(at);
  }
  return (at & accept) != 0;
}

// Follows every position the pattern could be at after each character of the text at once. Steps only ever
// lead forwards (or stay, for the runs), so one pass in order closes a set of positions over the moves that
// consume nothing: a run may match nothing, and a "**/" may match nothing together with its "/".
bool GlobPattern::simulate(std::string_view text) const {
  const size_t count = steps_.size();
  std::vector<unsigned char> current(count + 1), next(count + 1);
  auto close = [&](std::vector<unsigned char>& at) {
    for (size_t i = 0; i < count; ++i) {
      if (!at[i]) continue;
      const Kind kind = steps_[i].kind;
      if (kind == Kind::kStar || kind == Kind::kAnyRun || kind == Kind::kBranch) at[i + 1] = 1;
      if (kind == Kind::kBranch) at[i + 3] = 1;  // past the run and the "/" step after it
    }
  };
  current[0] = 1;
  close(current);
  for (unsigned char c : text) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      if (!current[i]) continue;
      const Step& step = steps_[i];
      size_t to = count + 1;  // none
      switch (step.kind) {
        case Kind::kChar:
          if (c == step.c) to = i + 1;
          break;
        case Kind::kOneChar:
          if (!(pathname_ && c == '/')) to = i + 1;
          break;
        case Kind::kSet:
          if (sets_[step.set][c]) to = i + 1;
          break;
        case Kind::kStar:
          if (c != '/') to = i;
          break;
        case Kind::kAnyRun:
          to = i;
          break;
        case Kind::kBranch:
          break;
      }
      if (to <= count) {
        next[to] = 1;
        any = true;
      }
    }
    if (!any) return false;
    close(next);
    current.swap(next);
  }
  return current[count] != 0;
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return GlobPattern(pattern, pathname).matches(text);
}

void GitignoreMatcher::add_rules(std::string_view text) {
  size_t pos = 0;
  bool first_line = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Git reads each line as a C string: a NUL byte ends it (and what follows, a "\r" included, is gone).
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    if (first_line && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    first_line = false;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);
    Rule rule;
    if (!line.empty() && line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.empty()) continue;
    if (line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
      if (line.empty()) continue;  // "/" alone matches nothing
    }
    rule.basename_only = line.find('/') == std::string_view::npos;
    if (!rule.basename_only && line.front() == '/') line.remove_prefix(1);
    rule.pattern = std::string(line);
    // Git compares the text before the first wildcard of a path pattern literally and matches only the rest
    // as a glob, which starts afresh there: a "**" right after that text spans folders ("x**/a" ignores
    // "x/b/a"). Basename patterns are matched whole.
    rule.literal_length = rule.basename_only ? 0 : std::min(rule.pattern.find_first_of("*?[\\"), rule.pattern.size());
    rule.glob = GlobPattern(std::string_view(rule.pattern).substr(rule.literal_length), !rule.basename_only);
    rules_.push_back(std::move(rule));
  }
}

bool GitignoreMatcher::add_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return false;
  add_rules(*text);
  return true;
}

IgnoreMatch GitignoreMatcher::match(std::string_view relative, bool is_dir) const {
  std::string_view basename =
      relative.substr(relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/') + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    std::string_view text = it->basename_only ? basename : relative;
    std::string_view literal = std::string_view(it->pattern).substr(0, it->literal_length);
    bool hit = text.starts_with(literal) && it->glob.matches(text.substr(literal.size()));
    if (hit) return it->negated ? IgnoreMatch::kKeep : IgnoreMatch::kIgnore;
  }
  return IgnoreMatch::kNone;
}

}  // namespace q7
