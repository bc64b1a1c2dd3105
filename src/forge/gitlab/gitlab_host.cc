// The GitLab roads of the account check and the pull-request list.
#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// Gives the words GitLab expects in its `state` parameter; note "opened", not "open". The return
// after the switch covers a value outside the enum.
std::string_view list_state_value(ListState state) {
  switch (state) {
    case ListState::kOpen:
      return "opened";
    case ListState::kClosed:
      return "closed";
    case ListState::kMerged:
      return "merged";
    case ListState::kAll:
      return "all";
  }
  return "all";
}

}  // namespace

std::expected<OrderedJson, std::string> gitlab_server_probe(ForgeState& state, const std::string& host) {
  return probe_server_version(state, ForgeKind::kGitlab, host, "/version", "/version", true, "a GitLab server");
}

// Reads the user first, which must succeed, and then the token's own record for its scopes. The
// second read is a bonus: without it the owner is still returned, with an empty scope list.
ForgeResult<TokenOwner> gitlab_verify_token(ForgeState& state, const AccountApiRef& ref) {
  auto base = api_base_for_host(ForgeKind::kGitlab, ref.host);
  if (!base) return std::unexpected(base.error());
  auto user = forge_get_json(*state.http, *base + "/user", *ref.auth);
  if (!user) return std::unexpected(user.error());
  TokenOwner owner;
  auto token = forge_get_json(*state.http, *base + "/personal_access_tokens/self", *ref.auth);
  if (token) {
    // The object test comes before `find` and guards the iterator comparison as well. A missing or
    // oddly shaped list leaves the scopes empty.
    if (auto scopes = token->is_object() ? token->find("scopes") : token->end();
        token->is_object() && scopes != token->end() && scopes->is_array()) {
      for (const auto& scope : *scopes) {
        if (scope.is_string()) owner.scopes.push_back(scope);
      }
    }
  } else if (token.error().kind == ForgeErrorKind::kAuth) {
    // Only an authentication failure ends the check here. With any other error the scopes stay
    // unknown and the token still counts as verified.
    return std::unexpected(token.error());
  }
  Person person = gitlab_parse_person(*user);
  owner.login = person.login;
  owner.avatarUrl = person.avatarUrl;
  owner.name = json_opt_str(*user, "/name");
  // Read-only is claimed only when scopes are known and "api" is not among them: ["read_api"]
  // gives true, ["api", "read_user"] gives false, and an empty list gives false.
  owner.readOnly = !owner.scopes.empty() && std::ranges::find(owner.scopes, "api") == owner.scopes.end();
  return owner;
}

// Lists one page of 25 merge requests, latest update first. The project comes from `request`,
// while host, login and account id come from `target`.
ForgeResult<PrListPage> gitlab_list(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  auto page = parse_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  auto base = api_base_for_host(ForgeKind::kGitlab, target.account.host);
  if (!base) return std::unexpected(base.error());
  std::string url = fmt::format("{}/projects/{}/merge_requests", *base, encode_url_segment(request.project));
  // The address is checked before the query is added, so an unusable project name is reported as
  // such and no request is sent.
  if (!parse_url(url)) return std::unexpected(ForgeError::bad("invalid project"));
  url += fmt::format("?state={}&order_by=updated_at&per_page=25&page={}", list_state_value(request.listState), *page);
  // A query of nothing but blanks counts as no search, and the parameter is left out.
  if (std::string text(trim_unicode_space(request.query)); !text.empty()) url += "&search=" + form_encode(text);
  if (request.author) {
    // "Me" is resolved to the account's own login here, since the filter takes a user name.
    url += "&author_username=" + form_encode(request.author->me ? target.account.login : request.author->login);
  }
  return read_array_list_page(state, target, url, *page, [&](const Json& entry) {
    return gitlab_parse_pr_summary(entry, target.account.host, target.account.id);
  });
}

// Shared source of the file list and the file diffs, so both see the same entries in the same
// order.
ForgeResult<PagedItems> gitlab_list_diffs(ForgeState& state, const PrTarget& target) {
  auto url = gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  return forge_get_all_pages(*state.http, target.auth, *url + "/diffs?per_page=100");
}

// Builds a file entry from one diff record. The flags are tried in the order new, deleted,
// renamed, the same order as in the diff text, so both views agree on the status.
PrFileEntry gitlab_file_entry(const Json& file, const FileMarks& marks) {
  auto flag = [&](const char* pointer) {
    const Json* value = json_find(file, pointer);
    return value != nullptr && *value == Json(true);
  };
  PrFileEntry entry{.path = json_str(file, "/new_path")};
  std::string diff = json_str(file, "/diff");
  entry.status = flag("/new_file")       ? "added"
                 : flag("/deleted_file") ? "deleted"
                 : flag("/renamed_file") ? "renamed"
                                         : "modified";
  // The old path is set for renames only; in other entries it stays unset even if the host sends
  // one.
  if (entry.status == "renamed") entry.oldPath = json_str(file, "/old_path");
  std::tie(entry.additions, entry.deletions) = count_diff_lines(diff);
  entry.binary = diff.size() >= 12 && diff.starts_with("Binary files");
  finish_file_entry(entry, diff, marks);
  return entry;
}

// Gives one entry per listed element, in the host's order. Elements refused while paging are
// reported separately and do not fail the call.
ForgeResult<std::vector<PrFileEntry>> gitlab_files(ForgeState& state, const PrTarget& target, const FileMarks& marks) {
  auto diffs = gitlab_list_diffs(state, target);
  if (!diffs) return std::unexpected(diffs.error());
  std::vector<PrFileEntry> out;
  out.reserve(diffs->items.size());
  for (const auto& file : diffs->items) out.push_back(gitlab_file_entry(file, marks));
  note_refused_elements(state, "files", target.account.host, target, diffs->refused, "file", "files");
  return out;
}

// Looks for a note this user has already posted with one of the given texts. It returns the first
// in list order that is no system note, has the right author and text, and was not created before
// `floor_ms`. With no user id nothing can match.
std::optional<Json> gitlab_note_matches(const std::vector<Json>& notes, std::optional<uint64_t> user_id,
                                        const std::vector<std::string>& bodies, uint64_t floor_ms) {
  if (!user_id) return std::nullopt;
  for (const auto& note : notes) {
    if (!note.is_object()) continue;
    if (const Json* system = json_find(note, "/system"); system != nullptr && *system == Json(true)) continue;
    const Json* author = json_find(note, "/author/id");
    // The order of the tests matters: the sign is checked before the unsigned read, so a negative
    // id cannot wrap round and equal a real one.
    bool by_user = author != nullptr && author->is_number_integer() &&
                   (author->is_number_unsigned() || author->get<int64_t>() >= 0) && author->get<uint64_t>() == *user_id;
    if (!by_user) continue;
    // Only the note's side is normalized here, so `bodies` must already hold normalized texts or
    // equal comments will not match.
    std::string body = normalize_comment_text(json_str(note, "/body"));
    if (std::ranges::find(bodies, body) == bodies.end()) continue;
    auto at = parse_timestamp_ms(json_str(note, "/created_at"));
    // A note with an unreadable time is passed over, while one created exactly at the floor still
    // matches.
    if (!at || *at < floor_ms) continue;
    return note;
  }
  return std::nullopt;
}

}  // namespace q7::forge
