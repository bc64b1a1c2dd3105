// The creation of a pull request on the code host and the `pr_create_info` and `pr_create` commands.
#include "core/app_dirs.h"
#include "forge/clones/pr_create_internal.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/pr_overview.h"
#include "forge/clones/project_status_internal.h"
#include "forge/core/merge_records_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/labels_internal.h"
#include "forge/pulls/people_internal.h"
#include "git/paths.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

// The title and body limits count characters as scalar_count does, not bytes, while the reviewer
// and label limits count list entries.
constexpr size_t kTitleMax = 256;
constexpr size_t kBodyMax = 65536;
constexpr size_t kReviewersMax = 30;
constexpr size_t kLabelsMax = 50;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
// once: "é" is the two bytes C3 A9, of which only C3 is counted.
size_t scalar_count(std::string_view text) {
  return static_cast<size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Returned when neither the answer nor the look-up settled the matter, so the sentence must not
// claim that nothing was created.
ForgeError create_state_unknown() {
  return ForgeError::network("state-unknown: The code host did not answer. Check the repository before trying again.");
}

// The host may have made it (no answer), or says one exists already (its words kept for when none is found).
struct Unsettled {
  // Set only when the host's refusal contained "already exists"; empty when there was no usable
  // answer.
  std::optional<ForgeError> exists;
};

// The create request, sent once: the new number and address, or an outcome to settle by looking it up.
ForgeResult<std::variant<NumberAndPage, Unsettled>> send_create(ForgeState& state, const PrTarget& target,
                                                                const NewPull& pull) {
  // create_call is a null pointer for some kinds, so the caller must have asked
  // creates_pull_requests first, as create_pull_request does.
  auto call = host_ops(target.account.kind).create_call(state, target, pull);
  if (!call) return std::unexpected(call.error());
  auto answer = forge_execute(
      *state.http,
      ForgeRequest{.body = std::move(call->body), .method = "POST", .url = call->url, .auth = &target.auth});
  if (!answer) {
    // A network failure does not tell whether the request reached the host, so it goes to the
    // look-up; other failures are final.
    if (answer.error().kind == ForgeErrorKind::kNetwork) return Unsettled{};
    return std::unexpected(answer.error());
  }
  if (answer->status >= 200 && answer->status <= 299) {
    Json parsed = Json::parse(answer->body, nullptr, false);
    auto made = read_created_number(parsed, call->number_key, call->link_key);
    if (!made) return std::unexpected(made.error());
    return *made;
  }
  // A server error can come after the pull request was made, so it is treated like a lost answer.
  if (answer->status >= 500) return Unsettled{};
  ForgeError error = forge_error_from_response(answer->status, answer->headers, answer->body, target.auth.secrets());
  // These statuses refuse the request itself. Giving them the bad kind keeps the host's message
  // and lets the "already exists" test below, which looks only at bad errors, see them.
  if (answer->status == 409 || answer->status == 422 || answer->status == 400) error = ForgeError::bad(error.message);
  if (error.kind == ForgeErrorKind::kNetwork && error.message.starts_with("HTTP 409"))
    error.kind = ForgeErrorKind::kBad;
  if (error.kind == ForgeErrorKind::kNetwork) return Unsettled{};
  // For example, a 422 whose message holds "Already exists" becomes bad above, matches here in
  // lower case and goes back as Unsettled. The caller then returns the pull request it finds, or
  // this error if it finds none.
  if (error.kind == ForgeErrorKind::kBad && ascii_lower(error.message).find("already exists") != std::string::npos) {
    return Unsettled{error};
  }
  return std::unexpected(error);
}

// Gives the text for a warning, or none once the write is confirmed. The last std::get relies on
// ForgeError being the one alternative left, so a new alternative in WriteOutcome needs its own
// branch here or it throws.
std::optional<std::string> outcome_problem(const WriteOutcome& outcome) {
  if (std::holds_alternative<WriteConfirmed>(outcome)) return std::nullopt;
  if (const auto* unknown = std::get_if<WriteUnknown>(&outcome)) {
    return describe_forge_error("network:" + unknown->reason);
  }
  return describe_forge_error(forge_error_display(std::get<ForgeError>(outcome)));
}

}  // namespace

// A null create_call marks a kind without support. create_problem asks this for the form, and
// create_pull_request asks it again before sending.
bool creates_pull_requests(ForgeKind kind) { return host_ops(kind).create_call != nullptr; }

ForgeResult<void> check_create_request(const CreateReq& request) {
  std::string title(trim_unicode_space(request.title));
  // Tests the trimmed title, the same form that is sent later. A title of 256 "é" passes although
  // it takes 512 bytes; 257 of them fail.
  if (title.empty() || scalar_count(title) > kTitleMax || title.find('\n') != std::string::npos) {
    return std::unexpected(ForgeError::bad("The title must be one line of 1\u2013256 characters"));
  }
  if (scalar_count(request.body) > kBodyMax) return std::unexpected(ForgeError::bad("The description is too long"));
  // An empty reviewer list passes, since all_of is true for an empty range.
  if (request.reviewers.size() > kReviewersMax || !std::ranges::all_of(request.reviewers, is_valid_user_name)) {
    return std::unexpected(ForgeError::bad("invalid reviewer"));
  }
  if (request.labels.size() > kLabelsMax || any_blank_or_control(request.labels)) {
    return std::unexpected(ForgeError::bad("invalid label"));
  }
  return {};
}

// Runs the checks on the request and the gathered record first, then refreshes the sign-in, sends
// once and settles the outcome. Reviewers and labels come last because they need the new number.
ForgeResult<CreatedPr> create_pull_request(ForgeState& state, const fs::path& config_dir,
                                           const std::vector<ForgeAccount>& accounts, const CreateInfo& info,
                                           const CreateReq& request) {
  if (auto checked = check_create_request(request); !checked) return std::unexpected(checked.error());
  if (info.problem) return std::unexpected(ForgeError::bad(*info.problem));
  // pushed is true only when gather_pr_create_info took the tracked upstream as the head, so past
  // this line headBranch names a branch on a remote.
  if (!info.pushed) return std::unexpected(ForgeError::bad("needs-push: push the branch first"));
  // The record was gathered before the user's final choice, so the base in the request is checked
  // against the list again.
  if (std::ranges::find(info.bases, request.base) == info.bases.end()) {
    return std::unexpected(ForgeError::bad("unknown base branch " + request.base));
  }
  if (!info.headBranch) return std::unexpected(ForgeError::bad("no branch"));
  // Equal names are refused only within one project; from a fork, "main" into "main" is a valid
  // request.
  if (!info.crossRepo && *info.headBranch == request.base) {
    return std::unexpected(ForgeError::bad("The head and base branch are the same"));
  }
  if (!info.baseLink) return std::unexpected(ForgeError::bad("No remote links to a connected code-hosting account"));
  const RepoLink& link = *info.baseLink;
  // A link without an account id yields end(), so it gets the same error as an id that is no
  // longer among the accounts.
  auto account = link.accountId ? std::ranges::find(accounts, *link.accountId, &ForgeAccount::id) : accounts.end();
  if (account == accounts.end()) return std::unexpected(ForgeError::auth("no account connected for " + link.host));
  if (account->readOnly)
    return std::unexpected(ForgeError::scope("this sign-in is read-only; reconnect with write access"));
  auto auth = refresh_token(config_dir, state, *account);
  if (!auth) return std::unexpected(auth.error());
  // Must stay ahead of send_create, which calls create_call without testing it.
  if (!creates_pull_requests(account->kind)) {
    return std::unexpected(ForgeError::bad("not-supported: create the pull request on the web for this host"));
  }
  // The key has no pull request number yet; it is filled in once the host's answer or the look-up
  // gives one. auth is moved from here and must not be read again.
  PrTarget target{.key = {.host = account->host, .project = link.project},
                  .account = *account,
                  .auth = std::move(*auth),
                  .config_dir = config_dir};
  NewPull pull{.head = *info.headBranch,
               .head_branch = *info.headBranch,
               .cross_repo = info.crossRepo,
               .head_project = info.headProject,
               .base = request.base,
               .title = std::string(trim_unicode_space(request.title)),
               .body = request.body,
               .draft = request.draft};
  // Across projects the head carries the owner, the part before the first slash: "owner/app" with
  // branch "fix" gives "owner:fix". head_branch keeps the plain name.
  if (info.crossRepo && info.headProject)
    pull.head = info.headProject->substr(0, info.headProject->find('/')) + ":" + *info.headBranch;
  auto sent = send_create(state, target, pull);
  if (!sent) return std::unexpected(sent.error());
  CreatedPr created;
  NumberAndPage made;
  if (const auto* number = std::get_if<NumberAndPage>(&*sent)) {
    made = *number;
  } else {
    const auto& unsettled = std::get<Unsettled>(*sent);
    // A failed look-up and an empty one end alike: the host's own "already exists" error if there
    // was one, else the unknown-state error.
    auto found = host_ops(account->kind).find_created(state, target, pull);
    if (!found || !*found) {
      return std::unexpected(unsettled.exists ? *unsettled.exists : create_state_unknown());
    }
    made = **found;
    // Tells the caller that the pull request was found by looking it up, so it may be one that
    // stood there before this request.
    created.recovered = true;
  }
  // The number must be set before canonical() is called and before the reviewer and label writes,
  // which use the same target.
  target.key.number = made.first;
  created.key = target.key.canonical();
  created.url = made.second;
  if (!parse_pr_key(created.key)) return std::unexpected(ForgeError::network("unexpected response: invalid key"));
  // The pull request exists from here on, so a failure below becomes a warning; returned as an
  // error, it would invite a second attempt.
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
