// One page of a repository's pull requests: the checks made before any request, the page tokens and the
// GitHub search road (the other kinds' lists live with their hosts); and the issue search for linking.
#include <fmt/format.h>

#include "forge/core/hosts_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"
#include "forge/pulls/auto_merge_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/pr_edit_internal.h"
#include "forge/pulls/pr_state_internal.h"
#include "forge/pulls/review_internal.h"
#include "forge/pulls/submit_internal.h"

namespace q7::forge {
namespace {

constexpr std::string_view kListQuery =
    "query($q: String!, $first: Int!, $after: String) { search(type: ISSUE, query: $q, first: $first, after: $after) "
    "{ pageInfo { hasNextPage endCursor } nodes { __typename ...PR } } }";

constexpr std::string_view kPrFragment =
    "\nfragment PR on PullRequest {"
    "\n  number title url isDraft state updatedAt createdAt reviewDecision"
    "\n  headRefName baseRefName headRefOid totalCommentsCount"
    "\n  author { login avatarUrl }"
    "\n  repository { nameWithOwner }"
    "\n  comments { totalCount }"
    "\n  commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }"
    "\n}";

constexpr uint32_t kLastPage = 20;
constexpr uint32_t kPageSize = 25;

// The length in bytes of the white-space character at `at` (Unicode White_Space), or 0.
size_t white_at(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned c = byte(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;
  if (c == 0xE2 && byte(at + 1) == 0x80) {
    unsigned d = byte(at + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;
  if (c == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
  return 0;
}

bool term_passes(std::string_view term) {
  size_t quote = term.find('"');
  if (quote != std::string_view::npos) {
    if (std::ranges::count(term, '"') != 2 || term.back() != '"') return false;
    term = term.substr(0, quote);
  }
  if (term == "OR" || term == "AND" || term == "NOT") return false;
  if (term.find_first_of("()") != std::string_view::npos) return false;
  while (term.starts_with('-')) term.remove_prefix(1);
  std::string lowered = ascii_lower(term);
  for (std::string_view refused : {"repo:", "org:", "user:", "owner:", "type:", "is:issue"}) {
    if (lowered.starts_with(refused)) return false;
  }
  return true;
}

bool is_cursor_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_';
}

std::optional<uint32_t> page_number(std::string_view text) {
  auto value = parse_u64_text(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

ForgeError invalid_page() { return ForgeError::bad("invalid page"); }

// At most 256 characters, none a control character (C0, DEL or C1).
bool search_text_ok(std::string_view text) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++characters;
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return characters <= 256;
}

bool same_project(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

ForgeResult<PrListPage> github_list_pulls(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  if (!is_repo_search_query(request.query)) return std::unexpected(ForgeError::bad(std::string(kOneRepoMessage)));
  auto page = parse_cursor_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  Json variables = {{"q", github_list_search_text(request.project, request.listState, request.author, request.query)},
                    {"first", kPageSize},
                    {"after", page->cursor ? Json(*page->cursor) : Json(nullptr)}};
  GithubView view{state.http.get(), &target.auth, target.account.host, target.account.id};
  auto data = github_graphql(view, github_list_document(true), variables);
  if (!data) {
    const auto& e = data.error();
    bool lean =
        (e.kind == ForgeErrorKind::kScope || e.kind == ForgeErrorKind::kNetwork || e.kind == ForgeErrorKind::kBad) &&
        e.message.find("totalCommentsCount") != std::string::npos;
    if (!lean) return std::unexpected(e);
    data = github_graphql(view, github_list_document(false), variables);
    if (!data) return std::unexpected(data.error());
  }
  PrListPage out{.querySyntax = "qualifiers", .authorFilter = "login"};
  const Json empty;
  const Json* nodes = &empty;
  if (data->is_object()) {
    Json::json_pointer at("/search/nodes");
    if (data->contains(at)) nodes = &data->at(at);
  }
  if (nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object() || json_opt_str(node, "/__typename") != "PullRequest") continue;
      auto repo = json_opt_str(node, "/repository/nameWithOwner");
      if (!repo || !same_project(*repo, request.project)) continue;
      if (auto summary = github_parse_pr_summary(node, target.account.host, target.account.id)) {
        out.items.push_back(std::move(*summary));
      }
    }
  }
  Json::json_pointer has_next("/search/pageInfo/hasNextPage");
  Json::json_pointer end("/search/pageInfo/endCursor");
  if (data->is_object() && data->contains(has_next) && data->at(has_next) == Json(true) && page->page < kLastPage &&
      data->contains(end) && data->at(end).is_string()) {
    out.next = fmt::format("{}:{}", page->page + 1, data->at(end).get<std::string>());
  }
  return out;
}

namespace {

// Non-blank, at most `limit` characters, no control character.
bool is_valid_short_text(std::string_view text, size_t limit) {
  if (trim_unicode_space(text).empty()) return false;
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++characters;
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return characters <= limit;
}

}  // namespace

ForgeResult<std::vector<IssueRef>> github_search_items(ForgeState& state, const PrTarget& target,
                                                       std::string_view query) {
  std::string_view rest = query;
  while (rest.starts_with('#')) rest.remove_prefix(1);
  bool number = !rest.empty() && std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
  std::string term = number ? std::string(rest) : std::string(query) + " in:title";
  auto base = api_base_for_host(ForgeKind::kGithub, target.key.host);
  if (!base) return std::unexpected(base.error());
  std::string url = fmt::format("{}/search/issues?q={}&per_page=10&sort=updated", *base,
                                form_encode(fmt::format("repo:{} {}", target.key.project, term)));
  auto answer = forge_get_json(*state.http, url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  std::vector<IssueRef> hits;
  if (answer->is_object()) {
    auto items = answer->find("items");
    if (items != answer->end() && items->is_array()) {
      for (const auto& hit : *items) {
        if (auto ref = github_read_search_item(hit)) hits.push_back(std::move(*ref));
      }
    }
  }
  return hits;
}

namespace {

CommandResult pr_issue_search(ForgeState& state, const Json& args) {
  ArgReader reader("pr_issue_search", args);
  auto key = reader.required<std::string>("key");
  auto query = reader.required<std::string>("query");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto hits = search_pr_items(state, key, query);
  if (!hits) return std::unexpected(hits.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& hit : *hits) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "number", hit.number, "title", hit.title, "state", hit.state, "isPr", hit.isPr);
    out.push_back(std::move(entry));
  }
  return ordered_answer(out);
}

CommandResult pr_list(ForgeState& state, const Json& args) {
  ArgReader reader("pr_list", args);
  auto host = reader.required<std::string>("host");
  auto project = reader.required<std::string>("project");
  auto list_state_text = reader.required<std::string>("listState");
  std::optional<ListState> list_state;
  if (reader.ok()) {
    list_state = parse_list_state(list_state_text);
    if (!list_state) {
      return std::unexpected(
          fmt::format("invalid args `listState` for command `pr_list`: unknown variant `{}`, "
                      "expected one of `open`, `closed`, `merged`, `all`",
                      list_state_text));
    }
  }
  auto query = reader.optional<std::string>("query");
  auto author_value = reader.optional<Json>("author");
  std::optional<Author> author;
  if (reader.ok() && author_value) {
    auto read = read_author(*author_value);
    if (!read) return std::unexpected("invalid args `author` for command `pr_list`: " + read.error());
    author = *read;
  }
  auto cursor = reader.optional<std::string>("cursor");
  if (!reader.ok()) return std::unexpected(reader.error());
  if (query && !search_text_ok(*query)) return std::unexpected(std::string("bad:invalid search"));
  auto target = resolve_pr_target(state, host + "/" + project + "#1");
  if (!target) return std::unexpected(forge_error_display(target.error()));
  PrListRequest request{.project = target->key.project,
                        .query = query.value_or(""),
                        .author = author,
                        .cursor = cursor,
                        .listState = *list_state};
  auto page = list_pull_requests(state, *target, request);
  update_account_health(state, *target, page ? nullptr : &page.error());
  if (!page) return std::unexpected(forge_error_display(page.error()));
  return text_answer(pr_list_page_to_json(*page));
}

}  // namespace

std::optional<ListState> parse_list_state(std::string_view text) {
  if (text == "open") return ListState::kOpen;
  if (text == "closed") return ListState::kClosed;
  if (text == "merged") return ListState::kMerged;
  if (text == "all") return ListState::kAll;
  return std::nullopt;
}

std::expected<Author, std::string> read_author(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected internally tagged enum Author"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (*kind == "me") return Author{.me = true};
  if (*kind == "login") {
    auto login = value.find("login");
    if (login == value.end()) return std::unexpected(std::string("missing field `login`"));
    if (!login->is_string()) return std::unexpected(std::string("invalid type for field `login`: expected a string"));
    return Author{.login = *login};
  }
  return std::unexpected(std::string("unknown variant, expected `me` or `login`"));
}

bool is_login_valid(std::string_view login) {
  if (login.empty() || login.size() > 100 || !std::isalnum(static_cast<unsigned char>(login[0])) ||
      static_cast<unsigned char>(login[0]) >= 0x80) {
    return false;
  }
  return std::ranges::all_of(login, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool is_repo_search_query(std::string_view text) {
  std::string term;
  bool quoted = false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t white = i < text.size() && !quoted ? white_at(text, i) : 0;
    if (i == text.size() || white > 0) {
      if (!term.empty() && !term_passes(term)) return false;
      term.clear();
      i += white > 0 ? white : 1;
      continue;
    }
    if (text[i] == '"') quoted = !quoted;
    term += text[i];
    ++i;
  }
  return true;
}

ForgeResult<SearchPage> parse_cursor_page_token(const std::optional<std::string>& token) {
  if (!token) return SearchPage{};
  size_t colon = token->find(':');
  if (colon == std::string::npos || colon == 0) return std::unexpected(invalid_page());
  auto page = page_number(std::string_view(*token).substr(0, colon));
  if (!page || *page < 2 || *page > kLastPage) return std::unexpected(invalid_page());
  std::string cursor = token->substr(colon + 1);
  if (cursor.empty() || cursor.size() > 200 || !std::ranges::all_of(cursor, is_cursor_char)) {
    return std::unexpected(invalid_page());
  }
  return SearchPage{*page, std::move(cursor)};
}

ForgeResult<uint32_t> parse_page_token(const std::optional<std::string>& token) {
  if (!token) return 1u;
  auto page = page_number(*token);
  if (!page || *page < 1 || *page > kLastPage) return std::unexpected(invalid_page());
  return *page;
}

std::optional<std::string> next_page_token(uint32_t page, size_t returned) {
  if (page < kLastPage && returned > kPageSize - 1) return std::to_string(page + 1);
  return std::nullopt;
}

std::string github_list_search_text(std::string_view project, ListState state, const std::optional<Author>& author,
                                    std::string_view query) {
  std::vector<std::string> parts{fmt::format("repo:{} is:pr", project)};
  constexpr std::string_view kStates[] = {"is:open", "is:closed is:unmerged", "is:merged", ""};
  parts.emplace_back(kStates[static_cast<int>(state)]);
  if (author) parts.push_back(author->me ? "author:@me" : "author:" + author->login);
  parts.emplace_back(trim_unicode_space(query));
  parts.emplace_back("sort:updated-desc");
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string github_pr_fragment(bool with_total_comments) {
  std::string fragment(kPrFragment);
  if (!with_total_comments) fragment.erase(fragment.find(" totalCommentsCount"), std::strlen(" totalCommentsCount"));
  return fragment;
}

std::string github_list_document(bool with_total_comments) {
  return std::string(kListQuery) + github_pr_fragment(with_total_comments);
}

ForgeResult<PrListPage> list_pull_requests(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  if (request.author && !request.author->me && !is_login_valid(request.author->login)) {
    return std::unexpected(ForgeError::bad("invalid user name"));
  }
  return run_host_op(&HostOps::list_pulls, "pull-request lists", state, target, request);
}

std::string pr_list_page_to_json(const PrListPage& page) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "items", serialize_pr_items(page.items), "next",
             page.next ? OrderedJson(*page.next) : OrderedJson(nullptr), "querySyntax", page.querySyntax,
             "authorFilter", page.authorFilter);
  return to_compact(out);
}

std::optional<IssueRef> github_read_search_item(const Json& hit) {
  if (!hit.is_object()) return std::nullopt;
  auto number = hit.find("number");
  if (number == hit.end() || !number->is_number_integer() ||
      (!number->is_number_unsigned() && number->get<int64_t>() < 0)) {
    return std::nullopt;
  }
  IssueRef ref{.number = number->get<uint64_t>(), .title = json_str(hit, "/title")};
  auto pull = hit.find("pull_request");
  ref.isPr = pull != hit.end() && !pull->is_null();
  bool merged = ref.isPr && pull->is_object() && pull->contains("merged_at") && !pull->at("merged_at").is_null();
  ref.state = merged ? "merged" : json_str(hit, "/state");
  return ref;
}

std::expected<std::vector<IssueRef>, std::string> search_pr_items(ForgeState& state, std::string_view key,
                                                                  std::string_view query) {
  if (!is_valid_short_text(query, 100)) return std::vector<IssueRef>{};
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  std::string trimmed(trim_unicode_space(query));
  // Hosts without an issue search are sent nothing.
  auto search = host_ops(target->account.kind).issue_search;
  ForgeResult<std::vector<IssueRef>> hits = std::vector<IssueRef>{};
  if (search != nullptr) hits = search(state, *target, trimmed);
  update_account_health(state, *target, hits ? nullptr : &hits.error());
  if (!hits) return std::unexpected(forge_error_display(hits.error()));
  return std::move(*hits);
}

void add_pull_request_commands(ForgeState& state, CommandTable& table) {
  table.push_back({"pr_issue_search", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json& args) { return pr_issue_search(state, args); }});
  table.push_back({"pr_list", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json& args) { return pr_list(state, args); }});
  add_pull_request_loading_commands(state, table);
  add_review_outbox_commands(state, table);
  add_comment_commands(state, table);
  add_review_commands(state, table);
  add_merge_commands(state, table);
  add_state_commands(state, table);
  add_people_commands(state, table);
  add_edit_commands(state, table);
  add_auto_merge_commands(state, table);
}

}  // namespace q7::forge
