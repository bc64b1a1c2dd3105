#include "fs/unsaved_buffers.h"

#include "project/paths.h"

namespace q7 {

bool UnsavedBuffers::set(const std::string& window, uint64_t seq, std::vector<UnsavedFile> files) {
  MutexLock lock(mutex_);
  WindowList& list = windows_[window];
  if (list.seq > seq) return false;
  list.seq = seq;
  std::swap(list.files, files);
  return true;
}  // the old list (large texts perhaps) goes after the lock

bool UnsavedBuffers::edited(std::string_view window, const std::filesystem::path& root, std::string_view path,
                            std::string_view before, std::string after) {
  MutexLock lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  for (auto& file : it->second.files) {
    if (file.path != path || !paths_equal(file.root, root) || file.text != before) continue;
    std::swap(file.text, after);
    return true;
  }
  return false;
}  // the text before goes after the lock

void UnsavedBuffers::forget(std::string_view window) {
  WindowList old;
  MutexLock lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  old = std::move(it->second);
  windows_.erase(it);
}

std::map<std::string, std::vector<UnsavedHolder>, std::less<>> UnsavedBuffers::of_root(
    const std::filesystem::path& root, std::string_view except) const {
  std::map<std::string, std::vector<UnsavedHolder>, std::less<>> out;
  MutexLock lock(mutex_);
  for (const auto& [window, list] : windows_) {
    if (!except.empty() && window == except) continue;
    for (const auto& file : list.files) {
      if (paths_equal(file.root, root)) out[file.path].push_back(UnsavedHolder{window, file.root_text, file.text});
    }
  }
  return out;
}

}  // namespace q7
