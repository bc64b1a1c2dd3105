/*
 * Answers listing requests in two ways: the whole project tree as JSON text, or one folder's
 * children as entries. For the tree, worker threads share a queue of folders; each folder is read,
 * matched against the ignore rules and sorted by itself, and the folders it yields go back on the
 * queue. Once the workers are joined, a single pass picks entries in tree order up to the result
 * cap, as runs that point into the recorded folders, and the JSON is written from those runs. File
 * sizes are read in the walk or after the pick, depending on the caps. The one-folder path needs
 * no threads, and shares the kind table, the batched size reader and the entry writer with the
 * tree.
 */
#include "fs/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fs/folder_children.h"
#include "fs/fs_internal.h"
#include "fs/ignore_rules.h"
#include "fs/size_reader.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/error.h"
#include "util/json_chars.h"
#include "util/mutex.h"
#include "util/runtime.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// The one-folder listing drops these names outright. The tree walk asks this to decide whether an
// entry it does not keep is still shown as ignored or left out.
bool never_listed(std::string_view name) { return name == ".DS_Store" || name == ".git" || is_temp_file_name(name); }

std::string join_relative(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append("/").append(name);
  return out;
}

ListingEntry make_listing_entry(std::string path, std::string name, bool is_dir, uint64_t size, bool ignored,
                                bool lazy) {
  // The kind is worked out before `name` is moved into the entry. Braced initializers run left to
  // right, so asking for it inside the braces would read a moved-from string.
  std::string kind = listing_kind(name, is_dir);
  return ListingEntry{std::move(path), std::move(name), is_dir, std::move(kind), is_dir ? 0 : size, ignored, lazy};
}

// The sizes of the entries that `needs_size` picks out of `entries`, in one batch; `name` gives an entry's name.
template <class Entry, class NeedsSize, class NameOf, class Store>
void read_entry_sizes(FileSizeReader& reader, int dir_fd, std::span<Entry> entries, NeedsSize needs_size, NameOf name,
                      Store store) {
  std::vector<const char*> names;
  std::vector<Entry*> targets;
  for (auto& entry : entries) {
    if (!needs_size(entry)) continue;
    // `name` must return a reference to the string inside the entry. A returned copy would die at
    // the end of this statement and leave a dangling pointer, which is why both callers spell out
    // the lambda's return type. The entries must also stay in place until the sizes are stored.
    names.push_back(name(entry).c_str());
    targets.push_back(&entry);
  }
  // Slot i belongs to names[i] and targets[i]. The slots start at zero, so one the reader does not
  // write is stored as size 0.
  std::vector<uint64_t> sizes(names.size());
  reader.read(dir_fd, names, sizes);
  for (size_t i = 0; i < targets.size(); ++i) store(*targets[i], sizes[i]);
}

enum class EntryKind : uint8_t { kDir, kCode, kImage, kMarkdown, kHtml, kCanvas, kOther };

std::string_view entry_kind_text(EntryKind kind) {
  // Indexed by the enum's value, so the order here must match EntryKind. The texts go into the
  // JSON unescaped and must stay free of quotes and backslashes.
  static constexpr std::string_view kTexts[] = {"dir", "code", "image", "markdown", "html", "canvas", "other"};
  return kTexts[static_cast<size_t>(kind)];
}

// `lower` must already be lower case, as it is compared as it stands. Just A to Z are folded in
// `text`; bytes outside ASCII have to match exactly.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The kind of a file by its name, without a lower-case copy of the name.
EntryKind entry_kind_of(std::string_view name, bool is_dir) {
  if (is_dir) return EntryKind::kDir;
  if (equals_ascii_lower(name, "makefile") || equals_ascii_lower(name, "dockerfile")) return EntryKind::kCode;
  // The last dot decides: "a.d.ts" gives "ts" and is code, ".env" gives "env" and is code too,
  // while "a.tar.gz" gives "gz" and falls through to other. A name ending in a dot has an empty
  // extension, which matches no list.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return EntryKind::kOther;
  std::string_view ext = name.substr(dot + 1);
  static constexpr std::string_view kCode[] = {
      "c",    "h",    "ts",    "js",    "go",    "rs",     "py",      "rb",       "kt",        "cs",   "sh",
      "tsx",  "jsx",  "mjs",   "cjs",   "yml",   "cpp",    "hpp",     "php",      "zsh",       "sql",  "css",
      "vue",  "xml",  "ini",   "env",   "txt",   "json",   "yaml",    "toml",     "java",      "bash", "scss",
      "less", "lock", "jsonc", "swift", "proto", "svelte", "graphql", "makefile", "dockerfile"};
  static constexpr std::string_view kImage[] = {"png", "jpg", "gif", "svg", "bmp", "ico", "jpeg", "webp", "avif"};
  static constexpr std::string_view kMarkdown[] = {"md", "mdx", "markdown"};
  static constexpr std::string_view kHtml[] = {"htm", "html"};
  auto in = [&](auto& list) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](std::string_view known) { return equals_ascii_lower(ext, known); });
  };
  if (in(kCode)) return EntryKind::kCode;
  if (in(kImage)) return EntryKind::kImage;
  if (in(kMarkdown)) return EntryKind::kMarkdown;
  if (in(kHtml)) return EntryKind::kHtml;
  if (equals_ascii_lower(ext, "canvas")) return EntryKind::kCanvas;
  return EntryKind::kOther;
}

// One recorded child of a folder of the walk; its path is the folder's followed by the name.
struct WalkedChild {
  std::string name;
  uint64_t size = 0;
  EntryKind kind = EntryKind::kOther;
  bool is_dir = false;
  bool ignored = false;
  // Set on a folder that is listed without its contents, because it is ignored or sits at the
  // depth limit. choose_answer does not look for children of such a folder.
  bool lazy = false;
  bool size_read = false;  // folders count as read (their size is 0)
};

// Reads the sizes of the children whose size is not read yet.
void read_walked_sizes(FileSizeReader& reader, int dir_fd, std::span<WalkedChild> children) {
  read_entry_sizes(
      reader, dir_fd, children, [](const WalkedChild& c) { return !c.size_read; },
      [](const WalkedChild& c) -> const std::string& { return c.name; },
      [](WalkedChild& c, uint64_t size) {
        c.size = size;
        c.size_read = true;
      });
}

// Sorts the children of one folder: folders first, then by lower case name, then by exact bytes. Within one
// folder this is the whole of tree order, so the walk's folders never need sorting against each other.
void sort_siblings(std::vector<WalkedChild>& children) {
  // Holds the lower case name so that it is made once per child and not at each comparison.
  // `child` points into `children`, which must not change until the sort is done.
  struct Keyed {
    bool is_file;
    std::string lower;
    WalkedChild* child;
  };
  std::vector<Keyed> keys;
  keys.reserve(children.size());
  for (auto& child : children) keys.push_back(Keyed{!child.is_dir, lower_case_text(child.name), &child});
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    // When the two differ, the folder goes first: a folder "src" comes before a file "a.txt".
    // Names equal in lower case fall to the bytes, so "Makefile" precedes "makefile".
    if (a.is_file != b.is_file) return b.is_file;
    if (int order = a.lower.compare(b.lower); order != 0) return order < 0;
    return a.child->name < b.child->name;
  });
  std::vector<WalkedChild> sorted;
  sorted.reserve(children.size());
  // Moving has to wait until here, because the comparison reads names through the `child`
  // pointers.
  for (auto& key : keys) sorted.push_back(std::move(*key.child));
  children = std::move(sorted);
}

// A folder waiting to be read. `relative` is empty and `depth` is 0 for the root, so the root's
// children are at depth 1.
struct FolderWork {
  std::string relative;
  int depth;
  std::shared_ptr<const MatcherChain> chain;  // the ancestors' matchers
};

// One folder's recorded children in sibling order (folders first).
struct FolderEntries {
  std::string relative;
  std::vector<WalkedChild> children;
};

// A run of one folder's children that follow each other in the answer: children [begin, end).
struct AnswerPiece {
  FolderEntries* folder;
  size_t begin;
  size_t end;
};

// The walk's result: the folders it read, and the answer as runs of their children in tree order.
struct WalkResult {
  // The pieces point at elements of this vector, so it must not grow or be reordered once they are
  // chosen. Moving the whole result is fine, as a moved vector hands over its buffer; a copy's
  // pieces would still point into the source.
  std::vector<FolderEntries> folders;
  std::vector<AnswerPiece> pieces;
  bool truncated = false;
};

// One walk of a project. An object serves a single run(), since the visited count and the stop and
// truncated flags are never set back. Workers share the queue, the busy count and the finished
// folders under the mutex, and the caps through atomics.
class TreeWalk {
 public:
  TreeWalk(std::filesystem::path root, const ListingLimits& limits) : root_(std::move(root)), limits_(limits) {
    if (auto global = global_excludes_file()) {
      struct stat st;
      if (::stat(global->c_str(), &st) == 0 && S_ISREG(st.st_mode)) global_.add_file(*global);
    }
    // When every visited entry can be answered, sizes are read as the walk meets the files, in the folder it
    // holds open; otherwise only the answered files are looked at, once the answer is chosen.
    sizes_in_walk_ = limits_.result_cap >= limits_.walk_cap;
  }

  WalkResult run() {
    WalkResult result;
    auto root_fd = open_root_dir(root_);
    // A root that cannot be opened gives an empty listing that is not marked truncated.
    if (!root_fd) return result;
    root_fd_ = std::move(*root_fd);
    {
      MutexLock lock(mutex_);
      // The root must be queued before the first worker starts: an empty queue with nobody busy is
      // the workers' signal to end.
      queue_.push_back(FolderWork{"", 0, nullptr});
    }
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < limits_.threads; ++i) workers.emplace_back([this] { work(); });
    for (auto& w : workers) w.join();
    {
      MutexLock lock(mutex_);
      result.folders = std::move(folders_);
    }
    // choose_answer has to stand on the left of the `||`. It fills the pieces as well as
    // reporting, and would be skipped if the truncated flag were tested first and found set.
    result.truncated = choose_answer(result.folders, result.pieces) || truncated_.load();
    if (!sizes_in_walk_) fill_sizes(result.pieces);
    return result;
  }

 private:
  void work() {
    std::vector<FolderEntries> local;
    std::string path_buffer;
    FileSizeReader sizes;
    while (true) {
      FolderWork item;
      {
        MutexLock lock(mutex_);
        // An empty queue alone does not end the walk, since a busy worker may still add folders. A
        // worker leaves when the queue is empty and nobody is busy.
        lock.wait(cv_, [&]() Q7_REQUIRES(mutex_) { return !queue_.empty() || busy_ == 0; });
        if (queue_.empty()) break;
        item = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock as the pop, so the others never see an empty queue and no
        // busy worker while this folder is still being read.
        ++busy_;
      }
      std::vector<FolderWork> found;
      FolderEntries folder{item.relative, {}};
      visit_folder(item, folder.children, found, path_buffer, sizes);
      // A folder with nothing to show is not recorded; choose_answer then finds no entry for its
      // path and goes on with the next sibling.
      if (!folder.children.empty()) {
        sort_siblings(folder.children);
        local.push_back(std::move(folder));
      }
      {
        MutexLock lock(mutex_);
        // After a stop the new folders are dropped. Those already queued are still popped, but
        // visit_folder returns at once for them, so the queue drains quickly.
        if (!stop_) {
          for (auto& f : found) queue_.push_back(std::move(f));
        }
        // Lowered after the found folders are queued and under the same lock; otherwise a waiting
        // worker could take the walk for finished while work was about to arrive.
        --busy_;
      }
      // Wakes everyone: several folders may have been added, or this was the last busy worker and
      // all the waiting ones must leave.
      cv_.notify_all();
    }
    MutexLock lock(mutex_);
    // Each worker gathers its folders locally and hands them over once, so the lock is not taken
    // for every result. Their order here does not matter, as choose_answer looks them up by path.
    folders_.insert(folders_.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
    cv_.notify_all();
  }

  // Chooses the answer in tree order, each folder followed by its contents, up to the result cap; answers
  // whether entries were left out.
  bool choose_answer(std::vector<FolderEntries>& folders, std::vector<AnswerPiece>& pieces) const {
    // The keys are views of the folders' own `relative` strings, so `folders` must stay unchanged
    // while the map is in use.
    std::unordered_map<std::string_view, FolderEntries*> by_folder;
    size_t total = 0;
    for (auto& folder : folders) {
      by_folder.emplace(folder.relative, &folder);
      total += folder.children.size();
    }
    struct Frame {
      FolderEntries* folder;
      size_t next;
    };
    std::vector<Frame> stack;
    std::string child_path;
    auto enter = [&](std::string_view relative) {
      auto found = by_folder.find(relative);
      if (found != by_folder.end()) stack.push_back(Frame{found->second, 0});
    };
    size_t answered = 0;
    enter("");
    // A depth-first pass with its own stack. If the root holds a folder "a" with two files, and
    // then "b.txt", the pieces are root [0, 1), a [0, 2), root [1, 2).
    while (!stack.empty() && answered < limits_.result_cap) {
      Frame& frame = stack.back();
      if (frame.next == frame.folder->children.size()) {
        stack.pop_back();
        continue;
      }
      // Copied out of the frame because enter() may push onto the stack, which can move the frames
      // and leave `frame` dangling.
      FolderEntries* folder = frame.folder;
      const size_t index = frame.next++;
      // Extends the last run when this child directly follows it, so a subfolder without recorded
      // contents does not split its parent's run.
      if (!pieces.empty() && pieces.back().folder == folder && pieces.back().end == index) {
        ++pieces.back().end;
      } else {
        pieces.push_back(AnswerPiece{folder, index, index + 1});
      }
      ++answered;
      const WalkedChild& child = folder->children[index];
      if (child.is_dir && !child.ignored && !child.lazy) {
        child_path.assign(folder->relative);
        if (!child_path.empty()) child_path += '/';
        child_path += child.name;
        enter(child_path);
      }
    }
    // Every recorded folder can be reached from the root through its parents, so a shortfall here
    // means the result cap cut the answer.
    return total > answered;
  }

  // Sizes of the answered files, read folder by folder on the walk's threads.
  void fill_sizes(const std::vector<AnswerPiece>& pieces) {
    // Files sort after folders, so all of a folder's answered files lie in one piece. Each folder
    // is therefore here at most once, and workers write to separate children without a lock.
    std::vector<const AnswerPiece*> with_files;
    for (const auto& piece : pieces) {
      for (size_t i = piece.begin; i < piece.end; ++i) {
        if (!piece.folder->children[i].size_read) {
          with_files.push_back(&piece);
          break;
        }
      }
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
      FileSizeReader sizes;
      // The shared counter hands each piece to exactly one worker, so a slow folder does not hold
      // up the others.
      for (size_t i = next++; i < with_files.size(); i = next++) {
        const AnswerPiece& piece = *with_files[i];
        auto opened = open_relative_beneath(root_fd_.get(), piece.folder->relative, O_RDONLY | O_DIRECTORY);
        // A folder that can no longer be opened keeps its files in the answer with size 0.
        if (!opened) continue;
        read_walked_sizes(sizes, opened->get(),
                          std::span(piece.folder->children).subspan(piece.begin, piece.end - piece.begin));
      }
    };
    // One thread for each 64 pieces begun, up to the limit: 10 pieces give 1, 200 give 200 / 64 +
    // 1 = 4. The calling thread is one of them, so the loop below starts at 1.
    const size_t count = std::min<size_t>(limits_.threads, with_files.size() / 64 + 1);
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) workers.emplace_back(worker);
    worker();
    for (auto& w : workers) w.join();
  }

  void visit_folder(const FolderWork& item, std::vector<WalkedChild>& out, std::vector<FolderWork>& found,
                    std::string& path, FileSizeReader& sizes) {
    if (stop_) return;  // the cap was reached: folders not yet read stay unread
    // Opened beneath the root with no link on the way: a folder swapped for a link is not listed.
    auto opened = open_relative_beneath(root_fd_.get(), item.relative, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    UniqueFd dir = std::move(*opened);
    auto children = read_folder_children(dir.get());
    if (!children) return;

    std::shared_ptr<const MatcherChain> chain = item.chain;
    bool has_rules = item.depth == 0;  // the root may also have .git/info/exclude
    for (const auto& c : *children) has_rules = has_rules || c.name == ".gitignore" || c.name == ".ignore";
    if (has_rules) {
      if (auto matcher = build_folder_matcher(root_fd_.get(), item.relative)) {
        // A new link is put in front of the parent's chain instead of changing it, because that
        // chain is shared with sibling folders that other threads may be reading. Without a
        // matcher of its own, a folder passes its parent's chain on as it is.
        chain = std::make_shared<MatcherChain>(MatcherChain{std::move(matcher), item.relative.size(), chain});
      }
    }

    const int child_depth = item.depth + 1;
    // Length of the part of `path` that all children share. For "src" it is 4, so the buffer is
    // cut back to "src/" before each name is added; for the root it is 0.
    const size_t prefix = item.relative.empty() ? 0 : item.relative.size() + 1;
    path.assign(item.relative);
    if (prefix != 0) path += '/';
    out.reserve(children->size());
    for (auto& c : *children) {
      const bool is_link = c.type == DT_LNK;
      const bool is_dir = c.type == DT_DIR;
      const bool seen = !never_listed(c.name) && !is_link;
      path.resize(prefix);
      path += c.name;
      bool keep = !is_bulky_folder_name(c.name) && !is_temp_file_name(c.name) &&
                  chain_match(chain.get(), global_, path, is_dir) != IgnoreMatch::kIgnore;
      if (keep && !stop_.load(std::memory_order_relaxed)) {
        // Just the entries the rules keep are counted. With a cap of 3 the counter returns 0, 1
        // and 2 for the admitted ones, and the fourth gets 3 and stops the walk. A tree of exactly
        // 3 such entries is thus not truncated.
        if (visited_.fetch_add(1) >= limits_.walk_cap) {
          truncated_ = true;
          stop_ = true;
          keep = false;
        }
      } else if (keep) {
        keep = false;  // the walk stopped: what it had not visited counts as ignored
      }
      // An entry that is not kept still appears, marked ignored, unless it is a link or has a
      // never-listed name.
      if (!keep && !seen) continue;
      WalkedChild child;
      child.kind = entry_kind_of(c.name, is_dir);
      child.is_dir = is_dir;
      child.ignored = !keep;
      // With a maximum depth of 12, a folder at depth 12 is listed as lazy and not queued. The
      // queueing condition below is the exact complement for folders, so no folder is both lazy
      // and walked.
      child.lazy = is_dir && (!keep || child_depth >= limits_.max_depth);
      child.size_read = is_dir;
      if (keep && is_dir && child_depth < limits_.max_depth) found.push_back(FolderWork{path, child_depth, chain});
      // Moved last, since the kind above is worked out from this name.
      child.name = std::move(c.name);
      out.push_back(std::move(child));
    }
    // Run after the loop, when `out` no longer grows, because the batch holds pointers to the
    // names in it. The folder's handle is still open here, so nothing is opened again.
    if (sizes_in_walk_) read_walked_sizes(sizes, dir.get(), out);
  }

  std::filesystem::path root_;
  UniqueFd root_fd_;
  ListingLimits limits_;
  bool sizes_in_walk_ = false;
  GitignoreMatcher global_;
  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<FolderWork> queue_ Q7_GUARDED_BY(mutex_);
  // Folders taken from the queue whose results are not yet handed back.
  int busy_ Q7_GUARDED_BY(mutex_) = 0;
  std::vector<FolderEntries> folders_ Q7_GUARDED_BY(mutex_);
  // May end above the cap, as several workers can each add one before they see the stop.
  std::atomic<uint64_t> visited_{0};
  std::atomic<bool> truncated_{false};
  std::atomic<bool> stop_{false};
};

WalkResult walk_project_tree(const std::filesystem::path& root, const ListingLimits& limits) {
  ListingLimits effective = limits;
  // Zero must be replaced, because run() would start no worker at all. One processor gives 2
  // threads, 6 give 6 and 32 give 8.
  if (effective.threads == 0) effective.threads = std::clamp(usable_cpu_count(), 2u, 8u);
  return TreeWalk(root, effective).run();
}

// One entry object; its path is `folder` and `leaf` joined by "/" (`leaf` alone when `folder` is empty);
// `folder_is_text`: the folder's bytes are valid UTF-8.
void append_entry_json(std::string& out, std::string_view folder, bool folder_is_text, std::string_view leaf,
                       std::string_view name, bool is_dir, std::string_view kind, uint64_t size, bool ignored,
                       bool lazy) {
  out += "{\"path\":\"";
  if (!folder.empty()) {
    append_json_text(out, folder);
    out += '/';
  }
  append_json_text(out, leaf);
  out += "\",\"name\":\"";
  append_json_text(out, name);
  out += is_dir ? "\",\"isDir\":true" : "\",\"isDir\":false";
  out += ",\"kind\":\"";
  out += kind;
  out += "\",\"size\":";
  // The largest 64-bit value has 20 digits, so to_chars always has room and its result needs no
  // check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
  if (ignored) out += ",\"ignored\":true";
  if (lazy) out += ",\"lazy\":true";
  // A name that is not UTF-8 is shown as text; its exact form, which the file commands take back as {"raw": ...}.
  if (!folder_is_text || !is_valid_utf8(leaf)) {
    // One bad part is enough: a plain name inside a folder whose bytes are not UTF-8 also needs
    // the raw form, as its path cannot be rebuilt from the text.
    out += ",\"rawPath\":\"";
    append_json_chars(out, escape_raw_bytes(folder.empty() ? std::string(leaf) : join_relative(folder, leaf)));
    out += '"';
  }
  out += '}';
}

}  // namespace

std::string listing_kind(std::string_view name, bool is_dir) {
  return std::string(entry_kind_text(entry_kind_of(name, is_dir)));
}

void sort_listing_entries(std::vector<ListingEntry>& entries) {
  // Pairs a path's lower case form with its entry's index, so the sort moves small keys and the
  // entries stay put until the order is known.
  struct Keyed {
    std::string lower;
    size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.push_back(Keyed{lower_case_text(entries[i].path), i});

  auto less = [&](const Keyed& ka, const Keyed& kb) {
    const ListingEntry& a = entries[ka.index];
    const ListingEntry& b = entries[kb.index];
    std::string_view la = ka.lower, lb = kb.lower, ea = a.path, eb = b.path;
    while (true) {
      // A path that runs out first is the folder holding the other, so "src" comes before
      // "src/a.c". Equal paths run out together and compare as not less, which leaves them in
      // their given order.
      if (ea.empty() || eb.empty()) return ea.empty() && !eb.empty();
      // The slashes are searched separately in the lower case and exact forms, since lower case
      // can change a name's length in bytes.
      size_t sla = la.find('/'), slb = lb.find('/'), sea = ea.find('/'), seb = eb.find('/');
      bool last_a = sea == std::string_view::npos, last_b = seb == std::string_view::npos;
      // A component counts as a file when it is the last one and the entry is no folder. Comparing
      // "b/x" with "a.txt", "b" ranks 0 and "a.txt" ranks 1, so "b/x" goes first.
      int rank_a = last_a && !a.is_dir, rank_b = last_b && !b.is_dir;
      if (rank_a != rank_b) return rank_a < rank_b;
      std::string_view ca = la.substr(0, sla), cb = lb.substr(0, slb);
      if (ca != cb) return ca < cb;
      std::string_view xa = ea.substr(0, sea), xb = eb.substr(0, seb);
      if (xa != xb) return xa < xb;
      la = last_a ? std::string_view() : la.substr(sla + 1);
      lb = last_b ? std::string_view() : lb.substr(slb + 1);
      ea = last_a ? std::string_view() : ea.substr(sea + 1);
      eb = last_b ? std::string_view() : eb.substr(seb + 1);
    }
  };
  std::stable_sort(keys.begin(), keys.end(), less);
  std::vector<ListingEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

std::expected<DirListing, std::string> list_project_folder(const std::filesystem::path& root, std::string_view path,
                                                           IgnoreRules& rules) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  std::string folder_text = project_relative_bytes(root, *resolved).value_or("");
  auto fail = [&](int err) { return std::unexpected("cannot list " + std::string(path) + ": " + system_message(err)); };
  // The folder a final link leads to, opened beneath the root on its parent's handle; its children are read
  // from that handle, never through the path again.
  auto target = resolve_project_target(root, path);
  if (!target) return fail(ENOENT);  // a final link that leads nowhere
  auto opened = fs_detail::open_guarded_entry(root, *target, "cannot list", path, true);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->is_dir()) return std::unexpected(std::string(path) + " is not a directory");
  UniqueFd dir = std::move(opened->fd);
  auto children = read_folder_children(dir.get());
  if (!children) return fail(children.error());

  DirListing listing;
  for (const auto& c : *children) {
    if (never_listed(c.name) || c.type == DT_LNK) continue;
    std::string child = join_relative(folder_text, c.name);
    bool is_dir = c.type == DT_DIR;
    bool ignored = rules.is_ignored_path(child, is_dir);
    // Folders are always lazy here, as their contents are not part of this answer. `child` is
    // moved, so the ignore check has to come before this line.
    listing.entries.push_back(make_listing_entry(std::move(child), c.name, is_dir, 0, ignored, is_dir));
    // Skipped names do not count towards the cap. It applies before the sort, so which entries
    // stay depends on the order in which the children were read.
    if (listing.entries.size() >= kListingFolderCap) {
      listing.truncated = true;
      break;
    }
  }
  FileSizeReader sizes;
  read_entry_sizes(
      sizes, dir.get(), std::span(listing.entries), [](const ListingEntry& e) { return !e.is_dir; },
      [](const ListingEntry& e) -> const std::string& { return e.name; },
      [](ListingEntry& e, uint64_t size) { e.size = size; });
  sort_listing_entries(listing.entries);
  return listing;
}

std::string write_dir_listing_json(const DirListing& listing) {
  std::string out;
  out.reserve(listing.entries.size() * 96 + 32);
  out += "{\"entries\":[";
  bool first = true;
  for (const auto& e : listing.entries) {
    if (!first) out += ',';
    first = false;
    // The entry already holds its full path, so it is passed as the leaf with an empty folder. The
    // `true` leaves the raw form to depend on the path's own bytes.
    append_entry_json(out, {}, true, e.path, e.name, e.is_dir, e.kind, e.size, e.ignored, e.lazy);
  }
  out += listing.truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
  return out;
}

std::string list_project_tree_json(const std::filesystem::path& root, const ListingLimits& limits) {
  WalkResult walked = walk_project_tree(root, limits);
  size_t count = 0;
  for (const auto& piece : walked.pieces) count += piece.end - piece.begin;
  std::string out;
  // 96 bytes per entry is a guess that saves regrowth; longer entries simply make the string grow.
  out.reserve(count * 96 + 32);
  out += "{\"entries\":[";
  bool first = true;
  for (const auto& piece : walked.pieces) {
    const std::string& folder = piece.folder->relative;
    // Checked once per run, because all entries of a piece share the folder.
    const bool folder_is_text = is_valid_utf8(folder);
    for (size_t i = piece.begin; i < piece.end; ++i) {
      if (!first) out += ',';
      first = false;
      const WalkedChild& c = piece.folder->children[i];
      append_entry_json(out, folder, folder_is_text, c.name, c.name, c.is_dir, entry_kind_text(c.kind), c.size,
                        c.ignored, c.lazy);
    }
  }
  out += walked.truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
  return out;
}

}  // namespace q7
