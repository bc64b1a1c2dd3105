#include "forge/clones/pr_diffs.h"

#include "forge/clones/pr_refs.h"
#include "forge/core/text_internal.h"
#include "git/paths.h"
#include "git/runner.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

const std::vector<std::string> kDiffOptions = {"--no-color", "--no-ext-diff", "--no-textconv", "-M", "--full-index"};

struct CappedDiff {
  std::string text;
  bool truncated = false;
};

ForgeResult<CappedDiff> run_diff(const std::filesystem::path& repo, std::vector<std::string> args) {
  auto run = git::git_run(repo, args, {.max_stdout = kDiffCap});
  if (!run) return std::unexpected(ForgeError::git(run.error()));
  return CappedDiff{to_valid_utf8(run->stdout_bytes), run->truncated};
}

std::vector<std::string> diff_args(std::string_view from, std::string_view to, const std::optional<std::string>& path) {
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), kDiffOptions.begin(), kDiffOptions.end());
  args.push_back(std::string(from));
  args.push_back(std::string(to));
  if (path) {
    args.push_back("--");
    args.push_back(*path);
  }
  return args;
}

bool path_ok(const std::optional<std::string>& path) {
  return !path || (!path->empty() && git::split_safe_relative_path(*path).has_value());
}

ForgeResult<std::string> run_range_listing(const std::filesystem::path& repo, std::string_view option,
                                           std::string_view reviewed, std::string_view head) {
  auto out = git::git_stdout(repo, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M", "-z",
                                    std::string(option), std::string(reviewed), std::string(head)});
  if (!out) return std::unexpected(ForgeError::git(out.error()));
  return *out;
}

std::vector<std::string_view> nul_pieces(std::string_view text, bool keep_empty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (keep_empty || !piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::string status_text(char code) {
  switch (code) {
    case 'A':
      return "added";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'C':
      return "copied";
    default:
      return "modified";
  }
}

}  // namespace

ForgeResult<PrDiffAnswer> local_commit_diff(const std::filesystem::path& repo, std::string_view commit) {
  if (!is_commit_id(commit)) return std::unexpected(ForgeError::bad("invalid commit id"));
  // The id and its first parent from one git run: a diff is often asked for commit after commit.
  auto line = git::git_stdout(repo, {"rev-list", "--parents", "-n", "1", std::string(commit) + "^{commit}", "--"});
  std::string ids(line ? trim_ascii_space(*line) : "");
  if (ids.empty()) return std::unexpected(ForgeError::notfound("commit not available locally"));
  size_t space = ids.find(' ');
  auto full = std::optional<std::string>(ids.substr(0, space));
  std::optional<std::string> parent;
  if (space != std::string::npos) parent = ids.substr(space + 1, ids.find(' ', space + 1) - space - 1);
  std::vector<std::string> args;
  if (parent) {
    args = diff_args(*parent, *full, std::nullopt);
  } else {
    args = {"diff-tree", "-p", "--root"};
    args.insert(args.end(), kDiffOptions.begin(), kDiffOptions.end());
    args.push_back("--no-commit-id");
    args.push_back(*full);
  }
  auto diff = run_diff(repo, std::move(args));
  if (!diff) return std::unexpected(diff.error());
  return PrDiffAnswer{"local", std::move(diff->text), parent.value_or(""), std::nullopt, *full, diff->truncated};
}

ForgeResult<PrDiffAnswer> local_file_diff(const LocalDiffRequest& r) {
  if (!git::is_valid_remote_name(r.remote)) return std::unexpected(ForgeError::bad("invalid remote"));
  if (!is_commit_id(r.base) || !is_commit_id(r.head) || (r.merge_base && !is_commit_id(*r.merge_base))) {
    return std::unexpected(ForgeError::bad("invalid commit id"));
  }
  if (!git::is_valid_ref_name(r.base_branch)) return std::unexpected(ForgeError::bad("invalid base branch"));
  if (r.source_branch && !git::is_valid_ref_name(*r.source_branch)) {
    return std::unexpected(ForgeError::bad("invalid source branch"));
  }
  if (r.fork_repo && !is_valid_fork_repo(*r.fork_repo))
    return std::unexpected(ForgeError::bad("invalid fork repository"));
  if (!path_ok(r.path)) return std::unexpected(ForgeError::bad("invalid path"));

  std::string head = r.head;
  if (!has_commit(r.repo, head)) {
    auto fetched = fetch_pr_head(r.repo, {r.remote, r.kind, r.number, r.head, r.source_branch, r.fork_repo});
    if (!fetched) return std::unexpected(fetched.error());
    head = *fetched;
  }
  std::string base = r.base;
  if (!has_commit(r.repo, base)) {
    std::string local = pr_ref_prefix(r.kind, r.number) + "/base";
    auto fetched = fetch_into_ref(r.repo, r.remote, "refs/heads/" + r.base_branch, local);
    if (!fetched) return std::unexpected(fetched.error());
    if (!has_commit(r.repo, base)) {
      auto tip = rev_parse_commit(r.repo, local);
      if (!tip) return std::unexpected(ForgeError::git("fetch-failed: base not found"));
      base = *tip;
    }
  }
  std::string merge_base;
  if (r.merge_base && has_commit(r.repo, *r.merge_base)) {
    merge_base = *r.merge_base;
  } else {
    auto out = git::git_stdout(r.repo, {"merge-base", base, head});
    if (!out) return std::unexpected(ForgeError::git("merge-base: " + out.error()));
    merge_base = trim_ascii_space(*out);
  }
  auto diff = run_diff(r.repo, diff_args(merge_base, head, r.path));
  if (!diff) return std::unexpected(diff.error());
  return PrDiffAnswer{"local", std::move(diff->text), base, merge_base, head, diff->truncated};
}

bool is_ancestor(const std::filesystem::path& repo, std::string_view older, std::string_view newer) {
  if (!is_commit_id(older) || !is_commit_id(newer) || !has_commit(repo, older)) return false;
  return git::git_run(repo, {"merge-base", "--is-ancestor", std::string(older), std::string(newer)}).has_value();
}

ForgeResult<void> check_reviewed_in_pr(const std::filesystem::path& repo, std::string_view reviewed,
                                       std::string_view head) {
  if (reviewed.size() < 40 || !is_commit_id(reviewed) || !is_commit_id(head)) {
    return std::unexpected(ForgeError::bad("invalid commit id"));
  }
  if (is_ancestor(repo, reviewed, head)) return {};
  return std::unexpected(ForgeError::bad("not-in-pr: Your reviewed commit is no longer in this pull request"));
}

ForgeResult<PrDiffAnswer> local_range_diff(const std::filesystem::path& repo, std::string_view reviewed,
                                           std::string_view head, const std::optional<std::string>& path) {
  if (auto checked = check_reviewed_in_pr(repo, reviewed, head); !checked) return std::unexpected(checked.error());
  auto diff = run_diff(repo, diff_args(reviewed, head, path));
  if (!diff) return std::unexpected(diff.error());
  return PrDiffAnswer{"local",           std::move(diff->text), std::string(reviewed), std::string(reviewed),
                      std::string(head), diff->truncated};
}

std::vector<PrFileEntry> parse_range_files(std::string_view name_status, std::string_view numstat) {
  std::vector<PrFileEntry> entries;
  auto pieces = nul_pieces(name_status, false);
  for (size_t i = 0; i < pieces.size();) {
    char code = pieces[i].front();
    size_t paths = code == 'R' || code == 'C' ? 2 : 1;
    if (i + paths >= pieces.size()) break;
    PrFileEntry entry;
    entry.status = status_text(code);
    if (paths == 2) entry.oldPath = std::string(pieces[i + 1]);
    entry.path = std::string(pieces[i + paths]);
    entries.push_back(std::move(entry));
    i += paths + 1;
  }
  auto records = nul_pieces(numstat, true);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    size_t tab1 = record.find('\t');
    size_t tab2 = tab1 == std::string_view::npos ? tab1 : record.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    std::string_view added = record.substr(0, tab1);
    std::string_view deleted = record.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view path = record.substr(tab2 + 1);
    if (path.empty()) {
      if (i + 2 >= records.size()) break;
      path = records[i + 2];
      i += 2;
    }
    for (PrFileEntry& entry : entries) {
      if (entry.path != path) continue;
      entry.binary = added == "-" && deleted == "-";
      entry.additions = parse_u64_text(added).value_or(0);
      entry.deletions = parse_u64_text(deleted).value_or(0);
      break;
    }
  }
  return entries;
}

ForgeResult<std::vector<PrFileEntry>> local_range_files(const std::filesystem::path& repo, std::string_view reviewed,
                                                        std::string_view head) {
  if (auto checked = check_reviewed_in_pr(repo, reviewed, head); !checked) return std::unexpected(checked.error());
  auto names = run_range_listing(repo, "--name-status", reviewed, head);
  if (!names) return std::unexpected(names.error());
  auto counts = run_range_listing(repo, "--numstat", reviewed, head);
  if (!counts) return std::unexpected(counts.error());
  return parse_range_files(*names, *counts);
}

ForgeResult<std::variant<NotLocal, LocalBlob>> read_local_blob(const std::filesystem::path& repo,
                                                               std::string_view commit, std::string_view path) {
  if (!is_commit_id(commit) || !git::split_safe_relative_path(path)) {
    return std::unexpected(ForgeError::bad("invalid blob request"));
  }
  std::string object = std::string(commit) + ":" + std::string(path);
  auto size_text = git::git_stdout(repo, {"cat-file", "-s", object});
  if (!size_text) return NotLocal{};
  auto size = parse_u64_text(trim_ascii_space(*size_text));
  if (size && *size > kDiffCap) return LocalBlob{std::nullopt, *size, false};
  auto bytes = git::git_run(repo, {"cat-file", "blob", object});
  if (!bytes) return std::unexpected(ForgeError::git(bytes.error()));
  return blob_content_from_bytes(bytes->stdout_bytes);
}

}  // namespace q7::forge
