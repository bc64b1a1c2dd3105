#include "forge/core/account_views_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/pr_edit_internal.h"
#include "util/text.h"

namespace q7::forge {
namespace {

size_t char_count(std::string_view text) {
  return static_cast<size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Trailing white space only: the leading part of a text is the author's.

std::optional<std::string> opt_arg(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ForgeResult<PrDetail> confirm_edit(ForgeState& state, const PrTarget& target, const EditPlan& plan) {
  for (auto wait : kEditWaits) {
    change_pause(state, wait);
    auto detail = fetch_pr_detail(state, target);
    if (detail && pr_text_matches(*detail, plan)) return detail;
  }
  return std::unexpected(
      ForgeError::network("state-unknown: The code host did not confirm the edit. Reload before trying again."));
}

CommandResult pr_edit(ForgeState& state, const Json& args) {
  ArgReader reader("pr_edit", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto found = args.find("edit");
  if (found == args.end() || !found->is_object()) {
    return std::unexpected("invalid args `edit` for command `pr_edit`: expected an object");
  }
  for (const char* name : {"title", "baseTitle", "body", "baseBody"}) {
    auto member = found->find(name);
    if (member != found->end() && !member->is_null() && !member->is_string()) {
      return std::unexpected(std::string("invalid args `edit` for command `pr_edit`: `") + name + "` must be a string");
    }
  }
  EditReq edit{opt_arg(*found, "title"), opt_arg(*found, "baseTitle"), opt_arg(*found, "body"),
               opt_arg(*found, "baseBody")};
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto detail = command_outcome(state, *target, edit_pr_description(state, *target, edit));
  if (!detail) return std::unexpected(detail.error());
  return OrderedJson::parse(pr_detail_to_json(*detail));
}

}  // namespace

std::string normalize_pr_text(std::string_view text) { return std::string(trim_end_unicode_space(lf_line_ends(text))); }

ForgeResult<void> check_pr_text_edit(const EditReq& edit) {
  if (edit.title) {
    if (trim_unicode_space(*edit.title).empty()) return std::unexpected(ForgeError::bad("The title cannot be empty"));
    if (char_count(*edit.title) > 256 || edit.title->find('\n') != std::string::npos) {
      return std::unexpected(ForgeError::bad("The title must be one line of at most 256 characters"));
    }
  }
  if (edit.body && char_count(*edit.body) > 65536) {
    return std::unexpected(ForgeError::bad("The description is longer than 65536 characters"));
  }
  return {};
}

ForgeResult<EditPlan> plan_pr_text_edit(const PrDetail& detail, const EditReq& edit) {
  const std::string title = normalize_pr_text(detail.summary.title);
  const std::string body = normalize_pr_text(detail.body);
  EditPlan plan;
  if (edit.title && normalize_pr_text(*edit.title) != title) plan.title = trim_unicode_space(*edit.title);
  if (edit.body && normalize_pr_text(*edit.body) != body) plan.body = lf_line_ends(*edit.body);
  if (plan.title && edit.baseTitle && normalize_pr_text(*edit.baseTitle) != title) {
    return std::unexpected(
        ForgeError::stale("The title was changed on the code host while you were editing. Reload to see it."));
  }
  if (plan.body && edit.baseBody && normalize_pr_text(*edit.baseBody) != body) {
    return std::unexpected(ForgeError::stale(
        "The description was changed on the code host while you were editing. Your text is kept; reload to "
        "compare."));
  }
  return plan;
}

bool pr_text_matches(const PrDetail& detail, const EditPlan& plan) {
  if (plan.title && normalize_pr_text(detail.summary.title) != normalize_pr_text(*plan.title)) return false;
  if (plan.body && normalize_pr_text(detail.body) != normalize_pr_text(*plan.body)) return false;
  return true;
}

ForgeResult<PrDetail> edit_pr_description(ForgeState& state, const PrTarget& target, const EditReq& edit) {
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  if (!account_capabilities(target).editText) {
    return std::unexpected(ForgeError::bad("not-supported: edit the description on the web for this code host"));
  }
  if (auto checked = check_pr_text_edit(edit); !checked) return std::unexpected(checked.error());
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return detail;
  auto plan = plan_pr_text_edit(*detail, edit);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->title && !plan->body) return detail;
  auto road_of_host = host_ops(target.account.kind).text_edit;
  if (road_of_host == nullptr) return std::unexpected(forge_not_supported("description edits", target.account.kind));
  auto road = road_of_host(target);
  if (!road) return std::unexpected(road.error());
  Json body = Json::object();
  if (plan->title) body["title"] = *plan->title;
  if (plan->body) body[road->bodyKey] = *plan->body;
  WriteOutcome outcome = forge_send_write(
      *state.http, {.body = std::move(body), .method = road->method, .url = road->url, .auth = &target.auth});
  if (auto* failed = std::get_if<ForgeError>(&outcome)) return std::unexpected(std::move(*failed));
  if (std::holds_alternative<WriteConfirmed>(outcome)) {
    auto again = fetch_pr_detail(state, target);
    if (again && pr_text_matches(*again, *plan)) return again;
  }
  return confirm_edit(state, target, *plan);
}

void add_edit_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_edit", pr_edit));
}

}  // namespace q7::forge
