/*
 * Checks the in-memory bookkeeping of downloads, with no browser and no disk. A table holds two
 * things side by side: `records`, the newest-first list, and `ops`, the staged work keyed by id
 * whose `finished`, `keep` and `canceled` flags decide what a later call answers. The cases set up
 * either one directly, so neither needs a counterpart in the other. Within a case the calls build
 * on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "browser/data/download_table.h"

namespace q7::browser {
namespace {

// The default tab "bt1" matters to the resume checks, where it is the failed download's own tab.
DownloadRecord rec(std::string id, std::string state, std::string tab = "bt1") {
  return {.id = std::move(id), .tab = std::move(tab), .url = "http://h/x", .name = "x", .state = std::move(state)};
}

TEST(Downloads, ListBoundDirectWindowAndUndecidedCount) {
  DownloadTable table;
  // Ids 0 to 100 make one more than the list holds, so the last push drops "0", the oldest.
  for (int i = 0; i < 101; ++i) push_download(table, rec(std::to_string(i), "done"));
  ASSERT_EQ(table.records.size(), 100u);
  EXPECT_EQ(table.records.front().id, "100");
  EXPECT_EQ(table.records.back().id, "1");
  EXPECT_EQ(find_download(table, "0"), nullptr);

  // The window includes its end: a gap of 10000 counts, 10001 does not. A start of 0 fails even
  // with a gap of 5.
  EXPECT_TRUE(recent_moment(1000, 11000));
  EXPECT_FALSE(recent_moment(1000, 11001));
  EXPECT_FALSE(recent_moment(0, 5));
  EXPECT_FALSE(recent_moment(12000, 11000));  // a clock set back

  table.ops["a"] = {.tab = "bt1"};
  table.ops["b"] = {.tab = "bt1", .finished = true};
  table.ops["c"] = {.tab = "bt1", .keep = true};
  table.ops["d"] = {.tab = "bt1", .canceled = true};
  table.ops["e"] = {.tab = "bt2"};
  // "a" and "b" count: a finished transfer still waits for a decision, while a kept or canceled
  // one does not.
  EXPECT_EQ(undecided_downloads(table, "bt1"), 2u);
  // Staged files neither kept nor canceled keep their tab awake; so do records still waiting or running.
  EXPECT_TRUE(tab_is_downloading(table, "bt2"));
  DownloadTable records;
  records.ops["k"] = {.tab = "bt1", .keep = true};
  push_download(records, DownloadRecord{.id = "x", .tab = "bt1", .state = "done"});
  push_download(records, DownloadRecord{.id = "y", .tab = "bt3", .state = "downloading"});
  push_download(records, DownloadRecord{.id = "z", .tab = "bt4", .state = "confirm"});
  EXPECT_FALSE(tab_is_downloading(records, "bt1"));
  EXPECT_TRUE(tab_is_downloading(records, "bt3"));
  EXPECT_TRUE(tab_is_downloading(records, "bt4"));
  EXPECT_FALSE(tab_is_downloading(records, "bt9"));
}

TEST(Downloads, KeepCancelAndTakeFollowTheOpFlags) {
  DownloadTable table;
  table.ops["run"] = {.tab = "t", .path = "/p/run"};
  table.ops["ready"] = {.tab = "t", .path = "/p/ready", .finished = true};
  DownloadOp out;
  // An op still running is only marked and stays in the table, which lets `take_kept_download`
  // find it below; a finished one is moved to `out` and erased.
  EXPECT_EQ(keep_job(table, "run", &out), KeepOutcome::kMarked);
  EXPECT_EQ(cancel_download_entry(table, "run", &out), CancelOutcome::kNone);  // kept: not withdrawn here
  EXPECT_EQ(keep_job(table, "ready", &out), KeepOutcome::kReady);
  EXPECT_EQ(out.path, "/p/ready");
  EXPECT_FALSE(table.ops.contains("ready"));
  EXPECT_EQ(keep_job(table, "ready", &out), KeepOutcome::kGone);

  table.ops["w"] = {.tab = "t"};
  EXPECT_EQ(cancel_download_entry(table, "w", &out), CancelOutcome::kMarked);
  EXPECT_EQ(keep_job(table, "w", &out), KeepOutcome::kGone);
  EXPECT_TRUE(take_kept_download(table, "run"));
  EXPECT_FALSE(take_kept_download(table, "w"));
}

TEST(Downloads, ClearResumeTextsAndTheResumeTab) {
  DownloadTable table;
  for (const char* state : {"confirm", "failed", "done", "downloading", "refused", "canceled"}) {
    push_download(table, rec(state, state));
  }
  // Four records go, but only the failed one's id is returned.
  EXPECT_EQ(clear_finished(table), std::vector<std::string>{"failed"});
  ASSERT_EQ(table.records.size(), 2u);
  EXPECT_EQ(table.records[0].id, "downloading");
  EXPECT_EQ(table.records[1].id, "confirm");

  auto done = rec("d1", "done");
  EXPECT_EQ(resume_refusal(done), "download d1 is done: only a failed download can be resumed");
  auto failed = rec("f1", "failed");
  EXPECT_EQ(resume_refusal(failed), "download f1 kept no place to go on from — download it again");
  failed.resumable = true;
  EXPECT_EQ(resume_refusal(failed), std::nullopt);

  std::vector<TabSessionEntry> tabs = {{SessionSpec::profile("p"), "bt1", true},
                                       {SessionSpec::profile("q"), "bt2", false},
                                       {SessionSpec::profile("p"), "bt3", false}};
  EXPECT_EQ(pick_resume_tab(tabs, failed), std::nullopt);  // own tab asleep, no session known
  failed.session = SessionSpec::profile("p");
  // "bt1" is asleep and "bt2" has another session, which leaves "bt3".
  EXPECT_EQ(pick_resume_tab(tabs, failed), "bt3");
  failed.session = SessionSpec::clean();
  EXPECT_EQ(pick_resume_tab(tabs, failed), std::nullopt);
  failed.tab = "bt2";
  // The download's own tab, when awake, wins even though its session differs from the record's.
  EXPECT_EQ(pick_resume_tab(tabs, failed), "bt2");

  // Of the three absent values, two are written as null and one leaves no key.
  EXPECT_EQ(to_compact(download_event(std::nullopt, std::nullopt, std::nullopt, "failed", "t", "u")),
            R"({"id":null,"path":null,"state":"failed","tab":"t","url":"u"})");
}

}  // namespace
}  // namespace q7::browser
