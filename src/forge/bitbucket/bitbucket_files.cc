// Bitbucket Cloud changed-file lists, commit diffs, pull-request file diffs and files at a commit.
#include <fmt/format.h>

#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Turns the host's diffstat into changed-file entries and fetches diffs and file contents.
// bitbucket_files reads the pull request's head hash first, because bitbucket_file_entry puts it
// into the text that finish_file_entry gets along with the caller's marks. Statuses are narrowed
// to deleted, renamed, added and modified, the last standing for whatever else the host sends. The
// diff and content calls each build an address, ask for text or bytes through the accept header
// and pass an error straight back.
std::string bitbucket_file_status(std::string_view status) {
  if (status == "removed") return "deleted";
  if (status == "renamed" || status == "added") return std::string(status);
  return "modified";
}

}  // namespace

PrFileEntry bitbucket_file_entry(const Json& stat, std::string_view head, const FileMarks& marks) {
  PrFileEntry entry;
  entry.status = bitbucket_file_status(json_str(stat, "/status"));
  auto new_path = json_opt_str(stat, "/new/path");
  // A deleted file is listed under its old path even if a new one is present; the old path also
  // serves when the host gives no new one.
  entry.path = new_path && entry.status != "deleted" ? *new_path : json_str(stat, "/old/path");
  if (entry.status == "renamed") entry.oldPath = json_str(stat, "/old/path");
  entry.additions = json_u64_at(stat, "/lines_added").value_or(0);
  entry.deletions = json_u64_at(stat, "/lines_removed").value_or(0);
  // Gives text such as modified:3:1:abc. With the head in it, the text changes after a push even
  // where status and counts stay the same.
  finish_file_entry(entry, fmt::format("{}:{}:{}:{}", entry.status, entry.additions, entry.deletions, head), marks);
  return entry;
}

ForgeResult<std::vector<PrFileEntry>> bitbucket_files(ForgeState& state, const PrTarget& target,
                                                      const FileMarks& marks) {
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  std::string head;
  // A failed read is not an error here: the files are still listed, with nothing after the last
  // colon of that text.
  if (auto pull = forge_get_json_cached(*state.http, *pr, target.auth)) head = json_str(*pull, "/source/commit/hash");
  auto stats = forge_get_all_values(*state.http, target.auth, *pr + "/diffstat?pagelen=100", kBitbucketFilePages);
  if (!stats) return std::unexpected(stats.error());
  std::vector<PrFileEntry> out;
  out.reserve(stats->items.size());
  for (const auto& stat : stats->items) out.push_back(bitbucket_file_entry(stat, head, marks));
  // Refused elements have no entry in the result, so their count is reported separately.
  note_refused_elements(state, "files", target.account.host, target, stats->refused, "file", "files");
  return out;
}

ForgeResult<HostDiff> bitbucket_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  auto repo = bitbucket_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer = forge_send_checked(*state.http, fmt::format("{}/diff/{}", *repo, encode_url_segment(sha)), target.auth,
                                   {{"accept", "text/plain"}});
  if (!answer) return std::unexpected(answer.error());
  return HostDiff{std::move(answer->body), false};
}

ForgeResult<HostDiff> bitbucket_file_diff(ForgeState& state, const PrTarget& target,
                                          const std::optional<std::string>& path) {
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto answer = forge_send_checked(*state.http, *pr + "/diff", target.auth, {{"accept", "text/plain"}});
  if (!answer) return std::unexpected(answer.error());
  // The address names no file, so each call downloads the diff of the whole pull request and cuts
  // the wanted part out here.
  return HostDiff{extract_file_diff(answer->body, path), false};
}

ForgeResult<LocalBlob> bitbucket_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                              std::string_view path) {
  auto repo = bitbucket_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  // The path is encoded segment by segment so that its slashes go on separating directories, while
  // the sha has to stay a single segment.
  auto url = fmt::format("{}/src/{}/{}", *repo, encode_url_segment(sha), encode_path_segments(path));
  auto answer = forge_send_checked(*state.http, url, target.auth, {{"accept", "application/octet-stream"}});
  if (!answer) return std::unexpected(answer.error());
  return decode_file_blob(answer->body);
}

}  // namespace q7::forge
