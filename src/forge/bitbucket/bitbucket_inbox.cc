// The Bitbucket Cloud inbox: the user's own open pull requests per workspace and the review requests per
// repository, in bounded steps, with the last answer handed out again for a few minutes.
#include <fmt/format.h>

#include "core/clock.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Fills one set of inbox sections from two passes of requests: own pull requests per workspace,
// sorted by bb_own_section, then review requests per repository. bitbucket_load_inbox looks in
// last_inbox first, then reads the user, whose uuid both passes need, and then gets the workspaces
// from bb_workspaces. One list of seen keys runs through both passes, so their order decides where
// a pull request lands. The tables are shared between callers, and their mutex is held for a
// look-up or a store but not during a request. A failed request ends the load with its error and
// leaves last_inbox as it was.
constexpr uint64_t kInboxKeptMs = 300000;
constexpr uint64_t kWideInboxKeptMs = 60000;
// Compared with <=, so a list of exactly this age is still used and one of 3600000 ms, a full
// hour, is asked for again.
constexpr uint64_t kWorkspacesKeptMs = 3599999;
constexpr size_t kInboxWorkspaces = 5;
constexpr size_t kInboxRepositories = 10;

using BbFilter = std::optional<std::vector<std::string>>;

uint64_t bb_now_ms() { return static_cast<uint64_t>(unix_millis_now()); }

// A clock set back would make the unsigned difference wrap to a huge age. With now 1000 and then
// 4000 this gives 0, so the entry counts as just stored.
uint64_t bb_age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// An absent filter and an empty one get different keys. Projects are joined in the order given, so
// the same ones in another order make a separate entry.
std::string bb_filter_key(const BbFilter& filter) {
  if (!filter) return "*";
  std::string out;
  for (const auto& project : *filter) {
    if (!out.empty()) out += ",";
    out += project;
  }
  return out;
}

bool bb_in_filter(const BbFilter& filter, const PrSummary& summary) {
  return !filter || std::ranges::find(*filter, summary.project) != filter->end();
}

// The draft test comes first, so an approved draft stays under "drafts". Both "reviewRequired" and
// no decision at all end in "waiting".
std::string_view bb_own_section(const PrSummary& summary) {
  if (summary.draft) return "drafts";
  if (summary.reviewDecision == "approved") return "approved";
  if (summary.reviewDecision == "changesRequested") return "returned";
  return "waiting";
}

// The result points into the answer or at the shared empty array, so the answer must outlive its
// use.
const Json& bb_values_of(const Json& answer) {
  static const Json empty = Json::array();
  const Json* values = json_find(answer, "/values");
  return values != nullptr && values->is_array() ? *values : empty;
}

ForgeResult<std::vector<std::string>> bb_workspaces(ForgeState& state, const PrTarget& account,
                                                    const BbFilter& filter) {
  std::vector<std::string> out;
  if (filter) {
    out = owner_segments(*filter);
  } else {
    BitbucketTables& tables = *state.bitbucket;
    uint64_t now = bb_now_ms();
    std::optional<std::vector<std::string>> kept;
    {
      MutexLock lock(tables.mutex);
      auto found = tables.workspaces.find(account.account.id);
      if (found != tables.workspaces.end() && bb_age(now, found->second.first) <= kWorkspacesKeptMs) {
        kept = found->second.second;
      }
    }
    if (kept) {
      out = std::move(*kept);
    } else {
      auto base = api_base_for_host(ForgeKind::kBitbucket, account.account.host);
      if (!base) return std::unexpected(base.error());
      auto answer = forge_get_json(*state.http, *base + "/user/workspaces?pagelen=10", account.auth);
      if (!answer) return std::unexpected(answer.error());
      out = bitbucket_workspace_slugs(bb_values_of(*answer));
      MutexLock lock(tables.mutex);
      tables.workspaces[account.account.id] = {now, out};
    }
  }
  // unique drops only neighbouring repeats, hence the sort. The order also decides which
  // workspaces are asked when there are more than kInboxWorkspaces.
  std::ranges::sort(out);
  auto repeated = std::ranges::unique(out);
  out.erase(repeated.begin(), repeated.end());
  return out;
}

}  // namespace

ForgeResult<std::vector<InboxSection>> bitbucket_load_inbox(ForgeState& state, const PrTarget& account,
                                                            const BbFilter& projects, bool wide) {
  BitbucketTables& tables = *state.bitbucket;
  const uint64_t load_time = bb_now_ms();
  auto key = std::make_pair(account.account.id, bb_filter_key(projects));
  {
    MutexLock lock(tables.mutex);
    auto found = tables.last_inbox.find(key);
    // `wide` is not part of the key; it only shortens the accepted age. An entry 90 seconds old is
    // handed out normally but loaded anew for a wide call.
    if (found != tables.last_inbox.end() &&
        bb_age(load_time, found->second.at_ms) < (wide ? kWideInboxKeptMs : kInboxKeptMs)) {
      return found->second.sections;
    }
  }
  auto user = bitbucket_read_user(state, account.auth, account.account.host);
  if (!user) return std::unexpected(user.error());
  auto sections = empty_inbox_sections();
  std::vector<std::string> seen;
  auto workspaces = bb_workspaces(state, account, projects);
  if (!workspaces) return std::unexpected(workspaces.error());
  const std::string& host = account.account.host;
  size_t own_refused = 0, review_refused = 0;
  auto take = [&](const Json& answer, auto&& section_of, size_t& refused) {
    refused += refused_records(bb_values_of(answer));
    for (const auto& pull : bb_values_of(answer)) {
      auto summary = bitbucket_parse_pr_summary(pull, host, account.account.id, &*user);
      // A workspace answers for all its repositories, so pull requests outside the filter are
      // dropped here, without counting as refused.
      if (!summary || !bb_in_filter(projects, *summary)) continue;
      std::string_view section = section_of(*summary);
      add_to_inbox_section(seen, sections, section, std::move(*summary));
    }
  };
  for (size_t i = 0; i < workspaces->size() && i < kInboxWorkspaces; ++i) {
    auto base = api_base_for_host(ForgeKind::kBitbucket, host);
    if (!base) return std::unexpected(base.error());
    std::string url = fmt::format("{}/workspaces/{}/pullrequests/{}?state=OPEN&pagelen=50", *base,
                                  encode_url_segment((*workspaces)[i]), encode_url_segment(user->uuid));
    auto answer = forge_get_json(*state.http, url, account.auth);
    if (!answer) return std::unexpected(answer.error());
    take(*answer, bb_own_section, own_refused);
  }
  // Without a filter there is no list of repositories to ask, so the account's recently used ones
  // stand in.
  std::vector<std::string> repositories = projects ? *projects : recent_projects(tables, account.account.id);
  std::string query = fmt::format("reviewers.uuid=\"{}\" AND state=\"OPEN\"", user->uuid);
  for (size_t i = 0; i < repositories.size() && i < kInboxRepositories; ++i) {
    auto repo = bitbucket_repo_url(host, repositories[i]);
    if (!repo) return std::unexpected(repo.error());
    auto answer = forge_get_json(
        *state.http, fmt::format("{}/pullrequests?q={}&pagelen=50", *repo, encode_url_segment(query)), account.auth);
    if (!answer) return std::unexpected(answer.error());
    take(
        *answer, [](const PrSummary&) { return std::string_view("needsReview"); }, review_refused);
  }
  note_refused_inbox_results(sections, "needsReview", host, review_refused);
  note_refused_inbox_results(sections, "waiting", host, own_refused);
  // Recent projects cannot prove the list complete, so it is marked truncated whenever no filter
  // was given. With a filter, 10 repositories leave the mark off and 11 set it.
  if (!projects || repositories.size() > kInboxRepositories) {
    std::ranges::find(sections, "needsReview", &InboxSection::id)->truncated = true;
  }
  MutexLock lock(tables.mutex);
  // Stored under the time taken before the requests, so a slow load does not lengthen the entry's
  // life.
  tables.last_inbox[key] = {load_time, sections};
  return sections;
}

}  // namespace q7::forge
