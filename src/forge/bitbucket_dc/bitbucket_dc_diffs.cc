// Bitbucket Data Center diffs: the file or whole-pull-request diff read from the host.
#include <fmt/format.h>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

// The comparison is with the path after the move, so asking for the old name finds nothing. The
// result points into `changes` and lives no longer than that object.
const Json* bbdc_find_move_change(const Json& changes, std::string_view path) {
  if (!changes.is_array()) return nullptr;
  for (const auto& change : changes) {
    if (json_opt_str(change, "/path/toString") == path && json_opt_str(change, "/type") == "MOVE") return &change;
  }
  return nullptr;
}

ForgeResult<BbdcFileDiff> bbdc_pr_file_diff(ForgeState& state, const PrTarget& target,
                                            const std::optional<std::string>& path) {
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  if (!path) {
    auto answer =
        forge_send_checked(*state.http, *pr + ".diff?contextLines=3", target.auth, {{"accept", "text/plain"}});
    if (!answer) return std::unexpected(answer.error());
    return BbdcFileDiff{.text = std::move(answer->body)};
  }
  std::string url = *pr + "/diff/" + encode_path_segments(*path) + "?contextLines=3";
  // The change list is read only to learn an old path. For a file moved from a.txt to b.txt the
  // address gains "&srcPath=a.txt", so the host compares the two names instead of taking b.txt for
  // a new file. A file that was not moved keeps the plain address.
  auto changes = forge_get_json_cached(*state.http, *pr + "/changes?limit=500", target.auth);
  if (!changes) return std::unexpected(changes.error());
  if (const Json* values = json_find(*changes, "/values")) {
    if (const Json* moved = bbdc_find_move_change(*values, *path)) {
      if (auto old_path = json_opt_str(*moved, "/srcPath/toString")) url += "&srcPath=" + encode_url_segment(*old_path);
    }
  }
  auto answer = forge_get_json(*state.http, url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  std::string text = bbdc_diff_to_text(*answer);
  BbdcFileDiff out{.truncated = bbdc_diff_truncated(*answer)};
  // An empty section leaves `text` unset, so a caller can tell "no section for this file" from a
  // text. `truncated` still speaks for the whole answer.
  if (std::string section = extract_file_diff(text, path); !section.empty()) out.text = std::move(section);
  return out;
}

}  // namespace q7::forge
