/*
 * Changes the reviewers or assignees of a pull request and searches for people who can be given
 * either role. A change is checked locally, then under the change lock the pull request is read,
 * the host requests are sent and the pull request is read again. The second read decides over the
 * answers to the requests, which mainly serve to explain what did not take effect. A search asks
 * the host for candidates, or takes them from a list shared in `ForgeState`, and then filters,
 * sorts and shortens them here.
 */
#include <fmt/format.h>

#include <algorithm>

#include "forge/core/account_views_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/list_args_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/people_internal.h"

namespace q7::forge {
namespace {

bool same_login(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool has_login(const std::vector<std::string>& list, std::string_view login) {
  return std::ranges::any_of(list, [&](const std::string& name) { return same_login(name, login); });
}

// `all` answers whether somebody holds the role, `removable` whether a removal can be asked for;
// `removable` is a subset of `all`.
struct RolePeople {
  std::vector<std::string> all;
  std::vector<std::string> removable;
};

RolePeople people_of_role(const PrDetail& detail, PeopleRole role) {
  RolePeople people;
  if (role == PeopleRole::kAssignees) {
    for (const auto& person : detail.assignees) people.all.push_back(person.login);
    people.removable = people.all;
    return people;
  }
  for (const auto& reviewer : detail.reviewers) {
    if (!reviewer.visible) continue;  // no name to add or remove it by
    people.all.push_back(reviewer.user.login);
    // With ann pending and bob having approved, `all` holds both but `removable` just ann, because
    // a submitted review can't be withdrawn as a request.
    if (reviewer.state == "pending") people.removable.push_back(reviewer.user.login);
  }
  return people;
}

// The outcome as a message shows it.
std::string people_step_text(const WriteOutcome& outcome) {
  // Used after the reload has contradicted the host, so even a confirmed write reads as not
  // applied.
  if (std::holds_alternative<WriteConfirmed>(outcome)) return "the code host did not apply it";
  if (const auto* unknown = std::get_if<WriteUnknown>(&outcome)) return "no answer (" + unknown->reason + ")";
  return std::get<ForgeError>(outcome).message;
}

// Done or no answer: the host may have applied it.
bool may_have_applied(const WriteOutcome& outcome) {
  // A network error leaves open whether the request arrived; the other error kinds count as a
  // refusal.
  if (const auto* error = std::get_if<ForgeError>(&outcome)) return error->kind == ForgeErrorKind::kNetwork;
  return true;
}

ForgeError state_unknown() {
  return ForgeError::network("state-unknown: The code host did not confirm the change. Reload before trying again.");
}

// The deciding outcome of a half that did not take effect.
ForgeError not_applied(const WriteOutcome& outcome) {
  // The host's own error is passed on unchanged. An unknown outcome with the reason "timeout"
  // becomes "The code host did not apply the change: no answer (timeout)".
  if (const auto* error = std::get_if<ForgeError>(&outcome)) return *error;
  return ForgeError::bad("The code host did not apply the change: " + people_step_text(outcome));
}

// Compares the reloaded people with the two wanted lists. The outcomes matter when the reload
// failed or shows a half missing.
ForgeResult<PrDetail> judge_people_change(const ForgeResult<PrDetail>& reloaded, PeopleRole role,
                                          const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                          const PeopleOutcomes& outcomes) {
  if (!reloaded) {
    // A half with an empty list is skipped, because its outcome says nothing about the requested
    // change.
    bool open =
        (!add.empty() && may_have_applied(outcomes.added)) || (!remove.empty() && may_have_applied(outcomes.removed));
    // When both halves were asked for and refused, the error of the additions is the one reported.
    const WriteOutcome& deciding = add.empty() ? outcomes.removed : outcomes.added;
    // The second test keeps the `std::get` below from throwing when the deciding outcome is not an
    // error.
    if (open || !std::holds_alternative<ForgeError>(deciding)) return std::unexpected(state_unknown());
    return std::unexpected(std::get<ForgeError>(deciding));
  }
  RolePeople now = people_of_role(*reloaded, role);
  // True for an empty `add`, so a change that just removes is judged by its other half.
  bool added = std::ranges::all_of(add, [&](const std::string& name) { return has_login(now.all, name); });
  // Looks at `removable`, not `all`: a reviewer who submitted a review in the meantime is still
  // listed but no longer pending, and counts as removed.
  bool removed = remove.empty() || now.removable.empty() ||
                 std::ranges::none_of(remove, [&](const std::string& name) { return has_login(now.removable, name); });
  std::string label = role == PeopleRole::kReviewers ? "Reviewers" : "Assignees";
  // The reload wins over the outcomes: if an answer was lost but the names are as wanted, the
  // change succeeded.
  if (added && removed) return *reloaded;
  // Adding ann and removing bob, with ann listed and bob still pending, ends in "partial:
  // Reviewers added; removing failed: …". If `add` was empty, nothing was half done and the plain
  // error follows.
  if (added) {
    if (!add.empty()) {
      return std::unexpected(ForgeError::bad(
          fmt::format("partial: {} added; removing failed: {}", label, people_step_text(outcomes.removed))));
    }
    return std::unexpected(not_applied(outcomes.removed));
  }
  // An empty `remove` makes `removed` true by itself, so without the second test a failed addition
  // would be reported as partial.
  if (removed && !remove.empty()) {
    return std::unexpected(ForgeError::bad(
        fmt::format("partial: {} removed; adding failed: {}", label, people_step_text(outcomes.added))));
  }
  // `added` is false here, so `add` is not empty and its outcome is the one that explains the
  // failure.
  return std::unexpected(not_applied(outcomes.added));
}

std::expected<PeopleRole, std::string> parse_role(const std::string& text) {
  if (text == "reviewers") return PeopleRole::kReviewers;
  if (text == "assignees") return PeopleRole::kAssignees;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `reviewers` or `assignees`", text));
}

CommandResult pr_people_set(ForgeState& state, const Json& args) {
  ArgReader reader("pr_people_set", args);
  auto key = reader.required<std::string>("key");
  auto role_text = reader.required<std::string>("role");
  auto add = reader.required<std::vector<std::string>>("add");
  auto remove = reader.required<std::vector<std::string>>("remove");
  if (!reader.ok()) return std::unexpected(reader.error());
  // Parsed before the target is resolved, so a wrong role is reported as an argument error
  // whatever the key is.
  auto role = parse_role(role_text);
  if (!role) return std::unexpected("invalid args `role` for command `pr_people_set`: " + role.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  // `command_outcome` gives an error that can be returned as it stands, unlike the target's error
  // above, which still needs `forge_error_display`.
  auto detail = command_outcome(state, *target, set_pr_people(state, *target, *role, add, remove));
  if (!detail) return std::unexpected(detail.error());
  return OrderedJson::parse(pr_detail_to_json(*detail));
}

CommandResult pr_people_search(ForgeState& state, const Json& args) {
  ArgReader reader("pr_people_search", args);
  auto key = reader.required<std::string>("key");
  auto role_text = reader.required<std::string>("role");
  auto query = reader.required<std::string>("query");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto role = parse_role(role_text);
  if (!role) return std::unexpected("invalid args `role` for command `pr_people_search`: " + role.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto people = command_outcome(state, *target, search_pr_people(state, *target, *role, query));
  if (!people) return std::unexpected(people.error());
  return serialize_people(*people);
}

// Refuses control characters and more than 100 characters. An empty query passes and later matches
// everybody.
bool is_search_text(std::string_view query) {
  size_t characters = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    auto byte = static_cast<unsigned char>(query[i]);
    // Counts the bytes that start a UTF-8 character: "é" is C3 A9, where C3 counts and the
    // continuation byte A9 does not.
    if ((byte & 0xC0) != 0x80) ++characters;
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080-U+009F are C2 80 - C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < query.size() && static_cast<unsigned char>(query[i + 1]) <= 0x9F) return false;
  }
  return characters <= 100;
}

// A candidate as every host's people list answers it: "login" (empty when missing), "avatar_url" when a
// non-empty text.
Person candidate_person(const Json& user) {
  Person person{.login = json_str(user, "/login")};
  if (auto avatar = json_opt_str(user, "/avatar_url"); avatar && !avatar->empty()) person.avatarUrl = avatar;
  return person;
}

// The people of a fresh read of the host's list that were not objects, said in the log; the search leaves them
// out.
void log_refused_people(const PrTarget& target, const Json& people) {
  size_t refused = 0;
  // Called for the count it leaves in `refused`; the records themselves are not needed here.
  json_records(people, refused);
  log_refused_elements(target.account.host, target, refused, "person", "people");
}

}  // namespace

std::vector<Person> filter_people(const Json& people, std::string_view query) {
  std::string needle = unicode_lower(trim_unicode_space(query));
  std::vector<Person> kept;
  size_t refused = 0;  // said once, when the list is read
  for (const Json* user : json_records(people, refused)) {
    Person person = candidate_person(*user);
    // An empty needle keeps the whole list, so a search without text offers the first people in
    // order.
    if (needle.empty() || unicode_lower(person.login).find(needle) != std::string::npos) kept.push_back(person);
  }
  // Brings logins that differ just in letter case side by side, which the duplicate test below
  // relies on. For "an", the logins Dan, anna, ANNA and andy become andy, anna, ANNA, Dan, and
  // ANNA is then dropped.
  std::ranges::stable_sort(
      kept, [&](const Person& a, const Person& b) { return people_candidate_less(needle, a.login, b.login); });
  std::vector<Person> out;
  for (auto& person : kept) {
    if (!out.empty() && same_login(out.back().login, person.login)) continue;
    out.push_back(std::move(person));
    // Counted after duplicates are dropped, so they take none of the 20 places.
    if (out.size() == 20) break;
  }
  return out;
}

ForgeResult<std::vector<Person>> search_pr_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                                  std::string_view query) {
  if (!is_search_text(query)) return std::unexpected(ForgeError::bad("invalid search"));
  PrCapabilities capabilities = account_capabilities(target);
  if (!(role == PeopleRole::kReviewers ? capabilities.editReviewers : capabilities.editAssignees)) {
    return std::unexpected(ForgeError::bad("not-supported: Editing people is not available on this code host"));
  }
  const HostOps& ops = host_ops(target.account.kind);
  if (ops.people_candidates == nullptr) {
    return std::unexpected(forge_not_supported("people search", target.account.kind));
  }
  if (!ops.people_kept) {
    // The host searches by the query, so every keystroke asks again.
    auto asked = ops.people_candidates(state, target, role, query);
    if (!asked) return std::unexpected(asked.error());
    log_refused_people(target, *asked);
    return filter_people(*asked, query);
  }
  // The query is not part of the key: one kept list serves different queries, each filtered on its
  // own. The account is part of it, since two accounts may see different people.
  const std::string cache_key =
      target.account.id + "|" + target.key.project + "|" + (role == PeopleRole::kReviewers ? "r" : "a");
  // Taken before the request, so the age of an entry includes the time the host took. The steady
  // clock keeps changes of the system time from shortening or stretching it.
  auto now = std::chrono::steady_clock::now();
  {
    // The lock ends before the host is asked, so a slow host does not hold up other searches. Two
    // searches that both miss may both ask, and the later store replaces the earlier.
    MutexLock lock(state.people_cache.mutex);
    auto it = state.people_cache.value.find(cache_key);
    if (it != state.people_cache.value.end() && now - it->second.first < std::chrono::seconds(600)) {
      // Filtered while the lock is held, because the list is read in place inside the map.
      return filter_people(it->second.second, query);
    }
  }
  auto listed = ops.people_candidates(state, target, role, query);
  if (!listed) return std::unexpected(listed.error());
  Json people = std::move(*listed);
  log_refused_people(target, people);
  {
    MutexLock lock(state.people_cache.mutex);
    // Stores a copy, so the filtering below works on the local list without the lock.
    state.people_cache.value[cache_key] = {now, people};
  }
  return filter_people(people, query);
}

bool is_valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  // Compares ASCII ranges directly, so the result does not depend on the locale and bytes of
  // non-ASCII letters are refused.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

ForgeResult<void> check_people_change(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  if (add.size() > 10 || remove.size() > 10) return std::unexpected(ForgeError::bad("at most 10 people per change"));
  if (add.empty() && remove.empty()) return std::unexpected(ForgeError::bad("nothing to change"));
  for (const auto* list : {&add, &remove}) {
    for (const auto& name : *list) {
      // Quoted and escaped: the name comes from outside and may hold spaces, quotes or line breaks.
      if (!is_valid_user_name(name))
        return std::unexpected(ForgeError::bad(fmt::format("invalid user name {:?}", name)));
    }
  }
  // Case is ignored, so adding "Ann" and removing "ann" is refused; otherwise the result would
  // depend on which half ran last.
  for (const auto& name : add) {
    if (has_login(remove, name)) return std::unexpected(ForgeError::bad("a user can't be added and removed at once"));
  }
  return {};
}

PeopleOutcomes set_pr_people_on_host(ForgeState& state, const PrTarget& target, PeopleRole role,
                                     const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                     const std::vector<Person>& assignees, const std::vector<PrReviewer>& reviewers) {
  auto set_people = host_ops(target.account.kind).set_people;
  if (set_people == nullptr) {
    ForgeError unsupported = forge_not_supported("people changes", target.account.kind);
    // Both halves carry the error, so `judge_people_change` finds it whichever list is the
    // deciding one.
    return {unsupported, unsupported};
  }
  return set_people(state, target, role, add, remove, assignees, reviewers);
}

ForgeResult<PrDetail> set_pr_people(ForgeState& state, const PrTarget& target, PeopleRole role,
                                    const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  if (auto checked = check_people_change(add, remove); !checked) return std::unexpected(checked.error());
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  PrCapabilities capabilities = account_capabilities(target);
  if (!(role == PeopleRole::kReviewers ? capabilities.editReviewers : capabilities.editAssignees)) {
    return std::unexpected(ForgeError::bad("not-supported: Editing people is not available on this code host"));
  }
  // Taken before the first read, so that the state checked, the requests and the reload belong to
  // one change.
  auto guard = lock_pr_change(state, target.key.canonical(), kBusyChangeText);
  if (!guard) return std::unexpected(guard.error());
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  RolePeople before = people_of_role(*detail, role);
  // Checked for all names before the first write, so a name that can't be removed does not leave
  // the additions done alone.
  for (const auto& name : remove) {
    if (!has_login(before.removable, name)) {
      return std::unexpected(
          ForgeError::bad(name + " can't be removed here (only pending review requests and assignees)"));
    }
  }
  PeopleOutcomes outcomes =
      set_pr_people_on_host(state, target, role, add, remove, detail->assignees, detail->reviewers);
  // The reload runs while the guard is still held, and also after failed requests, since one half
  // may have taken effect.
  return judge_people_change(fetch_pr_detail(state, target), role, add, remove, outcomes);
}

void add_people_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_people_set", pr_people_set));
  table.push_back(state_command(state, "pr_people_search", pr_people_search));
}

}  // namespace q7::forge
