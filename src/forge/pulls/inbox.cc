/*
 * Gathers the pull request inboxes of several accounts into one JSON answer. collect_pr_inbox
 * checks the scope, picks the accounts (for a project, only the linked ones) and starts one
 * blocking job for each. A job refreshes the account's token and then asks the host's inbox
 * operation. The calling thread collects the results in account order, so merging and writing need
 * no lock. An account that fails is listed with its error beside the sections of the others.
 */
#include <fmt/format.h>

#include <future>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/signin_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/inbox_internal.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

struct AccountInbox {
  std::string accountId;
  ForgeResult<std::vector<InboxSection>> sections;
};

// Runs inside one account's job. A failed token refresh ends it before any inbox request is made.
AccountInbox fetch_account_inbox(ForgeState& state, const std::filesystem::path& config_dir,
                                 const ForgeAccount& account, const std::optional<std::vector<std::string>>& projects,
                                 bool force) {
  auto auth = refresh_token(config_dir, state, account);
  if (!auth) return {account.id, std::unexpected(auth.error())};
  // The key names only the host, since an inbox belongs to an account and not to one pull request.
  PrTarget target{
      .key = {.host = account.host}, .account = account, .auth = std::move(*auth), .config_dir = config_dir};
  auto sections = load_pr_inbox(state, target, projects, force);
  // Success is reported as a null error. This must come before the return below, which moves
  // `sections` away.
  update_account_health(state, target, sections ? nullptr : &sections.error());
  return {account.id, std::move(sections)};
}

// Each account's project paths in the project, in link order, once each; accounts without a link are absent.
std::map<std::string, std::vector<std::string>> project_filter(const std::vector<RepoLink>& links) {
  // Links (a1, p), (no account, q), (a1, p), (a1, r) give {a1: [p, r]}.
  std::map<std::string, std::vector<std::string>> filter;
  for (const RepoLink& link : links) {
    if (!link.accountId) continue;
    auto& paths = filter[*link.accountId];
    if (std::ranges::find(paths, link.project) == paths.end()) paths.push_back(link.project);
  }
  return filter;
}

OrderedJson section_json(const InboxSection& section) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "id", section.id, "items", serialize_pr_items(section.items), "total", section.total, "truncated",
             section.truncated);
  if (!section.notes.empty()) {
    OrderedJson notes = OrderedJson::array();
    for (const InboxNote& note : section.notes) {
      OrderedJson entry = OrderedJson::object();
      entry["text"] = note.text;
      if (note.at) entry["at"] = *note.at;
      notes.push_back(std::move(entry));
    }
    out["notes"] = std::move(notes);
  }
  return out;
}

}  // namespace

// Reads the row directly and not through run_host_op, so a kind without an inbox is refused in
// words about accounts.
ForgeResult<std::vector<InboxSection>> load_pr_inbox(ForgeState& state, const PrTarget& account,
                                                     const std::optional<std::vector<std::string>>& projects,
                                                     bool force) {
  auto inbox = host_ops(account.account.kind).inbox;
  if (inbox != nullptr) return inbox(state, account, projects, force);
  return std::unexpected(ForgeError::bad(fmt::format("not-supported: the inbox of {} accounts is not available yet",
                                                     forge_kind_text(account.account.kind))));
}

// Starts from the fixed set of empty sections, which decides the order of the result and keeps a
// section present even when no account filled it.
std::vector<InboxSection> merge_inbox_sections(const std::vector<std::vector<InboxSection>>& accounts) {
  auto merged = empty_inbox_sections();
  for (const auto& sections : accounts) {
    for (const InboxSection& section : sections) {
      auto into = std::ranges::find(merged, section.id, &InboxSection::id);
      // A section whose id is not in the fixed set is dropped.
      if (into == merged.end()) continue;
      // Adds the totals as the accounts report them, independent of the items kept below: 3 and 4
      // give 7.
      into->total += section.total;
      into->truncated = into->truncated || section.truncated;
      for (const InboxNote& note : section.notes) {
        // Notes count as equal by text alone, so the first one's `at` is kept.
        if (std::ranges::find(into->notes, note.text, &InboxNote::text) == into->notes.end())
          into->notes.push_back(note);
      }
      for (const PrSummary& item : section.items) {
        // A pull request seen through two accounts is listed once, with the copy from the earlier
        // account.
        if (std::ranges::find(into->items, item.key, &PrSummary::key) == into->items.end()) into->items.push_back(item);
      }
    }
  }
  for (InboxSection& section : merged) {
    // Sorts the largest `updatedAt` first; being stable, it leaves items with equal times in
    // account order.
    std::ranges::stable_sort(section.items, std::greater<>(), &PrSummary::updatedAt);
  }
  return merged;
}

std::string inbox_to_json(const std::vector<InboxSection>& sections, const std::vector<InboxAccountResult>& accounts,
                          uint64_t fetched_at) {
  OrderedJson out = OrderedJson::object();
  OrderedJson list = OrderedJson::array();
  for (const InboxSection& section : sections) list.push_back(section_json(section));
  out["sections"] = std::move(list);
  OrderedJson asked = OrderedJson::array();
  for (const InboxAccountResult& account : accounts) {
    OrderedJson entry = OrderedJson::object();
    entry["accountId"] = account.accountId;
    // A missing `error` means that this account's load succeeded.
    if (account.error) entry["error"] = *account.error;
    asked.push_back(std::move(entry));
  }
  out["accounts"] = std::move(asked);
  out["fetchedAt"] = fetched_at;
  return out.dump();
}

std::expected<std::string, std::string> collect_pr_inbox(ForgeState& state, const Json& scope, bool force,
                                                         const ProjectLinksLookup& links) {
  // The type is tested before each read because value() throws on a non-object and get() on a
  // non-string; a malformed scope thus ends as the "unknown scope" error.
  const Json kind_value = scope.is_object() ? scope.value("kind", Json()) : Json();
  const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
  bool whole = kind == "all" || kind == "everywhere";
  // The order of the tests matters: `kind` can be "project" only if `scope` is an object, and
  // `root` is known to exist before it is indexed.
  bool project = kind == "project" && scope.contains("root") && scope["root"].is_string();
  if (!whole && !project) return std::unexpected("invalid args `scope` for command `pr_inbox`: unknown scope");
  auto config_dir = app_config_dir();
  if (!config_dir) return std::unexpected("bad:cannot resolve config dir: " + config_dir.error());
  auto accounts = load_forge_accounts(*config_dir);
  // Stays empty for the whole-inbox scopes, and each load then gets no project list, which differs
  // from an empty one.
  std::optional<std::map<std::string, std::vector<std::string>>> filter;
  if (project) {
    auto found = links(scope["root"].get<std::string>());
    if (!found) return std::unexpected(forge_error_display(found.error()));
    filter = project_filter(*found);
    // Leaves only accounts that have an entry in the filter, so the at() below cannot throw. A
    // project without linked accounts yields empty sections and no accounts.
    std::erase_if(accounts, [&](const ForgeAccount& account) { return !filter->contains(account.id); });
  }
  // Every account's load at once, each on its own blocking job; the answers keep the accounts' order.
  std::vector<std::future<AccountInbox>> running;
  for (const ForgeAccount& account : accounts) {
    std::optional<std::vector<std::string>> projects;
    if (filter) projects = filter->at(account.id);
    // A packaged_task can only be moved; the shared pointer lets the job's closure be copied and
    // keeps the task alive until it has run. Everything but `state` is captured by value.
    auto task = std::make_shared<std::packaged_task<AccountInbox()>>(
        [&state, folder = *config_dir, account, projects = std::move(projects), force] {
          return fetch_account_inbox(state, folder, account, projects, force);
        });
    running.push_back(task->get_future());
    spawn_blocking([task] { (*task)(); });
  }
  std::vector<InboxAccountResult> asked;
  std::vector<std::vector<InboxSection>> loaded;
  for (size_t i = 0; i < running.size(); ++i) {
    // `running` was filled from `accounts` in order and neither has changed since, so index i
    // means the same account in both.
    InboxAccountResult entry{accounts[i].id, std::nullopt};
    try {
      // Waits for the job and rethrows whatever it threw; the catch below turns that into this
      // account's error, so the remaining accounts are still collected.
      AccountInbox done = running[i].get();
      if (done.sections) {
        loaded.push_back(std::move(*done.sections));
      } else {
        entry.error = forge_error_display(done.sections.error());
      }
    } catch (...) {
      entry.error = "bad:background task failed: " + describe_exception(std::current_exception());
    }
    asked.push_back(std::move(entry));
  }
  auto merged = merge_inbox_sections(loaded);
  int64_t now = unix_millis_now();
  // A clock set before 1970 gives a negative time, which the unsigned cast would turn into a huge
  // number: -1 would become 18446744073709551615.
  return inbox_to_json(merged, asked, now < 0 ? 0 : static_cast<uint64_t>(now));
}

}  // namespace q7::forge
