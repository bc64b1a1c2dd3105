/*
 * Drives the table of open projects through its life: windows register on a root, a watcher is
 * installed under the token the first window got, and closing the last window hands back the entry
 * that owns the watcher. The token ties a watcher to one opening of a project, so one started for
 * an earlier opening is turned away. Other checks cover grants for single files and the memory of
 * own writes, which takes the time as an argument so that ageing needs no waiting.
 */
#include "project/app_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "project/paths.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::TempDir;

// Reports its own destruction through the flag, which shows when the table lets go of a watcher.
// The flag must outlive it.
struct FakeWatcher final : InstalledWatcher {
  explicit FakeWatcher(bool* stopped) : stopped_(stopped) {}
  ~FakeWatcher() override { *stopped_ = true; }
  bool* stopped_;
};

TEST(AppState, RegisterRequireAndUnregisterAcrossWindows) {
  TempDir dir;
  fs::path root = *canonical_form(dir.path());
  AppState state;
  EXPECT_EQ(state.require_open_project(root.string()).error(), "project not open: " + root.string());

  auto token = state.register_project_window(root, "main");
  ASSERT_TRUE(token);
  // Only the window that opens the project gets a token. Null is no failure: "w2" below is
  // registered as well.
  EXPECT_EQ(state.register_project_window(root, "main"), nullptr);
  EXPECT_EQ(state.register_project_window(root, "w2"), nullptr);

  // Another spelling of the same components is the same key.
  auto required = state.require_open_project(root.string() + "//./");
  ASSERT_TRUE(required);
  EXPECT_TRUE(paths_equal(*required, root));
  auto entry = state.open_project_entry(root.string() + "/");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->second, token);

  EXPECT_EQ(state.window_project_roots("w2"), std::vector<fs::path>{root});
  EXPECT_TRUE(state.window_project_roots("w3").empty());

  bool stopped = false;
  std::unique_ptr<InstalledWatcher> watcher = std::make_unique<FakeWatcher>(&stopped);
  // Three results: false is installed, true is installed after a listing had already been made,
  // and nullopt is refused. The pointer is taken by reference and emptied only on success.
  ASSERT_EQ(state.install_watcher(root, token.get(), watcher), false);
  EXPECT_EQ(watcher, nullptr);

  EXPECT_FALSE(state.unregister_project_window(root, "main"));
  EXPECT_TRUE(state.is_open(root));
  EXPECT_FALSE(stopped);
  auto removed = state.unregister_project_window(root, "w2");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(state.is_open(root));
  // The removed entry still owns the watcher, so the caller decides when it stops.
  removed.reset();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(state.unregister_project_window(root, "w2"));
}

TEST(AppState, StaleWatcherAndListedBeforeWatching) {
  AppState state;
  auto first = state.register_project_window("/p/root", "main");
  EXPECT_TRUE(state.mark_project_listed("/p/root"));
  state.unregister_project_window("/p/root", "main");
  auto second = state.register_project_window("/p/root", "main");
  EXPECT_EQ(state.mark_project_listed("/nope").error(), "project not open: /nope");

  bool stopped = false;
  std::unique_ptr<InstalledWatcher> stale = std::make_unique<FakeWatcher>(&stopped);
  // The first token is still held here, so its address cannot be reused for the second one, and
  // comparing pointers is enough to tell the openings apart.
  EXPECT_EQ(state.install_watcher("/p/root", first.get(), stale), std::nullopt);
  EXPECT_NE(stale, nullptr);  // left with the caller

  ASSERT_TRUE(state.mark_project_listed("/p/root"));
  std::unique_ptr<InstalledWatcher> fresh = std::make_unique<FakeWatcher>(&stopped);
  EXPECT_EQ(state.install_watcher("/p/root", second.get(), fresh), true);
  EXPECT_EQ(state.install_watcher("/p/root", second.get(), stale), std::nullopt);  // slot taken
  state.mark_project_listed("/p/root");
  std::unique_ptr<InstalledWatcher> none;
  auto removed = state.remove_window("main");
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_FALSE(removed[0].rescan_pending);  // a listing after the watcher started sets nothing
}

TEST(AppState, LooseGrantsNeedTheExactName) {
  AppState state;
  state.grant_loose_file("/downloads", "report.txt");
  // Components of "." are dropped before the names are compared, and the folder comes back in the
  // caller's spelling.
  EXPECT_EQ(state.require_project_or_grant("/downloads/", "././report.txt"), fs::path("/downloads/"));
  EXPECT_EQ(state.require_project_or_grant("/downloads", "sub/report.txt").error(), "project not open: /downloads");
  EXPECT_EQ(state.require_project_or_grant("/other", "report.txt").error(), "project not open: /other");
}

TEST(RecentWrites, MatchesOwnWritesAndForgetsOldOnes) {
  TempDir dir;
  test::write_text(dir / "a.txt", "one");
  test::write_text(dir / "b.txt", "two");
  RecentWrites writes;
  auto t0 = RecentWrites::Clock::now();
  writes.note(dir / "a.txt", t0);
  EXPECT_TRUE(writes.is_own_write(dir / "a.txt", t0 + std::chrono::seconds(1)));
  // Noting a write also drops old ones: "a.txt" is 12 seconds old by now and goes.
  writes.note(dir / "b.txt", t0 + std::chrono::seconds(12));
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_FALSE(writes.is_own_write(dir / "a.txt", t0 + std::chrono::seconds(12)));

  test::write_text(dir / "b.txt", "changed by someone else");
  // This note is only one second old, so the changed file is what fails the match, and the failed
  // match removes the note.
  EXPECT_FALSE(writes.is_own_write(dir / "b.txt", t0 + std::chrono::seconds(13)));
  EXPECT_EQ(writes.size(), 0u);
  writes.note(dir / "missing.txt");
  EXPECT_EQ(writes.size(), 0u);
}

TEST(AppState, ResolveProjectRootKeepsStoredSpelling) {
  TempDir dir;
  fs::path root = *canonical_form(dir.path());
  AppState state;
  state.register_project_window(root, "main");
  EXPECT_EQ(state.resolve_project_root(root), root);
  // Linux file systems tell letter case apart: another spelling is another folder.
  fs::path upper = root.parent_path() / fmt::format("X{}", root.filename().string());
  // An unknown root comes back as given, without an error, so the result does not show that a
  // project is open.
  EXPECT_EQ(state.resolve_project_root(upper), upper);
}

}  // namespace
}  // namespace q7
