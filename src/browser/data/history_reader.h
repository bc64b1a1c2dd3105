// The history file read straight into records, without a JSON tree: the start of a large history is its read,
// and a tree of every entry costs several times the reading itself.
// Pure; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "browser/data/records.h"

namespace q7::browser {

/// The entries of a history file in the form the history writes, {"entries":[...]}: records of the six members
/// (`url`, `title`, `visits`, `typed`, `last`, `times`) in any order, each at most once, `url`, `visits` and
/// `last` present, numbers written as plain unsigned integers, white space anywhere JSON allows it. None for
/// any other text, which the general reader then takes (and may read, or refuse). What this reads, the general
/// reader reads the same.
std::optional<std::vector<HistoryEntry>> read_plain_history_entries(std::string_view text);

}  // namespace q7::browser
