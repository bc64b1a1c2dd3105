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
#include "util/mutex.h"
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

// What git tracks in bulky folders, by repository: the one holding the project root (its top the root or a
// folder above) and each nested repository or submodule the walk meets. Each index is read the first time a
// bulky folder of its repository is met; a path belongs to the deepest repository holding it.
class WalkTracked {
 public:
  explicit WalkTracked(const std::filesystem::path& root) : root_(root) {}

  // A folder of the walk (root-relative, not the root) that holds ".git". Called before any folder below it is
  // visited, from the thread that visits it.
  void add_repository(const std::string& folder, bool in_bulky) {
    auto repo = std::make_shared<Repository>();
    repo->at = folder;
    repo->all = in_bulky;
    MutexLock lock(mutex_);
    nested_.push_back(std::move(repo));
  }

  bool tracks(std::string_view path, int root_fd) { return ask(path, root_fd, false); }
  bool tracks_below(std::string_view folder, int root_fd) { return ask(folder, root_fd, true); }

 private:
  struct Repository {
    std::string at;    // root-relative folder, "" for the root's repository
    bool all = false;  // the folder lies in a bulky one: every file tracked there counts
    std::once_flag once;
    BulkyTracked tracked;
  };

  bool ask(std::string_view path, int root_fd, bool below) {
    Repository* repo = holder_of(path);
    std::call_once(repo->once, [&] { repo->tracked = read(*repo, root_fd); });
    std::string_view inner = repo->at.empty() ? path : path.substr(repo->at.size() + 1);
    return below ? repo->tracked.tracks_below(inner) : repo->tracked.tracks(inner);
  }

  Repository* holder_of(std::string_view path) {
    MutexLock lock(mutex_);
    Repository* best = &top_;
    for (const auto& repo : nested_) {
      if (path.size() > repo->at.size() && path[repo->at.size()] == '/' && path.starts_with(repo->at) &&
          repo->at.size() > best->at.size()) {
        best = repo.get();
      }
    }
    return best;
  }

  BulkyTracked read(const Repository& repo, int root_fd) const {
    if (!repo.at.empty()) {
      auto fd = open_relative_beneath(root_fd, repo.at, O_RDONLY | O_DIRECTORY);
      return fd ? BulkyTracked::read(fd->get(), {}, repo.all) : BulkyTracked{};
    }
    auto top = BulkyTracked::repository_top(root_);
    if (!top) return {};
    if (*top == root_) return BulkyTracked::read(root_fd);
    UniqueFd fd(::open(top->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return {};
    return BulkyTracked::read(fd.get(), root_.lexically_relative(*top).generic_string());
  }

  std::filesystem::path root_;
  Mutex mutex_;
  Repository top_;
  std::vector<std::shared_ptr<Repository>> nested_ Q7_GUARDED_BY(mutex_);
};

// The walk's shared state: the caller's thread and workers from the blocking pool take folders from one stack.
// The caller returns once the stack is empty and no thread holds a task; a worker the pool starts only after that
// (a busy pool) finds the walk over and leaves at once, so no one waits for the pool to have a free thread.
class FileWalk : public std::enable_shared_from_this<FileWalk> {
 public:
  FileWalk(const std::filesystem::path& root, const WalkOptions& options,
           const std::function<WalkStep(const WalkedFile&)>& visit)
      : root_(root), options_(options), visit_(visit), tracked_(root) {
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
    push(WalkTask{WalkFolderTask{"", 0, nullptr, false, false}, std::nullopt});
    unsigned threads = options_.threads;
    if (threads == 0) threads = std::clamp(usable_cpu_count(), 2u, 12u);
    for (unsigned i = 1; i < threads; ++i) spawn_blocking([self = shared_from_this()] { self->work(); });
    work();
    // A walk that quit early still has threads finishing the file they are on.
    MutexLock lock(mutex_);
    lock.wait(cv_, [&]() Q7_REQUIRES(mutex_) { return busy_ == 0; });
    over_ = true;  // the caller's options and visitor are not used from here on
    return {};
  }

 private:
  void work() {
    std::string path;
    while (true) {
      WalkTask task;
      {
        MutexLock lock(mutex_);
        lock.wait(cv_, [&]() Q7_REQUIRES(mutex_) { return !tasks_.empty() || busy_ == 0 || quit_ || over_; });
        if (quit_ || over_ || tasks_.empty()) break;
        task = std::move(tasks_.back());  // last in, first out: deep files come early
        tasks_.pop_back();
        ++busy_;
      }
      if (task.folder) visit_folder(*task.folder, path);
      if (task.files) visit_files(*task.files->folder, task.files->files, 0, task.files->files.size(), path);
      {
        MutexLock lock(mutex_);
        --busy_;
      }
      cv_.notify_all();
    }
    cv_.notify_all();
  }

  void push(WalkTask task) {
    {
      MutexLock lock(mutex_);
      if (quit_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void quit() {
    {
      MutexLock lock(mutex_);
      quit_ = true;
      tasks_.clear();
    }
    cv_.notify_all();
  }

  bool quitting() const { return stopped_.load(std::memory_order_relaxed); }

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

    if (options_.tracked_in_bulky && item.depth != 0 &&
        std::ranges::any_of(children, [](const FolderChild& c) { return c.name == ".git"; })) {
      tracked_.add_repository(item.relative, item.in_bulky);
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
      const bool kept_by_git =
          ignored && in_bulky && options_.tracked_in_bulky &&
          (is_dir ? tracked_.tracks_below(path, root_fd_.get()) : tracked_.tracks(path, root_fd_.get()));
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
  Mutex mutex_;
  std::condition_variable cv_;
  std::vector<WalkTask> tasks_ Q7_GUARDED_BY(mutex_);
  int busy_ Q7_GUARDED_BY(mutex_) = 0;
  bool quit_ Q7_GUARDED_BY(mutex_) = false;
  bool over_ Q7_GUARDED_BY(mutex_) = false;
  std::atomic<bool> stopped_{false};
  WalkTracked tracked_;
};

}  // namespace

std::expected<void, std::string> walk_project_files(const std::filesystem::path& root, const WalkOptions& options,
                                                    const std::function<WalkStep(const WalkedFile&)>& visit) {
  return std::make_shared<FileWalk>(root, options, visit)->run();
}

}  // namespace q7
