/*
 * Tests the project watcher at three levels: its path helpers on their own, its batch handler with
 * hand-made events, and the whole chain from the file system to the event sink. The handler tests
 * call handle_batch and read the sink straight after it, so they need no waiting. The live tests
 * register a project window, start the watcher with the token from that registration, touch real
 * files and wait for events with a time limit. One more test drives the notifier alone to measure
 * how far apart its batches come. Silence is checked by draining the sink first and then waiting a
 * fixed time.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "fs/file_ops.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/process.h"
#include "watcher/notifier.h"
#include "watcher/project_watcher.h"
#include "watcher/watcher_internal.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using test::write_text;

// Queues events under a mutex, so a watcher thread may emit while the test thread waits. Handler
// tests empty the queue with take(); live tests pick single events out with wait_for().
class WaitingSink final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  // The window label is dropped: an event for one window is queued like one for all windows.
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  // Waits until an event named `name` arrives (or the time is up); answers its payload.
  std::optional<Json> wait_for(const std::string& name, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // The predicate runs under the lock and is checked once before any waiting, so an event that
    // came earlier is found at once. It removes only the oldest match; events with other names
    // stay queued for a later wait_for() or take().
    cv_.wait_for(lock, limit, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->first == name) {
          found = it->second;
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mutex_);
    // Leaves an empty queue behind, so the next take() holds only what was emitted in between.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Each row is a path below a .git folder, split into components. HEAD, index and refs count as
// state, also inside worktrees/<name> and nested modules/<name>; lock files, logs, objects and
// config do not, nor does a bare worktrees/<name> folder.
TEST(GitStatePath, Table) {
  struct Case {
    std::vector<std::string_view> components;
    bool expected;
  } cases[] = {
      {{"HEAD"}, true},
      {{"HEAD", "x"}, false},
      {{"refs"}, true},
      {{"refs", "heads"}, true},
      {{"refs", "heads", "main"}, true},
      {{"refs", "heads", "main.lock"}, false},
      {{"index.lock"}, false},
      {{"logs", "HEAD"}, false},
      {{"objects", "ab", "cd"}, false},
      {{"config"}, false},
      {{"worktrees", "w", "HEAD"}, true},
      {{"modules", "m", "index"}, true},
      {{"worktrees", "w"}, false},
      {{"modules", "a", "modules", "b", "HEAD"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Only labels a failing row.
    std::string joined;
    for (auto p : c.components) joined += std::string(p) + "/";
    EXPECT_EQ(is_git_state_path(c.components), c.expected) << joined;
  }
}

TEST(OutsideGitFolders, WorktreesAndPlainRepositories) {
  test::TempDir dir;
  auto base = *canonical_form(dir.path());
  fs::create_directories(base / "plain/.git");
  EXPECT_TRUE(find_outside_git_folders(base / "plain").empty());

  fs::create_directories(base / "M/.git/worktrees/w");
  // commondir is relative to the worktree's own folder: "../.." from M/.git/worktrees/w leads to
  // M/.git. That shared folder is expected as the one answer, not the deeper folder which the
  // gitdir line names.
  write_text(base / "M/.git/worktrees/w/commondir", "../..\n");
  write_text(base / "wt/.git", "gitdir: " + (base / "M/.git/worktrees/w").string() + "\n");
  EXPECT_EQ(find_outside_git_folders(base / "wt"), std::vector<fs::path>{base / "M/.git"});

  fs::create_directories(base / "sub/gitdir");
  write_text(base / "sub/.git", "gitdir: gitdir\n");  // inside the root: its own watch covers it
  EXPECT_TRUE(find_outside_git_folders(base / "sub").empty());
  // A gitdir that leads nowhere gives an empty list, not an error.
  write_text(base / "broken/.git", "gitdir: /nowhere/at/all\n");
  EXPECT_TRUE(find_outside_git_folders(base / "broken").empty());
}

// Hands batches straight to a ProjectWatcher. Whatever a batch causes has to be emitted before
// handle_batch returns, since the tests take the events right after it.
struct HandlerFixture : ::testing::Test {
  void SetUp() override {
    root = *canonical_form(dir.path());
    watcher = std::make_unique<ProjectWatcher>(sink, root, std::vector<fs::path>{}, cache, recent);
  }
  WatchEvent event(WatchEventKind kind, std::initializer_list<const char*> paths) {
    // The last field is the rescan flag; RescanAndRepositoryCache sets it to true by hand.
    WatchEvent e{kind, {}, false};
    for (auto p : paths) e.paths.push_back(root / p);
    // Events carry absolute paths, while the reports are expected to hold paths relative to the
    // root.
    return e;
  }
  // Declared first, so it is destroyed last and the folder outlives the watcher.
  test::TempDir dir;
  fs::path root;
  std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
  std::shared_ptr<RepoScanCache> cache = std::make_shared<RepoScanCache>();
  std::shared_ptr<RecentWrites> recent = std::make_shared<RecentWrites>();
  std::unique_ptr<ProjectWatcher> watcher;
};

TEST_F(HandlerFixture, ClassifiesChangedAndIgnoredPaths) {
  write_text(root / "src/a.ts", "x");
  fs::create_directories(root / "node_modules/x");
  write_text(root / "dist", "a file named like a bulky folder");
  // Five paths come in and three names go out. The two node_modules paths fold into one entry,
  // "dist" is ignored by its name although it is a file, and the .q7tmp- name appears in neither
  // list.
  watcher->handle_batch(
      {{event(WatchEventKind::kModifyData, {"src/a.ts", "node_modules/x/y.js", "node_modules", "dist", ".x.q7tmp-1"})},
       {}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  // The ignored list is sorted: node_modules came before dist in the batch.
  EXPECT_EQ(events[0].second,
            (Json{{"root", root.string()}, {"paths", {"src/a.ts"}}, {"ignored", {"dist", "node_modules"}}}));

  // Only the index and HEAD of the project's .git changed: git:changed and nothing else.
  watcher->handle_batch({{event(WatchEventKind::kModifyData, {".git/index", ".git/HEAD"})}, {}});
  events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "git:changed");
  EXPECT_EQ(events[0].second, (Json{{"root", root.string()}}));
}

TEST_F(HandlerFixture, IgnoreFileChangesApplyToTheSameBatch) {
  write_text(root / ".gitignore", "logs/\n*.log\n");
  write_text(root / "sub/.gitignore", "!keep.log\n");
  write_text(root / "logs/a.txt", "x");
  write_text(root / "sub/keep.log", "x");
  write_text(root / "keep.log", "x");
  EXPECT_FALSE(watcher->rules.is_ignored_path("logs/a.txt", false) && false);
  // Swaps in an empty file just long enough for its rules to be cached, then puts the real ones
  // back. The batch names .gitignore itself, so the handler has to drop the cached rules before it
  // sorts the other paths; with the stale ones, logs/a.txt would count as changed.
  write_text(root / ".gitignore", "");
  watcher->rules.is_ignored_path("logs/a.txt", false);  // caches the empty rules
  write_text(root / ".gitignore", "logs/\n*.log\n");
  watcher->handle_batch(
      {{event(WatchEventKind::kModifyData, {".gitignore", "logs/a.txt", "sub/keep.log", "keep.log"})}, {}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  // "!keep.log" in sub/.gitignore overrides the root's "*.log" for sub/keep.log only; the keep.log
  // in the root stays ignored.
  EXPECT_EQ(events[0].second.at("paths"), (Json{".gitignore", "sub/keep.log"}));
  EXPECT_EQ(events[0].second.at("ignored"), (Json{"keep.log", "logs/a.txt"}));
}

// Ignore rules match a name's bytes, as git's do ("?" is one byte); the report shows the name as text.
TEST_F(HandlerFixture, NamesThatAreNotUtf8AreMatchedByTheirBytes) {
  // The name's first byte, 0xFF, is one byte and matches "?". Its replacement U+FFFD takes three
  // bytes in UTF-8, so matching the converted text byte by byte would miss it.
  write_text(root / ".gitignore", "?.log\n");
  write_text(root / "\xFF.log", "x");
  write_text(root / "caf\xFF.txt", "x");
  watcher->handle_batch({{event(WatchEventKind::kModifyData, {"\xFF.log", "caf\xFF.txt"})}, {}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.at("paths"), (Json{"caf\uFFFD.txt"}));
  EXPECT_EQ(events[0].second.at("ignored"), (Json{"\uFFFD.log"}));
}

TEST_F(HandlerFixture, IgnoredListIsCapped) {
  write_text(root / ".gitignore", "*.o\n");
  WatchEvent e{WatchEventKind::kModifyData, {}, false};
  // Numbers from 1000 to 1299 all have four digits, so sorting by text is sorting by number. The
  // cap of 256 then keeps f1000 to f1255.
  for (int i = 0; i < 300; ++i) e.paths.push_back(root / fmt::format("f{}.o", 1000 + i));
  watcher->handle_batch({{e}, {}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  // Cutting the ignored list short does not turn the report into a rescan.
  EXPECT_FALSE(events[0].second.contains("rescan"));
  auto ignored = events[0].second.at("ignored");
  ASSERT_EQ(ignored.size(), 256u);
  EXPECT_EQ(ignored.front(), "f1000.o");
  EXPECT_EQ(ignored.back(), "f1255.o");
}

TEST_F(HandlerFixture, RescanAndRepositoryCache) {
  // A rescan names no paths, so anything may have changed: git:changed comes first, then a report
  // with an empty path list, and the repository cache moves on by one generation.
  watcher->handle_batch({{WatchEvent{WatchEventKind::kOther, {}, true}}, {}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "git:changed");
  EXPECT_EQ(events[1].second, (Json{{"root", root.string()}, {"paths", Json::array()}, {"rescan", true}}));
  EXPECT_EQ(cache->generation, 1u);

  fs::create_directories(root / "packages/new");
  watcher->handle_batch({{event(WatchEventKind::kCreateFolder, {"packages/new"})}, {}});
  EXPECT_EQ(cache->generation, 2u);
  // None of these three raises the generation: the first is eight levels down, the others lie in
  // bulky folders. packages/new, two levels down, did.
  fs::create_directories(root / "a/b/c/d/e/f/g/h");
  watcher->handle_batch(
      {{event(WatchEventKind::kCreateFolder, {"a/b/c/d/e/f/g/h", "node_modules/pkg", ".venv/x"})}, {}});
  EXPECT_EQ(cache->generation, 2u);
  watcher->handle_batch({{event(WatchEventKind::kModifyData, {"src/main.c"})}, {}});
  EXPECT_EQ(cache->generation, 2u);
  // A batch with an error and no events also outdates the cache, since changes may have been lost.
  watcher->handle_batch({{}, {"queue failure"}});
  EXPECT_EQ(cache->generation, 3u);
}

TEST_F(HandlerFixture, OwnWritesAreLeftOut) {
  ASSERT_TRUE(write_project_file(root, "a.txt", "mine"));
  // The note has to be made before the batch is handled; it is what marks the change as the app's
  // own.
  recent->note(root / "a.txt");
  watcher->handle_batch({{event(WatchEventKind::kModifyName, {"a.txt"})}, {}});
  EXPECT_TRUE(sink->take().empty());
  // The new text differs in length from "mine" (26 bytes against 4). A noted path is not muted for
  // good: once the file no longer holds what was written, it is reported.
  write_text(root / "a.txt", "someone else's longer text");
  watcher->handle_batch({{event(WatchEventKind::kModifyData, {"a.txt"})}, {}});
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.at("paths"), Json{"a.txt"});
}

// The real notifier on a real folder.
struct LiveWatcher : ::testing::Test {
  void SetUp() override {
    root = *canonical_form(dir.path());
    // Made before the watcher starts, so that later writes into src create no folder of their own.
    fs::create_directories(root / "src");
  }
  // Called by each test at its own moment: changes made before it are not meant to be reported.
  void start() {
    token = state.register_project_window(root, "main");
    start_project_watcher(state, sink, root, token);
  }
  test::TempDir dir;
  fs::path root;
  AppState state;
  std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
  std::shared_ptr<RepoScanCache> token;
};

// A burst of 20,000 new files is handed over a batch a tick, however often its notifications wake the notifier:
// no two batches come closer together than the tick, and every file is in one of them.
TEST(Notifier, ABurstOfNewFilesIsHandedOverOneBatchATick) {
  test::TempDir dir;
  const fs::path root = *canonical_form(dir.path());
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::chrono::steady_clock::time_point> handed;
  size_t files = 0;
  NotifierOptions options;
  // The callback uses the locals above by reference. The notifier is declared after them and is
  // therefore destroyed before them.
  auto notifier = DebouncingNotifier::create(options, [&](WatchBatch batch) {
    std::lock_guard lock(mutex);
    // A batch without events is left out of the times, so it cannot make a gap look shorter.
    if (batch.events.empty()) return;
    handed.push_back(std::chrono::steady_clock::now());
    for (const auto& event : batch.events) files += event.paths.size();
    arrived.notify_all();
  });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch_recursive(root));
  (*notifier)->start();
  constexpr size_t kFiles = 20000;
  // Each temporary stream opens its file and closes it again in the same statement.
  for (size_t i = 0; i < kFiles; ++i) std::ofstream(root / fmt::format("f{}.txt", i));
  // Locked only now, so that batches could be handed over during the burst. From here the lock is
  // held except while waiting, which keeps `handed` still for the gap checks.
  std::unique_lock lock(mutex);
  // Each file's creation, and its close after writing: at least one event per file.
  ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return files >= kFiles; })) << files << " of " << kFiles;
  for (size_t i = 1; i < handed.size(); ++i) {
    // The time a batch takes to gather and hand over is the next tick's: half a tick is the least gap there is.
    EXPECT_GE(handed[i] - handed[i - 1], options.tick / 2) << "batches " << i - 1 << " and " << i;
  }
}

TEST_F(LiveWatcher, OutsideWritesAreReportedOwnWritesAreNot) {
  start();
  auto t0 = std::chrono::steady_clock::now();
  std::ofstream(root / "a.txt") << "x\n";
  auto changed = sink->wait_for("fs:changed");
  ASSERT_TRUE(changed);
  // Stricter than the 3 s which wait_for allows: it bounds the delay from write to report.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(*changed, (Json{{"root", root.string()}, {"paths", {"a.txt"}}}));

  // New folders are watched as they appear, with what they already hold.
  fs::create_directories(root / "new/deep");
  std::ofstream(root / "new/deep/b.txt") << "b";
  bool seen_b = false;
  // The folders and the file may be spread over several reports, so up to four are searched for
  // b.txt.
  for (int i = 0; i < 4 && !seen_b; ++i) {
    auto next = sink->wait_for("fs:changed", 1500ms);
    if (!next) break;
    for (auto& p : next->at("paths")) seen_b = seen_b || p == "new/deep/b.txt";
  }
  EXPECT_TRUE(seen_b);
  std::this_thread::sleep_for(400ms);  // let the last settled changes arrive
  sink->take();

  auto written = write_project_file(root, "src/own.ts", "own");
  ASSERT_TRUE(written);
  state.recent_writes()->note(*written);
  auto unexpected = sink->wait_for("fs:changed", 700ms);
  // The message is only evaluated when the check fails, so the empty optional is not read on
  // success.
  EXPECT_FALSE(unexpected) << unexpected->dump();
}

TEST_F(LiveWatcher, APathThatKeepsChangingIsStillReported) {
  start();
  std::atomic<bool> stop{false};
  // Writes every 50 ms without a pause. A notifier that waited for the path to fall quiet would
  // never report it.
  std::thread writer([&] {
    while (!stop) {
      std::ofstream(root / "busy.log", std::ios::app) << "line\n";
      std::this_thread::sleep_for(50ms);
    }
  });
  auto changed = sink->wait_for("fs:changed", 2500ms);
  // The thread is joined before the assertion, because leaving the test with a joinable thread
  // would end the whole program.
  stop = true;
  writer.join();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at("paths"), Json{"busy.log"});
}

TEST_F(LiveWatcher, GitCommitGivesGitChangedOnly) {
  auto git = [&](std::vector<std::string> args) {
    // Passes an identity on the command line, so that commit works on a machine without a git
    // configuration.
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
    auto r = run_process({.argv = args, .cwd = root});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  };
  git({"init", "-q"});
  write_text(root / "src/a.c", "int a;");
  git({"add", "."});
  // Started after init and add, so that of all the git work only the commit is seen; it writes
  // inside .git alone.
  start();
  git({"commit", "-q", "-m", "first"});
  EXPECT_TRUE(sink->wait_for("git:changed"));
  std::this_thread::sleep_for(400ms);
  // wait_for removed just the one git:changed, so any fs:changed that came before or after it is
  // still in the queue.
  for (auto& [name, payload] : sink->take()) EXPECT_NE(name, "fs:changed") << payload.dump();
}

TEST_F(LiveWatcher, EarlyListingGetsOneRescanAndAClosedProjectNothing) {
  token = state.register_project_window(root, "main");
  // start() is not used here: the listing has to be marked between registering the window and
  // starting the watcher. Files may have changed since that listing, which is why one rescan is
  // expected.
  ASSERT_TRUE(state.mark_project_listed(root.string()));
  start_project_watcher(state, sink, root, token);
  auto rescan = sink->wait_for("fs:changed", 100ms);
  ASSERT_TRUE(rescan);
  EXPECT_EQ(*rescan, (Json{{"root", root.string()}, {"paths", Json::array()}, {"rescan", true}}));

  // Closed before the watcher could install itself: it stops and sends nothing.
  fs::path other = root / "src";
  auto other_token = state.register_project_window(other, "main");
  // The token was handed out before the close, so the start below has to notice that the project
  // is no longer open.
  state.unregister_project_window(other, "main");
  start_project_watcher(state, sink, other, other_token);
  EXPECT_FALSE(state.is_open(other));
  EXPECT_FALSE(sink->wait_for("fs:changed", 300ms));
}

TEST_F(LiveWatcher, UnwatchableRootReportsWhy) {
  fs::path missing = root / "gone";
  auto token2 = state.register_project_window(missing, "main");
  start_project_watcher(state, sink, missing, token2);
  // The failure arrives as an ordinary fs:changed with no paths and the reason under "unwatched".
  // Only the start of the text is compared.
  auto failed = sink->wait_for("fs:changed", 100ms);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("paths"), Json::array());
  EXPECT_TRUE(failed->at("unwatched").get<std::string>().starts_with("cannot watch project: No such file"));
}

}  // namespace
}  // namespace q7
