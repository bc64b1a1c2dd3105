#include "forge/clones/pr_range.h"

#include <charconv>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/clones/pr_diffs.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/pr_refs.h"
#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/clones/remotes.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/reviewed_internal.h"
#include "git/runner.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

bool is_hex_id(std::string_view text, size_t min) {
  return text.size() >= min && text.size() <= 64 &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

struct RangeRecord {
  std::optional<std::string> since;
  std::optional<std::string> source;
  std::optional<int64_t> at;
  std::string state;
  std::optional<uint64_t> commits;
};

OrderedJson range_json(const RangeRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["since"] = record.since ? OrderedJson(*record.since) : OrderedJson(nullptr);
  out["source"] = record.source ? OrderedJson(*record.source) : OrderedJson(nullptr);
  if (record.at) out["at"] = *record.at;
  out["state"] = record.state;
  if (record.commits) out["commits"] = *record.commits;
  return out;
}

// The host's own word on the user's last review: none (ask the ledger), or a review with or without a commit.
std::optional<std::optional<std::string>> server_reviewed_head(ForgeState& state, const PrTarget& target) {
  auto read = host_ops(target.account.kind).last_reviewed_head;
  if (read == nullptr) return std::nullopt;
  return read(state, target);
}

// The linked clone with the head in it; none when there is no clone to ask.
ForgeResult<std::optional<fs::path>> range_repo_job(const AppState& apps, const SshResolver& resolve,
                                                    const PrRepoQuery& query, PrHeadSource head) {
  auto found = find_pr_repo_job(apps, resolve, query);
  if (!found) return std::nullopt;
  head.remote = found->remote;
  if (auto ensured = ensure_pr_head_local(found->folder, head); !ensured) {
    return std::unexpected(ensured.error());
  }
  return found->folder;
}

ForgeResult<std::optional<fs::path>> run_pr_range_git_task(ForgeState& state, AppState& apps,
                                                           const SshResolver& resolve, const PrTarget& target,
                                                           const std::optional<std::string>& root,
                                                           const std::optional<std::string>& repo,
                                                           const CachedPrDetail& detail) {
  auto kind = parse_pr_ref_kind(account_capabilities(target));
  if (!kind || !root || !repo) return std::nullopt;
  PrHeadSource head = pr_head_source(*kind, target.key.number, detail);
  auto query = pr_repo_query(target, *root, *repo);
  auto found = run_blocking([&] { return range_repo_job(apps, resolve, query, head); });
  if (!found) return std::unexpected(ForgeError::git(found.error()));
  (void)state;
  return *found;
}

ForgeResult<RangeRecord> load_review_range(ForgeState& state, AppState& apps, const SshResolver& resolve,
                                           std::string_view key, const std::optional<std::string>& root,
                                           const std::optional<std::string>& repo) {
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(target.error());
  auto data = app_data_dir();
  if (!data) return std::unexpected(ForgeError::bad("cannot resolve data dir: " + data.error()));
  auto detail = cached_pr_detail(state, *target);
  if (!detail) return std::unexpected(detail.error());
  RangeRecord record{.state = "none"};
  if (account_capabilities(*target).reviewedHeadSource == "server") {
    if (auto server = server_reviewed_head(state, *target)) {
      record.source = "server";
      if (!*server) {
        record.state = "notInPr";
        return record;
      }
      record.since = **server;
    }
  }
  if (!record.since) {
    auto entry = lookup_reviewed_head(*data, target->account.id, target->key.canonical(), unix_millis_now());
    if (!entry) return record;
    record.source = "local";
    record.since = entry->sha;
    record.at = entry->at;
  }
  if (*record.since == detail->headSha) {
    record.state = "current";
    return record;
  }
  auto local = run_pr_range_git_task(state, apps, resolve, *target, root, repo, *detail);
  if (!local || !*local) {
    record.state = "needsLocal";
    return record;
  }
  auto range = run_blocking([&] { return review_range_state(**local, *record.since, detail->headSha); });
  if (!range) return std::unexpected(ForgeError::bad(range.error()));
  record.state = range->state;
  record.commits = range->commits;
  return record;
}

struct RangeInputs {
  PrTarget target;
  fs::path repo;
  CachedPrDetail detail;
};

ForgeResult<RangeInputs> range_inputs(ForgeState& state, AppState& apps, const SshResolver& resolve, PrTarget target,
                                      const std::string& root, const std::string& repo) {
  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  auto local = run_pr_range_git_task(state, apps, resolve, target, root, repo, *detail);
  if (!local) return std::unexpected(local.error());
  if (!*local) return std::unexpected(ForgeError::bad("needs-local: Needs the repository in an open project"));
  return RangeInputs{std::move(target), **local, std::move(*detail)};
}

CommandResult range_info(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_range_info", args);
  auto key = reader.required<std::string>("key");
  auto root = reader.optional<std::string>("root");
  auto repo = reader.optional<std::string>("repo");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto record = load_review_range(state, apps, resolve, key, root, repo);
  if (!record) return std::unexpected(forge_error_display(record.error()));
  return range_json(*record);
}

CommandResult range_files(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_range_files", args);
  auto key = reader.required<std::string>("key");
  auto from = reader.required<std::string>("from");
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto inputs = range_inputs(state, apps, resolve, std::move(*target), root, repo);
  if (!inputs) return std::unexpected(forge_error_display(inputs.error()));
  auto files = job_result(run_blocking([&]() -> ForgeResult<std::string> {
    auto listed = local_range_files(inputs->repo, from, inputs->detail.headSha);
    if (!listed) return std::unexpected(listed.error());
    return pr_files_to_json(*listed);
  }));
  if (!files) return std::unexpected(files.error());
  return text_answer(*files);
}

CommandResult range_diff(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_range_diff", args);
  auto key = reader.required<std::string>("key");
  auto from = reader.required<std::string>("from");
  auto path = reader.optional<std::string>("path");
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  if (auto checked = check_pr_file_path(path); !checked) return std::unexpected(forge_error_display(checked.error()));
  auto inputs = range_inputs(state, apps, resolve, std::move(*target), root, repo);
  if (!inputs) return std::unexpected(forge_error_display(inputs.error()));
  auto diff = job_result(run_blocking([&]() -> ForgeResult<std::string> {
    auto made = local_range_diff(inputs->repo, from, inputs->detail.headSha, path);
    if (!made) return std::unexpected(made.error());
    return pr_diff_to_json(*made);
  }));
  if (!diff) return std::unexpected(diff.error());
  return text_answer(*diff);
}

}  // namespace

RangeState review_range_state(const fs::path& repo, std::string_view reviewed, std::string_view head) {
  if (reviewed == head) return {"current", std::nullopt};
  if (!is_hex_id(reviewed, 7) || !is_hex_id(head, 7) || !has_commit(repo, reviewed) ||
      !is_ancestor(repo, reviewed, head)) {
    return {"notInPr", std::nullopt};
  }
  RangeState state{"available", std::nullopt};
  auto count = git::git_stdout(repo, {"rev-list", "--count", std::string(reviewed) + ".." + std::string(head)});
  if (!count) return state;
  std::string_view text = *count;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) state.commits = value;
  return state;
}

CommandTable pr_range_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  return {
      {"pr_range_info", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, range_info)},
      {"pr_range_files", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, range_files)},
      {"pr_range_diff", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, range_diff)},
  };
}

}  // namespace q7::forge
