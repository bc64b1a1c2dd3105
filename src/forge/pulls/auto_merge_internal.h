// Auto-merge of a pull request (`pr_auto_merge`): switched on with the merge command's checks (merging setting,
// head, method, texts, change lock, pending window, fresh readings) and switched off; either way confirmed by
// reading the pull request back after an unclear answer. GitHub and GitLab are served; other kinds answer
// "bad:not-supported: auto-merge is not available here".
// Threads: any; blocks on its requests and waits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

struct AutoMergeAnswer {
  bool enabled = false;
  bool merged = false;
  bool already = false;
  bool recovered = false;
};
struct AutoMergeArgs {
  std::string key;
  bool enable = false;
  std::optional<std::string> method;
  std::optional<std::string> headSha;
  std::optional<std::string> title;
  std::optional<std::string> message;
};

ForgeResult<AutoMergeAnswer> set_auto_merge(ForgeState& state, const AutoMergeArgs& args);

struct MergeInput;

/// `pr_auto_merge`.
void add_auto_merge_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
