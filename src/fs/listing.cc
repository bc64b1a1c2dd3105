#include "fs/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fs/fs_internal.h"
#include "fs/ignore_rules.h"
#include "project/beneath.h"
#include "project/paths.h"
#include "util/error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7 {
namespace {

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
  std::string kind = listing_kind(name, is_dir);
  return ListingEntry{std::move(path), std::move(name), is_dir, std::move(kind), is_dir ? 0 : size, ignored, lazy};
}

// One child as the folder listing reports it.
struct Child {
  std::string name;  // valid UTF-8
  unsigned char type;  // DT_*
};

// Reads a folder's children (without "." and ".."); the type is filled in where the system left it unknown.
std::expected<std::vector<Child>, int> read_children(int dir_fd) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    return std::unexpected(err);
  }
  std::vector<Child> children;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    children.push_back(Child{to_valid_utf8(name), type});
  }
  ::closedir(dir);
  return children;
}

uint64_t child_size(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The matchers in force in one folder of the walk: its own, then its ancestors' (immutable, shared).
struct MatcherChain {
  std::shared_ptr<const GitignoreMatcher> matcher;
  size_t folder_length;  // length of the folder's relative text; 0 for the root
  std::shared_ptr<const MatcherChain> parent;
};

IgnoreMatch chain_match(const MatcherChain* chain, const GitignoreMatcher& global, const std::string& path,
                        bool is_dir) {
  for (; chain; chain = chain->parent.get()) {
    std::string_view below = std::string_view(path).substr(chain->folder_length == 0 ? 0 : chain->folder_length + 1);
    IgnoreMatch m = chain->matcher->match(below, is_dir);
    if (m != IgnoreMatch::kNone) return m;
  }
  return global.match(path, is_dir);
}

// Sorts the children of one folder: folders first, then by lower case name, then by exact bytes. Within one
// folder this is the whole of tree order, so the walk's folders never need sorting against each other.
void sort_siblings(std::vector<ListingEntry>& children) {
  struct Keyed {
    bool is_file;
    std::string lower;
    ListingEntry* entry;
  };
  std::vector<Keyed> keys;
  keys.reserve(children.size());
  for (auto& child : children) keys.push_back(Keyed{!child.is_dir, lower_case_text(child.name), &child});
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_file != b.is_file) return b.is_file;
    if (int order = a.lower.compare(b.lower); order != 0) return order < 0;
    return a.entry->name < b.entry->name;
  });
  std::vector<ListingEntry> sorted;
  sorted.reserve(children.size());
  for (auto& key : keys) sorted.push_back(std::move(*key.entry));
  children = std::move(sorted);
}

struct FolderWork {
  std::string relative;
  int depth;
  std::shared_ptr<const MatcherChain> chain;  // the ancestors' matchers
};

class TreeWalk {
 public:
  TreeWalk(std::filesystem::path root, const ListingLimits& limits) : root_(std::move(root)), limits_(limits) {
    if (auto global = global_excludes_file()) {
      struct stat st;
      if (::stat(global->c_str(), &st) == 0 && S_ISREG(st.st_mode)) global_.add_file(*global);
    }
  }

  DirListing run() {
    auto root_fd = open_root_dir(root_);
    if (!root_fd) return {};
    root_fd_ = std::move(*root_fd);
    queue_.push_back(FolderWork{"", 0, nullptr});
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < limits_.threads; ++i) workers.emplace_back([this] { work(); });
    for (auto& w : workers) w.join();
    DirListing listing;
    std::vector<FileRun> runs;
    listing.truncated = assemble(listing.entries, runs) || truncated_.load();
    fill_sizes(listing.entries, runs);
    return listing;
  }

 private:
  // One folder's children in sibling order (folders first).
  struct FolderEntries {
    std::string relative;
    std::vector<ListingEntry> children;
  };
  // The files of one folder that made it into the answer: entries [begin, end).
  struct FileRun {
    const std::string* folder;
    size_t begin;
    size_t end;
  };

  void work() {
    std::vector<FolderEntries> local;
    while (true) {
      FolderWork item;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
        if (queue_.empty()) break;
        item = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      std::vector<FolderWork> found;
      FolderEntries folder{item.relative, {}};
      visit_folder(item, folder.children, found);
      if (!folder.children.empty()) {
        sort_siblings(folder.children);
        local.push_back(std::move(folder));
      }
      {
        std::lock_guard lock(mutex_);
        if (!stop_) {
          for (auto& f : found) queue_.push_back(std::move(f));
        }
        --busy_;
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    folders_.insert(folders_.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
    cv_.notify_all();
  }

  // Writes the entries in tree order, each folder followed by its contents, up to the result cap; answers
  // whether entries were left out. `runs` gets where each folder's files landed.
  bool assemble(std::vector<ListingEntry>& out, std::vector<FileRun>& runs) {
    std::unordered_map<std::string_view, FolderEntries*> by_folder;
    size_t total = 0;
    for (auto& folder : folders_) {
      by_folder.emplace(folder.relative, &folder);
      total += folder.children.size();
    }
    out.reserve(std::min(total, limits_.result_cap));
    struct Frame {
      FolderEntries* folder;
      size_t next;
      size_t files_begin;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::string_view relative) {
      auto found = by_folder.find(relative);
      if (found != by_folder.end()) stack.push_back(Frame{found->second, 0, SIZE_MAX});
    };
    auto close_run = [&](const Frame& frame) {
      if (frame.files_begin < out.size()) runs.push_back(FileRun{&frame.folder->relative, frame.files_begin, out.size()});
    };
    enter("");
    while (!stack.empty() && out.size() < limits_.result_cap) {
      Frame& frame = stack.back();
      if (frame.next == frame.folder->children.size()) {
        close_run(frame);
        stack.pop_back();
        continue;
      }
      ListingEntry& entry = frame.folder->children[frame.next++];
      if (!entry.is_dir && frame.files_begin == SIZE_MAX) frame.files_begin = out.size();
      out.push_back(std::move(entry));
      const ListingEntry& written = out.back();
      if (written.is_dir && !written.ignored && !written.lazy) enter(written.path);
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) close_run(*it);
    return total > out.size();
  }

  // Sizes of the answered files, read folder by folder on the walk's threads.
  void fill_sizes(std::vector<ListingEntry>& entries, const std::vector<FileRun>& runs) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i = next++; i < runs.size(); i = next++) {
        const FileRun& run = runs[i];
        auto opened = open_relative_beneath(root_fd_.get(), *run.folder, O_RDONLY | O_DIRECTORY);
        if (!opened) continue;
        for (size_t e = run.begin; e < run.end; ++e) entries[e].size = child_size(opened->get(), entries[e].name);
      }
    };
    const size_t count = std::min<size_t>(limits_.threads, runs.size() / 64 + 1);
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) workers.emplace_back(worker);
    worker();
    for (auto& w : workers) w.join();
  }

  void visit_folder(const FolderWork& item, std::vector<ListingEntry>& out, std::vector<FolderWork>& found) {
    if (stop_) return;  // the cap was reached: folders not yet read stay unread
    // Opened beneath the root with no link on the way: a folder swapped for a link is not listed.
    auto opened = open_relative_beneath(root_fd_.get(), item.relative, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    UniqueFd dir = std::move(*opened);
    auto children = read_children(dir.get());
    if (!children) return;

    std::shared_ptr<const MatcherChain> chain = item.chain;
    bool has_rules = item.depth == 0;  // the root may also have .git/info/exclude
    for (const auto& c : *children) has_rules = has_rules || c.name == ".gitignore" || c.name == ".ignore";
    if (has_rules) {
      if (auto matcher = build_folder_matcher(root_fd_.get(), item.relative)) {
        chain = std::make_shared<MatcherChain>(MatcherChain{std::move(matcher), item.relative.size(), chain});
      }
    }

    const int child_depth = item.depth + 1;
    for (const auto& c : *children) {
      const bool is_link = c.type == DT_LNK;
      const bool is_dir = c.type == DT_DIR;
      const bool seen = !never_listed(c.name) && !is_link;
      std::string path = join_relative(item.relative, c.name);
      bool keep = !is_bulky_folder_name(c.name) && !is_temp_file_name(c.name) &&
                  chain_match(chain.get(), global_, path, is_dir) != IgnoreMatch::kIgnore;
      if (keep && !stop_.load(std::memory_order_relaxed)) {
        if (visited_.fetch_add(1) >= limits_.walk_cap) {
          truncated_ = true;
          stop_ = true;
          keep = false;
        }
      } else if (keep) {
        keep = false;  // the walk stopped: what it had not visited counts as ignored
      }
      // Sizes are read once the answer is chosen: most of a large walk is never answered.
      if (keep) {
        bool lazy = is_dir && child_depth >= limits_.max_depth;
        out.push_back(make_listing_entry(path, c.name, is_dir, 0, false, lazy));
        if (is_dir && child_depth < limits_.max_depth) found.push_back(FolderWork{std::move(path), child_depth, chain});
      } else if (seen) {
        out.push_back(make_listing_entry(std::move(path), c.name, is_dir, 0, true, is_dir));
      }
    }
  }

  std::filesystem::path root_;
  UniqueFd root_fd_;
  ListingLimits limits_;
  GitignoreMatcher global_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<FolderWork> queue_;
  int busy_ = 0;
  std::vector<FolderEntries> folders_;
  std::atomic<uint64_t> visited_{0};
  std::atomic<bool> truncated_{false};
  std::atomic<bool> stop_{false};
};

// Appends `text` as a JSON string; runs of plain characters go in one piece.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace

std::string listing_kind(std::string_view name, bool is_dir) {
  if (is_dir) return "dir";
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "makefile" || lower == "dockerfile") return "code";
  size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return "other";
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  static constexpr std::string_view kCode[] = {
      "c",    "h",    "ts",   "js",   "go",    "rs",    "py",    "rb",    "kt",     "cs",      "sh",
      "tsx",  "jsx",  "mjs",  "cjs",  "yml",   "cpp",   "hpp",   "php",   "zsh",    "sql",     "css",
      "vue",  "xml",  "ini",  "env",  "txt",   "json",  "yaml",  "toml",  "java",   "bash",    "scss",
      "less", "lock", "jsonc", "swift", "proto", "svelte", "graphql", "makefile", "dockerfile"};
  static constexpr std::string_view kImage[] = {"png", "jpg", "gif", "svg", "bmp", "ico", "jpeg", "webp", "avif"};
  auto in = [&](auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
  if (in(kCode)) return "code";
  if (in(kImage)) return "image";
  if (ext == "md" || ext == "mdx" || ext == "markdown") return "markdown";
  if (ext == "htm" || ext == "html") return "html";
  if (ext == "canvas") return "canvas";
  return "other";
}

void sort_listing_entries(std::vector<ListingEntry>& entries) {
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
      if (ea.empty() || eb.empty()) return ea.empty() && !eb.empty();
      size_t sla = la.find('/'), slb = lb.find('/'), sea = ea.find('/'), seb = eb.find('/');
      bool last_a = sea == std::string_view::npos, last_b = seb == std::string_view::npos;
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

DirListing list_project_tree(const std::filesystem::path& root, const ListingLimits& limits) {
  ListingLimits effective = limits;
  if (effective.threads == 0) effective.threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  return TreeWalk(root, effective).run();
}

std::expected<DirListing, std::string> list_project_folder(const std::filesystem::path& root, std::string_view path,
                                                           IgnoreRules& rules) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  std::string folder_text = project_relative_text(root, *resolved).value_or("");
  auto fail = [&](int err) { return std::unexpected("cannot list " + std::string(path) + ": " + system_message(err)); };
  // The folder a final link leads to, opened beneath the root on its parent's handle; its children are read
  // from that handle, never through the path again.
  auto target = resolve_project_target(root, path);
  if (!target) return fail(ENOENT);  // a final link that leads nowhere
  auto opened = fs_detail::open_guarded_entry(root, *target, "cannot list", path, true);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->is_dir()) return std::unexpected(std::string(path) + " is not a directory");
  UniqueFd dir = std::move(opened->fd);
  auto children = read_children(dir.get());
  if (!children) return fail(children.error());

  DirListing listing;
  for (const auto& c : *children) {
    if (never_listed(c.name) || c.type == DT_LNK) continue;
    std::string child = join_relative(folder_text, c.name);
    bool is_dir = c.type == DT_DIR;
    bool ignored = rules.is_ignored_path(child, is_dir);
    uint64_t size = is_dir ? 0 : child_size(dir.get(), c.name);
    listing.entries.push_back(make_listing_entry(std::move(child), c.name, is_dir, size, ignored, is_dir));
    if (listing.entries.size() >= kListingFolderCap) {
      listing.truncated = true;
      break;
    }
  }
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
    out += "{\"path\":";
    append_json_string(out, e.path);
    out += ",\"name\":";
    append_json_string(out, e.name);
    out += e.is_dir ? ",\"isDir\":true" : ",\"isDir\":false";
    out += ",\"kind\":\"";
    out += e.kind;
    out += "\",\"size\":";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, e.size).ptr);
    if (e.ignored) out += ",\"ignored\":true";
    if (e.lazy) out += ",\"lazy\":true";
    out += '}';
  }
  out += listing.truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
  return out;
}

Json dir_listing_json(const DirListing& listing) {
  Json entries = Json::array();
  for (const auto& e : listing.entries) {
    Json item = {{"path", e.path}, {"name", e.name}, {"isDir", e.is_dir}, {"kind", e.kind}, {"size", e.size}};
    if (e.ignored) item["ignored"] = true;
    if (e.lazy) item["lazy"] = true;
    entries.push_back(std::move(item));
  }
  return Json{{"entries", std::move(entries)}, {"truncated", listing.truncated}};
}

}  // namespace q7
