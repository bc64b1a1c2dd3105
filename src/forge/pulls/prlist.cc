// One page of a repository's pull requests and the issue search for linking, through the host table: the
// commands and the checks they make before any request.
#include <fmt/format.h>

#include "forge/core/list_args_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/auto_merge_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/pr_edit_internal.h"
#include "forge/pulls/pr_state_internal.h"
#include "forge/pulls/review_internal.h"
#include "forge/pulls/submit_internal.h"

namespace q7::forge {
namespace {

// At most `limit` characters, none a control character (C0, DEL or C1).
bool is_plain_text_within(std::string_view text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) ++characters;
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return characters <= limit;
}

bool search_text_ok(std::string_view text) { return is_plain_text_within(text, 256); }

// Non-blank, at most `limit` characters, no control character.
bool is_valid_short_text(std::string_view text, size_t limit) {
  return !trim_unicode_space(text).empty() && is_plain_text_within(text, limit);
}

CommandResult pr_issue_search(ForgeState& state, const Json& args) {
  ArgReader reader("pr_issue_search", args);
  auto key = reader.required<std::string>("key");
  auto query = reader.required<std::string>("query");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto hits = search_pr_items(state, key, query);
  if (!hits) return std::unexpected(hits.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& hit : *hits) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "number", hit.number, "title", hit.title, "state", hit.state, "isPr", hit.isPr);
    out.push_back(std::move(entry));
  }
  return ordered_answer(out);
}

CommandResult pr_list(ForgeState& state, const Json& args) {
  ArgReader reader("pr_list", args);
  auto host = reader.required<std::string>("host");
  auto project = reader.required<std::string>("project");
  auto list_state_text = reader.required<std::string>("listState");
  std::optional<ListState> list_state;
  if (reader.ok()) {
    list_state = parse_list_state(list_state_text);
    if (!list_state) {
      return std::unexpected(
          fmt::format("invalid args `listState` for command `pr_list`: unknown variant `{}`, "
                      "expected one of `open`, `closed`, `merged`, `all`",
                      list_state_text));
    }
  }
  auto query = reader.optional<std::string>("query");
  std::expected<std::optional<Author>, std::string> author;
  if (reader.ok()) {
    author = read_author_arg(args, "pr_list");
    if (!author) return std::unexpected(author.error());
  }
  auto cursor = reader.optional<std::string>("cursor");
  if (!reader.ok()) return std::unexpected(reader.error());
  if (query && !search_text_ok(*query)) return std::unexpected(std::string("bad:invalid search"));
  auto target = resolve_pr_target(state, host + "/" + project + "#1");
  if (!target) return std::unexpected(forge_error_display(target.error()));
  PrListRequest request{.project = target->key.project,
                        .query = query.value_or(""),
                        .author = *author,
                        .cursor = cursor,
                        .listState = *list_state};
  auto page = command_outcome(state, *target, list_pull_requests(state, *target, request));
  if (!page) return std::unexpected(page.error());
  return text_answer(pr_list_page_to_json(*page));
}

}  // namespace

ForgeResult<PrListPage> list_pull_requests(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  if (request.author && !request.author->me && !is_login_valid(request.author->login)) {
    return std::unexpected(ForgeError::bad("invalid user name"));
  }
  return run_host_op(&HostOps::list_pulls, "pull-request lists", state, target, request);
}

std::string pr_list_page_to_json(const PrListPage& page) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "items", serialize_pr_items(page.items), "next",
             page.next ? OrderedJson(*page.next) : OrderedJson(nullptr), "querySyntax", page.querySyntax,
             "authorFilter", page.authorFilter);
  if (!page.notes.empty()) out["notes"] = page.notes;
  return to_compact(out);
}

std::expected<std::vector<IssueRef>, std::string> search_pr_items(ForgeState& state, std::string_view key,
                                                                  std::string_view query) {
  if (!is_valid_short_text(query, 100)) return std::vector<IssueRef>{};
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  std::string trimmed(trim_unicode_space(query));
  // Hosts without an issue search are sent nothing.
  auto search = host_ops(target->account.kind).issue_search;
  ForgeResult<std::vector<IssueRef>> hits = std::vector<IssueRef>{};
  if (search != nullptr) hits = search(state, *target, trimmed);
  update_account_health(state, *target, hits ? nullptr : &hits.error());
  if (!hits) return std::unexpected(forge_error_display(hits.error()));
  return std::move(*hits);
}

void add_pull_request_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_issue_search", pr_issue_search));
  table.push_back(state_command(state, "pr_list", pr_list));
  add_pull_request_loading_commands(state, table);
  add_review_outbox_commands(state, table);
  add_comment_commands(state, table);
  add_review_commands(state, table);
  add_merge_commands(state, table);
  add_state_commands(state, table);
  add_people_commands(state, table);
  add_edit_commands(state, table);
  add_auto_merge_commands(state, table);
}

}  // namespace q7::forge
