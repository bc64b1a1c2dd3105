// Azure DevOps files and per-file diffs: iteration changes in pages, items and blobs under the size limit, and the
// diff computed here, against the fake Services host.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/line_diff.h"
#include "forge/pulls/host_diffs_internal.h"

namespace q7::forge {
namespace {

// The head and base of the iteration that `route_iteration` serves. Both consist of hex digits,
// which the commit id check asks for.
const std::string kHead = std::string(40, 'a');
const std::string kBase = std::string(40, 'b');

// Lines such as "n0", "n1". Two texts with different prefixes have no line in common, so a diff of
// them removes every old line and adds every new one.
std::string numbered_lines(char prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Blobs by object id: the metadata names the size, the octet-stream read answers the bytes.
void route_blobs(FakeForge& fake, std::map<std::string, std::pair<uint64_t, std::string>> blobs) {
  fake.route("GET", kAzureRepoPath + "/blobs", [](const FakeRequest&) { return FakeAnswer{.status = 404}; });
  for (const auto& [id, blob] : blobs) {
    // One route answers both reads of a blob, told apart by the query. The size is stated
    // separately from the bytes, so a test can claim 1'048'577 bytes without holding them. `blob`
    // is captured by value because the handler outlives the loop.
    fake.route("GET", kAzureRepoPath + "/blobs/" + id, [blob](const FakeRequest& r) {
      if (r.target.find("$format=octetstream") != std::string::npos) {
        return FakeAnswer{.body = blob.second, .content_type = "application/octet-stream"};
      }
      return FakeAnswer{.body = Json{{"size", blob.first}}.dump()};
    });
  }
}

// Serves a single iteration with id 1, and its changes in one page: without a `nextSkip` there is
// nothing more to read.
void route_iteration(FakeForge& fake, Json changes) {
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations",
             FakeAnswer{.body = Json{{"value", Json::array({{{"id", 1},
                                                             {"sourceRefCommit", {{"commitId", kHead}}},
                                                             {"commonRefCommit", {{"commitId", kBase}}}}})}}
                                    .dump()});
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations/1/changes",
             FakeAnswer{.body = Json{{"changeEntries", changes}}.dump()});
}

TEST(AzureFiles, DiffsOfAddedTooLargeAndTooChangedFiles) {
  AzureFixture f;
  // A different hex digit repeated forty times for each blob gives valid object ids that are easy
  // to tell apart in the log.
  std::string added(40, 'c'), big(40, 'd'), changed_new(40, 'e'), changed_old(40, 'f');
  route_iteration(f.fake, Json::array({
                              {{"changeType", "add"}, {"item", {{"path", "/new.txt"}, {"objectId", added}}}},
                              {{"changeType", "edit"}, {"item", {{"path", "/big.txt"}, {"objectId", big}}}},
                              {{"changeType", "edit"}, {"item", {{"path", "/all.txt"}, {"objectId", changed_new}}}},
                              {{"changeType", "edit"}, {"item", {{"path", "/dir"}, {"isFolder", true}}}},
                          }));
  // `big` claims one byte more than 1 MiB. The two sides of all.txt claim size 0, so they pass the
  // size check and their contents are read and compared.
  route_blobs(f.fake, {{added, {4, "x\ny\n"}},
                       {big, {1'048'577, ""}},
                       {changed_new, {0, numbered_lines('n', 1001)}},
                       {changed_old, {0, numbered_lines('o', 1001)}}});
  // Answers the same old object for whatever path and commit is asked, which will do because only
  // the edited files need an old side.
  f.fake.route("GET", kAzureRepoPath + "/items", [changed_old](const FakeRequest&) {
    return FakeAnswer{.body = Json{{"objectId", changed_old}}.dump()};
  });
  PrTarget target = f.target();

  // An added file has no old side: the diff starts from /dev/null, and its two lines give the hunk
  // `-0,0 +1,2`.
  auto diff = load_host_file_diff(f.state, target, std::string("new.txt"));
  ASSERT_TRUE(diff) << forge_error_display(diff.error());
  EXPECT_EQ(diff->text,
            "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n"
            "@@ -0,0 +1,2 @@\n+x\n+y\n");

  f.fake.clear_log();
  auto large = load_host_file_diff(f.state, target, std::string("big.txt"));
  ASSERT_TRUE(large) << forge_error_display(large.error());
  EXPECT_EQ(large->text,
            "diff --git a/big.txt b/big.txt\nDiff too large to compute here: open the pull request on dev.azure.com\n");
  // Matches on the path, which is the same for the metadata and the content read. A count of one
  // therefore means that only the metadata was asked for.
  auto big_reads =
      std::ranges::count_if(f.fake.requests(), [&](const FakeRequest& r) { return r.path.ends_with(big); });
  EXPECT_EQ(big_reads, 1) << "the content of a blob over the limit is not fetched";

  // Each side is small in bytes, but all 1001 lines differ, so the amount of change alone brings
  // the notice.
  auto edits = load_host_file_diff(f.state, target, std::string("all.txt"));
  ASSERT_TRUE(edits) << forge_error_display(edits.error());
  EXPECT_EQ(edits->text,
            "diff --git a/all.txt b/all.txt\nDiff too large to compute here: open the pull request on dev.azure.com\n");

  // The folder entry is left out of the changes, so its path is not found although the host listed
  // it.
  auto missing = load_host_file_diff(f.state, target, std::string("dir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(forge_error_display(missing.error()), "notfound:the file is not part of this pull request");
  auto whole = load_host_file_diff(f.state, target, std::nullopt);
  EXPECT_EQ(forge_error_display(whole.error()), "bad:open a file: Azure DevOps diffs are computed per file");

  Json files = f.answer("pr_files", {{"key", f.key(7)}});
  ASSERT_TRUE(files.is_array()) << files;
  // Four entries less the folder, in the order the host gave them.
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
    // The 6 is the length of "$skip="; `stoull` stops at the first character that is not a digit,
    // so parameters after it do no harm.
    uint64_t skip = std::stoull(r.target.substr(r.target.find("$skip=") + 6));
    Json entries = Json::array({{{"changeType", "edit"}, {"item", {{"path", "/f" + std::to_string(skip)}}}}});
    Json answer = {{"changeEntries", entries}};
    // Offsets 0 and 2000 name a next page and 4000 does not, which makes three pages with one file
    // each: f0, f2000 and f4000.
    if (skip < 4000) answer["nextSkip"] = skip + 2000;
    return FakeAnswer{.body = answer.dump()};
  });
  auto changes = azure_iteration_changes(f.state, view, target.key, 4);
  ASSERT_TRUE(changes) << forge_error_display(changes.error());
  EXPECT_EQ(changes->files.size(), 3u);
  EXPECT_FALSE(changes->truncated);
  EXPECT_EQ(calls, 3);
  // The second call gets its answer without a request, so the counter stays at three.
  ASSERT_TRUE(azure_iteration_changes(f.state, view, target.key, 4));
  EXPECT_EQ(calls, 3) << "kept for the process";

  // This host names a next page every time and would never end the list by itself.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations/5/changes", [](const FakeRequest& r) {
    uint64_t skip = std::stoull(r.target.substr(r.target.find("$skip=") + 6));
    return FakeAnswer{.body = Json{{"changeEntries", Json::array()}, {"nextSkip", skip + 2000}}.dump()};
  });
  f.fake.clear_log();
  auto truncated = azure_iteration_changes(f.state, view, target.key, 5);
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->truncated);
  // Reading stops after five pages and the result is marked as truncated; it is not an error.
  EXPECT_EQ(f.fake.requests().size(), 5u);

  // Six hex digits are one too few for an id. The blob id below has seven characters, but "g" is
  // not a hex digit. Both are refused for their form.
  EXPECT_EQ(forge_error_display(azure_get_item(f.state, view, target.key, "abcdef", "a").error()),
            "bad:invalid commit id");
  EXPECT_EQ(forge_error_display(azure_get_blob(f.state, view, target.key, "abcdefg", 10).error()),
            "bad:invalid blob id");
  f.fake.route("GET", kAzureRepoPath + "/items", FakeAnswer{.status = 404, .body = R"({"message":"no item"})"});
  auto absent = azure_file_at_commit(f.state, view, target.key, kHead, "gone.txt", 10);
  // A 404 for the item is a successful result without a value, so a caller can tell an absent file
  // from a failed read.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  std::string exact(40, '1');
  route_blobs(f.fake, {{exact, {10, "0123456789"}}});
  // The limit is inclusive: ten bytes fit a limit of 10. With a limit of 9 the same blob comes
  // back flagged as too large, again not as an error.
  auto fits = azure_get_blob(f.state, view, target.key, exact, 10);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->bytes, "0123456789");
  EXPECT_TRUE(azure_get_blob(f.state, view, target.key, exact, 9)->too_large);
}

// The same pull-request key text, read by another account or naming a repository of another Server on the same
// host, is fetched afresh and kept apart.
TEST(AzureFiles, ChangesAreKeptPerAccountAndRepository) {
  AzureFixture f;
  PrTarget target = f.target();
  const AccountApiRef services = account_api_ref(target);
  // Differs from the first view in the account id alone, so it asks the very same path and only
  // the account can keep the two apart.
  AccountApiRef colleague = services;
  colleague.account_id = "az-colleague";
  // Two Servers on one host, one of them under /tfs: their pull requests share the key text.
  ForgeAuth server_auth = *services.auth;
  // 13 is the length of "dev.azure.com". The change has to come before `tfs_auth` is copied, so
  // that both Servers share the new origin.
  server_auth.origin.replace(server_auth.origin.find("dev.azure.com"), 13, "ado.test");
  server_auth.org_prefix = "/coll/";
  ForgeAuth tfs_auth = server_auth;
  tfs_auth.org_prefix = "/tfs/coll/";
  AccountApiRef server = services;
  // The view holds a pointer, so `server_auth` and `tfs_auth` must live as long as the views that
  // use them.
  server.auth = &server_auth;
  server.host = "ado.test";
  server.org = "coll";
  server.base_path = "/coll";
  // Same host and organization as `server`; just the auth and the base path tell the two apart.
  AccountApiRef tfs_server = server;
  tfs_server.auth = &tfs_auth;
  tfs_server.base_path = "/tfs/coll";
  PrKey server_key{.host = "ado.test", .project = "coll/proj/repo", .number = 7};
  std::map<std::string, int> calls;
  for (std::string prefix : {kAzureRepoPath, std::string("/coll/proj/_apis/git/repositories/repo"),
                             std::string("/tfs/coll/proj/_apis/git/repositories/repo")}) {
    f.fake.route("GET", prefix + "/pullRequests/7/iterations/1/changes", [prefix, &calls](const FakeRequest&) {
      // The path of the answered file names the repository asked and how often it was asked. An
      // answer ending in "/1" comes from the first fetch, or from its kept copy; "/2" means a
      // second fetch.
      int seen = ++calls[prefix];
      Json entry = {{"changeType", "edit"}, {"item", {{"path", prefix + "/" + std::to_string(seen)}}}};
      return FakeAnswer{.body = Json{{"changeEntries", Json::array({entry})}}.dump()};
    });
  }
  struct Case {
    const char* name;
    const AccountApiRef* view;
    PrKey key;
    std::string path;
  };
  // Drops the leading slash, since changed files are reported without one.
  const std::string services_path = kAzureRepoPath.substr(1) + "/";
  // The order matters, as all rows share one state. The repeat must still see "1", the colleague
  // causes fetch "2", and the last row shows that this did not overwrite what was kept for the
  // first account.
  const Case cases[] = {
      {"first account", &services, target.key, services_path + "1"},
      {"the same account again", &services, target.key, services_path + "1"},
      {"another account of the organization", &colleague, target.key, services_path + "2"},
      {"a Server collection", &server, server_key, "coll/proj/_apis/git/repositories/repo/1"},
      {"the same key text on a Server under /tfs", &tfs_server, server_key,
       "tfs/coll/proj/_apis/git/repositories/repo/1"},
      {"the first account still", &services, target.key, services_path + "1"},
  };
  for (const Case& c : cases) {
    auto changes = azure_iteration_changes(f.state, *c.view, c.key, 1);
    ASSERT_TRUE(changes) << c.name << ": " << forge_error_display(changes.error());
    ASSERT_EQ(changes->files.size(), 1u) << c.name;
    EXPECT_EQ(changes->files[0].path, c.path) << c.name;
  }
}

TEST(AzureFiles, ComputedDiffsOfDeletedRenamedAndLargeSides) {
  // Works on the given sides alone, so no fixture or fake host is needed.
  auto diff = [](AzureFileSides sides) { return *azure_compute_file_diff(sides, "dev.azure.com"); };
  EXPECT_EQ(
      diff({.old_path = "a.txt", .old_side = AzureBlob{.bytes = "gone\n"}}),
      "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n--- a/a.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-gone\n");
  // Equal bytes under a new path leave the rename lines and no hunk.
  EXPECT_EQ(diff({.old_path = "a.txt",
                  .new_path = "b.txt",
                  .old_side = AzureBlob{.bytes = "same\n"},
                  .new_side = AzureBlob{.bytes = "same\n"}}),
            "diff --git a/a.txt b/b.txt\nrename from a.txt\nrename to b.txt\n");
  // Exactly the limit is still computed and one byte more is not. The text is a single line, so
  // the number of changed lines stays out of it and only the size decides.
  std::string limit(kLineDiffMaxBytes, 'x');
  EXPECT_FALSE(
      diff(
          {.old_path = "a", .new_path = "a", .old_side = AzureBlob{.bytes = ""}, .new_side = AzureBlob{.bytes = limit}})
          .ends_with("open the pull request on dev.azure.com\n"));
  EXPECT_TRUE(diff({.old_path = "a",
                    .new_path = "a",
                    .old_side = AzureBlob{.bytes = ""},
                    .new_side = AzureBlob{.bytes = limit + "x"}})
                  .ends_with("open the pull request on dev.azure.com\n"));
  // One side over the limit is enough for the notice, however small the other is.
  EXPECT_EQ(diff({.old_path = "a",
                  .new_path = "a",
                  .old_side = AzureBlob{.too_large = true},
                  .new_side = AzureBlob{.bytes = "x"}}),
            "diff --git a/a b/a\nDiff too large to compute here: open the pull request on dev.azure.com\n");
}

}  // namespace
}  // namespace q7::forge

namespace q7::forge {
namespace {

// Items by (encoded path, commit): the object id, else 404.
void route_commit_items(FakeForge& fake, std::map<std::pair<std::string, std::string>, std::string> items) {
  fake.route("GET", kAzureRepoPath + "/items", [items](const FakeRequest& r) {
    for (const auto& [at, object] : items) {
      // The closing "&" makes the commit match to its end, not just as a prefix. The paths in the
      // map must be given encoded, with "%2F" for the leading slash.
      if (r.target.find("path=" + at.first + "&versionDescriptor.version=" + at.second + "&") != std::string::npos) {
        return FakeAnswer{.body = Json{{"objectId", object}}.dump()};
      }
    }
    return FakeAnswer{.status = 404, .body = R"({"message":"no such item"})"};
  });
}

TEST(AzureFiles, CommitDiffsFromBothSides) {
  AzureFixture f;
  const std::string commit(40, '1'), parent(40, '2');
  const std::string added(40, 'c'), big(40, 'd'), renamed_new(40, 'e'), renamed_old(40, 'f'), gone(40, '9');
  // The parent named here is the commit from which the old sides are read.
  f.fake.route("GET", kAzureRepoPath + "/commits/" + commit,
               FakeAnswer{.body = Json{{"commitId", commit}, {"parents", Json::array({parent})}}.dump()});
  // Unlike the iteration's entries above, these carry no object ids, so each side has to be looked
  // up by path and commit.
  f.fake.route(
      "GET", kAzureRepoPath + "/commits/" + commit + "/changes",
      FakeAnswer{
          .body = Json{
              {"changes",
               Json::array({
                   {{"changeType", "add"}, {"item", {{"path", "/new.txt"}}}},
                   {{"changeType", "edit"}, {"item", {{"path", "/big.txt"}}}},
                   {{"changeType", "rename, edit"}, {"originalPath", "/old.txt"}, {"item", {{"path", "/r.txt"}}}},
                   {{"changeType", "delete"}, {"item", {{"path", "/gone.txt"}}}},
                   {{"changeType", "edit"}, {"item", {{"path", "/dir"}, {"isFolder", true}}}},
               })}}.dump()});
  // Lists just the sides that exist: the added file at the commit, the deleted one at the parent.
  // The renamed file is found at the parent under its original path.
  route_commit_items(f.fake, {{{"%2Fnew.txt", commit}, added},
                              {{"%2Fbig.txt", commit}, big},
                              {{"%2Fbig.txt", parent}, renamed_old},
                              {{"%2Fr.txt", commit}, renamed_new},
                              {{"%2Fold.txt", parent}, renamed_old},
                              {{"%2Fgone.txt", parent}, gone}});
  route_blobs(f.fake, {{added, {2, "x\n"}},
                       {big, {1'048'577, ""}},
                       {renamed_new, {4, "a\nB\n"}},
                       {renamed_old, {4, "a\nb\n"}},
                       {gone, {2, "g\n"}}});
  PrTarget target = f.target();
  auto diff = load_commit_diff(f.state, target, commit);
  ASSERT_TRUE(diff) << forge_error_display(diff.error());
  // Five entries are well below the thirty asked for, so nothing can have been left out.
  EXPECT_FALSE(diff->truncated);
  // The files follow the order of the entries and the folder adds nothing. The file over the limit
  // gets its notice while the others are still diffed.
  EXPECT_EQ(diff->text,
            "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+x\n"
            "diff --git a/big.txt b/big.txt\nDiff too large to compute here: open the pull request on dev.azure.com\n"
            "diff --git a/old.txt b/r.txt\nrename from old.txt\nrename to r.txt\n--- a/old.txt\n+++ b/r.txt\n"
            "@@ -1,2 +1,2 @@\n a\n-b\n+B\n"
            "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n--- a/gone.txt\n+++ /dev/null\n@@ -1,1 +0,0 "
            "@@\n-g\n");
  // Counts requests by a part of the target, so path and commit can be checked together.
  auto reads = [&](const std::string& part) {
    return std::ranges::count_if(f.fake.requests(),
                                 [&](const FakeRequest& r) { return r.target.find(part) != std::string::npos; });
  };
  EXPECT_EQ(reads("%2Fnew.txt&versionDescriptor.version=" + parent), 0) << "an added file has no old side to read";
  EXPECT_EQ(reads("%2Fgone.txt&versionDescriptor.version=" + commit), 0) << "a deleted file has no new side to read";
  // Index 1 because the commit itself is read first, for its parents.
  EXPECT_NE(f.targets()[1].find("/commits/" + commit + "/changes?top=30&skip=0&api-version=7.1"), std::string::npos);

  // Thirty entries (one a folder) may leave files out; a root commit's files are all new.
  Json many = Json::array({{{"changeType", "edit"}, {"item", {{"path", "/dir"}, {"isFolder", true}}}}});
  for (int i = 0; i < 29; ++i) many.push_back({{"changeType", "add"}, {"item", {{"path", "/gone.txt"}}}});
  // The former parent now plays the root commit. Its gone.txt can be read through the item route
  // set above.
  f.fake.route("GET", kAzureRepoPath + "/commits/" + parent, FakeAnswer{.body = R"({"parents":[]})"});
  f.fake.route("GET", kAzureRepoPath + "/commits/" + parent + "/changes",
               FakeAnswer{.body = Json{{"changes", many}}.dump()});
  f.fake.clear_log();
  auto root = load_commit_diff(f.state, target, parent);
  ASSERT_TRUE(root) << forge_error_display(root.error());
  EXPECT_TRUE(root->truncated);
  EXPECT_TRUE(root->text.starts_with("diff --git a/gone.txt b/gone.txt\nnew file mode 100644\n")) << root->text;

  // One id is too short with six digits, one too long with 65, and one has a "z" among its eight
  // characters. Each is refused before any request goes out.
  for (const std::string& bad : std::vector<std::string>{"abcdef", std::string(65, 'a'), "abcdef0z"}) {
    f.fake.clear_log();
    auto refused = load_commit_diff(f.state, target, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(forge_error_display(refused.error()), "bad:invalid commit id");
    EXPECT_TRUE(f.fake.requests().empty());
  }

  // A failing content read ends the whole diff.
  f.fake.route("GET", kAzureRepoPath + "/blobs/" + renamed_new, FakeAnswer{.status = 500, .body = "{}"});
  // The same commit loaded completely above; now the new side of one file fails, and no partial
  // diff is returned.
  EXPECT_FALSE(load_commit_diff(f.state, target, commit));
}

TEST(AzureFiles, FilesAtACommit) {
  AzureFixture f;
  const std::string commit(40, '1'), text(40, 'c'), large(40, 'd'), binary(40, 'e');
  route_commit_items(f.fake,
                     {{{"%2Fa.txt", commit}, text}, {{"%2Fl.bin", commit}, large}, {{"%2Fb.bin", commit}, binary}});
  // The length is passed with the binary text because the string would otherwise end at its NUL.
  // `large` claims one byte more than 2 MiB.
  route_blobs(f.fake, {{text, {3, "hi\n"}}, {large, {2'097'153, ""}}, {binary, {3, std::string("a\0b", 3)}}});
  PrTarget target = f.target();
  EXPECT_EQ(load_host_file_content(f.state, target, commit, "a.txt"), (LocalBlob{.text = "hi\n", .size = 3}));
  // A file with a NUL byte is reported as binary, with its size but without text.
  EXPECT_EQ(load_host_file_content(f.state, target, commit, "b.bin"), (LocalBlob{.size = 3, .binary = true}));
  // The two reads above did fetch content, so the log is emptied before the next check counts such
  // fetches.
  f.fake.clear_log();
  // A file over the cap is still a success: the size is given and the text left empty.
  EXPECT_EQ(load_host_file_content(f.state, target, commit, "l.bin"), (LocalBlob{.size = 2'097'153}));
  EXPECT_EQ(
      std::ranges::count_if(f.fake.requests(),
                            [](const FakeRequest& r) { return r.target.find("octetstream") != std::string::npos; }),
      0)
      << "a blob over the cap is not fetched";
  // Here the 404 of the item does become an error, unlike in `azure_file_at_commit`, which answers
  // without a value.
  auto missing = load_host_file_content(f.state, target, commit, "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(forge_error_display(missing.error()), "notfound:no such file at that commit");
}

}  // namespace
}  // namespace q7::forge
