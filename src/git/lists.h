// Readers of a repository's branches, remotes, tags and stash entries.
//
// Threads: the readers block while git runs (read mode, 60 s); the parsers are pure and never fail on git's
// output: lines of the wrong shape are skipped, unreadable numbers read as 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/runner.h"
#include "util/json.h"

namespace q7::git {

struct BranchInfo {
  std::string name;
  std::string full_name;
  std::optional<std::string> remote;
  bool is_remote = false;
  bool current = false;
  std::string sha;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  bool gone = false;
  int64_t date = 0;
  std::string subject;
};

struct RemoteInfo {
  std::string name;
  std::string fetch_url;
  std::string push_url;
};

struct TagInfo {
  std::string name;
  std::string sha;
  bool annotated = false;
  int64_t date = 0;
  std::string message;
};

struct StashInfo {
  uint32_t index = 0;
  std::string name;
  std::string sha;
  int64_t date = 0;
  std::string message;
  std::optional<std::string> branch;
};

/// Remotes from the output of "remote -v", in order of first appearance. Never fails.
std::vector<RemoteInfo> read_remotes(std::string_view text);
/// Branches from the for-each-ref output, given the remote names for the longest-prefix match.
std::vector<BranchInfo> parse_branches(std::string_view text, const std::vector<std::string>& remote_names);
std::optional<TagInfo> parse_tag_line(std::string_view line);
std::vector<StashInfo> parse_stashes(std::string_view text);

std::vector<std::string> read_remote_names(std::string_view remote_v_output);

/// The readers take the git area's kept filter-probe answers (none: git is asked first).
GitResult<std::vector<BranchInfo>> read_branches(const std::filesystem::path& repo, FilterProbeCache* probes = nullptr);
GitResult<std::vector<RemoteInfo>> read_remote_list(const std::filesystem::path& repo,
                                                    FilterProbeCache* probes = nullptr);
GitResult<std::vector<TagInfo>> read_tags(const std::filesystem::path& repo, FilterProbeCache* probes = nullptr);
GitResult<std::vector<StashInfo>> read_stashes(const std::filesystem::path& repo, FilterProbeCache* probes = nullptr);

/// The (remote name, remote ref under "refs/heads/") that a local branch tracks; fails with
/// "<branch> has no upstream branch on a remote; publish it first".
GitResult<std::pair<std::string, std::string>> branch_upstream(const std::filesystem::path& repo,
                                                               std::string_view branch);

OrderedJson branch_json(const BranchInfo& branch);
OrderedJson remote_json(const RemoteInfo& remote);
OrderedJson tag_json(const TagInfo& tag);
OrderedJson stash_json(const StashInfo& stash);

}  // namespace q7::git
