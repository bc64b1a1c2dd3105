// The repository overview: every repository of a project with a short status, read in parallel.
//
// Threads: blocks; runs up to 8 worker threads of its own, each one git child at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/paths.h"
#include "git/runner.h"
#include "util/json.h"

namespace q7::git {

struct RepoSummary {
  ScannedRepo repo;
  std::string name;
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  uint32_t changed = 0;
  uint32_t staged = 0;
  bool has_conflicts = false;
  std::optional<std::string> error;
};

/// Worker threads for `repos` repositories when the system reports `processors` (0 when unknown).
size_t repo_worker_count(size_t processors, size_t repos);

/// One summary per repository, in the order of `repos`, with the git area's kept filter-probe answers (none: git
/// is asked first for each). A worker that throws makes the call throw.
std::vector<RepoSummary> run_repo_workers(const std::filesystem::path& root, const std::vector<ScannedRepo>& repos,
                                          FilterProbeCache* probes = nullptr);

/// path, name, parent, kind, depth, branch, detached, upstream, ahead, behind, changed, staged, hasConflicts, error
OrderedJson repo_summary_json(const RepoSummary& summary);

}  // namespace q7::git
