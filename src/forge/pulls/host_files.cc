/*
 * Looks up one key's viewed-file marks on disk; an unresolved data folder or an unknown key gives
 * empty marks.
 */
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

}  // namespace q7::forge
