// Readers of the labels and milestones hosts answer, and the check of a label text the user gives. Pure
// functions that never fail but `next_label_id`; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"

namespace q7::forge {

LabelOption read_label_record(const Json& label);
std::vector<MilestoneOption> read_milestone_list(const Json& answer, const char* id_key);
std::optional<MilestoneOption> read_current_milestone(const Json& answer, const char* id_key);
bool is_valid_label_text(std::string_view text, size_t max_characters);
/// The id of the host label named `name` exactly; bad "unknown label <name>" otherwise.
ForgeResult<uint64_t> next_label_id(const Json& labels, std::string_view name);

}  // namespace q7::forge
