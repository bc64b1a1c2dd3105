// The diff, file, commit-diff and checks commands from outside: q7-harness with an open project whose clone
// fetches from the fake code host over smart HTTP, and the GitHub Enterprise fake for the host's answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "git/fixture.h"
#include "support/fake_forge.h"
#include "support/fake_git_http.h"
#include "support/fake_github.h"
#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7::test {
namespace {

namespace fs = std::filesystem;
using git::test::rev_parse;
using git::test::sh;
using json = nlohmann::json;

// Feeds batches of JSON command lines to the harness and picks each answer out of the run by its
// id. An account is added in a run of its own, and a later run uses it, so the account has to
// outlast the run that added it; both runs get this same environment. The first test then asks for
// one pull request with and without a clone named, and reads from `source` which side answered.
// The second checks the order and the cut of a list of checks.
const std::vector<std::pair<std::string, std::string>> kEnv = {{"Q7_SECRETS_BACKEND", "file"}};

json line(int id, const std::string& cmd, json args) { return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}; }

void add_account(FakeForge& fake) {
  // The route must stand before the run, so that the new token can be answered with a login. An
  // ASSERT in a helper returns from the helper alone: a failed add is reported, but the calling
  // test goes on.
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  json add = line(1, "pr_account_add_token", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "tok_abcdef"}});
  auto run = run_harness({add.dump()}, kEnv);
  auto answer = answer_of(run, 1);
  ASSERT_TRUE(answer && answer->contains("ok")) << run.err;
}

TEST(PrDiffHarness, CloneFirstThenTheHost) {
  TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  git::test::hermetic_git();
  FakeForge fake;
  FakeGithub github(fake);
  add_account(fake);
  // The topic commit is pushed only as refs/pull/7/head, which a plain clone does not fetch, and
  // --no-local keeps git from copying the whole object store; so `app` starts without the head
  // commit. `big` is one byte over 2 MiB, and the NUL in nul.bin is its byte 8000, the last that
  // git's own binary check looks at. The hook under NUL would run if git took a hooks path of that
  // name as relative to the clone.
  sh(dir,
     "git init -q work && cd work && echo base > a.txt && git add a.txt && git commit -qm base"
     " && git checkout -qb topic && echo changed > a.txt && head -c 2097153 /dev/zero | tr '\\0' x > big"
     " && (head -c 7999 /dev/zero | tr '\\0' a; printf '\\0') > nul.bin && git add . && git commit -qm two"
     " && git init -q --bare ../remote.git && git push -q ../remote.git main topic:refs/pull/7/head"
     " && cd .. && git clone -q --no-local remote.git app && cd app && mkdir NUL"
     " && for h in .git/hooks/reference-transaction NUL/reference-transaction; do"
     "   printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$PWD/../marker\" > $h && chmod +x $h; done");
  fs::path app = dir / "app";
  // Changed only after cloning from disk: from here on a fetch from origin goes to the fake host.
  sh(app, "git remote set-url origin " + fake.http_url() + "/acme/widgets.git");
  serve_git_repository(fake, "acme/widgets", dir / "remote.git");
  std::string base = rev_parse(dir / "work", "main");
  std::string head = rev_parse(dir / "work", "topic");
  FakeGithubPull pull;
  pull.node = {{"id", "PR_7"},
               {"number", 7},
               {"title", "T"},
               {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRefName", "topic"},
               {"baseRefName", "main"},
               {"headRefOid", head},
               {"baseRefOid", base},
               {"isCrossRepository", false},
               {"headRepository", {{"nameWithOwner", "acme/widgets"}}}};
  github.put("acme/widgets", 7, pull);
  fake.route(
      "GET", "/api/v3/repos/acme/widgets/pulls/7/files",
      FakeAnswer{.body = R"([{"filename":"a.txt","status":"modified","patch":"@@ -1 +1 @@\n-base\n+changed"}])"});
  // Exactly 300 files and no sign of more; the answer is still expected to say `truncated`.
  json files = json::array();
  for (int i = 0; i < 300; ++i) files.push_back({{"filename", fmt::format("f{}", i)}, {"status", "added"}});
  // Well formed, but no commit of the clone has this id, so only the host can answer for it.
  std::string remote_only(40, 'f');
  fake.route("GET", "/api/v3/repos/acme/widgets/commits/" + remote_only,
             FakeAnswer{.body = json{{"files", files}}.dump()});

  std::string key = fake.http_host() + "/acme/widgets#7";
  std::string root = dir.string();
  // The project is opened first because the later commands name its root. Command 4 repeats
  // command 2 without `repo`, which leaves only the host to ask; command 7 cuts the commit id to
  // five digits.
  auto run = run_harness(
      {line(1, "project_open", {{"path", root}}).dump(),
       line(2, "pr_diff", {{"key", key}, {"path", "a.txt"}, {"root", root}, {"repo", "app"}}).dump(),
       line(3, "pr_diff", {{"key", key}, {"path", "../x"}, {"root", root}, {"repo", "app"}}).dump(),
       line(4, "pr_diff", {{"key", key}, {"path", "a.txt"}, {"root", root}}).dump(),
       line(5, "pr_blob", {{"key", key}, {"sha", head}, {"path", "big"}, {"root", root}, {"repo", "app"}}).dump(),
       line(6, "pr_blob", {{"key", key}, {"sha", head}, {"path", "nul.bin"}, {"root", root}, {"repo", "app"}}).dump(),
       line(7, "pr_blob", {{"key", key}, {"sha", head.substr(0, 5)}, {"path", "a.txt"}}).dump(),
       line(8, "pr_commit_diff", {{"key", key}, {"sha", remote_only}, {"root", root}, {"repo", "app"}}).dump()},
      kEnv, 60000);
  // A failed command yields a null value, on which the lookups below give null again, so one
  // failure does not hide the other results.
  auto ok = [&](int id) {
    auto answer = answer_of(run, id);
    EXPECT_TRUE(answer && answer->contains("ok")) << id << " " << run.err << (answer ? answer->dump() : "");
    return answer && answer->contains("ok") ? (*answer)["ok"] : json();
  };
  auto err = [&](int id) {
    auto answer = answer_of(run, id);
    return answer && answer->contains("err") ? (*answer)["err"] : json();
  };
  json local = ok(2);
  EXPECT_EQ(local["source"], "local");
  // The fetch wrote this ref into the clone, a ref update that would have fired the
  // reference-transaction hooks.
  EXPECT_EQ(rev_parse(app, "refs/q7/pr/7/head"), head);
  EXPECT_FALSE(fs::exists(dir / "marker")) << "a hook of the clone ran";
  EXPECT_EQ(err(3), "bad:path outside project");
  json host = ok(4);
  EXPECT_EQ(host["source"], "api");
  EXPECT_FALSE(host.contains("mergeBase"));
  // Too large is not the same as binary: the size is told, the text is null and `binary` stays
  // false.
  EXPECT_EQ(ok(5), (json{{"text", nullptr}, {"binary", false}, {"size", 2097153}}));
  EXPECT_EQ(ok(6)["binary"], true);
  EXPECT_EQ(err(7), "bad:invalid blob request");
  json commit = ok(8);
  EXPECT_EQ(commit["source"], "api");
  EXPECT_EQ(commit["truncated"], true);
}

TEST(PrDiffHarness, ChecksInOrderAndCapped) {
  FakeForge fake;
  add_account(fake);
  json contexts = json::array({{{"__typename", "StatusContext"}, {"id", "S"}, {"context", "ok"}, {"state", "SUCCESS"}},
                               {{"__typename", "CheckRun"}, {"databaseId", 2}, {"name", "q"}, {"status", "QUEUED"}},
                               {{"__typename", "CheckRun"},
                                {"databaseId", 1},
                                {"name", "f"},
                                {"status", "COMPLETED"},
                                {"conclusion", "FAILURE"}}});
  // With the three above this makes 101 contexts, of which the page below carries the first 100
  // and says that there is a next one.
  for (int i = 0; i < 98; ++i)
    contexts.push_back({{"__typename", "StatusContext"}, {"id", i}, {"context", "s"}, {"state", "SUCCESS"}});
  json first = json::array();
  for (size_t i = 0; i < 100; ++i) first.push_back(contexts[i]);
  json data = {
      {"repository",
       {{"pullRequest",
         {{"headRefOid", "h"},
          {"commits",
           {{"nodes",
             json::array({{{"commit",
                            {{"oid", "h"},
                             {"statusCheckRollup",
                              {{"state", "FAILURE"},
                               {"contexts", {{"pageInfo", {{"hasNextPage", true}}}, {"nodes", first}}}}}}}}})}}}}}}}};
  fake.graphql("repository", FakeAnswer{.body = json{{"data", data}}.dump()});
  auto run = run_harness({line(1, "pr_checks", {{"key", fake.http_host() + "/acme/widgets#7"}}).dump()}, kEnv);
  auto answer = answer_of(run, 1);
  ASSERT_TRUE(answer && answer->contains("ok")) << run.err;
  const json& checks = (*answer)["ok"]["checks"];
  ASSERT_EQ(checks.size(), 100u);
  // The host sent success, queued, failure; the answer puts the failure first, then the pending
  // check, then the successes.
  EXPECT_EQ(checks[0]["state"], "failure");
  EXPECT_EQ(checks[1]["state"], "pending");
  EXPECT_EQ(checks[2]["state"], "success");
  EXPECT_EQ((*answer)["ok"]["truncated"], true);
  EXPECT_EQ((*answer)["ok"]["rollup"], "failure");
}

}  // namespace
}  // namespace q7::test
