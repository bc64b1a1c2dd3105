// The Azure DevOps inbox against the fake Services host: project list paging, the bounded project choice, the
// sections, team review requests on every second load, the rate pause and the notes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "forge/azure_fixture.h"
#include "forge/pulls/inbox_internal.h"

namespace q7::forge {
namespace {

// Votes and authorship under this id are expected to count as the signed-in user's own.
const std::string kInboxMe = "6b1c2d3e-0000-4000-8000-00000000000a";
// Team ids are checked for their form before use: these 32 hex digits pass, while the id "short"
// in a team list below does not.
const std::string kInboxTeam = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kGroupsNote =
    "Azure DevOps: team review requests only — requests through security groups are not listed";

// `update` replaces whole top-level keys and does not merge nested ones. An `extra` with
// "createdBy" or "repository" must therefore bring every nested field the test needs.
Json inbox_pull(uint64_t number, Json extra = Json::object(), const std::string& repo = "repo") {
  Json pull = {{"pullRequestId", number},
               {"title", fmt::format("PR {}", number)},
               {"status", "active"},
               {"creationDate", "2024-05-01T10:00:00Z"},
               {"repository", {{"name", repo}, {"project", {{"name", "proj"}}}}},
               {"createdBy", {{"id", "someone"}}}};
  pull.update(extra);
  return pull;
}
// Reviewer ids are r0, r1 and so on, none of them the user's, so these votes decide the state of a
// pull request without counting as the user's own. For example {10, -5} gives r0 an approval and
// r1 a negative vote.
Json inbox_votes(std::initializer_list<int> list) {
  Json out = Json::array();
  int n = 0;
  for (int vote : list) out.push_back({{"id", fmt::format("r{}", n++)}, {"vote", vote}});
  return out;
}

std::string inbox_value(const Json& values) { return Json{{"value", values}}.dump(); }

// An organization of `count` projects ("p0000" newest first), answered `page` at a time with continuation tokens.
void route_inbox_projects(FakeForge& fake, size_t count, std::string token_text = "") {
  // The captures are copies because the handler runs on later requests, after this function has
  // returned.
  fake.route("GET", "/myorg/_apis/projects", [count, token_text](const FakeRequest& request) {
    size_t start = 0;
    if (auto at = request.target.find("continuationToken="); at != std::string::npos) {
      // 18 is the length of "continuationToken=". `stoul` stops at the first character that is not
      // a digit, so further query parameters after the token do no harm.
      start = std::stoul(request.target.substr(at + 18));
    }
    Json values = Json::array();
    for (size_t i = start; i < std::min(count, start + 100); ++i) {
      // Times fall as the index grows: p0000 gets 00:59:59 and p0061 gets 00:58:58. The order
      // holds below 3600 projects, after which the minutes start over.
      values.push_back({{"name", fmt::format("p{:04}", i)},
                        {"lastUpdateTime", fmt::format("2024-01-01T00:{:02}:{:02}Z", 59 - i / 60 % 60, 59 - i % 60)}});
    }
    FakeAnswer answer{.body = inbox_value(values)};
    std::string next = token_text.empty() ? std::to_string(start + 100) : token_text;
    // A page normally carries a token only when projects remain after it. A given `token_text` is
    // sent with every page, the last one too.
    if (start + 100 < count || !token_text.empty()) answer.headers.emplace_back("x-ms-continuationtoken", next);
    return answer;
  });
}

// Matches anywhere in the path and query, so `part` has to be specific enough not to hit other
// kinds of request.
size_t inbox_count(const std::vector<std::string>& targets, std::string_view part) {
  return static_cast<size_t>(
      std::ranges::count_if(targets, [&](const auto& t) { return t.find(part) != std::string::npos; }));
}

ForgeResult<std::vector<InboxSection>> inbox_load(
    AzureFixture& f, bool wide = false, const std::optional<std::vector<std::string>>& filter = std::nullopt) {
  return load_pr_inbox(f.state, f.target(), filter, wide);
}

TEST(AzureInbox, WideInboxOfALargeOrganization) {
  AzureFixture f;
  // The count is above what one listing reads: paging stops after five pages of 100, which is why
  // only the first 500 projects get routes below.
  route_inbox_projects(f.fake, 1234);
  for (size_t i = 0; i < 500; ++i) {
    f.fake.route("GET", fmt::format("/myorg/p{:04}/_apis/git/pullrequests", i),
                 FakeAnswer{.body = inbox_value(Json::array())});
    f.fake.route("GET", fmt::format("/myorg/_apis/projects/p{:04}/teams", i),
                 FakeAnswer{.body = inbox_value(Json::array())});
  }
  // The third argument asks for the wide load, which searches 25 projects here; the narrow load
  // further down takes ten.
  Json answer = Json::parse(*collect_pr_inbox(f.state, {{"kind", "all"}}, true, nullptr));
  ASSERT_FALSE(answer["accounts"][0].contains("error")) << answer.dump();
  auto targets = f.targets();
  EXPECT_EQ(inbox_count(targets, "/myorg/_apis/projects?$top=100"), 5u);
  // Each of the 25 chosen projects gets one search for pull requests the user created and one for
  // those awaiting the user's review.
  EXPECT_EQ(inbox_count(targets, "searchCriteria.creatorId="), 25u);
  EXPECT_EQ(inbox_count(targets, "searchCriteria.reviewerId="), 25u);
  // p0024 is the 25th newest and so the last one chosen. The two hits are its creator and reviewer
  // searches; its team request has the path /myorg/_apis/projects/p0024/ and does not match.
  EXPECT_EQ(inbox_count(targets, "/myorg/p0024/"), 2u) << "the newest projects first";
  EXPECT_EQ(inbox_count(targets, "/myorg/p0025/"), 0u);
  EXPECT_EQ(inbox_count(targets, "/teams?$mine=true&$top=5"), 25u) << "a wide load looks at teams";
  // Other accounts of the same test process may add their own notes; this account's are among them.
  auto has_note = [](const Json& section, std::string_view text) {
    return std::ranges::any_of(section["notes"], [&](const Json& note) { return note["text"] == text; });
  };
  // Section 0 holds review requests and section 3 the user's own pull requests that still wait for
  // review. Both carry the account's progress note, while only section 0 has the note on security
  // groups.
  for (int section : {0, 3}) {
    const Json& s = answer["sections"][section];
    EXPECT_TRUE(s["truncated"].get<bool>()) << s.dump();
    EXPECT_TRUE(has_note(s, "myorg: 25 of 500 projects read so far")) << s.dump();
  }
  EXPECT_TRUE(has_note(answer["sections"][0], kGroupsNote));
  EXPECT_FALSE(answer["sections"][1].contains("notes"));

  // The list is kept for the hour: the next load reads no page and searches the next ten projects.
  f.fake.clear_log();
  // p0025 has not been searched yet, so it goes ahead of p0003, whose results from the first load
  // are still fresh.
  ASSERT_TRUE(inbox_load(f));
  targets = f.targets();
  EXPECT_EQ(inbox_count(targets, "/_apis/projects?"), 0u);
  EXPECT_EQ(inbox_count(targets, "/myorg/p0025/_apis/git/pullrequests"), 2u) << "the oldest results searched again";
  EXPECT_EQ(inbox_count(targets, "/myorg/p0003/_apis/git/pullrequests"), 0u);
}

TEST(AzureInbox, LongContinuationTokenEndsPagingUntruncated) {
  AzureFixture f;
  // 600 characters is more than a usable token may have. Paging has to end after the first page:
  // if the token were sent back, the route's `stoul` would throw on the "x".
  route_inbox_projects(f.fake, 1, std::string(600, 'x'));
  f.fake.route("GET", "/myorg/p0000/_apis/git/pullrequests", FakeAnswer{.body = inbox_value(Json::array())});
  f.fake.route("GET", "/myorg/_apis/projects/p0000/teams", FakeAnswer{.body = inbox_value(Json::array())});
  auto sections = inbox_load(f);
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  EXPECT_EQ(inbox_count(f.targets(), "/_apis/projects?"), 1u);
  // The refused token does not count as a sign of more projects, so the section is not marked as
  // cut short.
  EXPECT_FALSE((*sections)[0].truncated);
  EXPECT_EQ((*sections)[0].notes.size(), 1u) << "only the security-group note";
}

TEST(AzureInbox, SectionsAndTeamRequests) {
  AzureFixture f;
  f.fake.route("GET", "/myorg/_apis/projects", FakeAnswer{.body = inbox_value(Json::array({{{"name", "proj"}}}))});
  Json me_voted = Json::array({{{"id", kInboxMe}, {"vote", 10}}});
  // One route serves all three searches and tells them apart by the query: the user's own pull
  // requests, those of the team, and as the fallback those where the user is a reviewer.
  f.fake.route("GET", "/myorg/proj/_apis/git/pullrequests", [&](const FakeRequest& request) {
    if (request.target.find("creatorId=") != std::string::npos) {
      // Each entry aims at one section: 3 has a negative vote, 4 is approved, 5 and 9 have no vote
      // yet, and 6 is a draft, which outweighs its approval. Number 1 is also in the reviewer list
      // and should appear only there.
      return FakeAnswer{.body = inbox_value({inbox_pull(3, {{"reviewers", inbox_votes({10, -5})}}),
                                             inbox_pull(4, {{"reviewers", inbox_votes({10, 0})}}), inbox_pull(5),
                                             inbox_pull(9, {{"reviewers", inbox_votes({0})}}),
                                             inbox_pull(6, {{"isDraft", true}, {"reviewers", inbox_votes({10})}}),
                                             inbox_pull(1), nullptr})};
    }
    if (request.target.find("reviewerId=" + kInboxTeam) != std::string::npos) {
      // The user's vote is nested in the team reviewer's `votedFor`, so number 8 counts as already
      // reviewed although no reviewer entry has the user's id.
      Json team_voted =
          Json::array({{{"id", kInboxTeam}, {"votedFor", Json::array({{{"id", kInboxMe}, {"vote", -10}}})}}});
      // Only 7 should remain of these. The user wrote 3, and 2 carries the user's approval in the
      // direct reviewer answer although this copy shows no votes.
      return FakeAnswer{.body = inbox_value({inbox_pull(7), inbox_pull(3, {{"createdBy", {{"id", kInboxMe}}}}),
                                             inbox_pull(2), inbox_pull(8, {{"reviewers", team_voted}})})};
    }
    return FakeAnswer{.body = inbox_value({inbox_pull(1), inbox_pull(2, {{"reviewers", me_voted}})})};
  });
  f.fake.route("GET", "/myorg/_apis/projects/proj/teams",
               FakeAnswer{.body = inbox_value({{{"id", kInboxTeam}, {"name", "Team A"}}, {{"id", "short"}}})});

  auto sections = inbox_load(f);
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  std::vector<std::vector<uint64_t>> numbers;
  for (const auto& section : *sections) {
    numbers.emplace_back();
    for (const auto& item : section.items) numbers.back().push_back(item.number);
    EXPECT_EQ(section.total, section.items.size());
    EXPECT_FALSE(section.truncated) << section.id;
  }
  // In order: review requests, changes requested, approved, waiting for review, drafts. No number
  // appears twice, although 1 and 3 were each returned by two searches.
  EXPECT_EQ(numbers, (std::vector<std::vector<uint64_t>>{{1, 7}, {3}, {4}, {5, 9}, {6}}));
  // `via` names the team through which a request reached the user; number 1 was requested directly
  // and has none.
  EXPECT_EQ((*sections)[0].items[1].via, "Team A");
  EXPECT_FALSE((*sections)[0].items[0].via);
  ASSERT_EQ((*sections)[0].notes.size(), 1u);
  EXPECT_EQ((*sections)[0].notes[0].text, kGroupsNote);
  EXPECT_FALSE((*sections)[0].notes[0].at);
  // The null of the user's own list is no pull request: left out, and noted where the own list's go.
  ASSERT_EQ((*sections)[3].notes.size(), 1u);
  EXPECT_EQ((*sections)[3].notes[0].text, "1 result not shown: " + f.target().account.host + " refused it");

  // Teams on every second load: the second sends no team request, the third searches the cached team again.
  f.fake.clear_log();
  ASSERT_TRUE(inbox_load(f));
  EXPECT_EQ(inbox_count(f.targets(), "teams"), 0u);
  EXPECT_EQ(inbox_count(f.targets(), kInboxTeam), 0u);
  f.fake.clear_log();
  sections = inbox_load(f);
  ASSERT_TRUE(sections);
  EXPECT_EQ(inbox_count(f.targets(), "/teams?"), 0u) << "the team list is kept half an hour";
  EXPECT_EQ(inbox_count(f.targets(), "reviewerId=" + kInboxTeam), 1u);
  // Numbers 1 and 7 are both still there, so reusing the cached team list loses no team request.
  EXPECT_EQ((*sections)[0].items.size(), 2u);

  // A filter naming one repository keeps the project's other repositories out.
  f.fake.route("GET", "/myorg/proj/_apis/git/pullrequests",
               FakeAnswer{.body = inbox_value({inbox_pull(11, Json::object(), "other"), inbox_pull(12)})});
  // The capital letters in "MyOrg" keep the filter from matching, as the comparison is
  // case-sensitive and the project paths are lower case.
  sections = inbox_load(f, false, std::vector<std::string>{"MyOrg/proj/repo"});
  ASSERT_TRUE(sections);
  ASSERT_EQ((*sections)[0].items.size(), 0u) << "the filter compares whole project paths";
  // The route gives both pull requests to every search, so only the filter removes number 11 of
  // repository "other". Number 12 is found as a review request and as the user's own, and the
  // review request wins.
  sections = inbox_load(f, false, std::vector<std::string>{"myorg/proj/repo"});
  ASSERT_TRUE(sections);
  ASSERT_EQ((*sections)[0].items.size(), 1u);
  EXPECT_EQ((*sections)[0].items[0].number, 12u);
}

TEST(AzureInbox, RatePauseStopsTeamWork) {
  AzureFixture f;
  f.fake.route("GET", "/myorg/_apis/projects", FakeAnswer{.body = inbox_value(Json::array({{{"name", "proj"}}}))});
  f.fake.route("GET", "/myorg/proj/_apis/git/pullrequests",
               FakeAnswer{.body = inbox_value(Json::array()), .headers = {{"retry-after", "5"}}});
  f.fake.route("GET", "/myorg/_apis/projects/proj/teams",
               FakeAnswer{.body = inbox_value(Json::array({{{"id", kInboxTeam}, {"name", "T"}}}))});
  PrTarget target = f.target();
  // The load reads the clock itself, so the deadline can only be bounded: at least a minute after
  // this moment and at most a minute after the load returned.
  int64_t before = unix_millis_now();
  ASSERT_TRUE(load_pr_inbox(f.state, target, std::nullopt, false));
  uint64_t deadline = azure_pause_deadline(target.account.id);
  EXPECT_GE(deadline, static_cast<uint64_t>(before) + 60'000);
  EXPECT_LE(deadline, static_cast<uint64_t>(unix_millis_now()) + 60'000);
  // The project search sets the pause before team work would start, so this same load already
  // leaves out the team list and the team searches.
  EXPECT_EQ(inbox_count(f.targets(), "teams"), 0u);
  EXPECT_EQ(inbox_count(f.targets(), "reviewerId=" + kInboxTeam), 0u);
  // The request log is not cleared between the loads, so the counts below cover both: no team
  // request in either, and one creator search from each.
  ASSERT_TRUE(load_pr_inbox(f.state, target, std::nullopt, true));
  EXPECT_EQ(inbox_count(f.targets(), "teams"), 0u) << "a wide load within the pause does no team work either";
  EXPECT_EQ(inbox_count(f.targets(), "creatorId="), 2u) << "project searches go on";

  // A rate refusal of a project search is the answer, and raises the pause to its retry time.
  AzureFixture g;
  g.fake.route("GET", "/myorg/_apis/projects", FakeAnswer{.body = inbox_value(Json::array({{{"name", "proj"}}}))});
  g.fake.route("GET", "/myorg/proj/_apis/git/pullrequests",
               FakeAnswer{.status = 429, .body = "{}", .headers = {{"retry-after", "600"}}});
  PrTarget other = g.target();
  auto refused = load_pr_inbox(g.state, other, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ForgeErrorKind::kRate);
  // `retry_at` is in seconds and the deadline in milliseconds. The test asks for at least that
  // time because a pause may be extended but not shortened.
  EXPECT_GE(azure_pause_deadline(other.account.id), refused.error().retry_at * 1000);
}

TEST(AzureInbox, UnlistableOrganizationAndGoneProjects) {
  AzureFixture f;
  PrTarget target = f.target();
  // Linked projects are remembered under the account. They are the only source of project names
  // here, since the organization refuses to list its projects.
  remember_linked_azure_project(target.account.id, "myorg/kept/repo");
  remember_linked_azure_project(target.account.id, "myorg/gone/repo");
  // A 404 on the project list makes the load fall back to the remembered projects instead of
  // failing.
  f.fake.route("GET", "/myorg/_apis/projects", FakeAnswer{.status = 404, .body = "{}"});
  f.fake.route("GET", "/myorg/kept/_apis/git/pullrequests",
               FakeAnswer{.body = inbox_value(Json::array({inbox_pull(1)}))});
  f.fake.route("GET", "/myorg/gone/_apis/git/pullrequests", FakeAnswer{.status = 404, .body = "{}"});
  f.fake.route("GET", "/myorg/_apis/projects/kept/teams", FakeAnswer{.body = inbox_value(Json::array())});
  auto sections = load_pr_inbox(f.state, target, std::nullopt, false);
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  EXPECT_EQ((*sections)[0].items.size(), 1u);
  // The remembered projects need not be all there are, and one of them could not be searched, so
  // the section is marked as incomplete.
  EXPECT_TRUE((*sections)[0].truncated);
  // The first 404 settles it: the second of the project's two searches is skipped.
  EXPECT_EQ(inbox_count(f.targets(), "/myorg/gone/"), 1u) << "no second search for a project that is gone";
  // A project answered with 404 is also dropped from the memory, so later loads do not ask for it
  // again. Only the project part of "myorg/kept/repo" is kept.
  EXPECT_EQ(azure_remembered_projects(target.account.id).first, (std::vector<std::string>{"kept"}));

  f.fake.route("GET", "/myorg/_apis/projects", FakeAnswer{.status = 500, .body = "{}"});
  AzureFixture g;
  // A 500 says nothing about whether the list may be read, so it fails the load, unlike the 404
  // above.
  g.fake.route("GET", "/myorg/_apis/projects", FakeAnswer{.status = 500, .body = "{}"});
  EXPECT_FALSE(load_pr_inbox(g.state, g.target(), std::nullopt, false)) << "other list failures are the answer";
}

}  // namespace
}  // namespace q7::forge
