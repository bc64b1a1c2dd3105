#include "git/history_walks.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixture.h"
#include "support/test_env.h"

namespace q7::git {
namespace {

using q7::test::TempDir;
namespace fs = std::filesystem;

// Two branches that commit in turns with dates out of order, merged now and then, so that the walk's order is
// git's date order across both and not the order of creation.
constexpr const char* kTwoBranchHistory =
    "git checkout -qb side && git checkout -q main && "
    "for i in $(seq 1 40); do "
    "  b=main; [ $((i % 3)) -eq 0 ] && b=side; git checkout -q $b; "
    "  echo $i > $b-$((i % 4)).txt; git add .; "
    "  d=$((1700000000 + (i * 7919) % 4000)); "
    "  GIT_AUTHOR_DATE=\"$d +0000\" GIT_COMMITTER_DATE=\"$d +0000\" git commit -qm c$i; "
    "  if [ $((i % 10)) -eq 0 ]; then git checkout -q main; "
    "    GIT_COMMITTER_DATE=\"$((d + 1)) +0000\" git merge -q --no-edit side; fi; "
    "done; git checkout -q main";

std::vector<std::string> ids_of(const std::vector<CommitInfo>& commits) {
  std::vector<std::string> ids;
  for (const auto& commit : commits) ids.push_back(commit.sha);
  return ids;
}

class HistoryWalksRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_repo(repo());
    test::sh(repo(), kTwoBranchHistory);
  }
  fs::path repo() const { return dir_.path() / "r"; }

  // Every page through the kept walks, joined.
  std::vector<CommitInfo> paged(HistoryWalks& walks, const std::optional<std::string>& rev,
                                const std::optional<std::string>& path, uint64_t limit) {
    std::vector<CommitInfo> all;
    for (uint64_t skip = 0;; skip += limit) {
      auto page = walks.page(repo(), rev, path, skip, limit);
      EXPECT_TRUE(page) << page.error();
      if (!page || page->empty()) break;
      all.insert(all.end(), page->begin(), page->end());
    }
    return all;
  }
  TempDir dir_;
};

TEST_F(HistoryWalksRepo, PagesGiveEveryCommitOnceInLogOrder) {
  struct Case {
    std::optional<std::string> rev, path;
  };
  for (const auto& [rev, path] : {Case{}, Case{"side", {}}, Case{{}, "main-1.txt"}, Case{"main~2", "side-0.txt"},
                                  Case{"main~5..main", {}}, Case{"v-none", {}}}) {
    SCOPED_TRACE(rev.value_or("HEAD") + " -- " + path.value_or(""));
    auto whole = read_log(repo(), rev, path, 0, 500);
    HistoryWalks walks;
    if (!whole) {
      EXPECT_EQ(walks.page(repo(), rev, path, 3, 5).error(), whole.error());
      continue;
    }
    auto pages = paged(walks, rev, path, 3);
    EXPECT_EQ(ids_of(pages), ids_of(*whole));
    // Each record as git log --skip gives it, decorations included.
    for (uint64_t skip : {uint64_t{3}, uint64_t{6}}) {
      auto kept = walks.page(repo(), rev, path, skip, 3);
      auto direct = read_log(repo(), rev, path, skip, 3);
      ASSERT_TRUE(kept && direct);
      ASSERT_EQ(kept->size(), direct->size());
      for (size_t i = 0; i < kept->size(); ++i) {
        EXPECT_EQ(commit_json((*kept)[i]).dump(), commit_json((*direct)[i]).dump());
      }
    }
  }
}

TEST_F(HistoryWalksRepo, AMovedBranchAndNewRefsShowInTheNextPage) {
  HistoryWalks walks;
  ASSERT_TRUE(walks.page(repo(), std::nullopt, std::nullopt, 5, 5));
  test::sh(repo(), "git tag later HEAD~8 && echo x > new.txt && git add new.txt && git commit -qm newest");
  for (uint64_t skip : {uint64_t{5}, uint64_t{10}, uint64_t{1000}}) {
    auto kept = walks.page(repo(), std::nullopt, std::nullopt, skip, 5);
    auto direct = read_log(repo(), std::nullopt, std::nullopt, skip, 5);
    ASSERT_TRUE(kept && direct);
    ASSERT_EQ(ids_of(*kept), ids_of(*direct));
    for (size_t i = 0; i < kept->size(); ++i) EXPECT_EQ((*kept)[i].refs, (*direct)[i].refs);
  }
  // Moved back, the same key reads the walk again as well.
  test::sh(repo(), "git reset -q --hard HEAD~3");
  EXPECT_EQ(ids_of(*walks.page(repo(), std::nullopt, std::nullopt, 4, 6)),
            ids_of(*read_log(repo(), std::nullopt, std::nullopt, 4, 6)));
}

// A history longer than what a walk keeps behind its latest page: a side branch merged every 100 commits, a
// tag now and then, two files in turns. Written by fast-import, so that 2,400 commits take a moment.
constexpr const char* kLongHistory =
    "{ for i in $(seq 1 2400); do "
    "    echo \"commit refs/heads/main\"; echo \"mark :$i\"; "
    "    echo \"committer A <a@x> $((1700000000 + i)) +0000\"; printf 'data <<E\\nc%s\\nE\\n' $i; "
    "    [ $i -gt 1 ] && echo \"from :$((i - 1))\"; "
    "    if [ $((i % 100)) -eq 0 ]; then echo \"merge :$((100000 + i))\"; fi; "
    "    echo \"M 644 inline f$((i % 2)).txt\"; printf 'data <<E\\n%s\\nE\\n\\n' $i; "
    "    if [ $((i % 100)) -eq 99 ]; then "
    "      echo \"commit refs/heads/side\"; echo \"mark :$((100001 + i))\"; "
    "      echo \"committer B <b@x> $((1700000000 + i)) +0000\"; printf 'data <<E\\ns%s\\nE\\n' $i; "
    "      echo \"from :$i\"; echo \"M 644 inline s.txt\"; printf 'data <<E\\n%s\\nE\\n\\n' $i; "
    "    fi; "
    "    if [ $((i % 250)) -eq 0 ]; then echo \"reset refs/tags/t$i\"; echo \"from :$i\"; echo; fi; "
    "  done; } | git fast-import --quiet && git checkout -qf main";

// Read a second time, forwards and then backwards, every page comes from the ids the walk kept: the records
// are the log's own, and no page walks the commits before it again (`--skip`).
TEST_F(HistoryWalksRepo, ASecondReadAndAReadBackwardsNeverSkipFromTheTop) {
  test::sh(repo(), std::string("rm -rf .git ./* && git init -q -b main && ") + kLongHistory);
  struct Case {
    std::optional<std::string> rev, path;
  };
  for (const auto& [rev, path] : {Case{}, Case{{}, "f1.txt"}}) {
    SCOPED_TRACE(path.value_or(""));
    std::vector<CommitInfo> whole;
    for (uint64_t skip = 0;; skip += 500) {
      auto page = *read_log(repo(), rev, path, skip, 500);
      if (page.empty()) break;
      whole.insert(whole.end(), page.begin(), page.end());
    }
    ASSERT_GT(whole.size(), 1100u);
    HistoryWalks walks(3, 4096);  // a window of a few dozen records: the second read goes before it
    EXPECT_EQ(ids_of(paged(walks, rev, path, 50)), ids_of(whole));
    auto trace = dir_.path() / "trace.txt";
    ::setenv("GIT_TRACE", trace.c_str(), 1);
    auto again = paged(walks, rev, path, 50);
    std::vector<CommitInfo> backwards;
    for (uint64_t skip = (whole.size() - 1) / 50 * 50;; skip -= 50) {
      auto page = *walks.page(repo(), rev, path, skip, 50);
      backwards.insert(backwards.begin(), page.begin(), page.end());
      if (skip == 0) break;
    }
    ::unsetenv("GIT_TRACE");
    ASSERT_EQ(again.size(), whole.size());
    ASSERT_EQ(backwards.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(commit_json(again[i]).dump(), commit_json(whole[i]).dump()) << i;
      EXPECT_EQ(commit_json(backwards[i]).dump(), commit_json(whole[i]).dump()) << i;
    }
    auto traced = q7::test::read_text(trace);
    fs::remove(trace);
    EXPECT_NE(traced.find("--no-walk=unsorted"), std::string::npos) << "the pages before the window";
    EXPECT_FALSE(std::regex_search(traced, std::regex("--skip=[1-9]"))) << traced.substr(0, 2000);
  }
}

// A window of a few records: paging to the end, a page asked again, a jump back and a jump ahead all answer
// as the log does though the walk holds git back and drops what is behind.
TEST_F(HistoryWalksRepo, AWindowSmallerThanTheHistoryStillGivesEveryPage) {
  auto whole = ids_of(*read_log(repo(), std::nullopt, std::nullopt, 0, 500));
  ASSERT_GT(whole.size(), 40u);
  HistoryWalks walks(3, 600);  // about three records
  EXPECT_EQ(ids_of(paged(walks, std::nullopt, std::nullopt, 2)), whole);
  for (uint64_t skip : {uint64_t{30}, uint64_t{30}, uint64_t{29}, uint64_t{2}, uint64_t{40}, uint64_t{5}}) {
    SCOPED_TRACE(skip);
    EXPECT_EQ(ids_of(*walks.page(repo(), std::nullopt, std::nullopt, skip, 3)),
              ids_of(*read_log(repo(), std::nullopt, std::nullopt, skip, 3)));
  }
}

TEST(HistoryWalks, AnEmptyRepositoryAndBadArgumentsAnswerAsTheLogDoes) {
  TempDir dir;
  test::make_repo(dir / "e", true);
  HistoryWalks walks;
  EXPECT_TRUE(walks.page(dir / "e", std::nullopt, std::nullopt, 10, 5)->empty());
  EXPECT_EQ(walks.page(dir / "e", std::string("-n1"), std::nullopt, 10, 5).error(), "invalid revision: -n1");
  EXPECT_EQ(walks.page(dir / "e", std::nullopt, std::string("../x"), 10, 5).error(),
            read_log(dir / "e", std::nullopt, std::string("../x"), 10, 5).error());
}

}  // namespace
}  // namespace q7::git

namespace q7::git {
namespace {

TEST_F(HistoryWalksRepo, ThreadsPagingAtOnceAndWalksDroppedMidWayGetWholeAnswers) {
  auto whole = ids_of(*read_log(repo(), std::nullopt, std::nullopt, 0, 500));
  HistoryWalks walks(1);  // one walk at a time: the side branch's walk drops the main one's, reader and all
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(4);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      std::optional<std::string> rev = t % 2 ? std::optional<std::string>("side") : std::nullopt;
      seen[t] = ids_of(paged(walks, rev, std::nullopt, 4));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen[0], whole);
  EXPECT_EQ(seen[2], whole);
  EXPECT_EQ(seen[1], ids_of(*read_log(repo(), std::string("side"), std::nullopt, 0, 500)));
  EXPECT_EQ(seen[3], seen[1]);
}

}  // namespace
}  // namespace q7::git
