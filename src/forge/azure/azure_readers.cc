// Readers of Azure DevOps answers: pull-request summaries, identities, the viewer's vote, the change stamp and the
// latest iteration; and the inbox's memory of recent and scanned projects.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "forge/azure/azure_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Turns Azure DevOps JSON into the program's own values, sends nothing itself, and keeps
// per-account project memory in the shared AzureProcessState. Ids are compared through
// azure_same_id and votes read through azure_vote_of, so the summary, the viewer's vote, the
// change stamp and the team lookups agree on both. Functions that reach the process state lock its
// mutex themselves; those given an AzureInboxRecord or a results map take no lock. The remembered
// projects and stored fetch times feed the choice of what the inbox scans next.
constexpr size_t kAzureRecentProjects = 20;

// Ids match without regard to letter case, so "AB-1" equals "ab-1". An empty id matches nothing,
// not even another empty one; otherwise two objects lacking an id would pass as the same person.
bool azure_same_id(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Only a JSON integer counts. A missing vote, a fraction or a string such as "10" reads as 0, the
// same as not having voted.
int64_t azure_vote_of(const Json& reviewer) {
  const Json* vote = json_member_at(reviewer, "vote");
  if (vote == nullptr) return 0;
  if (vote->is_number_integer()) return vote->get<int64_t>();
  return 0;
}

// Splits the time into a UTC day and the time within it: 1500 gives "1970-01-01T00:00:01.500Z". A
// year past 9999 would not fit the four-digit field, so the result is then empty.
std::string azure_rfc3339_millis(uint64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> at{milliseconds(ms)};
  auto day = floor<days>(at);
  year_month_day date{day};
  if (!date.ok() || int(date.year()) > 9999) return "";
  hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

void azure_erase_project(std::vector<std::string>& list, const std::string& project) { std::erase(list, project); }

using ProjectLists = std::map<std::string, std::vector<std::string>> AzureProcessState::*;

// The newest first, at most `kAzureRecentProjects`.
void put_project_first(ProjectLists lists, const std::string& account_id, const std::string& project) {
  // The member pointer `lists` picks which map of the process state changes, so recent and linked
  // projects share one ordering and one size limit.
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  auto& list = (memory.*lists)[account_id];
  // Erasing before inserting moves a known project to the front instead of listing it twice: [A,
  // B, C] with C becomes [C, A, B]. A twenty-first distinct project pushes out the last.
  azure_erase_project(list, project);
  list.insert(list.begin(), project);
  if (list.size() > kAzureRecentProjects) list.resize(kAzureRecentProjects);
}

}  // namespace

// Only branch refs are shortened: "refs/heads/main" gives "main", while "refs/tags/v1" stays
// whole.
std::string strip_heads_prefix(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (ref.starts_with(kHeads)) ref.remove_prefix(kHeads.size());
  return std::string(ref);
}

// The viewer is recognised by id before any name is read, so their own entries carry viewer->login
// even if the answer names them differently. Others get uniqueName, then displayName, then
// "ghost".
Person azure_parse_identity(const Json& identity, const std::optional<AzureViewer>& viewer) {
  if (viewer && azure_same_id(json_str(identity, "/id"), viewer->id)) return Person{.login = viewer->login};
  auto unique = json_opt_str(identity, "/uniqueName");
  if (unique && !unique->empty()) return Person{.login = *unique};
  if (auto display = json_opt_str(identity, "/displayName")) return Person{.login = *display};
  return Person{.login = "ghost"};
}

// Follows azure_same_id, so an empty `id` argument matches no object.
bool json_id_matches(const Json& object, std::string_view id) { return azure_same_id(json_str(object, "/id"), id); }

// Project, repository and a positive number are required, since both the path and the address are
// built from them; without one there is no summary. The other fields are filled as far as the
// answer allows.
std::optional<PrSummary> azure_parse_pr_summary(const Json& pull, std::string_view host, std::string_view org_text,
                                                std::string_view account_id, const std::optional<AzureViewer>& viewer) {
  auto project = json_opt_str(pull, "/repository/project/name");
  auto repository = json_opt_str(pull, "/repository/name");
  const Json* number = json_find(pull, "/pullRequestId");
  // The sign is checked before the number is read as uint64_t below, where a negative value would
  // wrap to a huge one.
  if (!project || !repository || number == nullptr || !number->is_number_integer() || number->get<int64_t>() <= 0) {
    return std::nullopt;
  }
  // A Server's paths start with its collection (the last segment), as the address checks expect.
  std::string org_segment(org_text.substr(org_text.rfind('/') + 1));
  std::string encoded_project = encode_azure_name(*project);
  std::string encoded_repo = encode_azure_name(*repository);
  // The path takes only the last segment of org_text, while the url below keeps all of it:
  // "tfs/Main" gives a path starting "Main/" and a url containing "/tfs/Main/". Without a slash,
  // rfind returns npos, and npos + 1 wraps to 0, so the whole text is the segment.
  PrSummary s = pr_summary_of(host, fmt::format("{}/{}/{}", org_segment, encoded_project, encoded_repo),
                              number->get<uint64_t>(), account_id);
  s.url =
      fmt::format("https://{}/{}/{}/_git/{}/pullrequest/{}", host, org_text, encoded_project, encoded_repo, s.number);
  s.title = json_str(pull, "/title");
  if (const Json* author = json_member_at(pull, "createdBy")) s.author = azure_parse_identity(*author, viewer);
  if (const Json* draft = json_member_at(pull, "isDraft"); draft != nullptr && draft->is_boolean()) s.draft = *draft;
  std::string status = json_str(pull, "/status");
  // Every status other than these two, an empty one included, counts as open.
  s.state = status == "completed" ? "merged" : status == "abandoned" ? "closed" : "open";
  s.createdAt = json_str(pull, "/creationDate");
  // No other change time is read from the pull request, so until it is closed its creation date
  // stands in.
  s.updatedAt = json_opt_str(pull, "/closedDate").value_or(s.createdAt);
  // Reviewers that are no objects decide nothing; the detail's reader counts them.
  size_t refused = 0;
  // A negative vote outweighs approvals: 10, 5 and -5 give changesRequested, 10 and 0 give
  // approved, and zeros alone give reviewRequired. Without reviewer objects the decision is left
  // unset.
  if (auto reviewers = json_records(json_member(pull, "reviewers"), refused); !reviewers.empty()) {
    bool rejected = false;
    bool approved = false;
    for (const Json* reviewer : reviewers) {
      int64_t vote = azure_vote_of(*reviewer);
      rejected = rejected || vote < 0;
      approved = approved || vote > 0;
    }
    s.reviewDecision = rejected ? "changesRequested" : approved ? "approved" : "reviewRequired";
  }
  s.headRef = strip_heads_prefix(json_str(pull, "/sourceRefName"));
  s.baseRef = strip_heads_prefix(json_str(pull, "/targetRefName"));
  s.headSha = json_opt_str(pull, "/lastMergeSourceCommit/commitId");
  return s;
}

// Returns 0 both when the viewer is no reviewer and when they have not voted. The first entry with
// the viewer's id decides.
int64_t azure_my_vote(const Json& pull, const AzureViewer& viewer) {
  const Json* reviewers = json_member_at(pull, "reviewers");
  if (reviewers == nullptr || !reviewers->is_array()) return 0;
  for (const auto& reviewer : *reviewers) {
    if (json_id_matches(reviewer, viewer.id)) return azure_vote_of(reviewer);
  }
  return 0;
}

// Votes are read without a time of their own, so the stamp joins the newest known time, cut to
// whole seconds, with a reviewer hash in the milliseconds. A latest time of 5400 and a hash ending
// in 123 give 5123. The milliseconds are therefore no clock reading, and a changed stamp can be
// smaller than the one before.
std::string azure_pr_change_stamp(const Json& pull, const std::vector<Json>& iterations,
                                  const std::vector<Json>& threads) {
  uint64_t latest = 0;
  // A missing or unreadable date is passed over, so it can't hide the others.
  auto consider = [&latest](const Json& object, const char* pointer) {
    if (auto text = json_opt_str(object, pointer)) {
      if (auto ms = parse_timestamp_ms(*text)) latest = std::max(latest, *ms);
    }
  };
  consider(pull, "/creationDate");
  consider(pull, "/closedDate");
  for (const auto& iteration : iterations) consider(iteration, "/createdDate");
  for (const auto& thread : threads) consider(thread, "/lastUpdatedDate");
  // This is the 64-bit FNV-1a hash: xor the byte, then multiply, with unsigned wrap-around
  // intended. It depends on byte order, so the order of the reviewers matters too.
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  if (const Json* reviewers = json_member_at(pull, "reviewers"); reviewers != nullptr && reviewers->is_array()) {
    for (const auto& reviewer : *reviewers) {
      // The id is lower-cased so that a change of letter case alone doesn't alter the stamp. The
      // closing ";" separates one reviewer's bytes from the next.
      feed(ascii_lower(json_str(reviewer, "/id")));
      feed(std::to_string(azure_vote_of(reviewer)));
      const Json* required = json_member_at(reviewer, "isRequired");
      feed(required != nullptr && required->is_boolean() && required->get<bool>() ? "r" : "o");
      feed(";");
    }
  }
  return azure_rfc3339_millis(latest - latest % 1000 + hash % 1000);
}

// Picks by the largest id, not by position: ids 1, 3, 2 give 3. With equal ids the later entry
// wins, and an empty list gives nullopt.
std::optional<AzureIteration> azure_parse_latest_iteration(const std::vector<Json>& iterations) {
  const Json* best = nullptr;
  uint64_t best_id = 0;
  for (const auto& iteration : iterations) {
    uint64_t id = json_u64_or_zero(iteration, "/id");
    if (best == nullptr || id >= best_id) {
      best = &iteration;
      best_id = id;
    }
  }
  if (best == nullptr) return std::nullopt;
  return AzureIteration{.source_commit = json_str(*best, "/sourceRefCommit/commitId"),
                        .common_commit = json_str(*best, "/commonRefCommit/commitId"),
                        .id = best_id,
                        .created = json_str(*best, "/createdDate")};
}

// Checks the shape only: 7 to 64 hex digits admit shortened ids as well as full SHA-1 (40) and
// SHA-256 (64) ones. The cast is needed because isxdigit is undefined for negative char values.
bool is_object_id(std::string_view text) {
  return text.size() >= 7 && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The key here is the one that azure_forget_project and azure_remembered_projects look up as
// account_id; another key would leave the entry unfound.
void remember_recent_azure_project(const std::string& account_key, const std::string& project) {
  put_project_first(&AzureProcessState::recent_projects, account_key, project);
}

// Takes the second segment of the path: "Main/Web/app" remembers "Web". A path without a slash, or
// with an empty second segment, changes nothing.
void remember_linked_azure_project(const std::string& account_id, std::string_view project_path) {
  size_t first = project_path.find('/');
  if (first == std::string_view::npos) return;
  std::string_view rest = project_path.substr(first + 1);
  std::string name(rest.substr(0, rest.find('/')));
  if (name.empty()) return;
  put_project_first(&AzureProcessState::linked_projects, account_id, name);
}

// Besides leaving both lists, the project gets an empty result stamped with the present time.
// Without that stamp azure_choose_projects would rank it as never fetched and put it ahead of
// projects already read.
void azure_forget_project(const std::string& account_id, const std::string& project, uint64_t now_ms) {
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  if (auto it = memory.linked_projects.find(account_id); it != memory.linked_projects.end()) {
    azure_erase_project(it->second, project);
  }
  if (auto it = memory.recent_projects.find(account_id); it != memory.recent_projects.end()) {
    azure_erase_project(it->second, project);
  }
  memory.inbox[account_id].projects[project] = AzureProjectResults{.fetched_at = now_ms};
}

// Returns copies, linked projects first and recent ones second, so the caller can use them after
// the lock is gone. An unknown account yields empty lists and creates no entry.
std::pair<std::vector<std::string>, std::vector<std::string>> azure_remembered_projects(const std::string& account_id) {
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (auto it = memory.linked_projects.find(account_id); it != memory.linked_projects.end()) out.first = it->second;
  if (auto it = memory.recent_projects.find(account_id); it != memory.recent_projects.end()) out.second = it->second;
  return out;
}

// Seconds become milliseconds, held at UINT64_MAX where the product would wrap round to an early
// time. The later of the old and new pause is kept, so a shorter one can't cut a running pause.
void azure_note_rate_pause(const std::string& account_id, uint64_t retry_at_s) {
  uint64_t until = retry_at_s > UINT64_MAX / 1000 ? UINT64_MAX : retry_at_s * 1000;
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  uint64_t& stored = memory.pause_until[account_id];
  stored = std::max(stored, until);
}

// Keeps the leading priority candidates, then fills up with those fetched longest ago, so each
// gets its turn. With A, B, C, D, priority 1, limit 3, B fetched at 50, D at 20 and C never, the
// result is A, C, D.
std::vector<std::string> azure_choose_projects(const std::vector<std::string>& candidates, size_t priority,
                                               size_t limit,
                                               const std::map<std::string, AzureProjectResults>& results) {
  // The cap of three leaves room for rotation when the limit is higher; further priority
  // candidates compete by age like the rest.
  size_t kept = std::min({size_t{3}, priority, limit, candidates.size()});
  std::vector<std::string> out(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(kept));
  std::vector<std::pair<uint64_t, size_t>> ranked;
  for (size_t i = kept; i < candidates.size(); ++i) {
    auto it = results.find(candidates[i]);
    // Never fetched counts as time 0 and so comes first. The index breaks ties in candidate order.
    ranked.emplace_back(it == results.end() ? 0 : it->second.fetched_at, i);
  }
  std::ranges::sort(ranked);
  for (const auto& [fetched, at] : ranked) {
    if (out.size() >= limit) break;
    out.push_back(candidates[at]);
  }
  return out;
}

// Gathers the teams of the given projects, each id once under the first project that lists it, and
// returns a window of at most ten. With 12 teams and offset 8 it takes 8 to 11, then 0 to 5. The
// record is const here, so moving the offset on is the caller's part.
std::vector<AzureTeamRequest> azure_pick_team_batch(const AzureInboxRecord& record,
                                                    const std::vector<std::string>& projects) {
  constexpr size_t kBatch = 10;
  std::vector<AzureTeamRequest> all;
  for (const auto& project : projects) {
    auto list = record.team_lists.find(project);
    if (list == record.team_lists.end()) continue;
    for (const AzureTeam& team : list->second.teams) {
      if (std::ranges::find(all, team.id, &AzureTeamRequest::team_id) != all.end()) continue;
      all.push_back(AzureTeamRequest{.project = project, .team_id = team.id, .team_name = team.name});
    }
  }
  std::vector<AzureTeamRequest> out;
  // Must come before the remainder below, which would divide by zero.
  if (all.empty()) return out;
  size_t start = record.team_offset % all.size();
  for (size_t i = 0; i < std::min(all.size(), kBatch); ++i) out.push_back(all[(start + i) % all.size()]);
  return out;
}

// Entries go once they are a full hour old. A fetch time ahead of now_ms, as after a clock set
// back, is kept; that test also stops the unsigned subtraction from wrapping.
void azure_expire_inbox_cache(AzureInboxRecord& record, uint64_t now_ms) {
  constexpr uint64_t kKeptMs = 3'600'000;
  auto expired = [now_ms](uint64_t fetched_at) { return fetched_at <= now_ms && now_ms - fetched_at >= kKeptMs; };
  std::erase_if(record.projects, [&](const auto& entry) { return expired(entry.second.fetched_at); });
  std::erase_if(record.teams, [&](const auto& entry) { return expired(entry.second.fetched_at); });
}

// A text already present keeps its place, so the first mention sets the order.
void push_unique_text(std::vector<std::string>& list, std::string_view text) {
  if (text.empty() || std::ranges::find(list, text) != list.end()) return;
  list.emplace_back(text);
}

// A zero vote doesn't end the search, and the result is never 0: nullopt means that no vote was
// found, unlike azure_my_vote.
std::optional<int64_t> voted_for_user_vote(const Json& voted_for, const AzureViewer& viewer) {
  if (!voted_for.is_array()) return std::nullopt;
  for (const auto& entry : voted_for) {
    if (!json_id_matches(entry, viewer.id)) continue;
    int64_t vote = azure_vote_of(entry);
    if (vote != 0) return vote;
  }
  return std::nullopt;
}

// Finds the viewer's vote inside the team's own reviewer entry, under votedFor. An entry of that
// team without such a vote is passed over, as a later one may hold it.
std::optional<int64_t> team_reviewer_user_vote(const Json& reviewers, std::string_view team_id,
                                               const AzureViewer& viewer) {
  if (!reviewers.is_array()) return std::nullopt;
  for (const auto& reviewer : reviewers) {
    if (!json_id_matches(reviewer, team_id)) continue;
    const Json* voted_for = json_member_at(reviewer, "votedFor");
    if (voted_for == nullptr || !voted_for->is_array()) continue;
    if (auto vote = voted_for_user_vote(*voted_for, viewer)) return vote;
  }
  return std::nullopt;
}

// Accepts 1 to 512 characters of printable ASCII or tab; a line break or a non-ASCII byte refuses
// the whole token.
bool azure_usable_continuation(std::string_view token) {
  return !token.empty() && token.size() <= 512 &&
         std::ranges::all_of(token, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Takes the first five teams whose id has the length and characters of a GUID, from 32 bare digits
// to 36 with dashes. Refused entries don't use up the five places.
std::vector<AzureTeam> azure_next_team(const std::vector<Json>& teams) {
  constexpr size_t kMostTeams = 5;
  std::vector<AzureTeam> out;
  for (const auto& team : teams) {
    if (out.size() >= kMostTeams) break;
    std::string id = json_str(team, "/id");
    bool plain = id.size() >= 32 && id.size() <= 36 && std::ranges::all_of(id, [](char c) {
                   return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
                 });
    if (!plain) continue;
    auto name = json_opt_str(team, "/name");
    out.push_back(AzureTeam{.id = std::move(id), .name = name ? *name : "a team"});
  }
  return out;
}

}  // namespace q7::forge
