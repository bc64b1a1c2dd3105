// History read page by page at the cost of each page's own length, not its offset.
//
// `git log --skip=N` walks the N commits before a page again, so paging to the end of a long history is
// quadratic in its length. A `HistoryWalks` keeps the order of a walk (repository, revision, path) the first
// time a page past the first is asked for, and reads later pages by their commit ids. A kept walk is used only
// while its revision still names the commit it was read from: the same git run that reads a page reads the
// revision's commit first, so a moved branch reads its walk again. Answers, their order and their errors are
// `read_log`'s: the first page, ranges ("a..b", "x^!") and anything the kept road cannot answer go to it.
//
// Threads: `page` may be called from any number of threads at once; git runs outside the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "git/history.h"

namespace q7::git {

class HistoryWalks final {
 public:
  /// Keeps the walks of at most `capacity` (repository, revision, path) keys, the least recently used going first.
  explicit HistoryWalks(size_t capacity = 4) : capacity_(capacity) {}
  HistoryWalks(const HistoryWalks&) = delete;
  HistoryWalks& operator=(const HistoryWalks&) = delete;

  /// The same page as `read_log(repo, rev, path, skip, limit)`.
  GitResult<std::vector<CommitInfo>> page(const std::filesystem::path& repo, const std::optional<std::string>& rev,
                                          const std::optional<std::string>& path, uint64_t skip, uint64_t limit);

 private:
  struct Walk {
    std::string key;
    std::string tip;                 // the commit the revision named when the walk was read
    std::vector<std::string> order;  // commit ids, newest first, as git log gives them
  };

  std::shared_ptr<const Walk> find(const std::string& key);
  void keep(std::shared_ptr<const Walk> walk);
  void forget(const std::string& key);

  size_t capacity_;
  std::mutex mutex_;
  std::list<std::shared_ptr<const Walk>> walks_;  // most recently used first
};

}  // namespace q7::git
