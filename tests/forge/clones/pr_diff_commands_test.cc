// `pr_diff`, `pr_blob` and `pr_commit_diff` against the fake code host's GitHub model (and a GitLab merge request)
// and a real clone whose remote is the fake host itself (smart HTTP through git http-backend): the clone answers
// when it can, the host when it cannot; and the diff text built from host file entries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/clones/pr_diffs.h"
#include "forge/clones/pr_refs.h"
#include "forge/clones/remotes.h"
#include "forge/core/signin_internal.h"
#include "forge/github/github_internal.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"
#include "forge/pr_clone_fixture.h"
#include "forge/pulls/host_diffs_internal.h"
#include "git/fixture.h"
#include "support/fake_git_http.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::rev_parse;
using git::test::sh;
using test::FakeAnswer;
using test::FakeForge;
using test::FakeGithub;
using test::FakeRequest;

// A test folder for one host's case: secrets in files and git without the user's settings.
fs::path host_case_folder(const test::TempDir& tmp) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  git::test::hermetic_git();
  // Symbolic links are resolved once here, so the paths built from this folder, such as the
  // registered project and the `root` argument, share one spelling.
  return fs::canonical(tmp.path());
}

// `pr_diff` of a.txt in pull request `key`, asked as the interface does from the project `dir` and its clone
// "app"; the answer, and the requests the fake saw ("METHOD target" lines).
std::pair<CommandResult, std::string> pr_diff_of_a_txt(ForgeState& state, FakeForge& fake, const fs::path& dir,
                                                       const std::string& key) {
  // The project must be registered before the command runs: a `root` that no window has open is
  // not used, and the host answers in place of the clone, as the "project not open" case below
  // shows.
  AppState apps;
  apps.register_project_window(dir, "main");
  CommandTable table = pr_diff_commands(state, apps, std::make_shared<SshConfigCache>(""));
  Json args = {{"key", key}, {"path", "a.txt"}, {"root", dir.string()}, {"repo", "app"}};
  // The command is looked up by name, and a missing one becomes an error result, so a caller's
  // ASSERT reports it instead of the end iterator being dereferenced.
  auto found = std::ranges::find(table, std::string("pr_diff"), &Command::name);
  auto result = found == table.end() ? CommandResult(std::unexpected(std::string("no pr_diff command")))
                                     : found->body(CallContext{}, args);
  // The log is read after the command body has returned. It holds everything since the last
  // `clear_log`, so a case that signs in first and does not clear the log finds those requests in
  // here too.
  std::string asked;
  for (const FakeRequest& request : fake.requests()) asked += request.method + " " + request.target + "\n";
  // A braced return copies named locals into the pair unless they are moved.
  return {std::move(result), std::move(asked)};
}

// Each entry pins one rule. A patch without a final newline gets one, and one that has it gets no
// second. A rename with 0 changes is just its rename header, while 3 changes without a patch mean
// content the host did not show, written as a binary difference. A missing `patch` on a modified
// file reads the same way, but an empty one keeps the ---/+++ lines and adds an empty line.
TEST(HostDiffText, GithubEntries) {
  Json entries = Json::parse(R"([
    {"filename":"new.txt","status":"added","patch":"@@ -0,0 +1 @@\n+x"},
    {"filename":"gone.txt","status":"removed","patch":"@@ -1 +0,0 @@\n-x\n"},
    {"filename":"b.txt","previous_filename":"a.txt","status":"renamed","changes":0},
    {"filename":"d.txt","previous_filename":"c.txt","status":"renamed","changes":3},
    {"filename":"img.png","status":"modified"},
    {"filename":"empty.txt","status":"modified","patch":""}
  ])");
  // `list` refers to the array inside `entries`, so `entries` has to outlive it.
  const auto& list = entries.get_ref<const Json::array_t&>();
  EXPECT_EQ(
      github_files_to_diff_text(list, std::nullopt),
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+x\n"
      "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
      "diff --git a/a.txt b/b.txt\nrename from a.txt\nrename to b.txt\n"
      "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt\nBinary files a/c.txt and b/d.txt differ\n"
      "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n"
      "diff --git a/empty.txt b/empty.txt\n--- a/empty.txt\n+++ b/empty.txt\n\n");
  // With a path, just the matching entry is written, in the same form as in the whole text;
  // `std::nullopt` above asks for all entries.
  EXPECT_EQ(
      github_files_to_diff_text(list, "d.txt"),
      "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt\nBinary files a/c.txt and b/d.txt differ\n");
  EXPECT_EQ(github_files_to_diff_text(list, "c.txt"), "") << "a renamed file is found by its new name only";
}

// The first entry claims to be both new and deleted: new wins, and its mode comes from `b_mode`.
// The second names no mode and gets 100644. GitLab's own "Binary files differ" line is replaced by
// one with both file names. An empty diff of a file that is neither new, deleted nor renamed
// leaves the bare header, without the ---/+++ lines an empty GitHub patch gets.
TEST(HostDiffText, GitlabEntries) {
  Json entries = Json::parse(R"([
    {"new_path":"n.sh","old_path":"n.sh","new_file":true,"deleted_file":true,"b_mode":"100755","diff":"@@ -0,0 +1 @@\n+x\n"},
    {"new_path":"g","old_path":"g","deleted_file":true,"diff":"@@ -1 +0,0 @@\n-x"},
    {"new_path":"bin","old_path":"bin","diff":"Binary files differ\n"},
    {"new_path":"m","old_path":"m","a_mode":"","renamed_file":false,"diff":""}
  ])");
  EXPECT_EQ(gitlab_diffs_to_diff_text(entries.get_ref<const Json::array_t&>(), std::nullopt),
            "diff --git a/n.sh b/n.sh\nnew file mode 100755\n--- /dev/null\n+++ b/n.sh\n@@ -0,0 +1 @@\n+x\n"
            "diff --git a/g b/g\ndeleted file mode 100644\n--- a/g\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
            "diff --git a/bin b/bin\nBinary files a/bin and b/bin differ\n"
            "diff --git a/m b/m\n");
}

// The host roads of GitLab and Gitea: commit diffs, file diffs and files at a commit.
TEST(HostDiffRoads, GitlabAndGitea) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  {
    // The GitLab fixture has a scope of its own, so its fake host and state are gone before the
    // Gitea fixture is built.
    HostFixture f(ForgeKind::kGitlab);
    // The key is resolved once, and the loaders below all take the resulting target; it is
    // asserted because it is dereferenced from here on.
    auto target = resolve_pr_target(f.state, f.key(7));
    ASSERT_TRUE(target);
    const std::string project = "/api/v4/projects/acme%2Fwidgets";
    // Routes are given without a query: this one also answers the request that carries
    // `?per_page=100`, which is why the full target is checked separately below.
    f.fake.route("GET", project + "/repository/commits/" + sha + "/diff",
                 FakeAnswer{.body = R"([{"new_path":"a","old_path":"a","diff":"@@ -1 +1 @@\n-x\n+y\n"}])"});
    auto commit = load_commit_diff(f.state, *target, sha);
    ASSERT_TRUE(commit) << forge_error_display(commit.error());
    EXPECT_EQ(commit->text, "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n");
    EXPECT_FALSE(commit->truncated);
    // `targets` keeps the query, so the last entry shows the page size the loader asked for as
    // well as the path.
    EXPECT_EQ(f.targets().back(), "GET " + project + "/repository/commits/" + sha + "/diff?per_page=100");
    // The list holds two files, so the loader has to pick one out. The second is a pure rename:
    // its empty diff must still give the rename header.
    f.fake.route("GET", project + "/merge_requests/7/diffs",
                 FakeAnswer{.body = R"([{"new_path":"a","old_path":"a","diff":"@@ -1 +1 @@\n-x\n+y\n"},)"
                                    R"({"new_path":"b","old_path":"old-b","renamed_file":true,"diff":""}])"});
    auto one = load_host_file_diff(f.state, *target, "b");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "diff --git a/old-b b/b\nrename from old-b\nrename to b\n");
    // A name that matches nothing is a success with empty text, not an error, so the result can be
    // dereferenced.
    EXPECT_EQ(load_host_file_diff(f.state, *target, "old-b")->text, "") << "found by its new name only";
    // GitLab takes the file path as a single URL segment, so the slash is encoded along with the
    // space: `src/a b.txt` becomes `src%2Fa%20b.txt`. The Gitea road below keeps the slash and
    // encodes just the space.
    f.fake.route("GET", project + "/repository/files/src%2Fa%20b.txt/raw",
                 FakeAnswer{.body = "hello", .content_type = "text/plain"});
    auto blob = load_host_file_content(f.state, *target, sha, "src/a b.txt");
    ASSERT_TRUE(blob) << forge_error_display(blob.error());
    EXPECT_EQ(blob->text, "hello");
    // The commit travels in the query as `ref`, apart from the path.
    EXPECT_EQ(f.targets().back(), "GET " + project + "/repository/files/src%2Fa%20b.txt/raw?ref=" + sha);
  }
  HostFixture f(ForgeKind::kGitea);
  auto target = resolve_pr_target(f.state, f.key(7));
  ASSERT_TRUE(target);
  const std::string repo = "/api/v1/repos/acme/widgets";
  // Gitea answers with finished diff text where GitLab sends JSON entries. The "similarity index"
  // line is not one the entry builders above write, so finding it in the results shows the host's
  // text is passed on as it came.
  const std::string diff =
      "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n"
      "diff --git a/old-b b/b\nsimilarity index 100%\nrename from old-b\nrename to b\n";
  // The space shows that the id is encoded into the path. The loader itself accepts such an id;
  // the form of an id is checked earlier, by the `pr_commit_diff` command.
  f.fake.route("GET", repo + "/git/commits/abc%20d.diff", FakeAnswer{.body = diff, .content_type = "text/plain"});
  auto commit = load_commit_diff(f.state, *target, "abc d");
  ASSERT_TRUE(commit) << forge_error_display(commit.error());
  EXPECT_EQ(commit->text, diff);
  EXPECT_EQ(f.fake.requests().back().header("accept"), "text/plain");
  f.fake.route("GET", repo + "/pulls/7.diff", FakeAnswer{.body = diff, .content_type = "text/plain"});
  // Without a path the whole text comes back unchanged, the section for `a` included.
  EXPECT_EQ(load_host_file_diff(f.state, *target, std::nullopt)->text, diff);
  // Here the file is cut out of the diff text, whose section header carries both names, so the old
  // name finds it too; in the GitHub and GitLab entry lists the old name finds nothing.
  EXPECT_EQ(load_host_file_diff(f.state, *target, "old-b")->text,
            "diff --git a/old-b b/b\nsimilarity index 100%\nrename from old-b\nrename to b\n")
      << "found by its old name too";
  // The length is passed because a plain C string would end at the NUL and leave three bytes, with
  // nothing binary about them.
  std::string binary("PNG\0x", 5);
  f.fake.route("GET", repo + "/raw/src/a%20b.png", FakeAnswer{.body = binary, .content_type = "image/png"});
  auto blob = load_host_file_content(f.state, *target, sha, "src/a b.png");
  ASSERT_TRUE(blob) << forge_error_display(blob.error());
  EXPECT_TRUE(blob->binary);
  // The size counts the bytes received, although the content is not returned as text.
  EXPECT_EQ(blob->size, 5u);
  EXPECT_EQ(f.targets().back(), "GET " + repo + "/raw/src/a%20b.png?ref=" + sha);
  EXPECT_EQ(f.fake.requests().back().header("accept"), "application/octet-stream");
  // The 404 has to arrive as its own error kind, so a caller can tell a file absent at that commit
  // from a failed request.
  f.fake.route("GET", repo + "/raw/gone", FakeAnswer{.status = 404});
  EXPECT_EQ(load_host_file_content(f.state, *target, sha, "gone").error().kind, ForgeErrorKind::kNotFound);
}

// Two limits decide the answer. A NUL among the first 8000 bytes makes the file binary, and more
// than `kBlobTextCap` bytes leaves out the text without calling it binary. Invalid UTF-8 is
// replaced, not refused. The size stays that of the raw bytes: the last case has 3 bytes, though
// its text has 5 once the bad byte has become the three-byte replacement character.
TEST(HostDiffText, FileBytesToAnswer) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
    bool binary;
  };
  // Index 7999 is the 8000th byte, the last one searched for a NUL; one place further, in
  // `at_8000`, the NUL goes unnoticed and stays in the text.
  std::string at_7999(8001, 'a');
  at_7999[7999] = '\0';
  std::string at_8000(8001, 'a');
  at_8000[8000] = '\0';
  // The cap itself still gives text and one byte more does not. The literals around \xff are split
  // because a hex escape takes in every hex digit that follows, and `b` is one.
  const Case cases[] = {
      {"", "", false},
      {std::string(kBlobTextCap, 'x'), std::string(kBlobTextCap, 'x'), false},
      {std::string(kBlobTextCap + 1, 'x'), std::nullopt, false},
      {at_7999, std::nullopt, true},
      {at_8000, at_8000, false},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       false},
  };
  for (const Case& c : cases) {
    LocalBlob blob = decode_file_blob(c.bytes);
    // The text is optional, so this also tells an empty file, whose text is "", from a file whose
    // text is withheld.
    EXPECT_EQ(blob.text, c.text) << c.bytes.size();
    EXPECT_EQ(blob.binary, c.binary) << c.bytes.size();
    EXPECT_EQ(blob.size, c.bytes.size());
  }
}

// work: main (a.txt) and topic (a.txt changed, b.txt added); app has marker hooks.
class DiffCommands : public test::PrCloneFixture {
 protected:
  // The first script builds `work`, the second runs in the clone. Each hook is written with the
  // clone's full path already filled in, so it creates the same marker file wherever git runs it.
  // Git takes a relative hooks path from the folder the hook runs in, so the copy under `NUL`
  // would catch a hooks path of that name being read as a folder.
  DiffCommands()
      : PrCloneFixture(
            "echo base > a.txt && git add a.txt && git commit -qm base && git checkout -qb topic"
            " && echo changed > a.txt && echo new > b.txt && git add . && git commit -qm two",
            "mkdir NUL && for h in .git/hooks/reference-transaction NUL/reference-transaction"
            " .git/hooks/post-checkout; do"
            "   printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$PWD/../marker\" > $h && chmod +x $h; done") {
    // This is the host's version of the same change. It is routed for every test, so a test of the
    // clone road has to show that it was not read.
    fake_.route("GET", "/api/v3/repos/acme/widgets/pulls/7/files", FakeAnswer{.body = R"([
        {"filename":"a.txt","status":"modified","patch":"@@ -1 +1 @@\n-base\n+changed"},
        {"filename":"b.txt","status":"added","patch":"@@ -0,0 +1 @@\n+new"}])"});
    // The commands share the fixture's state and projects, which lets tests look into `state_`
    // after a call.
    table_ = pr_diff_commands(state_, apps_, std::make_shared<SshConfigCache>(""));
    // The fixture's own setup may have made requests; clearing them here lets a test take an empty
    // log as proof that its call asked nothing.
    fake_.clear_log();
  }

  // Requests are compared by path without the query, so each page of a list counts as one read of
  // it.
  size_t host_reads(const std::string& path) const {
    size_t n = 0;
    for (const FakeRequest& request : fake_.requests()) n += request.path == path;
    return n;
  }
  // The hooks write one level above the clone, which is this test's folder.
  bool marker() const { return fs::exists(dir_ / "marker"); }
};

// The clone starts without the head commit, so a local answer needs a fetch from the pull
// request's ref first. The test then checks what the fetch leaves behind: a ref under `refs/q7`,
// no hook run, no read of the host's file list, and a registry entry for the repository.
TEST_F(DiffCommands, FileDiffFromTheCloneFetchesTheHeadWithoutHooks) {
  Json answer = call("pr_diff", {{"path", "a.txt"}, {"root", dir_.string()}, {"repo", "app"}});
  // A failed call comes back as a plain string such as "bad:invalid path", so this check comes
  // before the fields are read by name.
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["source"], "local");
  EXPECT_EQ(answer["headSha"], head_);
  EXPECT_EQ(answer["mergeBase"], base_);
  EXPECT_NE(answer["text"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_EQ(answer["text"].get<std::string>().find("b.txt"), std::string::npos) << "only the named file";
  // The fetched head is kept under `refs/q7`, outside the clone's branches and remote-tracking
  // refs.
  EXPECT_EQ(rev_parse(app_, "refs/q7/pr/7/head"), head_);
  EXPECT_FALSE(marker()) << "a hook of the clone ran";
  EXPECT_EQ(host_reads("/api/v3/repos/acme/widgets/pulls/7/files"), 0u);
  {
    // The inner scope gives the mutex back before the next `call`, which goes through the same
    // registry.
    std::lock_guard lock(state_.pr_refs_jobs.mutex);
    auto& jobs = state_.pr_refs_jobs.value[fake_.http_host() + "/acme/widgets#7"];
    // An assertion and not an expectation, because the first entry is read right after.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].repo, app_.string());
    // The tag is the same word that stands in the ref name, `refs/q7/pr/7/head`; the other hosts'
    // tests show `mr`, `az`, `bbdc` and `bb` in that place.
    EXPECT_EQ(jobs[0].host_tag, "pr");
  }
  // The whole pull request, and again for the same repository: still one registry entry.
  Json whole = call("pr_diff", {{"root", dir_.string()}, {"repo", "app"}});
  // `b/b.txt` is the new-side name in the diff header, so its presence shows that leaving out
  // `path` widened the diff beyond a.txt.
  EXPECT_NE(whole["text"].get<std::string>().find("b/b.txt"), std::string::npos);
  std::lock_guard lock(state_.pr_refs_jobs.mutex);
  EXPECT_EQ(state_.pr_refs_jobs.value[fake_.http_host() + "/acme/widgets#7"].size(), 1u);
}

// Missing or unusable clone arguments are not errors: the call falls back to the host's file list.
// After the four ways to miss the clone come a list too long to read in full and a clone that is
// found but cannot fetch the head.
TEST_F(DiffCommands, FileDiffFromTheHostWhenTheCloneCannotAnswer) {
  struct Case {
    Json args;
    const char* why;
  } cases[] = {
      {{{"path", "a.txt"}, {"root", dir_.string()}}, "root without repo"},
      {{{"path", "a.txt"}, {"repo", "app"}}, "repo without root"},
      {{{"path", "a.txt"}, {"root", "/nowhere"}, {"repo", "app"}}, "project not open"},
      {{{"path", "a.txt"}, {"root", dir_.string()}, {"repo", "work"}}, "no remote names the project"},
  };
  for (const Case& c : cases) {
    Json answer = call("pr_diff", c.args);
    ASSERT_TRUE(answer.is_object()) << c.why << answer.dump();
    EXPECT_EQ(answer["source"], "api") << c.why;
    EXPECT_EQ(answer["baseSha"], base_);
    EXPECT_EQ(answer["headSha"], head_);
    // The merge base appears in answers worked out from the clone; the host road gives `baseSha`
    // and `headSha` and leaves this field out rather than sending it empty.
    EXPECT_FALSE(answer.contains("mergeBase")) << c.why;
    EXPECT_EQ(answer["truncated"], false);
    // The routed patch has no final newline and no file header; both are added when the text is
    // built.
    EXPECT_EQ(answer["text"], "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-base\n+changed\n");
  }
  EXPECT_FALSE(fs::exists(app_ / ".git/refs/q7")) << "nothing fetched";

  // A list longer than the host road reads (20 pages of 100): the diff of the whole says it lacks files, as does
  // one of a file past the cut; one of a file read is whole.
  fake_.route("GET", "/api/v3/repos/acme/widgets/pulls/7/files", [this](const FakeRequest& request) {
    // The ampersand matters: `per_page=100` also contains `page=`, and a search for that alone
    // would read 100 as the page. From `?per_page=100&page=3` this takes 3, and a first request
    // without a page number counts as page 1.
    auto at = request.target.find("&page=");
    int page = at == std::string::npos ? 1 : std::stoi(request.target.substr(at + 6));
    Json entries = Json::array();
    // Names run on across pages: page 3 gives f200.txt to f299.txt, and page 20 ends with
    // f1999.txt.
    for (int i = 0; i < 100; ++i) {
      entries.push_back({{"filename", fmt::format("f{}.txt", (page - 1) * 100 + i)},
                         {"status", "added"},
                         {"patch", "@@ -0,0 +1 @@\n+x"}});
    }
    // Every page names a next one, so the list has no end of its own and the reader's page limit
    // is what stops it.
    std::string next = fmt::format("<{}/api/v3/repos/acme/widgets/pulls/7/files?per_page=100&page={}>; rel=\"next\"",
                                   fake_.http_url(), page + 1);
    return FakeAnswer{.body = entries.dump(), .headers = {{"Link", next}}};
  });
  // With 20 pages read, f1999.txt is the last file seen, since 19 * 100 + 99 = 1999, and its diff
  // is complete. f4999.txt would be on page 50, so the answer cannot say whether it exists and is
  // marked truncated. The null path stands for the whole pull request.
  for (auto [path, truncated] : {std::pair<Json, bool>{nullptr, true}, {"f4999.txt", true}, {"f1999.txt", false}}) {
    Json args = {{"root", dir_.string()}};
    // A null path is left out of the arguments altogether instead of being sent as null.
    if (!path.is_null()) args["path"] = path;
    Json answer = call("pr_diff", args);
    ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["truncated"], truncated) << path;
  }

  // The clone is found but cannot reach the head: the host answers, and the repository is recorded all the same.
  sh(dir_ / "remote.git", "git update-ref -d refs/pull/7/head");
  // None of the calls above fetched into this clone, so with the remote's ref deleted it has no
  // way to get the head commit.
  Json fallback = call("pr_diff", {{"path", "a.txt"}, {"root", dir_.string()}, {"repo", "app"}});
  EXPECT_EQ(fallback["source"], "api") << fallback.dump();
  std::lock_guard lock(state_.pr_refs_jobs.mutex);
  EXPECT_EQ(state_.pr_refs_jobs.value[fake_.http_host() + "/acme/widgets#7"].size(), 1u);
}

// A GitLab merge request whose head the bare repository keeps only as refs/merge-requests/7/head.
TEST(DiffCommandsGitlab, MergeRequestHeadFetchedIntoTheClone) {
  // Declared first and so destroyed last: the folder outlives the fake server and the state that
  // use it.
  test::TempDir tmp;
  fs::path dir = host_case_folder(tmp);
  // The topic commit is pushed under a ref that a plain clone does not fetch, so `app` starts
  // without it. `--no-local` is needed for that: cloning from a local path would otherwise copy or
  // link the whole object store, head commit included, and no fetch would be needed.
  sh(dir,
     "git init -q work && cd work && echo base > a.txt && git add a.txt && git commit -qm base"
     " && git checkout -qb topic && echo changed > a.txt && git commit -qam two"
     " && git init -q --bare ../remote.git && git push -q ../remote.git main topic:refs/merge-requests/7/head"
     " && cd .. && git clone -q --no-local remote.git app");
  FakeForge fake;
  // The clone was made from a folder, so its origin has to be pointed at the fake host before it
  // can be matched with the key `host/acme/widgets` and fetched over HTTP.
  sh(dir / "app", "git remote set-url origin " + fake.http_url() + "/acme/widgets.git");
  test::serve_git_repository(fake, "acme/widgets", dir / "remote.git");
  std::string base = rev_parse(dir / "work", "main");
  std::string head = rev_parse(dir / "work", "topic");
  fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"username":"tanuki"})"});
  // Signing in has to work even when the host does not know this endpoint.
  fake.route("GET", "/api/v4/personal_access_tokens/self", FakeAnswer{.status = 404});
  ForgeState state;
  ASSERT_TRUE(connect_token_account({.config_dir = *app_config_dir(),
                                     .host = fake.http_host(),
                                     .token = "tok_abcdef",
                                     .state = &state,
                                     .kind = ForgeKind::kGitlab}));
  // Source and target project ids are equal, so this is no fork and the head is looked for in the
  // target's own repository. `diff_refs` gives the base and head the diff is taken between.
  Json mr = {{"iid", 7},
             {"references", {{"full", "acme/widgets!7"}}},
             {"state", "opened"},
             {"sha", head},
             {"source_branch", "topic"},
             {"target_branch", "main"},
             {"source_project_id", 1},
             {"target_project_id", 1},
             {"diff_refs", {{"base_sha", base}, {"head_sha", head}, {"start_sha", base}}}};
  // The merge request is routed but its diff list is not, so the expected diff has to come from
  // the clone.
  fake.route("GET", "/api/v4/projects/acme%2Fwidgets/merge_requests/7", FakeAnswer{.body = mr.dump()});
  auto [result, asked] = pr_diff_of_a_txt(state, fake, dir, fake.http_host() + "/acme/widgets#7");
  ASSERT_TRUE(result) << result.error();
  Json answer = Json::parse(answer_to_text(*result));
  EXPECT_EQ(answer["source"], "local") << answer.dump();
  EXPECT_NE(answer["text"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_EQ(rev_parse(dir / "app", "refs/q7/mr/7/head"), head);
}

// An Azure DevOps Server pull request: the bare repository keeps its merge as refs/pull/7/merge, whose second
// parent is the head; the clone reaches the fake server over TLS through its own resolve and CA settings.
TEST(DiffCommandsAzure, MergeRefFetchedIntoTheClone) {
  test::TempDir tmp;
  fs::path dir = host_case_folder(tmp);
  // `--no-ff` forces a real merge commit; without it main would just move forward to topic and
  // there would be no second parent. The merge is made on a detached HEAD so that `main` stays at
  // the base commit. Only the merge ref carries topic to the bare repository, and the clone does
  // not fetch that ref by itself.
  sh(dir,
     "git init -q work && cd work && echo base > a.txt && git add a.txt && git commit -qm base"
     " && git checkout -qb topic && echo changed > a.txt && git commit -qam two"
     " && git checkout -q --detach main && git merge -q --no-ff -m merge topic"
     " && git init -q --bare ../remote.git && git push -q ../remote.git main HEAD:refs/pull/7/merge"
     " && cd .. && git clone -q --no-local remote.git app");
  FakeForge fake;
  // The name has no address of its own. Git and the state's HTTP client are each told separately
  // to reach it at the fake server.
  const std::string host = "ado.test:" + std::to_string(fake.https_port());
  // This git build leaves http.sslCAInfo unused; the fake's authority reaches it through the environment.
  test::ScopedEnv authority("GIT_SSL_CAINFO", FakeForge::ca_file().string());
  // The resolve setting has the form host:port:address, and `host` already includes the port, so
  // just the address is appended.
  sh(dir / "app", "git remote set-url origin https://" + host +
                      "/tfs/coll/proj/_git/repo.git"
                      " && git config http.curloptResolve " +
                      host + ":127.0.0.1");
  test::serve_git_repository(fake, "tfs/coll/proj/_git/repo", dir / "remote.git");
  std::string base = rev_parse(dir / "work", "main");
  std::string head = rev_parse(dir / "work", "topic");
  const std::string repo_api = "/tfs/coll/proj/_apis/git/repositories/repo";
  fake.route("GET", "/tfs/coll/_apis/projects", FakeAnswer{.body = R"({"value":[]})"});
  fake.route(
      "GET", "/tfs/coll/_apis/connectionData",
      FakeAnswer{
          .body =
              R"({"authenticatedUser":{"id":"6b1c2d3e-0000-4000-8000-00000000000a","providerDisplayName":"Ada"}})"});
  // The pull request names topic as its source commit. The merge commit that the ref points at
  // appears nowhere in these answers.
  Json pull = {{"pullRequestId", 7},
               {"status", "active"},
               {"sourceRefName", "refs/heads/topic"},
               {"targetRefName", "refs/heads/main"},
               {"repository", {{"name", "repo"}, {"project", {{"name", "proj"}}}}},
               {"lastMergeSourceCommit", {{"commitId", head}}},
               {"lastMergeTargetCommit", {{"commitId", base}}}};
  fake.route("GET", repo_api + "/pullrequests/7", FakeAnswer{.body = pull.dump()});
  // Topic branches off at the tip of main, so the common commit of this iteration is the base
  // itself.
  fake.route("GET", repo_api + "/pullRequests/7/iterations",
             FakeAnswer{.body = Json{{"value", Json::array({{{"id", 1},
                                                             {"sourceRefCommit", {{"commitId", head}}},
                                                             {"commonRefCommit", {{"commitId", base}}}}})}}
                                    .dump()});
  fake.route("GET", repo_api + "/pullRequests/7/threads", FakeAnswer{.body = R"({"value":[]})"});
  // These options serve the state's HTTP client and do not reach the git process, which has its
  // own certificate file from the environment and its own resolve setting in the clone.
  http::ClientOptions options;
  options.TEST_extra_ca_file = FakeForge::ca_file().string();
  options.TEST_connect_to = {fake.connect_to(host)};
  ForgeState state{options};
  CommandTable accounts = forge_commands(state);
  auto add = std::ranges::find(accounts, std::string("pr_account_add_token"), &Command::name);
  // The host is left empty and the collection is given as a full address, so the server, its port
  // and the `/tfs` path all come from `org`.
  auto added =
      add->body(CallContext{},
                {{"kind", "azure"}, {"host", ""}, {"org", "https://" + host + "/tfs/coll"}, {"token", "tok_abcdef"}});
  ASSERT_TRUE(added) << added.error();
  // The key leaves out the `/tfs` path and the `_git` part that both stand in the clone's remote
  // address; the two still have to be recognised as the same repository.
  auto [result, asked] = pr_diff_of_a_txt(state, fake, dir, host + "/coll/proj/repo#7");
  ASSERT_TRUE(result) << result.error() << "\n" << asked;
  Json answer = Json::parse(answer_to_text(*result));
  EXPECT_EQ(answer["source"], "local") << answer.dump() << "\n" << asked;
  // The reported head is topic's commit, not the merge commit that was fetched.
  EXPECT_EQ(answer["headSha"], head);
  EXPECT_NE(answer["text"].get<std::string>().find("+changed"), std::string::npos);
  // The stored ref points at the merge commit, and `^2` names its second parent, the pull
  // request's head.
  EXPECT_EQ(rev_parse(dir / "app", "refs/q7/az/7/merge^2"), head);
}

// A Bitbucket Data Center pull request on a server at /bitbucket, whose bare repository keeps the head as
// refs/pull-requests/7/from, while the host names the head as seven upper-case hex digits: the fetched ref does
// not pass the head check, so it is removed and the host answers.
TEST(DiffCommandsBbdc, AHeadTheRefDoesNotMatchIsDroppedAndTheHostAnswers) {
  test::TempDir tmp;
  fs::path dir = host_case_folder(tmp);
  // The head needs a letter among its first seven digits, or upper case changes nothing and the ref does match
  // (about one commit in 27): the message changes until it has one.
  sh(dir,
     "git init -q work && cd work && echo base > a.txt && git add a.txt && git commit -qm base"
     " && git checkout -qb topic && echo changed > a.txt && git commit -qam two"
     " && while ! git rev-parse HEAD | cut -c1-7 | grep -q '[a-f]'; do git commit -q --amend -m \"two $(date +%N)\"; "
     "done"
     " && git init -q --bare ../remote.git && git push -q ../remote.git main topic:refs/pull-requests/7/from"
     " && cd .. && git clone -q --no-local remote.git app");
  FakeForge fake;
  const std::string host = "bbdc.test:" + std::to_string(fake.https_port());
  test::ScopedEnv authority("GIT_SSL_CAINFO", FakeForge::ca_file().string());
  sh(dir / "app", "git remote set-url origin https://" + host +
                      "/bitbucket/scm/proj/app.git"
                      " && git config http.curloptResolve " +
                      host + ":127.0.0.1");
  test::serve_git_repository(fake, "bitbucket/scm/proj/app", dir / "remote.git");
  std::string base = rev_parse(dir / "work", "main");
  std::string head = rev_parse(dir / "work", "topic");
  // A head that starts 3fa09bc is announced as 3FA09BC. It means the same commit to a reader, but
  // it differs from the lower-case id git gives for the fetched ref.
  std::string upper = head.substr(0, 7);
  // `std::toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string api = "/bitbucket/rest/api/latest";
  const std::string pr = api + "/projects/PROJ/repos/app/pull-requests/7";
  // The signed-in user's name comes in a response header here, not in the body; the user list
  // routed next holds the matching record.
  fake.route("GET", api + "/application-properties",
             FakeAnswer{.body = R"({"version":"8.19.1"})", .headers = {{"x-ausername", "jane"}}});
  fake.route("GET", api + "/users",
             FakeAnswer{.body = R"({"values":[{"name":"jane","slug":"jane"}],"isLastPage":true})"});
  // Both sides of the pull request use this one record, so the head is expected in the same
  // repository and not in a fork.
  Json repository = {{"id", 1}, {"slug", "app"}, {"project", {{"key", "PROJ"}}}};
  Json pull = {{"id", 7},
               {"title", "Fix"},
               {"state", "OPEN"},
               {"fromRef", {{"displayId", "topic"}, {"latestCommit", upper}, {"repository", repository}}},
               {"toRef", {{"displayId", "main"}, {"latestCommit", base}, {"repository", repository}}}};
  fake.route("GET", pr, FakeAnswer{.body = pull.dump()});
  fake.route("GET", pr + "/changes", FakeAnswer{.body = R"({"values":[],"isLastPage":true})"});
  // This server describes a diff as hunks and segments of lines, so the text has to be put
  // together from them. Both spans are written out even when they are 1, which gives `@@ -1,1 +1,1
  // @@` below, where the GitHub patches say `@@ -1 +1 @@`.
  Json diff = {{"diffs",
                {{{"source", {{"toString", "a.txt"}}},
                  {"destination", {{"toString", "a.txt"}}},
                  {"hunks",
                   {{{"sourceLine", 1},
                     {"sourceSpan", 1},
                     {"destinationLine", 1},
                     {"destinationSpan", 1},
                     {"segments",
                      {{{"type", "REMOVED"}, {"lines", {{{"line", "base"}}}}},
                       {{"type", "ADDED"}, {"lines", {{{"line", "changed"}}}}}}}}}}}}}};
  fake.route("GET", pr + "/diff/a.txt", FakeAnswer{.body = diff.dump()});
  http::ClientOptions options;
  options.TEST_extra_ca_file = FakeForge::ca_file().string();
  options.TEST_connect_to = {fake.connect_to(host)};
  ForgeState state{options};
  // The server's path is stored with the account and is not part of the host, so the key used
  // below has no `/bitbucket` in it.
  auto added = connect_token_account({.config_dir = *app_config_dir(),
                                      .host = host,
                                      .server_path = "/bitbucket",
                                      .token = "dc_token_123",
                                      .state = &state,
                                      .kind = ForgeKind::kBitbucketDc});
  ASSERT_TRUE(added) << forge_error_display(added.error());
  // The requests of signing in are dropped, so what `asked` holds below was caused by the diff
  // call alone.
  fake.clear_log();
  auto [result, asked] = pr_diff_of_a_txt(state, fake, dir, host + "/PROJ/app#7");
  ASSERT_TRUE(result) << result.error() << "\n" << asked;
  Json answer = Json::parse(answer_to_text(*result));
  EXPECT_EQ(answer["source"], "api") << answer.dump() << "\n" << asked;
  // The host's spelling of the head is passed on as it came, upper case and seven digits long.
  EXPECT_EQ(answer["headSha"], upper);
  EXPECT_EQ(answer["text"], "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-base\n+changed\n");
  EXPECT_NE(asked.find("/bitbucket/scm/proj/app.git/"), std::string::npos) << "the clone fetched first\n" << asked;
  // The failed check must not leave the ref behind, or the clone would keep a head that was never
  // accepted.
  EXPECT_FALSE(rev_parse_commit(dir / "app", "refs/q7/bbdc/7/head")) << "the ref that failed the check is still there";
  std::lock_guard lock(state.pr_refs_jobs.mutex);
  EXPECT_EQ(state.pr_refs_jobs.value[host + "/PROJ/app#7"].size(), 1u) << "the repository is recorded all the same";
}

// A Bitbucket Cloud pull request from a fork: the head is fetched from the fork's own https address on the
// Bitbucket web host (served here by a second bare repository), never from an address the answer names.
TEST(DiffCommandsBitbucket, AForkHeadIsFetchedFromTheForksWebAddress) {
  test::TempDir tmp;
  fs::path dir = host_case_folder(tmp);
  // The bare repositories divide the history: `remote.git` has just main, and topic exists only in
  // `fork.git`, as the branch `feature`. The clone is made from the first, so it can get the head
  // from the fork alone.
  sh(dir,
     "git init -q work && cd work && echo base > a.txt && git add a.txt && git commit -qm base"
     " && git checkout -qb topic && echo changed > a.txt && git commit -qam two"
     " && git init -q --bare ../remote.git && git push -q ../remote.git main"
     " && git init -q --bare ../fork.git && git push -q ../fork.git topic:refs/heads/feature"
     " && cd .. && git clone -q --no-local remote.git app");
  FakeForge fake;
  // The port is needed for git's redirect to the fake server; the account, the key and the remote
  // addresses use the plain host name.
  const std::string web = "bitbucket.org:" + std::to_string(fake.https_port());
  test::ScopedEnv authority("GIT_SSL_CAINFO", FakeForge::ca_file().string());
  // Git reaches the fake's port in place of 443; the address q7 builds stays https://bitbucket.org/fork/web.git.
  sh(dir / "app",
     "git remote set-url origin https://bitbucket.org/acme/web.git"
     " && git config url.https://" +
         web +
         "/fork/.insteadOf https://bitbucket.org/fork/"
         " && git config http.curloptResolve " +
         web + ":127.0.0.1");
  // Only the fork is served to git. A fetch from the clone's origin, acme/web, would find nothing
  // here.
  test::serve_git_repository(fake, "fork/web", dir / "fork.git");
  std::string base = rev_parse(dir / "work", "main");
  std::string head = rev_parse(dir / "work", "topic");
  fake.route("GET", "/2.0/user", FakeAnswer{.body = R"({"uuid":"{u-1}","nickname":"me"})"});
  // Both commits are given as 12-digit prefixes, and the fork is named just by `full_name`, with
  // no clone address in the answer.
  Json pull = {{"id", 7},
               {"title", "Fix"},
               {"state", "OPEN"},
               {"author", {{"uuid", "{u-2}"}, {"nickname", "ann"}}},
               {"source",
                {{"branch", {{"name", "feature"}}},
                 {"commit", {{"hash", head.substr(0, 12)}}},
                 {"repository", {{"full_name", "fork/web"}}}}},
               {"destination",
                {{"branch", {{"name", "main"}}},
                 {"commit", {{"hash", base.substr(0, 12)}}},
                 {"repository", {{"full_name", "acme/web"}}}}}};
  const std::string repo_api = "/2.0/repositories/acme/web";
  fake.route("GET", repo_api + "/pullrequests/7", FakeAnswer{.body = pull.dump()});
  // The full ids come from these two lookups; the merge base is then asked for with the full ids,
  // head first.
  fake.route("GET", repo_api + "/commit/" + head.substr(0, 12), FakeAnswer{.body = Json{{"hash", head}}.dump()});
  fake.route("GET", repo_api + "/commit/" + base.substr(0, 12), FakeAnswer{.body = Json{{"hash", base}}.dump()});
  fake.route("GET", repo_api + "/merge-base/" + head + ".." + base, FakeAnswer{.body = Json{{"hash", base}}.dump()});
  http::ClientOptions options;
  options.TEST_extra_ca_file = FakeForge::ca_file().string();
  // Both names lead to the fake server: the API has a host of its own, apart from the web host
  // that the account and the key name.
  options.TEST_connect_to = {fake.connect_to("api.bitbucket.org"), fake.connect_to("bitbucket.org")};
  ForgeState state{options};
  auto added = connect_token_account({.user = "me@example.com",
                                      .config_dir = *app_config_dir(),
                                      .host = "bitbucket.org",
                                      .token = "bb_api_token",
                                      .state = &state,
                                      .kind = ForgeKind::kBitbucket});
  ASSERT_TRUE(added) << forge_error_display(added.error());
  fake.clear_log();
  auto [result, asked] = pr_diff_of_a_txt(state, fake, dir, "bitbucket.org/acme/web#7");
  ASSERT_TRUE(result) << result.error() << "\n" << asked;
  Json answer = Json::parse(answer_to_text(*result));
  EXPECT_EQ(answer["source"], "local") << answer.dump() << "\n" << asked;
  EXPECT_NE(answer["text"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_NE(asked.find("GET /fork/web.git/info/refs"), std::string::npos) << asked;
  // The stored ref is compared with the full 40-digit id, though the pull request gave just its
  // first 12 digits.
  EXPECT_EQ(rev_parse(dir / "app", "refs/q7/bb/7/head"), head);
}

// The second call names no clone, so the path check stands ahead of the host road as well as the
// clone road. The empty request log shows that a refused path costs neither a fetch nor a host
// call.
TEST_F(DiffCommands, PathsAreCheckedBeforeAnything) {
  EXPECT_EQ(call("pr_diff", {{"path", "../x"}, {"root", dir_.string()}, {"repo", "app"}}), "bad:path outside project");
  EXPECT_EQ(call("pr_diff", {{"path", "a/b:c"}}), "bad:invalid path");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DiffCommands, BlobsFromTheCloneAndFromTheHost) {
  // Files of every size rule in the clone's own history.
  sh(app_,
     "head -c 2097152 /dev/zero | tr '\\0' x > big && head -c 2097153 /dev/zero | tr '\\0' x > bigger"
     " && (head -c 7999 /dev/zero | tr '\\0' a; printf '\\0') > nul.bin && git add . && git commit -qm files");
  // This commit exists in the clone alone, so a right answer about its files cannot have come from
  // the host.
  std::string local = rev_parse(app_, "HEAD");
  // Passes both `root` and `repo`, so the clone is tried first; a commit it does not have goes on
  // to the host.
  auto blob = [&](const std::string& sha, const std::string& path) {
    return call("pr_blob", {{"sha", sha}, {"path", path}, {"root", dir_.string()}, {"repo", "app"}});
  };
  // 2097152 bytes is 2 * 1024 * 1024, the largest size still sent as text; `bigger` has one byte
  // more and returns just its size.
  Json big = blob(local, "big");
  EXPECT_EQ(big["text"].get<std::string>().size(), 2097152u);
  EXPECT_EQ(big["binary"], false);
  EXPECT_EQ(blob(local, "bigger"), (Json{{"text", nullptr}, {"binary", false}, {"size", 2097153}}));
  // The file is 7999 letters and then a NUL. The NUL is at index 7999, the last place searched, so
  // the file counts as binary.
  EXPECT_EQ(blob(local, "nul.bin"), (Json{{"text", nullptr}, {"binary", true}, {"size", 8000}}));
  EXPECT_EQ(blob(local, "a.txt"), (Json{{"text", "base\n"}, {"binary", false}, {"size", 5}}));
  EXPECT_TRUE(fake_.requests().empty()) << "the clone answered";
  // In turn: an id of 5 digits, one of 65, one of seven characters with a `g` that is no hex
  // digit, and then a valid id with a path that climbs out and one that is absolute. All five get
  // the same refusal.
  for (auto [sha, path] : {std::pair{local.substr(0, 5), std::string("a.txt")},
                           {local + std::string(25, '0'), "a.txt"},
                           {"abcdefg", "a.txt"},
                           {local, "../x"},
                           {local, "/etc/passwd"}}) {
    EXPECT_EQ(blob(sha, path), "bad:invalid blob request") << sha << " " << path;
  }

  // A commit the clone lacks, and calls without the project: the host's raw content.
  fake_.route("GET", "/api/v3/repos/acme/widgets/contents/dir/a%20b.txt", [](const FakeRequest& request) {
    // The request is checked inside the answer: with a wrong accept header or a wrong `ref` the
    // body says "wrong request", and the comparison below fails with that text.
    return FakeAnswer{.body = request.header("accept") == "application/vnd.github.raw" &&
                                      request.target.ends_with(fmt::format("?ref={}", std::string(40, 'c')))
                                  ? "from host"
                                  : "wrong request",
                      .content_type = "application/vnd.github.raw; charset=utf-8"};
  });
  Json host = blob(std::string(40, 'c'), "dir/a b.txt");
  EXPECT_EQ(host, (Json{{"text", "from host"}, {"binary", false}, {"size", 9}}));
  // Without `repo` the clone cannot be named, and the host gives the same answer as it did after
  // the clone's miss.
  EXPECT_EQ(call("pr_blob", {{"sha", std::string(40, 'c')}, {"path", "dir/a b.txt"}, {"root", dir_.string()}}), host);
  // A host or proxy that ignores the raw type answers the contents record: its base64 is the file, never the
  // record's own text; a record without the bytes fails plainly.
  for (auto [body, expected] :
       {std::pair{std::string(R"({"type":"file","encoding":"base64","content":"ZnJvbSBo\nb3N0\n"})"),
                  Json{{"text", "from host"}, {"binary", false}, {"size", 9}}},
        {R"({"type":"file","encoding":"none","content":""})",
         "network:the code host answered the file's contents without its bytes"},
        {R"({"type":"dir"})", "network:the code host answered neither the raw file nor its contents"},
        {R"({"type":"file","encoding":"base64","content":"**"})",
         "network:the code host answered unreadable file contents"}}) {
    // The new route takes the place of the earlier one for the same path. In the first body the
    // JSON newlines sit inside the base64, so the decoder has to skip them to reach the nine bytes
    // of "from host".
    fake_.route("GET", "/api/v3/repos/acme/widgets/contents/dir/a%20b.txt", FakeAnswer{.body = body});
    EXPECT_EQ(blob(std::string(40, 'c'), "dir/a b.txt"), expected) << body;
  }
  fake_.route("GET", "/api/v3/repos/acme/widgets/contents/missing",
              FakeAnswer{.status = 404, .body = R"({"message":"Not Found"})"});
  // The clone does have this commit, but the call names no clone, so the host is asked. Its 404
  // becomes a "notfound:" error with the host's own message.
  EXPECT_EQ(call("pr_blob", {{"sha", local}, {"path", "missing"}}), "notfound:HTTP 404: Not Found");
}

TEST_F(DiffCommands, CommitDiffLocallyAndFromTheHost) {
  // The root commit, from the clone: no parent, every file against nothing.
  Json root_commit = call("pr_commit_diff", {{"sha", base_}, {"root", dir_.string()}, {"repo", "app"}});
  EXPECT_EQ(root_commit["source"], "local") << root_commit.dump();
  // A root commit has no parent, and the answer says so with an empty `baseSha` instead of leaving
  // the field out.
  EXPECT_EQ(root_commit["baseSha"], "");
  EXPECT_NE(root_commit["text"].get<std::string>().find("+base"), std::string::npos);
  // The head exists only on the host's pull-request ref: fetched, then diffed locally.
  Json head = call("pr_commit_diff", {{"sha", head_.substr(0, 10)}, {"root", dir_.string()}, {"repo", "app"}});
  EXPECT_EQ(head["source"], "local") << head.dump();
  // The call gave ten digits; once the commit is in the clone, the answer carries the full id.
  EXPECT_EQ(head["headSha"], head_);
  EXPECT_EQ(head["baseSha"], base_);
  EXPECT_FALSE(marker());

  // The host road: GitHub lists at most 300 files of a commit.
  std::string sha = std::string(39, 'd') + "D";
  // 300 entries may be the whole commit or a list cut at the limit. The two look alike, so exactly
  // 300 is reported as truncated and 299 as complete.
  for (size_t files : {299u, 300u}) {
    Json list = Json::array();
    for (size_t i = 0; i < files; ++i)
      list.push_back({{"filename", fmt::format("f{}", i)}, {"status", "added"}, {"patch", "@@ -0,0 +1 @@\n+x"}});
    fake_.route("GET", "/api/v3/repos/acme/widgets/commits/" + sha, FakeAnswer{.body = Json{{"files", list}}.dump()});
    Json answer = call("pr_commit_diff", {{"sha", sha}, {"root", dir_.string()}, {"repo", "app"}});
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    // The clone was named in the call, but no repository here has this commit, so the host had to
    // answer.
    EXPECT_EQ(answer["source"], "api");
    EXPECT_EQ(answer["truncated"], files == 300);
    EXPECT_EQ(answer["headSha"], sha) << "the id as sent";
    // The host's answer names no parent, so the base stays empty here as it does for a root
    // commit.
    EXPECT_EQ(answer["baseSha"], "");
    EXPECT_FALSE(answer.contains("mergeBase"));
  }
  // A record without `files` counts as a commit that changes nothing: empty text and no error.
  fake_.route("GET", "/api/v3/repos/acme/widgets/commits/" + sha, FakeAnswer{.body = "{}"});
  EXPECT_EQ(call("pr_commit_diff", {{"sha", sha}})["text"], "");
  // Six digits are too few, 65 too many, and the seven-character one is long enough but `g` is not
  // a hex digit.
  for (const std::string& bad : {std::string("abcdef"), std::string(65, 'a'), std::string("abcdefg")}) {
    EXPECT_EQ(call("pr_commit_diff", {{"sha", bad}}), "bad:invalid commit id");
  }
  // The account comes first, even with an id that is wrong as well.
  for (const auto& command : table_) {
    // The command is run straight from the table here, because this case brings a key of its own.
    if (command.name != "pr_commit_diff") continue;
    // No account is connected for this host and "xyz" is no commit id. The error is about the
    // account, so a caller learns first that a sign-in is needed.
    auto result = command.body(CallContext{}, Json{{"key", "127.0.0.1:1/acme/widgets#7"}, {"sha", "xyz"}});
    EXPECT_EQ(result.error(), "auth:no account connected for 127.0.0.1:1");
  }
}

// The account's health follows the host's answers: a 401 marks it for a new sign-in, and the next
// request that succeeds clears the mark without one.
TEST_F(DiffCommands, AHostRefusalMarksTheAccountForANewSignIn) {
  std::string sha(40, 'e');
  fake_.route("GET", "/api/v3/repos/acme/widgets/commits/" + sha,
              FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  EXPECT_EQ(call("pr_commit_diff", {{"sha", sha}}), "auth:HTTP 401: Bad credentials");
  // The accounts are loaded again from the config folder at each call, so what is checked is the
  // stored state. An account that is not found gives `kUnknown`, which neither check below
  // accepts.
  auto health = [&] {
    for (const ForgeAccount& account : load_forge_accounts(*app_config_dir())) {
      if (account.host == fake_.http_host()) return account.health;
    }
    return AccountHealth::kUnknown;
  };
  EXPECT_EQ(health(), AccountHealth::kReauth);
  // The same request now succeeds, which also shows that an account marked for a new sign-in is
  // still used for requests.
  fake_.route("GET", "/api/v3/repos/acme/widgets/commits/" + sha, FakeAnswer{.body = R"({"files":[]})"});
  EXPECT_EQ(call("pr_commit_diff", {{"sha", sha}})["source"], "api");
  EXPECT_EQ(health(), AccountHealth::kOk);
}

}  // namespace
}  // namespace q7::forge
