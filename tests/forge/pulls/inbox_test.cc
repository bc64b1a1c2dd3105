// The inbox on the GitHub road of the fake code host: two accounts asked at once, one refusing the sign-in;
// the five searches in one request per repository chunk, truncation and the retry without the total comment
// count; the project scope's filter; the merge of several accounts' sections; and the GitLab and Gitea roads.
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/accounts_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "forge/pulls/inbox_internal.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// Checks how pull requests from several accounts and hosts are sorted into the five inbox
// sections. `collect_pr_inbox` asks the stored accounts and answers JSON text, `load_pr_inbox`
// asks one account and answers the sections themselves, and `merge_inbox_sections` joins such
// lists. The section order is fixed as needsReview, returned, approved, waiting, drafts, and the
// tests rely on it when they index 0 to 4. `InboxFixture` keeps two fake GitHub hosts and one
// state. The account store outlives a test, so the tests that collect over stored accounts empty
// it before connecting theirs.
PrSummary item(std::string key, std::string updated) {
  PrSummary s;
  s.key = std::move(key);
  s.updatedAt = std::move(updated);
  return s;
}

std::vector<std::string> keys(const InboxSection& section) {
  std::vector<std::string> out;
  for (const auto& s : section.items) out.push_back(s.key);
  return out;
}

TEST(InboxMerge, SectionsOfSeveralAccounts) {
  auto first = empty_inbox_sections();
  first[0].items = {item("h/a#1", "2024-05-01T09:00:00Z"), item("h/a#2", "")};
  first[0].total = 2;
  first[0].notes = {{"note", 5}};
  auto second = empty_inbox_sections();
  // h/a#1 is in both lists with different times. Had this copy won, its later time would put it
  // first; the first account's copy keeps it behind h/b#3.
  second[0].items = {item("h/a#1", "2030-01-01T00:00:00Z"), item("h/b#3", "2024-05-02T10:00:00Z")};
  // Totals are added up as the hosts count them, 2 + 120 = 122, although h/a#1 is in both and only
  // three items are listed.
  second[0].total = 120;
  second[0].truncated = true;
  // The same note text from both accounts becomes one, and the first account's time 5 is kept;
  // "other" is new, which makes two.
  second[0].notes = {{"note", std::nullopt}, {"other", std::nullopt}};
  // An id outside the five sections is dropped with its items and its total of 7.
  second.push_back({.id = "elsewhere", .items = {item("h/c#9", "2025")}, .total = 7});
  auto merged = merge_inbox_sections({first, second});
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(keys(merged[0]), (std::vector<std::string>{"h/b#3", "h/a#1", "h/a#2"}))
      << "newest first, the first account's copy of a repeated key, an empty time last";
  EXPECT_EQ(merged[0].items[1].updatedAt, "2024-05-01T09:00:00Z");
  EXPECT_EQ(merged[0].total, 122u) << "a section of another name adds nothing";
  EXPECT_TRUE(merged[0].truncated);
  ASSERT_EQ(merged[0].notes.size(), 2u);
  EXPECT_EQ(merged[0].notes[0].at, 5u);
  // Merging no accounts still gives all five sections. The comparison is of exact text, so member
  // order counts, and `error` is written only for the account that has one.
  EXPECT_EQ(inbox_to_json(merge_inbox_sections({}), {{"a", std::nullopt}, {"b", "auth:no"}}, 9),
            R"({"sections":[{"id":"needsReview","items":[],"total":0,"truncated":false},)"
            R"({"id":"returned","items":[],"total":0,"truncated":false},)"
            R"({"id":"approved","items":[],"total":0,"truncated":false},)"
            R"({"id":"waiting","items":[],"total":0,"truncated":false},)"
            R"({"id":"drafts","items":[],"total":0,"truncated":false}],)"
            R"("accounts":[{"accountId":"a"},{"accountId":"b","error":"auth:no"}],"fetchedAt":9})");
}

Json search(uint64_t count, std::vector<Json> nodes) { return {{"issueCount", count}, {"nodes", nodes}}; }

Json node(uint64_t number, const std::string& repo, const std::string& updated) {
  // The repository name is replaced because the item's key is made from it: number 8 in
  // acme/widgets ends as /acme/widgets#8.
  Json n = test::github_pull_node(number, "abc1234");
  n["repository"]["nameWithOwner"] = repo;
  n["updatedAt"] = updated;
  return n;
}

// The inbox asks every stored account, so a test starts from an empty store: cases that run in one process share
// the configuration folder and would otherwise meet the accounts an earlier case connected.
void forget_stored_accounts() { ASSERT_TRUE(write_forge_accounts(*app_config_dir(), {})); }

// One account that refuses searches and one that answers them, ready for `collect`. The answering
// side covers the odd cases too: a total of 120 with two nodes, a section that is null, and a
// draft node holding only a number. The fakes are declared before the state, so they are destroyed
// after it.
struct InboxFixture {
  InboxFixture() {
    forget_stored_accounts();
    first_id = test::connect_fake_github(first, state);
    second_id = test::connect_fake_github(second, state);
    first.graphql("search", FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
    Json data = {{"needsReview", search(120, {node(7, "acme/widgets", "2024-05-01T09:00:00Z"),
                                              node(8, "acme/widgets", "2024-05-02T10:00:00Z")})},
                 {"returned", search(0, {})},
                 {"approved", nullptr},
                 {"waiting", search(1, {node(9, "acme/tools", "2024-05-03T00:00:00Z")})},
                 {"drafts", search(1, {Json{{"number", 3}}})}};
    second.graphql("search", FakeAnswer{.body = Json{{"data", data}}.dump()});
    // Drops what connecting the accounts has logged, so the request counts in the tests cover the
    // inbox alone.
    first.clear_log();
    second.clear_log();
  }
  Json collect(const Json& scope, std::vector<RepoLink> links = {}) {
    auto answer =
        collect_pr_inbox(state, scope, false, [&](const std::string& root) -> ForgeResult<std::vector<RepoLink>> {
          if (root != "/p") return std::unexpected(ForgeError::bad("project not open: " + root));
          return links;
        });
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer) : Json(answer.error());
  }
  std::vector<Json> search_variables(const FakeForge& fake) {
    std::vector<Json> out;
    for (const auto& request : fake.requests()) {
      if (request.path == "/api/graphql") out.push_back(Json::parse(request.body)["variables"]);
    }
    return out;
  }

  FakeForge first;
  FakeForge second;
  ForgeState state;
  std::string first_id;
  std::string second_id;
};

TEST(Inbox, EveryAccountAtOnceOneRefusing) {
  InboxFixture f;
  Json answer = f.collect({{"kind", "all"}});
  ASSERT_EQ(answer["accounts"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["accounts"][0]["accountId"], f.first_id);
  EXPECT_TRUE(answer["accounts"][0]["error"].get<std::string>().starts_with("auth:")) << answer.dump();
  EXPECT_EQ(answer["accounts"][1], Json({{"accountId", f.second_id}}));
  std::vector<std::string> ids;
  for (const auto& section : answer["sections"]) ids.push_back(section["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"needsReview", "returned", "approved", "waiting", "drafts"}));
  const Json& review = answer["sections"][0];
  ASSERT_EQ(review["items"].size(), 2u);
  EXPECT_EQ(review["items"][0]["key"], f.second.http_host() + "/acme/widgets#8") << "newest first";
  EXPECT_EQ(review["total"], 120);
  // Cut because the host counts 120 and sent two; the waiting section has one of one and is whole.
  EXPECT_EQ(review["truncated"], true);
  EXPECT_EQ(answer["sections"][3]["truncated"], false);
  EXPECT_EQ(answer["sections"][4]["items"].size(), 0u) << "a node the reader cannot use is skipped";
  EXPECT_GT(answer["fetchedAt"].get<uint64_t>(), 0u);
  // The outcome is also written to the account store: the refused sign-in leaves its account at
  // kReauth, and the other account is kOk.
  for (const auto& account : load_forge_accounts(*app_config_dir())) {
    EXPECT_EQ(account.health, account.id == f.first_id ? AccountHealth::kReauth : AccountHealth::kOk);
  }

  auto asked = f.search_variables(f.second);
  ASSERT_EQ(asked.size(), 1u) << "one request runs the five searches";
  // The variables q0 to q4 follow the section order, so q0 is needsReview and q4 is drafts.
  EXPECT_EQ(asked[0]["q0"], "is:pr is:open archived:false review-requested:@me sort:updated-desc");
  EXPECT_EQ(asked[0]["q4"], "is:pr is:open archived:false author:@me draft:true sort:updated-desc");
  EXPECT_EQ(f.collect({{"kind", "everywhere"}})["sections"], answer["sections"]);
}

TEST(Inbox, ProjectScopeAsksLinkedAccountsForTheirRepositories) {
  InboxFixture f;
  std::string long_path = "acme/" + std::string(190, 'x');
  // Four links for four cases: a and c name the same repository and must give one search term, b's
  // path of 195 characters is too long for a search, and d has no account.
  std::vector<RepoLink> links = {
      {.repo = "a", .host = f.second.http_host(), .accountId = f.second_id, .project = "acme/widgets"},
      {.repo = "b", .host = f.second.http_host(), .accountId = f.second_id, .project = long_path},
      {.repo = "c", .host = f.second.http_host(), .accountId = f.second_id, .project = "acme/widgets"},
      {.repo = "d", .host = "elsewhere", .project = "acme/tools"},
  };
  Json answer = f.collect({{"kind", "project"}, {"root", "/p"}}, links);
  ASSERT_EQ(answer["accounts"].size(), 1u) << "an account without a link is not asked";
  // The fake returns acme/tools#9 whatever it is asked, so it must be the reader that filters the
  // answer by repository.
  EXPECT_EQ(answer["sections"][3]["items"].size(), 0u) << "acme/tools is not in the project";
  EXPECT_EQ(answer["sections"][0]["items"].size(), 2u);
  EXPECT_TRUE(f.first.requests().empty());
  auto asked = f.search_variables(f.second);
  ASSERT_EQ(asked.size(), 1u) << "the path past the chunk size is not searched";
  EXPECT_EQ(asked[0]["q1"],
            "is:pr is:open archived:false author:@me review:changes_requested sort:updated-desc"
            " repo:acme/widgets");

  // With only the link that has no account, nobody is asked, and the sections are still there,
  // empty.
  Json none = f.collect({{"kind", "project"}, {"root", "/p"}}, {links[3]});
  EXPECT_EQ(none["accounts"], Json::array());
  EXPECT_EQ(none["sections"][0]["items"], Json::array());
  EXPECT_EQ(collect_pr_inbox(f.state, {{"kind", "project"}, {"root", "/q"}}, false,
                             [](const std::string& root) -> ForgeResult<std::vector<RepoLink>> {
                               return std::unexpected(ForgeError::bad("project not open: " + root));
                             }),
            std::unexpected(std::string("bad:project not open: /q")));
  // An unknown scope is refused. No lookup function is needed for it, nor for the "all" scope in
  // the next test.
  EXPECT_FALSE(collect_pr_inbox(f.state, {{"kind", "mine"}}, false, nullptr));
}

TEST(Inbox, AskedAgainWithoutTheTotalCommentCount) {
  forget_stored_accounts();
  FakeForge fake;
  ForgeState state;
  test::connect_fake_github(fake, state);
  int calls = 0;
  // Set after connecting, so `calls` starts at zero with the inbox's own request. A query that
  // names the field is refused, and one without it is answered.
  fake.route("POST", "/api/graphql", [&](const test::FakeRequest& request) {
    ++calls;
    if (request.body.find("totalCommentsCount") != std::string::npos) {
      return FakeAnswer{.body = R"({"errors":[{"message":"Field 'totalCommentsCount' doesn't exist"}]})"};
    }
    Json data = Json::object();
    for (const auto& id : inbox_section_ids()) data[id] = search(0, {});
    data["waiting"] = search(1, {node(4, "acme/widgets", "t")});
    return FakeAnswer{.body = Json{{"data", data}}.dump()};
  });
  Json answer = Json::parse(*collect_pr_inbox(state, {{"kind", "all"}}, false, nullptr));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(answer["sections"][3]["items"].size(), 1u) << answer.dump();
  EXPECT_FALSE(answer["accounts"][0].contains("error"));
}

TEST(Inbox, GitlabSectionsByMergeStatus) {
  HostFixture f(ForgeKind::kGitlab);
  // The project is read from the part before the exclamation mark, as in other/x!2, which is what
  // the filter below compares.
  auto mr = [](uint64_t iid, Json extra, const std::string& project = "acme/widgets") {
    Json m = {{"iid", iid}, {"references", {{"full", project + "!" + std::to_string(iid)}}}};
    m.update(extra);
    return m;
  };
  f.fake.route("GET", "/api/v4/merge_requests", [&](const test::FakeRequest& request) {
    if (request.target.find("reviewer_username") != std::string::npos) {
      return FakeAnswer{.body = Json::array({mr(1, {{"draft", true}}), mr(2, Json::object(), "other/x")}).dump()};
    }
    // By status, 3 and 7 go to approved, 4 to waiting and 5 to returned. 6 goes to drafts, since
    // being a draft counts before its not_approved status. In the review list above, the draft
    // stays in needsReview.
    return FakeAnswer{.body = Json::array({mr(3, {{"detailed_merge_status", "mergeable"}}),
                                           mr(4, {{"detailed_merge_status", "approvals_syncing"}}),
                                           mr(5, {{"detailed_merge_status", "requested_changes"}}),
                                           mr(6, {{"draft", true}, {"detailed_merge_status", "not_approved"}}),
                                           mr(7, Json::object())})
                                  .dump()};
  });
  PrTarget account = *resolve_pr_target(f.state, f.key(1));
  // The space and the plus sign test the query encoding: the login must go out as tan+uki%2B1.
  account.account.login = "tan uki+1";
  auto sections = load_pr_inbox(f.state, account, std::nullopt, false);
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  std::vector<size_t> counts;
  for (const auto& section : *sections) {
    counts.push_back(section.items.size());
    EXPECT_EQ(section.total, section.items.size());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 2, 1, 1}));
  EXPECT_EQ((*sections)[2].items[1].number, 7u) << "no merge status: approved";
  EXPECT_NE(f.targets()[0].find("reviewer_username=tan+uki%2B1&per_page=50&order_by=updated_at"), std::string::npos);
  auto filtered = load_pr_inbox(f.state, account, std::vector<std::string>{"other/x"}, false);
  EXPECT_EQ((*filtered)[0].items.size(), 1u);
  // The first list now succeeds with nothing in it, so the failure can come from the second alone.
  f.fake.route("GET", "/api/v4/merge_requests", [](const test::FakeRequest& request) {
    if (request.target.find("created_by_me") != std::string::npos) return FakeAnswer{.status = 500};
    return FakeAnswer{.body = "[]"};
  });
  EXPECT_FALSE(load_pr_inbox(f.state, account, std::nullopt, false)) << "the second list fails the account";
}

// A null a host leaves in either of its inbox lists is no pull request: it is left out, and the section its list
// feeds says how many (the user's own list under "waiting").
TEST(Inbox, ANullInARestHostsListsIsLeftOutAndNoted) {
  struct Case {
    ForgeKind kind;
    std::string path;
    Json pull;
  };
  const Case cases[] = {
      {ForgeKind::kGitlab, "/api/v4/merge_requests", {{"iid", 1}, {"references", {{"full", "acme/widgets!1"}}}}},
      {ForgeKind::kGitea,
       "/api/v1/repos/issues/search",
       {{"number", 1}, {"repository", {{"full_name", "acme/widgets"}}}, {"pull_request", Json::object()}}},
  };
  for (const Case& c : cases) {
    HostFixture f(c.kind);
    f.fake.route("GET", c.path, FakeAnswer{.body = Json::array({c.pull, nullptr}).dump()});
    auto sections = load_pr_inbox(f.state, *resolve_pr_target(f.state, f.key(1)), std::nullopt, false);
    ASSERT_TRUE(sections) << forge_error_display(sections.error());
    const std::string note = "1 result not shown: " + f.host() + " refused it";
    size_t items = 0;
    for (const auto& section : *sections) {
      items += section.items.size();
      // The note stays with the list and not with the item: GitLab's pull request has no merge
      // status and lands in approved, while the note is under waiting.
      const bool noted = section.id == "needsReview" || section.id == "waiting";
      ASSERT_EQ(section.notes.size(), noted ? 1u : 0u) << c.path << " " << section.id;
      if (noted) {
        EXPECT_EQ(section.notes[0].text, note) << c.path;
      }
    }
    EXPECT_EQ(items, 2u) << c.path << ": the pull request, once in each list";
  }
}

TEST(Inbox, GiteaSearchesAndHeadsOfTheFirstTenRepositories) {
  HostFixture f(ForgeKind::kGitea);
  auto issue = [](uint64_t number, const std::string& project, bool draft = false) {
    return Json{{"number", number}, {"repository", {{"full_name", project}}}, {"pull_request", {{"draft", draft}}}};
  };
  Json review = Json::array();
  for (int i = 0; i < 12; ++i) review.push_back(issue(1, "o/r" + std::to_string(i)));
  f.fake.route("GET", "/api/v1/repos/issues/search", [&](const test::FakeRequest& request) {
    if (request.target.find("review_requested=true") != std::string::npos) return FakeAnswer{.body = review.dump()};
    // 2 is a draft and goes to drafts; 3 goes to waiting, as this host leaves returned and
    // approved empty.
    return FakeAnswer{.body = Json::array({issue(2, "o/r0", true), issue(3, "o/r1")}).dump()};
  });
  // The search results carry no branch or commit, so those come from each repository's list of
  // pulls. Repository 1 fails, which must cost its item the head and nothing more.
  for (int i = 0; i < 12; ++i) {
    Json pulls = Json::array({{{"number", 1},
                               {"base", {{"ref", "main"}, {"repo", {{"full_name", "o/r" + std::to_string(i)}}}}},
                               {"head", {{"ref", "topic"}, {"sha", "h" + std::to_string(i)}}}}});
    f.fake.route("GET", "/api/v1/repos/o/r" + std::to_string(i) + "/pulls",
                 i == 1 ? FakeAnswer{.status = 500} : FakeAnswer{.body = pulls.dump()});
  }
  PrTarget account = *resolve_pr_target(f.state, f.key(1));
  auto sections = load_pr_inbox(f.state, account, std::nullopt, false);
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  const auto& needs = (*sections)[0].items;
  ASSERT_EQ(needs.size(), 12u);
  // `needs[i]` belongs to o/r plus i, as the items have no times and keep the order of the search.
  EXPECT_EQ(needs[0].headSha, "h0");
  EXPECT_EQ(needs[0].headRef, "topic");
  EXPECT_FALSE(needs[1].headSha) << "its repository request failed";
  EXPECT_EQ(needs[9].headSha, "h9");
  EXPECT_FALSE(needs[10].headSha) << "only the first ten repositories are asked";
  EXPECT_EQ((*sections)[4].items.size(), 1u);
  EXPECT_EQ((*sections)[3].items.size(), 1u);
  EXPECT_TRUE((*sections)[1].items.empty() && (*sections)[2].items.empty());
  // Counts a target once if it holds the list query. The failed read of o/r1 is among the ten, so
  // no eleventh repository is tried in its place.
  size_t repository_reads = 0;
  for (const auto& target : f.targets())
    repository_reads += target.find("/pulls?state=open&limit=50") != std::string::npos;
  EXPECT_EQ(repository_reads, 10u);
}

}  // namespace
}  // namespace q7::forge
