// The batch handler of the project watcher, apart from the notifier so it can be driven directly.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "fs/ignore_rules.h"
#include "project/app_state.h"
#include "watcher/notifier.h"

namespace q7 {

/// What the handler of one project keeps; used on the notifier's thread only.
struct ProjectWatcher {
  ProjectWatcher(std::shared_ptr<EventSink> events, std::filesystem::path root,
                 std::vector<std::filesystem::path> outside, std::shared_ptr<RepoScanCache> cache,
                 std::shared_ptr<RecentWrites> recent)
      : events(std::move(events)),
        root_text(root.string()),
        root(std::move(root)),
        outside_git(std::move(outside)),
        rules(this->root),
        repo_cache(std::move(cache)),
        recent_writes(std::move(recent)) {}

  void handle_batch(const WatchBatch& batch);

  std::shared_ptr<EventSink> events;
  std::string root_text;
  std::filesystem::path root;
  std::vector<std::filesystem::path> outside_git;
  IgnoreRules rules;
  std::shared_ptr<RepoScanCache> repo_cache;
  std::shared_ptr<RecentWrites> recent_writes;
};

inline constexpr size_t kIgnoredReportCap = 256;

}  // namespace q7
