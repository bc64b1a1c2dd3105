// A Gitea or Forgejo pull request loaded whole: the pull request and its repository (both through the
// conditional-read cache), its reviewers from every review, and the checks of an open one.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

bool is_true(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  return value != nullptr && *value == Json(true);
}

std::string mergeable_of(const PrSummary& summary, const Json& pull) {
  if (summary.state != "open") return "unknown";
  if (is_true(pull, "/mergeable")) return "clean";
  return summary.draft ? "blocked" : "conflicts";
}

}  // namespace

PrLabel gitea_next_label(const Json& label) {
  PrLabel out{.name = json_str(label, "/name")};
  if (auto color = json_opt_str(label, "/color"); color && !color->empty()) out.color = color;
  return out;
}

ForgeResult<PrDetail> gitea_read_detail(const GiteaDetailAnswers& answers, const PrTarget& target) {
  const Json& pull = answers.pull;
  PrDetail d;
  PrSummary& s = d.summary;
  s.key = target.key.canonical();
  s.accountId = target.account.id;
  s.host = target.account.host;
  s.project = target.key.project;
  s.number = target.key.number;
  s.title = json_str(pull, "/title");
  s.url = json_str(pull, "/html_url");
  if (pull.is_object()) {
    if (auto user = pull.find("user"); user != pull.end()) s.author = gitea_parse_person(*user);
  }
  s.draft = is_true(pull, "/draft") || gitea_title_marks_draft(s.title);
  s.state = is_true(pull, "/merged") ? "merged" : json_str(pull, "/state") == "closed" ? "closed" : "open";
  s.updatedAt = json_str(pull, "/updated_at");
  s.createdAt = json_str(pull, "/created_at");
  GiteaReviewers reviewers = gitea_parse_reviewers(pull, answers.reviews);
  s.reviewDecision = reviewers.decision;
  d.reviewers = std::move(reviewers.reviewers);
  s.checks = answers.checks.value_or("none");
  const Json* comments = json_find(pull, "/comments");
  if (comments != nullptr && comments->is_number_integer() && comments->get<int64_t>() >= 0) s.comments = *comments;
  auto label = json_opt_str(pull, "/head/label");
  s.headRef = label && !label->empty() ? *label : json_str(pull, "/head/ref");
  s.baseRef = json_str(pull, "/base/ref");
  s.headSha = json_opt_str(pull, "/head/sha");
  d.body = json_str(pull, "/body");
  auto merge_base = json_opt_str(pull, "/merge_base");
  d.baseSha = merge_base && !merge_base->empty() ? *merge_base : json_str(pull, "/base/sha");
  d.headSha = json_str(pull, "/head/sha");
  d.headRepo = json_opt_str(pull, "/head/repo/full_name");
  size_t assignees_out = 0;
  size_t labels_out = 0;
  if (const Json* people = json_find(pull, "/assignees"); people != nullptr) {
    for (const Json* person : json_records(*people, assignees_out)) d.assignees.push_back(gitea_parse_person(*person));
  }
  if (const Json* labels = json_find(pull, "/labels"); labels != nullptr) {
    for (const Json* entry : json_records(*labels, labels_out)) d.labels.push_back(gitea_next_label(*entry));
  }
  d.refused = {.reviewers = reviewers.refused, .assignees = assignees_out, .labels = labels_out};
  const size_t refused = reviewers.refused + assignees_out + labels_out;
  log_refused_elements(target.account.host, target, refused, "reviewer, assignee or label",
                       "reviewers, assignees and labels");
  d.mergeable = mergeable_of(s, pull);
  d.changedFiles = json_u64_at(pull, "/changed_files");
  bool is_author = s.author.login == target.account.login;
  bool can_merge = is_true(answers.repository, "/permissions/push");
  d.viewer = {.canComment = true,
              .canApprove = !is_author,
              .canMerge = can_merge,
              .isAuthor = is_author,
              .canUpdate = is_author || can_merge};
  d.capabilities = gitea_capabilities(target.account.features);
  auto base_repo = json_opt_str(pull, "/base/repo/full_name");
  d.crossRepo = !(d.headRepo && base_repo && *d.headRepo == *base_repo);
  return d;
}

ForgeResult<std::pair<Json, Json>> gitea_pull_and_repository(ForgeState& state, const PrTarget& target) {
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto pull = forge_get_json_cached(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  auto repository = forge_get_json_cached(*state.http, *repo, target.auth);
  if (!repository) return std::unexpected(repository.error());
  return std::pair{std::move(*pull), std::move(*repository)};
}

ForgeResult<PrDetail> gitea_read_pull_request(ForgeState& state, const PrTarget& target) {
  auto read = gitea_pull_and_repository(state, target);
  if (!read) return std::unexpected(read.error());
  const auto& [pull, repository] = *read;
  auto reviews = gitea_all_reviews(state, target);
  GiteaDetailAnswers answers{
      .pull = pull, .repository = repository, .reviews = reviews ? std::move(*reviews) : std::vector<Json>{}};
  bool open = !is_true(pull, "/merged") && json_str(pull, "/state") != "closed";
  if (open) {
    auto checks = gitea_commit_statuses(state, target);
    answers.checks = checks ? checks->rollup : "none";
  }
  return gitea_read_detail(answers, target);
}

}  // namespace q7::forge
