// One case over every host: `pr_get` against each host's fake answers a detail in which the members every host
// fills are all there and not blank, so a member added for all hosts cannot be left out of one host's reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "forge/azure_fixture.h"
#include "forge/bitbucket_dc_fixture.h"
#include "forge/bitbucket_fixture.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "support/fake_forge.h"

namespace q7::forge {
namespace {
// Named, since the test files of a program are compiled together.
namespace every_host {

using test::FakeAnswer;

// Feeds one pull request, written in each host's own wire format, through `pr_get` and checks the
// common members of the answer. A detail function per host builds that host's fixture, supplies
// the JSON its fake serves, and returns the parsed answer. The parameterized test calls these
// functions through `HostCase` and looks up the pointers of `kFilledByEveryHost` in each result.
// Routes have to be set before the command runs, and their paths must match the pull request the
// key names. The two commit ids are shared, so the fakes all describe the same head and base.
const std::string kHead = "1234567890abcdef1234567890abcdef12345678";
const std::string kBase = "fedcba0987654321fedcba0987654321fedcba09";

// Members of the detail answer that every host fills, as JSON pointers.
constexpr const char* kFilledByEveryHost[] = {
    "/key",          "/accountId", "/host",      "/project", "/number",       "/title",   "/url",
    "/author/login", "/state",     "/updatedAt", "/headRef", "/baseRef",      "/headSha", "/baseSha",
    "/body",         "/reviewers", "/mergeable", "/viewer",  "/capabilities",
};

bool filled(const Json& value) {
  // Null is none of the kinds tested below and would otherwise reach the last return and count as
  // filled. Numbers and booleans do reach it, so a zero or a false `mergeable` passes.
  if (value.is_null()) return false;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Shared by the hosts whose fixtures hold a ready command table; GitHub builds its table from the
// fixture's state, and Azure goes through the fixture's own `answer`.
Json answer_of(const CommandTable& table, const std::string& key) {
  return test::command_json(table, "pr_get", {{"key", key}});
}

Json github_detail() {
  // Members the pull request needs beyond its head. `Json::array` keeps the list of requests an
  // array, giving {"nodes":[{"requestedReviewer":{"login":"bob"}}]}; with an empty reviewer list
  // in the answer, `/reviewers` would fail `filled`.
  Json extra = {{"body", "Body"},
                {"baseRefOid", kBase},
                {"reviewRequests", {{"nodes", Json::array({{{"requestedReviewer", {{"login", "bob"}}}}})}}}};
  test::GithubPullsFixture hub(kHead, extra);
  return test::command_json(forge_commands(hub.state), "pr_get", {{"key", hub.key}});
}

Json gitlab_detail() {
  HostFixture f(ForgeKind::kGitlab);
  // The slash in the project path is escaped as %2F, because GitLab takes the whole path as one
  // URL segment.
  const std::string mr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  // `kBase` occurs only under `diff_refs`, so `/baseSha` can be filled from there alone.
  Json merge_request = {{"iid", 7},
                        {"title", "Fix"},
                        {"description", "Body"},
                        {"state", "opened"},
                        {"web_url", "http://" + f.host() + "/acme/widgets/-/merge_requests/7"},
                        {"author", {{"username", "ann"}}},
                        {"created_at", "2024-05-01T10:00:00Z"},
                        {"updated_at", "2024-05-01T11:00:00Z"},
                        {"source_branch", "feature"},
                        {"target_branch", "main"},
                        {"sha", kHead},
                        {"diff_refs", {{"head_sha", kHead}, {"base_sha", kBase}, {"start_sha", kBase}}},
                        {"reviewers", Json::array({{{"username", "bob"}}})},
                        {"detailed_merge_status", "mergeable"}};
  f.fake.route("GET", mr, FakeAnswer{.body = merge_request.dump()});
  f.fake.route("GET", mr + "/approvals", FakeAnswer{.body = R"({"approved_by":[]})"});
  return answer_of(f.table, f.key(7));
}

Json gitea_detail() {
  HostFixture f(ForgeKind::kGitea);
  // `changed_files` is here for the separate count test, which runs this same function and expects
  // 3.
  Json pull = {{"number", 7},
               {"title", "Fix"},
               {"body", "Body"},
               {"state", "open"},
               {"html_url", "https://gitea.test/acme/widgets/pulls/7"},
               {"user", {{"login", "ann"}}},
               {"created_at", "2024-05-01T10:00:00Z"},
               {"updated_at", "2024-05-01T11:00:00Z"},
               {"head", {{"ref", "feature"}, {"sha", kHead}, {"repo", {{"full_name", "acme/widgets"}}}}},
               {"base", {{"ref", "main"}, {"sha", kBase}, {"repo", {{"full_name", "acme/widgets"}}}}},
               {"merge_base", kBase},
               {"mergeable", true},
               {"changed_files", 3},
               {"requested_reviewers", Json::array({{{"login", "bob"}}})}};
  f.fake.route("GET", "/api/v1/repos/acme/widgets/pulls/7", FakeAnswer{.body = pull.dump()});
  f.fake.route("GET", "/api/v1/repos/acme/widgets", FakeAnswer{.body = R"({"permissions":{"push":true}})"});
  f.fake.route("GET", "/api/v1/repos/acme/widgets/pulls/7/reviews", FakeAnswer{.body = "[]"});
  return answer_of(f.table, f.key(7));
}

Json bitbucket_detail() {
  BitbucketFixture f;
  // This fixture's repository is acme/web, not acme/widgets, and the link, both `full_name` values
  // and the routes below all use it.
  Json pull = {
      {"id", 7},
      {"title", "Fix"},
      {"description", "Body"},
      {"links", {{"html", {{"href", "https://bitbucket.org/acme/web/pull-requests/7"}}}}},
      {"author", {{"uuid", "{u-2}"}, {"nickname", "ann"}}},
      {"state", "OPEN"},
      {"created_on", "2024-05-01T10:00:00Z"},
      {"updated_on", "2024-05-01T11:00:00Z"},
      {"reviewers", Json::array({{{"nickname", "bob"}}})},
      {"source",
       {{"branch", {{"name", "feature"}}}, {"commit", {{"hash", kHead}}}, {"repository", {{"full_name", "acme/web"}}}}},
      {"destination",
       {{"branch", {{"name", "main"}}}, {"commit", {{"hash", kBase}}}, {"repository", {{"full_name", "acme/web"}}}}}};
  f.fake.route("GET", "/2.0/repositories/acme/web/pullrequests/7", FakeAnswer{.body = pull.dump()});
  // The two commits are joined head first, as 1234...5678..fedc...ba09; a request with them the
  // other way round would miss this route.
  f.fake.route("GET", "/2.0/repositories/acme/web/merge-base/" + kHead + ".." + kBase,
               FakeAnswer{.body = Json{{"hash", kBase}}.dump()});
  return answer_of(f.table, f.key(7));
}

Json bbdc_detail() {
  DcFixture f;
  const std::string pr = std::string(DcFixture::kApiPath) + "/projects/PROJ/repos/app/pull-requests/7";
  // Times are counted in milliseconds here, not written as text as in the GitLab and Gitea
  // answers: 1700000000123 is 123 milliseconds past second 1700000000.
  Json pull = {
      {"id", 7},
      {"title", "Fix"},
      {"description", "Body"},
      {"state", "OPEN"},
      {"links",
       {{"self", Json::array({{{"href", "https://bbdc.test/bitbucket/projects/PROJ/repos/app/pull-requests/7"}}})}}},
      {"author", {{"user", {{"slug", "bob"}, {"name", "Bob"}}}}},
      {"reviewers", Json::array({{{"user", {{"slug", "kim"}}}, {"status", "UNAPPROVED"}}})},
      {"fromRef",
       {{"displayId", "feature"},
        {"latestCommit", kHead},
        {"repository", {{"id", 1}, {"slug", "app"}, {"project", {{"key", "PROJ"}}}}}}},
      {"toRef",
       {{"displayId", "main"},
        {"latestCommit", kBase},
        {"repository", {{"id", 1}, {"slug", "app"}, {"project", {{"key", "PROJ"}}}}}}},
      {"createdDate", 1700000000000LL},
      {"updatedDate", 1700000000123LL}};
  f.fake.route("GET", pr, FakeAnswer{.body = pull.dump()});
  f.fake.route("GET", pr + "/merge-base", FakeAnswer{.body = Json{{"id", kBase}}.dump()});
  // Spelled out as host/project/repository#number, which has to agree with PROJ, app and 7 in the
  // routed path.
  return answer_of(f.table, "bbdc.test/PROJ/app#7");
}

Json azure_detail() {
  AzureFixture f;
  Json pull = {{"pullRequestId", 7},
               {"title", "Fix"},
               {"status", "active"},
               {"description", "Body"},
               {"creationDate", "2024-05-01T10:20:30.999Z"},
               {"repository", {{"name", "repo"}, {"project", {{"name", "Proj"}}}}},
               {"createdBy", {{"id", "other"}, {"uniqueName", "bob@example.com"}}},
               {"reviewers", Json::array({{{"id", "r2"}, {"vote", 10}, {"displayName", "Rae"}}})},
               {"sourceRefName", "refs/heads/feature"},
               {"targetRefName", "refs/heads/main"},
               {"mergeStatus", "succeeded"},
               {"lastMergeSourceCommit", {{"commitId", kHead}}},
               {"lastMergeTargetCommit", {{"commitId", kBase}}}};
  f.fake.route("GET", kAzureRepoPath + "/pullrequests/7", FakeAnswer{.body = pull.dump()});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations", FakeAnswer{.body = R"({"value":[]})"});
  // Supplies a time of last change, which the pull request's own answer has no member for.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads",
               FakeAnswer{.body = R"({"value":[{"lastUpdatedDate":"2024-05-02T00:00:00Z"}]})"});
  return f.answer("pr_get", {{"key", f.key(7)}});
}

// Holds the function and not its result, so a fixture is built when its case runs and not while
// the tests are being registered. `name` ends up in the test's name, where googletest takes no
// spaces or hyphens, hence BitbucketDc.
struct HostCase {
  const char* name;
  std::function<Json()> detail;
};

class EveryHostDetail : public testing::TestWithParam<HostCase> {};

TEST_P(EveryHostDetail, FillsTheMembersEveryHostHas) {
  Json detail = GetParam().detail();
  ASSERT_TRUE(detail.is_object()) << detail;
  for (const char* pointer : kFilledByEveryHost) {
    const Json* value = json_find(detail, pointer);
    // `EXPECT` lets the loop go on, so one run names all the missing members of a host; the null
    // test comes first because an absent member gives a null pointer.
    EXPECT_TRUE(value != nullptr && filled(*value)) << pointer << " in " << detail.dump();
  }
}

// The file list stops at its page limit; the host's own count lets a reader see the cut.
TEST(HostDetail, GiteaCountsTheChangedFiles) { EXPECT_EQ(gitea_detail()["changedFiles"], 3); }

// A host is covered only when it is listed here. The last argument names the cases, for example
// Forge/EveryHostDetail.FillsTheMembersEveryHostHas/Gitea, so a failure shows its host.
INSTANTIATE_TEST_SUITE_P(Forge, EveryHostDetail,
                         testing::Values(HostCase{"Github", github_detail}, HostCase{"Gitlab", gitlab_detail},
                                         HostCase{"Gitea", gitea_detail}, HostCase{"Bitbucket", bitbucket_detail},
                                         HostCase{"BitbucketDc", bbdc_detail}, HostCase{"Azure", azure_detail}),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace every_host
}  // namespace
}  // namespace q7::forge
