// The Azure DevOps inbox. Azure DevOps searches pull requests one project at a time, so a load reads the
// organization's project list (kept an hour), searches a bounded choice of projects, looks at the user's teams
// on every second load, and answers from this load's results together with the earlier loads' still kept in
// the adapter's inbox tables. Every table access is one short step under the state's lock, never across a
// request.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "core/clock.h"
#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Sorts the user's active Azure DevOps pull requests into inbox sections: those waiting for the
// user's review, directly or through a team, and the user's own. azure_load_inbox fills one
// AzureInboxLoad that the helpers share; they store raw search results in the account's inbox
// record, and azure_inbox_assemble builds the sections from that record rather than from the
// answers. Order matters: old results expire before projects are chosen, projects are searched
// before their team lists are read, and team lists come before team searches. Search results carry
// the load's start time, which later decides rotation, progress counts and whether a vote is
// newer.
constexpr uint64_t kInboxListKeptMs = 3'599'999;
// Ages are compared with <=, so the limit is one millisecond under half an hour: an age of
// 1,799,999 ms still counts as read, 1,800,000 ms does not. The list limit above works the same
// way for one hour.
constexpr uint64_t kInboxReadMs = 1'799'999;
constexpr size_t kInboxMostProjects = 500;
// Serves both as the $top of a search and as the test for a cut-off answer, so the two must stay
// the same number.
constexpr size_t kInboxSearchTop = 50;
constexpr std::string_view kInboxGroupsNote =
    "Azure DevOps: team review requests only — requests through security groups are not listed";

// A clock before 1970 gives 0; a plain cast of a negative value would wrap to a huge time and make
// everything kept look expired.
uint64_t azure_inbox_now() {
  int64_t now = unix_millis_now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// A stamp ahead of `now`, as after the clock was set back, counts as age 0, because the unsigned
// subtraction would wrap.
uint64_t azure_inbox_age(uint64_t now, uint64_t fetched_at) { return fetched_at > now ? 0 : now - fetched_at; }

// Copies the elements out, so they outlive the answer. A missing or non-array "value" reads as no
// results, not as an error.
std::vector<Json> azure_inbox_values(const Json& answer) {
  const Json* value = json_find(answer, "/value");
  if (value == nullptr || !value->is_array()) return {};
  return std::vector<Json>(value->begin(), value->end());
}

// Marks the errors that concern one resource the user cannot read. Callers step over these, while
// other kinds may end the load.
bool azure_inbox_gone(const ForgeError& error) {
  return error.kind == ForgeErrorKind::kScope || error.kind == ForgeErrorKind::kNotFound;
}

// Everything one load needs to send its requests and read what comes back.
struct AzureInboxLoad {
  ForgeState& state;
  AccountApiRef view;
  std::string account_id;
  std::string host;
  std::string org_url;
  std::string org;       // the account's organization text
  std::string org_head;  // the organization as project paths start with it
  AzureViewer viewer;
  // Stamps the search results of this load and is the reference time for ages in the assembly, so
  // everything searched now has age 0 there.
  uint64_t started = 0;
  // Set when projects may be absent from the answer: no complete project list, or a project that
  // turned out to be unreadable. It ends up as `truncated` on the two main sections.
  bool partial = false;
};

// Rate headers are looked at on success only; after a failure the caller notes the pause from the
// error's `retry_at`.
ForgeResult<AzureJsonAnswer> azure_inbox_get(AzureInboxLoad& load, const std::string& address) {
  auto answer = azure_api_version_error(load.state, load.view, "GET", azure_add_api_version(load.view, address));
  if (answer) azure_rate_limit_pause(load.account_id, answer->headers, azure_inbox_now());
  return answer;
}

struct AzureListedProject {
  std::string name;
  uint64_t changed = 0;
};

// The organization's projects newest first; none when the host does not let the user list them.
ForgeResult<std::optional<AzureProjectList>> azure_inbox_project_list(AzureInboxLoad& load) {
  uint64_t now = azure_inbox_now();
  AzureProcessState& memory = azure_process_state();
  {
    // The lock covers only the look-up, so two loads running at once may both fetch the list; the
    // later one to finish overwrites the other's.
    MutexLock lock(memory.mutex);
    auto kept = memory.project_lists.find(load.account_id);
    if (kept != memory.project_lists.end() && azure_inbox_age(now, kept->second.fetched_at) <= kInboxListKeptMs) {
      return kept->second;
    }
  }
  std::vector<AzureListedProject> listed;
  bool truncated = false;
  std::optional<std::string> token;
  for (;;) {
    std::string address = load.org_url + "/_apis/projects?$top=100";
    if (token) address += "&continuationToken=" + encode_url_segment(*token);
    auto page = azure_inbox_get(load, address);
    if (!page) {
      // Nothing is stored for this outcome, so the next load asks again.
      if (azure_inbox_gone(page.error())) return std::nullopt;
      return std::unexpected(page.error());
    }
    std::vector<Json> values = azure_inbox_values(page->json);
    for (const auto& project : values) {
      auto name = json_opt_str(project, "/name");
      if (!name) continue;
      auto changed = parse_timestamp_ms(json_str(project, "/lastUpdateTime"));
      // Names are kept in encoded form because they are put into addresses as they stand and
      // compared with the names in project paths. A project without a readable time gets 0 and
      // sorts last.
      listed.push_back({encode_azure_name(*name), changed.value_or(0)});
    }
    // Cleared before the headers are read; otherwise the last page, which brings no token, would
    // be followed by a request with the old one.
    token.reset();
    if (auto it = page->headers.find("x-ms-continuationtoken"); it != page->headers.end()) {
      if (azure_usable_continuation(it->second)) token = it->second;
    }
    // An empty page ends the paging even if it carries a token, so a host that keeps sending
    // tokens cannot hold the loop.
    if (!token || values.empty()) break;
    // Reached only when a further page exists, so `truncated` means projects were left unread.
    // With full pages of 100 this happens after the fifth.
    if (listed.size() >= kInboxMostProjects) {
      truncated = true;
      break;
    }
  }
  std::ranges::stable_sort(listed, [](const AzureListedProject& a, const AzureListedProject& b) {
    // The name breaks ties, so projects with equal times keep the same order whatever order the
    // host lists them in.
    return a.changed != b.changed ? a.changed > b.changed : a.name < b.name;
  });
  AzureProjectList list{.fetched_at = now, .truncated = truncated};
  for (const auto& project : listed) {
    if (list.names.size() >= kInboxMostProjects) break;
    push_unique_text(list.names, project.name);
  }
  MutexLock lock(memory.mutex);
  memory.project_lists[load.account_id] = list;
  return list;
}

// Orders the projects worth searching: those named by the filter, then linked ones, then recently
// opened ones, then the rest of the list. The filter only moves its projects to the front here;
// other projects stay candidates, and their pull requests are dropped later by
// AzureInboxAssembly::read.
std::vector<std::string> azure_inbox_candidates(AzureInboxLoad& load, const std::optional<AzureProjectList>& list,
                                                const std::optional<std::vector<std::string>>& filter,
                                                size_t& priority) {
  std::vector<std::string> candidates;
  if (filter) {
    for (const auto& path : *filter) {
      size_t first = path.find('/');
      if (first == std::string::npos) continue;
      size_t second = path.find('/', first + 1);
      // Takes the middle segment: in "acme/web/api" the slashes are at 4 and 8, so this is
      // substr(5, 3), "web". Without a second slash the rest of the text is the project.
      std::string project =
          path.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (ascii_lower(path.substr(0, first)) == ascii_lower(load.org_head)) push_unique_text(candidates, project);
    }
  }
  auto [linked, opened] = azure_remembered_projects(load.account_id);
  // A missing or cut-off list cannot show that a remembered project is gone, so every remembered
  // name is accepted then. A full list admits only the names it contains.
  bool any = !list || list->truncated;
  for (const auto* remembered : {&linked, &opened}) {
    for (const auto& name : *remembered) {
      if (any || std::ranges::find(list->names, name) != list->names.end()) push_unique_text(candidates, name);
    }
  }
  // Must be taken before the listed names are added: it is the length of the preferred front part,
  // from which azure_choose_projects takes up to three regardless of their age.
  priority = candidates.size();
  if (list) {
    for (const auto& name : list->names) push_unique_text(candidates, name);
  }
  return candidates;
}

// `project` must already be encoded, since only the id is escaped here.
std::string azure_inbox_search(const AzureInboxLoad& load, const std::string& project, std::string_view criterion,
                               std::string_view id) {
  return fmt::format("{}/{}/_apis/git/pullrequests?searchCriteria.{}={}&searchCriteria.status=active&$top={}",
                     load.org_url, project, criterion, encode_url_segment(id), kInboxSearchTop);
}

// The two searches of each chosen project; the projects read in full, in order.
ForgeResult<std::vector<std::string>> azure_inbox_search_projects(AzureInboxLoad& load,
                                                                  const std::vector<std::string>& chosen) {
  std::vector<std::string> read;
  AzureProcessState& memory = azure_process_state();
  for (const auto& project : chosen) {
    std::vector<Json> found[2];
    bool gone = false;
    const std::string_view criteria[2] = {"reviewerId", "creatorId"};
    // Once the first search finds the project unreadable, the second is not sent.
    for (size_t i = 0; i < 2 && !gone; ++i) {
      auto answer = azure_inbox_get(load, azure_inbox_search(load, project, criteria[i], load.viewer.id));
      if (answer) {
        found[i] = azure_inbox_values(answer->json);
        continue;
      }
      if (azure_inbox_gone(answer.error())) {
        load.partial = true;
        // Also stores empty results dated to this load, so the project goes to the back of the
        // rotation instead of being picked again as never searched.
        azure_forget_project(load.account_id, project, load.started);
        gone = true;
        continue;
      }
      if (answer.error().kind == ForgeErrorKind::kRate) azure_note_rate_pause(load.account_id, answer.error().retry_at);
      // Any other failure ends the whole load, but projects stored earlier in the loop stay in the
      // record and serve the next load.
      return std::unexpected(answer.error());
    }
    if (gone) continue;
    read.push_back(project);
    // A full answer of 50 cannot be told from a cut-off one, so it counts as truncated. The sizes
    // have to be read before the vectors are moved below.
    bool truncated = found[0].size() >= kInboxSearchTop || found[1].size() >= kInboxSearchTop;
    MutexLock lock(memory.mutex);
    // Both searches are stored together and only after both succeeded, so a record never mixes
    // results of two loads.
    memory.inbox[load.account_id].projects[project] = AzureProjectResults{.reviewer_results = std::move(found[0]),
                                                                          .creator_results = std::move(found[1]),
                                                                          .fetched_at = load.started,
                                                                          .truncated = truncated};
  }
  return read;
}

bool azure_inbox_paused(const std::string& account_id) { return azure_inbox_now() < azure_pause_deadline(account_id); }

// The user's teams in each project read in this load, read again after half an hour.
ForgeResult<void> azure_inbox_team_lists(AzureInboxLoad& load, const std::vector<std::string>& read) {
  AzureProcessState& memory = azure_process_state();
  for (const auto& project : read) {
    // A pause ends the team work without an error: the inbox is still assembled from what is
    // stored, and the remaining projects wait for a later load.
    if (azure_inbox_paused(load.account_id)) return {};
    uint64_t now = azure_inbox_now();
    {
      MutexLock lock(memory.mutex);
      auto& lists = memory.inbox[load.account_id].team_lists;
      auto kept = lists.find(project);
      if (kept != lists.end() && azure_inbox_age(now, kept->second.fetched_at) <= kInboxReadMs) continue;
    }
    auto answer =
        azure_inbox_get(load, fmt::format("{}/_apis/projects/{}/teams?$mine=true&$top=5", load.org_url, project));
    std::vector<AzureTeam> teams;
    if (answer) {
      teams = azure_next_team(azure_inbox_values(answer->json));
    } else {
      const ForgeError& error = answer.error();
      if (error.kind == ForgeErrorKind::kAuth) return std::unexpected(error);
      if (error.kind == ForgeErrorKind::kRate) {
        azure_note_rate_pause(load.account_id, error.retry_at);
        return {};
      }
      // Other failures store nothing, so the list is tried again at the next chance. Unreadable
      // projects and bad requests fall through and store an empty team list, which keeps them from
      // being asked again for half an hour.
      if (!azure_inbox_gone(error) && error.kind != ForgeErrorKind::kBad) continue;
    }
    MutexLock lock(memory.mutex);
    memory.inbox[load.account_id].team_lists[project] = AzureProjectTeams{.fetched_at = now, .teams = std::move(teams)};
  }
  return {};
}

// At most ten of the candidates' teams, rotating through them across loads.
ForgeResult<void> azure_inbox_team_searches(AzureInboxLoad& load, const std::vector<std::string>& candidates) {
  AzureProcessState& memory = azure_process_state();
  std::vector<AzureTeamRequest> batch;
  if (!azure_inbox_paused(load.account_id)) {
    MutexLock lock(memory.mutex);
    // The batch is a copy, so the requests below run without the lock. During a pause it stays
    // empty and the offset does not move.
    batch = azure_pick_team_batch(memory.inbox[load.account_id], candidates);
  }
  uint64_t sent = 0;
  ForgeResult<void> outcome;
  for (const auto& team : batch) {
    if (azure_inbox_paused(load.account_id)) break;
    // Counted before the answer is known, so a team whose search fails does not block the
    // rotation. If a pause stops a batch of ten after four requests, the offset grows by 4 and the
    // next batch starts at the fifth team, provided the team lists are unchanged.
    ++sent;
    auto answer = azure_inbox_get(load, azure_inbox_search(load, team.project, "reviewerId", team.team_id));
    if (!answer) {
      const ForgeError& error = answer.error();
      if (error.kind == ForgeErrorKind::kAuth) {
        outcome = std::unexpected(error);
        // Leaves the loop instead of returning, so that the offset below is still advanced before
        // the error is handed back.
        break;
      }
      if (error.kind == ForgeErrorKind::kRate) {
        azure_note_rate_pause(load.account_id, error.retry_at);
        break;
      }
      // The team's earlier results stay in the record and are still shown until they expire.
      continue;
    }
    std::vector<Json> results = azure_inbox_values(answer->json);
    bool truncated = results.size() >= kInboxSearchTop;
    MutexLock lock(memory.mutex);
    memory.inbox[load.account_id].teams[team.team_id] = AzureTeamResults{.project = team.project,
                                                                         .team_name = team.team_name,
                                                                         .results = std::move(results),
                                                                         .fetched_at = load.started,
                                                                         .truncated = truncated};
  }
  MutexLock lock(memory.mutex);
  memory.inbox[load.account_id].team_offset += sent;
  return outcome;
}

// Builds the five sections from copies of the record's results.
struct AzureInboxAssembly {
  const AzureInboxLoad& load;
  const std::optional<std::vector<std::string>>& filter;
  std::vector<InboxSection> sections = empty_inbox_sections();
  // Keys of pull requests already placed. The first placement wins, so the order in which the
  // assembly feeds results decides the section.
  std::vector<std::string> seen;

  // None when the pull request cannot be parsed or its project path is not in the filter; without
  // a filter everything parsed passes.
  std::optional<PrSummary> read(const Json& pull, bool with_user) const {
    auto summary = azure_parse_pr_summary(pull, load.host, load.org, load.account_id,
                                          with_user ? std::optional(load.viewer) : std::nullopt);
    if (summary && filter && std::ranges::find(*filter, summary->project) == filter->end()) return std::nullopt;
    return summary;
  }
  bool first_sight(const PrSummary& summary) {
    if (std::ranges::find(seen, summary.key) != seen.end()) return false;
    seen.push_back(summary.key);
    return true;
  }
  // `id` must be one of the sections made by empty_inbox_sections, as the look-up result is used
  // directly.
  void add(std::string_view id, PrSummary summary) {
    auto section = std::ranges::find(sections, id, &InboxSection::id);
    section->items.push_back(std::move(summary));
    ++section->total;
  }
  void add_own(const Json& pull) {
    auto summary = read(pull, true);
    if (!summary || !first_sight(*summary)) return;
    std::string_view id = "waiting";
    // Draft is tested first, so an approved draft goes to "drafts", not "approved". Without a
    // decision the pull request stays in "waiting".
    if (summary->draft) {
      id = "drafts";
    } else if (summary->reviewDecision == "approved") {
      id = "approved";
    } else if (summary->reviewDecision == "changesRequested") {
      id = "returned";
    }
    add(id, std::move(*summary));
  }
};

// Works on copies taken in one step under the lock, so the parsing runs unlocked and on one
// consistent state. Direct review requests and own pull requests are placed before team requests,
// so a pull request that is both appears as the direct one, without `via`.
std::vector<InboxSection> azure_inbox_assemble(const AzureInboxLoad& load, const std::vector<std::string>& candidates,
                                               const std::optional<std::vector<std::string>>& filter) {
  std::map<std::string, AzureProjectResults> projects;
  std::map<std::string, AzureTeamResults> teams;
  {
    AzureProcessState& memory = azure_process_state();
    MutexLock lock(memory.mutex);
    const AzureInboxRecord& record = memory.inbox[load.account_id];
    projects = record.projects;
    teams = record.teams;
  }
  AzureInboxAssembly out{.load = load, .filter = filter};
  bool partial = load.partial;
  size_t read_count = 0, review_refused = 0, own_refused = 0;
  std::map<std::string, uint64_t> voted_at;
  for (const auto& project : candidates) {
    auto found = projects.find(project);
    if (found == projects.end()) continue;
    const AzureProjectResults& results = found->second;
    // Results between half an hour and an hour old are still listed but do not count as read, so
    // the progress note can lag behind what is shown.
    if (azure_inbox_age(load.started, results.fetched_at) <= kInboxReadMs) ++read_count;
    partial = partial || results.truncated;
    review_refused += refused_records(results.reviewer_results);
    own_refused += refused_records(results.creator_results);
    for (const auto& pull : results.reviewer_results) {
      // A vote of any value means the user has already answered the request.
      if (azure_my_vote(pull, load.viewer) != 0) continue;
      if (auto summary = out.read(pull, true); summary && out.first_sight(*summary)) {
        out.add("needsReview", std::move(*summary));
      }
    }
    for (const auto& pull : results.creator_results) out.add_own(pull);
    // Notes for each pull request the latest time at which the user's own vote was seen. Team
    // results may come from an earlier load and not show that vote yet.
    for (const auto* list : {&results.reviewer_results, &results.creator_results}) {
      for (const auto& pull : *list) {
        if (azure_my_vote(pull, load.viewer) == 0) continue;
        auto summary = azure_parse_pr_summary(pull, load.host, load.org, load.account_id, std::nullopt);
        if (!summary) continue;
        uint64_t& at = voted_at[summary->key];
        at = std::max(at, results.fetched_at);
      }
    }
  }
  std::vector<std::pair<std::string, const AzureTeamResults*>> ordered;
  for (const auto& [id, results] : teams) {
    // The pointers refer into the local `teams` map, which must not change while `ordered` is in
    // use.
    if (std::ranges::find(candidates, results.project) != candidates.end()) ordered.emplace_back(id, &results);
  }
  std::ranges::sort(ordered, [](const auto& a, const auto& b) {
    // A pull request requested from several teams is shown under the first by name; the id settles
    // equal names, so the choice does not change between loads.
    return std::tie(a.second->team_name, a.first) < std::tie(b.second->team_name, b.first);
  });
  for (const auto& [team_id, results] : ordered) {
    partial = partial || results->truncated;
    for (const auto& pull : results->results) {
      if (azure_my_vote(pull, load.viewer) != 0) continue;
      const Json* reviewers = json_find(pull, "/reviewers");
      // The user may have voted on behalf of the team, which shows in the team's reviewer entry
      // rather than as the user's own.
      if (reviewers != nullptr && team_reviewer_user_vote(*reviewers, team_id, load.viewer)) continue;
      const Json* creator = json_find(pull, "/createdBy");
      // Own pull requests belong to the sections filled by add_own, even when the creator search
      // has not returned them yet.
      if (creator != nullptr && json_id_matches(*creator, load.viewer.id)) continue;
      auto summary = out.read(pull, true);
      if (!summary || std::ranges::find(out.seen, summary->key) != out.seen.end()) continue;
      // A vote seen at or after the team search outranks it. With a vote seen at 2000, team
      // results from 1000 are skipped, while results from 3000 that show no vote are newer, so the
      // request is listed again.
      if (auto voted = voted_at.find(summary->key); voted != voted_at.end() && voted->second >= results->fetched_at) {
        continue;
      }
      // Marked only now, not through first_sight, so a pull request skipped for one team's old
      // results can still be listed from another team's newer ones.
      out.seen.push_back(summary->key);
      summary->via = results->team_name;
      out.add("needsReview", std::move(*summary));
    }
  }
  note_refused_inbox_results(out.sections, "needsReview", load.host, review_refused);
  note_refused_inbox_results(out.sections, "waiting", load.host, own_refused);
  // With 40 candidates of which 10 were read within half an hour, both sections get "10 of 40
  // projects read so far" and are marked truncated. Candidates never searched count as unread.
  bool behind = read_count < candidates.size();
  for (InboxSection& section : out.sections) {
    if (section.id != "waiting" && section.id != "needsReview") continue;
    if (behind) {
      section.notes.push_back(InboxNote{
          .text = fmt::format("{}: {} of {} projects read so far", load.org_head, read_count, candidates.size()),
          .at = load.started});
    }
    if (section.id == "needsReview") section.notes.push_back(InboxNote{.text = std::string(kInboxGroupsNote)});
    if (behind || partial) section.truncated = true;
  }
  // A member of a local is not moved implicitly on return; without std::move the sections would be
  // copied.
  return std::move(out.sections);
}

}  // namespace

ForgeResult<std::vector<InboxSection>> azure_load_inbox(ForgeState& state, const PrTarget& account,
                                                        const std::optional<std::vector<std::string>>& projects,
                                                        bool wide) {
  AccountApiRef view = account_api_ref(account);
  auto user = azure_connection_user(state, view);
  if (!user) return std::unexpected(user.error());
  auto head = azure_path_org(view);
  if (!head) return std::unexpected(head.error());
  auto org = azure_account_org(view);
  if (!org) return std::unexpected(org.error());
  auto org_url = azure_org_base_url(view);
  if (!org_url) return std::unexpected(org_url.error());
  AzureInboxLoad load{.state = state,
                      .view = view,
                      .account_id = account.account.id,
                      .host = account.account.host,
                      .org_url = *org_url,
                      .org = *org,
                      .org_head = *head,
                      .viewer = AzureViewer{.id = user->id, .login = user->name},
                      .started = azure_inbox_now()};

  auto list = azure_inbox_project_list(load);
  if (!list) return std::unexpected(list.error());
  // Remembered projects can still be searched without a full list, so this only marks the answer
  // as incomplete.
  if (!*list || (*list)->truncated) load.partial = true;
  size_t priority = 0;
  std::vector<std::string> candidates = azure_inbox_candidates(load, *list, projects, priority);

  std::vector<std::string> chosen;
  AzureProcessState& memory = azure_process_state();
  {
    MutexLock lock(memory.mutex);
    AzureInboxRecord& record = memory.inbox[load.account_id];
    // Has to run before the choice: a project whose results have just expired then counts as never
    // searched and moves ahead of those with kept results.
    azure_expire_inbox_cache(record, load.started);
    chosen = azure_choose_projects(candidates, priority, wide ? 25 : 10, record.projects);
  }
  auto read = azure_inbox_search_projects(load, chosen);
  if (!read) return std::unexpected(read.error());

  uint64_t loads = 0;
  {
    MutexLock lock(memory.mutex);
    // Raised only after the project searches succeeded, so a load that failed there does not use
    // up a turn of team work.
    loads = ++memory.inbox[load.account_id].load_count;
  }
  // Odd counts do team work, so the first load of an account includes it; a wide load does it
  // every time.
  if ((wide || loads % 2 == 1) && !azure_inbox_paused(load.account_id)) {
    // Team lists are read only for projects searched in this load, while the team searches draw on
    // the lists kept for all candidates.
    if (auto lists = azure_inbox_team_lists(load, *read); !lists) return std::unexpected(lists.error());
    if (auto searched = azure_inbox_team_searches(load, candidates); !searched) {
      return std::unexpected(searched.error());
    }
  }
  return azure_inbox_assemble(load, candidates, projects);
}

}  // namespace q7::forge
