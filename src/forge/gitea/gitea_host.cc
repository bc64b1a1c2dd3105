// The Gitea and Forgejo roads of the account check and the pull-request list.
#include <fmt/format.h>

#include <future>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// Answers what the program asks about a server and its account: which flavor it is, who owns a
// token, which pull requests a project has and what its default branch is. gitea_list picks one of
// two endpoints, filters each page by the wanted state and, on the plain listing, starts one
// status read for each open pull request with a known head. Those reads run on their own threads,
// so the shared state must allow concurrent requests. Missing check results or a missing branch
// name never fail the larger call.
constexpr int kStatusLimit = 50;

// Applied to each parsed entry because the query alone cannot separate merged from closed. A
// filtered page can therefore hold fewer items than were asked for.
bool in_list_state(const PrSummary& summary, ListState state) {
  switch (state) {
    case ListState::kOpen:
      return summary.state == "open";
    case ListState::kClosed:
      return summary.state == "closed";
    case ListState::kMerged:
      return summary.state == "merged";
    case ListState::kAll:
      return true;
  }
  return true;
}

// The status reads of one page run together; each replaces its pull request's check word.
void fill_head_checks(ForgeState& state, const PrTarget& target, std::vector<PrSummary>& items) {
  std::vector<std::pair<size_t, std::future<std::optional<std::string>>>> reads;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].state != "open" || !items[i].headSha) continue;
    // The summary is copied into the task, while state and target are held by reference. That
    // holds because the loop below waits for the reads before this function returns.
    reads.emplace_back(i, std::async(std::launch::async, [&state, &target, summary = items[i]] {
                         return gitea_head_checks(state, target, summary);
                       }));
  }
  // Each result carries its item's index, so the order in which the reads finish does not matter.
  // No value means the item keeps its old check word.
  for (auto& [at, read] : reads) {
    if (auto checks = read.get()) items[at].checks = *checks;
  }
}

}  // namespace

std::expected<OrderedJson, std::string> gitea_server_probe(ForgeState& state, const std::string& host) {
  auto probe =
      probe_server_version(state, ForgeKind::kGitea, host, "/version", "/version", false, "a Gitea or Forgejo server");
  if (!probe) return probe;
  // This second request only tells the two apart: a 2xx answer on Forgejo's own path gives
  // "forgejo", while any other answer or a failure gives "gitea" and leaves the probe successful.
  auto forgejo = forge_execute(*state.http, {.url = host_origin(host) + "/api/forgejo/v1/version"});
  (*probe)["flavor"] = forgejo && forgejo->status >= 200 && forgejo->status <= 299 ? "forgejo" : "gitea";
  return probe;
}

ForgeResult<TokenOwner> gitea_verify_token(ForgeState& state, const AccountApiRef& ref) {
  auto base = api_base_for_host(ForgeKind::kGitea, ref.host);
  if (!base) return std::unexpected(base.error());
  auto user = forge_get_json(*state.http, *base + "/user", *ref.auth);
  if (!user) return std::unexpected(user.error());
  Person person = gitea_parse_person(*user);
  TokenOwner owner{.login = person.login, .avatarUrl = person.avatarUrl};
  if (auto name = json_opt_str(*user, "/full_name"); name && !name->empty()) owner.name = name;
  return owner;
}

// No value means there is nothing to ask, for a pull request that is not open or has no head. A
// failed read gives "none" instead, so one bad answer does not spoil the list.
std::optional<std::string> gitea_head_checks(ForgeState& state, const PrTarget& target, const PrSummary& summary) {
  if (summary.state != "open" || !summary.headSha) return std::nullopt;
  auto repo = gitea_repo_url(target.account.host, summary.project);
  if (!repo) return "none";
  std::string url =
      fmt::format("{}/commits/{}/status?page=1&limit={}", *repo, encode_url_segment(*summary.headSha), kStatusLimit);
  auto answer = forge_get_json_cached(*state.http, url, target.auth);
  if (!answer) return "none";
  return gitea_parse_statuses(target.account.host, *summary.headSha, *answer).rollup;
}

ForgeResult<PrListPage> gitea_list(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  auto start = start_numbered_list(target, request);
  if (!start) return std::unexpected(start.error());
  auto repo = gitea_repo_url(target.account.host, start->project);
  if (!repo) return std::unexpected(repo.error());
  // Open, closed, merged, all: the host lists merged pull requests among the closed ones.
  constexpr std::string_view kStates[] = {"open", "closed", "closed", "all"};
  // The table is indexed by the enum's numeric value, so its order must match the order of
  // ListState. For the merged state it sends "closed", and in_list_state then drops entries that
  // were closed without merging.
  std::string_view state_value = kStates[static_cast<int>(request.listState)];
  std::string text(trim_unicode_space(request.query));
  // Text or author filters go through the issue search, whose entries have another shape and need
  // their own parser below.
  bool search = !text.empty() || request.author;
  std::string url;
  if (search) {
    url = fmt::format("{}/issues?type=pulls&state={}&limit={}&page={}", *repo, state_value, kListPageSize, start->page);
    if (!text.empty()) url += "&q=" + form_encode(text);
    if (request.author) {
      // A filter on the user's own pull requests is resolved to the account's login before it is
      // sent.
      url += "&created_by=" + form_encode(request.author->me ? target.account.login : request.author->login);
    }
  } else {
    url = fmt::format("{}/pulls?state={}&limit={}&page={}", *repo, state_value, kListPageSize, start->page);
  }
  if (!parse_url(url)) return std::unexpected(ForgeError::bad("invalid project"));
  auto out = read_array_list_page(state, target, url, start->page, [&](const Json& entry) {
    auto summary = search ? gitea_parse_issue_pr_summary(entry, target.account.host, target.account.id)
                          : gitea_parse_pr_summary(entry, target.account.host, target.account.id);
    if (summary && !in_list_state(*summary, request.listState)) summary.reset();
    return summary;
  });
  if (!out) return out;
  // Only rows of the plain listing get status reads; searched rows keep the check word their
  // parser gave them.
  if (!search) fill_head_checks(state, target, out->items);
  return out;
}

// The repository's default branch as the server names it; any failure leaves it unknown and costs nothing else.
std::optional<std::string> gitea_default_branch(ForgeState& state, const PrTarget& target, const std::string& project) {
  auto url = gitea_repo_url(target.account.host, project);
  if (!url) return std::nullopt;
  auto repo = forge_get_json_cached(*state.http, *url, target.auth);
  if (!repo) return std::nullopt;
  auto name = json_opt_str(*repo, "/default_branch");
  // An empty name counts as unknown, so callers do not receive an empty branch.
  if (!name || name->empty()) return std::nullopt;
  return name;
}

}  // namespace q7::forge
