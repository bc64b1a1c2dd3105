// A Gitea or Forgejo pull request's reviewers, commits, timeline and the statuses of its head commit.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// Converts the host's reviews, commits, timeline events and commit statuses into the program's own
// records. The gitea_parse functions work on JSON already in hand, while gitea_commits,
// gitea_timeline and gitea_commit_statuses fetch the pages and pass them on. Statuses need two
// steps, because the head commit must first be read from the pull request. Their pages are then
// joined into one object shaped like a single answer, which gitea_parse_statuses reads.
std::string gitea_state(std::string_view state) {
  if (state == "success") return "success";
  if (state == "failure" || state == "error") return "failure";
  if (state == "pending") return "pending";
  // A word outside the four tested above, for example "warning", counts as neither passed nor
  // failed.
  return "neutral";
}

constexpr size_t kStatusPage = 50;
constexpr size_t kStatusKeep = 100;

// Only a JSON true counts; a missing key, the number 1 or the text "true" gives false.
bool flag(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && *it == Json(true);
}

// A missing or null member gives no person at all, which differs from a person with empty fields.
std::optional<Person> person_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return gitea_parse_person(*it);
}

std::string reviewer_state(std::string_view review_state) {
  if (review_state == "REQUEST_CHANGES") return "changesRequested";
  if (review_state == "APPROVED") return "approved";
  return "commented";
}

}  // namespace

// Keeps one review for each login, adds requested reviewers who have none, and derives the
// decision from the combined list. The map holds pointers into reviews, so that vector must stay
// unchanged until the reviewers are built.
GiteaReviewers gitea_parse_reviewers(const Json& pull, const std::vector<Json>& reviews) {
  std::map<std::string, std::pair<uint64_t, const Json*>> latest;
  for (const auto& review : reviews) {
    std::string state = json_str(review, "/state");
    // Review requests, unsent drafts and dismissed reviews are not verdicts. Skipping them before
    // the map is filled keeps them from displacing an older verdict that still counts.
    if (state == "REQUEST_REVIEW" || state == "PENDING" || flag(review, "dismissed")) continue;
    auto user = review.is_object() ? review.find("user") : review.end();
    std::string login = user != review.end() ? gitea_parse_person(*user).login : std::string();
    uint64_t id = json_u64_at(review, "/id").value_or(0);
    auto [it, fresh] = latest.try_emplace(login, id, &review);
    // The highest id wins whatever the order of the input: with ids 9 (REQUEST_CHANGES) and 5
    // (APPROVED) from one login, 9 is kept. On equal ids the first one seen stays.
    if (!fresh && id > it->second.first) it->second = {id, &review};
  }
  GiteaReviewers out;
  for (const auto& [login, kept] : latest) {
    auto user = kept.second->find("user");
    Person person = user != kept.second->end() ? gitea_parse_person(*user) : Person{};
    out.reviewers.push_back({std::move(person), reviewer_state(json_str(*kept.second, "/state"))});
  }
  for (const Json* entry : json_records(json_member(pull, "requested_reviewers"), out.refused)) {
    Person person = gitea_parse_person(*entry);
    // Someone who already has a counted review keeps that state and is not listed a second time as
    // pending.
    if (std::ranges::none_of(out.reviewers, [&](const PrReviewer& r) { return r.user.login == person.login; })) {
      out.reviewers.push_back({std::move(person), "pending"});
    }
  }
  auto any = [&](std::string_view state) {
    return std::ranges::any_of(out.reviewers, [&](const PrReviewer& r) { return r.state == state; });
  };
  // The order of these tests is the rule: one request for changes outweighs any approval, and an
  // approval outweighs open requests. With only comments, or no reviewers, the decision stays as
  // it was initialised.
  if (any("changesRequested")) {
    out.decision = "changesRequested";
  } else if (any("approved")) {
    out.decision = "approved";
  } else if (any("pending")) {
    out.decision = "reviewRequired";
  }
  return out;
}

// Splits the message at its first line feed: "Fix crash\n\nDetails" gives the title "Fix crash"
// and, after trimming, the body "Details". A message of one line leaves the body unset.
PrCommit gitea_parse_commit(const Json& commit) {
  std::string message = json_str(commit, "/commit/message");
  size_t feed = message.find('\n');
  PrCommit out{.sha = json_str(commit, "/sha"), .title = message.substr(0, feed)};
  if (feed != std::string::npos) out.body = trim_unicode_space(std::string_view(message).substr(feed + 1));
  out.author = person_member(commit, "author");
  out.authorName = json_str(commit, "/commit/author/name");
  auto date = json_opt_str(commit, "/commit/author/date");
  // The commit's own author date is preferred; the outer creation time is used only when that date
  // is absent.
  out.authoredAt = date ? *date : json_str(commit, "/created");
  return out;
}

// Keeps the event types tested below and drops the others, in the order the host sent them.
std::vector<TimelineItem> gitea_parse_timeline(const std::vector<Json>& events) {
  std::vector<TimelineItem> out;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    std::string type = json_str(event, "/type");
    // Builds the fields common to all kinds from the current event; an id of 42 becomes "t42", a
    // missing one "t0".
    auto item = [&](const char* kind) {
      return new_timeline_item(fmt::format("t{}", json_u64_at(event, "/id").value_or(0)), person_member(event, "user"),
                               json_str(event, "/created_at"), kind);
    };
    if (type == "close") {
      out.push_back(item("closed"));
    } else if (type == "reopen") {
      out.push_back(item("reopened"));
    } else if (type == "merge_pull") {
      out.push_back(item("merged"));
    } else if (type == "review_request") {
      out.push_back(item("reviewRequested"));
    } else if (type == "review") {
      TimelineItem review = item("review");
      if (auto body = json_opt_str(event, "/body"); body && !trim_unicode_space(*body).empty()) review.text = body;
      out.push_back(std::move(review));
    } else if (type == "pull_push") {
      // For a push the body is itself JSON text. The ids pointer below points into details, so
      // details has to live as long as it is used.
      auto details = parse_json(json_str(event, "/body"));
      const Json* ids = details && details->is_object() ? json_find(*details, "/commit_ids") : nullptr;
      if (details && flag(*details, "is_force_push")) {
        TimelineItem push = item("forcePush");
        // A forced push carries the old head first and the new head second. Each is checked on its
        // own, so a short or odd list leaves that side unset.
        if (ids != nullptr && ids->is_array() && !ids->empty() && (*ids)[0].is_string()) push.before = (*ids)[0];
        if (ids != nullptr && ids->is_array() && ids->size() >= 2 && (*ids)[1].is_string()) push.after = (*ids)[1];
        out.push_back(std::move(push));
      } else {
        // A body that cannot be parsed also lands here; the event is still shown, but without a
        // count.
        TimelineItem commits = item("commits");
        if (ids != nullptr && ids->is_array()) commits.count = ids->size();
        out.push_back(std::move(commits));
      }
    }
  }
  return out;
}

ForgeResult<std::vector<PrCommit>> gitea_commits(ForgeState& state, const PrTarget& target) {
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *pr + "/commits?limit=50");
  if (!pages) return std::unexpected(pages.error());
  std::vector<PrCommit> out;
  // All pages are gathered first and then walked backwards, so the result is the reverse of the
  // host's order across page borders too.
  for (auto it = pages->items.rbegin(); it != pages->items.rend(); ++it) out.push_back(gitea_parse_commit(*it));
  log_refused_elements(target.account.host, target, pages->refused, "commit", "commits");
  return out;
}

ForgeResult<std::vector<TimelineItem>> gitea_timeline(ForgeState& state, const PrTarget& target) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  std::string url = fmt::format("{}/issues/{}/timeline?limit=50", *repo, target.key.number);
  auto pages = forge_get_all_pages(*state.http, target.auth, url);
  if (!pages) {
    // A server without the timeline gives an empty one rather than an error; other failures are
    // passed on.
    if (pages.error().kind == ForgeErrorKind::kNotFound) return std::vector<TimelineItem>{};
    return std::unexpected(pages.error());
  }
  return gitea_parse_timeline(pages->items);
}

ForgeResult<PrChecks> gitea_commit_statuses(ForgeState& state, const PrTarget& target) {
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json_cached(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  std::string head = json_str(*pull, "/head/sha");
  // Without a head commit no status address can be formed, so an empty sha is an error here.
  if (head.empty()) return std::unexpected(ForgeError::network("unexpected pull request shape"));
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  std::string address = fmt::format("{}/commits/{}/status", *repo, encode_url_segment(head));
  std::vector<Json> statuses;
  uint64_t total = 0;
  Json first;
  int pages = 0;
  // At most four pages are read. A server may cap pages below the requested 50, so a short page
  // alone does not end the loop. With 70 statuses in pages of 30, the reads give 30, 60 and 70,
  // and only the third stops.
  for (int page = 1; page <= 4; ++page) {
    auto answer =
        forge_get_json_cached(*state.http, fmt::format("{}?page={}&limit={}", address, page, kStatusPage), target.auth);
    if (!answer) return std::unexpected(answer.error());
    ++pages;
    const Json* found = json_find(*answer, "/statuses");
    size_t held = found != nullptr && found->is_array() ? found->size() : 0;
    if (held > 0) statuses.insert(statuses.end(), found->begin(), found->end());
    if (auto count = json_u64_at(*answer, "/total_count")) total = std::max(total, *count);
    // The first answer becomes the base of the joined object. It may be moved only here, after
    // found and the total have been used, because found points into it.
    if (page == 1) first = std::move(*answer);
    if (held == 0 || (held < kStatusPage && statuses.size() >= total) || statuses.size() > kStatusKeep) break;
  }
  // Must be worked out before the cut below. With 120 statuses, three pages are read, 100 are kept
  // and truncated is true; it is also true when the loop ended short of the announced total.
  bool truncated = statuses.size() > kStatusKeep || statuses.size() < total;
  if (statuses.size() > kStatusKeep) statuses.resize(kStatusKeep);
  if (!first.is_object()) first = Json::object();
  // The combined state came with the first page's answer, so once more than one page was read it
  // is cleared before the joined list is parsed.
  if (pages > 1) first["state"] = nullptr;
  first["statuses"] = std::move(statuses);
  PrChecks out = gitea_parse_statuses(target.account.host, head, first);
  out.truncated = truncated;
  return out;
}

CheckRun gitea_parse_status(std::string_view host, const Json& status) {
  CheckRun run;
  set_check_link(run, host, json_text_member(status, "target_url"));
  run.startedAt = json_opt_str(status, "/created_at");
  auto state = json_opt_str(status, "/status");
  // The word is read from "status" first and from "state" only when that is absent.
  run.state = gitea_state(state ? *state : json_str(status, "/state"));
  run.id = fmt::format("status:{}", json_unsigned(json_member(status, "id")).value_or(0));
  run.name = json_str(status, "/context");
  if (auto description = json_opt_str(status, "/description"); description && !description->empty()) {
    run.group = std::move(description);
  }
  // A pending run has not ended, so its update time must not be taken as a completion time and no
  // duration is set.
  if (run.state != "pending") {
    run.completedAt = json_opt_str(status, "/updated_at");
    run.durationSec = check_duration(run.startedAt, run.completedAt);
  }
  return run;
}

}  // namespace q7::forge
