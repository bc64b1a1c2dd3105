// Token sign-in through the pr_ commands, renewal of an OAuth sign-in, and the gh token query, against the fake
// code host, the file secret store and stub programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "core/tool_path.h"
#include "forge/azure/azure_internal.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/reviewed_internal.h"
#include "secrets/secret_store.h"
#include "support/fake_forge.h"
#include "support/test_env.h"
#include "util/base64.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// Runs sign-in, server probing and token renewal against a fake code host, each test on a fixture
// of its own. The fixture joins fresh stores, the fake host and a ForgeState whose HTTP client is
// led to that host, and builds the command table on that state. A test sets the fake's answers
// with route, runs a command through call or a renewal through refresh_token, and then judges the
// result, the request log and what was stored. Renewal tests first save an account with an OAuth
// envelope as its secret. The gh tests put a stub script first on the tool search path instead of
// using the network.
struct SigninFixture {
  // The last argument overwrites a value already in the environment, so the file store is used
  // whatever the caller had set.
  SigninFixture() { ::setenv("Q7_SECRETS_BACKEND", "file", 1); }
  // Each case starts with no accounts and on the real time, whatever ran before it in this process.
  test::FreshStores stores;
  TEST_ClockRestore clock;
  FakeForge fake;
  // The initializer reads fake, and table is built from state, so the members have to stay in this
  // order. The client accepts the fake's certificate through the extra CA file, and requests to
  // the two named hosts are connected to the fake instead of the real servers.
  ForgeState state{[this] {
    http::ClientOptions options;
    options.TEST_extra_ca_file = FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("gitea.test"), fake.connect_to("api.bitbucket.org")};
    return options;
  }()};
  CommandTable table = forge_commands(state);
  std::filesystem::path config = *app_config_dir();

  // Finds the command by its exact name and runs its body directly with an empty context. An
  // unknown name comes back as an error, so a mistyped command fails the test's assertion with
  // that name in the message.
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  // The secret is filed under "forge." and the account id. The dereference needs the store read
  // itself to succeed; an empty optional means that no secret is stored.
  std::optional<std::string> secret(const std::string& id) { return *secret_store_get(config, "forge." + id); }
};

// The result has to hold an answer, so callers assert success first where failure is possible:
// dereferencing an expected that holds an error is undefined.
Json answer_value(const CommandResult& result) { return parse_json(answer_to_text(*result)).value(); }

TEST(TokenSignIn, AddsListsAndRemovesAGithubAccount) {
  SigninFixture f;
  f.fake.route("GET", "/api/v3/user",
               FakeAnswer{.body = R"({"login":"octo","avatar_url":"https://a/1","name":"Octo"})",
                          .headers = {{"X-OAuth-Scopes", "repo, read:org"}}});
  // The spaces around the token are there to be trimmed: both the Authorization header and the
  // stored secret are checked without them.
  auto added =
      f.call("pr_account_add_token", {{"kind", "github"}, {"host", f.fake.http_url()}, {"token", "  tok_abcdef  "}});
  ASSERT_TRUE(added) << added.error();
  Json account = answer_value(added);
  auto log = f.fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "GET /api/v3/user");
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok_abcdef");
  EXPECT_EQ(log[0].header("user-agent"), "q7-desktop");
  std::string id = account["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("gh-[0-9a-f]{8}"))) << id;
  EXPECT_EQ(account["scopes"], Json::array({"repo", "read:org"}));
  EXPECT_EQ(account["login"], "octo");
  EXPECT_EQ(account["health"], "ok");
  EXPECT_EQ(account["apiBase"], f.fake.http_url() + "/api/v3");
  // Checked on the raw text, because the parsed value need not show the order in which members
  // were written. The seven characters are the opening brace, the quoted id, the colon and the
  // opening quote of its value.
  EXPECT_EQ(answer_to_text(*added).substr(0, 7), "{\"id\":\"") << "members in record order";
  EXPECT_EQ(f.secret(id), "tok_abcdef");

  auto listed = f.call("pr_accounts_list", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(answer_value(listed), Json::array({account}));

  // From here on data is laid down for the account in each place that removal has to clear: a
  // cached answer, an outbox draft and a reviewed head.
  ForgeAuth auth{.account_id = id, .token = "tok_abcdef", .origin = *url_origin(f.fake.http_url())};
  ASSERT_TRUE(forge_get_cached(*f.state.http, f.fake.http_url() + "/api/v3/user", auth));
  auto drafts = *app_data_dir() / "pr-review";
  ASSERT_TRUE(
      put_outbox_entry(drafts, id, "h/a/b#1", OutboxEntry{.clientId = "client-01", .body = "b", .headSha = "h"}));
  record_reviewed_head(*app_data_dir(), id, "h/a/b#1", "abcdef0", unix_millis_now());
  // A second account with the same pull request key serves as the control: its record has to
  // survive the removal of the first.
  record_reviewed_head(*app_data_dir(), "other", "h/a/b#1", "abcdef0", unix_millis_now());
  ASSERT_TRUE(f.call("pr_account_remove", {{"accountId", id}}));
  EXPECT_FALSE(std::filesystem::exists(drafts / id));
  EXPECT_FALSE(lookup_reviewed_head(*app_data_dir(), id, "h/a/b#1", unix_millis_now()));
  EXPECT_TRUE(lookup_reviewed_head(*app_data_dir(), "other", "h/a/b#1", unix_millis_now()));
  EXPECT_EQ(answer_value(f.call("pr_accounts_list", Json::object())), Json::array());
  EXPECT_FALSE(f.secret(id));
  EXPECT_TRUE(f.state.http->cache.empty());
  // Removing the last account leaves the file in place with an empty list; it is not deleted.
  EXPECT_EQ(test::read_text(f.config / "forge-accounts.json"), "[]");

  // The Bitbucket and Azure DevOps tables are cleared first: a removal refused later leaves nothing in them.
  remember_recent_project(*f.state.bitbucket, "a.b", "team/app");
  remember_linked_azure_project("a.b", "myorg/kept/repo");
  auto bad_id = f.call("pr_account_remove", {{"accountId", "a.b"}});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "bad:invalid account id");
  EXPECT_TRUE(recent_projects(*f.state.bitbucket, "a.b").empty());
  EXPECT_EQ(azure_remembered_projects("a.b"), (std::pair<std::vector<std::string>, std::vector<std::string>>{}));
}

TEST(TokenSignIn, RefusalsNameTheProblemAndHideTheToken) {
  SigninFixture f;
  // The host quotes the token in its refusal. Only the last case below gets as far as this answer;
  // the others are refused on their arguments.
  f.fake.route("GET", "/api/v3/user",
               FakeAnswer{.status = 401, .body = R"({"message":"token tok_quoted_secret is revoked"})"});
  // Each row breaks one rule. The kind is matched with its case, so "GitHub" is unknown. A
  // username of spaces counts as missing, while "me" is present but not an email, and the two get
  // different messages.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"kind", "github"}, {"host", f.fake.http_url()}, {"token", "tok abc"}}, "bad:the token looks malformed"},
      {{{"kind", "github"}, {"host", f.fake.http_url()}, {"token", std::string(1025, 'a')}},
       "bad:the token looks malformed"},
      {{{"kind", "github"}, {"host", f.fake.http_url()}, {"token", "tok_abcdef"}, {"username", "me"}},
       "bad:this code host takes a token only"},
      {{{"kind", "GitHub"}, {"host", f.fake.http_url()}, {"token", "tok_abcdef"}}, "bad:unknown code host kind GitHub"},
      {{{"kind", "gitlab"}, {"host", f.fake.http_url()}, {"token", "tok_abcdef"}, {"org", "acme"}},
       "bad:only Azure DevOps takes an organization"},
      {{{"kind", "bitbucket"}, {"host", "bitbucket.org"}, {"token", "tok_abcdef"}, {"username", "  "}},
       "bad:Bitbucket needs the email of your Atlassian account with the API token"},
      {{{"kind", "bitbucket"}, {"host", "bitbucket.org"}, {"token", "tok_abcdef"}, {"username", "me"}},
       "bad:enter the email of your Atlassian account"},
      {{{"kind", "azure"}, {"host", ""}, {"token", "tok_abcdef"}},
       "bad:Azure DevOps needs the name of your organization"},
      {{{"kind", "github"}, {"host", "http://example.com"}, {"token", "tok_abcdef"}},
       "bad:only https servers are supported"},
      {{{"kind", "github"}, {"host", f.fake.http_url()}, {"token", "tok_quoted_secret"}},
       "auth:HTTP 401: token [redacted] is revoked"},
  };
  for (const auto& c : cases) {
    auto result = f.call("pr_account_add_token", c.args);
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.error) << c.args;
  }
  // The file has to be absent, not just empty: an account list that was written and then emptied
  // would leave "[]" behind.
  EXPECT_FALSE(std::filesystem::exists(f.config / "forge-accounts.json")) << "nothing stored before the host accepts";
}

TEST(TokenSignIn, ADataCenterHostKeepsItsServerPath) {
  SigninFixture f;
  // The stored account holds the host under /bitbucket, so a sign-in to /other on the same host
  // meets it. No answer is routed for this host, as the refusal has to come before a request.
  ForgeAccount stored = new_forge_account("bd-00000001", ForgeKind::kBitbucketDc, "bb.example.com");
  stored.basePath = "/bitbucket";
  stored.health = AccountHealth::kOk;
  ASSERT_TRUE(save_forge_account(f.config, stored, "t"));
  auto other = f.call("pr_account_add_token",
                      {{"kind", "bitbucket-dc"}, {"host", "https://bb.example.com/other"}, {"token", "tok_abcdef"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "bad:bb.example.com is already connected under another server path; disconnect it first");
  // Calls the function beneath the command, with the path as a field of its own. Its error message
  // has no "bad:" in front, unlike the command's error text above.
  auto path_on_github = connect_token_account({.config_dir = f.config,
                                               .host = "github.com",
                                               .server_path = "/x",
                                               .token = "tok_abcdef",
                                               .state = &f.state,
                                               .kind = ForgeKind::kGithub});
  ASSERT_FALSE(path_on_github);
  EXPECT_EQ(path_on_github.error().message, "this code host takes no server path");
}

TEST(ServerProbe, GithubAnswersAndOtherKindsWait) {
  SigninFixture f;
  // A 401 still identifies the server here: the version is taken from the body although the
  // request was refused.
  f.fake.route("GET", "/api/v3/meta", FakeAnswer{.status = 401, .body = R"({"installed_version":"3.12.1"})"});
  // The slash at the end of the base address is dropped, otherwise apiBase would contain a double
  // slash.
  auto probe = f.call("pr_server_probe", {{"kind", "github"}, {"baseUrl", f.fake.http_url() + "/"}});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(answer_to_text(*probe),
            R"({"apiBase":")" + f.fake.http_url() + R"(/api/v3","version":"3.12.1","deviceFlow":false})");
  // Routing the same path again replaces the earlier answer. A 404 means that this is no such
  // server, unlike the 401 before.
  f.fake.route("GET", "/api/v3/meta", FakeAnswer{.status = 404});
  auto missing = f.call("pr_server_probe", {{"kind", "github"}, {"baseUrl", f.fake.http_url()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "notfound:" + f.fake.http_url() + " does not look like a GitHub server (HTTP 404)");
  auto cloud = f.call("pr_server_probe", {{"kind", "bitbucket"}, {"baseUrl", "bitbucket.org"}});
  EXPECT_EQ(cloud.error(), "bad:Bitbucket Cloud needs no server check");
}

TEST(ServerProbe, GitlabGiteaAndForgejo) {
  // A row's outcome is either the whole JSON answer or the error text, and requests is the exact
  // number the probe may send.
  struct Case {
    std::string kind;
    std::string base;
    std::vector<std::pair<std::string, FakeAnswer>> routes;
    std::string outcome;
    size_t requests;
  };
  // This fixture only lends its address for writing the table. The probes run on a new fixture per
  // row, so log and routes start empty each time.
  SigninFixture f;
  std::string http = f.fake.http_url();
  // A 401 is enough to recognise GitLab, only without a version, but it rules out Gitea. After a
  // good Gitea version a second request asks for the Forgejo version: without a route for it the
  // flavor is gitea, with an answer it is forgejo. Plain http for Gitea is refused before a
  // request is sent.
  const Case cases[] = {
      {"gitlab",
       http,
       {{"/api/v4/version", FakeAnswer{.body = R"({"version":"17.2.1"})"}}},
       R"({"apiBase":")" + http + R"(/api/v4","version":"17.2.1","deviceFlow":false})",
       1},
      {"gitlab",
       http,
       {{"/api/v4/version", FakeAnswer{.status = 401, .body = R"({"message":"401 Unauthorized"})"}}},
       R"({"apiBase":")" + http + R"(/api/v4","deviceFlow":false})",
       1},
      {"gitlab",
       http,
       {{"/api/v4/version", FakeAnswer{.status = 404}}},
       "notfound:" + http + " does not look like a GitLab server (HTTP 404)",
       1},
      {"gitea",
       "gitea.test",
       {{"/api/v1/version", FakeAnswer{.body = R"({"version":"1.22.0"})"}}},
       R"({"apiBase":"https://gitea.test/api/v1","version":"1.22.0","deviceFlow":false,"flavor":"gitea"})",
       2},
      {"gitea",
       "https://gitea.test/",
       {{"/api/v1/version", FakeAnswer{.body = R"({"version":"9.0.0+gitea-1.22.0"})"}},
        {"/api/forgejo/v1/version", FakeAnswer{.body = R"({"version":"9.0.0"})"}}},
       R"({"apiBase":"https://gitea.test/api/v1","version":"9.0.0+gitea-1.22.0","deviceFlow":false,"flavor":"forgejo"})",
       2},
      {"gitea",
       "gitea.test",
       {{"/api/v1/version", FakeAnswer{.status = 401}}},
       "notfound:https://gitea.test does not look like a Gitea or Forgejo server (HTTP 401)",
       1},
      {"gitea", http, {}, "bad:only https servers are supported", 0},
  };
  for (const auto& c : cases) {
    SigninFixture g;
    for (const auto& [path, answer] : c.routes) g.fake.route("GET", path, answer);
    // Rows written with the lending fixture's address are moved to this one's. The name gitea.test
    // stays as it is, because each fixture's client connects it to its own fake.
    std::string base = c.base == http ? g.fake.http_url() : c.base;
    auto probe = g.call("pr_server_probe", {{"kind", c.kind}, {"baseUrl", base}});
    std::string outcome = probe ? answer_to_text(*probe) : probe.error();
    std::string expected = c.outcome;
    // Replaces each occurrence, since an expected text is written with the table's address and the
    // probe answers with its own.
    for (size_t at; (at = expected.find(http)) != std::string::npos;)
      expected.replace(at, http.size(), g.fake.http_url());
    EXPECT_EQ(outcome, expected) << c.kind << " " << c.base;
    auto log = g.fake.requests();
    EXPECT_EQ(log.size(), c.requests) << c.kind << " " << c.base;
    // A probe runs before there is an account, so no request may carry a credential.
    for (const auto& request : log) EXPECT_EQ(request.header_count("authorization"), 0u);
  }
}

TEST(TokenSignIn, GitlabScopesDecideReadOnly) {
  struct Case {
    FakeAnswer scopes;
    std::string outcome;  // "read-only", "writable" or the error
    Json stored_scopes;
  };
  // "api" makes the account writable even beside "read_api". The number 7 is dropped from the list
  // while its neighbours stay. Scopes that are no list, or an endpoint answering 404, leave the
  // scopes empty and the account writable; a 401 instead fails the whole sign-in.
  const Case cases[] = {
      {FakeAnswer{.body = R"({"scopes":["read_api","read_user",7]})"}, "read-only",
       Json::array({"read_api", "read_user"})},
      {FakeAnswer{.body = R"({"scopes":["read_api","api"]})"}, "writable", Json::array({"read_api", "api"})},
      {FakeAnswer{.body = R"({"scopes":"api"})"}, "writable", Json::array()},
      {FakeAnswer{.status = 404, .body = R"({"message":"404 Not Found"})"}, "writable", Json::array()},
      {FakeAnswer{.status = 401, .body = R"({"message":"401 Unauthorized"})"}, "auth:HTTP 401: 401 Unauthorized", {}},
  };
  for (const auto& c : cases) {
    SigninFixture f;
    f.fake.route("GET", "/api/v4/user",
                 FakeAnswer{.body = R"({"username":"tanuki","avatar_url":"https://a/t","name":"Tanuki"})"});
    f.fake.route("GET", "/api/v4/personal_access_tokens/self", c.scopes);
    auto added =
        f.call("pr_account_add_token", {{"kind", "gitlab"}, {"host", f.fake.http_url()}, {"token", "glpat_abcdef"}});
    // The colon tells the two sorts of outcome apart: errors start with a class such as "auth:",
    // while "read-only" and "writable" have none.
    if (c.outcome.find(':') != std::string::npos) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), c.outcome);
      continue;
    }
    ASSERT_TRUE(added) << added.error();
    Json account = answer_value(added);
    EXPECT_EQ(account["login"], "tanuki");
    EXPECT_EQ(account["name"], "Tanuki");
    EXPECT_EQ(account["apiBase"], f.fake.http_url() + "/api/v4");
    EXPECT_EQ(account["scopes"], c.stored_scopes);
    EXPECT_EQ(account["readOnly"], c.outcome == "read-only");
    auto log = f.fake.requests();
    // The user is read first and the token's own record second; the scopes come from that second
    // answer.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].target, "/api/v4/personal_access_tokens/self");
    if (c.outcome != "read-only") continue;
    // The sign-in's two requests are cleared away, so the empty log at the end proves that the
    // refused comment never reached the host.
    f.fake.clear_log();
    auto comment = f.call("pr_comment_add", {{"key", f.fake.http_host() + "/group/app#7"},
                                             {"clientId", "client-01"},
                                             {"body", "hello"},
                                             {"mode", "single"},
                                             {"headSha", "abc1234"}});
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "scope:this sign-in is read-only; reconnect with write access");
    EXPECT_TRUE(f.fake.requests().empty());
  }
}

TEST(TokenSignIn, GiteaUserOverTls) {
  SigninFixture f;
  // The empty picture and name are to be treated as absent, not kept as empty strings.
  f.fake.route("GET", "/api/v1/user", FakeAnswer{.body = R"({"login":"gitty","avatar_url":"","full_name":""})"});
  auto added = f.call("pr_account_add_token", {{"kind", "gitea"}, {"host", "gitea.test"}, {"token", "tok_abcdef"}});
  ASSERT_TRUE(added) << added.error();
  Json account = answer_value(added);
  EXPECT_EQ(account["login"], "gitty");
  // Passes both when the member is missing and when it is null, so the test does not fix which of
  // the two is written.
  EXPECT_FALSE(account.contains("name") && !account["name"].is_null());
  EXPECT_FALSE(account.contains("avatarUrl") && !account["avatarUrl"].is_null());
  EXPECT_EQ(account["apiBase"], "https://gitea.test/api/v1");
  EXPECT_TRUE(f.fake.requests().at(0).tls);
}

TEST(TokenSignIn, BitbucketCloudSignsInWithTheAtlassianEmail) {
  SigninFixture f;
  const std::string basic = "Basic " + base64_encode("me@example.com:bb_api_token");
  // The answer depends on the header, so the sign-in succeeds only if the email was trimmed before
  // it was joined to the token and encoded; the spaces passed below would otherwise change the
  // Base64 text and give a 401.
  f.fake.route("GET", "/2.0/user", [&](const test::FakeRequest& r) {
    if (r.header("authorization") != basic) return FakeAnswer{.status = 401, .body = R"({"error":{"message":"no"}})"};
    return FakeAnswer{.body = R"({"uuid":"{u-1}","display_name":"Me M","links":{"avatar":{"href":"http://a/x"}}})"};
  });
  auto added = f.call(
      "pr_account_add_token",
      {{"kind", "bitbucket"}, {"host", "bitbucket.org"}, {"token", "bb_api_token"}, {"username", "  me@example.com "}});
  ASSERT_TRUE(added) << added.error();
  Json account = answer_value(added);
  EXPECT_EQ(account["authUser"], "me@example.com");
  // The answer has no login name, so the display name fills both login and name.
  EXPECT_EQ(account["login"], "Me M");
  EXPECT_EQ(account["name"], "Me M");
  EXPECT_FALSE(account.contains("avatarUrl") && !account["avatarUrl"].is_null()) << "only https pictures are kept";
  EXPECT_EQ(account["apiBase"], "https://api.bitbucket.org/2.0");

  // This time the host quotes the encoded credential, not the token. substr(6) cuts off "Basic "
  // and leaves the Base64 text, so redaction has to know that form as well.
  f.fake.route(
      "GET", "/2.0/user",
      FakeAnswer{.status = 401, .body = Json{{"error", {{"message", "bad credential " + basic.substr(6)}}}}.dump()});
  auto refused = f.call(
      "pr_account_add_token",
      {{"kind", "bitbucket"}, {"host", "bitbucket.org"}, {"token", "bb_api_token"}, {"username", "me@example.com"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auth:HTTP 401: bad credential [redacted]");
}

// A Gitea account signed in through the browser, whose access token runs out in 30 s.
ForgeAccount gitea_oauth_account(SigninFixture& f, const std::string& id) {
  ForgeAccount account = new_forge_account(id, ForgeKind::kGitea, "gitea.test");
  account.apiBase = "https://gitea.test/api/v1";
  account.login = "me";
  account.authMethod = AuthMethod::kOauth;
  account.health = AccountHealth::kOk;
  // The secret of an OAuth account is this envelope, not a bare token. With 30000 ms left the
  // access token has not run out yet, but it is near enough to its end for refresh_token to renew
  // it.
  TokenEnvelope envelope{.access = "old_access_token",
                         .refresh = "refresh_token_1",
                         .expiresAt = static_cast<uint64_t>(unix_millis_now()) + 30000,
                         .clientId = "client-1"};
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns an account.
  EXPECT_TRUE(save_forge_account(f.config, account, *write_token_envelope(envelope)));
  return account;
}

TEST(Renewal, OneRefreshServesConcurrentCallersThenARefusalAsksToReconnect) {
  SigninFixture f;
  ForgeAccount account = gitea_oauth_account(f, "gt-0000abcd");
  // The 300 ms delay keeps the first renewal under way while the second caller arrives; an
  // immediate answer could let the two run one after the other.
  f.fake.route("POST", "/login/oauth/access_token",
               FakeAnswer{.body = R"({"access_token":"new_access_token","token_type":"bearer","expires_in":3600})",
                          .delay = std::chrono::milliseconds(300)});
  auto first = std::async(std::launch::async, [&] { return refresh_token(f.config, f.state, account); });
  auto second = std::async(std::launch::async, [&] { return refresh_token(f.config, f.state, account); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b) << (a ? "" : forge_error_display(a.error())) << (b ? "" : forge_error_display(b.error()));
  // Both callers get the new token although only one request was sent, so the second takes over
  // the first one's result.
  EXPECT_EQ(a->token, "new_access_token");
  EXPECT_EQ(b->token, "new_access_token");
  auto log = f.fake.requests();
  ASSERT_EQ(log.size(), 1u) << "one refresh request";
  EXPECT_TRUE(log[0].tls);
  EXPECT_EQ(log[0].header_count("authorization"), 0u);
  // The client names itself in the form body by client_id alone, which fits the missing
  // Authorization header.
  EXPECT_EQ(log[0].body, "grant_type=refresh_token&refresh_token=refresh_token_1&client_id=client-1");
  auto stored = read_token_envelope(*f.secret(account.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh, "refresh_token_1") << "kept: the answer brought no new one";

  TEST_advance_clock(std::chrono::seconds(3590));  // the renewed token runs out in 10 s

  // The host now refuses the grant and quotes the refresh token, which has to be redacted from the
  // error just like an access token.
  f.fake.route("POST", "/login/oauth/access_token",
               FakeAnswer{.status = 400,
                          .body = R"({"error":"invalid_grant","error_description":"refresh_token_1 was revoked"})"});
  auto refused = refresh_token(f.config, f.state, account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(forge_error_display(refused.error()),
            "auth:the code host refused the sign-in (invalid_grant \u2014 [redacted] was revoked)");
  // The refusal is written to the stored account, so the need to reconnect is visible outside the
  // call that failed.
  EXPECT_EQ(find_forge_account(f.config, account.id)->health, AccountHealth::kReauth);
  f.fake.clear_log();
  // After a refusal the next call fails at once with a different message and sends nothing, so a
  // dead refresh token is not offered to the host again.
  auto next = refresh_token(f.config, f.state, account);
  ASSERT_FALSE(next);
  EXPECT_EQ(forge_error_display(next.error()), "auth:the code host refused to renew the sign-in; reconnect");
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(Renewal, RefusedCredentialsAndTheSixtySecondRule) {
  SigninFixture f;
  ForgeAccount account = gitea_oauth_account(f, "gt-00000001");
  // The refused credential is the very one in the store, which is what makes a renewal necessary.
  remember_rejected_credential(account.id, "old_access_token");
  EXPECT_TRUE(sign_in_still_valid(f.config, account.id)) << "a forced renewal is requested";
  SignInState state = sign_in_state_get(account.id);
  // A renewal is pending while the request is later than the last renewal.
  EXPECT_GT(state.renew_requested_at, state.renewed_at);
  // This answer has no expires_in, and the renewal has to succeed all the same.
  f.fake.route("POST", "/login/oauth/access_token", FakeAnswer{.body = R"({"access_token":"second"})"});
  ASSERT_TRUE(refresh_token(f.config, f.state, account));
  // A non-zero time shows that the renewal was counted as a forced one; the check on the next line
  // measures its 60 s from there.
  EXPECT_NE(sign_in_state_get(account.id).forced_renewal_at, 0u);
  EXPECT_FALSE(sign_in_still_valid(f.config, account.id)) << "refused again within 60 s of a forced renewal";
  // One second past the limit, so the same call that was just answered with false is now answered
  // with true.
  TEST_advance_clock(std::chrono::seconds(61));
  EXPECT_TRUE(sign_in_still_valid(f.config, account.id));
  // The old token is reported as refused once more, as a late answer to an earlier request would
  // do. The store holds "second" by now, so the refusal says nothing about the current credential.
  remember_rejected_credential(account.id, "old_access_token");
  EXPECT_TRUE(sign_in_still_valid(f.config, account.id)) << "the stored credential changed since";

  // No account with this id is stored. The mark still has to be kept in the sign-in state, and it
  // stays there until that state is forgotten.
  mark_account_reauth(f.config, "gt-unknown");
  EXPECT_TRUE(sign_in_state_get("gt-unknown").needs_reconnect);
  EXPECT_FALSE(sign_in_still_valid(f.config, "gt-unknown"));
  forget_sign_in_state("gt-unknown");
  EXPECT_FALSE(sign_in_state_get("gt-unknown").needs_reconnect);
}

TEST(Renewal, A401ToAnAccountRemembersTheRefusedCredential) {
  SigninFixture f;
  ForgeAccount account = gitea_oauth_account(f, "gt-00000401");
  f.fake.route("GET", "/api/v3/user", FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  // The token is set by hand to something other than the stored "old_access_token", as if the
  // request had been sent with an older credential.
  ForgeAuth auth{.account_id = account.id, .token = "refused_token", .origin = *url_origin(f.fake.http_url())};
  // The test does not call remember_rejected_credential itself; only the request runs between
  // saving the account and the checks.
  auto answer = forge_execute(*f.state.http, {.url = f.fake.http_url() + "/api/v3/user", .auth = &auth});
  ASSERT_TRUE(answer) << "a 401 is still an answer";
  EXPECT_EQ(answer->status, 401);
  // The stored credential differs from the refused one: still valid, and no renewal is requested.
  EXPECT_TRUE(sign_in_still_valid(f.config, account.id));
  EXPECT_EQ(sign_in_state_get(account.id).renew_requested_at, 0u);
}

// `gh` in a folder of its own, put first on the tools' PATH while the answer lives.
TEST_ToolSearchPathOverride signin_stub_gh(const test::TempDir& dir, const std::string& script) {
  // The script needs the shebang line and the execute permission set below to be started as a
  // program.
  test::write_text(dir / "gh", "#!/bin/sh\n" + script);
  std::filesystem::permissions(dir / "gh", std::filesystem::perms::owner_all);
  // The old PATH stays behind the stub's folder, so the script still finds tools such as sleep.
  // The caller has to keep the returned object in a variable for as long as the stub is needed.
  return TEST_ToolSearchPathOverride(dir.path().string() + ":" + std::getenv("PATH"));
}

TEST(GhToken, ASleepingGhIsEndedAfterFiveSeconds) {
  test::TempDir dir;
  // The shell writes its own process id and then exec puts sleep in its place under the same id,
  // so the file names the very process that has to be ended.
  auto tools = signin_stub_gh(dir, "echo $$ > " + (dir / "pid").string() + "\nexec sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  auto token = gh_cli_token_job("github.com");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "auth:gh auth token timed out");
  // 15 s leaves room for a slow machine above the five-second limit but is well below the 30 s
  // sleep, so passing means that gh was not waited for.
  EXPECT_LT(took, std::chrono::seconds(15));
  pid_t pid = std::stoi(test::read_text(dir / "pid"));
  // Signal 0 only asks whether the process exists. One that was ended but not yet collected by its
  // parent would still count, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "no process left";
}

TEST(GhToken, AnswersAreReadAndCachedPerAccount) {
  SigninFixture f;
  test::TempDir dir;
  // Each start adds a line to the runs file, which makes the number of starts countable. The host
  // has to arrive as the fourth argument; github.com gets a token with spaces around it, which are
  // to be trimmed, and other hosts get exit code 1.
  auto tools = signin_stub_gh(dir, "echo run >> " + (dir / "runs").string() +
                                       "\n[ \"$4\" = github.com ] && { echo '  gho_token1 '; exit 0; }\nexit 1\n");
  EXPECT_EQ(gh_cli_token_job("github.com"), "gho_token1");
  EXPECT_EQ(gh_cli_token_job("ghe.example.com"), std::unexpected("auth:gh not logged in to ghe.example.com"));
  // The name is refused before gh is started, which is why this call adds no line to the runs
  // file.
  EXPECT_EQ(gh_cli_token_job("Bad Host"), std::unexpected("bad:invalid host Bad Host"));
  ForgeAccount account = new_forge_account("gh-12345678", ForgeKind::kGithub, "github.com");
  account.authMethod = AuthMethod::kGhCli;
  // The first pass runs gh and the second has to be served from the cache; the direct calls above
  // did not fill it for this account.
  for (int i = 0; i < 2; ++i) {
    auto auth = refresh_token(f.config, f.state, account);
    ASSERT_TRUE(auth) << forge_error_display(auth.error());
    EXPECT_EQ(auth->token, "gho_token1");
    // The token is bound to the API server's origin with its port written out, not to github.com,
    // the host in the account.
    EXPECT_EQ(auth->origin, "https://api.github.com:443");
  }
  EXPECT_EQ(test::read_text(dir / "runs"), "run\nrun\nrun\n") << "two direct runs and one for the account";
}

}  // namespace
}  // namespace q7::forge
