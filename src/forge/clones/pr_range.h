// Review ranges: what changed in a pull request since the user's last review, computed in a local clone.
//
// `pr_range_info` answers the reviewed head (from the host's reviews where it keeps them, else the reviewed-heads
// ledger), its state and the number of new commits; `pr_range_files` and `pr_range_diff` list and show the
// two-dot range from a start commit to the head. The git work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/forge.h"

namespace q7 {
class AppState;
}

namespace q7::forge {

class SshConfigCache;

struct RangeState {
  /// "current", "available" or "notInPr".
  std::string state;
  std::optional<uint64_t> commits;
  bool operator==(const RangeState&) const = default;
};

/// Where the reviewed commit stands against the head in `repo`; never fails (git failures read as "notInPr" or
/// no count).
RangeState review_range_state(const std::filesystem::path& repo, std::string_view reviewed, std::string_view head);

/// `pr_range_info`, `pr_range_files` and `pr_range_diff`.
CommandTable pr_range_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
