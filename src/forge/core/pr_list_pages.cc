// The list arguments every host's list reads (state, author, page tokens) and the frame of the numbered-page
// lists.
#include <fmt/format.h>

#include <algorithm>

#include "forge/core/host_support.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// The length in bytes of the white-space character at `at` (Unicode White_Space), or 0.
size_t white_at(std::string_view text, size_t at) {
  // Reads past the end give 0, which no test below accepts as a continuation byte, so a sequence
  // cut off by the end of the text counts as no white space.
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned c = byte(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;
  if (c == 0xE2 && byte(at + 1) == 0x80) {
    unsigned d = byte(at + 2);
    // The third byte picks the character: E2 80 80 to E2 80 8A are U+2000 to U+200A, and A8, A9
    // and AF give U+2028, U+2029 and U+202F. U+200B (E2 80 8B) is not white space and falls
    // through to 0.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;
  if (c == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
  return 0;
}

// Whether one term of a search text keeps the search within one repository's pull requests.
// `is_repo_search_query` calls it with non-empty terms, quotes still in place.
bool term_passes(std::string_view term) {
  size_t quote = term.find('"');
  if (quote != std::string_view::npos) {
    // A quoted term needs exactly two quotes, the second at its very end: `label:"a b"` passes
    // this test, while `"a"b` and an unclosed `"a` do not. Only the part before the first quote is
    // judged further, so `"OR"` is plain text but `repo:"x"` is still refused.
    if (std::ranges::count(term, '"') != 2 || term.back() != '"') return false;
    term = term.substr(0, quote);
  }
  // The operators are compared case-sensitively, so a lower-case `or` stays an ordinary word.
  if (term == "OR" || term == "AND" || term == "NOT") return false;
  if (term.find_first_of("()") != std::string_view::npos) return false;
  while (term.starts_with('-')) term.remove_prefix(1);
  // Leading minus signs are gone and the case is folded by now, so `-Repo:x` is refused just as
  // `repo:x` is.
  std::string lowered = ascii_lower(term);
  for (std::string_view refused : {"repo:", "org:", "user:", "owner:", "type:", "is:issue"}) {
    if (lowered.starts_with(refused)) return false;
  }
  return true;
}

// The letters, digits and signs of base64 in both its standard and its URL form. A colon is not
// among them, so a page token holds just one.
bool is_cursor_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_';
}

std::optional<uint32_t> page_number(std::string_view text) {
  auto value = parse_u64_text(text);
  // The range test must come before the narrowing: 4294967298 would otherwise wrap to page 2.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

ForgeError invalid_page() { return ForgeError::bad("invalid page"); }

}  // namespace

std::optional<ListState> parse_list_state(std::string_view text) {
  if (text == "open") return ListState::kOpen;
  if (text == "closed") return ListState::kClosed;
  if (text == "merged") return ListState::kMerged;
  if (text == "all") return ListState::kAll;
  return std::nullopt;
}

// Reads an author tagged by `kind`. A `kind` that is not a string equals neither word and ends in
// the unknown-variant error.
std::expected<Author, std::string> read_author(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected internally tagged enum Author"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (*kind == "me") return Author{.me = true};
  if (*kind == "login") {
    auto login = value.find("login");
    if (login == value.end()) return std::unexpected(std::string("missing field `login`"));
    // Checked before the conversion to a string below, which throws on any other JSON type.
    if (!login->is_string()) return std::unexpected(std::string("invalid type for field `login`: expected a string"));
    return Author{.login = *login};
  }
  return std::unexpected(std::string("unknown variant, expected `me` or `login`"));
}

bool is_login_valid(std::string_view login) {
  // `isalnum` follows the C locale and may accept bytes above 0x7F, hence the separate ASCII test
  // of the first character. That character must be a letter or digit; `-`, `.` and `_` may only
  // follow.
  if (login.empty() || login.size() > 100 || !std::isalnum(static_cast<unsigned char>(login[0])) ||
      static_cast<unsigned char>(login[0]) >= 0x80) {
    return false;
  }
  return std::ranges::all_of(login, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Splits the text into terms at white space outside quotes and asks `term_passes` about each one.
// `fix label:"good first" repo:x` gives three terms and fails on the last; an empty text has no
// terms and passes.
bool is_repo_search_query(std::string_view text) {
  std::string term;
  bool quoted = false;
  size_t i = 0;
  // The loop runs one step past the last byte so that the final term, which no white space
  // follows, is judged too.
  while (i <= text.size()) {
    // Inside quotes nothing counts as white space. With an unclosed quote the rest of the text
    // becomes one term, which `term_passes` refuses for its odd quote.
    size_t white = i < text.size() && !quoted ? white_at(text, i) : 0;
    if (i == text.size() || white > 0) {
      if (!term.empty() && !term_passes(term)) return false;
      term.clear();
      // Steps over the whole multi-byte character, or by one at the end of the text, which ends
      // the loop.
      i += white > 0 ? white : 1;
      continue;
    }
    if (text[i] == '"') quoted = !quoted;
    term += text[i];
    ++i;
  }
  return true;
}

// Reads a token of the form "{page}:{cursor}": "2:abc=" gives page 2 and cursor "abc=". No token
// means the first page, without a cursor.
ForgeResult<SearchPage> parse_cursor_page_token(const std::optional<std::string>& token) {
  if (!token) return SearchPage{};
  size_t colon = token->find(':');
  if (colon == std::string::npos || colon == 0) return std::unexpected(invalid_page());
  auto page = page_number(std::string_view(*token).substr(0, colon));
  // Page 1 is refused because the first page is asked for without a token.
  if (!page || *page < 2 || *page > kListLastPage) return std::unexpected(invalid_page());
  std::string cursor = token->substr(colon + 1);
  if (cursor.empty() || cursor.size() > 200 || !std::ranges::all_of(cursor, is_cursor_char)) {
    return std::unexpected(invalid_page());
  }
  return SearchPage{*page, std::move(cursor)};
}

ForgeResult<uint32_t> parse_page_token(const std::optional<std::string>& token) {
  if (!token) return 1u;
  auto page = page_number(*token);
  if (!page || *page < 1 || *page > kListLastPage) return std::unexpected(invalid_page());
  return *page;
}

// A full page suggests that more follow: page 3 with 25 results gives "4", with 24 none. Page 20
// gives none either, so `parse_page_token` accepts every token made here.
std::optional<std::string> next_page_token(uint32_t page, size_t returned) {
  if (page < kListLastPage && returned > kListPageSize - 1) return std::to_string(page + 1);
  return std::nullopt;
}

ForgeResult<NumberedListStart> start_numbered_list(const PrTarget& target, const PrListRequest& request) {
  auto page = parse_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  // The "#1" only completes the key text so that `parse_pr_key` can check the project; the number
  // is not used.
  auto key = parse_pr_key(fmt::format("{}/{}#1", target.account.host, request.project));
  if (!key) return std::unexpected(ForgeError::bad("invalid project"));
  return NumberedListStart{.page = *page, .project = key->project};
}

void note_refused_results(PrListPage& page, std::string_view host, size_t refused) {
  if (refused == 0) return;
  page.notes.push_back(fmt::format("{} {} not shown: {} refused {}", refused, refused == 1 ? "result" : "results", host,
                                   refused == 1 ? "it" : "them"));
}

// `url` must already ask for `page`, because the number serves here only to work out the next
// token.
ForgeResult<PrListPage> read_array_list_page(ForgeState& state, const PrTarget& target, const std::string& url,
                                             uint32_t page,
                                             const std::function<std::optional<PrSummary>(const Json&)>& summary_of) {
  auto answer = forge_get_json(*state.http, url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  PrListPage out{.querySyntax = "text", .authorFilter = "login"};
  size_t returned = 0;
  size_t refused = 0;
  if (answer->is_array()) {
    // Counts the raw elements, not the summaries: with 25 elements of which 2 are refused, 23
    // items are shown and the next page is still offered.
    returned = answer->size();
    for (const Json* entry : json_records(*answer, refused)) {
      if (auto summary = summary_of(*entry)) out.items.push_back(std::move(*summary));
    }
  }
  note_refused_results(out, target.account.host, refused);
  out.next = next_page_token(page, returned);
  return out;
}

ForgeResult<PrListPage> read_values_list_page(ForgeState& state, const PrTarget& target, const std::string& url,
                                              uint32_t page,
                                              const std::function<std::optional<PrSummary>(const Json&)>& summary_of,
                                              bool (*has_more)(const Json& answer)) {
  // The project is part of the address, so an address that does not parse is reported as a bad
  // project before any request goes out.
  if (!parse_url(url)) return std::unexpected(ForgeError::bad("invalid project"));
  auto answer = forge_get_json(*state.http, url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  PrListPage out{.querySyntax = "text", .authorFilter = "me"};
  size_t refused = 0;
  for (const Json* entry : json_records(json_member(*answer, "values"), refused)) {
    if (auto summary = summary_of(*entry)) out.items.push_back(std::move(*summary));
  }
  note_refused_results(out, target.account.host, refused);
  // Here the host's answer decides whether more follows, not the number of elements. The bound
  // matches the last page `parse_page_token` accepts.
  if (has_more(*answer) && page < 20) out.next = std::to_string(page + 1);
  return out;
}

}  // namespace q7::forge
