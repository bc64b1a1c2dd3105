/*
 * Keeps two maps under one mutex: the list each window last sent, and the texts kept back when a
 * window's page ended. A list enters through `set`, `hold` moves it to the held map, `held` copies
 * it out for the next page, and `release` drops it. `names`, `windows` and `of_root` read both
 * maps, so a file present in both needs care there, while `edited` changes only the listed text.
 * Large texts are moved or swapped into locals declared above the lock, so that they are freed
 * after it is released.
 */
#include "fs/unsaved_buffers.h"

#include <algorithm>

#include "project/paths.h"

namespace q7 {

namespace {

bool same_file(const UnsavedFile& a, const UnsavedFile& b) { return a.path == b.path && paths_equal(a.root, b.root); }

}  // namespace

UnsavedTaken UnsavedBuffers::set(const std::string& window, uint64_t seq, std::vector<UnsavedFile> files) {
  UnsavedTaken out;
  // Must stay declared above the lock: locals are destroyed in reverse order, so the old list
  // swapped in at the end is freed with the mutex already open.
  std::vector<UnsavedFile> kept;
  kept.reserve(files.size());
  MutexLock lock(mutex_);
  WindowList& list = windows_[window];
  // A new entry starts at 0, so a window's first list passes whatever its number. An equal number
  // is taken again; only a lower one is refused.
  if (list.seq > seq) return out;
  out.taken = true;
  list.seq = seq;
  for (size_t i = 0; i < files.size(); ++i) {
    UnsavedFile& file = files[i];
    if (file.same) {
      // The text is the one already here: moved over, never copied.
      auto found = std::ranges::find_if(list.files, [&](const UnsavedFile& old) {
        return !old.same && old.version != 0 && old.version == file.version && same_file(old, file);
      });
      if (found == list.files.end()) {
        // The position refers to the incoming list, not to `kept`: if the second of three files
        // has no match, `missing` is {1} and the first and third are stored.
        out.missing.push_back(i);
        continue;
      }
      file.text = std::move(found->text);
      file.same = false;
    }
    kept.push_back(std::move(file));
  }
  std::swap(list.files, kept);
  return out;
}  // the old list (large texts perhaps) goes after the lock

bool UnsavedBuffers::edited(std::string_view window, const std::filesystem::path& root, std::string_view path,
                            std::string_view before, std::string after) {
  MutexLock lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  for (auto& file : it->second.files) {
    if (file.path != path || !paths_equal(file.root, root) || file.text != before) continue;
    std::swap(file.text, after);
    // Version 0 never matches in `set`: if this text was version 7, a later `same` at version 7 is
    // reported missing instead of picking up the replaced text.
    file.version = 0;  // the window's text of that version is not this one
    return true;
  }
  return false;
}  // the text before goes after the lock

void UnsavedBuffers::forget(std::string_view window) {
  WindowList old;
  std::vector<UnsavedFile> old_held;
  MutexLock lock(mutex_);
  if (auto it = held_.find(window); it != held_.end()) {
    old_held = std::move(it->second);
    held_.erase(it);
  }
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  old = std::move(it->second);
  // The list number goes too, so a later list under this label is taken whatever its number.
  windows_.erase(it);
}

void UnsavedBuffers::hold(const std::string& window) {
  MutexLock lock(mutex_);
  // Creates the entry even when the window has no list, so `held` then answers an empty vector
  // rather than none.
  auto& held = held_[window];
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // The page's own list is newer than what an earlier page left.
  for (auto& file : it->second.files) {
    std::erase_if(held, [&](const UnsavedFile& old) { return same_file(old, file); });
    held.push_back(std::move(file));
  }
  // Dropping the entry also resets the number: after list 42, the next page's list 1 is taken.
  windows_.erase(it);
}

std::optional<std::vector<UnsavedFile>> UnsavedBuffers::held(std::string_view window) const {
  MutexLock lock(mutex_);
  auto it = held_.find(window);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

void UnsavedBuffers::release(std::string_view window) {
  std::vector<UnsavedFile> old;
  MutexLock lock(mutex_);
  auto it = held_.find(window);
  if (it == held_.end()) return;
  old = std::move(it->second);
  held_.erase(it);
}

std::vector<std::string> UnsavedBuffers::names(std::string_view window) const {
  std::vector<std::string> out;
  auto add = [&](const std::vector<UnsavedFile>& files) {
    for (const auto& file : files) {
      std::string root = file.root_text;
      while (root.size() > 1 && root.ends_with('/')) root.pop_back();
      out.push_back(root.empty() ? file.path : root + "/" + file.path);  // an untitled text goes by its name
    }
  };
  {
    MutexLock lock(mutex_);
    if (auto it = held_.find(window); it != held_.end()) add(it->second);
    if (auto it = windows_.find(window); it != windows_.end()) add(it->second.files);
  }
  // `unique` only drops neighbours, so the sort must come first; both run on copies, outside the
  // lock.
  std::ranges::sort(out);
  auto repeats = std::ranges::unique(out);
  out.erase(repeats.begin(), repeats.end());
  return out;
}

std::vector<std::string> UnsavedBuffers::windows() const {
  std::vector<std::string> out;
  MutexLock lock(mutex_);
  for (const auto& [window, list] : windows_) {
    // An emptied list stays in the map to keep its number, so it has to be skipped here.
    if (!list.files.empty()) out.push_back(window);
  }
  for (const auto& [window, files] : held_) {
    if (!files.empty() && std::ranges::find(out, window) == out.end()) out.push_back(window);
  }
  return out;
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
  // A text held for a page that has not taken it back yet is still the window's unsaved text, unless the page
  // lists the file again itself.
  for (const auto& [window, files] : held_) {
    if (!except.empty() && window == except) continue;
    auto listed = windows_.find(window);
    for (const auto& file : files) {
      if (!paths_equal(file.root, root)) continue;
      // Where a file is both listed and held, only the listed text is reported, so a window does
      // not appear twice for it.
      if (listed != windows_.end() &&
          std::ranges::any_of(listed->second.files, [&](const UnsavedFile& f) { return same_file(f, file); }))
        continue;
      out[file.path].push_back(UnsavedHolder{window, file.root_text, file.text});
    }
  }
  return out;
}

}  // namespace q7
