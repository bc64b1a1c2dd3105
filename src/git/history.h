// History, commit contents, change lists and diffs of a repository.
//
// Revisions from callers pass `check_revision` and paths `check_relative_paths` before git runs; paths always
// follow "--". Each reader takes the git area's kept filter-probe answers (none: git is asked on every run).
// Threads: the readers block while git runs (read mode, 60 s); the parsers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/runner.h"
#include "util/json.h"

namespace q7::git {

struct CommitInfo {
  std::string sha;
  std::string short_sha;
  std::vector<std::string> parents;
  std::string author;
  std::string email;
  int64_t date = 0;
  std::string committer;
  int64_t commit_date = 0;
  std::vector<std::string> refs;
  std::string subject;
};

struct FileChange {
  std::string path;
  std::optional<std::string> orig_path;
  std::string status;
  std::optional<uint32_t> additions;
  std::optional<uint32_t> deletions;
  bool binary = false;
};

struct CommitDetail {
  CommitInfo commit;
  std::string body;
  std::vector<FileChange> files;
};

/// The git log format that fills a `CommitInfo`.
inline constexpr std::string_view kCommitFormat = "%H%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%cn%x1f%ct%x1f%D%x1f%s";

/// One record of that format; none when it has fewer than nine fields or an id shorter than 7 bytes.
std::optional<CommitInfo> parse_commit_record(std::string_view record);

/// The records of a `git log -z --format=<kCommitFormat>` output (invalid UTF-8 replaced); unreadable ones are skipped.
std::vector<CommitInfo> parse_log_records(std::string_view output);

/// One page of history: limit 0 reads as 1, above 500 as 500. A repository without commits gives no commits.
GitResult<std::vector<CommitInfo>> read_log(const std::filesystem::path& repo, const std::optional<std::string>& rev,
                                            const std::optional<std::string>& path, uint64_t skip, uint64_t limit,
                                            FilterProbeCache* probes = nullptr);

/// One commit with its message body and its changes against its first parent. "commit not found" when git's
/// answer holds no record.
GitResult<CommitDetail> read_commit_detail(const std::filesystem::path& repo, std::string_view sha,
                                           FilterProbeCache* probes = nullptr);

/// The parents of `rev` (not checked here), first parent first; none for a root commit.
GitResult<std::vector<std::string>> commit_parents(const std::filesystem::path& repo, std::string_view rev,
                                                   FilterProbeCache* probes = nullptr);

/// The files changed from `from` to `to`; without `from`, what the commit `to` introduced.
GitResult<std::vector<FileChange>> list_changes(const std::filesystem::path& repo,
                                                const std::optional<std::string>& from, std::string_view to,
                                                FilterProbeCache* probes = nullptr);
/// Joins the outputs of "--name-status -z" and "--numstat -z" (pure; linear in the number of files).
std::vector<FileChange> join_changes(std::string_view name_status, std::string_view numstat);
/// The output of "--raw --numstat -z" as the two outputs `join_changes` takes (pure).
struct RawNumstat {
  std::string name_status;
  std::string numstat;
};
RawNumstat split_raw_numstat(std::string_view raw_then_numstat);

/// The files of stash entry `index`, untracked ones (status "U") after the tracked changes. "invalid stash"
/// when the entry has no parent.
GitResult<std::vector<FileChange>> stash_changes(const std::filesystem::path& repo, uint32_t index,
                                                 FilterProbeCache* probes = nullptr);

/// What a diff shows.
struct DiffWorktree {
  std::optional<std::string> path;
};
struct DiffIndex {
  std::optional<std::string> path;
};
struct DiffUntracked {
  std::string path;
};
struct DiffCommit {
  std::string sha;
  std::optional<std::string> path;
};
struct DiffStash {
  uint32_t index = 0;
  std::optional<std::string> path;
};
using DiffSpec = std::variant<DiffWorktree, DiffIndex, DiffUntracked, DiffCommit, DiffStash>;

struct DiffText {
  std::string text;
  bool truncated = false;
};

/// Diff texts are cut at this many bytes of git's output, back to the last whole line.
inline constexpr uint64_t kDiffCap = 2097152;

GitResult<DiffText> read_diff(const std::filesystem::path& repo, const DiffSpec& spec,
                              FilterProbeCache* probes = nullptr);

/// Where the old side of a whole-file diff is kept: the index (beside the working tree's file) or the last commit.
enum class BaseSide { kIndex, kHead };

/// The bytes of `path` (relative to the repository's top) as `side` holds it, exactly as stored (no filters run);
/// a diff view shows it beside the working tree's file while git is still comparing the two. Fails when it is
/// not there (a new file, a conflict) or holds more than `max_bytes`.
GitResult<std::string> read_base_file(const std::filesystem::path& repo, const std::string& path, BaseSide side,
                                      uint64_t max_bytes);

/// The text of a capped output: UTF-8 repaired, and when it was cut, shortened to end after its last line feed.
std::string capped_text(std::string_view bytes, bool truncated);

/// Subjects and bodies from `log --no-merges --format=%s%x1f%b%x1e`, at most `limit` of them.
class CommitSummaryReader {
 public:
  CommitSummaryReader(std::string output, size_t limit) : output_(std::move(output)), left_(limit) {}
  struct Summary {
    std::string subject;
    std::string body;
  };
  std::optional<Summary> next_subject_body();

 private:
  std::string output_;
  size_t pos_ = 0;
  size_t left_;
};

OrderedJson commit_json(const CommitInfo& commit);
OrderedJson file_change_json(const FileChange& change);
/// The commit's record {commit, body, files} as compact JSON, written straight as text: a commit of thousands of
/// files answers without a JSON tree built first.
std::string commit_detail_text(const CommitDetail& detail);
/// {text, truncated} as compact JSON, written straight as text: a diff of megabytes is escaped once, not copied
/// into a tree.
std::string diff_text(const DiffText& diff);

}  // namespace q7::git
