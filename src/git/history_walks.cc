#include "git/history_walks.h"

#include <algorithm>
#include <span>

#include "git/paths.h"
#include "git/runner.h"
#include "git/text_internal.h"
#include "util/text.h"

namespace q7::git {
namespace fs = std::filesystem;

namespace {

// A revision that names one commit; ranges and negations name a set, whose walk the tip cannot vouch for.
bool names_one_commit(std::string_view revision) {
  return !revision.starts_with('^') && revision.find("..") == std::string_view::npos && !revision.ends_with("^!") &&
         !revision.ends_with("^@") && revision.find("^-") == std::string_view::npos;
}

std::string walk_key(const fs::path& repo, std::string_view revision, const std::optional<std::string>& path) {
  std::string key = repo.string();
  key += '\0';
  key += revision;
  key += '\0';
  if (path) key += "/" + *path;
  return key;
}

// rev-parse, rev-list and log without a diff read no file contents, so no filter driver can run: they go
// without the filter-driver guard.
GitResult<std::string> walk_tip_commit(const fs::path& repo, std::string_view revision) {
  auto out = git_quick(repo, {"rev-parse", "--verify", "-q", std::string(revision) + "^{commit}"});
  if (!out) return std::unexpected(out.error());
  return std::string(trim_ascii_space(*out));
}

GitResult<std::vector<std::string>> read_walk_order(const fs::path& repo, const std::string& tip,
                                                    const std::optional<std::string>& path) {
  std::vector<std::string> args = {"rev-list", tip};
  if (path) args.insert(args.end(), {"--", *path});
  auto out = git_quick(repo, args);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> order;
  for (auto line : split_all(*out, '\n')) {
    if (!line.empty()) order.emplace_back(line);
  }
  return order;
}

// The revision's commit first (the check that the walk still holds), then the page's commits in walk order.
GitResult<std::vector<CommitInfo>> read_walk_records(const fs::path& repo, std::string_view revision,
                                                     std::span<const std::string> ids) {
  std::vector<std::string> args = {"log",
                                   "--no-walk=unsorted",
                                   "-z",
                                   "--format=" + std::string(kCommitFormat),
                                   "--decorate=short",
                                   std::string(revision)};
  args.insert(args.end(), ids.begin(), ids.end());
  args.push_back("--");
  auto out = git_quick(repo, args);
  if (!out) return std::unexpected(out.error());
  return parse_log_records(*out);
}

}  // namespace

std::shared_ptr<const HistoryWalks::Walk> HistoryWalks::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(walks_.begin(), walks_.end(), [&](const auto& walk) { return walk->key == key; });
  if (it == walks_.end()) return nullptr;
  walks_.splice(walks_.begin(), walks_, it);
  return walks_.front();
}

void HistoryWalks::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(walks_, [&](const auto& kept) { return kept->key == key; });
}

void HistoryWalks::keep(std::shared_ptr<const Walk> walk) {
  std::lock_guard lock(mutex_);
  std::erase_if(walks_, [&](const auto& kept) { return kept->key == walk->key; });
  walks_.push_front(std::move(walk));
  while (walks_.size() > capacity_) walks_.pop_back();
}

GitResult<std::vector<CommitInfo>> HistoryWalks::page(const fs::path& repo, const std::optional<std::string>& rev,
                                                      const std::optional<std::string>& path, uint64_t skip,
                                                      uint64_t limit) {
  const std::string revision = rev.value_or("HEAD");
  bool checked = !rev || check_revision(*rev).has_value();
  if (path && !check_relative_paths({*path})) checked = false;
  // The first page costs no more by itself; everything the kept road does not cover keeps read_log's answer.
  if (skip == 0 || !checked || !names_one_commit(revision)) return read_log(repo, rev, path, skip, limit);
  const uint64_t count = limit == 0 ? 1 : std::min<uint64_t>(limit, 500);
  const std::string key = walk_key(repo, revision, path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto walk = find(key);
    if (!walk) {
      auto tip = walk_tip_commit(repo, revision);
      if (!tip) break;
      auto order = read_walk_order(repo, *tip, path);
      if (!order) break;
      walk = std::make_shared<const Walk>(Walk{key, std::move(*tip), std::move(*order)});
      keep(walk);
    }
    if (skip >= walk->order.size()) {
      auto tip = walk_tip_commit(repo, revision);
      if (!tip) break;
      if (*tip == walk->tip) return std::vector<CommitInfo>{};
      forget(key);
      continue;
    }
    auto ids = std::span(walk->order).subspan(skip, std::min<uint64_t>(count, walk->order.size() - skip));
    auto records = read_walk_records(repo, revision, ids);
    if (!records) break;
    if (records->empty() || records->front().sha != walk->tip) {
      forget(key);  // the revision moved: read its walk again
      continue;
    }
    records->erase(records->begin());
    if (records->size() != ids.size()) break;
    return records;
  }
  return read_log(repo, rev, path, skip, limit);
}

}  // namespace q7::git
