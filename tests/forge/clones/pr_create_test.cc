// Opening a pull request: the checks of the request, the title a branch reads as, the creation record gathered
// from a real repository (upstream, bases, commits, template), and `pr_create` on the fake code host's GitHub
// road (and GitLab's and Gitea's): the request sent once, an answer lost after the host made it, reviewers and
// labels as warnings.
#include <gtest/gtest.h>

#include <functional>

#include "core/app_dirs.h"
#include "forge/clones/pr_create_internal.h"
#include "forge/clones/pr_overview.h"
#include "forge/core/host_row.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "git/fixture.h"
#include "project/app_state.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeForge;

// Most limits are tested in pairs, the largest accepted value next to the first refused one: 65536
// and 65537 for the description, 30 and 31 reviewers, 50 and 51 labels.
TEST(CreateRequest, Checks) {
  struct Case {
    CreateReq req;
    std::optional<std::string> error;
  };
  std::string title256;
  // Each round adds two characters of two bytes each, giving 256 characters in 512 bytes. The
  // title passes and one more `x` fails, so the limit counts characters, not bytes.
  for (int i = 0; i < 128; ++i) title256 += "\u00e9\u00e9";
  // Blank titles and labels are refused although they are not empty. A line feed in a title is
  // refused while a carriage return passes, and repeated reviewers or labels are no error in
  // themselves.
  const Case cases[] = {
      {{.title = "  Fix  ", .base = "main"}, std::nullopt},
      {{.title = title256, .base = "main"}, std::nullopt},
      {{.title = title256 + "x", .base = "main"}, "The title must be one line of 1\u2013256 characters"},
      {{.title = "   ", .base = "main"}, "The title must be one line of 1\u2013256 characters"},
      {{.title = "a\nb", .base = "main"}, "The title must be one line of 1\u2013256 characters"},
      {{.title = "a\rb", .base = "main"}, std::nullopt},
      {{.title = "T", .body = std::string(65536, 'x'), .base = "main"}, std::nullopt},
      {{.title = "T", .body = std::string(65537, 'x'), .base = "main"}, "The description is too long"},
      {{.title = "T", .base = "main", .reviewers = std::vector<std::string>(30, "bob.smith_2")}, std::nullopt},
      {{.title = "T", .base = "main", .reviewers = std::vector<std::string>(31, "bob")}, "invalid reviewer"},
      {{.title = "T", .base = "main", .reviewers = {"-bob"}}, "invalid reviewer"},
      {{.title = "T", .base = "main", .reviewers = {"bad name"}}, "invalid reviewer"},
      {{.title = "T", .base = "main", .labels = std::vector<std::string>(50, "bug")}, std::nullopt},
      {{.title = "T", .base = "main", .labels = std::vector<std::string>(51, "bug")}, "invalid label"},
      {{.title = "T", .base = "main", .labels = {" "}}, "invalid label"},
      {{.title = "T", .base = "main", .labels = {"a\tb"}}, "invalid label"},
  };
  for (const Case& c : cases) {
    auto checked = check_create_request(c.req);
    // An empty `error` means the request must pass; otherwise the kind of error is compared along
    // with the text.
    if (c.error) {
      ASSERT_FALSE(checked) << *c.error;
      EXPECT_EQ(checked.error(), ForgeError::bad(*c.error));
    } else {
      EXPECT_TRUE(checked) << c.req.title.size() << " " << forge_error_display(checked.error());
    }
  }
}

TEST(CreateRequest, AnswersAndTitles) {
  // The link is optional and becomes an empty string, whereas the number is required.
  EXPECT_EQ(read_created_number(Json{{"iid", 7}}, "iid", "web_url"), (std::pair<uint64_t, std::string>{7, ""}));
  // A number given as text, a negative one, a fraction and an answer that is not an object all
  // fail with the same error, so no value is converted or rounded.
  for (const Json& bad : {Json{{"iid", "7"}}, Json{{"iid", -7}}, Json{{"iid", 7.5}}, Json::array()}) {
    EXPECT_EQ(read_created_number(bad, "iid", "web_url"),
              std::unexpected(ForgeError::network("unexpected response: no number")));
  }
  EXPECT_EQ(read_created_number(Json{{"number", 3}, {"html_url", "u"}}, "number", "html_url")->second, "u");
  // The title comes from the part after the last slash, with `-` and `_` turned into spaces and
  // the first letter raised: `release/v2_hot-fix` gives `V2 hot fix`. When nothing but separators
  // is left, as in `__`, the name stays as it is. Raising `ß` yields two letters, and the second
  // `ß` is untouched.
  const std::pair<std::string, std::string> titles[] = {
      {"feature/add-login_page", "Add login page"},
      {"release/v2_hot-fix", "V2 hot fix"},
      {"__", "__"},
      {"\u00dfpa\u00df", "SSpa\u00df"},
      {"", ""},
  };
  for (const auto& [branch, title] : titles) EXPECT_EQ(title_from_branch(branch), title) << branch;
}

// dir/app: main and topic (two commits on main) pushed to origin, the fake host's acme/widgets; origin's
// refs are made locally, nothing is fetched.
class CreateCommands : public ::testing::Test {
 protected:
  // origin/topic is set to `HEAD~1`, so the branch has an upstream and exactly one unpushed
  // commit. The template under .github is a symbolic link and the one under docs is a real copy,
  // which lets a test tell which of them was read. The account is connected first because the
  // remote's URL must point at that same fake host.
  CreateCommands() : dir_(fs::canonical(tmp_.path())), app_(dir_ / "app") {
    account_ = test::connect_fake_github(fake_, state_);
    git::test::hermetic_git();
    git::test::sh(dir_,
                  "git init -q app && cd app && echo a > a && git add a && git commit -qm base"
                  " && git remote add origin " +
                      fake_.http_url() +
                      "/acme/widgets.git"
                      " && git update-ref refs/remotes/origin/main HEAD && git update-ref refs/remotes/origin/dev HEAD"
                      " && git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main"
                      " && git checkout -qb topic && echo b > b && git add b && git commit -qm 'Add b' -m 'Because'"
                      " && echo c > c && git add c && git commit -qm 'Add c'"
                      " && git update-ref refs/remotes/origin/topic HEAD~1"
                      " && git config branch.topic.remote origin && git config branch.topic.merge refs/heads/topic"
                      " && mkdir -p .github docs && ln -s ../docs/t.md .github/pull_request_template.md"
                      " && printf 'Template\\n' > docs/t.md && cp docs/t.md docs/PULL_REQUEST_TEMPLATE.md");
    // The project is the parent folder, so commands name the repository by `root` plus the
    // relative `repo` value `app`.
    apps_.register_project_window(dir_, "main");
    table_ = pr_overview_commands(state_, apps_, std::make_shared<SshConfigCache>(""));
    // Forgets the requests of the sign-in, which lets a test claim that nothing was asked of the
    // host.
    fake_.clear_log();
  }
  // Keys in `extra` replace the defaults, so a test can pass another `root` as well as add a
  // `base`.
  Json info(Json extra = Json::object()) {
    Json args = {{"root", dir_.string()}, {"repo", "app"}};
    args.update(extra);
    return test::command_json(table_, "pr_create_info", args);
  }
  Json create(Json req) {
    return test::command_json(table_, "pr_create", {{"root", dir_.string()}, {"repo", "app"}, {"req", req}});
  }
  // GraphQL reads are sent as POST too, so the method alone does not identify a change; that path
  // is left out.
  std::vector<test::FakeRequest> writes() const {
    std::vector<test::FakeRequest> out;
    for (const auto& request : fake_.requests()) {
      if (request.method != "GET" && request.path != "/api/graphql") out.push_back(request);
    }
    return out;
  }

  test::TempDir tmp_;
  fs::path dir_;
  fs::path app_;
  FakeForge fake_;
  ForgeState state_;
  AppState apps_;
  CommandTable table_;
  std::string account_;
};

TEST_F(CreateCommands, InfoFromTheRepository) {
  Json got = info({{"base", "nowhere"}});
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got["branch"], "topic");
  EXPECT_EQ(got["headRemote"], "origin");
  EXPECT_EQ(got["headBranch"], "topic");
  EXPECT_EQ(got["pushed"], true);
  // Only `Add c` lies beyond origin/topic, while `commits` below counts from the base and so holds
  // both.
  EXPECT_EQ(got["unpushed"], 1);
  EXPECT_EQ(got["baseLink"]["accountId"], account_);
  EXPECT_EQ(got["headProject"], "acme/widgets");
  EXPECT_EQ(got["crossRepo"], false);
  EXPECT_EQ(got["defaultBranch"], "main");
  EXPECT_EQ(got["bases"], Json({"dev", "main"})) << "the head is not its own base";
  EXPECT_EQ(got["base"], "main") << "an unknown base gives way to the default";
  ASSERT_EQ(got["commits"].size(), 2u);
  // `commits` runs from newest to oldest, but `commitSummary` lists the oldest first, so the two
  // orders must not be mixed up.
  EXPECT_EQ(got["commits"][0]["subject"], "Add c");
  EXPECT_EQ(got["commits"][1]["body"], "Because");
  EXPECT_EQ(got["commitSummary"], "- Add b\n- Add c");
  // With two commits on the branch the title is read from the branch name, not from a commit's
  // subject.
  EXPECT_EQ(got["title"], "Topic");
  EXPECT_EQ(got["templatePath"], "docs/PULL_REQUEST_TEMPLATE.md") << "a template that is a link is passed over";
  EXPECT_EQ(got["body"], "Template\n");
  EXPECT_EQ(got["problem"], nullptr);

  git::test::sh(app_, "git checkout -q --detach");
  // A state that prevents a pull request is reported in `problem` within a normal record; a root
  // that is not open, further down, fails the command itself.
  EXPECT_EQ(info()["problem"], "Check out a branch first (HEAD is detached)");
  git::test::sh(app_, "git checkout -q main");
  EXPECT_EQ(info()["problem"], "This is the base branch \u2014 create a branch for your change first");
  EXPECT_EQ(info({{"root", "/not/open"}}), "bad:project not open: /not/open");
  EXPECT_TRUE(fake_.requests().empty()) << "nothing asked of the host";
}

TEST_F(CreateCommands, CreatedWithReviewersAndLabels) {
  fake_.route("POST", "/api/v3/repos/acme/widgets/pulls",
              FakeAnswer{.status = 201, .body = R"({"number":12,"html_url":"https://h/acme/widgets/pull/12"})"});
  // The host turns the reviewers down after the pull request exists, so this failure can no longer
  // undo the creation.
  fake_.route("POST", "/api/v3/repos/acme/widgets/pulls/12/requested_reviewers",
              FakeAnswer{.status = 422, .body = R"({"message":"Reviews may only be requested from collaborators."})"});
  fake_.route("PUT", "/api/v3/repos/acme/widgets/issues/12/labels", FakeAnswer{.body = "[]"});
  test::FakeGithub github(fake_);
  test::FakeGithubPull made;
  made.node = test::github_pull_node(12, "abc1234");
  made.node["labels"] = {{"nodes", {{{"name", "bug"}}}}};
  github.put("acme/widgets", 12, made);
  fake_.route("POST", "/api/v3/repos/acme/widgets/pulls/12/requested_reviewers",
              FakeAnswer{.status = 422, .body = R"({"message":"Reviews may only be requested from collaborators."})"});
  Json created = create({{"title", " Fix "},
                         {"body", "B"},
                         {"base", "main"},
                         {"draft", true},
                         {"reviewers", {"carl"}},
                         {"labels", {"bug"}}});
  ASSERT_TRUE(created.is_object()) << created.dump();
  EXPECT_EQ(created["key"], fake_.http_host() + "/acme/widgets#12");
  EXPECT_EQ(created["url"], "https://h/acme/widgets/pull/12");
  EXPECT_EQ(created["recovered"], false);
  // The refused reviewers give the one warning; the labels were accepted and add none.
  ASSERT_EQ(created["warnings"].size(), 1u);
  EXPECT_TRUE(created["warnings"][0].get<std::string>().starts_with("Reviewers not added: ")) << created.dump();
  auto sent = writes();
  // Three writes in order: the pull request, the reviewers, the labels. The 422 on the second does
  // not keep the third from being sent.
  ASSERT_EQ(sent.size(), 3u);
  // The title goes out trimmed, and `head` is the bare branch name because head and base are in
  // the same repository.
  EXPECT_EQ(Json::parse(sent[0].body),
            Json({{"title", "Fix"}, {"head", "topic"}, {"base", "main"}, {"body", "B"}, {"draft", true}}));
  EXPECT_EQ(Json::parse(sent[2].body), Json({{"labels", {"bug"}}}));
}

TEST_F(CreateCommands, AnswerLostAfterTheHostMadeIt) {
  // The connection drops without an answer, so the client cannot know whether the host created the
  // pull request.
  fake_.route("POST", "/api/v3/repos/acme/widgets/pulls", FakeAnswer{.drop = true});
  // The lookup that follows finds a pull request from the same head branch, which is taken as the
  // one just made.
  fake_.route("GET", "/api/v3/repos/acme/widgets/pulls",
              FakeAnswer{.body = R"([{"number":12,"html_url":"u12","head":{"ref":"topic"}}])"});
  Json created = create({{"title", "Fix"}, {"base", "main"}});
  ASSERT_TRUE(created.is_object()) << created.dump();
  EXPECT_EQ(created["recovered"], true);
  EXPECT_EQ(created["key"], fake_.http_host() + "/acme/widgets#12");
  EXPECT_EQ(writes().size(), 1u) << "sent once";
  // The lookup covers all states, so a pull request already closed again would still be listed.
  // The owner goes before the branch in `head`.
  EXPECT_EQ(fake_.requests().back().target, "/api/v3/repos/acme/widgets/pulls?state=all&head=acme:topic");

  // With an empty list the outcome stays unknown. The command reports that instead of sending
  // again, which could open a second pull request.
  fake_.route("GET", "/api/v3/repos/acme/widgets/pulls", FakeAnswer{.body = "[]"});
  EXPECT_EQ(create({{"title", "Fix"}, {"base", "main"}}),
            "network:state-unknown: The code host did not answer. Check the repository before trying again.");
}

TEST_F(CreateCommands, RefusedBeforeAnythingIsSent) {
  EXPECT_EQ(create({{"title", "   "}, {"base", "main"}}), "bad:The title must be one line of 1\u2013256 characters");
  // origin has only `main`, `dev` and `topic`, so `gone` is refused from local refs.
  EXPECT_EQ(create({{"title", "Fix"}, {"base", "gone"}}), "bad:unknown base branch gone");
  // Without the merge setting the branch has no upstream. It then counts as not pushed, even
  // though origin/topic still exists.
  git::test::sh(app_, "git config --unset branch.topic.merge");
  EXPECT_EQ(create({{"title", "Fix"}, {"base", "main"}}), "bad:needs-push: push the branch first");
  // Checked once at the end, so it holds for all three refusals together.
  EXPECT_TRUE(writes().empty());
}

TEST(PrCreate, GitlabForkAndGiteaLostAnswer) {
  // Fills the record by hand, so these cases need no git repository. The account id is taken from
  // resolving a key of the fixture, which ties the record to the account connected there.
  auto info_for = [](HostFixture& f, bool cross) {
    CreateInfo info;
    info.pushed = true;
    info.bases = {"main"};
    info.headBranch = "topic";
    info.crossRepo = cross;
    // The head project is set only for a fork; otherwise the field keeps its default.
    if (cross) info.headProject = "alice/widgets";
    info.baseLink = RepoLink{
        .host = f.host(), .accountId = resolve_pr_target(f.state, f.key(1))->account.id, .project = "acme/widgets"};
    return info;
  };
  {
    HostFixture f(ForgeKind::kGitlab);
    // The request for a fork is posted to the fork's project and names its target by numeric id,
    // so the id of acme/widgets has to be looked up first.
    f.fake.route("GET", "/api/v4/projects/acme%2Fwidgets", FakeAnswer{.body = R"({"id":42})"});
    f.fake.route("POST", "/api/v4/projects/alice%2Fwidgets/merge_requests",
                 FakeAnswer{.status = 201, .body = R"({"iid":5,"web_url":"http://x/mr/5"})"});
    auto created =
        create_pull_request(f.state, *app_config_dir(), load_forge_accounts(*app_config_dir()), info_for(f, true),
                            {.title = " Fix ", .body = "B", .base = "main", .draft = true});
    ASSERT_TRUE(created) << forge_error_display(created.error());
    EXPECT_EQ(parse_json(created_pr_to_json(*created)).value(),
              (Json{{"key", f.key(5)}, {"url", "http://x/mr/5"}, {"warnings", Json::array()}, {"recovered", false}}));
    // A draft is expressed by the `Draft: ` prefix on the trimmed title, with no separate field.
    // The 42 is the id from the project lookup.
    EXPECT_EQ(parse_json(f.fake.requests().back().body).value(), (Json{{"source_branch", "topic"},
                                                                       {"target_branch", "main"},
                                                                       {"title", "Draft: Fix"},
                                                                       {"description", "B"},
                                                                       {"remove_source_branch", false},
                                                                       {"target_project_id", 42}}));
  }
  {
    HostFixture f(ForgeKind::kGitea);
    struct Refusal {
      std::function<void(CreateInfo&)> change;
      std::string error;
    };
    // Each entry spoils one field of an otherwise valid record, so the error can be traced to that
    // field alone.
    const Refusal refusals[] = {
        {[](CreateInfo& i) { i.headBranch.reset(); }, "bad:no branch"},
        {[](CreateInfo& i) { i.headBranch = "main"; }, "bad:The head and base branch are the same"},
        {[](CreateInfo& i) { i.baseLink->accountId = "gitea-gone"; }, "auth:no account connected for " + f.host()},
    };
    for (const Refusal& r : refusals) {
      // A fresh record for each round keeps one change from leaking into the next.
      CreateInfo info = info_for(f, false);
      r.change(info);
      auto created = create_pull_request(f.state, *app_config_dir(), load_forge_accounts(*app_config_dir()), info,
                                         {.title = "Fix", .base = "main"});
      ASSERT_FALSE(created) << r.error;
      EXPECT_EQ(forge_error_display(created.error()), r.error);
    }
    // Head and base are both called `main` here, which was refused above. It is allowed now
    // because `crossRepo` marks them as branches of different repositories.
    CreateInfo same = info_for(f, true);
    same.headBranch = "main";
    f.fake.route("POST", "/api/v1/repos/acme/widgets/pulls", FakeAnswer{.status = 201, .body = R"({"number":3})"});
    auto fork = create_pull_request(f.state, *app_config_dir(), load_forge_accounts(*app_config_dir()), same,
                                    {.title = "Fix", .base = "main"});
    EXPECT_TRUE(fork) << "a fork may use the base's branch name";
    auto requests = f.fake.requests();
    // The single POST is the fork's own, so none of the three refusals before it reached the host.
    EXPECT_EQ(std::ranges::count(requests, std::string("POST"), &test::FakeRequest::method), 1)
        << "the refusals sent nothing";
  }
  // A new host starts with its own log and routes, apart from those of the blocks above.
  HostFixture f(ForgeKind::kGitea);
  // The same lost answer as in the GitHub test, here calling `create_pull_request` directly
  // instead of through the command table.
  f.fake.route("POST", "/api/v1/repos/acme/widgets/pulls", FakeAnswer{.drop = true});
  f.fake.route(
      "GET", "/api/v1/repos/acme/widgets/pulls",
      FakeAnswer{.body = R"([{"number":9,"html_url":"https://gitea.test/acme/widgets/pulls/9","state":"open",)"
                         R"("head":{"ref":"topic"},"base":{"ref":"main","repo":{"full_name":"acme/widgets"}}}])"});
  auto created = create_pull_request(f.state, *app_config_dir(), load_forge_accounts(*app_config_dir()),
                                     info_for(f, false), {.title = "Fix", .base = "main", .draft = true});
  ASSERT_TRUE(created) << forge_error_display(created.error());
  // The number 9 can only come from the list, since the POST was never answered.
  EXPECT_EQ(created->key, f.key(9));
  EXPECT_TRUE(created->recovered);
  auto requests = f.fake.requests();
  // The POST is searched for by method because the lookup comes after it, so it is not the last
  // request in the log.
  auto post = std::ranges::find(requests, std::string("POST"), &test::FakeRequest::method);
  ASSERT_NE(post, requests.end());
  // Here a draft is marked with the `WIP: ` prefix, and a description that was not given is sent
  // as an empty string rather than left out.
  EXPECT_EQ(parse_json(post->body).value(),
            (Json{{"title", "WIP: Fix"}, {"head", "topic"}, {"base", "main"}, {"body", ""}}));
}

}  // namespace
}  // namespace q7::forge
