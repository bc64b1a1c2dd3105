// Reviewers and assignees of a pull request (`pr_people_set`): the checks of the two lists, the host requests
// (additions, then removals, each sent once), and the judgement of the reloaded pull request, which tells a
// change that took effect from one that half did or that the host never confirmed.
// GitHub is served; other kinds answer "bad:not-supported: …".
// Threads: any; blocks on its requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"
#include "forge/pulls/changes_internal.h"

namespace q7::forge {

/// At most 10 names a list, not both empty, valid user names, no name in both (ASCII case ignored).
ForgeResult<void> check_people_change(const std::vector<std::string>& add, const std::vector<std::string>& remove);
/// 1 to 100 bytes: an ASCII letter or digit, then letters, digits, "-", "." or "_".
bool is_valid_user_name(std::string_view name);

/// The host requests: additions, then removals (sent whatever the additions' outcome). `assignees`: the pull
/// request's current assignees, for hosts that take the whole list in one edit; `reviewers`: its reviewers, for
/// hosts that remove only pending ones.
PeopleOutcomes set_pr_people_on_host(ForgeState& state, const PrTarget& target, PeopleRole role,
                                     const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                     const std::vector<Person>& assignees = {},
                                     const std::vector<PrReviewer>& reviewers = {});
/// The whole change under the change lock; answers the reloaded pull request.
ForgeResult<PrDetail> set_pr_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                    const std::vector<std::string>& add, const std::vector<std::string>& remove);

/// Up to 20 people of `people` (host user objects; elements that are not objects are left out) whose login holds
/// the trimmed query (ASCII case ignored): logins that start with it first, then by lower-cased login, duplicates
/// in other letter case dropped.
std::vector<Person> filter_people(const Json& people, std::string_view query);
/// The people a role can be given, matching `query`; the host's list is kept for 600 s per account, project
/// and role.
ForgeResult<std::vector<Person>> search_pr_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                                  std::string_view query);

/// `pr_people_set` and `pr_people_search`.
void add_people_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
