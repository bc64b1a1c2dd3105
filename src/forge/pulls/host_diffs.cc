#include <fmt/format.h>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "forge/pulls/host_ops.h"

namespace q7::forge {
namespace {

constexpr uint64_t kCommitFileCap = 300;

enum class FileChange { kModified, kAdded, kDeleted, kRenamed };

std::optional<std::string_view> optional_text_at(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::string_view text_at(const Json& entry, const char* key) { return optional_text_at(entry, key).value_or(""); }

bool flag_at(const Json& entry, const char* key) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// The header lines every entry starts with: "diff --git", then the mode or rename lines of its change.
void append_header(std::string& out, std::string_view old_path, std::string_view new_path, FileChange change,
                   std::string_view added_mode, std::string_view deleted_mode) {
  fmt::format_to(std::back_inserter(out), "diff --git a/{} b/{}\n", old_path, new_path);
  switch (change) {
    case FileChange::kAdded:
      fmt::format_to(std::back_inserter(out), "new file mode {}\n", added_mode);
      break;
    case FileChange::kDeleted:
      fmt::format_to(std::back_inserter(out), "deleted file mode {}\n", deleted_mode);
      break;
    case FileChange::kRenamed:
      fmt::format_to(std::back_inserter(out), "rename from {}\nrename to {}\n", old_path, new_path);
      break;
    case FileChange::kModified:
      break;
  }
}

void append_binary(std::string& out, std::string_view old_path, std::string_view new_path) {
  fmt::format_to(std::back_inserter(out), "Binary files a/{} and b/{} differ\n", old_path, new_path);
}

void append_hunks(std::string& out, std::string_view old_path, std::string_view new_path, FileChange change,
                  std::string_view hunks) {
  if (change == FileChange::kAdded) {
    out += "--- /dev/null\n";
  } else {
    fmt::format_to(std::back_inserter(out), "--- a/{}\n", old_path);
  }
  if (change == FileChange::kDeleted) {
    out += "+++ /dev/null\n";
  } else {
    fmt::format_to(std::back_inserter(out), "+++ b/{}\n", new_path);
  }
  out += hunks;
  if (hunks.empty() || hunks.back() != '\n') out += '\n';
}

FileChange github_change(std::string_view status) {
  if (status == "added") return FileChange::kAdded;
  if (status == "removed") return FileChange::kDeleted;
  if (status == "renamed") return FileChange::kRenamed;
  return FileChange::kModified;
}

// A rename whose content did not change: "changes" missing, zero or not a count.
bool pure_rename(const Json& entry) {
  auto it = entry.find("changes");
  if (it == entry.end() || !it->is_number_integer()) return true;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return true;
  return it->get<uint64_t>() == 0;
}

FileChange gitlab_change(const Json& entry) {
  if (flag_at(entry, "new_file")) return FileChange::kAdded;
  if (flag_at(entry, "deleted_file")) return FileChange::kDeleted;
  if (flag_at(entry, "renamed_file")) return FileChange::kRenamed;
  return FileChange::kModified;
}

std::string_view gitlab_mode(const Json& entry, const char* key) {
  if (!entry.is_object()) return "100644";
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "100644";
  return it->get_ref<const std::string&>();
}

}  // namespace

ForgeResult<HostDiff> github_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  auto repo = github_repo_url(target.key.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer =
      forge_get_json_cached(*state.http, fmt::format("{}/commits/{}", *repo, encode_url_segment(sha)), target.auth);
  if (!answer) return std::unexpected(answer.error());
  const Json* files = answer->is_object() ? json_find(*answer, "/files") : nullptr;
  if (files == nullptr || !files->is_array()) return HostDiff{};
  const auto& entries = files->get_ref<const Json::array_t&>();
  return HostDiff{github_files_to_diff_text(entries, std::nullopt), entries.size() >= kCommitFileCap};
}

ForgeResult<HostDiff> github_file_diff(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& path) {
  auto pull = github_pull_request_url(target.key.host, target.key.project, target.key.number);
  if (!pull) return std::unexpected(pull.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *pull + "/files?per_page=100");
  if (!pages) return std::unexpected(pages.error());
  std::string text = github_files_to_diff_text(pages->items, path);
  // Cut at the page limit, the diff lacks files, unless the one asked for was among those read.
  bool truncated = pages->truncated && (!path || text.empty());
  return HostDiff{std::move(text), truncated};
}

std::string github_files_to_diff_text(std::span<const Json> entries, const std::optional<std::string>& path) {
  std::string out;
  for (const Json& entry : entries) {
    std::string_view new_path = text_at(entry, "filename");
    if (path && *path != new_path) continue;
    std::string_view old_path = optional_text_at(entry, "previous_filename").value_or(new_path);
    FileChange change = github_change(text_at(entry, "status"));
    append_header(out, old_path, new_path, change, "100644", "100644");
    auto patch = optional_text_at(entry, "patch");
    if (!patch) {
      if (!(change == FileChange::kRenamed && pure_rename(entry))) append_binary(out, old_path, new_path);
      continue;
    }
    append_hunks(out, old_path, new_path, change, *patch);
  }
  return out;
}

std::string gitlab_diffs_to_diff_text(std::span<const Json> entries, const std::optional<std::string>& path) {
  std::string out;
  for (const Json& entry : entries) {
    std::string_view new_path = text_at(entry, "new_path");
    if (path && *path != new_path) continue;
    std::string_view old_path = text_at(entry, "old_path");
    FileChange change = gitlab_change(entry);
    append_header(out, old_path, new_path, change, gitlab_mode(entry, "b_mode"), gitlab_mode(entry, "a_mode"));
    std::string_view hunks = text_at(entry, "diff");
    if (hunks.empty()) continue;
    if (hunks.size() > 11 && hunks.starts_with("Binary files")) {
      append_binary(out, old_path, new_path);
      continue;
    }
    append_hunks(out, old_path, new_path, change, hunks);
  }
  return out;
}

ForgeResult<HostDiff> load_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  return run_host_op(&HostOps::commit_diff, "commit diffs", state, target, sha);
}

ForgeResult<HostDiff> load_host_file_diff(ForgeState& state, const PrTarget& target,
                                          const std::optional<std::string>& path) {
  return run_host_op(&HostOps::file_diff, "file diffs", state, target, path);
}

ForgeResult<LocalBlob> load_host_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                              std::string_view path) {
  return run_host_op(&HostOps::file_content, "file contents", state, target, sha, path);
}

}  // namespace q7::forge
