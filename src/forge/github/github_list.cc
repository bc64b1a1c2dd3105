// GitHub's list of a repository's pull requests (one search page through GraphQL, asked again without the
// total comment count an older server refuses) and its search for issues and pull requests to link.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "forge/core/hosts_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// Serves two reads of a repository: a page of its pull requests through GraphQL search, and a REST
// search for issues and pull requests to link. For the list, the request becomes one search text,
// the answer's nodes become rows, and what could not be shown becomes notes beside them. Page
// position travels in a token of page number and cursor that the caller hands back for the next
// page. The link search sends one request and maps each hit on its own.
constexpr std::string_view kListQuery =
    "query($q: String!, $first: Int!, $after: String) { search(type: ISSUE, query: $q, first: $first, after: $after) "
    "{ pageInfo { hasNextPage endCursor } nodes { __typename ...PR } } }";

// The total comment count must stay in this text once, with a space before it, because
// github_pr_fragment removes it by searching for exactly that.
constexpr std::string_view kPrFragment =
    "\nfragment PR on PullRequest {"
    "\n  number title url isDraft state updatedAt createdAt reviewDecision"
    "\n  headRefName baseRefName headRefOid totalCommentsCount"
    "\n  author { login avatarUrl }"
    "\n  repository { nameWithOwner }"
    "\n  comments { totalCount }"
    "\n  commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }"
    "\n}";

// GitHub treats owner and repository names without regard to case, so "Acme/App" from the host has
// to match "acme/app" from the request.
bool same_project(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

ForgeResult<PrListPage> github_list_pulls(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  if (!is_repo_search_query(request.query)) return std::unexpected(ForgeError::bad(std::string(kOneRepoMessage)));
  auto page = parse_cursor_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  Json variables = {{"q", github_list_search_text(request.project, request.listState, request.author, request.query)},
                    {"first", kListPageSize},
                    {"after", page->cursor ? Json(*page->cursor) : Json(nullptr)}};
  GithubView view{state.http.get(), &target.auth, target.account.host, target.account.id};
  constexpr std::string_view kNeeded[] = {"/search"};
  // Only an error at or above "/search" fails the page. An error at a single result, such as
  // "/search/nodes/3", leaves that element null, and it is counted as refused further down.
  auto answer = github_graphql_partial(view, github_list_document(true), variables, kNeeded);
  if (!answer) {
    if (!github_refuses_total_comments(answer.error())) return std::unexpected(answer.error());
    answer = github_graphql_partial(view, github_list_document(false), variables, kNeeded);
    if (!answer) return std::unexpected(answer.error());
  }
  const Json* data = &answer->data;
  PrListPage out{.querySyntax = "qualifiers", .authorFilter = "login"};
  // A result the host refused (its organisation wants single sign-on for this token) is absent, and said so.
  if (size_t refused = github_refused_elements(*answer, "/search/nodes"); refused > 0) {
    auto why = github_refusal_message(*answer, "/search/nodes", target.auth.secrets());
    out.notes.push_back(fmt::format("{} {} not shown: {} refused {}{}", refused, refused == 1 ? "result" : "results",
                                    view.host, refused == 1 ? "it" : "them", why ? " (" + *why + ")" : ""));
  }
  // A null value stands in when the answer has no node list, so the array test below fails and the
  // page has no rows instead of an error.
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
      // The user's own words are part of the search text, so each hit's repository is checked
      // again before it becomes a row.
      if (!repo || !same_project(*repo, request.project)) continue;
      if (auto summary = github_parse_pr_summary(node, target.account.host, target.account.id)) {
        out.items.push_back(std::move(*summary));
      }
    }
  }
  std::set<std::string> followed;
  // The cursor that opened this page counts as followed. If the host hands the same one back, the
  // page ends with a note instead of a token that would load it again.
  if (page->cursor) followed.insert(*page->cursor);
  NextPage next = github_next_page(github_node_at(*data, "/search"), followed);
  // Page 2 with the next cursor "abc" gives the token "3:abc". On the last permitted page no token
  // is made, even when the host has more.
  if (next.cursor && page->page < kListLastPage) {
    out.next = fmt::format("{}:{}", page->page + 1, next.cursor->get<std::string>());
  } else if (next.stuck) {
    out.notes.push_back(fmt::format("{} answered more results without a new cursor: no further pages", view.host));
  }
  return out;
}

ForgeResult<std::vector<IssueRef>> github_search_items(ForgeState& state, const PrTarget& target,
                                                       std::string_view query) {
  std::string_view rest = query;
  while (rest.starts_with('#')) rest.remove_prefix(1);
  // The empty test is needed because all_of holds for an empty range. "#12" searches for 12, while
  // a lone "#" stays a title search, and words keep their "#" since the original query is used for
  // them.
  bool number = !rest.empty() && std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
  std::string term = number ? std::string(rest) : std::string(query) + " in:title";
  auto base = api_base_for_host(ForgeKind::kGithub, target.key.host);
  if (!base) return std::unexpected(base.error());
  // The whole search expression is encoded as one value, so spaces, "&" or "#" in the query cannot
  // end the parameter.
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

std::string github_list_search_text(std::string_view project, ListState state, const std::optional<Author>& author,
                                    std::string_view query) {
  std::vector<std::string> parts{fmt::format("repo:{} is:pr", project)};
  // Indexed by the numeric value of ListState, so the entries must keep the order of its
  // enumerators. Merged pull requests also count as closed on GitHub, hence "is:unmerged" in the
  // second entry.
  constexpr std::string_view kStates[] = {"is:open", "is:closed is:unmerged", "is:merged", ""};
  parts.emplace_back(kStates[static_cast<int>(state)]);
  if (author) parts.push_back(author->me ? "author:@me" : "author:" + author->login);
  parts.emplace_back(trim_unicode_space(query));
  parts.emplace_back("sort:updated-desc");
  std::string out;
  for (const auto& part : parts) {
    // Empty parts add no separator: project a/b, the first state, no author and a blank query give
    // "repo:a/b is:pr is:open sort:updated-desc".
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string github_pr_fragment(bool with_total_comments) {
  std::string fragment(kPrFragment);
  // The leading space goes with the field, which keeps the remaining fields separated by one. If
  // the text were not found, erase would throw out_of_range.
  if (!with_total_comments) fragment.erase(fragment.find(" totalCommentsCount"), std::strlen(" totalCommentsCount"));
  return fragment;
}

std::string github_list_document(bool with_total_comments) {
  return std::string(kListQuery) + github_pr_fragment(with_total_comments);
}

std::optional<IssueRef> github_read_search_item(const Json& hit) {
  if (!hit.is_object()) return std::nullopt;
  auto number = hit.find("number");
  // A negative number is rejected before the unsigned read, which would turn -1 into
  // 18446744073709551615.
  if (number == hit.end() || !number->is_number_integer() ||
      (!number->is_number_unsigned() && number->get<int64_t>() < 0)) {
    return std::nullopt;
  }
  IssueRef ref{.number = number->get<uint64_t>(), .title = json_str(hit, "/title")};
  auto pull = hit.find("pull_request");
  ref.isPr = pull != hit.end() && !pull->is_null();
  // REST reports a merged pull request as "closed", so a "merged_at" that is not null decides. The
  // isPr test comes first because `pull` may be the end iterator.
  bool merged = ref.isPr && pull->is_object() && pull->contains("merged_at") && !pull->at("merged_at").is_null();
  ref.state = merged ? "merged" : json_str(hit, "/state");
  return ref;
}

}  // namespace q7::forge
