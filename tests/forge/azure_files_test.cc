// Azure DevOps files and per-file diffs: iteration changes in pages, items and blobs under the size limit, and the
// diff computed here, against the fake Services host.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"
#include "forge/decisions_internal.h"
#include "forge/host_diffs_internal.h"
#include "forge/line_diff.h"

namespace q7::forge {
namespace {

// Runs changed-file listing, item and blob reads, and diff building against routes on a fake host.
// Two helpers install those routes: one serves blobs by object id, the other an iteration with its
// list of changes. The first test follows a file path through iteration, change entry and blobs to
// the finished diff text; the second calls the paging and blob readers directly. The last one
// feeds both sides to the diff builder by hand and needs no host.
const std::string kHead = std::string(40, 'a');
const std::string kBase = std::string(40, 'b');

// Every line carries its index, so texts built with different prefixes have no line in common:
// ('n', 2) gives "n0\nn1\n".
std::string numbered_lines(char prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Blobs by object id: the metadata names the size, the octet-stream read answers the bytes.
void route_blobs(FakeForge& fake, std::map<std::string, std::pair<uint64_t, std::string>> blobs) {
  fake.route("GET", kAzureRepoPath + "/blobs", [](const FakeRequest&) { return FakeAnswer{.status = 404}; });
  for (const auto& [id, blob] : blobs) {
    // Captures a copy of the pair, because the map is a by-value parameter that is gone when the
    // route is called.
    fake.route("GET", kAzureRepoPath + "/blobs/" + id, [blob](const FakeRequest& r) {
      // Metadata and content share one path and differ in the query alone, so the full target has
      // to be searched.
      if (r.target.find("$format=octetstream") != std::string::npos) {
        return FakeAnswer{.body = blob.second, .content_type = "application/octet-stream"};
      }
      // The size comes from the table and not from the bytes, which lets a test announce a huge
      // blob without building one.
      return FakeAnswer{.body = Json{{"size", blob.first}}.dump()};
    });
  }
}

// Installs a single iteration, whose id 1 must match the changes path below it. The changes answer
// has no nextSkip, so it reads as one complete page.
void route_iteration(FakeForge& fake, Json changes) {
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations",
             FakeAnswer{.body = Json{{"value", Json::array({{{"id", 1},
                                                             {"sourceRefCommit", {{"commitId", kHead}}},
                                                             {"commonRefCommit", {{"commitId", kBase}}}}})}}
                                    .dump()});
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations/1/changes", FakeAnswer{.body = Json{{"changeEntries", changes}}.dump()});
}

TEST(AzureFiles, DiffsOfAddedTooLargeAndTooChangedFiles) {
  AzureFixture f;
  // Object ids must be hex digits, hence the letters c to f; an id with other letters is refused
  // before any request.
  std::string added(40, 'c'), big(40, 'd'), changed_new(40, 'e'), changed_old(40, 'f');
  route_iteration(f.fake, Json::array({
                              {{"changeType", "add"}, {"item", {{"path", "/new.txt"}, {"objectId", added}}}},
                              {{"changeType", "edit"}, {"item", {{"path", "/big.txt"}, {"objectId", big}}}},
                              {{"changeType", "edit"}, {"item", {{"path", "/all.txt"}, {"objectId", changed_new}}}},
                              {{"changeType", "edit"}, {"item", {{"path", "/dir"}, {"isFolder", true}}}},
                          }));
  // big.txt announces one byte more than 1 MiB. The two sides of all.txt announce 0 and really
  // hold 4,896 bytes each, so size does not stop them: it is the 1,001 removed plus 1,001 added
  // lines that bring on the notice.
  route_blobs(f.fake, {{added, {4, "x\ny\n"}},
                       {big, {1'048'577, ""}},
                       {changed_new, {0, numbered_lines('n', 1001)}},
                       {changed_old, {0, numbered_lines('o', 1001)}}});
  // Answers the same old object id for whichever path is asked, so big.txt and all.txt share their
  // old side and differ in the new one.
  f.fake.route("GET", kAzureRepoPath + "/items", [changed_old](const FakeRequest& r) {
    return FakeAnswer{.body = Json{{"objectId", changed_old}}.dump()};
  });
  PrTarget target = f.target();

  auto diff = load_host_file_diff(f.state, target, std::string("new.txt"));
  ASSERT_TRUE(diff) << forge_error_display(diff.error());
  // The old side has no lines, so its range is 0,0, while the two added lines make 1,2.
  EXPECT_EQ(diff->text, "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n"
                        "@@ -0,0 +1,2 @@\n+x\n+y\n");

  // Empties the log so that the count below covers this load alone.
  f.fake.clear_log();
  auto large = load_host_file_diff(f.state, target, std::string("big.txt"));
  ASSERT_TRUE(large) << forge_error_display(large.error());
  EXPECT_EQ(large->text, "diff --git a/big.txt b/big.txt\nDiff too large to compute here: open the pull request on dev.azure.com\n");
  // A content read would use the same path as the metadata read and raise the count to 2.
  auto big_reads = std::ranges::count_if(f.fake.requests(), [&](const FakeRequest& r) { return r.path.ends_with(big); });
  EXPECT_EQ(big_reads, 1) << "the content of a blob over the limit is not fetched";

  auto edits = load_host_file_diff(f.state, target, std::string("all.txt"));
  ASSERT_TRUE(edits) << forge_error_display(edits.error());
  EXPECT_EQ(edits->text, "diff --git a/all.txt b/all.txt\nDiff too large to compute here: open the pull request on dev.azure.com\n");

  // Folder entries are dropped from the change list, so asking for one gives the same error as an
  // unknown path.
  auto missing = load_host_file_diff(f.state, target, std::string("dir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(forge_error_display(missing.error()), "notfound:the file is not part of this pull request");
  // No path means the diff of the whole pull request, which is refused for this host.
  auto whole = load_host_file_diff(f.state, target, std::nullopt);
  EXPECT_EQ(forge_error_display(whole.error()), "bad:open a file: Azure DevOps diffs are computed per file");

  Json files = f.answer("pr_files", {{"key", f.key(7)}});
  ASSERT_TRUE(files.is_array()) << files;
  // Four entries were routed; the folder is the one left out.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"], "new.txt");
  EXPECT_EQ(files[0]["status"], "added");
}

TEST(AzureFiles, ChangesArePagedAndKept) {
  AzureFixture f;
  PrTarget target = f.target();
  AccountApiRef view = account_api_ref(target);
  int calls = 0;
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations/4/changes", [&calls](const FakeRequest& r) {
    ++calls;
    // The reader has to send $skip with the first request too, as the number is parsed from right
    // after it. Parsing stops at the first non-digit, so further parameters do no harm.
    uint64_t skip = std::stoull(r.target.substr(r.target.find("$skip=") + 6));
    Json entries = Json::array({{{"changeType", "edit"}, {"item", {{"path", "/f" + std::to_string(skip)}}}}});
    Json answer = {{"changeEntries", entries}};
    // Pages start at 0, 2000 and 4000; the last one names no nextSkip, which ends the loop after
    // three calls with one file each.
    if (skip < 4000) answer["nextSkip"] = skip + 2000;
    return FakeAnswer{.body = answer.dump()};
  });
  auto changes = azure_iteration_changes(f.state, view, target.key, 4);
  ASSERT_TRUE(changes) << forge_error_display(changes.error());
  EXPECT_EQ(changes->files.size(), 3u);
  EXPECT_FALSE(changes->truncated);
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(azure_iteration_changes(f.state, view, target.key, 4));
  EXPECT_EQ(calls, 3) << "kept for the process";

  // Uses another iteration number, since the result for 4 is already kept. Each page is empty yet
  // points to a next one, so only the reader's own cap can end the loop: five requests, then the
  // result is marked truncated.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations/5/changes", [](const FakeRequest& r) {
    uint64_t skip = std::stoull(r.target.substr(r.target.find("$skip=") + 6));
    return FakeAnswer{.body = Json{{"changeEntries", Json::array()}, {"nextSkip", skip + 2000}}.dump()};
  });
  f.fake.clear_log();
  auto truncated = azure_iteration_changes(f.state, view, target.key, 5);
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->truncated);
  EXPECT_EQ(f.fake.requests().size(), 5u);

  // The commit id has six digits, one too few; the blob id is long enough but contains a g.
  EXPECT_EQ(forge_error_display(azure_get_item(f.state, view, target.key, "abcdef", "a").error()), "bad:invalid commit id");
  EXPECT_EQ(forge_error_display(azure_get_blob(f.state, view, target.key, "abcdefg", 10).error()), "bad:invalid blob id");
  f.fake.route("GET", kAzureRepoPath + "/items", FakeAnswer{.status = 404, .body = R"({"message":"no item"})"});
  // A 404 for the item counts as an answer: the outer result succeeds and the inner optional is
  // empty.
  auto absent = azure_file_at_commit(f.state, view, target.key, kHead, "gone.txt", 10);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  std::string exact(40, '1');
  route_blobs(f.fake, {{exact, {10, "0123456789"}}});
  // The limit is inclusive: ten bytes pass a limit of 10. With 9 the call still succeeds, but the
  // blob comes back flagged too_large.
  auto fits = azure_get_blob(f.state, view, target.key, exact, 10);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->bytes, "0123456789");
  EXPECT_TRUE(azure_get_blob(f.state, view, target.key, exact, 9)->too_large);
}

TEST(AzureFiles, ComputedDiffsOfDeletedRenamedAndLargeSides) {
  // Dereferences the result at once, so each case below must be one for which a diff text is
  // returned. A side left out of the initializer stands for a file absent there.
  auto diff = [](AzureFileSides sides) { return *azure_compute_file_diff(sides, "dev.azure.com"); };
  EXPECT_EQ(diff({.old_path = "a.txt", .old_side = AzureBlob{.bytes = "gone\n"}}),
            "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n--- a/a.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-gone\n");
  // Equal bytes under two paths give the rename headers and no hunk.
  EXPECT_EQ(diff({.old_path = "a.txt", .new_path = "b.txt", .old_side = AzureBlob{.bytes = "same\n"},
                  .new_side = AzureBlob{.bytes = "same\n"}}),
            "diff --git a/a.txt b/b.txt\nrename from a.txt\nrename to b.txt\n");
  // Checks both sides of the byte limit: exactly kLineDiffMaxBytes is still diffed, one byte more
  // gives the notice. The empty old side leaves the new one to carry all the size.
  std::string limit(kLineDiffMaxBytes, 'x');
  EXPECT_FALSE(diff({.old_path = "a", .new_path = "a", .old_side = AzureBlob{.bytes = ""}, .new_side = AzureBlob{.bytes = limit}})
                   .ends_with("open the pull request on dev.azure.com\n"));
  EXPECT_TRUE(diff({.old_path = "a", .new_path = "a", .old_side = AzureBlob{.bytes = ""}, .new_side = AzureBlob{.bytes = limit + "x"}})
                  .ends_with("open the pull request on dev.azure.com\n"));
  // The too_large flag on one side is enough, however small the other side is.
  EXPECT_EQ(diff({.old_path = "a", .new_path = "a", .old_side = AzureBlob{.too_large = true}, .new_side = AzureBlob{.bytes = "x"}}),
            "diff --git a/a b/a\nDiff too large to compute here: open the pull request on dev.azure.com\n");
}

}  // namespace
}  // namespace q7::forge
