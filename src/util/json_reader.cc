#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <vector>

#include "util/json_reader_internal.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::json_detail {
namespace {

// Thrown to stop the read at the first fault; read_strict turns it into the Error.
struct Refusal {
  std::string message;
};

// Numbers are read in the C locale whatever the program's locale says about the decimal point.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class J>
class StrictReader {
 public:
  StrictReader(std::string_view text, std::optional<DuplicateField>* noted, size_t max_values)
      : text_(text), noted_(noted), max_values_(max_values), values_left_(max_values) {}

  J read() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_space();
    J value = read_document();
    skip_space();
    if (pos_ < text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // An array or object still open, and in an object the member whose value comes next.
  struct Open {
    J container;
    J* member = nullptr;
    // The keys of a large object that keeps its members in order (whose own lookup walks them all), so that
    // a repeated key is found at once: without it a read of n members costs n² comparisons.
    std::optional<std::unordered_set<std::string>> keys;
  };

  // Values are read in turn: one that opens a container goes on the stack, and each finished value goes into the
  // container on top, which may finish in turn at its closing bracket.
  J read_document() {
    for (;;) {
      std::optional<J> finished = read_value();
      while (finished) {
        if (open_.empty()) return std::move(*finished);
        store(std::move(*finished));
        finished = after_value();
      }
    }
  }

  // A scalar or an empty container; none when a container was opened and its first value comes next.
  std::optional<J> read_value() {
    if (pos_ >= text_.size()) fail("unexpected end of input: expected a value");
    // Each value costs far more as a document than as text ("1," is two bytes, its value sixteen and more).
    if (values_left_ == 0) throw Refusal{fmt::format("too many values: more than {}", max_values_)};
    --values_left_;
    switch (text_[pos_]) {
      case '{':
        return open_container(true);
      case '[':
        return open_container(false);
      case '"':
        return J(read_string());
      case 't':
        return literal("true", J(true));
      case 'f':
        return literal("false", J(false));
      case 'n':
        return literal("null", J(nullptr));
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return read_number();
        fail("expected a value");
    }
  }

  std::optional<J> open_container(bool object) {
    if (open_.size() >= size_t(kMaxJsonDepth)) {
      throw Refusal{fmt::format("nesting too deep: more than {} arrays and objects open at once", kMaxJsonDepth)};
    }
    ++pos_;
    skip_space();
    if (at(object ? '}' : ']')) {
      ++pos_;
      return object ? J::object() : J::array();
    }
    open_.push_back(Open{object ? J::object() : J::array()});
    if (object) begin_member();
    return std::nullopt;
  }

  void store(J&& value) {
    Open& top = open_.back();
    if (top.member != nullptr) {
      *top.member = std::move(value);
    } else {
      top.container.push_back(std::move(value));
    }
  }

  // After a value of the container on top: a comma readies the next value, the closing bracket finishes the
  // container (answered).
  std::optional<J> after_value() {
    skip_space();
    bool object = open_.back().member != nullptr;
    if (at(',')) {
      ++pos_;
      skip_space();
      if (object) begin_member();
      return std::nullopt;
    }
    if (!at(object ? '}' : ']'))
      fail(object ? "expected ',' or '}' after a member" : "expected ',' or ']' after an element");
    ++pos_;
    J done = std::move(open_.back().container);
    open_.pop_back();
    return done;
  }

  // Reads `"key":` and makes that member of the object on top the place of the value that follows.
  void begin_member() {
    if (!at('"')) fail("expected a string key");
    std::string key = read_string();
    skip_space();
    if (!at(':')) fail("expected ':' after a key");
    ++pos_;
    skip_space();
    Open& top = open_.back();
    top.member = &member_for(top, std::move(key));
  }

  // Objects in order look their keys up in a set of their own once they hold this many members.
  static constexpr size_t kIndexedFrom = 32;

  // The member `key`: a new one at the end, or the one already there (a repeated key: the last value wins).
  // Members live in the object's own storage, which only this object's new members move.
  J& member_for(Open& top, std::string&& key) {
    auto& members = top.container.template get_ref<typename J::object_t&>();
    if constexpr (requires { typename J::object_t::Container; }) {
      auto& list = static_cast<typename J::object_t::Container&>(members);
      if (!top.keys && list.size() >= kIndexedFrom) {
        top.keys.emplace();
        for (const auto& member : list) top.keys->insert(member.first);
      }
      if (top.keys ? top.keys->contains(key) : members.find(key) != members.end()) {
        return repeated(key, members.find(key)->second);
      }
      if (top.keys) top.keys->insert(key);
      return list.emplace_back(std::move(key), J()).second;
    } else {
      auto it = members.lower_bound(key);
      if (it != members.end() && it->first == key) return repeated(key, it->second);
      return members.emplace_hint(it, std::move(key), J())->second;
    }
  }

  J& repeated(const std::string& key, J& member) {
    int depth = static_cast<int>(open_.size());
    if (noted_ == nullptr) throw Refusal{"duplicate field `" + key + "`"};
    if (!*noted_ || depth < (*noted_)->depth) *noted_ = DuplicateField{key, depth};
    return member;
  }

  J literal(std::string_view word, J value) {
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
    return value;
  }

  // Integers that fit 64 bits keep their sign's type (unsigned when not negative); every other number is a
  // double, and one too large for a double is refused.
  J read_number() {
    size_t start = pos_;
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else {
      digits("a digit");
    }
    bool integral = true;
    if (at('.')) {
      ++pos_;
      digits("a digit after the decimal point");
      integral = false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      digits("a digit in the exponent");
      integral = false;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    const char* end = token.data() + token.size();
    if (integral && token[0] == '-') {
      int64_t n = 0;
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is passed beside it
      if (std::from_chars(token.data(), end, n).ec == std::errc{}) return J(n);
    } else if (integral) {
      uint64_t n = 0;
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is passed beside it
      if (std::from_chars(token.data(), end, n).ec == std::errc{}) return J(n);
    }
    std::string terminated(token);
    double d = ::strtod_l(terminated.c_str(), nullptr, c_locale());
    if (!std::isfinite(d)) {
      pos_ = start;
      fail("number out of range");
    }
    return J(d);
  }

  void digits(std::string_view expected) {
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail(fmt::format("invalid number: expected {}", expected));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }

  // The string at the opening quote, decoded into a string sized once from its raw length (never shorter).
  std::string read_string() {
    size_t end = string_end(pos_ + 1);
    ++pos_;
    std::string out;
    out.reserve(end - pos_);
    while (pos_ < end) {
      size_t run = plain_run(end);
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == end) break;
      if (text_[pos_] != '\\') fail("control character in a string: it must be written as an escape");
      read_escape(out, end);
    }
    pos_ = end + 1;
    return out;
  }

  // Where the string whose text starts at `from` ends: its closing quote.
  size_t string_end(size_t from) {
    for (size_t i = from; i < text_.size(); ++i) {
      if (text_[i] == '"') return i;
      if (text_[i] == '\\') ++i;
    }
    fail("unterminated string");
  }

  // The end of the bytes from pos_ that stand for themselves: printable ASCII but the backslash, and
  // well-formed UTF-8 sequences.
  size_t plain_run(size_t end) {
    std::string_view string_text = text_.substr(0, end);
    size_t i = pos_;
    while (i < end) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c >= 0x80) {
        size_t n = utf8_sequence_length(string_text, i);
        if (n == 0) {
          pos_ = i;
          fail("invalid UTF-8 in a string");
        }
        i += n;
      } else if (c >= 0x20 && c != '\\') {
        ++i;
      } else {
        break;
      }
    }
    return i;
  }

  void read_escape(std::string& out, size_t end) {
    char escaped = pos_ + 1 < end ? text_[pos_ + 1] : '\0';
    const char* simple = nullptr;
    switch (escaped) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        return read_unicode_escape(out, end);
      default:
        fail("invalid escape in a string");
    }
    out.push_back(*simple);
    pos_ += 2;
  }

  // \uXXXX, a surrogate pair as two of them.
  void read_unicode_escape(std::string& out, size_t end) {
    char32_t code = hex4(end);
    if (code >= 0xDC00 && code <= 0xDFFF) fail("invalid \\u escape: a low surrogate without a high one before it");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!(pos_ + 1 < end && text_[pos_] == '\\' && text_[pos_ + 1] == 'u')) {
        fail("invalid \\u escape: a high surrogate must be followed by a low one");
      }
      char32_t low = hex4(end);
      if (low < 0xDC00 || low > 0xDFFF) fail("invalid \\u escape: a high surrogate must be followed by a low one");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
  }

  // The four hex digits of the \u escape at pos_; moves past it.
  char32_t hex4(size_t end) {
    auto code = pos_ + 6 <= end ? hex_number(text_.substr(pos_ + 2, 4)) : std::nullopt;
    if (!code) fail("invalid \\u escape: expected four hex digits");
    pos_ += 6;
    return *code;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  [[noreturn]] void fail(std::string_view what) const {
    size_t at = std::min(pos_, text_.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw Refusal{fmt::format("syntax error at line {}, column {}: {}", line, at - line_start + 1, what)};
  }

  std::string_view text_;
  std::optional<DuplicateField>* noted_;
  size_t pos_ = 0;
  size_t max_values_;
  size_t values_left_;
  std::vector<Open> open_;
};

}  // namespace

template <class J>
Result<J> read_strict(std::string_view text, std::optional<DuplicateField>* noted, size_t max_values) {
  try {
    return StrictReader<J>(text, noted, max_values).read();
  } catch (const Refusal& refusal) {
    return std::unexpected(Error::parse(refusal.message));
  }
}

template Result<Json> read_strict<Json>(std::string_view, std::optional<DuplicateField>*, size_t);
template Result<OrderedJson> read_strict<OrderedJson>(std::string_view, std::optional<DuplicateField>*, size_t);

}  // namespace q7::json_detail
