/*
 * Turns the git commands' JSON arguments into git work and the results into JSON answers. A body
 * decodes its arguments first, so a bad one fails before the project is looked up; the project
 * check follows, then the git work runs on the blocking pool. Plain reads are built by
 * `repo_read`, bodies with more arguments are spelled out, and both pass through `in_repo` and
 * `json_of`. `git_init` and `git_repos` take the project's entry instead, because they need its
 * scan cache. The probe cache and the history walks are shared pointers, copied into the bodies
 * that use them.
 */
#include "core/written_answer.h"
#include "git/git.h"
#include "git/history.h"
#include "git/history_walks.h"
#include "git/lists.h"
#include "git/ops.h"
#include "git/paths.h"
#include "git/records.h"
#include "git/repos.h"
#include "git/status.h"
#include "util/runtime.h"

namespace q7 {
namespace git {
namespace fs = std::filesystem;

// The path is checked twice: by its text, then by where it leads once links are resolved. With
// root /p and path "a/b", where b links to /tmp/x, the text passes, the folder resolves to /tmp/x,
// and the answer is "path outside project".
GitResult<std::string> git_init_task(const fs::path& root, std::string_view path, RepoScanCache& cache) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(project_folder_missing(root));
  auto parts = split_safe_relative_path(path);
  if (!parts) return std::unexpected(parts.error());
  fs::path joined = root;
  for (const auto& part : *parts) joined /= part;
  fs::path folder = fs::canonical(joined, ec);
  if (ec) return std::unexpected("folder not found: " + std::string(path));
  // The root is resolved as well: if it is itself reached through a link, a resolved folder would
  // not compare as lying within it.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(project_folder_missing(root));
  if (!is_within(folder, canonical_root)) return std::unexpected("path outside project");
  auto out = git_run(folder, {"init", "-q"}, {.mode = GitMode::kWrite});
  if (!out) return std::unexpected(out.error());
  // The kept scan predates the new repository, so it is dropped once git has succeeded. A failed
  // init returns above and leaves the scan as it was.
  invalidate_repo_scan(cache);
  // Both paths are resolved here, so the answer names the real folder: for a path "link" that
  // leads to "real" in the same project it is "real".
  return relative_slash_path(folder, canonical_root);
}

namespace {

template <class T, class F>
OrderedJson array_of(const std::vector<T>& items, F to_json) {
  // Starting from an explicit array makes an empty list answer [] instead of null, the value of a
  // default-made JSON object.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Runs `work` (answering GitResult<OrderedJson>) on the blocking pool and turns it into the command's answer.
template <class F>
CommandResult blocking(F work) {
  // Two results are nested here: the outer one fails when the pool could not deliver the task's
  // answer, the inner one when the work itself failed. Both must be looked at before the value is
  // moved out.
  auto result = run_blocking(std::move(work));
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::unexpected(result->error());
  return std::move(**result);
}

// The frame of the commands with a `repo`: arguments first, then the project check, then the git work in the
// resolved repository folder on the blocking pool.
template <class Work>
CommandResult in_repo(AppState& state, const std::string& root, const std::string& repo, Work work) {
  auto project = state.require_open_project(root);
  if (!project) return std::unexpected(project.error());
  // The task owns copies of the root and the repository name, so it refers to nothing in the
  // calling body. Finding the repository is part of the task and stays off the calling thread.
  return blocking([root = *project, repo, work = std::move(work)]() -> GitResult<OrderedJson> {
    auto folder = git_resolve_repo(root, repo);
    if (!folder) return std::unexpected(folder.error());
    return work(*folder);
  });
}

// Passes an error through unchanged, so `to_json` is called with successful results only.
template <class T, class F>
GitResult<OrderedJson> json_of(GitResult<T> result, F to_json) {
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

Command spawned(std::string name, CommandBody body) {
  return Command{std::move(name), CommandMode::kSpawned, std::move(body)};
}

// A command of `root` and `repo` alone that answers what `read` finds in the repository, as `to_json` writes it.
template <class Read, class ToJson>
Command repo_read(std::string name, AppState& state, std::shared_ptr<FilterProbeCache> probes, Read read,
                  ToJson to_json) {
  // The body outlives this call and is run many times: it keeps copies of the name, the reader and
  // the shared cache, and only `state` by reference.
  return spawned(name, [name, &state, probes, read, to_json](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a(name, args);
    auto root = a.required<std::string>("root");
    auto repo = a.required<std::string>("repo");
    // The reader remembers a failure instead of returning it, so the values above may be used only
    // after this check.
    if (!a.ok()) return std::unexpected(a.error());
    return in_repo(state, root, repo, [probes, read, to_json](const fs::path& folder) {
      return json_of(read(folder, probes.get()), to_json);
    });
  });
}

// The `to_json` of a list whose items `item_json` writes.
template <class F>
auto each(F item_json) {
  return [item_json](const auto& list) { return array_of(list, item_json); };
}

}  // namespace
}  // namespace git

CommandTable git_commands(AppState& state) {
  using namespace git;
  CommandTable table;
  // The filter-probe answers of every read below, kept as long as the table lives.
  auto probes = std::make_shared<FilterProbeCache>();

  table.push_back(repo_read("git_status", state, probes, read_repo_status,
                            [](const RepoStatus& status) { return written_answer(status_text(status)); }));

  // `in_repo` does not fit here: there may be no repository to resolve yet, and the task needs the
  // scan cache that comes second in the project's entry.
  table.push_back(spawned("git_init", [&state](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_init", args);
    auto root = a.required<std::string>("root");
    auto path = a.required<std::string>("path");
    if (!a.ok()) return std::unexpected(a.error());
    auto entry = state.open_project_entry(root);
    if (!entry) return std::unexpected(entry.error());
    return blocking([root = entry->first, cache = entry->second, path]() -> GitResult<OrderedJson> {
      auto made = git_init_task(root, path, *cache);
      if (!made) return std::unexpected(made.error());
      return OrderedJson(*made);
    });
  }));

  table.push_back(spawned("git_repos", [&state, probes](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_repos", args);
    auto root = a.required<std::string>("root");
    bool force = a.optional<bool>("force").value_or(false);
    if (!a.ok()) return std::unexpected(a.error());
    auto entry = state.open_project_entry(root);
    if (!entry) return std::unexpected(entry.error());
    return blocking([root = entry->first, cache = entry->second, force, probes]() -> GitResult<OrderedJson> {
      std::error_code ec;
      // A project folder that has gone away is answered as an error, not as a project without
      // repositories.
      if (!fs::is_directory(root, ec)) return std::unexpected(project_folder_missing(root));
      // `force` comes from the caller and is false when left out; the scan decides with it how to
      // use the kept result. The repositories found are then summarised by the workers, one
      // summary for each entry of the answer.
      auto repos = git_scan_repos(*cache, root, force);
      return array_of(run_repo_workers(root, repos, probes.get()), repo_summary_json);
    });
  }));

  // Pages of one history share its walk (history_walks.h), as long as the table lives.
  auto walks = std::make_shared<HistoryWalks>();
  // Without `skip` and `limit` the answer is the first 50 commits; skip 50 with limit 50 asks for
  // the next page.
  table.push_back(spawned("git_log", [&state, walks, probes](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_log", args);
    auto root = a.required<std::string>("root");
    auto repo = a.required<std::string>("repo");
    auto rev = a.optional<std::string>("rev");
    auto path_arg = a.optional<Json>("path");  // a text, or {"raw": ...} for a name that is not UTF-8
    auto skip = a.optional<uint64_t>("skip").value_or(0);
    auto limit = a.optional<uint64_t>("limit").value_or(50);
    if (!a.ok()) return std::unexpected(a.error());
    // Stays empty when no path was given, which asks for the history of the whole repository. A
    // path that cannot be decoded fails here, before any git work.
    std::optional<std::string> path;
    if (path_arg) {
      auto read = read_git_path(*path_arg);
      if (!read) return std::unexpected("invalid args `path` for command `git_log`: " + read.error());
      path = std::move(*read);
    }
    // Everything the page needs is captured by value, the shared walks and probes included, so the
    // task holds its own references to both.
    return in_repo(state, root, repo, [=](const fs::path& folder) {
      return json_of(walks->page(folder, rev, path, skip, limit, probes.get()),
                     [](const auto& commits) { return array_of(commits, commit_json); });
    });
  }));

  table.push_back(spawned("git_commit_files", [&state, probes](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_commit_files", args);
    auto root = a.required<std::string>("root");
    auto repo = a.required<std::string>("repo");
    auto sha = a.required<std::string>("sha");
    if (!a.ok()) return std::unexpected(a.error());
    return in_repo(state, root, repo, [=](const fs::path& folder) {
      // `commit_detail_text` writes the JSON text itself, so a commit with thousands of files
      // needs no JSON tree for its file list.
      return json_of(read_commit_detail(folder, sha, probes.get()),
                     [](const CommitDetail& detail) { return written_answer(commit_detail_text(detail)); });
    });
  }));

  table.push_back(spawned("git_stash_files", [&state, probes](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_stash_files", args);
    auto root = a.required<std::string>("root");
    auto repo = a.required<std::string>("repo");
    auto index = a.required<uint32_t>("index");
    if (!a.ok()) return std::unexpected(a.error());
    return in_repo(state, root, repo, [=](const fs::path& folder) {
      return json_of(stash_changes(folder, index, probes.get()),
                     [](const auto& files) { return array_of(files, file_change_json); });
    });
  }));

  table.push_back(repo_read("git_stashes", state, probes, read_stashes, each(stash_json)));

  table.push_back(spawned("git_diff", [&state, probes](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_diff", args);
    auto root = a.required<std::string>("root");
    auto repo = a.required<std::string>("repo");
    // The spec is taken as plain JSON first and decoded by `read_diff_spec` below, so a malformed
    // one is reported as an invalid argument before the project check.
    auto spec_value = a.required<Json>("spec");
    if (!a.ok()) return std::unexpected(a.error());
    auto spec = read_diff_spec(spec_value);
    if (!spec) return std::unexpected(invalid_args_text("spec", "git_diff", spec.error()));
    return in_repo(state, root, repo, [spec = *spec, probes](const fs::path& folder) {
      return json_of(read_diff(folder, spec, probes.get()),
                     [](const DiffText& diff) { return written_answer(diff_text(diff)); });
    });
  }));

  table.push_back(repo_read("git_branches", state, probes, read_branches, each(branch_json)));

  table.push_back(spawned("git_op", [&state](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("git_op", args);
    auto root = a.required<std::string>("root");
    auto repo = a.required<std::string>("repo");
    auto op_value = a.required<Json>("op");
    if (!a.ok()) return std::unexpected(a.error());
    auto op = read_git_op(op_value);
    if (!op) return std::unexpected(invalid_args_text("op", "git_op", op.error()));
    // The decoded operation is copied into the task. Unlike the reads, it is given no probe cache.
    return in_repo(state, root, repo, [op = *op](const fs::path& folder) {
      return json_of(apply_git_op(folder, op), [](const std::string& text) { return OrderedJson(text); });
    });
  }));

  table.push_back(repo_read("git_remotes", state, probes, read_remote_list, each(remote_json)));

  table.push_back(repo_read("git_tags", state, probes, read_tags, each(tag_json)));

  return table;
}

}  // namespace q7
