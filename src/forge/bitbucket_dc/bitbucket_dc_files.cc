// Bitbucket Data Center changed-file lists, commit diffs and files at a commit.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// A copy counts as added because its source stays where it was. A type not named here, or an empty
// one, falls through to "modified". The result also decides whether bbdc_file_entry reads an old
// path, and it becomes part of the fingerprint.
std::string bbdc_file_status(std::string_view type) {
  if (type == "DELETE") return "deleted";
  if (type == "COPY" || type == "ADD") return "added";
  if (type == "MOVE") return "renamed";
  return "modified";
}

// The changes carry no line counts: they are counted in the pull request's diff, read without context lines.
// Each file's counts by its path; none when the diff could not be read.
std::optional<std::map<std::string, DiffFileStat, std::less<>>> bbdc_line_counts(ForgeState& state,
                                                                                 const PrTarget& target,
                                                                                 const std::string& pr) {
  auto answer = forge_send_checked(*state.http, pr + ".diff?contextLines=0", target.auth, {{"accept", "text/plain"}});
  if (!answer) return std::nullopt;
  std::map<std::string, DiffFileStat, std::less<>> out;
  // When the diff has two sections for one path, the later one replaces the earlier.
  for (auto& stat : parse_diff_file_stats(answer->body)) out.insert_or_assign(stat.path, std::move(stat));
  return out;
}

}  // namespace

PrFileEntry bbdc_file_entry(const Json& change, std::string_view head, const FileMarks& marks) {
  PrFileEntry entry;
  entry.status = bbdc_file_status(json_str(change, "/type"));
  entry.path = json_str(change, "/path/toString");
  if (entry.status == "renamed") entry.oldPath = json_str(change, "/srcPath/toString");
  // The status has to be set before this call because the fingerprint is built from it: a renamed
  // file at head abc1234 gives "renamed:abc1234". A new head or another status therefore gives
  // another fingerprint.
  finish_file_entry(entry, fmt::format("{}:{}", entry.status, head), marks);
  return entry;
}

ForgeResult<std::vector<PrFileEntry>> bbdc_files(ForgeState& state, const PrTarget& target, const FileMarks& marks) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  std::string head;
  // The head is used only in the fingerprints, so a failed read does not fail the list. It leaves
  // the head empty, and a fingerprint then reads "modified:".
  if (auto pull = forge_get_json_cached(*state.http, *pr, target.auth)) head = json_str(*pull, "/fromRef/latestCommit");
  auto changes = bbdc_get_all_pages(state, target.auth, *pr + "/changes?limit=500", kBitbucketFilePages);
  if (!changes) return std::unexpected(changes.error());
  std::vector<PrFileEntry> out;
  out.reserve(changes->items.size());
  for (const auto& change : changes->items) out.push_back(bbdc_file_entry(change, head, marks));
  // An empty change list needs no counts, which saves the request for the diff.
  auto counts = out.empty() ? std::nullopt : bbdc_line_counts(state, target, *pr);
  for (auto& entry : out) {
    const DiffFileStat* stat = nullptr;
    if (counts) {
      if (auto found = counts->find(entry.path); found != counts->end()) stat = &found->second;
    }
    // `counted` keeps "not known" apart from a true zero. It turns false when the diff could not
    // be read at all and also when it has no section under this entry's path; the file itself
    // stays in the list.
    if (!stat) {
      entry.counted = false;
      continue;
    }
    entry.additions = stat->additions;
    entry.deletions = stat->deletions;
    entry.binary = stat->binary;
  }
  note_refused_elements(state, "files", target.account.host, target, changes->refused, "file", "files");
  return out;
}

ForgeResult<HostDiff> bbdc_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  // The id goes into the address path below without escaping, so it must be checked before the
  // address is built.
  if (!is_commit_id(sha)) return std::unexpected(ForgeError::bad("invalid commit id"));
  auto repo = bbdc_repo_url(target.account.host, target.account.basePath, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer = forge_get_json(*state.http, fmt::format("{}/commits/{}/diff?contextLines=3", *repo, sha), target.auth);
  if (!answer) return std::unexpected(answer.error());
  return HostDiff{bbdc_diff_to_text(*answer), bbdc_diff_truncated(*answer)};
}

ForgeResult<LocalBlob> bbdc_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                         std::string_view path) {
  auto repo = bbdc_repo_url(target.account.host, target.account.basePath, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  // Here the commit is escaped into the query rather than checked as an id, while the path is
  // encoded segment by segment so that its slashes still separate folders.
  auto url = fmt::format("{}/raw/{}?at={}", *repo, encode_path_segments(path), encode_url_segment(sha));
  auto answer = forge_send_size_limited(*state.http, url, target.auth, {}, kBlobTextCap);
  if (!answer) {
    // A declared length over the limit is answered without the text, sized at the limit.
    const ForgeError& error = answer.error();
    // The kind alone does not single out the size limit, as bbdc_commit_diff uses the same kind
    // for a malformed id. The words "too large" therefore matter: if the sender's message changes,
    // large files turn into plain errors here.
    if (error.kind == ForgeErrorKind::kBad && error.message.find("too large") != std::string::npos) {
      return LocalBlob{.size = kBlobTextCap};
    }
    return std::unexpected(error);
  }
  // The status is checked before decoding, since the body of a refused request would otherwise be
  // shown as the file's text.
  auto checked = forge_check_status_redacted(std::move(*answer), target.auth);
  if (!checked) return std::unexpected(checked.error());
  return decode_file_blob(checked->capped_body.value_or(checked->body));
}

}  // namespace q7::forge
