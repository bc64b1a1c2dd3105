// The reviewed ranges store on a real data folder: records, lookups, pruning, and what an unreadable file becomes.
#include <gtest/gtest.h>

#include <filesystem>

#include "forge/pulls/reviewed_internal.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
// Forty hex digits in mixed case; the lookup must return them with their case unchanged.
const std::string kSha = "0123456789abcdefABCDEF0123456789abcdef01";
// 400 days in milliseconds, 34560000000, which is the "at" value in the expected file below. The
// LL suffix keeps the product from overflowing int.
constexpr int64_t kNow = 400LL * 24 * 3600 * 1000;

TEST(ReviewedStore, RecordLookupAndRefusedShas) {
  test::TempDir dir;
  EXPECT_FALSE(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#1", kNow));
  // Six digits are too few, 65 too many, and "g" is not a hex digit. Refusal is silent, so the
  // test checks that no file was created.
  for (const std::string& bad : {std::string("abcdef"), std::string(65, 'a'), std::string("abcdefg0g")}) {
    record_reviewed_head(dir.path(), "acc1", "h/a/b#1", bad, kNow);
  }
  EXPECT_FALSE(fs::exists(dir / "pr-reviewed.json"));

  record_reviewed_head(dir.path(), "acc1", "h/a/b#1", "1111111", kNow - 5);
  // Same account and pull request as the line before, so it replaces that head: three records
  // leave two entries.
  record_reviewed_head(dir.path(), "acc1", "h/a/b#1", kSha, kNow);
  record_reviewed_head(dir.path(), "acc2", "h/a/b#1", "2222222", kNow);
  EXPECT_EQ(test::read_text(dir / "pr-reviewed.json"),
            R"({"v":1,"heads":{"acc1\u0000h/a/b#1":{"sha":")" + kSha +
                R"(","at":34560000000,"account":"acc1"},"acc2\u0000h/a/b#1":{"sha":"2222222","at":34560000000,)"
                R"("account":"acc2"}}})");
  EXPECT_EQ(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#1", kNow)->sha, kSha);

  forget_reviewed_heads(dir.path(), "acc1");
  EXPECT_FALSE(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#1", kNow));
  EXPECT_EQ(lookup_reviewed_head(dir.path(), "acc2", "h/a/b#1", kNow)->sha, "2222222");
  EXPECT_FALSE(fs::exists(dir / "pr-reviewed.json.tmp"));
}

TEST(ReviewedStore, AgeAndCountLimits) {
  test::TempDir dir;
  Ledger aged{.v = 1};
  // An entry exactly at the maximum age is still found; the next one, a millisecond older, is not.
  aged.heads[reviewed_entry_key("acc1", "h/a/b#1")] = ReviewedEntry{"1111111", kNow - kReviewedMaxAgeMs, "acc1"};
  aged.heads[reviewed_entry_key("acc1", "h/a/b#2")] = ReviewedEntry{"2222222", kNow - kReviewedMaxAgeMs - 1, "acc1"};
  aged.heads[reviewed_entry_key("acc1", "h/a/b#3")] = ReviewedEntry{"3333333", kNow + 1000, "acc1"};  // age 0
  aged.heads[reviewed_entry_key("acc1", "h/a/b#5")] = ReviewedEntry{"5555555", kNow, "other"};
  {
    // The ledger is loaded and saved under this lock, while lookups and records are called with it
    // released, hence the inner blocks.
    std::lock_guard hold(reviewed_ledger_lock());
    save_ledger(dir.path(), aged);
  }
  EXPECT_TRUE(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#1", kNow));
  EXPECT_FALSE(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#2", kNow));
  EXPECT_TRUE(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#3", kNow));
  EXPECT_FALSE(lookup_reviewed_head(dir.path(), "acc1", "h/a/b#5", kNow));  // the entry names another account
  record_reviewed_head(dir.path(), "acc1", "h/a/b#4", "4444444", kNow);
  {
    std::lock_guard hold(reviewed_ledger_lock());
    auto pruned = load_ledger(dir.path());
    EXPECT_FALSE(pruned.heads.contains(reviewed_entry_key("acc1", "h/a/b#2")));
    // Recording #4 pruned the expired #2, leaving #1, #3, #4 and #5. The entry with the mismatched
    // account is hidden from lookups but not removed.
    EXPECT_EQ(pruned.heads.size(), 4u);
  }

  Ledger full{.v = 1};
  // Fills the ledger to its limit with #100 and #101 equally oldest, so one more record must evict
  // exactly one of the two.
  for (size_t i = 0; i < kReviewedMaxEntries; ++i) {
    auto key = reviewed_entry_key("acc1", fmt::format("h/a/b#{}", 100 + i));
    full.heads[key] = ReviewedEntry{"abcdef0", kNow - (i < 2 ? 10 : 5), "acc1"};
  }
  {
    std::lock_guard hold(reviewed_ledger_lock());
    save_ledger(dir.path(), full);
  }
  record_reviewed_head(dir.path(), "acc1", "h/a/b#9999", "abcdef1", kNow);
  std::lock_guard hold(reviewed_ledger_lock());
  auto after = load_ledger(dir.path());
  EXPECT_EQ(after.heads.size(), kReviewedMaxEntries);
  EXPECT_FALSE(after.heads.contains(reviewed_entry_key("acc1", "h/a/b#100")));  // oldest, first in key order
  EXPECT_TRUE(after.heads.contains(reviewed_entry_key("acc1", "h/a/b#101")));
}

TEST(ReviewedStore, UnreadableFileCountsEmptyAndIsKeptAsideBeforeTheNextWrite) {
  test::TempDir dir;
  auto damaged = test::store_corruptions(R"({"v":1,"heads":{}})", R"({"v":1})");
  // Valid JSON, but one entry lacks its account, and that makes the whole file count as
  // unreadable.
  damaged.push_back(
      {"a head without its account", R"({"v":1,"heads":{"acc1\u0000h/a/b#1":{"sha":"1111111","at":1}}})"});
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    // A fresh folder for each case keeps the files set aside from mixing.
    test::TempDir data;
    test::write_text(data / "pr-reviewed.json", text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lookup_reviewed_head(data.path(), "acc1", "h/a/b#1", kNow));
    record_reviewed_head(data.path(), "acc1", "h/a/b#2", "2222222", kNow);
    std::string err = testing::internal::GetCapturedStderr();
    std::lock_guard hold(reviewed_ledger_lock());
    // The single entry is the #2 just recorded; nothing was salvaged from the damaged text.
    EXPECT_EQ(load_ledger(data.path()).heads.size(), 1u);
    test::expect_set_aside_once(data.path(), "pr-reviewed.json.unreadable-", text, err);
  }
  // Another format number loads and is written back as 1.
  test::write_text(dir / "pr-reviewed.json", R"({"heads":{},"v":7,"x":[null]})");
  record_reviewed_head(dir.path(), "acc1", "h/a/b#1", "1111111", kNow);
  EXPECT_EQ(test::read_text(dir / "pr-reviewed.json").substr(0, 6), R"({"v":1)");
  // One file in the folder means that nothing was set aside and no temporary file remained.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace q7::forge
