/*
 * Builds one short status per repository by running git in several threads at once. The threads
 * draw positions from a shared counter and each result goes into the slot of its position, so the
 * output keeps the input's order whichever repository finishes first. A git failure becomes the
 * error text of its own summary and leaves the others alone, while an exception in a worker
 * reaches the caller after all threads have ended.
 */
#include "git/repos.h"

#include <atomic>
#include <exception>
#include <thread>

#include "git/status.h"
#include "util/mutex.h"

namespace q7::git {
namespace fs = std::filesystem;

namespace {

RepoSummary summarize(const fs::path& root, const ScannedRepo& repo, FilterProbeCache* probes) {
  RepoSummary summary;
  summary.repo = repo;
  if (repo.path.empty()) {
    std::string folder = root.filename().string();
    if (folder.empty()) folder = root.parent_path().filename().string();  // a root written with a trailing "/"
    // A root of "/" has no last component in either try and gets the name "root".
    summary.name = folder.empty() ? "root" : folder;
  } else {
    // Without a slash rfind gives npos, and adding 1 wraps to 0: "zlib" stays whole, "libs/zlib"
    // becomes "zlib".
    summary.name = repo.path.substr(repo.path.rfind('/') + 1);
  }
  auto status = read_porcelain_status(repo.path.empty() ? root : root / repo.path, true, probes);
  if (!status) {
    summary.error = status.error();
    return summary;
  }
  summary.branch = status->branch;
  summary.detached = status->detached;
  summary.upstream = status->upstream;
  summary.ahead = status->ahead;
  summary.behind = status->behind;
  for (const auto& entry : status->files) {
    if (entry.kind == "ignored") continue;
    ++summary.changed;
    // A conflict counts as changed but not as staged. Otherwise x is the index side, where "."
    // means unchanged and "?" untracked.
    if (entry.kind == "conflict") {
      summary.has_conflicts = true;
    } else if (entry.x != "." && entry.x != "?") {
      ++summary.staged;
    }
  }
  return summary;
}

// What the workers hand back: each repository's summary in its slot, and the first failure.
struct WorkerResults {
  explicit WorkerResults(size_t repos) : slots(repos) {}
  Mutex mutex;
  std::vector<std::optional<RepoSummary>> slots Q7_GUARDED_BY(mutex);
  std::exception_ptr failure Q7_GUARDED_BY(mutex);
};

}  // namespace

size_t repo_worker_count(size_t processors, size_t repos) {
  // With 16 processors and 3 repositories this is 8, then 3. Without repositories one worker still
  // starts and finds nothing to take.
  size_t p = processors == 0 ? 4 : processors == 1 ? 2 : std::min<size_t>(processors, 8);
  return std::min(p, std::max<size_t>(repos, 1));
}

std::vector<RepoSummary> run_repo_workers(const fs::path& root, const std::vector<ScannedRepo>& repos,
                                          FilterProbeCache* probes) {
  WorkerResults results(repos.size());
  std::atomic<size_t> next{0};
  {
    // Closing this block joins the threads, so they cannot outlive the counter and the results
    // they refer to.
    std::vector<std::jthread> workers;
    size_t count = repo_worker_count(std::thread::hardware_concurrency(), repos.size());
    for (size_t i = 0; i < count; ++i) {
      workers.emplace_back([&] {
        try {
          for (size_t index = next.fetch_add(1); index < repos.size(); index = next.fetch_add(1)) {
            RepoSummary summary = summarize(root, repos[index], probes);
            MutexLock lock(results.mutex);
            results.slots[index] = std::move(summary);
          }
        } catch (...) {
          MutexLock lock(results.mutex);
          // The throwing worker stops here; the others go on until the counter runs out.
          if (!results.failure) results.failure = std::current_exception();
        }
      });
    }
  }
  // The workers have ended: the lock is no longer contended.
  MutexLock lock(results.mutex);
  if (results.failure) std::rethrow_exception(results.failure);
  std::vector<RepoSummary> out;
  for (auto& slot : results.slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

OrderedJson repo_summary_json(const RepoSummary& s) {
  OrderedJson out;
  put_fields(out, "path", s.repo.path, "name", s.name, "parent", value_or_null(s.repo.parent), "kind", s.repo.kind,
             "depth", s.repo.depth, "branch", value_or_null(s.branch), "detached", s.detached, "upstream",
             value_or_null(s.upstream), "ahead", s.ahead, "behind", s.behind, "changed", s.changed, "staged", s.staged,
             "hasConflicts", s.has_conflicts, "error", value_or_null(s.error));
  return out;
}

}  // namespace q7::git
