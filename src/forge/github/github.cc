// Folder forge/github: the GitHub host kind, declared by github_internal.h and exported by github.h.
//
// GitHub GraphQL requests and the readers of pull-request nodes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "core/clock.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/http_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

std::string rollup_state(const Json& node) {
  auto state = json_opt_str(node, "/commits/nodes/0/commit/statusCheckRollup/state");
  if (!state) return "none";
  if (*state == "SUCCESS") return "success";
  if (*state == "FAILURE" || *state == "ERROR") return "failure";
  if (*state == "PENDING" || *state == "EXPECTED") return "pending";
  return "none";
}

std::optional<std::string> review_decision(const Json& node) {
  auto decision = json_opt_str(node, "/reviewDecision");
  if (!decision) return std::nullopt;
  if (*decision == "APPROVED") return "approved";
  if (*decision == "REVIEW_REQUIRED") return "reviewRequired";
  if (*decision == "CHANGES_REQUESTED") return "changesRequested";
  return std::nullopt;
}

}  // namespace

std::string github_status_query_text(size_t heads, bool without_total_comments) {
  std::string text = "query($owner: String!, $name: String!";
  for (size_t i = 0; i < heads; ++i) text += fmt::format(", $h{}: String!", i);
  text +=
      ") {\n  repository(owner: $owner, name: $name) {\n    defaultBranchRef { name }\n"
      "    open: pullRequests(states: OPEN) { totalCount }\n";
  for (size_t i = 0; i < heads; ++i) {
    text += fmt::format(
        "    b{0}: pullRequests(headRefName: $h{0}, first: 5, orderBy: {{field: UPDATED_AT, direction: DESC}}) "
        "{{ nodes {{ ...PR headRepositoryOwner {{ login }} }} }}\n",
        i);
  }
  // A fragment that no field spreads makes the whole document invalid: without heads it is left out.
  return text + "  }\n}" + (heads == 0 ? std::string() : github_pr_fragment(!without_total_comments));
}

std::string github_viewed_mutation(size_t count, bool viewed) {
  std::string_view name = viewed ? "markFileAsViewed" : "unmarkFileAsViewed";
  std::string declarations;
  std::string fields;
  for (size_t i = 0; i < count; ++i) {
    declarations += fmt::format(", $p{}: String!", i);
    fields += fmt::format(" f{0}: {1}(input: {{ pullRequestId: $id, path: $p{0} }}) {{ clientMutationId }}", i, name);
  }
  return "mutation($id: ID!" + declarations + ") {" + fields + " }";
}

ForgeError github_graphql_error(const Json& errors, std::span<const std::string> secrets, uint64_t retry_second) {
  const Json& first = errors.is_array() && !errors.empty() ? errors[0] : Json();
  std::string message = remove_secrets_then_cut(json_str(first, "/message"), secrets);
  auto type = json_opt_str(first, "/type");
  if (type == "NOT_FOUND") return ForgeError::notfound(message);
  if (type == "FORBIDDEN" || type == "INSUFFICIENT_SCOPES") return ForgeError::scope(message);
  if (type == "RATE_LIMITED") return ForgeError::rate(message, retry_second);
  if (type == "UNPROCESSABLE" || type == "UNPROCESSABLE_ENTITY") return ForgeError::bad(message);
  return ForgeError::network("GraphQL: " + message);
}

std::optional<std::string> github_error_pointer(const Json& error) {
  const Json* path = error.is_object() ? json_find(error, "/path") : nullptr;
  if (path == nullptr || !path->is_array() || path->empty()) return std::nullopt;
  Json::json_pointer pointer;
  for (const Json& step : *path) {
    if (step.is_string()) {
      pointer /= step.get<std::string>();
    } else if (step.is_number_unsigned()) {
      pointer /= step.get<size_t>();
    } else {
      return std::nullopt;
    }
  }
  return pointer.to_string();
}

const Json& github_node_at(const Json& node, const char* pointer) {
  static const Json kNoNode;
  const Json* found = json_find(node, pointer);
  return found == nullptr ? kNoNode : *found;
}

bool github_refuses_total_comments(const ForgeError& error) {
  return (error.kind == ForgeErrorKind::kScope || error.kind == ForgeErrorKind::kNetwork ||
          error.kind == ForgeErrorKind::kBad) &&
         error.message.find("totalCommentsCount") != std::string::npos;
}

namespace {

// One exchange: the answer object (null when the host answers something else) and when its rate window frees.
struct GraphqlExchange {
  Json answer;
  uint64_t retry_second = 0;
};

ForgeResult<GraphqlExchange> post_graphql(const GithubView& view, std::string_view document, Json variables) {
  Json body = Json::object();
  body["query"] = std::string(document);
  body["variables"] = std::move(variables);
  // A query only reads and may share a connection; a mutation goes out once, on a connection of its own.
  const bool query = document.starts_with("query") || document.starts_with("{");
  auto sent = forge_execute(*view.http, {.body = std::move(body),
                                         .method = "POST",
                                         .url = github_graphql_url(view.host),
                                         .auth = view.auth,
                                         .reads_only = query});
  if (!sent) return std::unexpected(sent.error());
  auto checked = forge_check_status_redacted(std::move(*sent), *view.auth);
  if (!checked) return std::unexpected(checked.error());
  auto answer = parse_json_answer(checked->body, view.auth->secrets());
  if (!answer) return std::unexpected(answer.error());
  int64_t now_ms = unix_millis_now();
  uint64_t now_s = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms) / 1000;
  return GraphqlExchange{answer->is_object() ? std::move(*answer) : Json(nullptr),
                         rate_retry_second(checked->headers, now_s).value_or(0)};
}

// Whether an error at `pointer` takes `needed` with it: it is that node or one on the way to it ("/a" and
// "/a/b" for "/a/b"; an error below it, "/a/b/c", leaves it standing).
bool takes_away(std::string_view pointer, std::string_view needed) {
  return needed.starts_with(pointer) && (needed.size() == pointer.size() || needed[pointer.size()] == '/');
}

}  // namespace

ForgeResult<Json> github_graphql(const GithubView& view, std::string_view document, Json variables) {
  auto exchange = post_graphql(view, document, std::move(variables));
  if (!exchange) return std::unexpected(exchange.error());
  Json& answer = exchange->answer;
  if (!answer.is_object()) return Json(nullptr);
  auto errors = answer.find("errors");
  auto data = answer.find("data");
  bool no_data = data == answer.end() || data->is_null();
  if (errors != answer.end() && errors->is_array() && !errors->empty()) {
    bool typed = (*errors)[0].is_object() && (*errors)[0].contains("type");
    // A mutation answers its data member as null beside an untyped error when the change did not happen.
    bool mutation = document.starts_with("mutation");
    if (no_data || typed || mutation) {
      return std::unexpected(github_graphql_error(*errors, view.auth->secrets(), exchange->retry_second));
    }
  }
  if (data == answer.end()) return Json(nullptr);
  return std::move(*data);
}

ForgeResult<PartialAnswer> github_graphql_partial(const GithubView& view, std::string_view document, Json variables,
                                                  std::span<const std::string_view> needed) {
  auto exchange = post_graphql(view, document, std::move(variables));
  if (!exchange) return std::unexpected(exchange.error());
  Json& answer = exchange->answer;
  PartialAnswer out;
  if (!answer.is_object()) return out;
  if (auto data = answer.find("data"); data != answer.end()) out.data = std::move(*data);
  const Json* errors = json_find(answer, "/errors");
  if (errors == nullptr || !errors->is_array()) return out;
  for (size_t i = 0; i < errors->size(); ++i) {
    auto pointer = github_error_pointer((*errors)[i]);
    bool fatal = out.data.is_null() || !pointer ||
                 std::ranges::any_of(needed, [&](std::string_view n) { return takes_away(*pointer, n); });
    if (fatal) {
      return std::unexpected(
          github_graphql_error(Json::array({(*errors)[i]}), view.auth->secrets(), exchange->retry_second));
    }
    out.unseen.insert(*pointer);
    out.refusals.emplace(std::move(*pointer), (*errors)[i]);
  }
  return out;
}

ForgeError github_missing_node(const PartialAnswer& answer, std::string_view pointer, std::string_view what,
                               std::string_view host, std::span<const std::string> secrets) {
  for (const auto& [at, error] : answer.refusals) {
    if (!takes_away(pointer, at)) continue;
    std::string field = at.substr(at.rfind('/') + 1);
    ForgeError refused = github_graphql_error(Json::array({error}), secrets);
    refused.message = remove_secrets_then_cut(
        fmt::format("{} refused `{}` of {}: {}", host, field, what, json_str(error, "/message")), secrets);
    // The host's word decides the kind; an untyped refusal is one the token may not read.
    if (!error.contains("type")) refused.kind = ForgeErrorKind::kScope;
    return refused;
  }
  return ForgeError::notfound(std::string(what) + " not found");
}

namespace {

// The index of the element of the list at `list` that `pointer` names or lies below ("/a/nodes/3" and
// "/a/nodes/3/repository" of "/a/nodes"); none for a pointer elsewhere.
std::optional<size_t> element_index(std::string_view pointer, std::string_view list) {
  if (!pointer.starts_with(list) || pointer.size() <= list.size() + 1 || pointer[list.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = pointer.substr(list.size() + 1);
  size_t index = 0;
  auto [end, problem] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
  if (problem != std::errc() || end == rest.data() || (end != rest.data() + rest.size() && *end != '/')) {
    return std::nullopt;
  }
  return index;
}

// The elements of the list at `list` the answer left null with an error at or below them: a refused field that
// may not be null takes its element with it, so the error may name a field inside the element. The index of
// each, with the first such error.
std::map<size_t, const Json*> refused_elements(const PartialAnswer& answer, std::string_view list) {
  std::map<size_t, const Json*> refused;
  const Json* nodes = json_find(answer.data, list);
  if (nodes == nullptr || !nodes->is_array()) return refused;
  for (const auto& [at, error] : answer.refusals) {
    auto index = element_index(at, list);
    if (index && *index < nodes->size() && (*nodes)[*index].is_null()) refused.emplace(*index, &error);
  }
  return refused;
}

}  // namespace

size_t github_refused_elements(const PartialAnswer& answer, std::string_view list) {
  return refused_elements(answer, list).size();
}

std::optional<std::string> github_refusal_message(const PartialAnswer& answer, std::string_view list,
                                                  std::span<const std::string> secrets) {
  auto refused = refused_elements(answer, list);
  if (refused.empty()) return std::nullopt;
  return remove_secrets_then_cut(json_str(*refused.begin()->second, "/message"), secrets);
}

NextPage github_next_page(const Json& connection, std::set<std::string>& followed, bool backward) {
  const Json* more = json_find(connection, backward ? "/pageInfo/hasPreviousPage" : "/pageInfo/hasNextPage");
  if (more == nullptr || *more != Json(true)) return {};
  const Json* cursor = json_find(connection, backward ? "/pageInfo/startCursor" : "/pageInfo/endCursor");
  if (cursor == nullptr || !cursor->is_string() || !followed.insert(cursor->get<std::string>()).second) {
    return {.stuck = true};
  }
  return {.cursor = *cursor};
}

ForgeResult<Json> github_owner_and_name(const PrKey& key) {
  size_t slash = key.project.find('/');
  if (slash == std::string::npos || key.project.find('/', slash + 1) != std::string::npos) {
    return std::unexpected(ForgeError::bad("GitHub projects are owner/name"));
  }
  return Json{{"owner", key.project.substr(0, slash)}, {"name", key.project.substr(slash + 1)}, {"number", key.number}};
}

ForgeResult<std::string> github_merge_method(std::string_view method) {
  if (method == "merge") return "MERGE";
  if (method == "squash") return "SQUASH";
  if (method == "rebase") return "REBASE";
  return std::unexpected(ForgeError::bad("unknown merge method " + std::string(method)));
}

std::vector<std::string> github_search_repo_filters(const std::vector<std::string>& names) {
  constexpr size_t kBatch = 189;
  std::vector<std::string> batches;
  std::string current;
  for (const auto& name : names) {
    std::string qualifier = " repo:" + name;
    if (qualifier.size() > kBatch) continue;
    if (current.size() + qualifier.size() > kBatch) batches.push_back(std::exchange(current, {}));
    current += qualifier;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::optional<AutoMerge> github_parse_auto_merge(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  auto request = node.find("autoMergeRequest");
  if (request == node.end() || request->is_null()) return std::nullopt;
  AutoMerge out;
  if (auto method = json_opt_str(*request, "/mergeMethod")) {
    out.method = *method == "SQUASH" ? "squash" : *method == "REBASE" ? "rebase" : "merge";
  }
  if (request->is_object()) {
    if (auto by = request->find("enabledBy"); by != request->end() && !by->is_null()) out.by = github_parse_person(*by);
  }
  out.at = json_opt_str(*request, "/enabledAt");
  return out;
}

Person github_parse_person(const Json& value) {
  Person person{.login = "ghost"};
  if (!value.is_object()) return person;
  if (auto login = value.find("login"); login != value.end() && login->is_string()) person.login = *login;
  if (auto avatar = value.find("avatarUrl"); avatar != value.end() && avatar->is_string()) person.avatarUrl = *avatar;
  return person;
}

std::optional<PrSummary> github_parse_pr_summary(const Json& node, std::string_view host, std::string_view account_id) {
  auto frame = pr_summary_from(node, json_opt_str(node, "/repository/nameWithOwner"), json_u64_member(node, "number"),
                               host, account_id, "/url");
  if (!frame) return std::nullopt;
  PrSummary& s = *frame;
  if (auto author = node.find("author"); author != node.end()) s.author = github_parse_person(*author);
  if (auto draft = node.find("isDraft"); draft != node.end() && draft->is_boolean()) s.draft = *draft;
  auto state = json_str(node, "/state");
  s.state = state == "MERGED" ? "merged" : state == "CLOSED" ? "closed" : "open";
  s.updatedAt = json_str(node, "/updatedAt");
  s.createdAt = json_str(node, "/createdAt");
  s.reviewDecision = review_decision(node);
  s.checks = rollup_state(node);
  if (auto total = json_u64_member(node, "totalCommentsCount")) {
    s.comments = *total;
  } else if (auto comments = node.find("comments"); comments != node.end()) {
    s.comments = json_u64_member(*comments, "totalCount").value_or(0);
  }
  s.headRef = json_str(node, "/headRefName");
  s.baseRef = json_str(node, "/baseRefName");
  if (auto head = json_opt_str(node, "/headRefOid"); head && !head->empty()) s.headSha = head;
  return frame;
}

}  // namespace q7::forge
