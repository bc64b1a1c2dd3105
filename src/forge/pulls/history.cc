/*
 * Answers the three history commands with JSON built from a pull request's commits, timeline and
 * checks. Each command hands run_keyed_read a loader and a closure that writes the answer. The
 * loaders go through run_host_op, so an operation the host lacks becomes an error, and commit ids
 * have been checked before a writer sees them. The checks command also uses the head commit it has
 * just read to drop stale cache entries.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/merge_state_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/keyed_read.h"
#include "forge/pulls/pr_history.h"

namespace q7::forge {

namespace {

using OptionalText = std::pair<const char*, const std::optional<std::string>*>;

// The members whose text is present, in the order given.
void put_present(OrderedJson& out, std::initializer_list<OptionalText> members) {
  // The list holds pointers to the optionals, so nothing is copied to build it; the record they
  // belong to must outlive the call.
  for (auto [name, value] : members) {
    if (*value) out[name] = **value;
  }
}

}  // namespace

// A commit id that failed the check in run_host_op arrives here as an empty string, and `sha` is
// still written with it.
std::string pr_commits_to_json(const std::vector<PrCommit>& commits) {
  OrderedJson out = OrderedJson::array();
  for (const PrCommit& commit : commits) {
    OrderedJson item = OrderedJson::object();
    item["sha"] = commit.sha;
    item["title"] = commit.title;
    item["body"] = commit.body;
    write_person_member(item, "author", commit.author);
    item["authorName"] = commit.authorName;
    item["authoredAt"] = commit.authoredAt;
    out.push_back(std::move(item));
  }
  return to_compact(out);
}

std::string timeline_to_json(const std::vector<TimelineItem>& items) {
  OrderedJson out = OrderedJson::array();
  for (const TimelineItem& item : items) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = item.id;
    entry["kind"] = item.kind;
    write_person_member(entry, "actor", item.actor);
    entry["at"] = item.at;
    // A `sha`, `before` or `after` that was dropped as malformed is absent by now, so its member
    // is left out and not written as null.
    put_present(entry, {{"text", &item.text},
                        {"sha", &item.sha},
                        {"before", &item.before},
                        {"after", &item.after},
                        {"state", &item.state}});
    // Tests presence, not value: a count of 0 is still written.
    if (item.count) entry["count"] = *item.count;
    out.push_back(std::move(entry));
  }
  return to_compact(out);
}

// Builds an object and not text, because the checks command passes it to ordered_answer, while the
// other two writers return finished compact text.
OrderedJson serialize_pr_checks(const PrChecks& checks) {
  OrderedJson out = OrderedJson::object();
  out["headSha"] = checks.headSha;
  out["rollup"] = checks.rollup;
  OrderedJson list = OrderedJson::array();
  for (const CheckRun& run : checks.checks) {
    OrderedJson item = OrderedJson::object();
    item["id"] = run.id;
    item["name"] = run.name;
    if (run.group) item["group"] = *run.group;
    item["state"] = run.state;
    // Three outcomes: true, false, or null when the host did not say. The member is written in
    // each case, unlike the optional ones around it.
    item["required"] = run.required ? OrderedJson(*run.required) : OrderedJson(nullptr);
    put_present(item, {{"url", &run.url},
                       {"external", &run.external},
                       {"startedAt", &run.startedAt},
                       {"completedAt", &run.completedAt}});
    if (run.durationSec) item["durationSec"] = *run.durationSec;
    list.push_back(std::move(item));
  }
  out["checks"] = std::move(list);
  out["truncated"] = checks.truncated;
  // Left out at zero, so a reader must take a missing `hidden` as 0.
  if (checks.hidden > 0) out["hidden"] = checks.hidden;
  return out;
}

// The quoted words end up in the refusal: a kind with no `commits` operation answers
// "not-supported: commit lists on … hosts are not available …".
ForgeResult<std::vector<PrCommit>> load_pr_commits(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::commits, "commit lists", state, target);
}

ForgeResult<std::vector<TimelineItem>> load_pr_timeline(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::timeline, "timelines", state, target);
}

ForgeResult<PrChecks> load_pr_checks(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::checks, "checks", state, target);
}

// The closures keep `state` by reference, so it must outlive the returned table. The commands are
// spawned because their loaders block on requests.
CommandTable pr_history_commands(ForgeState& state) {
  auto commits = [&state](const CallContext&, const Json& args) {
    return run_keyed_read(state, "pr_commits", args, load_pr_commits,
                          [](const PrTarget&, const auto& list) { return text_answer(pr_commits_to_json(list)); });
  };
  auto timeline = [&state](const CallContext&, const Json& args) {
    return run_keyed_read(state, "pr_timeline", args, load_pr_timeline,
                          [](const PrTarget&, const auto& items) { return text_answer(timeline_to_json(items)); });
  };
  auto checks = [&state](const CallContext&, const Json& args) {
    return run_keyed_read(
        state, "pr_checks", args, load_pr_checks, [&state](const PrTarget& target, const PrChecks& found) {
          // Runs before the answer is built and takes the head from this very read, so the cache
          // is compared with what the host reports now.
          drop_stale_pr_cache(state, {target.key.host, target.key.project, target.key.number}, found.headSha);
          return ordered_answer(serialize_pr_checks(found));
        });
  };
  return {
      {"pr_commits", CommandMode::kSpawned, commits},
      {"pr_timeline", CommandMode::kSpawned, timeline},
      {"pr_checks", CommandMode::kSpawned, checks},
  };
}

}  // namespace q7::forge
