#include "fs/gitignore.h"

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

enum class Wild { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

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

Wild do_wild(std::string_view pattern, size_t p, std::string_view text, size_t t, bool pathname) {
  for (; p < pattern.size(); ++p, ++t) {
    unsigned char pc = pattern[p];
    if (t >= text.size() && pc != '*') return Wild::kAbortAll;
    switch (pc) {
      case '\\':
        if (++p >= pattern.size()) return Wild::kNoMatch;  // a trailing backslash matches nothing
        if (text[t] != pattern[p]) return Wild::kNoMatch;
        break;
      case '?':
        if (pathname && text[t] == '/') return Wild::kNoMatch;
        break;
      case '*': {
        bool match_slash;
        size_t star_start = p;
        if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
          while (p + 1 < pattern.size() && pattern[p + 1] == '*') ++p;
          bool after_slash = star_start == 0 || pattern[star_start - 1] == '/';
          size_t next = p + 1;
          bool before_slash = next >= pattern.size() || pattern[next] == '/' ||
                              (pattern[next] == '\\' && next + 1 < pattern.size() && pattern[next + 1] == '/');
          if (!pathname) {
            match_slash = true;  // without pathname rules "**" is "*"
          } else if (after_slash && before_slash) {
            if (next < pattern.size() && pattern[next] == '/' &&
                do_wild(pattern, next + 1, text, t, pathname) == Wild::kMatch) {
              return Wild::kMatch;
            }
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = !pathname;
        }
        ++p;
        if (p >= pattern.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::kNoMatch;
          return Wild::kMatch;
        }
        if (!match_slash && pattern[p] == '/') {
          size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::kNoMatch;
          t = slash;
          // p stays at "/", matched by the literal compare below
          if (text[t] != '/') return Wild::kNoMatch;
          break;
        }
        while (true) {
          if (t >= text.size()) return Wild::kAbortAll;
          Wild r = do_wild(pattern, p, text, t, pathname);
          if (r != Wild::kNoMatch) {
            if (!match_slash || r != Wild::kAbortToStarStar) return r;
          } else if (!match_slash && text[t] == '/') {
            return Wild::kAbortToStarStar;
          }
          ++t;
        }
      }
      case '[': {
        size_t q = p + 1;
        auto matched = match_bracket(pattern, q, static_cast<unsigned char>(text[t]));
        if (!matched) return Wild::kAbortAll;
        if (!*matched || (pathname && text[t] == '/')) return Wild::kNoMatch;
        p = q;  // on "]"; the loop steps past it
        break;
      }
      default:
        if (text[t] != static_cast<char>(pc)) return Wild::kNoMatch;
        break;
    }
  }
  return t >= text.size() ? Wild::kMatch : Wild::kNoMatch;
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

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return do_wild(pattern, 0, text, 0, pathname) == Wild::kMatch;
}

void GitignoreMatcher::add_rules(std::string_view text) {
  size_t pos = 0;
  bool first_line = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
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
  std::string_view basename = relative.substr(relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/') + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = it->basename_only ? wildmatch(it->pattern, basename, false) : wildmatch(it->pattern, relative, true);
    if (hit) return it->negated ? IgnoreMatch::kKeep : IgnoreMatch::kIgnore;
  }
  return IgnoreMatch::kNone;
}

}  // namespace q7
