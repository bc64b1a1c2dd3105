// `pr_diff`, `pr_blob` and `pr_commit_diff`: the user's clone first (when the page names the project and the
// repository in it), the code host when the clone cannot answer. The git work of each call runs as one job on
// the blocking pool; a job that dies answers "background task failed: …" as it stands.
#include <fmt/format.h>

#include "forge/clones/pr_diffs.h"
#include "forge/clones/pr_refs.h"
#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "git/paths.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

// The blocking jobs. Each owns what it is given; none touches ForgeState.

ForgeResult<PrDiffAnswer> local_file_diff_job(const LocalDiffRequest& request) { return local_file_diff(request); }

// None when the clone is not there or lacks the commit or the file; a failed read of a file that is there fails.
ForgeResult<std::optional<LocalBlob>> local_pr_file_job(const AppState& apps, const SshResolver& resolve,
                                                        const PrRepoQuery& query, const std::string& sha,
                                                        const std::string& path) {
  auto found = find_pr_repo_job(apps, resolve, query);
  if (!found) return std::nullopt;
  auto read = read_local_blob(found->folder, sha, path);
  // Three outcomes leave here: an error, which ends pr_blob; none for NotLocal, which sends it to
  // the host; or the file itself.
  if (!read) return std::unexpected(read.error());
  if (std::holds_alternative<NotLocal>(*read)) return std::nullopt;
  return std::get<LocalBlob>(std::move(*read));
}

// None whenever the clone cannot answer: the command then asks the host. A failed fetch is left to the diff.
std::optional<PrDiffAnswer> local_commit_diff_job(const AppState& apps, const SshResolver& resolve,
                                                  const PrRepoQuery& query, const PrHeadSource& head,
                                                  const std::string& sha) {
  auto found = find_pr_repo_job(apps, resolve, query);
  if (!found) return std::nullopt;
  // Fetches only when the commit is missing from the clone. The id is tested first, so has_commit
  // is not handed text of another shape.
  if (!is_commit_id(sha) || !has_commit(found->folder, sha)) {
    // The remote is known only once the clone is found, so it is filled into a copy of the head
    // passed in.
    PrHeadSource source = head;
    source.remote = found->remote;
    (void)fetch_pr_head(found->folder, source);
  }
  auto diff = local_commit_diff(found->folder, sha);
  if (!diff) return std::nullopt;
  return std::move(*diff);
}

/// Remembers that the repository holds the pull request's refs, once per folder.
void record_pr_ref_repo(ForgeState& state, const PrTarget& target, const std::filesystem::path& folder,
                        PrRefKind kind) {
  // The lock covers both the search and the insertion, so two commands running at once cannot add
  // the same folder twice.
  MutexLock lock(state.pr_refs_jobs.mutex);
  auto& jobs = state.pr_refs_jobs.value[target.key.canonical()];
  // Compared as paths, not as strings, so "/a//b" and "/a/b" count as the same folder.
  bool known =
      std::ranges::any_of(jobs, [&](const PrRefsJob& job) { return std::filesystem::path(job.repo) == folder; });
  if (!known) jobs.push_back({folder.string(), target.key.number, std::string(pr_ref_tag(kind))});
}

// Files from the clone and from the host both pass through here, so the page gets one shape.
// Without text the field is null, and binary and size are still given.
OrderedJson blob_json(const LocalBlob& blob) {
  OrderedJson out = OrderedJson::object();
  out["text"] = blob.text ? OrderedJson(*blob.text) : OrderedJson(nullptr);
  out["binary"] = blob.binary;
  out["size"] = blob.size;
  return out;
}

// What the host answers, with the account's health brought up to date from the outcome.
template <class T>
ForgeResult<T> from_host(ForgeState& state, const PrTarget& target, ForgeResult<T> outcome) {
  // A null pointer reports success. The host request has already finished by now, since its result
  // is this function's argument.
  update_account_health(state, target, outcome ? nullptr : &outcome.error());
  return outcome;
}

// Tries the clone when the account has a ref kind and the page named both root and repo; a clone
// that is not found, or a diff that fails there, leads on to the host.
CommandResult pr_diff(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_diff", args);
  auto key = reader.required<std::string>("key");
  auto path = reader.optional<std::string>("path");
  auto root = reader.optional<std::string>("root");
  auto repo = reader.optional<std::string>("repo");
  // All arguments are read first and judged once here, so none of them may be used above this
  // line.
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  if (auto checked = check_pr_file_path(path); !checked) return std::unexpected(forge_error_display(checked.error()));
  // Both ways need the detail: the clone for its commits and base branch, the host answer for the
  // base and head ids it reports. Without it the command ends.
  auto detail = cached_pr_detail(state, *target);
  if (!detail) return std::unexpected(forge_error_display(detail.error()));
  auto kind = parse_pr_ref_kind(account_capabilities(*target));
  if (kind && root && repo) {
    auto query = pr_repo_query(*target, *root, *repo);
    auto found = run_blocking([&] { return find_pr_repo_job(apps, resolve, query); });
    // A failure here means that the search job itself failed, and it is returned as it stands; a
    // clone that was not found is an empty result and goes on to the host.
    if (!found) return std::unexpected(found.error());
    if (*found) {
      // Refers into found, which must therefore stay alive and unchanged until the diff job is
      // done.
      const PrRepo& local = **found;
      PrHeadSource source = pr_head_source(*kind, target->key.number, *detail);
      LocalDiffRequest request{.repo = local.folder,
                               .remote = local.remote,
                               .base = detail->baseSha,
                               .head = detail->headSha,
                               .base_branch = detail->baseRef,
                               .number = target->key.number,
                               .merge_base = detail->startSha,
                               .path = path,
                               .source_branch = source.source_branch,
                               .fork_repo = source.fork_repo,
                               .kind = *kind};
      auto diff = run_blocking([&] { return local_file_diff_job(request); });
      // Stands before the test of the result, so the folder is remembered even when the diff could
      // not be made.
      record_pr_ref_repo(state, *target, local.folder, *kind);
      // A failed job and a failed diff are both dropped here, and the host is asked instead.
      if (diff && *diff) return text_answer(pr_diff_to_json(**diff));
    }
  }
  auto host = from_host(state, *target, load_host_file_diff(state, *target, path));
  if (!host) return std::unexpected(forge_error_display(host.error()));
  // "api" marks an answer from the host. The values are given by position, so a change in the
  // field order must be followed here and in pr_commit_diff.
  return text_answer(
      pr_diff_to_json({"api", std::move(host->text), detail->baseSha, std::nullopt, detail->headSha, host->truncated}));
}

// Needs no ref kind, unlike the two diff commands: it reads one file at a known commit and does
// not fetch the pull request's head.
CommandResult pr_blob(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_blob", args);
  auto key = reader.required<std::string>("key");
  auto sha = reader.required<std::string>("sha");
  auto path = reader.required<std::string>("path");
  auto root = reader.optional<std::string>("root");
  auto repo = reader.optional<std::string>("repo");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  // Checked before either source is asked, so that the clone and the host get only a commit id and
  // a relative path that passed.
  if (!is_commit_id(sha) || !git::split_safe_relative_path(path)) {
    return std::unexpected(forge_error_display(ForgeError::bad("invalid blob request")));
  }
  if (root && repo) {
    auto query = pr_repo_query(*target, *root, *repo);
    // job_result joins a failed job and a failed read into one error, which ends the command; only
    // an empty result goes on to the host.
    auto local = job_result(run_blocking([&] { return local_pr_file_job(apps, resolve, query, sha, path); }));
    if (!local) return std::unexpected(local.error());
    if (*local) return ordered_answer(blob_json(**local));
  }
  auto host = from_host(state, *target, load_host_file_content(state, *target, sha, path));
  if (!host) return std::unexpected(forge_error_display(host.error()));
  return ordered_answer(blob_json(*host));
}

// Works from the commit id alone, so the cached detail is optional here, while pr_diff cannot do
// without it.
CommandResult pr_commit_diff(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_commit_diff", args);
  auto key = reader.required<std::string>("key");
  auto sha = reader.required<std::string>("sha");
  auto root = reader.optional<std::string>("root");
  auto repo = reader.optional<std::string>("repo");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  if (!is_commit_id(sha)) return std::unexpected(forge_error_display(ForgeError::bad("invalid commit id")));
  auto kind = parse_pr_ref_kind(account_capabilities(*target));
  if (kind && root && repo) {
    auto query = pr_repo_query(*target, *root, *repo);
    std::optional<CachedPrDetail> detail;
    // Only this kind gets the detail for its head source. If loading it fails, the error is
    // dropped and the source is built from the number alone.
    if (*kind == PrRefKind::kBbSource) {
      if (auto cached = cached_pr_detail(state, *target)) detail = std::move(*cached);
    }
    PrHeadSource head = pr_head_source(*kind, target->key.number, detail);
    auto local = run_blocking([&] { return local_commit_diff_job(apps, resolve, query, head, sha); });
    // Only a job that died ends the command here; every reason the clone could not answer arrives
    // as an empty result and leads to the host.
    if (!local) return std::unexpected(local.error());
    if (*local) return text_answer(pr_diff_to_json(**local));
  }
  auto host = from_host(state, *target, load_commit_diff(state, *target, sha));
  if (!host) return std::unexpected(forge_error_display(host.error()));
  // This answer names no base, so that field is empty, and the commit itself stands in the place
  // of the head.
  return text_answer(pr_diff_to_json({"api", std::move(host->text), "", std::nullopt, sha, host->truncated}));
}

}  // namespace

// state and apps are used when a command runs, long after this returns, so both must outlive the
// table. The ssh cache is shared by the three commands.
CommandTable pr_diff_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  return {
      {"pr_diff", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, pr_diff)},
      {"pr_blob", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, pr_blob)},
      {"pr_commit_diff", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, pr_commit_diff)},
  };
}

}  // namespace q7::forge
