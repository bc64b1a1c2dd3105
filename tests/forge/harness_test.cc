// The pr_ account commands from outside: q7-harness against the fake code host, over HTTP and over TLS with
// the harness's test flags.
#include <regex>

#include <gtest/gtest.h>

#include "support/fake_forge.h"
#include "support/harness_client.h"

namespace q7::test {
namespace {

TEST(ForgeHarness, TokenSignInListAndRemoveOverTheCommandLine) {
  FakeForge fake;
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})", .headers = {{"X-OAuth-Scopes", "repo"}}});
  nlohmann::json add = {{"id", 1}, {"cmd", "pr_account_add_token"},
                        {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "  tok_abcdef  "}}}};
  auto run = run_harness({add.dump(), R"({"id":2,"cmd":"pr_accounts_list"})"}, {{"Q7_SECRETS_BACKEND", "file"}});
  auto added = answer_of(run, 1);
  ASSERT_TRUE(added && added->contains("ok")) << run.err;
  std::string id = (*added)["ok"]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("gh-[0-9a-f]{8}")));
  EXPECT_EQ((*answer_of(run, 2))["ok"][0]["id"], id);
  EXPECT_EQ(run.err.find("tok_abcdef"), std::string::npos) << "the token never reaches a log line";

  nlohmann::json remove = {{"id", 3}, {"cmd", "pr_account_remove"}, {"args", {{"accountId", id}}}};
  auto again = run_harness({remove.dump(), R"({"id":4,"cmd":"pr_accounts_list"})"}, {{"Q7_SECRETS_BACKEND", "file"}});
  EXPECT_EQ((*answer_of(again, 3))["ok"], nullptr);
  EXPECT_EQ((*answer_of(again, 4))["ok"], nlohmann::json::array());
}

TEST(ForgeHarness, HostAnswersBecomeErrorTexts) {
  FakeForge fake;
  fake.foreign().route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"elsewhere"})"});
  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {{.status = 401, .body = R"({"message":"Bad credentials"})"}, "auth:HTTP 401: Bad credentials"},
      {{.status = 502}, "network:HTTP 502: HTTP 502"},
      {{.status = 403, .body = R"({"message":"API rate limit exceeded"})",
        .headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}},
       "rate:1700000000:HTTP 403: API rate limit exceeded"},
      {{.status = 302, .headers = {{"Location", fake.foreign().http_url() + "/api/v3/user"}}},
       "network:refused a redirect to another origin"},
  };
  for (const auto& c : cases) {
    fake.route("GET", "/api/v3/user", c.answer);
    nlohmann::json add = {{"id", 1}, {"cmd", "pr_account_add_token"},
                          {"args", {{"kind", "github"}, {"host", fake.http_url()}, {"token", "tok_abcdef"}}}};
    auto run = run_harness({add.dump()}, {{"Q7_SECRETS_BACKEND", "file"}});
    auto answer = answer_of(run, 1);
    ASSERT_TRUE(answer && answer->contains("err")) << run.err;
    EXPECT_EQ((*answer)["err"], c.error);
  }
  EXPECT_TRUE(fake.foreign().requests().empty());
}

TEST(ForgeHarness, TlsNeedsTheTestAuthorityFlag) {
  FakeForge fake;
  fake.route("GET", "/api/v3/meta", FakeAnswer{.body = R"({"installed_version":"3.9.0"})"});
  nlohmann::json probe = {{"id", 1}, {"cmd", "pr_server_probe"}, {"args", {{"kind", "github"}, {"baseUrl", "ghe.test"}}}};
  std::string mapped = "ghe.test:443:127.0.0.1:" + std::to_string(fake.https_port());
  auto refused = run_harness({probe.dump()}, {}, 20000, {"--test-connect-to", mapped});
  auto failed = answer_of(refused, 1);
  ASSERT_TRUE(failed && failed->contains("err")) << refused.err;
  EXPECT_TRUE((*failed)["err"].get<std::string>().starts_with("tls:")) << *failed;

  auto trusted = run_harness({probe.dump()}, {}, 20000,
                             {"--test-ca", FakeForge::ca_file().string(), "--test-connect-to", mapped});
  auto answer = answer_of(trusted, 1);
  ASSERT_TRUE(answer && answer->contains("ok")) << trusted.err << " " << (answer ? answer->dump() : "");
  EXPECT_EQ((*answer)["ok"]["version"], "3.9.0");
  EXPECT_EQ((*answer)["ok"]["apiBase"], "https://ghe.test/api/v3");
}

}  // namespace
}  // namespace q7::test
