// Every GitHub REST request q7 makes in these scenarios, checked against the published descriptions of the
// public GitHub API and of GitHub Enterprise Server (tests/forge/node, installed by scripts/install-deps.sh).
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/signin_internal.h"
#include "support/fake_forge.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

TEST(GithubRestCheck, RecordedRequestsAreDescribed) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  FakeForge fake;
  ForgeState state;
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  fake.route("GET", "/api/v3/meta", FakeAnswer{.body = R"({"installed_version":"3.19.0"})"});
  auto account = connect_token_account({.config_dir = *app_config_dir(), .host = fake.http_host(), .token = "tok_abcdef",
                                        .state = &state, .kind = ForgeKind::kGithub});
  ASSERT_TRUE(account) << forge_error_display(account.error());
  ASSERT_TRUE(pr_server_probe(state, {{"kind", "github"}, {"baseUrl", fake.http_url()}}));

  Json recorded = Json::array();
  for (const auto& request : fake.requests()) {
    ASSERT_TRUE(request.path.starts_with("/api/v3/")) << request.path;
    Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
    recorded.push_back({{"method", request.method}, {"path", request.path.substr(7)}, {"body", body}});
  }
  ASSERT_EQ(recorded.size(), 2u);
  test::TempDir dir;
  test::write_text(dir / "requests.json", recorded.dump());
  ProcessSpec spec;
  spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/rest_check.mjs", (dir / "requests.json").string()};
  spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err << ran->out;
}

}  // namespace
}  // namespace q7::forge
