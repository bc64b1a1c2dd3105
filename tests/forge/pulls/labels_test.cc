// Labels and milestone on the fake code host (GitHub, GitLab and Gitea roads): the readers of labels and
// milestones, the options of the pickers, and the edit with its checks and the comparison against the reloaded
// pull request.
#include <gtest/gtest.h>

#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "forge/pulls/labels_internal.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;

// Each element yields one option, in list order, even when it is unusable: the object with just a
// color and the bare number 7 both become an option with an empty name. One leading `#` is taken
// off a color, so "#d73a4a" gives "d73a4a", while "##" leaves nothing usable and gives no color.
// An empty description counts as none.
TEST(LabelReaders, EveryElementOfTheList) {
  Json labels = Json::parse(R"([{"name":"bug","color":"#d73a4a","description":""},{"color":"##"},7,
                                {"name":"ui","color":"c5def5","description":"Looks"}])");
  EXPECT_EQ(collect_labels(labels), (std::vector<LabelOption>{{"bug", "d73a4a", std::nullopt},
                                                              {"", std::nullopt, std::nullopt},
                                                              {"", std::nullopt, std::nullopt},
                                                              {"ui", "c5def5", "Looks"}}));
  // Anything but an array reads as an empty list, not as an error.
  EXPECT_TRUE(collect_labels(Json::object()).empty());
}

// The pull request served here carries the single label "bug". That decides which edits can
// succeed below: asking for exactly "bug" matches what the reload shows, and asking for more does
// not.
struct LabelsFixture : test::GithubPullsFixture {
  LabelsFixture()
      : GithubPullsFixture("abc1234", Json{{"labels", {{"nodes", {{{"name", "bug"}, {"color", "d73a4a"}}}}}}}) {}
  // Folds both outcomes into one string, the answer's text or "error " and the message, so that a
  // single comparison covers either. `args` is taken by value, so adding the key does not touch
  // the caller's object.
  std::string call(const std::string& name, Json args) {
    args["key"] = key;
    auto answer = test::run_command(table, name, args);
    return answer ? answer_to_text(*answer) : "error " + answer.error();
  }
  // Keeps the order of sending, which the edit test relies on. A POST is left out, so GraphQL
  // reads do not count as writes.
  std::vector<test::FakeRequest> writes() {
    std::vector<test::FakeRequest> out;
    for (auto& request : fake.requests()) {
      if (request.method == "PUT" || request.method == "PATCH") out.push_back(request);
    }
    return out;
  }
  // `state` belongs to the base class, so it is already built when the table is made from it.
  CommandTable table = forge_commands(state);
};

TEST(PrLabels, OptionsOfThePickers) {
  LabelsFixture f;
  f.fake.route("GET", "/api/v3/repos/acme/widgets/labels",
               FakeAnswer{.body = R"([{"name":"bug","color":"d73a4a"},{"name":"ui","description":"Looks"}])"});
  // The second milestone has no number and so nothing to set it by; it is dropped from the
  // options.
  f.fake.route("GET", "/api/v3/repos/acme/widgets/milestones",
               FakeAnswer{.body = R"([{"number":3,"title":"v1"},{"title":"no number"}])"});
  // A failed read of the current milestone does not fail the command: the lists are still offered
  // and `current` is null.
  f.fake.route("GET", "/api/v3/repos/acme/widgets/issues/7", FakeAnswer{.status = 500});
  // The comparison is on the raw text, so it also pins the order of the members, and that a
  // missing color or description is written as null.
  EXPECT_EQ(f.call("pr_labels_options", Json::object()),
            R"({"labels":[{"name":"bug","color":"d73a4a","description":null},{"name":"ui","color":null,)"
            R"("description":"Looks"}],"milestones":[{"id":"3","title":"v1"}],"current":null})");
  // Replaces the failing route above, so the same command now finds a milestone. Its number 3 is
  // given out as the text "3".
  f.fake.route("GET", "/api/v3/repos/acme/widgets/issues/7",
               FakeAnswer{.body = R"({"milestone":{"number":3,"title":"v1"}})"});
  EXPECT_EQ(Json::parse(f.call("pr_labels_options", Json::object()))["current"], Json({{"id", "3"}, {"title", "v1"}}));
}

TEST(PrLabels, EditCheckedAgainstTheReloadedPullRequest) {
  LabelsFixture f;
  f.fake.route("PUT", "/api/v3/repos/acme/widgets/issues/7/labels", FakeAnswer{.body = "[]"});
  f.fake.route("PATCH", "/api/v3/repos/acme/widgets/issues/7", FakeAnswer{.body = "{}"});
  // Drops whatever the fixture's setup has sent, so that the empty log checked below speaks for
  // the refused edits alone.
  f.fake.clear_log();
  // Three refusals share one message: 101 labels, a label of blanks only, and a name of 101
  // characters. They must come before any request, or the host could be left with half an edit.
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", std::vector<std::string>(101, "x")}}), "error bad:invalid label");
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", {" "}}}), "error bad:invalid label");
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", {std::string(101, 'x')}}}), "error bad:invalid label");
  EXPECT_TRUE(f.fake.requests().empty());

  // The milestone arrives as text and is sent as a number: "+3" is read as 3.
  Json detail =
      Json::parse(f.call("pr_labels_set", {{"labels", {"bug"}}, {"setMilestone", true}, {"milestone", "+3"}}));
  ASSERT_TRUE(detail.is_object()) << detail.dump();
  // Labels and milestone are two separate writes on GitHub, labels first.
  auto sent = f.writes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v3/repos/acme/widgets/issues/7/labels");
  EXPECT_EQ(Json::parse(sent[0].body), Json({{"labels", {"bug"}}}));
  EXPECT_EQ(Json::parse(sent[1].body), Json({{"milestone", 3}}));

  f.fake.clear_log();
  // Success answers with an object and failure with text starting "error", so the first character
  // is enough to tell them apart.
  EXPECT_EQ(f.call("pr_labels_set", {{"setMilestone", true}}).substr(0, 1), "{");
  // Without `labels` in the arguments the labels are left alone, so the PATCH is the first write
  // in the log.
  EXPECT_EQ(Json::parse(f.writes().at(0).body), Json({{"milestone", nullptr}})) << "no id clears it";
  EXPECT_EQ(f.call("pr_labels_set", {{"setMilestone", true}, {"milestone", "v1"}}), "error bad:invalid milestone");
  // The PUT itself succeeds, but the reloaded pull request still shows only "bug". The edit may or
  // may not have taken effect, so the answer is an unknown state and not a plain failure.
  EXPECT_EQ(f.call("pr_labels_set", {{"labels", {"bug", "ui"}}}),
            "error network:state-unknown: The code host did not confirm the labels. Reload before trying again.");
}

TEST(PrLabels, GitlabOptionsAndOneEdit) {
  HostFixture f(ForgeKind::kGitlab);
  // GitLab takes the whole project path as one path segment, so its slash is escaped as %2F.
  const std::string project = "/api/v4/projects/acme%2Fwidgets";
  const std::string mr_path = project + "/merge_requests/7";
  f.fake.route("GET", project + "/labels",
               FakeAnswer{.body = R"([{"name":"bug","color":"#FF0000","description":""},{"name":"x","color":"#"}])"});
  // Only the first milestone has a usable id; the negative id and the missing one are both
  // dropped.
  f.fake.route("GET", project + "/milestones",
               FakeAnswer{.body = R"([{"id":3,"title":"v1"},{"id":-1,"title":"bad"},{"title":"none"}])"});
  // Shared by the GET and PUT handlers, so that a reload after the edit sees what the edit wrote.
  // Each handler holds its own pointer and keeps the document alive.
  auto mr = std::make_shared<Json>(Json{{"iid", 7},
                                        {"references", {{"full", "acme/widgets!7"}}},
                                        {"state", "opened"},
                                        {"labels", {"a"}},
                                        {"milestone", {{"id", 3}, {"title", "v1"}}}});
  f.fake.route("GET", mr_path, [mr](const test::FakeRequest&) { return FakeAnswer{.body = mr->dump()}; });
  Json options = f.answer("pr_labels_options", {{"key", f.key(7)}});
  // This text is dumped from parsed JSON, whose members are sorted by name, so `current` comes
  // first here, unlike in the GitHub test.
  EXPECT_EQ(options.dump(),
            R"({"current":{"id":"3","title":"v1"},"labels":[{"color":"FF0000","description":null,"name":"bug"},)"
            R"({"color":null,"description":null,"name":"x"}],"milestones":[{"id":"3","title":"v1"}]})");
  EXPECT_EQ(f.targets(),
            (std::vector<std::string>{"GET " + project + "/labels?per_page=100",
                                      "GET " + project + "/milestones?state=active&per_page=100", "GET " + mr_path}));
  f.fake.route("PUT", mr_path, [mr](const test::FakeRequest& request) {
    Json body = parse_json(request.body).value();
    if (body.contains("labels")) {
      Json names = Json::array();
      std::string text = body["labels"];
      // Splits the comma-joined names. For "a,b" the first comma is at 1, giving "a" and a new
      // start of 2; the next search finds none, `substr` stops at the end of the text, giving "b",
      // and the loop breaks. An empty text skips the loop and leaves no labels.
      for (size_t at = 0; !text.empty();) {
        size_t comma = text.find(',', at);
        names.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      (*mr)["labels"] = names;
    }
    return FakeAnswer{.body = mr->dump()};
  });
  Json edited = f.answer("pr_labels_set",
                         {{"key", f.key(7)}, {"labels", {"a", "b"}}, {"setMilestone", true}, {"milestone", "3"}});
  EXPECT_EQ(edited["labels"].size(), 2u) << edited;
  // Kept in a variable because the iterator found below must point into a list that is still
  // alive.
  auto requests = f.fake.requests();
  auto put = std::ranges::find(requests, std::string("PUT"), &test::FakeRequest::method);
  ASSERT_NE(put, requests.end());
  // GitLab gets labels and milestone in a single PUT, with the names joined by a comma.
  EXPECT_EQ(put->body, R"({"labels":"a,b","milestone_id":3})");
  f.fake.clear_log();
  EXPECT_TRUE(f.call("pr_labels_set", {{"key", f.key(7)}, {"setMilestone", true}}));
  // Clearing the milestone is sent as id 0 here, where GitHub gets null.
  EXPECT_EQ(f.fake.requests()[0].body, R"({"milestone_id":0})");
  f.fake.clear_log();
  // A refusal comes back from `answer` as its message text.
  EXPECT_EQ(f.answer("pr_labels_set", {{"key", f.key(7)}, {"setMilestone", true}, {"milestone", "x"}}),
            "bad:invalid milestone");
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(PrLabels, GiteaLabelsByIdThenTheMilestone) {
  HostFixture f(ForgeKind::kGitea);
  const std::string repo = "/api/v1/repos/acme/widgets";
  f.fake.route("GET", repo + "/labels", FakeAnswer{.body = R"([{"id":12,"name":"ui"},{"id":13,"name":"bug"}])"});
  f.fake.route("GET", repo + "/milestones", FakeAnswer{.body = R"([{"id":4,"title":"v2"}])"});
  f.fake.route("GET", repo + "/issues/7", FakeAnswer{.status = 500});
  Json options = f.answer("pr_labels_options", {{"key", f.key(7)}});
  EXPECT_EQ(options["current"], nullptr) << options;
  EXPECT_EQ(options["milestones"], Json::parse(R"([{"id":"4","title":"v2"}])"));
  EXPECT_EQ(f.targets()[0], "GET " + repo + "/labels?limit=100");

  f.fake.clear_log();
  // Label names are matched with case, so "UI" does not find "ui". The list has to be read to know
  // that, but nothing is written.
  EXPECT_EQ(f.answer("pr_labels_set", {{"key", f.key(7)}, {"labels", {"UI"}}}), "bad:unknown label UI");
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET " + repo + "/labels?limit=100"}));
  f.fake.route("PUT", repo + "/issues/7/labels", FakeAnswer{.body = "[]"});
  f.fake.route("PATCH", repo + "/issues/7", FakeAnswer{.body = "{}"});
  // The labels come back in another order than the edit below asks for, so the comparison after
  // the reload must not depend on order.
  f.fake.route("GET", repo + "/pulls/7",
               FakeAnswer{.body = R"({"number":7,"state":"open","labels":[{"name":"ui"},{"name":"bug"}],)"
                                  R"("base":{"repo":{"full_name":"acme/widgets"}},"head":{"sha":"h1"}})"});
  f.fake.route("GET", repo, FakeAnswer{.body = "{}"});
  f.fake.clear_log();
  Json edited = f.answer("pr_labels_set", {{"key", f.key(7)}, {"labels", {"bug", "ui"}}, {"setMilestone", true}});
  EXPECT_TRUE(edited.is_object()) << edited;
  std::vector<std::string> writes;
  for (const auto& r : f.fake.requests()) {
    if (r.method != "GET") writes.push_back(r.method + " " + r.path + " " + r.body);
  }
  // Names are turned into ids in the order asked: "bug" is 13 and "ui" is 12, hence [13,12]. The
  // labels go before the milestone, which 0 clears.
  EXPECT_EQ(writes, (std::vector<std::string>{"PUT " + repo + R"(/issues/7/labels {"labels":[13,12]})",
                                              "PATCH " + repo + R"(/issues/7 {"milestone":0})"}));
}

// The server gives 50 a page whatever `limit` asks and links the rest: labels and milestones past the first page
// are offered, and a label there can be set.
TEST(PrLabels, GiteaFollowsThePagesPastTheServersCap) {
  HostFixture f(ForgeKind::kGitea);
  const std::string repo = "/api/v1/repos/acme/widgets";
  // Builds a handler for one list. The returned lambda captures by copy because it outlives the
  // parameters of this call.
  auto paged = [&](const std::string& list, const char* name_key, const char* prefix) {
    return [=](const test::FakeRequest& request) {
      bool second = request.target.find("page=2") != std::string::npos;
      Json items = Json::array();
      // Items 1 to 50 make up the first page and 51 to 60 the second, with ids 101 to 160.
      for (int n = second ? 51 : 1; n <= (second ? 60 : 50); ++n) {
        items.push_back({{"id", 100 + n}, {name_key, prefix + std::to_string(n)}});
      }
      FakeAnswer answer{.body = items.dump()};
      // Only the first page links onward; the missing link on the second ends the walk.
      if (!second) {
        answer.headers = {{"Link", "<https://gitea.test" + repo + list + "page=2&limit=50>; rel=\"next\""}};
      }
      return answer;
    };
  };
  f.fake.route("GET", repo + "/labels", paged("/labels?", "name", "l"));
  f.fake.route("GET", repo + "/milestones", paged("/milestones?state=open&", "title", "m"));
  f.fake.route("GET", repo + "/issues/7", FakeAnswer{.status = 500});
  Json options = f.answer("pr_labels_options", {{"key", f.key(7)}});
  ASSERT_TRUE(options.is_object()) << options;
  EXPECT_EQ(options["labels"].size(), 60U);
  // Index 54 holds item 55, which is on the second page.
  EXPECT_EQ(options["labels"][54]["name"], "l55");
  EXPECT_EQ(options["milestones"].size(), 60U);
  EXPECT_EQ(options["milestones"][59], Json({{"id", "160"}, {"title", "m60"}}));

  f.fake.route("PUT", repo + "/issues/7/labels", FakeAnswer{.body = "[]"});
  f.fake.route("GET", repo + "/pulls/7",
               FakeAnswer{.body = R"({"number":7,"state":"open","labels":[{"name":"l55"}],)"
                                  R"("base":{"repo":{"full_name":"acme/widgets"}},"head":{"sha":"h1"}})"});
  f.fake.route("GET", repo, FakeAnswer{.body = "{}"});
  f.fake.clear_log();
  Json edited = f.answer("pr_labels_set", {{"key", f.key(7)}, {"labels", {"l55"}}});
  EXPECT_TRUE(edited.is_object()) << edited;
  bool sent = false;
  for (const auto& r : f.fake.requests()) {
    // "l55" has id 100 + 55 = 155, which can be known only by following the link during the edit
    // too.
    if (r.method == "PUT") sent = r.body == R"({"labels":[155]})";
  }
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace q7::forge
