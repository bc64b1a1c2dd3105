// Readers of Gitea and Forgejo pull requests, issue-search entries, users and combined commit statuses.
#include <fmt/format.h>

#include "forge/core/check_runs_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

bool flag_at(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  return value != nullptr && *value == Json(true);
}

std::string pull_state(const Json& object, const char* merged_pointer) {
  if (flag_at(object, merged_pointer)) return "merged";
  return json_str(object, "/state") == "closed" ? "closed" : "open";
}

// Fields shared by the pull-request object and the issue-search entry.
std::optional<PrSummary> summary_frame(const Json& object, const char* project_pointer, std::string_view host,
                                       std::string_view account_id) {
  if (!object.is_object()) return std::nullopt;
  auto frame = pr_summary_from(object, json_opt_str(object, project_pointer), json_u64_member(object, "number"), host,
                               account_id, "/html_url");
  if (!frame) return std::nullopt;
  PrSummary& s = *frame;
  if (auto user = object.find("user"); user != object.end()) s.author = gitea_parse_person(*user);
  s.updatedAt = json_str(object, "/updated_at");
  s.createdAt = json_str(object, "/created_at");
  s.comments = json_u64_member(object, "comments").value_or(0);
  return frame;
}

// How many bytes of leading white space the title has.
size_t leading_white(std::string_view text) {
  std::string trimmed(trim_unicode_space(text));
  if (trimmed.empty()) return text.size();
  return text.find(trimmed);
}

}  // namespace

Person gitea_parse_person(const Json& value) {
  Person person{.login = "ghost"};
  if (!value.is_object()) return person;
  if (auto login = value.find("login"); login != value.end() && login->is_string()) person.login = *login;
  if (auto avatar = value.find("avatar_url");
      avatar != value.end() && avatar->is_string() && !avatar->get_ref<const std::string&>().empty()) {
    person.avatarUrl = *avatar;
  }
  return person;
}

bool gitea_title_marks_draft(std::string_view title) {
  std::string rest = ascii_lower(title.substr(leading_white(title)));
  for (std::string_view marker : {"wip:", "[wip]", "draft:", "[draft]"}) {
    if (rest.starts_with(marker)) return true;
  }
  return false;
}

std::optional<PrSummary> gitea_parse_pr_summary(const Json& pull, std::string_view host, std::string_view account_id) {
  auto s = summary_frame(pull, "/base/repo/full_name", host, account_id);
  if (!s) return std::nullopt;
  s->draft = flag_at(pull, "/draft") || gitea_title_marks_draft(s->title);
  s->state = pull_state(pull, "/merged");
  auto label = json_opt_str(pull, "/head/label");
  s->headRef = label && !label->empty() ? *label : json_str(pull, "/head/ref");
  s->baseRef = json_str(pull, "/base/ref");
  if (auto sha = json_opt_str(pull, "/head/sha"); sha && !sha->empty()) s->headSha = sha;
  return s;
}

std::optional<PrSummary> gitea_parse_issue_pr_summary(const Json& issue, std::string_view host,
                                                      std::string_view account_id) {
  auto s = summary_frame(issue, "/repository/full_name", host, account_id);
  if (!s) return std::nullopt;
  s->draft = flag_at(issue, "/pull_request/draft") || gitea_title_marks_draft(s->title);
  s->state = pull_state(issue, "/pull_request/merged");
  return s;
}

PrChecks gitea_parse_statuses(std::string_view host, std::string_view head_sha, const Json& combined) {
  PrChecks out{.headSha = std::string(head_sha)};
  const Json* statuses = json_find(combined, "/statuses");
  if (statuses != nullptr && statuses->is_array()) {
    for (const Json* status : json_records(*statuses, out.hidden))
      out.checks.push_back(gitea_parse_status(host, *status));
  }
  std::ranges::stable_sort(out.checks, check_run_less);
  if (out.checks.empty()) return out;
  auto state = json_opt_str(combined, "/state");
  if (state == "error" || state == "failure") {
    out.rollup = "failure";
  } else if (state == "success" || state == "pending") {
    out.rollup = *state;
  } else {
    auto any = [&](std::string_view s) {
      return std::ranges::any_of(out.checks, [&](const CheckRun& run) { return run.state == s; });
    };
    out.rollup = any("failure") ? "failure" : any("pending") ? "pending" : "success";
  }
  return out;
}

}  // namespace q7::forge
