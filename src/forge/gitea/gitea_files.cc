// The changed files of a Gitea or Forgejo pull request: the file listing, completed (or replaced, on servers
// without it) by the pull request's unified diff.
#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// Builds the list of changed files from two sources, the paged listing and the unified diff,
// either of which may be missing. gitea_files fetches both, and gitea_file_entries merges them:
// the listing decides which files appear, or the diff does when there is no listing. Each entry is
// then finished with its own diff section, or with a short text made from its counts if it has
// none. The sections are views into the diff text, which has to outlive them.
std::string listed_status(std::string_view status) {
  if (status == "added") return "added";
  if (status == "deleted" || status == "removed") return "deleted";
  if (status == "renamed") return "renamed";
  if (status == "copied") return "copied";
  // Words not matched above, the empty string among them, count as a plain modification.
  return "modified";
}

uint64_t count_of(const Json& file, const char* pointer) {
  const Json* value = json_find(file, pointer);
  if (value == nullptr || !value->is_number_integer()) return 0;
  // A negative number must be caught before the unsigned read: -3 would otherwise turn into
  // 18446744073709551613.
  if (!value->is_number_unsigned() && value->get<int64_t>() < 0) return 0;
  return value->get<uint64_t>();
}

PrFileEntry listed_file(const Json& file) {
  PrFileEntry entry{.path = json_str(file, "/filename"), .status = listed_status(json_str(file, "/status"))};
  // The former path is kept only for renames and copies; an empty one is treated as absent.
  if (entry.status == "renamed" || entry.status == "copied") {
    if (auto old = json_opt_str(file, "/previous_filename"); old && !old->empty()) entry.oldPath = old;
  }
  entry.additions = count_of(file, "/additions");
  entry.deletions = count_of(file, "/deletions");
  return entry;
}

}  // namespace

ForgeResult<std::string> gitea_pr_diff_text(ForgeState& state, const PrTarget& target) {
  auto url = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  auto answer = forge_send_checked(*state.http, *url + ".diff", target.auth, {{"accept", "text/plain"}});
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

std::vector<PrFileEntry> gitea_file_entries(const std::optional<std::vector<PrFileEntry>>& listed,
                                            const std::optional<std::string>& diff, std::string_view head_sha,
                                            const FileMarks& marks) {
  std::vector<PrFileEntry> files;
  // An empty but present listing still wins over the diff and gives no files; the diff is parsed
  // for entries only when the listing is absent.
  if (listed) {
    files = *listed;
  } else if (diff) {
    for (auto& stat : parse_diff_file_stats(*diff)) {
      files.push_back({.path = std::move(stat.path),
                       .oldPath = std::move(stat.oldPath),
                       .status = stat.status,
                       .additions = stat.additions,
                       .deletions = stat.deletions,
                       .binary = stat.binary});
    }
  }
  std::map<std::string, std::string_view, std::less<>> sections;
  if (diff) sections = split_diff_by_file(*diff);
  for (auto& file : files) {
    auto section = sections.find(file.path);
    if (section != sections.end()) {
      finish_file_entry(file, section->second, marks);
    } else {
      // Without a section the text is built from status, counts and head commit, for example
      // "modified:3:1:" followed by the sha. Including the head makes it differ after a new push
      // even when the counts are the same.
      finish_file_entry(file, fmt::format("{}:{}:{}:{}", file.status, file.additions, file.deletions, head_sha), marks);
    }
  }
  return files;
}

ForgeResult<std::vector<PrFileEntry>> gitea_files(ForgeState& state, const PrTarget& target, const FileMarks& marks) {
  auto url = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  std::string head;
  // A failed read is tolerated here and leaves the head empty, since it only feeds the substitute
  // text for files without a section.
  if (auto pull = forge_get_json_cached(*state.http, *url, target.auth)) head = json_str(*pull, "/head/sha");
  std::optional<std::vector<PrFileEntry>> listed;
  auto pages = forge_get_all_pages(*state.http, target.auth, *url + "/files?limit=50");
  size_t refused = 0;
  if (pages) {
    listed.emplace();
    for (const auto& file : pages->items) listed->push_back(listed_file(file));
    // Not found means the server has no listing, so the diff has to carry the result; other
    // listing errors end the call.
    refused = pages->refused;
  } else if (pages.error().kind != ForgeErrorKind::kNotFound) {
    return std::unexpected(pages.error());
  }
  auto diff = gitea_pr_diff_text(state, target);
  // One source is enough. Only when the listing is absent as well does the diff's error reach the
  // caller.
  if (!diff && !listed) return std::unexpected(diff.error());
  note_refused_elements(state, "files", target.account.host, target, refused, "file", "files");
  return gitea_file_entries(listed, diff ? std::optional(std::move(*diff)) : std::nullopt, head, marks);
}

}  // namespace q7::forge
