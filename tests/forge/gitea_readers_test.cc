// The readers of Gitea and Forgejo pull requests, issue-search entries, people, draft titles and commit statuses.
#include <gtest/gtest.h>

#include "forge/gitea_internal.h"

namespace q7::forge {
namespace {

// The readable object that the cases below alter one step at a time. Its empty avatar_url must
// read as no avatar, and its empty label must give way to ref.
Json pull() {
  return {{"number", 7}, {"title", "Fix"}, {"html_url", "https://gitea.test/acme/widgets/pulls/7"},
          {"state", "open"}, {"user", {{"login", "gitty"}, {"avatar_url", ""}}}, {"comments", 2},
          {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/widgets"}}}}},
          {"head", {{"label", ""}, {"ref", "feature"}, {"sha", "abc"}}}};
}

TEST(GiteaReaders, PeopleAndDraftTitles) {
  EXPECT_EQ(gitea_parse_person(Json{{"login", ""}}), (Person{"", std::nullopt}));
  EXPECT_EQ(gitea_parse_person(Json{{"login", "a"}, {"avatar_url", "u"}}), (Person{"a", "u"}));
  EXPECT_EQ(gitea_parse_person(nullptr).login, "ghost");
  EXPECT_EQ(gitea_parse_person(Json::object()).login, "ghost");
  // Markers match in any case and after leading blanks, including the three-byte ideographic space
  // in the last title.
  for (const char* draft : {"WIP: x", "  wIp: x", "[WIP] x", "Draft: x", "[draft] x", "\xE3\x80\x80wip:"}) {
    EXPECT_TRUE(title_marks_draft(draft)) << draft;
  }
  // The colon or the brackets are required, and the marker has to open the title.
  for (const char* not_draft : {"WIP x", "draft x", "fix WIP: later", "", "   "}) {
    EXPECT_FALSE(title_marks_draft(not_draft)) << not_draft;
  }
}

TEST(GiteaReaders, PullRequestSummaries) {
  auto s = gitea_parse_pr_summary(pull(), "gitea.test", "gt-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "gitea.test/acme/widgets#7");
  EXPECT_EQ(s->headRef, "feature");
  EXPECT_EQ(s->headSha, "abc");
  EXPECT_EQ(s->author, (Person{"gitty", std::nullopt}));
  EXPECT_EQ(s->comments, 2u);
  EXPECT_EQ(s->checks, "none");
  EXPECT_FALSE(s->draft);

  struct Case {
    Json patch;
    std::function<void(const std::optional<PrSummary>&)> check;
  };
  // The first three patches must give no summary, so their checks test only the optional; the
  // others read through it. State words are matched exactly, so "CLOSED" falls back to open, while
  // the merged flag overrides an open state. Either the draft flag or the title is enough to mark
  // a draft.
  const Case cases[] = {
      {{{"number", -1}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"number", 1.5}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"base", nullptr}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"merged", true}, {"state", "open"}}, [](auto& r) { EXPECT_EQ(r->state, "merged"); }},
      {{{"state", "CLOSED"}}, [](auto& r) { EXPECT_EQ(r->state, "open"); }},
      {{{"state", "closed"}}, [](auto& r) { EXPECT_EQ(r->state, "closed"); }},
      {{{"draft", false}, {"title", "WIP: x"}}, [](auto& r) { EXPECT_TRUE(r->draft); }},
      {{{"draft", true}}, [](auto& r) { EXPECT_TRUE(r->draft); }},
      {{{"user", nullptr}}, [](auto& r) { EXPECT_EQ(r->author.login, "ghost"); }},
      {{{"comments", "3"}}, [](auto& r) { EXPECT_EQ(r->comments, 0u); }},
      {{{"head", {{"label", "fork:feature"}, {"ref", "feature"}, {"sha", ""}}}},
       [](auto& r) {
         // Label is preferred when it has text; an empty sha is reported as absent.
         EXPECT_EQ(r->headRef, "fork:feature");
         EXPECT_FALSE(r->headSha);
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one patch from leaking into the next. update() swaps whole
    // top-level members, so nested ones are not merged.
    Json object = pull();
    object.update(c.patch);
    c.check(gitea_parse_pr_summary(object, "gitea.test", "gt-1"));
  }
  Json without_user = pull();
  // Erasing user gives an empty login, unlike the null user above, which gives "ghost".
  without_user.erase("user");
  EXPECT_EQ(gitea_parse_pr_summary(without_user, "h", "a")->author, (Person{"", std::nullopt}));

  // Here merged and draft sit inside pull_request, and the merged flag wins over the closed state.
  // The head is present only to show that it is ignored.
  Json issue = {{"number", 9}, {"title", "x"}, {"state", "closed"}, {"repository", {{"full_name", "acme/widgets"}}},
                {"pull_request", {{"merged", true}, {"draft", true}}}, {"head", {{"ref", "ignored"}}}};
  auto i = gitea_parse_issue_pr_summary(issue, "gitea.test", "gt-1");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->state, "merged");
  EXPECT_TRUE(i->draft);
  EXPECT_EQ(i->headRef, "");
  EXPECT_FALSE(i->headSha);
  // pull() names its repository under base, where this reader does not look.
  EXPECT_FALSE(gitea_parse_issue_pr_summary(pull(), "gitea.test", "gt-1")) << "no repository member";
}

TEST(GiteaReaders, CombinedStatuses) {
  auto status = [](const char* name, const char* state) { return Json{{"id", 1}, {"context", name}, {"status", state}}; };
  struct Case {
    Json combined;
    std::string rollup;
  };
  // An empty list gives "none" even beside a combined failure. A combined "warning" is settled by
  // the entries, where a warning does not spoil a success but a pending one holds it back. A
  // combined "error" or "pending" stands even though the entry succeeded.
  const Case cases[] = {
      {{{"state", "failure"}, {"statuses", Json::array()}}, "none"},
      {{{"state", "warning"}, {"statuses", {status("a", "success"), status("b", "warning")}}}, "success"},
      {{{"state", "warning"}, {"statuses", {status("a", "success"), status("b", "pending")}}}, "pending"},
      {{{"statuses", {status("a", "error")}}}, "failure"},
      {{{"state", "error"}, {"statuses", {status("a", "success")}}}, "failure"},
      {{{"state", "pending"}, {"statuses", {status("a", "success")}}}, "pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(gitea_parse_statuses("gitea.test", "abc", c.combined).rollup, c.rollup) << c.combined;
  auto checks = gitea_parse_statuses(
      "gitea.test", "abc",
      Json{{"state", "failure"},
           {"statuses", {status("lint", "success"), status("build", "failure"), status("Deploy", "pending")}}});
  ASSERT_EQ(checks.checks.size(), 3u);
  // The input order was lint, build, Deploy, so the reader reorders the checks, and not by plain
  // byte value, which would put the capital D first.
  EXPECT_EQ(checks.checks[0].name, "build");
  EXPECT_EQ(checks.checks[1].name, "Deploy");
  EXPECT_EQ(checks.checks[2].name, "lint");
  EXPECT_EQ(checks.headSha, "abc");
  EXPECT_FALSE(checks.truncated);
}

}  // namespace
}  // namespace q7::forge
