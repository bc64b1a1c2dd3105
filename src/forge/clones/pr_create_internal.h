// Opening a pull request from the checked-out branch of a project repository.
//
// `gather_pr_create_info` reads everything the form needs from the repository alone (head and upstream, the
// linked base remote and its branches, the commits, proposed title and description, the pull-request
// template) and never fails: what stands in the way is its `problem` sentence. `create_pull_request` checks the
// request, sends it once, and when the answer is lost looks the new pull request up instead of sending it
// again; reviewers and labels that fail afterwards are warnings.
// Threads: the gathering runs git and reads files (blocking pool); the creation blocks on requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/clones/remotes.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

struct CreateCommit {
  std::string subject;
  std::string body;
};

struct CreateInfo {
  std::string repo;
  std::optional<std::string> branch;
  std::optional<std::string> headRemote;
  std::optional<std::string> headBranch;
  bool pushed = false;
  uint32_t unpushed = 0;
  std::optional<RepoLink> baseLink;
  std::optional<std::string> headProject;
  bool crossRepo = false;
  std::optional<std::string> defaultBranch;
  std::vector<std::string> bases;
  std::optional<std::string> base;
  std::vector<CreateCommit> commits;
  std::string title;
  std::string body;
  std::string commitSummary;
  std::optional<std::string> templatePath;
  std::optional<std::string> problem;
};

/// A file of the repository as text: not a link, not a folder, at most 65,536 bytes, valid UTF-8; none
/// otherwise. The last component is opened without following a link.
std::optional<std::string> read_repo_text_file(const std::filesystem::path& repo, const std::string& relative);
/// The title a head branch name reads as: "feature/add-login_page" gives "Add login page".
std::string title_from_branch(std::string_view branch);

/// `root` and `repo` as the command received them (echoed in the record and its link).
CreateInfo gather_pr_create_info(const std::filesystem::path& folder, std::string_view root, std::string_view repo,
                                 const std::optional<std::string>& requested_base,
                                 const std::vector<ForgeAccount>& accounts, const SshResolver& resolve);
OrderedJson create_info_to_json(const CreateInfo& info);

struct CreateReq {
  std::string title;
  std::string body;
  std::string base;
  bool draft = false;
  std::vector<std::string> reviewers;
  std::vector<std::string> labels;
};
/// The checks before anything is sent; bad with the sentence the form shows.
ForgeResult<void> check_create_request(const CreateReq& request);

/// Whether q7 opens pull requests on hosts of `kind` (elsewhere the web page does).
bool creates_pull_requests(ForgeKind kind);

struct CreatedPr {
  std::string key;
  std::string url;
  std::vector<std::string> warnings;
  bool recovered = false;
};
ForgeResult<CreatedPr> create_pull_request(ForgeState& state, const std::filesystem::path& config_dir,
                                           const std::vector<ForgeAccount>& accounts, const CreateInfo& info,
                                           const CreateReq& request);
std::string created_pr_to_json(const CreatedPr& created);

}  // namespace q7::forge
