#include "forge/clones/pr_refs.h"

#include <fmt/format.h>

#include <algorithm>

#include "forge/core/hosts_internal.h"
#include "git/paths.h"
#include "git/runner.h"
#include "util/text.h"

namespace q7::forge {
namespace {

// On Linux any name in the work tree can be a folder, so an empty hooks folder must be a device.
constexpr std::string_view kNoHooks = "core.hooksPath=/dev/null";

bool head_matches(std::string_view resolved, std::string_view expected) {
  return resolved == expected || (expected.size() < 40 && resolved.starts_with(expected));
}

void delete_ref(const std::filesystem::path& repo, const std::string& ref) {
  (void)git::git_run(repo, {"update-ref", "-d", ref});
}

ForgeError fetch_failed(std::string_view what) { return ForgeError::git("fetch-failed: " + std::string(what)); }

ForgeResult<std::string> fetch_and_resolve(const std::filesystem::path& repo, const PrHeadSource& source,
                                           const std::string& local_ref, const std::string& revision) {
  auto fetched = fetch_into_ref(repo, source.remote, pr_source_ref(source.kind, source.number), local_ref);
  if (!fetched) return std::unexpected(fetched.error());
  auto id = rev_parse_commit(repo, revision);
  if (!id) return std::unexpected(fetch_failed("head not found"));
  return *id;
}

// The host's merge ref, whose second parent is the head, else the source branch: one may lag behind the other.
ForgeResult<std::string> fetch_merge_ref_head(const std::filesystem::path& repo, const PrHeadSource& source,
                                              const std::string& head) {
  std::string prefix = pr_ref_prefix(source.kind, source.number);
  if (fetch_into_ref(repo, source.remote, pr_source_ref(source.kind, source.number), prefix + "/merge") &&
      rev_parse_commit(repo, prefix + "/merge^2") == head) {
    return head;
  }
  if (source.source_branch &&
      fetch_into_ref(repo, source.remote, "refs/heads/" + *source.source_branch, prefix + "/source") &&
      rev_parse_commit(repo, prefix + "/source") == head) {
    return head;
  }
  return std::unexpected(fetch_failed("the code host has not updated the pull request ref yet; try again in a moment"));
}

// The host's "from" ref, which must stand at the head.
ForgeResult<std::string> fetch_from_ref_head(const std::filesystem::path& repo, const PrHeadSource& source,
                                             const std::string& head) {
  std::string local = pr_ref_prefix(source.kind, source.number) + "/head";
  auto fetched = fetch_into_ref(repo, source.remote, pr_source_ref(source.kind, source.number), local);
  if (!fetched) return std::unexpected(fetched.error());
  auto id = rev_parse_commit(repo, local);
  if (id && head_matches(*id, head)) return *id;
  delete_ref(repo, local);
  return std::unexpected(fetch_failed("the pull request ref is not at the pull request head"));
}

// No pull-request ref at all: the source branch, from the fork's own repository where there is one.
ForgeResult<std::string> fetch_source_branch_head(const std::filesystem::path& repo, const PrHeadSource& source,
                                                  const std::string& head) {
  if (!source.source_branch || !git::is_valid_ref_name(*source.source_branch)) {
    return std::unexpected(ForgeError::bad("invalid source branch"));
  }
  if (!is_commit_id(head)) return std::unexpected(ForgeError::bad("invalid commit id"));
  std::string local = pr_ref_prefix(source.kind, source.number) + "/head";
  std::string branch = "refs/heads/" + *source.source_branch;
  if (!source.fork_repo) {
    auto fetched = fetch_into_ref(repo, source.remote, branch, local);
    if (!fetched) return std::unexpected(fetched.error());
  } else {
    if (!is_valid_fork_repo(*source.fork_repo)) return std::unexpected(ForgeError::bad("invalid fork repository"));
    std::string address = fmt::format("https://{}/{}.git", kBitbucketWebHost, *source.fork_repo);
    std::vector<std::string> args = {"-c", "protocol.allow=never",        "-c", "protocol.https.allow=always",
                                     "-c", "credential.interactive=false"};
    std::ranges::move(build_fetch_args(address, branch, local), std::back_inserter(args));
    auto run = git::git_run(repo, args, {.mode = git::GitMode::kNetwork},
                            {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}});
    if (!run) return std::unexpected(fetch_failed(run.error()));
  }
  auto id = rev_parse_commit(repo, local);
  if (id && head_matches(*id, head)) return *id;
  delete_ref(repo, local);
  return std::unexpected(fetch_failed("the source branch is not at the pull request head"));
}

}  // namespace

std::string_view pr_ref_tag(PrRefKind kind) {
  switch (kind) {
    case PrRefKind::kPull:
      return "pr";
    case PrRefKind::kMergeRequests:
      return "mr";
    case PrRefKind::kPullMerge:
      return "az";
    case PrRefKind::kBbSource:
      return "bb";
    case PrRefKind::kBbDc:
      return "bbdc";
  }
  return "pr";
}

std::string pr_ref_prefix(PrRefKind kind, uint64_t number) {
  return fmt::format("refs/q7/{}/{}", pr_ref_tag(kind), number);
}

std::string pr_source_ref(PrRefKind kind, uint64_t number) {
  switch (kind) {
    case PrRefKind::kPull:
      return fmt::format("refs/pull/{}/head", number);
    case PrRefKind::kMergeRequests:
      return fmt::format("refs/merge-requests/{}/head", number);
    case PrRefKind::kPullMerge:
      return fmt::format("refs/pull/{}/merge", number);
    case PrRefKind::kBbSource:
      return "";
    case PrRefKind::kBbDc:
      return fmt::format("refs/pull-requests/{}/from", number);
  }
  return "";
}

bool is_valid_fork_repo(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto part_ok = [](std::string_view part) {
    return !part.empty() && part.size() <= 128 && part.front() != '-' && part.front() != '.' &&
           std::ranges::all_of(part, [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
           });
  };
  return part_ok(text.substr(0, slash)) && part_ok(text.substr(slash + 1));
}

bool has_commit(const std::filesystem::path& repo, std::string_view commit) {
  if (commit.empty() || commit.front() == '-') return false;
  return git::git_run(repo, {"cat-file", "-e", std::string(commit) + "^{commit}"}).has_value();
}

std::optional<std::string> rev_parse_commit(const std::filesystem::path& repo, std::string_view revision) {
  if (revision.empty() || revision.front() == '-') return std::nullopt;
  auto out = git::git_stdout(repo, {"rev-parse", "--verify", "--quiet", std::string(revision) + "^{commit}"});
  if (!out) return std::nullopt;
  std::string id(trim_ascii_space(*out));
  if (id.empty()) return std::nullopt;
  return id;
}

std::vector<std::string> build_fetch_args(std::string_view remote, std::string_view source_ref,
                                          std::string_view local_ref) {
  return {"-c",
          std::string(kNoHooks),
          "fetch",
          "--no-tags",
          "--no-write-fetch-head",
          "--no-recurse-submodules",
          "--quiet",
          "--",
          std::string(remote),
          fmt::format("+{}:{}", source_ref, local_ref)};
}

ForgeResult<void> fetch_into_ref(const std::filesystem::path& repo, std::string_view remote,
                                 std::string_view source_ref, std::string_view local_ref) {
  auto run = git::git_run(repo, build_fetch_args(remote, source_ref, local_ref), {.mode = git::GitMode::kNetwork});
  if (!run) return std::unexpected(fetch_failed(run.error()));
  return {};
}

ForgeResult<std::string> fetch_pr_head(const std::filesystem::path& repo, const PrHeadSource& source) {
  if (!git::is_valid_remote_name(source.remote)) return std::unexpected(ForgeError::bad("invalid remote"));
  std::string prefix = pr_ref_prefix(source.kind, source.number);
  switch (source.kind) {
    case PrRefKind::kPull:
    case PrRefKind::kMergeRequests:
      return fetch_and_resolve(repo, source, prefix + "/head", prefix + "/head");
    case PrRefKind::kPullMerge:
      if (source.source_branch && !git::is_valid_ref_name(*source.source_branch)) {
        return std::unexpected(ForgeError::bad("invalid source branch"));
      }
      if (!source.head) return fetch_and_resolve(repo, source, prefix + "/merge", prefix + "/merge^2");
      if (!is_commit_id(*source.head)) return std::unexpected(ForgeError::bad("invalid commit id"));
      return fetch_merge_ref_head(repo, source, *source.head);
    case PrRefKind::kBbSource:
      if (!source.head) return std::unexpected(ForgeError::bad("the pull request head is needed to fetch its branch"));
      return fetch_source_branch_head(repo, source, *source.head);
    case PrRefKind::kBbDc:
      if (!source.head) return std::unexpected(ForgeError::bad("the pull request head is needed to fetch its ref"));
      if (!is_commit_id(*source.head)) return std::unexpected(ForgeError::bad("invalid commit id"));
      return fetch_from_ref_head(repo, source, *source.head);
  }
  return std::unexpected(ForgeError::bad("invalid remote"));
}

ForgeResult<void> ensure_pr_head_local(const std::filesystem::path& repo, const PrHeadSource& source) {
  if (!source.head || !is_commit_id(*source.head)) return std::unexpected(ForgeError::bad("invalid commit id"));
  if (has_commit(repo, *source.head)) return {};
  auto fetched = fetch_pr_head(repo, source);
  if (!fetched) return std::unexpected(fetched.error());
  if (!has_commit(repo, *source.head))
    return std::unexpected(fetch_failed("the pull request head is not available locally"));
  return {};
}

}  // namespace q7::forge
