#include <fmt/format.h>

#include "forge/core/account_views_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/label_readers_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/keyed_read.h"
#include "forge/pulls/labels_internal.h"

namespace q7::forge {
namespace {

constexpr size_t kLabelsMax = 100;
constexpr size_t kLabelLength = 100;

ForgeError not_supported_here() { return ForgeError::bad("not-supported: this code host does not support that here"); }

ForgeError outcome_error(const WriteOutcome& outcome) { return std::get<ForgeError>(outcome); }

ForgeResult<PrDetail> reload_and_check(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::vector<std::string>>& labels) {
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  if (labels) {
    std::vector<std::string> asked = *labels;
    std::vector<std::string> shown;
    for (const PrLabel& label : detail->labels) shown.push_back(label.name);
    std::ranges::sort(asked);
    std::ranges::sort(shown);
    if (asked != shown) {
      return std::unexpected(
          ForgeError::network("state-unknown: The code host did not confirm the labels. Reload before trying again."));
    }
  }
  return detail;
}

}  // namespace

namespace {

OrderedJson milestone_json(const MilestoneOption& milestone) {
  OrderedJson out = OrderedJson::object();
  out["id"] = milestone.id;
  out["title"] = milestone.title;
  return out;
}

CommandResult labels_options(ForgeState& state, const Json& args) {
  return run_keyed_read(state, "pr_labels_options", args, load_label_options, [](const PrTarget&, const auto& options) {
    return text_answer(label_options_to_json(options));
  });
}

CommandResult labels_set(ForgeState& state, const Json& args) {
  ArgReader reader("pr_labels_set", args);
  auto key = reader.required<std::string>("key");
  auto labels = reader.optional<std::vector<std::string>>("labels");
  auto set_milestone = reader.optional<bool>("setMilestone").value_or(false);
  auto milestone = reader.optional<std::string>("milestone");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto detail = command_outcome(
      state, *target, edit_pr_milestone_and_labels(state, *target, labels, {.change = set_milestone, .id = milestone}));
  if (!detail) return std::unexpected(detail.error());
  return ordered_answer(OrderedJson::parse(pr_detail_to_json(*detail)));
}

}  // namespace

std::string label_options_to_json(const LabelOptions& options) {
  OrderedJson out = OrderedJson::object();
  OrderedJson labels = OrderedJson::array();
  for (const LabelOption& label : options.labels) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = label.name;
    entry["color"] = label.color ? OrderedJson(*label.color) : OrderedJson(nullptr);
    entry["description"] = label.description ? OrderedJson(*label.description) : OrderedJson(nullptr);
    labels.push_back(std::move(entry));
  }
  out["labels"] = std::move(labels);
  OrderedJson milestones = OrderedJson::array();
  for (const MilestoneOption& milestone : options.milestones) milestones.push_back(milestone_json(milestone));
  out["milestones"] = std::move(milestones);
  out["current"] = options.current ? milestone_json(*options.current) : OrderedJson(nullptr);
  return out.dump();
}

ForgeResult<LabelOptions> load_label_options(ForgeState& state, const PrTarget& target) {
  auto options = host_ops(target.account.kind).label_options;
  if (options == nullptr) return std::unexpected(not_supported_here());
  return options(state, target);
}

ForgeResult<PrDetail> edit_pr_milestone_and_labels(ForgeState& state, const PrTarget& target,
                                                   const std::optional<std::vector<std::string>>& labels,
                                                   const MilestoneEdit& milestone) {
  if (target.account.readOnly) return std::unexpected(read_only_change_refusal());
  if (!account_capabilities(target).editLabels) return std::unexpected(not_supported_here());
  auto valid = [](const std::string& name) { return is_valid_label_text(name, kLabelLength); };
  if (labels && (labels->size() > kLabelsMax || !std::ranges::all_of(*labels, valid))) {
    return std::unexpected(ForgeError::bad("invalid label"));
  }
  auto set_labels = host_ops(target.account.kind).set_labels;
  if (set_labels == nullptr) return std::unexpected(not_supported_here());
  WriteOutcome outcome = set_labels(state, target, labels, milestone);
  if (std::holds_alternative<ForgeError>(outcome)) return std::unexpected(outcome_error(outcome));
  return reload_and_check(state, target, labels);
}

void add_label_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_labels_options", labels_options));
  table.push_back(state_command(state, "pr_labels_set", labels_set));
}

}  // namespace q7::forge
