/*
 * Cleans titles and addresses before they are stored, and derives a title or a script from a
 * stored address. `is_javascript_address` is the shared test: the other address functions ask it
 * first, because a bookmarklet follows its own rules and must not reach the URL parser. The
 * functions keep no state between calls, and a refusal comes back as text meant for the user.
 */
#include "browser/data/bookmarks_text.h"

#include <unicode/utf8.h>

#include <vector>

#include "browser/address/url.h"
#include "util/form_decode.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

constexpr std::string_view kScriptRefusal =
    "javascript: addresses can't be bookmarked by agents — a bookmarklet runs in the user's signed-in pages, so "
    "only the user adds one (Bookmark manager, or an import)";

// Walks `text` as code points; ill-formed bytes come out as U+FFFD one byte at a time.
template <class Visit>
void each_code_point(std::string_view text, Visit visit) {
  // ICU's macro works with signed 32-bit offsets, so the text must be shorter than 2 GiB.
  int32_t at = 0, end = static_cast<int32_t>(text.size());
  while (at < end) {
    int32_t start = at;
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(text.data(), at, end, c);
    // ICU reports an ill-formed sequence as a negative value. The visitor also gets the byte
    // offsets where the code point starts and ends.
    visit(c < 0 ? char32_t(0xFFFD) : char32_t(c), static_cast<size_t>(start), static_cast<size_t>(at));
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string normalize_bookmark_title(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  each_code_point(text, [&](char32_t c, size_t, size_t) {
    // The walk can't be stopped from inside, so once the limit is reached the remaining code
    // points are visited and ignored.
    if (chars >= kBookmarkTitleChars) return;
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control || is_unicode_space(c)) {
      // A space is only remembered here and written when a visible character follows, which drops
      // leading and trailing white space and folds runs: "\t a \n b " becomes "a b".
      pending_space = !out.empty();
      return;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The joining space counts towards the limit too, so the result never exceeds 1024
      // characters.
      if (++chars >= kBookmarkTitleChars) return;
    }
    append_utf8(out, c);
    ++chars;
  });
  return out;
}

bool is_javascript_address(std::string_view text) {
  size_t skip = 0;
  bool done = false;
  each_code_point(text, [&](char32_t c, size_t start, size_t) {
    if (done) return;
    if (!is_unicode_space(c)) {
      skip = start;
      done = true;
    }
  });
  // Empty or all-white text holds no scheme.
  if (!done) return false;
  auto rest = text.substr(skip);
  // 11 is the length of "javascript:". The bare scheme without code passes; refusing it is left to
  // `normalize_bookmark_address`.
  if (rest.size() < 11) return false;
  constexpr std::string_view scheme = "javascript:";
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

std::expected<std::string, std::string> normalize_bookmark_address(std::string_view text, bool scripts) {
  if (is_javascript_address(text)) {
    if (!scripts) return std::unexpected(std::string(kScriptRefusal));
    auto trimmed = trim_unicode_space(text);
    if (trimmed.size() > kBookmarkAddressBytes) return std::unexpected("the address is too long");
    // The scheme is rewritten in lower case and the code kept as typed: " JavaScript: f()" becomes
    // "javascript: f()".
    auto code = trimmed.substr(11);
    if (trim_unicode_space(code).empty()) return std::unexpected("the bookmarklet has no code");
    return "javascript:" + std::string(code);
  }
  auto trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected("the address is empty");
  if (trimmed.size() > kBookmarkAddressBytes) return std::unexpected("the address is too long");
  std::string completed(trimmed);
  // The last three prefixes are not accepted in the end. They are kept as written so that the
  // check below can refuse them by their own scheme instead of reading them as a host name.
  if (trimmed.find("://") != std::string_view::npos || starts_with(trimmed, "about:") ||
      starts_with(trimmed, "data:") || starts_with(trimmed, "mailto:")) {
    // kept as written
  } else if (starts_with(trimmed, "localhost") || starts_with(trimmed, "127.")) {
    completed = "http://" + completed;
  } else {
    completed = "https://" + completed;
  }
  auto url = parse_url(completed);
  if (!url) return std::unexpected("not a web address: " + std::string(trimmed));
  // A web address needs a host, while a file address may do without one.
  bool web = (url->scheme == "https" || url->scheme == "http") && url->host && !url->host->empty();
  if (!web && url->scheme != "file") {
    return std::unexpected(url->scheme + ": addresses can't be bookmarked (only web pages and files)");
  }
  // Added, updated and imported links go through this form, which lets the import merge compare
  // addresses as plain strings.
  return url->serialize();
}

std::string title_from_address(std::string_view address) {
  if (is_javascript_address(address)) return "Bookmarklet";
  auto url = parse_url(address);
  if (!url) return std::string(address);
  // A lone "/" is dropped, so a site's front page is titled by its host. Host "example.org" with
  // path "/docs" gives "example.org/docs", and a file address without a host gives its path.
  std::string path = url->path == "/" ? "" : url->path;
  std::string title = url->host.value_or("") + path;
  return title.empty() ? std::string(address) : title;
}

std::optional<std::string> bookmarklet_code(std::string_view address) {
  if (!is_javascript_address(address)) return std::nullopt;
  auto code = trim_unicode_space(address).substr(11);
  // The order matters: decoding an escape such as %FF can produce invalid UTF-8, so repair comes
  // after it, and trimming comes last so that code made only of %20 counts as empty.
  auto script = std::string(trim_unicode_space(to_valid_utf8(decode_percent_escapes(code))));
  if (script.empty()) return std::nullopt;
  return script;
}

}  // namespace q7::browser
