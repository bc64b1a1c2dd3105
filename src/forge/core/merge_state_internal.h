// What the merge commands keep and read beside the host: the setting that allows merging from q7, the window in
// which a merge attempt counts as pending, and the cached detail a moved head makes stale.
// `check_merge_pending` and `drop_stale_pr_cache` take one lock of ForgeState for one step;
// `merging_allowed_setting` reads the settings file. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "forge/core/records_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

/// Merging from q7 is on only when settings.json holds "pullsAllowMerge": true.
bool merging_allowed_setting(const std::filesystem::path& folder);
inline constexpr uint64_t kMergeWindowMs = 30000;
/// Until when (Unix ms) the last merge attempt of `key` counts as pending; `clear` forgets it.
std::optional<uint64_t> check_merge_pending(ForgeState& state, const std::string& key, bool clear, uint64_t now_ms);
/// Drops the cached detail of a pull request whose head moved away from `head` (an empty head changes nothing).
void drop_stale_pr_cache(ForgeState& state, const PrRef& ref, std::string_view head);

}  // namespace q7::forge
