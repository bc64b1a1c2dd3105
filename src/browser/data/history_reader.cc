#include "browser/data/history_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

enum Member : unsigned { kUrl, kTitle, kVisits, kTyped, kLast, kTimes, kMemberCount };
constexpr std::string_view kMemberNames[kMemberCount] = {"url", "title", "visits", "typed", "last", "times"};
constexpr unsigned kRequired = (1u << kUrl) | (1u << kVisits) | (1u << kLast);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every method answers false at the first thing outside the plain form; the general reader decides then.
class PlainHistoryReader {
 public:
  explicit PlainHistoryReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<HistoryEntry>> read() {
    std::vector<HistoryEntry> entries;
    if (!(take_space_then('{') && take_space_then('"') && take_word("entries\"") && take_space_then(':') &&
          take_space_then('['))) {
      return std::nullopt;
    }
    skip_space();
    if (!take(']')) {
      do {
        skip_space();
        if (!read_entry(entries.emplace_back())) return std::nullopt;
        skip_space();
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    if (!take_space_then('}')) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return entries;
  }

 private:
  bool read_entry(HistoryEntry& e) {
    if (!take('{')) return false;
    unsigned seen = 0;
    do {
      skip_space();
      int member = read_key();
      if (member < 0 || (seen & (1u << member)) != 0 || !take_space_then(':')) return false;
      seen |= 1u << member;
      skip_space();
      if (!read_member(static_cast<Member>(member), e)) return false;
      skip_space();
    } while (take(','));
    return take('}') && (seen & kRequired) == kRequired;
  }

  bool read_member(Member member, HistoryEntry& e) {
    switch (member) {
      case kUrl:
        return read_string(e.url);
      case kTitle:
        return read_string(e.title);
      case kVisits:
        return read_uint32(e.visits);
      case kTyped:
        return read_uint32(e.typed);
      case kLast:
        return read_uint64(e.last);
      case kTimes:
        return read_times(e.times);
      case kMemberCount:
        break;
    }
    return false;
  }

  // The member a key names, or -1; a key with an escape in it is no plain one.
  int read_key() {
    if (!take('"')) return -1;
    size_t end = text_.find('"', pos_);
    if (end == std::string_view::npos) return -1;
    std::string_view key = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    for (unsigned m = 0; m < kMemberCount; ++m) {
      if (key == kMemberNames[m]) return static_cast<int>(m);
    }
    return -1;
  }

  bool read_string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      size_t run = pos_;
      while (run < text_.size()) {
        auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return false;
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        size_t n = utf8_sequence_length(text_, pos_);
        if (n == 0) return false;
        out.append(text_, pos_, n);
        pos_ += n;
      } else if (c != '\\' || !read_escape(out)) {
        return false;
      }
    }
  }

  // A surrogate, written as an escape, is left to the general reader.
  bool read_escape(std::string& out) {
    if (pos_ + 1 >= text_.size()) return false;
    char escaped = text_[pos_ + 1];
    char plain = 0;
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        plain = escaped;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return read_unicode_escape(out);
      default:
        return false;
    }
    out.push_back(plain);
    pos_ += 2;
    return true;
  }

  bool read_unicode_escape(std::string& out) {
    if (pos_ + 6 > text_.size()) return false;
    auto unit = hex_number(text_.substr(pos_ + 2, 4));
    if (!unit) return false;
    char32_t code = *unit;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    append_utf8(out, code);
    pos_ += 6;
    return true;
  }

  // Digits only: a sign, a fraction, an exponent, a leading zero or a value past 64 bits is no plain count.
  bool read_uint64(uint64_t& out) {
    size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == start || (text_[start] == '0' && pos_ - start > 1)) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    return std::from_chars(text_.data() + start, text_.data() + pos_, out).ec == std::errc{};
  }

  bool read_uint32(uint32_t& out) {
    uint64_t n = 0;
    if (!read_uint64(n) || n > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }

  bool read_times(std::vector<uint64_t>& out) {
    if (!take('[')) return false;
    skip_space();
    if (take(']')) return true;
    do {
      skip_space();
      if (!read_uint64(out.emplace_back())) return false;
      skip_space();
    } while (take(','));
    return take(']');
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool take_space_then(char c) {
    skip_space();
    return take(c);
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<HistoryEntry>> read_plain_history_entries(std::string_view text) {
  return PlainHistoryReader(text).read();
}

}  // namespace q7::browser
