// The creation of a pull request on the code host and the `pr_create_info` and `pr_create` commands.
#include <fmt/format.h>

#include "core/app_dirs.h"
#include "forge/clones/pr_create_internal.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/project_status_internal.h"
#include "forge/core/account_ops.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/labels_internal.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/pr_overview.h"
#include "git/paths.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTitleMax = 256;
constexpr size_t kBodyMax = 65536;
constexpr size_t kReviewersMax = 30;
constexpr size_t kLabelsMax = 50;

size_t scalar_count(std::string_view text) {
  return static_cast<size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool blank_or_control(std::string_view label) {
  if (trim_unicode_space(label).empty()) return true;
  for (size_t i = 0; i < label.size(); ++i) {
    auto c = static_cast<unsigned char>(label[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < label.size() && static_cast<unsigned char>(label[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(label[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

ForgeError create_state_unknown() {
  return ForgeError::network("state-unknown: The code host did not answer. Check the repository before trying again.");
}

// The REST address of a project on the account's host.
ForgeResult<std::string> account_project_url(const PrTarget& target, std::string_view project) {
  const ForgeAccount& account = target.account;
  return account_ops(account.kind).repo_url(account.host, account.basePath, project);
}

struct CreateTarget {
  PrTarget target;
  std::string head;  // "branch", or "owner:branch" for a fork
};

// The pull request whose head branch is ours, looked up after an answer that did not say.
ForgeResult<std::optional<std::pair<uint64_t, std::string>>> find_created(ForgeState& state, const CreateTarget& create,
                                                                          const std::string& head_branch) {
  auto repo = account_project_url(create.target, create.target.key.project);
  if (!repo) return std::unexpected(repo.error());
  std::string owner = create.head.find(':') != std::string::npos
                          ? create.head.substr(0, create.head.find(':'))
                          : create.target.key.project.substr(0, create.target.key.project.find('/'));
  std::string url =
      fmt::format("{}/pulls?state=all&head={}:{}", *repo, encode_url_segment(owner), encode_url_segment(head_branch));
  auto list = forge_get_json(*state.http, url, create.target.auth);
  if (!list) return std::unexpected(list.error());
  if (!list->is_array()) return std::nullopt;
  for (const Json& pull : *list) {
    if (json_opt_str(pull, "/head/ref") != head_branch) continue;
    auto found = read_created_number(pull, "number", "html_url");
    if (found) return *found;
  }
  return std::nullopt;
}

// GitLab and Gitea: the first open pull request of the list's first page whose head branch is ours.
ForgeResult<std::optional<std::pair<uint64_t, std::string>>> find_created_in_list(ForgeState& state,
                                                                                  const CreateTarget& create,
                                                                                  const std::string& head_branch) {
  auto page = list_pull_requests(state, create.target, {.project = create.target.key.project});
  if (!page) return std::nullopt;
  for (const PrSummary& pull : page->items) {
    if (pull.headRef == head_branch) return std::pair{pull.number, pull.url};
  }
  return std::nullopt;
}

// The host may have made it (no answer), or says one exists already (its words kept for when none is found).
struct Unsettled {
  std::optional<ForgeError> exists;
};

struct CreateCall {
  std::string url;
  Json body;
  const char* number_key = "number";
  const char* link_key = "html_url";
};

// The create request of each kind: where it goes, what it says, and where the answer names the result.
ForgeResult<CreateCall> gitlab_create_call(ForgeState& state, const CreateTarget& create, const CreateInfo& info,
                                           const CreateReq& request, const std::string& title) {
  const PrTarget& target = create.target;
  bool fork = info.crossRepo && info.headProject;
  auto source = account_project_url(target, fork ? *info.headProject : target.key.project);
  if (!source) return std::unexpected(source.error());
  Json body = {{"source_branch", *info.headBranch},
               {"target_branch", request.base},
               {"title", request.draft ? "Draft: " + title : title},
               {"description", request.body},
               {"remove_source_branch", false}};
  if (info.crossRepo) {
    auto base = account_project_url(target, target.key.project);
    if (!base) return std::unexpected(base.error());
    auto project = forge_get_json(*state.http, *base, target.auth);
    if (!project) return std::unexpected(project.error());
    const Json* id = json_find(*project, "/id");
    body["target_project_id"] = id != nullptr ? *id : Json(nullptr);
  }
  return CreateCall{*source + "/merge_requests", std::move(body), "iid", "web_url"};
}

ForgeResult<CreateCall> gitea_create_call(ForgeState&, const CreateTarget& create, const CreateInfo&,
                                          const CreateReq& request, const std::string& title) {
  auto repo = account_project_url(create.target, create.target.key.project);
  if (!repo) return std::unexpected(repo.error());
  Json body = {{"title", request.draft ? "WIP: " + title : title},
               {"head", create.head},
               {"base", request.base},
               {"body", request.body}};
  return CreateCall{*repo + "/pulls", std::move(body)};
}

ForgeResult<CreateCall> github_create_call(ForgeState&, const CreateTarget& create, const CreateInfo&,
                                           const CreateReq& request, const std::string& title) {
  auto repo = account_project_url(create.target, create.target.key.project);
  if (!repo) return std::unexpected(repo.error());
  Json body = {{"title", title},
               {"head", create.head},
               {"base", request.base},
               {"body", request.body},
               {"draft", request.draft}};
  return CreateCall{*repo + "/pulls", std::move(body)};
}

// What creating a pull request takes on each kind that offers it: the request, and how a pull request whose
// creation went unanswered is found.
struct CreateOps {
  ForgeResult<CreateCall> (*call)(ForgeState&, const CreateTarget&, const CreateInfo&, const CreateReq&,
                                  const std::string& title) = nullptr;
  ForgeResult<std::optional<std::pair<uint64_t, std::string>>> (*find)(ForgeState&, const CreateTarget&,
                                                                       const std::string& head_branch) = nullptr;
};

CreateOps create_ops(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::kGithub:
      return {github_create_call, find_created};
    case ForgeKind::kGitlab:
      return {gitlab_create_call, find_created_in_list};
    case ForgeKind::kGitea:
      return {gitea_create_call, find_created_in_list};
    default:
      return {};
  }
}

// The create request, sent once: the new number and address, or an outcome to settle by looking it up.
ForgeResult<std::variant<std::pair<uint64_t, std::string>, Unsettled>> send_create(ForgeState& state,
                                                                                   const CreateTarget& create,
                                                                                   const CreateInfo& info,
                                                                                   const CreateReq& request) {
  std::string title(trim_unicode_space(request.title));
  auto call = create_ops(create.target.account.kind).call(state, create, info, request, title);
  if (!call) return std::unexpected(call.error());
  auto answer = forge_execute(
      *state.http,
      ForgeRequest{.body = std::move(call->body), .method = "POST", .url = call->url, .auth = &create.target.auth});
  if (!answer) {
    if (answer.error().kind == ForgeErrorKind::kNetwork) return Unsettled{};
    return std::unexpected(answer.error());
  }
  if (answer->status >= 200 && answer->status <= 299) {
    Json parsed = Json::parse(answer->body, nullptr, false);
    auto made = read_created_number(parsed, call->number_key, call->link_key);
    if (!made) return std::unexpected(made.error());
    return *made;
  }
  if (answer->status >= 500) return Unsettled{};
  ForgeError error =
      forge_error_from_response(answer->status, answer->headers, answer->body, create.target.auth.secrets());
  if (answer->status == 409 || answer->status == 422 || answer->status == 400) error = ForgeError::bad(error.message);
  if (error.kind == ForgeErrorKind::kNetwork && error.message.starts_with("HTTP 409"))
    error.kind = ForgeErrorKind::kBad;
  if (error.kind == ForgeErrorKind::kNetwork) return Unsettled{};
  if (error.kind == ForgeErrorKind::kBad && ascii_lower(error.message).find("already exists") != std::string::npos) {
    return Unsettled{error};
  }
  return std::unexpected(error);
}

std::optional<std::string> outcome_problem(const WriteOutcome& outcome) {
  if (std::holds_alternative<WriteConfirmed>(outcome)) return std::nullopt;
  if (const auto* unknown = std::get_if<WriteUnknown>(&outcome)) {
    return describe_forge_error("network:" + unknown->reason);
  }
  return describe_forge_error(forge_error_display(std::get<ForgeError>(outcome)));
}

}  // namespace

bool creates_pull_requests(ForgeKind kind) { return create_ops(kind).call != nullptr; }

ForgeResult<void> check_create_request(const CreateReq& request) {
  std::string title(trim_unicode_space(request.title));
  if (title.empty() || scalar_count(title) > kTitleMax || title.find('\n') != std::string::npos) {
    return std::unexpected(ForgeError::bad("The title must be one line of 1\u2013256 characters"));
  }
  if (scalar_count(request.body) > kBodyMax) return std::unexpected(ForgeError::bad("The description is too long"));
  if (request.reviewers.size() > kReviewersMax || !std::ranges::all_of(request.reviewers, is_valid_user_name)) {
    return std::unexpected(ForgeError::bad("invalid reviewer"));
  }
  if (request.labels.size() > kLabelsMax || std::ranges::any_of(request.labels, blank_or_control)) {
    return std::unexpected(ForgeError::bad("invalid label"));
  }
  return {};
}

ForgeResult<std::pair<uint64_t, std::string>> read_created_number(const Json& answer, const char* number_key,
                                                                  const char* link_key) {
  const Json number = answer.is_object() ? answer.value(number_key, Json()) : Json();
  if (!number.is_number_unsigned() && !(number.is_number_integer() && number.get<int64_t>() >= 0)) {
    return std::unexpected(ForgeError::network("unexpected response: no number"));
  }
  const Json link = answer.value(link_key, Json());
  return std::pair{number.get<uint64_t>(), link.is_string() ? link.get<std::string>() : std::string()};
}

ForgeResult<CreatedPr> create_pull_request(ForgeState& state, const fs::path& config_dir,
                                           const std::vector<ForgeAccount>& accounts, const CreateInfo& info,
                                           const CreateReq& request) {
  if (auto checked = check_create_request(request); !checked) return std::unexpected(checked.error());
  if (info.problem) return std::unexpected(ForgeError::bad(*info.problem));
  if (!info.pushed) return std::unexpected(ForgeError::bad("needs-push: push the branch first"));
  if (std::ranges::find(info.bases, request.base) == info.bases.end()) {
    return std::unexpected(ForgeError::bad("unknown base branch " + request.base));
  }
  if (!info.headBranch) return std::unexpected(ForgeError::bad("no branch"));
  if (!info.crossRepo && *info.headBranch == request.base) {
    return std::unexpected(ForgeError::bad("The head and base branch are the same"));
  }
  if (!info.baseLink) return std::unexpected(ForgeError::bad("No remote links to a connected code-hosting account"));
  const RepoLink& link = *info.baseLink;
  auto account = link.accountId ? std::ranges::find(accounts, *link.accountId, &ForgeAccount::id) : accounts.end();
  if (account == accounts.end()) return std::unexpected(ForgeError::auth("no account connected for " + link.host));
  if (account->readOnly)
    return std::unexpected(ForgeError::scope("this sign-in is read-only; reconnect with write access"));
  auto auth = refresh_token(config_dir, state, *account);
  if (!auth) return std::unexpected(auth.error());
  if (!creates_pull_requests(account->kind)) {
    return std::unexpected(ForgeError::bad("not-supported: create the pull request on the web for this host"));
  }
  CreateTarget create{.target = {.key = {.host = account->host, .project = link.project},
                                 .account = *account,
                                 .auth = std::move(*auth),
                                 .config_dir = config_dir},
                      .head = *info.headBranch};
  if (info.crossRepo && info.headProject)
    create.head = info.headProject->substr(0, info.headProject->find('/')) + ":" + *info.headBranch;
  auto sent = send_create(state, create, info, request);
  if (!sent) return std::unexpected(sent.error());
  CreatedPr created;
  std::pair<uint64_t, std::string> made;
  if (const auto* number = std::get_if<std::pair<uint64_t, std::string>>(&*sent)) {
    made = *number;
  } else {
    const auto& unsettled = std::get<Unsettled>(*sent);
    ForgeResult<std::optional<std::pair<uint64_t, std::string>>> found =
        create_ops(account->kind).find(state, create, *info.headBranch);
    if (!found || !*found) {
      return std::unexpected(unsettled.exists ? *unsettled.exists : create_state_unknown());
    }
    made = **found;
    created.recovered = true;
  }
  PrTarget target = create.target;
  target.key.number = made.first;
  created.key = target.key.canonical();
  created.url = made.second;
  if (!parse_pr_key(created.key)) return std::unexpected(ForgeError::network("unexpected response: invalid key"));
  if (!request.reviewers.empty()) {
    auto outcome = set_pr_people_on_host(state, target, PeopleRole::kReviewers, request.reviewers, {});
    if (auto problem = outcome_problem(outcome.added)) created.warnings.push_back("Reviewers not added: " + *problem);
  }
  if (!request.labels.empty()) {
    auto labelled = edit_pr_milestone_and_labels(state, target, request.labels, {});
    if (!labelled)
      created.warnings.push_back("Labels not set: " + describe_forge_error(forge_error_display(labelled.error())));
  }
  return created;
}

std::string created_pr_to_json(const CreatedPr& created) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "key", created.key, "url", created.url, "warnings", created.warnings, "recovered", created.recovered);
  return out.dump();
}

}  // namespace q7::forge
