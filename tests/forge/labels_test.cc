// Labels and milestone on the GitHub road of the fake code host: the readers of labels and milestones, the
// options of the pickers, and the edit with its checks and the comparison against the reloaded pull request.
#include <gtest/gtest.h>

#include "forge/github_fixture.h"
#include "forge/labels_internal.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;

// The result keeps the positions of the input: four elements in, four options out. A leading # is
// cut from the color, an empty description becomes nullopt, and both the unusable color "##" and
// the bare number 7 give a blank option instead of being dropped.
TEST(LabelReaders, EveryElementOfTheList) {
  Json labels = Json::parse(R"([{"name":"bug","color":"#d73a4a","description":""},{"color":"##"},7,
                                {"name":"ui","color":"c5def5","description":"Looks"}])");
  EXPECT_EQ(collect_labels(labels), (std::vector<LabelOption>{{"bug", "d73a4a", std::nullopt},
                                                              {"", std::nullopt, std::nullopt},
                                                              {"", std::nullopt, std::nullopt},
                                                              {"ui", "c5def5", "Looks"}}));
  // An object where a list is expected counts as no labels.
  EXPECT_TRUE(collect_labels(Json::object()).empty());
}

// The pull request carries the single label bug, and the PUT and PATCH routes below don't change
// it. That is why setting {bug} is confirmed after the reload and setting {bug, ui} is not.
struct LabelsFixture : test::GithubPullsFixture {
  LabelsFixture() : GithubPullsFixture("abc1234", Json{{"labels", {{"nodes", {{{"name", "bug"}, {"color", "d73a4a"}}}}}}}) {}
  std::string call(const std::string& name, Json args) {
    args["key"] = key;
    auto answer = test::run_command(table, name, args);
    // The "error " prefix lets one string comparison tell a refusal from an answer.
    return answer ? answer_to_text(*answer) : "error " + answer.error();
  }
  // Keeps just the edits, so the requests that reload the pull request don't disturb the counts.
  std::vector<test::FakeRequest> writes() {
    std::vector<test::FakeRequest> out;
    for (auto& request : fake.requests()) {
      if (request.method == "PUT" || request.method == "PATCH") out.push_back(request);
    }
    return out;
  }
  CommandTable table = forge_commands(state);
};

TEST(PrLabels, OptionsOfThePickers) {
  LabelsFixture f;
  f.fake.route("GET", "/api/v3/repos/acme/widgets/labels",
               FakeAnswer{.body = R"([{"name":"bug","color":"d73a4a"},{"name":"ui","description":"Looks"}])"});
  f.fake.route("GET", "/api/v3/repos/acme/widgets/milestones",
               FakeAnswer{.body = R"([{"number":3,"title":"v1"},{"title":"no number"}])"});
  // A failing issue read costs just the current milestone, which becomes null; the two lists are
  // still answered. The milestone without a number is left out, and number 3 comes back as the
  // string "3".
  f.fake.route("GET", "/api/v3/repos/acme/widgets/issues/7", FakeAnswer{.status = 500});
  EXPECT_EQ(f.call("pr_labels_options", Json::object()),
            R"({"labels":[{"name":"bug","color":"d73a4a","description":null},{"name":"ui","color":null,)"
            R"("description":"Looks"}],"milestones":[{"id":"3","title":"v1"}],"current":null})");
  f.fake.route("GET", "/api/v3/repos/acme/widgets/issues/7", FakeAnswer{.body = R"({"milestone":{"number":3,"title":"v1"}})"});
  EXPECT_EQ(Json::parse(f.call("pr_labels_options", Json::object()))["current"], Json({{"id", "3"}, {"title", "v1"}}));
}

TEST(PrLabels, EditCheckedAgainstTheReloadedPullRequest) {
  LabelsFixture f;
  f.fake.route("PUT", "/api/v3/repos/acme/widgets/issues/7/labels", FakeAnswer{.body = "[]"});
  f.fake.route("PATCH", "/api/v3/repos/acme/widgets/issues/7", FakeAnswer{.body = "{}"});
  // Emptied so that the check after the three refusals sees requests of the edits alone.
  f.fake.clear_log();
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", std::vector<std::string>(101, "x")}}), "error bad:invalid label");
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", {" "}}}), "error bad:invalid label");
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", {std::string(101, 'x')}}}), "error bad:invalid label");
  EXPECT_TRUE(f.fake.requests().empty());

  // "+3" is read as the number 3, and the labels are written before the milestone.
  Json detail = Json::parse(f.call("pr_labels_set", {{"labels", {"bug"}}, {"setMilestone", true}, {"milestone", "+3"}}));
  ASSERT_TRUE(detail.is_object()) << detail.dump();
  auto sent = f.writes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v3/repos/acme/widgets/issues/7/labels");
  EXPECT_EQ(Json::parse(sent[0].body), Json({{"labels", {"bug"}}}));
  EXPECT_EQ(Json::parse(sent[1].body), Json({{"milestone", 3}}));

  f.fake.clear_log();
  // An opening brace means the reloaded detail came back; a refusal would begin with "error".
  EXPECT_EQ(f.call("pr_labels_set", {{"setMilestone", true}}).substr(0, 1), "{");
  EXPECT_EQ(Json::parse(f.writes().at(0).body), Json({{"milestone", nullptr}})) << "no id clears it";
  EXPECT_EQ(f.call("pr_labels_set", {{"setMilestone", true}, {"milestone", "v1"}}), "error bad:invalid milestone");
  // The PUT itself succeeds, but the reloaded pull request still shows bug alone, so the edit is
  // reported as unconfirmed.
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", {"bug", "ui"}}}),
            "error network:state-unknown: The code host did not confirm the labels. Reload before trying again.");
}

}  // namespace
}  // namespace q7::forge
