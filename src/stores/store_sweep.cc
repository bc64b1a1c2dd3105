#include "stores/store_sweep.h"

#include "core/app_dirs.h"
#include "core/headless.h"
#include "util/files.h"

namespace q7 {

std::vector<std::filesystem::path> store_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto config = app_config_dir()) folders.push_back(*config);
  if (auto data = app_data_dir()) {
    folders.push_back(*data);
    for (const char* sub : {"store", "control", "control/undo"}) folders.push_back(*data / sub);
  }
  if (auto home = headless_home()) folders.push_back(*home);
  return folders;
}

size_t sweep_store_folders() {
  size_t removed = 0;
  for (const auto& folder : store_folders()) removed += sweep_stale_temp_files(folder);
  return removed;
}

}  // namespace q7
