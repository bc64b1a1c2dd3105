// The pr_ account commands from outside: q7-harness against the fake code host, over HTTP and over TLS with
// the harness's test flags.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "forge/loopback_client.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/harness_client.h"
#include "support/harness_process.h"
#include "support/test_env.h"

namespace q7::test {
namespace {

TEST(ForgeHarness, TokenSignInListAndRemoveOverTheCommandLine) {
  FakeForge fake;
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})", .headers = {{"X-OAuth-Scopes", "repo"}}});
  // The token is sent with spaces round it, while the log is searched below for the bare token, so
  // a padded copy in the log would be found too.
  nlohmann::json add = {{"id", 1},
                        {"cmd", "pr_account_add_token"},
                        {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "  tok_abcdef  "}}}};
  auto run = run_harness({add.dump(), R"({"id":2,"cmd":"pr_accounts_list"})"}, {{"Q7_SECRETS_BACKEND", "file"}});
  auto added = answer_of(run, 1);
  ASSERT_TRUE(added && added->contains("ok")) << run.err;
  std::string id = (*added)["ok"]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("gh-[0-9a-f]{8}")));
  EXPECT_EQ((*answer_of(run, 2))["ok"][0]["id"], id);
  EXPECT_EQ(run.err.find("tok_abcdef"), std::string::npos) << "the token never reaches a log line";

  // The removal runs in a second harness process, so it only works because the first one stored
  // the account on disk.
  nlohmann::json remove = {{"id", 3}, {"cmd", "pr_account_remove"}, {"args", {{"accountId", id}}}};
  auto again = run_harness({remove.dump(), R"({"id":4,"cmd":"pr_accounts_list"})"}, {{"Q7_SECRETS_BACKEND", "file"}});
  EXPECT_EQ((*answer_of(again, 3))["ok"], nullptr);
  EXPECT_EQ((*answer_of(again, 4))["ok"], nlohmann::json::array());
}

TEST(ForgeHarness, HostAnswersBecomeErrorTexts) {
  FakeForge fake;
  // The other origin would answer with a valid user, so a followed redirect would end in a
  // connected account and not in an error.
  fake.foreign().route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"elsewhere"})"});
  // An error text starts with its kind, followed by the status and the host's message. A rate
  // limit puts the reset time from the header between them: "rate:1700000000:". The 502 has no
  // body, so it gets a fixed explanation.
  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {{.status = 401, .body = R"({"message":"Bad credentials"})"}, "auth:HTTP 401: Bad credentials"},
      {{.status = 502}, "network:HTTP 502: the code host's gateway got no valid answer from its server"},
      {{.status = 403,
        .body = R"({"message":"API rate limit exceeded"})",
        .headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}},
       "rate:1700000000:HTTP 403: API rate limit exceeded"},
      {{.status = 302, .headers = {{"Location", fake.foreign().http_url() + "/api/v3/user"}}},
       "network:refused a redirect to another origin"},
  };
  for (const auto& c : cases) {
    // Routing the same path again replaces the answer of the previous case.
    fake.route("GET", "/api/v3/user", c.answer);
    nlohmann::json add = {{"id", 1},
                          {"cmd", "pr_account_add_token"},
                          {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "tok_abcdef"}}}};
    auto run = run_harness({add.dump()}, {{"Q7_SECRETS_BACKEND", "file"}});
    auto answer = answer_of(run, 1);
    ASSERT_TRUE(answer && answer->contains("err")) << run.err;
    EXPECT_EQ((*answer)["err"], c.error);
  }
  // Checked once after the loop: no case may have sent a request to the other origin, where the
  // token could have gone along.
  EXPECT_TRUE(fake.foreign().requests().empty());
}

TEST(ForgeHarness, TlsNeedsTheTestAuthorityFlag) {
  FakeForge fake;
  fake.route("GET", "/api/v3/meta", FakeAnswer{.body = R"({"installed_version":"3.9.0"})"});
  nlohmann::json probe = {
      {"id", 1}, {"cmd", "pr_server_probe"}, {"args", {{"kind", "github"}, {"baseUrl", "ghe.test"}}}};
  // The mapping sends connections for ghe.test:443 to the fake's port on the loopback address. The
  // client still believes it talks to ghe.test, so the certificate is checked against that name.
  std::string mapped = "ghe.test:443:127.0.0.1:" + std::to_string(fake.https_port());
  // Both runs use the same mapping and differ only in the test authority, so the "tls:" error
  // comes from the failed certificate check and not from an unreachable host.
  auto refused = run_harness({probe.dump()}, {}, 20000, {"--test-connect-to", mapped});
  auto failed = answer_of(refused, 1);
  ASSERT_TRUE(failed && failed->contains("err")) << refused.err;
  EXPECT_TRUE((*failed)["err"].get<std::string>().starts_with("tls:")) << *failed;

  auto trusted =
      run_harness({probe.dump()}, {}, 20000, {"--test-ca", FakeForge::ca_file().string(), "--test-connect-to", mapped});
  auto answer = answer_of(trusted, 1);
  ASSERT_TRUE(answer && answer->contains("ok")) << trusted.err << " " << (answer ? answer->dump() : "");
  EXPECT_EQ((*answer)["ok"]["version"], "3.9.0");
  // A bare host name gets https and the API path. The real port of the fake must not appear,
  // because the mapping works below the address.
  EXPECT_EQ((*answer)["ok"]["apiBase"], "https://ghe.test/api/v3");
}

// pr_get, pr_files and pr_threads from outside, against a GitHub Enterprise fake.
TEST(ForgeHarness, PullRequestLoadingOverTheCommandLine) {
  FakeForge fake;
  FakeGithub github(fake);
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  std::vector<std::pair<std::string, std::string>> env = {{"Q7_SECRETS_BACKEND", "file"}};
  nlohmann::json add = {{"id", 1},
                        {"cmd", "pr_account_add_token"},
                        {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "tok_abcdef"}}}};
  // Each later call starts a new harness process and relies on the account stored by this one.
  ASSERT_TRUE(answer_of(run_harness({add.dump()}, env), 1)->contains("ok"));

  FakeGithubPull pull;
  pull.node = {{"id", "PR_1"},
               {"number", 7},
               {"title", "T"},
               {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRefOid", "h1"},
               {"updatedAt", "2024-05-01T10:00:00Z"},
               {"autoMergeRequest", {{"mergeMethod", "MERGE"}}},
               {"mergeQueueEntry", {{"state", "QUEUED"}}}};
  // One file more than the 2000 that a listing returns, so the cut and its warning both show.
  for (int i = 0; i < 2001; ++i) pull.files.push_back({{"path", fmt::format("f{}", i)}, {"changeType", "ADDED"}});
  pull.comments = {{{"id", "IC_1"}, {"body", "hi"}}};
  pull.endless_threads = true;
  // This is the same instant as the node's 10:00:00Z, written with an offset: 12:00 minus two
  // hours. The change check has to compare times, not texts, to find the pull request unchanged.
  pull.updated_at = "2024-05-01T12:00:00+02:00";
  pull.head_sha = "h1";
  github.put("acme/widgets", 7, pull);
  // The model refuses these two fields, so loading the details only succeeds with a document that
  // leaves them out.
  github.refuse_field("autoMergeRequest");
  github.refuse_field("totalCommentsCount");
  // The leading zeros are deliberate: the number is read as 7, and the answers carry the key in
  // its plain form.
  std::string key = fake.http_host() + "/acme/widgets#007";
  auto call = [&](const char* cmd, nlohmann::json args) {
    args["key"] = key;
    // The log is cleared before each run, so the request counts below belong to a single command.
    fake.clear_log();
    auto run = run_harness({nlohmann::json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump()}, env);
    auto answer = answer_of(run, 1);
    EXPECT_TRUE(answer && answer->contains("ok")) << run.err << (answer ? answer->dump() : "");
    return std::pair{answer ? (*answer)["ok"] : nlohmann::json(), run.err};
  };

  // Both the time and the head agree with the host, so the answer is null. The check is one REST
  // request, and no GraphQL document is sent.
  auto [unchanged, _] =
      call("pr_get", {{"ifChanged", true}, {"since", {{"updatedAt", "2024-05-01T10:00:00Z"}, {"headSha", "h1"}}}});
  EXPECT_EQ(unchanged, nullptr);
  ASSERT_EQ(fake.requests().size(), 1u) << "the change check alone";
  EXPECT_EQ(fake.requests()[0].path, "/api/v3/repos/acme/widgets/pulls/7");

  auto [detail, err] = call("pr_get", nlohmann::json::object());
  EXPECT_EQ(detail["key"], fake.http_host() + "/acme/widgets#7");
  // The node has both an auto-merge request and a queue entry. Only the first is refused, yet the
  // detail goes without both, because the leaner document gives up the queue state along with it.
  EXPECT_EQ(detail["autoMerge"], nullptr);
  EXPECT_EQ(detail["mergeQueued"], false);
  auto queries = github.queries();
  // The first document and two further attempts, until neither refused field is left in it.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2].find("autoMergeRequest"), std::string::npos);
  EXPECT_EQ(queries[2].find("totalCommentsCount"), std::string::npos);

  auto [files, files_err] = call("pr_files", nlohmann::json::object());
  // The surplus file is dropped with a warning in the error output; the command itself still
  // succeeds.
  ASSERT_EQ(files.size(), 2000u);
  // The keys come out in alphabetical order, so the exact text can be compared. Counts that the
  // node does not have are written as 0.
  EXPECT_EQ(
      files[0].dump(),
      R"({"additions":0,"binary":false,"comments":0,"deletions":0,"path":"f0","status":"added","viewed":"unviewed"})");
  EXPECT_NE(files_err.find("lists more than 2000 files"), std::string::npos) << files_err;

  auto [threads, threads_err] = call("pr_threads", nlohmann::json::object());
  // The conversation comment survives although the review threads never come to an end; having no
  // path tells it apart from a comment on a file.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["id"], "IC_1");
  EXPECT_EQ(threads[0]["path"], nullptr);
  // One request for the comments and 100 for the threads. Without that limit the command would go
  // on asking, as the model always offers another page.
  EXPECT_EQ(fake.requests().size(), 101u) << "the comments, then review threads up to the hundredth page";

  // Zero is refused as a number although "007" was accepted. The second key is well formed, so it
  // gets as far as the account lookup and fails there.
  nlohmann::json zero = {{"id", 1}, {"cmd", "pr_get"}, {"args", {{"key", fake.http_host() + "/acme/widgets#0"}}}};
  nlohmann::json stranger = {{"id", 2}, {"cmd", "pr_get"}, {"args", {{"key", "127.0.0.1:1/acme/widgets#7"}}}};
  auto refused = run_harness({zero.dump(), stranger.dump()}, env);
  EXPECT_EQ((*answer_of(refused, 1))["err"],
            "bad:invalid pull request key \"" + fake.http_host() + "/acme/widgets#0\"");
  EXPECT_EQ((*answer_of(refused, 2))["err"], "auth:no account connected for 127.0.0.1:1");
}

// A review submitted from outside leaves its reviewed head; removing the account takes that head and the
// account's unsent comments with it.
TEST(ForgeHarness, ApprovalThenAccountRemoval) {
  FakeForge fake;
  FakeGithub github(fake);
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  std::vector<std::pair<std::string, std::string>> env = {{"Q7_SECRETS_BACKEND", "file"}};
  nlohmann::json add = {{"id", 1},
                        {"cmd", "pr_account_add_token"},
                        {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "tok_abcdef"}}}};
  auto added = answer_of(run_harness({add.dump()}, env), 1);
  ASSERT_TRUE(added && added->contains("ok"));
  std::string account = (*added)["ok"]["id"];
  FakeGithubPull pull;
  pull.node = {{"id", "PR_1"},
               {"number", 7},
               {"title", "T"},
               {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRefOid", "0123abcd"},
               {"updatedAt", "2024-05-01T10:00:00Z"}};
  pull.head_sha = "0123abcd";
  github.put("acme/widgets", 7, pull);
  std::string key = fake.http_host() + "/acme/widgets#7";

  // This comment is only saved as a draft; it is never sent, so that the removal has something
  // local to delete.
  nlohmann::json draft = {{"clientId", "client-kept"}, {"body", "later"}, {"mode", "single"}, {"headSha", "0123abcd"}};
  std::vector<nlohmann::json> lines = {
      {{"id", 1},
       {"cmd", "pr_review_submit"},
       {"args", {{"key", key}, {"event", "approve"}, {"body", "LGTM"}, {"reviewedHead", "0123abcd"}}}},
      {{"id", 2}, {"cmd", "pr_draft_save"}, {"args", {{"key", key}, {"entry", draft}}}},
  };
  auto run = run_harness({lines[0].dump(), lines[1].dump()}, env);
  for (int id : {1, 2}) {
    auto answer = answer_of(run, id);
    ASSERT_TRUE(answer && answer->contains("ok")) << run.err << (answer ? answer->dump() : "");
  }
  EXPECT_EQ(github.pull("acme/widgets", 7).reviews.at(0)["state"], "APPROVED");
  // XDG_DATA_HOME must be set in the test's own environment and be the one the harness uses, since
  // the test looks straight into the harness's data.
  auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME"));
  std::filesystem::path ledger;
  // The ledger is found by its file name, so the test does not depend on the folders above it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (entry.path().filename() == "pr-reviewed.json") ledger = entry.path();
  }
  ASSERT_FALSE(ledger.empty());
  std::string text = read_text(ledger);
  // The account id and the reviewed head must be there before the removal; otherwise the checks at
  // the end would pass without proving anything.
  EXPECT_NE(text.find(account), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sha":"0123abcd")"), std::string::npos) << text;
  // Drafts are kept next to the ledger in a folder for each account, so removing an account can
  // delete its folder as a whole.
  auto drafts = ledger.parent_path() / "pr-review" / account;
  ASSERT_TRUE(std::filesystem::exists(drafts));

  nlohmann::json remove = {{"id", 3}, {"cmd", "pr_account_remove"}, {"args", {{"accountId", account}}}};
  auto removed = run_harness({remove.dump()}, env);
  EXPECT_EQ((*answer_of(removed, 3))["ok"], nullptr) << removed.err;
  // The ledger is shared between accounts, so only this account's entries go from it, while the
  // drafts folder disappears entirely.
  EXPECT_EQ(read_text(ledger).find(account), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(drafts));
}

}  // namespace
}  // namespace q7::test

namespace q7::test {
namespace {

// A browser sign-in shows its page through the link settings: in the built-in browser by default, remembered
// as a sign-in link. A refusal at its redirect ends it.
TEST(ForgeHarness, SignInPageOpensThroughTheLinkSettings) {
  // The sign-in command answers only once the redirect has arrived. The test therefore needs a
  // running process in which it can act between the command and its answer.
  HarnessProcess harness(sandbox_dir() / "control", {"Q7_SECRETS_BACKEND=file"});
  harness.send({{"id", 1},
                {"cmd", "pr_account_oauth_start"},
                {"args", {{"kind", "gitea"}, {"host", "gitea.test"}, {"clientId", "app1"}}}});
  auto opened = harness.event("browser:open", std::chrono::seconds(20));
  ASSERT_TRUE(opened);
  std::string url = (*opened)["payload"]["tab"]["url"];
  ASSERT_TRUE(url.starts_with("https://gitea.test/login/oauth/authorize?client_id=app1&")) << url;
  // The redirect's port and the sign-in's state, from the address shown.
  auto after = [&](const std::string& mark, const std::string& stop) {
    size_t at = url.find(mark);
    if (at == std::string::npos) return std::string();
    at += mark.size();
    return url.substr(at, url.find(stop, at) - at);
  };
  // The redirect address is itself a query value, so its colon and slash are percent-encoded as
  // %3A and %2F.
  std::string port = after("127.0.0.1%3A", "%2F"), state = after("&state=", "&");
  ASSERT_FALSE(port.empty() || state.empty()) << url;
  // The test plays the browser and calls the waiting listener directly. It returns the state from
  // the address shown, which ties the refusal to this sign-in.
  auto page = forge::browser_exchange(static_cast<uint16_t>(std::stoi(port)),
                                      "GET /callback?error=access_denied&state=" + state + " HTTP/1.1\r\n\r\n");
  // The browser gets an ordinary page even for a refusal; the error goes to the command that is
  // still waiting, as its answer below shows.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  auto ended = harness.answer(1, std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["err"], "auth:Access was denied in the browser.");
  harness.send({{"id", 2}, {"cmd", "browser_links_recent"}, {"args", nlohmann::json::object()}});
  auto recent = harness.answer(2);
  ASSERT_TRUE(recent && recent->contains("ok") && !(*recent)["ok"].empty()) << (recent ? recent->dump() : "");
  EXPECT_EQ((*recent)["ok"].back()["source"], "sign-in");
}

}  // namespace
}  // namespace q7::test
