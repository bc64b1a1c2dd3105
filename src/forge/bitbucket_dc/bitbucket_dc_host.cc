// The Bitbucket Data Center requests (paging by start index, writes, activities, users, participant status,
// comment versions and the review summary comment) and the roads of the server probe, token check, detail,
// timeline, commits and checks.
#include <fmt/format.h>

#include <set>

#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/text_internal.h"
#include "util/log.h"
#include "util/redact.h"

namespace q7::forge {
namespace {

constexpr const char* kServiceTokenReason = "Not available for service tokens on this server";

bool bbdc_has_feature(const ForgeAccount& account, std::string_view feature) {
  return std::ranges::find(account.features, feature) != account.features.end();
}

ForgeResult<std::string> bbdc_base_of(const PrTarget& target) {
  return bbdc_api_base(target.account.host, target.account.basePath);
}

// A missing repository gives none, but a repository without a readable id gives 0.
// load_bbdc_detail depends on the difference: none on either side counts as a cross-repository
// pull request, while two ids are compared.
std::optional<uint64_t> bbdc_repo_id(const Json& pull, const char* pointer) {
  const Json* repository = json_find(pull, pointer);
  if (repository == nullptr) return std::nullopt;
  return json_u64_at(*repository, "/id").value_or(0);
}

// The user name of a token: the "x-ausername" header, else the who-am-I page.
ForgeResult<std::string> bbdc_token_user(ForgeState& state, const AccountApiRef& ref, const ForgeResponse& properties) {
  // The header spares a second request, but it is used only when it is valid header text and not
  // blank after trimming. Otherwise the page below decides.
  if (auto header = http::header_value(properties.headers, "x-ausername"); header && is_header_text(*header)) {
    if (std::string name(trim_unicode_space(*header)); !name.empty()) return name;
  }
  // This page sits directly below the server path, not below the REST base, so its address is put
  // together here instead of through bbdc_api_base.
  auto page = forge_execute(
      *state.http,
      {.url = host_origin(ref.host) + ref.base_path + "/plugins/servlet/applinks/whoami", .auth = ref.auth});
  if (!page) return std::unexpected(page.error());
  if (page->status == 401) return std::unexpected(ForgeError::auth("the token was not accepted"));
  std::string name(trim_unicode_space(page->body));
  // The page should hold a bare user name. A "<" points to an HTML page, such as a sign-in form
  // sent with status 200, and a line break or more than 255 bytes rules out a name as well. An
  // empty body means that the token belongs to no user.
  bool plain = !name.empty() && name.size() <= 255 && name.find('<') == std::string::npos &&
               name.find('\n') == std::string::npos;
  if (page->status < 200 || page->status > 299 || !plain) {
    return std::unexpected(ForgeError::auth("this token has no user on the server"));
  }
  return name;
}

// These are the failures bbdc_verify_token can go on after: the token may not read users, or the
// user is not there. Any other failure ends the check.
bool bbdc_soft_miss(const ForgeError& error) {
  return error.kind == ForgeErrorKind::kScope || error.kind == ForgeErrorKind::kNotFound;
}

}  // namespace

ForgeResult<BbdcPages> bbdc_get_all_pages(ForgeState& state, const ForgeAuth& auth, const std::string& first,
                                          uint32_t page_limit) {
  BbdcPages out;
  // With a limit of zero nothing is requested. The result is marked cut short so that the empty
  // list is not taken for a complete one.
  if (page_limit == 0) {
    out.truncated = true;
    return out;
  }
  std::string url = first;
  // A server whose next start points back at a page already read would have the same pages read again up to
  // the limit: the read stops there as cut short. The first page is start 0.
  std::set<uint64_t> starts = {0};
  // `read` is the number of the page being fetched, starting at 1, so with a limit of 5 the fifth
  // page is still read and its elements kept. A failed page discards what was gathered before it
  // and returns only the error.
  for (uint32_t read = 1;; ++read) {
    auto page = forge_get_json(*state.http, url, auth);
    if (!page) return std::unexpected(page.error());
    // A page without a "values" array adds no items, but its paging fields are still followed.
    if (auto values = page->find("values"); page->is_object() && values != page->end() && values->is_array()) {
      out.refused += take_records(*values, out.items);
    }
    const Json* last = json_find(*page, "/isLastPage");
    auto next = json_u64_at(*page, "/nextPageStart");
    // Reading goes on only when "isLastPage" is explicitly false and a next start is given. If
    // either is missing, the list counts as complete and `truncated` stays false.
    if (last == nullptr || *last != Json(false) || !next) return out;
    // This test comes after the last-page test, so a list that ends exactly on the limit is not
    // marked cut short. With a limit of 1, a single last page returns above, while a page that has
    // a successor returns here.
    if (read >= page_limit) {
      out.truncated = true;
      return out;
    }
    // insert reports false for a start that is already in the set. Starts 0, 25 and then 25 again
    // stop after the second page, with the items of both pages kept.
    if (!starts.insert(*next).second) {
      log_line(
          fmt::format("q7 forge: {} named start {}, a page already read, as the next one; reading stopped after "
                      "page {}",
                      remove_secrets(first, auth.secrets()), *next, read));
      out.truncated = true;
      return out;
    }
    // The address is built from `first` each time, because appending to `url` would pile up one
    // start parameter per page. The "&" requires that `first` already has a query.
    url = fmt::format("{}&start={}", first, *next);
  }
}

ForgeResult<std::string> bbdc_pr_url(const PrTarget& target) {
  return bbdc_pull_request_url(target.account.host, target.account.basePath, target.key.project, target.key.number);
}

ForgeResult<Json> bbdc_send_write(ForgeState& state, const PrTarget& target, const std::string& method,
                                  const std::string& url, Json body) {
  return forge_send_json(*state.http, method, url, target.auth, std::move(body));
}

ForgeResult<std::vector<PrThread>> bbdc_pr_activities(ForgeState& state, const PrTarget& target, std::string_view login,
                                                      size_t* refused) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pages = bbdc_get_all_pages(state, target.auth, *pr + "/activities?limit=100", 20);
  if (!pages) return std::unexpected(pages.error());
  // `refused` grows in two places: here by the activities that were not objects, and in
  // bbdc_parse_threads by the replies that were not. It is added to and never reset, so the caller
  // sets its starting value.
  if (refused != nullptr) *refused += pages->refused;
  return bbdc_parse_threads(pages->items, login, refused);
}

ForgeResult<std::string> bbdc_get_user(ForgeState& state, const PrTarget& target, std::string_view slug) {
  auto base = bbdc_base_of(target);
  if (!base) return std::unexpected(base.error());
  auto user = forge_get_json_cached(*state.http, *base + "/users/" + encode_url_segment(slug), target.auth);
  if (!user) {
    // A user the server does not know is no failure, and the slug stands in for the name. Other
    // errors are passed on, so a network fault is not mistaken for an unknown user.
    if (user.error().kind == ForgeErrorKind::kNotFound) return std::string(slug);
    return std::unexpected(user.error());
  }
  return json_opt_str(*user, "/name").value_or(std::string(slug));
}

ForgeResult<Json> bbdc_set_participant_status(ForgeState& state, const PrTarget& target, std::string_view slug,
                                              std::string_view status) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  return bbdc_send_write(state, target, "PUT", *pr + "/participants/" + encode_url_segment(slug),
                         Json{{"status", status}});
}

ForgeResult<uint64_t> bbdc_comment_version(ForgeState& state, const PrTarget& target, uint64_t id) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  // The version is read without the cache, since a write that carries an outdated version is
  // refused by the server.
  auto comment = forge_get_json(*state.http, fmt::format("{}/comments/{}", *pr, id), target.auth);
  if (!comment) return std::unexpected(comment.error());
  auto version = json_u64_at(*comment, "/version");
  // Without a version no valid write can be built, so its absence is an error and not a default of
  // 0.
  if (!version) return std::unexpected(ForgeError::network("unexpected comment shape"));
  return *version;
}

ForgeResult<void> bbdc_edit_comment(ForgeState& state, const PrTarget& target, std::string_view id,
                                    const std::string& text) {
  auto number = parse_u64_id(id);
  if (!number) return std::unexpected(number.error());
  // The version is fetched right before the write and sent back with the text. If someone edits
  // the comment between the two requests, the versions no longer match and the server refuses the
  // write instead of overwriting that edit.
  auto version = bbdc_comment_version(state, target, *number);
  if (!version) return std::unexpected(version.error());
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto sent = bbdc_send_write(state, target, "PUT", fmt::format("{}/comments/{}", *pr, *number),
                              Json{{"text", text}, {"version", *version}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

ForgeResult<void> bbdc_post_review_summary(ForgeState& state, const PrTarget& target, std::string_view body,
                                           SummaryAttempt& attempt) {
  std::string wanted = normalize_comment_text(body);
  const std::string& login = target.account.login;
  // An earlier attempt may have reached the server although its answer was lost. The activities
  // are searched only in that case: no comment is known yet, the attempt is marked uncertain, and
  // both the texts tried and the earliest possible time were recorded. Without the search a retry
  // could post the summary twice.
  if (!attempt.refId && attempt.uncertain && !attempt.attemptedBodies.empty() && attempt.notBefore) {
    auto threads = bbdc_pr_activities(state, target, login);
    if (!threads) return std::unexpected(threads.error());
    for (const auto& thread : *threads) {
      // A thread with a path hangs on a file, whereas the summary is a comment on the pull request
      // itself. The front of a thread without a path is thus the only candidate.
      if (thread.comments.empty() || thread.path) continue;
      const PrComment& first = thread.comments.front();
      if (ascii_lower(first.author.login) != ascii_lower(login)) continue;
      // The comment may match any text tried so far, not just the current one, because the user
      // can have changed the summary between attempts. Both sides are compared in normalized form.
      if (std::ranges::find(attempt.attemptedBodies, normalize_comment_text(first.body)) ==
          attempt.attemptedBodies.end()) {
        continue;
      }
      auto at = parse_timestamp_ms(first.createdAt);
      // A comment older than the first attempt is an earlier one with the same words, and adopting
      // it would let the edit below overwrite it. One whose time cannot be read is passed over
      // too.
      if (!at || *at < *attempt.notBefore) continue;
      attempt.refId = "c:" + first.id;
      break;
    }
  }
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  // Once a comment is known, from this search or an earlier call, it is settled through an edit
  // and never posted again. The callback is the host's own way of editing, which fetches the
  // comment version.
  if (attempt.refId) {
    return bitbucket_settle_summary(state, target, *pr, wanted, "/text", attempt, [&](uint64_t id) {
      return bbdc_edit_comment(state, target, std::to_string(id), std::string(body));
    });
  }
  // This test has to follow the branch above: an empty summary posts nothing new, but a comment
  // that already exists must still be settled against the empty text.
  if (wanted.empty()) return {};
  auto posted = bbdc_send_write(state, target, "POST", *pr + "/comments", Json{{"text", std::string(body)}});
  if (!posted) return std::unexpected(posted.error());
  // The id is kept in `attempt`, so a later call with the same attempt edits this comment: a
  // posted id of 42 gives "c:42".
  attempt.refId = fmt::format("c:{}", json_u64_at(*posted, "/id").value_or(0));
  return {};
}

ForgeResult<OrderedJson> bbdc_version_probe(ForgeState& state, const std::string& host, const std::string& base_path) {
  auto base = bbdc_api_base(host, base_path);
  if (!base) return std::unexpected(base.error());
  // The request carries no credential, as the probe runs on the host and path alone.
  auto answer = forge_execute(*state.http, {.url = *base + "/application-properties"});
  if (!answer) return std::unexpected(answer.error());
  auto body = parse_json(answer->body);
  // A 2xx status is not enough, since other servers may answer this address with a page of their
  // own. The body must also be a JSON object with a "version"; anything else is reported as not
  // being this kind of server.
  bool accepted =
      answer->status >= 200 && answer->status <= 299 && body && body->is_object() && body->contains("version");
  if (!accepted) {
    return std::unexpected(
        ForgeError::notfound(fmt::format("{}{} does not look like a Bitbucket Data Center server (HTTP {})",
                                         host_origin(host), base_path, answer->status)));
  }
  auto version = json_opt_str(*body, "/version");
  // The version rule has to pass before `*version` is read below, and it is also what deals with a
  // version that is present but not a string.
  if (auto supported = bbdc_parse_version(version); !supported) return std::unexpected(supported.error());
  OrderedJson probe;
  probe["apiBase"] = *base;
  probe["version"] = *version;
  probe["deviceFlow"] = false;
  return probe;
}

ForgeResult<TokenOwner> bbdc_verify_token(ForgeState& state, const AccountApiRef& ref) {
  auto base = bbdc_api_base(ref.host, ref.base_path);
  if (!base) return std::unexpected(base.error());
  // The whole response is kept because three later steps read it: the status check, the version in
  // its body, and the user name header in bbdc_token_user. The check is therefore given a copy.
  // `ref.auth` must be set, as it is dereferenced below.
  auto properties = forge_execute(*state.http, {.url = *base + "/application-properties", .auth = ref.auth});
  if (!properties) return std::unexpected(properties.error());
  auto checked = forge_check_status_redacted(*properties, *ref.auth);
  if (!checked) return std::unexpected(checked.error());
  auto body = parse_json(properties->body);
  auto version = body ? json_opt_str(*body, "/version") : std::nullopt;
  if (auto supported = bbdc_parse_version(version); !supported) return std::unexpected(supported.error());
  auto name = bbdc_token_user(state, ref, *properties);
  if (!name) return std::unexpected(name.error());

  auto search = bbdc_get_all_pages(state, *ref.auth,
                                   fmt::format("{}/users?filter={}&limit=25", *base, encode_url_segment(*name)), 5);
  // Only a search that was read to its end can prove that a name is absent. A failed search, or
  // one cut off after 5 pages of 25, leaves the question open.
  bool incomplete = !search || search->truncated;
  if (!search && !bbdc_soft_miss(search.error())) return std::unexpected(search.error());
  std::optional<Json> match;
  if (search) {
    for (const auto& user : search->items) {
      // The filter can also return users who merely resemble the name, so an exact match is
      // required, ignoring ASCII case. A search for "ann" may bring "anna" first, which is
      // skipped.
      if (ascii_lower(json_str(user, "/name")) == ascii_lower(*name)) {
        match = user;
        break;
      }
    }
  }
  if (!match && incomplete) {
    // After an incomplete search the user is asked for directly, with the lower-cased name as the
    // slug. The name in the answer is compared again, because a slug can belong to a user with a
    // different name.
    auto direct = forge_get_json(*state.http, *base + "/users/" + encode_url_segment(ascii_lower(*name)), *ref.auth);
    if (!direct && !bbdc_soft_miss(direct.error())) return std::unexpected(direct.error());
    if (direct && ascii_lower(json_str(*direct, "/name")) == ascii_lower(*name)) match = *direct;
  }
  TokenOwner owner{.login = *name, .name = *name};
  if (!match) {
    // No match after a complete search marks the token as a service account, since such users are
    // not listed. After an incomplete search the flag stays false, because the absence was not
    // proven.
    owner.serviceAccount = !incomplete;
    return owner;
  }
  if (json_str(*match, "/type") == "SERVICE") {
    owner.serviceAccount = true;
    return owner;
  }
  // For an ordinary user the login becomes the one from bbdc_parse_person, which prefers the slug
  // to the name. Later requests put the login into user addresses that take a slug.
  owner.login = bbdc_parse_person(*match).login;
  owner.name = json_opt_str(*match, "/displayName");
  return owner;
}

ForgeResult<PrListPage> bbdc_list(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  auto start = start_numbered_list(target, request);
  if (!start) return std::unexpected(start.error());
  std::optional<std::string> user;
  // The stored login may be a slug, but the author filter below takes a user name, so it is
  // translated first.
  if (request.author && request.author->me) {
    auto name = bbdc_get_user(state, target, target.account.login);
    if (!name) return std::unexpected(name.error());
    user = *name;
  }
  auto repo = bbdc_repo_url(target.account.host, target.account.basePath, start->project);
  if (!repo) return std::unexpected(repo.error());
  // Open, closed, merged, all.
  constexpr std::string_view kStates[] = {"OPEN", "DECLINED", "MERGED", "ALL"};
  std::string url =
      fmt::format("{}/pull-requests?state={}&order=NEWEST", *repo, kStates[static_cast<int>(request.listState)]);
  if (std::string text(trim_unicode_space(request.query)); !text.empty())
    url += "&filterText=" + encode_url_segment(text);
  if (user) url += "&role.1=AUTHOR&username.1=" + encode_url_segment(*user);
  // Pages count from 1 and the server's start from 0: page 1 starts at 0, and page 3 at twice the
  // page size.
  url += fmt::format("&limit={}&start={}", kListPageSize, (start->page - 1) * kListPageSize);
  auto summary_of = [&](const Json& entry) {
    return bbdc_parse_pr_summary(entry, target.account.host, target.account.id);
  };
  // This is the rule bbdc_get_all_pages follows too: only an explicit false promises another page,
  // and a missing field means the last one.
  auto has_next = [](const Json& answer) {
    const Json* last = json_find(answer, "/isLastPage");
    return last != nullptr && *last == Json(false);
  };
  return read_values_list_page(state, target, url, start->page, summary_of, has_next);
}

ForgeResult<PrDetail> load_bbdc_detail(ForgeState& state, const PrTarget& target) {
  auto url = bbdc_pr_url(target);
  if (!url) return std::unexpected(url.error());
  auto pull = forge_get_json_cached(*state.http, *url, target.auth);
  if (!pull) return std::unexpected(pull.error());
  auto summary = bbdc_parse_pr_summary(*pull, target.account.host, target.account.id);
  if (!summary) return std::unexpected(ForgeError::network("unexpected pull request shape"));
  std::string head = json_str(*pull, "/fromRef/latestCommit");
  std::string target_tip = json_str(*pull, "/toRef/latestCommit");
  // The tip of the target branch stands in when the server answers "not found" for the merge base
  // or gives no id. Other failures end the load, so a passing fault does not silently give the
  // diff another base.
  std::string merge_base = target_tip;
  if (auto answer = forge_get_json(*state.http, *url + "/merge-base", target.auth)) {
    merge_base = json_opt_str(*answer, "/id").value_or(target_tip);
  } else if (answer.error().kind != ForgeErrorKind::kNotFound) {
    return std::unexpected(answer.error());
  }
  PrDetail d;
  d.summary = std::move(*summary);
  size_t refused = 0;
  for (const Json* item : json_records(json_member(*pull, "reviewers"), refused)) {
    d.reviewers.push_back(next_bbdc_reviewer(*item));
  }
  d.refused.reviewers = refused;
  log_refused_elements(target.account.host, target, refused, "reviewer", "reviewers");
  const Json* author = json_find(*pull, "/author/user");
  bool is_author = author != nullptr && bbdc_user_is(*author, target.account.login);
  auto from = bbdc_repo_id(*pull, "/fromRef/repository");
  auto to = bbdc_repo_id(*pull, "/toRef/repository");
  // Ids are compared rather than project paths, so a renamed repository still equals itself. If
  // either side has no repository, as after a fork was deleted, the pull request counts as
  // crossing repositories.
  d.crossRepo = !from || !to || *from != *to;
  d.body = json_str(*pull, "/description");
  d.baseSha = merge_base;
  d.headSha = head;
  if (const Json* repository = json_find(*pull, "/fromRef/repository")) d.headRepo = bbdc_repo_project(*repository);
  d.mergeable = "unknown";
  d.capabilities = host_capabilities(ForgeKind::kBitbucketDc);
  bool service = bbdc_has_feature(target.account, "service-account");
  // Authors and service accounts cannot approve. Only the service account gets a reason below; for
  // an author, `isAuthor` already tells why.
  d.viewer = {.canComment = true,
              .canApprove = !is_author && !service,
              .canMerge = false,
              .isAuthor = is_author,
              .canUpdate = true};
  if (service) d.viewer.approveReason = kServiceTokenReason;
  return d;
}

ForgeResult<std::vector<TimelineItem>> bbdc_timeline(ForgeState& state, const PrTarget& target) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  // The stream comes newest first, so the limit of 3 pages of 100 keeps the latest 300 activities
  // and drops the oldest.
  auto pages = bbdc_get_all_pages(state, target.auth, *pr + "/activities?limit=100", 3);
  if (!pages) return std::unexpected(pages.error());
  return bbdc_parse_timeline(pages->items);
}

ForgeResult<std::vector<PrCommit>> bbdc_commits(ForgeState& state, const PrTarget& target) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pages = bbdc_get_all_pages(state, target.auth, *pr + "/commits?limit=50", 5);
  if (!pages) return std::unexpected(pages.error());
  std::vector<PrCommit> out;
  out.reserve(pages->items.size());
  // The items are walked backwards because the server lists the newest commit first, and the
  // result runs from oldest to newest.
  for (auto it = pages->items.rbegin(); it != pages->items.rend(); ++it) out.push_back(bbdc_parse_commit(*it));
  log_refused_elements(target.account.host, target, pages->refused, "commit", "commits");
  return out;
}

ForgeResult<PrChecks> bbdc_checks(ForgeState& state, const PrTarget& target) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json_cached(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  std::string head = json_str(*pull, "/fromRef/latestCommit");
  // Build statuses belong to a separate REST area, "/rest/build-status", so the address starts
  // from the server path and not from the API base. The head has to be read from the pull request
  // first, as statuses hang on a commit.
  std::string url = fmt::format("{}{}/rest/build-status/latest/commits/{}?limit=100", host_origin(target.account.host),
                                target.account.basePath, encode_url_segment(head));
  auto pages = bbdc_get_all_pages(state, target.auth, url, 1);
  if (!pages) return std::unexpected(pages.error());
  PrChecks checks = bbdc_parse_build_statuses(target.account.host, std::move(head), pages->items);
  // Statuses that were not objects are added to the hidden count, so the result shows that
  // something was left out.
  checks.hidden += pages->refused;
  return checks;
}

}  // namespace q7::forge
