// The review features of a Gitea or Forgejo server read from its API description, and the second look after a
// write was refused for one of them.
#include <gtest/gtest.h>

#include "forge/gitea/gitea_internal.h"
#include "forge/host_fixture.h"

namespace q7::forge {
namespace {

// Builds the smallest API description that offers the chosen features. The replies path takes its
// HTTP method as an argument, so a test can list it under the wrong one; a null pointer leaves the
// path out.
Json description(bool resolve, bool unresolve, const char* replies_method, bool multiline) {
  Json paths = Json::object();
  if (resolve) paths["/repos/{owner}/{repo}/pulls/comments/{id}/resolve"] = {{"post", Json::object()}};
  if (unresolve) paths["/repos/{owner}/{repo}/pulls/comments/{id}/unresolve"] = {{"post", Json::object()}};
  if (replies_method)
    paths["/repos/{owner}/{repo}/pulls/{index}/comments/{id}/replies"] = {{replies_method, Json::object()}};
  Json doc = {{"paths", paths}};
  if (multiline)
    doc["definitions"] = {{"CreatePullReviewComment", {{"properties", {{"extra_lines_count", Json::object()}}}}}};
  return doc;
}

TEST(GiteaFeatures, DescriptionsAndProbes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(gitea_swagger_features(description(true, true, "post", true)), (V{"resolve", "replies", "multiline"}));
  // Resolving counts only when both resolve and unresolve are offered, and replies only when the
  // path has a post method.
  EXPECT_EQ(gitea_swagger_features(description(true, false, "get", false)), V{});
  // The missing paths do no harm, and the property only has to be present: its value here is a
  // bare 1.
  EXPECT_EQ(gitea_swagger_features(
                Json{{"definitions", {{"CreatePullReviewComment", {{"properties", {{"extra_lines_count", 1}}}}}}}}),
            V{"multiline"});
  EXPECT_EQ(gitea_swagger_features(Json::array()), V{});

  HostFixture f(ForgeKind::kGitea);
  struct Case {
    FakeAnswer answer;
    std::string outcome;
  };
  // A server that answers 410 or sends something other than JSON simply has no features. A body
  // one byte over 4 MiB and a status of 500 are errors instead, so they can't be mistaken for an
  // empty list.
  const Case cases[] = {
      {FakeAnswer{.body = description(true, true, nullptr, false).dump()}, "resolve"},
      {FakeAnswer{.status = 410}, ""},
      {FakeAnswer{.body = "<html>"}, ""},
      {FakeAnswer{.body = std::string(4 * 1024 * 1024 + 1, ' ')}, "bad:the server's answer is too large"},
      {FakeAnswer{.status = 500, .body = R"({"message":"down"})"}, "network:"},
  };
  for (const auto& c : cases) {
    f.fake.route("GET", "/swagger.v1.json", c.answer);
    PrTarget target = *resolve_pr_target(f.state, f.key(1));
    auto probed = probe_gitea_features(f.state, target.auth, "gitea.test");
    std::string outcome;
    if (!probed) {
      outcome = forge_error_display(probed.error());
    } else {
      for (const auto& name : *probed) outcome += (outcome.empty() ? "" : ",") + name;
    }
    // The expected text is only a prefix, as the rest of the network message is not pinned down.
    // Every string starts with "", so the second half makes sure that an empty expectation matches
    // only an empty outcome.
    EXPECT_TRUE(outcome.starts_with(c.outcome) && (c.outcome.empty() == outcome.empty()))
        << outcome << " for " << c.outcome;
  }
  // The description is fetched over TLS and with the account's token, like other API calls.
  EXPECT_TRUE(f.fake.requests().back().tls);
  EXPECT_EQ(f.fake.requests().back().header("authorization"), "Bearer tok_abcdef");
}

TEST(GiteaFeatures, EveryAccountCheckReadsThemAgain) {
  HostFixture f(ForgeKind::kGitea);
  const std::string id = resolve_pr_target(f.state, f.key(7))->account.id;
  EXPECT_TRUE(find_forge_account(*app_config_dir(), id)->features.empty());
  f.fake.route(
      "GET", "/swagger.v1.json",
      FakeAnswer{.body = R"({"paths":{"/repos/{owner}/{repo}/pulls/{index}/comments/{id}/replies":{"post":{}}}})"});
  Json checked = f.answer("pr_account_check", {{"accountId", id}});
  EXPECT_TRUE(checked.is_object()) << checked;
  EXPECT_EQ(find_forge_account(*app_config_dir(), id)->features, std::vector<std::string>{"replies"});
  // A probe that fails keeps the list.
  f.fake.route("GET", "/swagger.v1.json", FakeAnswer{.status = 500});
  // Only a successful probe may replace the stored list; otherwise a short outage would hide
  // features the server still has.
  f.answer("pr_account_check", {{"accountId", id}});
  EXPECT_EQ(find_forge_account(*app_config_dir(), id)->features, std::vector<std::string>{"replies"});
}

TEST(GiteaFeatures, RefusedWritesLookAgainOnce) {
  // One refused write for "resolve": the error it got, the features stored beforehand, what the
  // new probe finds, whether the user is told to reload, and how many requests go out.
  struct Case {
    ForgeError refused;
    std::vector<std::string> listed;
    std::optional<Json> probe;  // none: the probe fails
    bool reload;
    size_t probes;
  };
  // Only a notfound for a feature that is listed leads to a probe, and only a probe that no longer
  // finds the feature changes anything. In the last two rows the feature is not listed or the
  // error is of another kind, so no request is made.
  const Case cases[] = {
      {ForgeError::notfound("gone"), {"resolve"}, description(false, false, nullptr, false), true, 1},
      {ForgeError::notfound("gone"), {"resolve"}, description(true, true, nullptr, false), false, 1},
      {ForgeError::notfound("gone"), {"resolve"}, std::nullopt, false, 1},
      {ForgeError::notfound("gone"), {"replies"}, description(false, false, nullptr, false), false, 0},
      {ForgeError::auth("no"), {"resolve"}, description(false, false, nullptr, false), false, 0},
  };
  for (const auto& c : cases) {
    HostFixture f(ForgeKind::kGitea);
    PrTarget target = *resolve_pr_target(f.state, f.key(1));
    target.account.features = c.listed;
    // The list has to be in the stored account too, because the checks below read it back from
    // there and not from the target.
    ASSERT_TRUE(update_forge_account(target.config_dir, target.account));
    f.fake.route("GET", "/swagger.v1.json", c.probe ? FakeAnswer{.body = c.probe->dump()} : FakeAnswer{.status = 500});
    ForgeError out = refresh_gitea_features(f.state, target, c.refused, "resolve");
    auto stored = find_forge_account(target.config_dir, target.account.id);
    if (c.reload) {
      EXPECT_EQ(out, ForgeError::bad("this isn't available on this server any more; reload the pull request"));
      EXPECT_EQ(stored->features, std::vector<std::string>{});
    } else {
      // When the feature is still there, or the probe itself fails, the caller gets the original
      // refusal and not the probe's error.
      EXPECT_EQ(out, c.refused);
      EXPECT_EQ(stored->features, c.listed) << "the stored account is left alone";
    }
    // Counts all requests of the fixture, so it also shows that resolving the target sends none.
    EXPECT_EQ(f.fake.requests().size(), c.probes);
  }
}

}  // namespace
}  // namespace q7::forge
