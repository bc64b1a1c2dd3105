#include "fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fs/folder_children.h"
#include "fs/ignore_rules.h"
#include "fs/tracked_files.h"
#include "project/beneath.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

// Files of one folder visited by one thread before the rest are handed to others: a folder of thousands of
// files is shared out, while ordinary folders cost no hand-over at all.
constexpr size_t kFilesPerTask = 256;

struct WalkOpenFolder {
  UniqueFd fd;
  std::string relative;
};

struct WalkFolderTask {
  std::string relative;
  int depth = 0;
  std::shared_ptr<const MatcherChain> chain;  // the ancestors' matchers
  bool ignored = false;
  bool in_bulky = false;  // in a folder skipped by its bulky name (entered for the files git tracks there)
};

struct WalkFileName {
  std::string name;
  bool ignored = false;
};

struct WalkFilesTask {
  std::shared_ptr<const WalkOpenFolder> folder;
  std::vector<WalkFileName> files;
};

struct WalkTask {
  std::optional<WalkFolderTask> folder;
  std::optional<WalkFilesTask> files;
};

// The walk's shared state: the caller's thread and workers from the blocking pool take folders from one stack.
// The caller returns once the stack is empty and no thread holds a task; a worker the pool starts only after that
// (a busy pool) finds the walk over and leaves at once, so no one waits for the pool to have a free thread.
class FileWalk : public std::enable_shared_from_this<FileWalk> {
 public:
  FileWalk(const std::filesystem::path& root, const WalkOptions& options,
           const std::function<WalkStep(const WalkedFile&)>& visit)
      : root_(root), options_(options), visit_(visit) {
    if (auto global = global_excludes_file()) {
      struct stat st;
      if (::stat(global->c_str(), &st) == 0 && S_ISREG(st.st_mode)) global_.add_file(*global);
    }
  }

  std::expected<void, std::string> run() {
    auto root_fd = open_root_dir(root_);
    if (!root_fd) {
      return std::unexpected("cannot open the project folder " + root_.string() + ": " + root_fd.error().message);
    }
    root_fd_ = std::move(*root_fd);
    tasks_.push_back(WalkTask{WalkFolderTask{"", 0, nullptr, false, false}, std::nullopt});
    unsigned threads = options_.threads;
    if (threads == 0) threads = std::clamp(usable_cpu_count(), 2u, 12u);
    for (unsigned i = 1; i < threads; ++i) spawn_blocking([self = shared_from_this()] { self->work(); });
    work();
    // A walk that quit early still has threads finishing the file they are on.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return busy_ == 0; });
    over_ = true;  // the caller's options and visitor are not used from here on
    return {};
  }

 private:
  void work() {
    std::string path;
    while (true) {
      WalkTask task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty() || busy_ == 0 || quit_ || over_; });
        if (quit_ || over_ || tasks_.empty()) break;
        task = std::move(tasks_.back());  // last in, first out: deep files come early
        tasks_.pop_back();
        ++busy_;
      }
      if (task.folder) visit_folder(*task.folder, path);
      if (task.files) visit_files(*task.files->folder, task.files->files, 0, task.files->files.size(), path);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      cv_.notify_all();
    }
    cv_.notify_all();
  }

  void push(WalkTask task) {
    {
      std::lock_guard lock(mutex_);
      if (quit_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void quit() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      tasks_.clear();
    }
    cv_.notify_all();
  }

  bool quitting() const { return stopped_.load(std::memory_order_relaxed); }

  // Read from the index the first time a bulky folder is met.
  const BulkyTracked& tracked() {
    std::call_once(tracked_once_, [&] { tracked_ = BulkyTracked::read(root_fd_.get()); });
    return tracked_;
  }

  void visit_folder(const WalkFolderTask& item, std::string& path) {
    if (quitting()) return;
    auto opened = open_relative_beneath(root_fd_.get(), item.relative, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    auto folder = std::make_shared<WalkOpenFolder>(WalkOpenFolder{std::move(*opened), item.relative});
    auto read = read_folder_children(folder->fd.get());
    if (!read) return;
    // Only folders and regular files are walked: links, devices and sockets are left out.
    std::vector<FolderChild> children;
    children.reserve(read->size());
    for (auto& c : *read) {
      if (c.type == DT_DIR || c.type == DT_REG) children.push_back(std::move(c));
    }

    std::shared_ptr<const MatcherChain> chain = item.chain;
    bool has_rules = item.depth == 0;  // the root may also have .git/info/exclude
    for (const auto& c : children) has_rules = has_rules || c.name == ".gitignore" || c.name == ".ignore";
    if (has_rules && !item.ignored) {
      if (auto matcher = build_folder_matcher(root_fd_.get(), item.relative)) {
        chain = std::make_shared<MatcherChain>(MatcherChain{std::move(matcher), item.relative.size(), chain});
      }
    }

    const size_t prefix = item.relative.empty() ? 0 : item.relative.size() + 1;
    path.assign(item.relative);
    if (prefix != 0) path += '/';
    std::vector<WalkFileName> files;
    for (auto& c : children) {
      if (c.name == ".git" || is_temp_file_name(c.name)) continue;
      const bool is_dir = c.type == DT_DIR;
      path.resize(prefix);
      path += c.name;
      const bool in_bulky = item.in_bulky || is_bulky_folder_name(c.name);
      bool ignored =
          item.ignored || in_bulky || chain_match(chain.get(), global_, path, is_dir) == IgnoreMatch::kIgnore;
      // What git tracks in a bulky folder is the project's own (a committed build/ or dist/).
      const bool kept_by_git = ignored && in_bulky && options_.tracked_in_bulky &&
                               (is_dir ? tracked().tracks_below(path) : tracked().tracks(path));
      if (ignored && !kept_by_git && !options_.include_ignored) continue;
      if (!is_dir) {
        files.push_back(WalkFileName{std::move(c.name), ignored && !kept_by_git});
        continue;
      }
      if (item.depth + 1 >= options_.max_depth) continue;
      if (options_.enter_folder && !options_.enter_folder(path)) continue;
      push(WalkTask{WalkFolderTask{path, item.depth + 1, chain, ignored, in_bulky}, std::nullopt});
    }
    // The first files are this thread's; the rest go to the others in tasks of their own.
    for (size_t start = kFilesPerTask; start < files.size(); start += kFilesPerTask) {
      size_t end = std::min(files.size(), start + kFilesPerTask);
      WalkFilesTask rest{folder,
                         {std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(start)),
                          std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end))}};
      push(WalkTask{std::nullopt, std::move(rest)});
    }
    visit_files(*folder, files, 0, std::min(files.size(), kFilesPerTask), path);
  }

  void visit_files(const WalkOpenFolder& folder, const std::vector<WalkFileName>& files, size_t begin, size_t end,
                   std::string& path) {
    const size_t prefix = folder.relative.empty() ? 0 : folder.relative.size() + 1;
    path.assign(folder.relative);
    if (prefix != 0) path += '/';
    for (size_t i = begin; i < end; ++i) {
      if (quitting()) return;
      path.resize(prefix);
      path += files[i].name;
      WalkedFile file{folder.fd.get(), files[i].name, path, files[i].ignored};
      if (visit_(file) == WalkStep::kQuit) {
        stopped_ = true;
        quit();
        return;
      }
    }
  }

  std::filesystem::path root_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkedFile&)>& visit_;
  UniqueFd root_fd_;
  GitignoreMatcher global_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WalkTask> tasks_;
  int busy_ = 0;
  bool quit_ = false;
  bool over_ = false;
  std::atomic<bool> stopped_{false};
  std::once_flag tracked_once_;
  BulkyTracked tracked_;
};

}  // namespace

std::expected<void, std::string> walk_project_files(const std::filesystem::path& root, const WalkOptions& options,
                                                    const std::function<WalkStep(const WalkedFile&)>& visit) {
  return std::make_shared<FileWalk>(root, options, visit)->run();
}

}  // namespace q7
