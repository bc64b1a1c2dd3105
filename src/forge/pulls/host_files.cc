#include "core/app_dirs.h"
#include "forge/core/diffs_internal.h"
#include "forge/pulls/host_files_internal.h"

namespace q7::forge {

FileMarks viewed_marks_for(std::string_view key) {
  auto data = app_data_dir();
  if (!data) return {};
  auto marks = load_viewed_marks(*data);
  auto it = marks.find(std::string(key));
  return it == marks.end() ? FileMarks{} : it->second;
}

void finish_file_entry(PrFileEntry& entry, std::string_view content, const FileMarks& marks) {
  entry.blobSha = diff_fingerprint(entry.path, content);
  auto mark = marks.find(entry.path);
  if (mark == marks.end()) {
    entry.viewed = "unviewed";
  } else {
    entry.viewed = mark->second == *entry.blobSha ? "viewed" : "changedSinceViewed";
  }
}

}  // namespace q7::forge
