// Bitbucket Data Center: the readers of pull requests, people, times, versions and conversations; paging by
// start index; the token check and server probe; the detail; comment versions and the summary comment; and
// the review submission with its auto-merge guard and the withdrawal of an approval that does not stand; build
// statuses, commits and the timeline; changed files, commit diffs and files at a commit; comment writes; state
// changes with the version handshake; reviewer changes and the people search.
#include <gtest/gtest.h>

#include <map>

#include "core/app_dirs.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/bitbucket_dc_fixture.h"
#include "forge/clones/project_status_internal.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/records_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/submit_internal.h"
#include "support/fake_forge.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeRequest;

// The REST prefix of a server mounted under the path /bitbucket. The whoami and build-status
// routes used below lie beside this prefix, not under it, so those tests spell their paths out.
constexpr const char* kApi = "/bitbucket/rest/api/latest";
// Many of the fakes hang off this path. It carries the normalised spelling, project key in
// capitals and repository slug in small letters, so a request built from an unnormalised name
// would miss its route.
constexpr const char* kPr = "/bitbucket/rest/api/latest/projects/PROJ/repos/app/pull-requests/7";
// Forty letters, the length of a full commit id. It is a std::string rather than a char pointer so
// that tests can join it to literals with +.
const std::string kHead = std::string(40, 'a');

// The base record that tests patch. The target project key is deliberately "proj" while the source
// one is "PROJ", and it has no createdDate, version or reviewers, so a test that needs one of
// those adds it and the others exercise the defaults.
Json dc_pull() {
  return {{"id", 7},
          {"title", "Fix"},
          {"state", "OPEN"},
          {"author", {{"user", {{"slug", "bob"}, {"name", "Bob"}}}}},
          {"fromRef",
           {{"displayId", "feature"},
            {"latestCommit", kHead},
            {"repository", {{"id", 1}, {"slug", "app"}, {"project", {{"key", "PROJ"}}}}}}},
          {"toRef",
           {{"displayId", "main"},
            {"latestCommit", std::string(40, 'b')},
            {"repository", {{"id", 1}, {"slug", "app"}, {"project", {{"key", "proj"}}}}}}},
          {"updatedDate", 1700000000123LL}};
}

TEST(BbdcReaders, SummariesPeopleTimesAndVersions) {
  auto s = bbdc_parse_pr_summary(dc_pull(), "bbdc.test", "bd-1");
  ASSERT_TRUE(s);
  // The target's key arrives as "proj" and leaves as PROJ, so two spellings of one project give
  // one key.
  EXPECT_EQ(s->key, "bbdc.test/PROJ/app#7");
  // 1700000000123 is milliseconds: 1700000000 s is 22:13:20 on that day, and the remaining 123
  // becomes the fraction.
  EXPECT_EQ(s->updatedAt, "2023-11-14T22:13:20.123Z");
  // A missing time reads as empty text, not as the epoch, which would look like a real date.
  EXPECT_EQ(s->createdAt, "");
  EXPECT_EQ(s->headSha, kHead);
  EXPECT_EQ(s->author.login, "bob");
  // The patch replaces whole top-level members of dc_pull(), and the check receives the optional
  // itself so that a case can also expect a refusal.
  struct Case {
    Json patch;
    std::function<void(const std::optional<PrSummary>&)> check;
  };
  // An id must be a positive integer: 12.0, -3 and "7" each refuse the record. An unknown state
  // reads as open. One NEEDS_WORK outweighs an approval, while UNAPPROVED does not hold one back.
  // An author without a user gives an empty login, but a user without a name gives "ghost". A time
  // given as a float reads as empty.
  const Case cases[] = {
      {{{"id", 12.0}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"id", -3}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"id", "7"}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"state", "SUPERSEDED"}}, [](auto& r) { EXPECT_EQ(r->state, "open"); }},
      {{{"state", "DECLINED"}}, [](auto& r) { EXPECT_EQ(r->state, "closed"); }},
      {{{"reviewers", {{{"status", "APPROVED"}}, {{"status", "NEEDS_WORK"}}}}},
       [](auto& r) { EXPECT_EQ(r->reviewDecision, "changesRequested"); }},
      {{{"reviewers", {{{"status", "APPROVED"}}, {{"status", "UNAPPROVED"}}}}},
       [](auto& r) { EXPECT_EQ(r->reviewDecision, "approved"); }},
      {{{"reviewers", {{{"status", "UNAPPROVED"}}}}}, [](auto& r) { EXPECT_EQ(r->reviewDecision, "reviewRequired"); }},
      {{{"author", Json::object()}}, [](auto& r) { EXPECT_EQ(r->author.login, ""); }},
      {{{"author", {{"user", Json::object()}}}}, [](auto& r) { EXPECT_EQ(r->author.login, "ghost"); }},
      {{{"updatedDate", 1700000000123.0}}, [](auto& r) { EXPECT_EQ(r->updatedAt, ""); }},
  };
  for (const auto& c : cases) {
    Json object = dc_pull();
    // The update is shallow: patching "author" drops the old slug instead of merging with it. The
    // fresh dc_pull() on each round keeps one case's patch out of the next.
    object.update(c.patch);
    c.check(bbdc_parse_pr_summary(object, "bbdc.test", "bd-1"));
  }
  // Zero is a valid time and must not be confused with a missing one.
  EXPECT_EQ(bbdc_time_text(Json{{"t", 0}}, "/t"), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch has to borrow from the seconds: second -1 with fraction .999,
  // not second 0 with a negative fraction.
  EXPECT_EQ(bbdc_time_text(Json{{"t", -1}}, "/t"), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(bbdc_time_text(Json{{"t", "5"}}, "/t"), "");
  // The project key is raised to capitals and the slug lowered, which is what makes keys
  // comparable as plain text elsewhere.
  EXPECT_EQ(bbdc_project_path("proj", "My-Repo"), "PROJ/my-repo");
  // A personal project keeps its tilde in front; the letters after it are raised like those of any
  // other key.
  EXPECT_EQ(bbdc_project_path("~user1", "r"), "~USER1/r");
  // A bare tilde, a space, the path steps "." and "..", and a slug of 129 characters give no path.
  // The dots matter because the slug becomes a segment of request URLs, where they would point at
  // another resource.
  for (auto [key, slug] : std::vector<std::pair<std::string, std::string>>{
           {"~", "r"}, {"a b", "r"}, {"K", "."}, {"K", ".."}, {"K", std::string(129, 'a')}}) {
    EXPECT_FALSE(bbdc_project_path(key, slug)) << key << " " << slug;
  }
  // Statuses are matched exactly: "approved" in small letters and the number 7 both fall back to
  // pending, so an unreadable status never counts as a verdict.
  for (auto [status, state] : std::vector<std::pair<Json, std::string>>{
           {"APPROVED", "approved"}, {"NEEDS_WORK", "changesRequested"}, {"approved", "pending"}, {7, "pending"}}) {
    PrReviewer reviewer = next_bbdc_reviewer({{"status", status}, {"user", {{"slug", "ann"}}}});
    EXPECT_EQ(reviewer.user.login + " " + reviewer.state, "ann " + state);
  }
  // An empty record still yields a reviewer instead of failing. The expected text begins with a
  // space because the empty login is joined in front of the state.
  PrReviewer nobody = next_bbdc_reviewer(Json::object());
  EXPECT_EQ(nobody.user.login + " " + nobody.state, " pending");
  // Slugs are compared without regard to case.
  EXPECT_TRUE(bbdc_user_is(Json{{"slug", "User1"}}, "user1"));
  // Two empty names do not match. Otherwise a record without a slug would be taken for a viewer
  // whose login is unknown, who would then gain that user's rights.
  EXPECT_FALSE(bbdc_user_is(Json{{"slug", ""}}, ""));
  // The leading number decides: "8" needs no minor part, and a plus sign in front is accepted.
  for (const char* ok : {"8.0", "9.4.1", "8", "+10.1"}) EXPECT_TRUE(bbdc_parse_version(std::string(ok))) << ok;
  // 7 is readable but below 8, so the message names the version found. That is a different failure
  // from a version that cannot be read.
  EXPECT_EQ(bbdc_parse_version(std::string("7.21.3")).error().message,
            "Bitbucket Data Center 7.21.3 is not supported; q7 needs 8.0 or later");
  // Text that does not start with a number, and no text at all, share one message. ".5" belongs
  // here because nothing stands before the dot to compare with 8.
  for (std::optional<std::string> unreadable : {std::optional<std::string>(""), std::optional<std::string>(".5"),
                                                std::optional<std::string>("beta-8.0"), std::optional<std::string>()}) {
    EXPECT_EQ(bbdc_parse_version(unreadable).error().message, "could not read the Bitbucket Data Center version");
  }
}

// Wraps a comment in the activity record the conversation reader expects. A null anchor stands for
// a comment on the pull request as a whole, and also lets a caller reach the action argument
// without giving an anchor.
Json commented(Json comment, Json anchor = nullptr, const char* action = "ADDED") {
  Json a = {{"action", "COMMENTED"}, {"commentAction", action}, {"comment", std::move(comment)}};
  // The member is left out altogether when there is no anchor, so the reader meets an absent key
  // and not a null one.
  if (!anchor.is_null()) a["commentAnchor"] = std::move(anchor);
  return a;
}

TEST(BbdcReaders, ConversationsFromActivities) {
  // Reply 12 contains reply 11, so nesting order and id order disagree. The author's capitals test
  // matching against "jane", and equal created and updated times mark a comment that was never
  // edited.
  Json root = {{"id", 10},         {"text", "root"},   {"author", {{"slug", "JANE"}}},
               {"createdDate", 5}, {"updatedDate", 5}, {"comments", {{{"id", 12}, {"comments", {{{"id", 11}}}}}}}};
  // Seven activities make three threads. The second copy of 10 is dropped in favour of the first,
  // the EDITED and APPROVED activities start no thread, and id 0 is refused. The remaining 20, 10
  // and 40 are out of order on purpose.
  std::vector<Json> activities = {
      commented({{"id", 20}, {"state", "RESOLVED"}},
                {{"path", "a.txt"}, {"line", 12}, {"lineType", "CONTEXT"}, {"fileType", "FROM"}}),
      commented(root),
      commented({{"id", 10}, {"text", "later copy"}}),
      commented({{"id", 30}}, nullptr, "EDITED"),
      {{"action", "APPROVED"}},
      commented({{"id", 0}}),
      commented({{"id", 40}, {"threadResolved", true}, {"anchor", {{"path", "x"}}}},
                {{"path", "b.txt"}, {"orphaned", true}, {"lineType", "ADDED"}, {"fileType", "TO"}, {"line", 3}}),
  };
  auto threads = bbdc_parse_threads(activities, "jane");
  ASSERT_EQ(threads.size(), 3u);
  // Threads come out by id, 10 then 20 then 40, and not in the order of the activities.
  EXPECT_EQ(threads[0].id, "10");
  ASSERT_EQ(threads[0].comments.size(), 3u);
  // The first copy of comment 10 wins; "later copy" must not replace its text or lose its replies.
  EXPECT_EQ(threads[0].comments[0].body, "root");
  // Replies are flattened and ordered by id: 11 stands before 12 although it was nested inside it.
  EXPECT_EQ(threads[0].comments[1].id, "11");
  EXPECT_EQ(threads[0].comments[2].id, "12");
  EXPECT_EQ(threads[0].comments[0].author.login, "jane");
  // The right to edit follows from the author being the viewer, here JANE against "jane".
  EXPECT_TRUE(threads[0].comments[0].canEdit);
  // An edit time is given when the update differs from the creation; both are 5 here.
  EXPECT_FALSE(threads[0].comments[0].editedAt);
  EXPECT_FALSE(threads[0].path);
  // The FROM side of the diff is the left one. A context line exists on both sides, so its side
  // has to come from fileType and not from lineType.
  EXPECT_EQ(threads[1].side, "left");
  EXPECT_EQ(threads[1].line, 12u);
  // This thread is resolved through its state, while the last one is resolved through the
  // threadResolved flag. Either form is enough.
  EXPECT_TRUE(threads[1].resolved);
  // The activity's own anchor, b.txt, takes precedence over the anchor inside the comment, which
  // names x.
  EXPECT_EQ(threads[2].path, "b.txt");
  EXPECT_EQ(threads[2].side, "right");
  // An orphaned anchor no longer fits the current diff, which is reported as outdated.
  EXPECT_TRUE(threads[2].outdated);
  EXPECT_TRUE(threads[2].resolved);
  // With no known viewer nothing may be edited, which is the empty-name rule of bbdc_user_is at
  // work.
  EXPECT_FALSE(bbdc_parse_threads(activities, "")[0].comments[0].canEdit);

  // Builds one reply inside another, 60 levels below the root, to reach the limit on nesting.
  Json chain = {{"id", 1}};
  Json* at = &chain;
  for (int i = 0; i < 60; ++i) {
    (*at)["comments"] = Json::array({{{"id", 100 + i}}});
    // Steps into the reply just added. The pointer stays good because later rounds write inside
    // that reply and never change the arrays above it.
    at = &(*at)["comments"][0];
  }
  // Of 61 comments 52 are kept: reading stops at a fixed depth, which bounds the recursion on a
  // hostile or endless chain, and the conversation is still returned.
  EXPECT_EQ(bbdc_parse_threads({commented(chain)}, "me")[0].comments.size(), 52u) << "the root and 51 replies";
}

TEST(BbdcRequests, PagingByStartIndex) {
  DcFixture f(false);
  // Records the start of each request, so the tests can tell which pages were asked for and not
  // just what came back.
  std::vector<std::string> starts;
  f.fake.route("GET", "/list", [&](const FakeRequest& r) {
    // Takes everything after "start=" (6 characters), which works because start is the last
    // parameter of the query. The first request carries none and is recorded as empty text.
    size_t at = r.target.find("start=");
    std::string start = at == std::string::npos ? "" : r.target.substr(at + 6);
    starts.push_back(start);
    if (start == "")
      return FakeAnswer{.body = R"({"values":[{"n":1},{"n":2}],"isLastPage":false,"nextPageStart":100})"};
    // The second page holds a null among its values and names 200 as the next start, though only
    // three records have been given so far. The reader must follow the server's number and not
    // count records itself.
    if (start == "100") {
      return FakeAnswer{.body = R"({"values":[{"n":3},null],"isLastPage":false,"nextPageStart":200})"};
    }
    return FakeAnswer{.body = R"({"values":[{"n":4}],"isLastPage":true})"};
  });
  ForgeAuth none;
  // The origin spells out port 443 while the URLs below leave it implied; the two must count as
  // the same origin for the reads to go through.
  none.origin = "https://bbdc.test:443";
  auto all = bbdc_get_all_pages(f.state, none, "https://bbdc.test/list?limit=100", 20);
  ASSERT_TRUE(all) << forge_error_display(all.error());
  // The pages are joined in order and the null is left out of the records.
  EXPECT_EQ(Json(all->items), Json::parse(R"([{"n":1},{"n":2},{"n":3},{"n":4}])"));
  // A skipped element is counted, so a caller can tell the user that something was not shown.
  EXPECT_EQ(all->refused, 1u) << "the element that is not a record";
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(starts, (std::vector<std::string>{"", "100", "200"}));
  starts.clear();
  // Two pages are allowed and the second still announces more, so the result is marked as cut. The
  // three records read up to then are no error.
  auto two = bbdc_get_all_pages(f.state, none, "https://bbdc.test/list?limit=100", 2);
  EXPECT_TRUE(two->truncated);
  EXPECT_EQ(starts.size(), 2u);
  starts.clear();
  // A limit of zero pages sends nothing, yet the answer is marked as cut: nothing was read, so
  // nothing is known to be complete.
  auto zero = bbdc_get_all_pages(f.state, none, "https://bbdc.test/list?limit=100", 0);
  EXPECT_TRUE(zero->truncated);
  EXPECT_TRUE(zero->items.empty());
  EXPECT_TRUE(starts.empty());
  // The page says it is not the last but names no next start. There is nowhere to go, and the read
  // ends as a normal, uncut one.
  f.fake.route("GET", "/short", FakeAnswer{.body = R"({"values":[{"n":1}],"isLastPage":false})"});
  auto stop = bbdc_get_all_pages(f.state, none, "https://bbdc.test/short?limit=1", 5);
  EXPECT_FALSE(stop->truncated);
  EXPECT_EQ(stop->items.size(), 1u);
}

// A next start that points back at a page already read (the first, the page itself, or an earlier one as the
// pages go round) ends the read there, marked cut, instead of reading the same pages again to the limit.
TEST(BbdcRequests, AStartAlreadyReadStopsTheReadMarkedCut) {
  DcFixture f(false);
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> next;  // the next start each start's page names
    // The number of pages read before the repeat is noticed. It serves as the expected count of
    // records, of requests, and as the page number in the log.
    size_t pages;
  };
  // In the first case the page names 0, which is where a request without a start already began, so
  // one page is read. In the second, 100 names itself after two pages. In the third, 200 leads
  // back to 100 after three, which a check against the latest start alone would miss.
  const Case cases[] = {
      {"back to the first page", {{"", 0}}, 1},
      {"the page itself", {{"", 100}, {"100", 100}}, 2},
      {"going round", {{"", 100}, {"100", 200}, {"200", 100}}, 3},
  };
  for (const Case& c : cases) {
    // Each round sets the route again, so its answers come from the current case's table.
    f.fake.route("GET", "/round", [&](const FakeRequest& r) {
      size_t at = r.target.find("start=");
      std::string start = at == std::string::npos ? "" : r.target.substr(at + 6);
      // The lookup with at() throws for a start the table does not hold, so a request the case did
      // not foresee cannot pass as a normal page.
      Json page = {{"values", {{{"start", start}}}}, {"isLastPage", false}, {"nextPageStart", c.next.at(start)}};
      return FakeAnswer{.body = page.dump()};
    });
    f.fake.clear_log();
    ForgeAuth none;
    none.origin = "https://bbdc.test:443";
    // The capture is ended right after the call and before the assertion below, which may leave
    // the test early and would otherwise leave standard error captured.
    testing::internal::CaptureStderr();
    auto all = bbdc_get_all_pages(f.state, none, "https://bbdc.test/round?limit=1", 20);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << c.name << ": " << forge_error_display(all.error());
    EXPECT_EQ(all->items.size(), c.pages) << c.name;
    // One request per page shows that the repeat is noticed before it is fetched again, not after.
    EXPECT_EQ(f.fake.requests().size(), c.pages) << c.name;
    EXPECT_TRUE(all->truncated) << c.name << ": the read is marked as cut short";
    // The log line has to carry the page count of this case, which ties the warning to the place
    // where reading stopped.
    EXPECT_NE(log.find("a page already read, as the next one; reading stopped after page " + std::to_string(c.pages)),
              std::string::npos)
        << c.name << ": " << log;
  }

  // The files of a pull request whose changes always name the first start again are listed once.
  DcFixture pulls;
  pulls.fake.route("GET", kPr, FakeAnswer{.body = dc_pull().dump()});
  // The same body answers any start, and its next start is always 0. Without the check the file
  // below would be listed once per page up to the limit.
  pulls.fake.route("GET", std::string(kPr) + "/changes",
                   FakeAnswer{.body = R"({"values":[{"type":"MODIFY","path":{"toString":"src/a.c"}}],)"
                                      R"("isLastPage":false,"nextPageStart":0})"});
  auto files = load_pr_files(pulls.state, pulls.target());
  // A cut listing still counts as a success here; the file found before the repeat is returned.
  ASSERT_TRUE(files) << forge_error_display(files.error());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at(0).path, "src/a.c");
}

TEST(BbdcSignIn, ProbeTokenCheckAndTheServerPath) {
  // The outcome is compared as one text: the serialised answer on success, the error with its kind
  // in front on failure.
  struct ProbeCase {
    FakeAnswer answer;
    std::string outcome;
  };
  // A version below 8 is refused by name. An HTML page with status 200 is no proof of a server, so
  // it ends as not found with the status quoted, and a mistyped address that leads to some web
  // page is not accepted.
  const ProbeCase probes[] = {
      {FakeAnswer{.body = R"({"version":"7.21.3"})"},
       "bad:Bitbucket Data Center 7.21.3 is not supported; q7 needs 8.0 or later"},
      {FakeAnswer{.body = R"({"version":"8.0"})"},
       R"({"apiBase":"https://bbdc.test/bitbucket/rest/api/latest","version":"8.0","deviceFlow":false})"},
      {FakeAnswer{.body = "<html></html>", .content_type = "text/html"},
       "notfound:https://bbdc.test/bitbucket does not look like a Bitbucket Data Center server (HTTP 200)"},
  };
  for (const auto& c : probes) {
    // A fresh fake for each probe makes request 0 below the probe's own request.
    DcFixture f(false);
    f.fake.route("GET", std::string(kApi) + "/application-properties", c.answer);
    auto probe = f.call("pr_server_probe", {{"kind", "bitbucket-dc"}, {"baseUrl", "https://bbdc.test/bitbucket"}});
    EXPECT_EQ(probe ? answer_to_text(*probe) : probe.error(), c.outcome);
    // The probe runs before there is an account, so no credentials may go to an address that was
    // merely typed in.
    EXPECT_EQ(f.fake.requests().at(0).header_count("authorization"), 0u);
  }

  // Built with no argument, the fixture comes with a connected account for jane; the tests that
  // pass false go without it.
  DcFixture f;
  EXPECT_EQ(f.account.login, "jane");
  EXPECT_EQ(f.account.name, "Jane D");
  EXPECT_EQ(f.account.basePath, "/bitbucket");
  EXPECT_TRUE(f.account.features.empty());
  PrTarget t = f.target();
  // The host is right but the path is not under /bitbucket. Several applications can share one
  // host, so the token is bound to the server path as well as to the origin.
  auto outside = forge_get_json(*f.state.http, "https://bbdc.test/other/rest/api/latest/users", t.auth);
  ASSERT_FALSE(outside);
  EXPECT_EQ(forge_error_display(outside.error()),
            "bad:refused to send credentials for " + f.account.id + " outside its organization");
  // The refusal comes before anything is sent. The empty log also shows that requests made while
  // the fixture was set up are not counted, which later tests rely on when they index the targets.
  EXPECT_TRUE(f.fake.requests().empty());

  // A token whose user the search lists completely but never names acts as a service user.
  DcFixture g(false);
  g.fake.route("GET", std::string(kApi) + "/application-properties", FakeAnswer{.body = R"({"version":"9.0"})"});
  // This endpoint answers in plain text with blanks and a line break around the name, which must
  // be trimmed before the name is used as a login.
  g.fake.route("GET", "/bitbucket/plugins/servlet/applinks/whoami",
               FakeAnswer{.body = " svc-bot \n", .content_type = "text/plain"});
  // The list is empty and also marked as the last page. Both facts matter: an incomplete list
  // could not prove that the user is absent from it.
  g.fake.route("GET", std::string(kApi) + "/users", FakeAnswer{.body = R"({"values":[],"isLastPage":true})"});
  auto service = connect_token_account({.config_dir = *app_config_dir(),
                                        .host = "bbdc.test",
                                        .server_path = "/bitbucket",
                                        .token = "dc_token_456",
                                        .state = &g.state,
                                        .kind = ForgeKind::kBitbucketDc});
  ASSERT_TRUE(service) << forge_error_display(service.error());
  EXPECT_EQ(service->login, "svc-bot");
  // The feature is how the rest of the program learns that this account is no ordinary user;
  // jane's account above has no features.
  EXPECT_EQ(service->features, std::vector<std::string>{"service-account"});
}

TEST(BbdcDetail, MergeBaseReviewersAndTheAuthor) {
  DcFixture f;
  Json pull = dc_pull();
  // The author's slug differs from the viewer's login by its capital letter, so the author rules
  // below depend on a comparison that ignores case.
  pull["author"] = {{"user", {{"slug", "Jane"}}}};
  // The second reviewer has a status but no user, which must still produce an entry and not upset
  // the positions of the others.
  pull["reviewers"] = {{{"user", {{"slug", "bob"}}}, {"status", "NEEDS_WORK"}}, {{"status", "APPROVED"}}};
  // Both sides keep the same project key and slug and differ in the repository id alone, so
  // crossRepo below can only come from comparing ids.
  pull["toRef"]["repository"]["id"] = 2;
  f.fake.route("GET", kPr, FakeAnswer{.body = pull.dump()});
  // A merge-base answer without an id. The base then falls back to the latest commit of the target
  // branch, the forty b's.
  f.fake.route("GET", std::string(kPr) + "/merge-base", FakeAnswer{.body = "{}"});
  auto d = load_bbdc_detail(f.state, f.target());
  ASSERT_TRUE(d) << forge_error_display(d.error());
  EXPECT_EQ(d->baseSha, std::string(40, 'b'));
  EXPECT_EQ(d->headSha, kHead);
  EXPECT_EQ(d->headRepo, "PROJ/app");
  EXPECT_TRUE(d->crossRepo);
  EXPECT_TRUE(d->viewer.isAuthor);
  // Authors cannot approve their own pull request, yet they may still update it.
  EXPECT_FALSE(d->viewer.canApprove);
  EXPECT_TRUE(d->viewer.canUpdate);
  ASSERT_EQ(d->reviewers.size(), 2u);
  EXPECT_EQ(d->reviewers[0].state, "changesRequested");
  // The reviewer without a user is kept with an empty login.
  EXPECT_EQ(d->reviewers[1].user.login, "");
  // A 404 for the merge base takes the same fallback as an empty answer: a missing base must not
  // make the whole detail fail.
  f.fake.route("GET", std::string(kPr) + "/merge-base", FakeAnswer{.status = 404});
  EXPECT_EQ(load_bbdc_detail(f.state, f.target())->baseSha, std::string(40, 'b'));
}

TEST(BbdcComments, VersionsAndTheSummaryComment) {
  DcFixture f;
  PrTarget t = f.target();
  std::vector<Json> puts;
  // The stored text ends in a Windows line break, which the comparison of summaries further down
  // has to see past.
  f.fake.route("GET", std::string(kPr) + "/comments/5", FakeAnswer{.body = R"({"id":5,"version":3,"text":"old\r\n"})"});
  f.fake.route("PUT", std::string(kPr) + "/comments/5", [&](const FakeRequest& r) {
    puts.push_back(parse_json(r.body).value());
    return FakeAnswer{.body = "{}"};
  });
  // An edit is two requests: a GET for the comment's current version, then a PUT that sends this
  // version back. The server can then refuse the write if somebody changed the comment in between.
  ASSERT_TRUE(bbdc_edit_comment(f.state, t, "5", "new"));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0], (Json{{"text", "new"}, {"version", 3}}));
  // The id has to be a number from end to end; "5x" is refused instead of being read as 5.
  EXPECT_EQ(bbdc_edit_comment(f.state, t, "5x", "new").error(), ForgeError::bad("invalid id"));
  f.fake.route("GET", std::string(kPr) + "/comments/6", FakeAnswer{.body = R"({"id":6})"});
  // A comment without a version is an error and not version 0. A guessed version would either be
  // refused or be written over an unseen edit.
  EXPECT_EQ(bbdc_comment_version(f.state, t, 6).error(), ForgeError::network("unexpected comment shape"));

  f.fake.clear_log();
  // The reference of an earlier attempt, "c:" and the comment id. With it the summary is edited in
  // place instead of being posted a second time.
  SummaryAttempt same{.refId = "c:5"};
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, "  old ", same));
  // The one request is the read of comment 5. Trimmed, "  old " and the stored text are the same
  // word, so no PUT follows.
  EXPECT_EQ(f.fake.requests().size(), 1u) << "the same text needs no edit";

  // An uncertain attempt whose comment was made 90 s before the first attempt is found by its author and text.
  const uint64_t first = 1700000100000;
  Json mine = {{"id", 9}, {"text", "Summary"}, {"author", {{"slug", "jane"}}}, {"createdDate", first - 90000}};
  // The decoy: the same text at a fitting time, but from another author. It is listed first, so a
  // search by text alone would pick it.
  Json other = {{"id", 8}, {"text", "Summary"}, {"author", {{"slug", "bob"}}}, {"createdDate", first}};
  f.fake.route("GET", std::string(kPr) + "/activities",
               FakeAnswer{.body = Json{{"values", {commented(other), commented(mine)}}, {"isLastPage", true}}.dump()});
  // Once found, comment 9 is read like any earlier reference. Its text already matches, so finding
  // it costs no edit.
  f.fake.route("GET", std::string(kPr) + "/comments/9", FakeAnswer{.body = R"({"id":9,"version":1,"text":"Summary"})"});
  // An attempt whose outcome was never learned keeps the texts it may have posted and the earliest
  // time such a comment could have. The 90 s gap must lie within what summary_not_before allows
  // for clocks that disagree.
  SummaryAttempt lost{.notBefore = summary_not_before(first), .attemptedBodies = {"Summary"}, .uncertain = true};
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, "Summary", lost));
  // The comment found is adopted, so a further retry goes straight to it.
  EXPECT_EQ(lost.refId, "c:9");
  std::vector<Json> posts;
  f.fake.route("POST", std::string(kPr) + "/comments", [&](const FakeRequest& r) {
    posts.push_back(parse_json(r.body).value());
    return FakeAnswer{.status = 201, .body = R"({"id":77})"};
  });
  SummaryAttempt blank;
  // A summary of nothing but white space succeeds without a request, so a bare verdict leaves no
  // empty comment behind.
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, " \n ", blank));
  EXPECT_TRUE(posts.empty());
  // The same attempt is used again: the blank call left no reference, so this one posts a new
  // comment.
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, "Hello\r\n", blank));
  EXPECT_EQ(blank.refId, "c:77");
  // The text is sent as it was typed. Trimming serves the comparison and the test for blankness,
  // and does not alter what is posted.
  EXPECT_EQ(posts.at(0), (Json{{"text", "Hello\r\n"}}));
}

// A fake server for review submissions. The first read of the pull request shows it as the
// reviewer saw it, and later reads show "fresh", which a test changes beforehand to play what
// happened while the approval was on its way. The handlers hold a pointer to this object, so it
// must stay where it was built and not be copied or moved.
struct ApproveHost {
  DcFixture f;
  // The statuses the server was asked to set, in order; a withdrawn approval shows up as a second
  // entry.
  std::vector<std::string> statuses;
  // Served from the second read on. Left alone it equals the first answer, with no participants,
  // so an approval is unconfirmed until reviewed() is called.
  Json fresh = dc_pull();
  int reads = 0;

  ApproveHost() {
    f.fake.route("GET", kPr, [this](const FakeRequest&) {
      ++reads;
      return FakeAnswer{.body = (reads == 1 ? dc_pull() : fresh).dump()};
    });
    // A 404 here stands for no pending auto-merge, which lets an approval proceed. Tests of the
    // guard replace this route.
    f.fake.route("GET", std::string(kPr) + "/auto-merge", FakeAnswer{.status = 404});
    f.fake.route("PUT", std::string(kPr) + "/participants/jane", [this](const FakeRequest& r) {
      statuses.push_back(json_str(parse_json(r.body).value(), "/status"));
      return FakeAnswer{.body = "{}"};
    });
  }
  // Makes the later reads show jane's approval on the given commit. Whether that commit equals the
  // head she reviewed decides if the approval stands.
  void reviewed(const std::string& commit) {
    fresh["participants"] = {{{"user", {{"slug", "jane"}}}, {"status", "APPROVED"}, {"lastReviewedCommit", commit}}};
  }
};

TEST(BbdcReview, ApprovalGuardsAndWithdrawal) {
  {
    ApproveHost h;
    // The approval is recorded on the reviewed head, so the check afterwards finds it in order and
    // a single status is sent.
    h.reviewed(kHead);
    SummaryAttempt attempt;
    ASSERT_TRUE(bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt));
    EXPECT_EQ(h.statuses, std::vector<std::string>{"APPROVED"});
  }
  {
    ApproveHost h;
    // With auto-merge pending, an approval could merge the pull request at once, so it has to be
    // refused beforehand and not withdrawn later.
    h.f.fake.route("GET", std::string(kPr) + "/auto-merge", FakeAnswer{.body = R"({"autoMergeEnabled":true})"});
    SummaryAttempt attempt;
    auto refused = bbdc_submit_review(h.f.state, h.f.target(), kHead, "Nice", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(forge_error_display(refused.error()),
              "bad:Auto-merge is pending on this pull request — approve on the code host");
    // Nothing but reads went out: the guard also comes before the summary "Nice", so a refused
    // review leaves no comment behind.
    for (const auto& sent : h.f.targets()) EXPECT_TRUE(sent.starts_with("GET ")) << sent;
  }
  {
    ApproveHost h;
    // The server recorded the approval on a commit the reviewer never saw, as happens when a push
    // lands between the first read and the PUT.
    h.reviewed(std::string(40, 'c'));
    SummaryAttempt attempt;
    auto withdrawn = bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(forge_error_display(withdrawn.error()),
              "stale:new commits arrived while approving; your approval was withdrawn — review the new changes");
    // The approval is taken back by a second PUT. The order shows that the check follows the
    // write, since the recorded commit is known only then.
    EXPECT_EQ(h.statuses, (std::vector<std::string>{"APPROVED", "UNAPPROVED"}));
  }
  {
    ApproveHost h;
    // The later read has neither a head commit nor a participant to compare with. Doubt is treated
    // like a mismatch, and the approval is withdrawn under a message of its own.
    h.fresh["fromRef"].erase("latestCommit");
    SummaryAttempt attempt;
    auto unconfirmed = bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(unconfirmed.error().message,
              "q7 could not confirm which commit your approval is on, so it was withdrawn; approve again");
  }
  {
    ApproveHost h;
    // The connection breaks during the PUT, so the server may or may not have recorded the
    // approval.
    h.f.fake.route("PUT", std::string(kPr) + "/participants/jane", FakeAnswer{.drop = true});
    SummaryAttempt attempt;
    auto lost = bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(lost.error().kind, ForgeErrorKind::kNetwork);
    // The attempt remembers how to undo the approval and on which commit it was meant to be. This
    // is the form split_name_and_commit takes apart again.
    EXPECT_EQ(attempt.compensate, "UNAPPROVED:" + kHead);
  }
  {
    ApproveHost h;
    // Both the pending auto-merge and the foreign commit are set up, either of which would stop or
    // undo an approval. A request for changes cannot cause a merge, so it passes both.
    h.f.fake.route("GET", std::string(kPr) + "/auto-merge", FakeAnswer{.body = R"({"autoMergeEnabled":true})"});
    h.reviewed(std::string(40, 'c'));
    SummaryAttempt attempt;
    ASSERT_TRUE(bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kRequestChanges, attempt));
    EXPECT_EQ(h.statuses, std::vector<std::string>{"NEEDS_WORK"}) << "never guarded, never withdrawn";
    SummaryAttempt stale;
    // The caller's head "other" does not match the pull request's, so the review is stale before
    // any verdict is sent.
    EXPECT_EQ(bbdc_submit_review(h.f.state, h.f.target(), "other", "", ReviewVerdict::kApprove, stale).error(),
              ForgeError::stale("the pull request has new commits; reload and review again"));
  }
}

// Builds a build-status record; members given in extra are added and replace the basic ones of the
// same name.
Json dc_status(const char* key, const char* state, Json extra = Json::object()) {
  Json s = {{"key", key}, {"state", state}};
  s.update(extra);
  return s;
}

TEST(BbdcHistory, BuildStatusesAsChecks) {
  // The expected names and states are in output order, so each case checks the sorting as well as
  // the merging of repeated keys.
  struct Case {
    std::vector<Json> statuses;
    std::vector<std::string> names_and_states;
    std::string rollup;
  };
  // Of two statuses with one key the later dateAdded wins, whatever their order; with no readable
  // date, as for the text "9", the first listed stays. Output runs failure, pending, success, not
  // by name. One failure decides the rollup, while cancelled and neutral runs beside a success do
  // not spoil it. An empty name falls back to the key, and no statuses at all give "none".
  const Case cases[] = {
      {{dc_status("build-1", "FAILED", {{"dateAdded", 1000}}),
        dc_status("build-1", "SUCCESSFUL", {{"dateAdded", 2000}})},
       {"build-1=success"},
       "success"},
      {{dc_status("build-1", "FAILED", {{"dateAdded", 2000}}),
        dc_status("build-1", "SUCCESSFUL", {{"dateAdded", 1000}})},
       {"build-1=failure"},
       "failure"},
      {{dc_status("build-1", "FAILED"), dc_status("build-1", "SUCCESSFUL", {{"dateAdded", "9"}})},
       {"build-1=failure"},
       "failure"},
      {{dc_status("build-b", "SUCCESSFUL"), dc_status("build-a", "FAILED"), dc_status("Build-c", "INPROGRESS")},
       {"build-a=failure", "Build-c=pending", "build-b=success"},
       "failure"},
      {{dc_status("x", "CANCELLED"), dc_status("y", "STOPPED"), dc_status("z", "SUCCESSFUL", {{"name", ""}})},
       {"x=cancelled", "y=neutral", "z=success"},
       "success"},
      {{}, {}, "none"},
  };
  for (const auto& c : cases) {
    PrChecks checks = bbdc_parse_build_statuses("bbdc.test", "h", c.statuses);
    std::vector<std::string> seen;
    for (const auto& run : checks.checks) seen.push_back(run.name + "=" + run.state);
    EXPECT_EQ(seen, c.names_and_states);
    EXPECT_EQ(checks.rollup, c.rollup);
  }
  // One status without a key or name, still running, and one with a name, a description and a URL
  // that is not text. Both must survive with whatever can be read.
  PrChecks one = bbdc_parse_build_statuses(
      "bbdc.test", "h",
      {Json{{"state", "INPROGRESS"}, {"dateAdded", 5}, {"url", "https://ci.example/job/1"}},
       dc_status("k", "FAILED", {{"name", "Lint"}, {"description", "style"}, {"dateAdded", 0}, {"url", 7}})});
  ASSERT_EQ(one.checks.size(), 2u);
  // Listed second but failed, so it sorts ahead of the running one.
  EXPECT_EQ(one.checks[0].id, "status:k");
  EXPECT_EQ(one.checks[0].name, "Lint");
  EXPECT_EQ(one.checks[0].group, "style");
  // A finished build takes its end from dateAdded, and 0 is a real time here too.
  EXPECT_EQ(one.checks[0].completedAt, "1970-01-01T00:00:00.000Z");
  // The number 7 is no URL, so there is neither a link nor a host to show for one.
  EXPECT_FALSE(one.checks[0].url || one.checks[0].external);
  // A status without a key keeps the bare prefix as its id and an empty name, instead of being
  // dropped.
  EXPECT_EQ(one.checks[1].id, "status:");
  EXPECT_EQ(one.checks[1].name, "");
  EXPECT_FALSE(one.checks[1].completedAt) << "a running build has no end";
  // The link leads away from bbdc.test, so its host is named for the user.
  EXPECT_EQ(one.checks[1].external, "ci.example");
  EXPECT_FALSE(one.checks[1].required);
  // A hundred statuses fill the one page that is asked for, so there may be more. The count is
  // taken before merging: all hundred share a key and end as a single check, which would otherwise
  // hide that the page was full.
  std::vector<Json> hundred(100, dc_status("same", "SUCCESSFUL"));
  EXPECT_TRUE(bbdc_parse_build_statuses("bbdc.test", "h", hundred).truncated);
  hundred.pop_back();
  EXPECT_FALSE(bbdc_parse_build_statuses("bbdc.test", "h", hundred).truncated);
}

TEST(BbdcHistory, HeadChangeSince) {
  // 1714557600000 ms is 10:00:00 UTC on 1 May 2024, the moment the comparisons below turn on.
  Json pull = {{"updatedDate", 1714557600000LL}, {"fromRef", {{"latestCommit", kHead}}}};
  // 12:00 at +02:00 is the same instant as 10:00 UTC. The times are compared as instants and not
  // as text, so a different offset does not look like a change.
  EXPECT_FALSE(bbdc_changed_since({"2024-05-01T12:00:00+02:00", kHead}, pull));
  EXPECT_FALSE(bbdc_changed_since({"2024-05-01T10:00:00Z", kHead}, pull));
  // An equal time does not settle it: another head commit counts as a change by itself.
  EXPECT_TRUE(bbdc_changed_since({"2024-05-01T10:00:00Z", "other"}, pull));
  // One second of difference is enough, even though the caller's time is the later one.
  EXPECT_TRUE(bbdc_changed_since({"2024-05-01T10:00:01Z", kHead}, pull));
  // The right number, but as text, cannot be read as a time. An unreadable time counts as changed,
  // since the other answer could hide news from the user.
  pull["updatedDate"] = "1714557600000";
  EXPECT_TRUE(bbdc_changed_since({"2024-05-01T10:00:00Z", kHead}, pull)) << "a text time reads as empty";

  DcFixture f;
  f.fake.route(
      "GET", kPr,
      FakeAnswer{.body = Json{{"updatedDate", 1714557600000LL}, {"fromRef", {{"latestCommit", kHead}}}}.dump()});
  // With ifChanged set and nothing new, the command answers null on the strength of the pull
  // request record alone, and the caller keeps what it has.
  auto same = f.call("pr_get", {{"key", "bbdc.test/PROJ/app#7"},
                                {"ifChanged", true},
                                {"since", {{"updatedAt", "2024-05-01T10:00:00Z"}, {"headSha", kHead}}}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(answer_to_text(*same), "null");
}

TEST(BbdcHistory, CommitsTimelineAndNames) {
  // A one-line message is trimmed and has no body. Without a slug the author is not linked to a
  // user, and the display name is still kept as plain text.
  PrCommit one = bbdc_parse_commit({{"id", "abc"},
                                    {"message", "  One line  "},
                                    {"authorTimestamp", 0},
                                    {"author", {{"name", "jd"}, {"displayName", "Jane D"}}}});
  EXPECT_EQ(one.title, "One line");
  EXPECT_EQ(one.body, "");
  EXPECT_FALSE(one.author) << "no slug, no user";
  EXPECT_EQ(one.authorName, "Jane D");
  EXPECT_EQ(one.authoredAt, "1970-01-01T00:00:00.000Z");
  // The title ends at the first line feed, so the carriage return before it stays, while the body
  // loses the blanks around it. A slug that is present but null falls back to the name "jd",
  // unlike an absent slug.
  PrCommit two =
      bbdc_parse_commit({{"message", "Fix\r\n\n   Details  "}, {"author", {{"slug", nullptr}, {"name", "jd"}}}});
  EXPECT_EQ(two.title, "Fix\r");
  EXPECT_EQ(two.body, "Details");
  EXPECT_EQ(two.author, Person{.login = "jd"});
  EXPECT_EQ(two.authorName, "jd");
  // A missing id leaves the sha empty and does not discard the commit.
  EXPECT_EQ(two.sha, "");

  // Newest first, as the server lists them, with ids and times that are incomplete or out of step
  // so that no sort could produce the expected order by accident. COMMENTED and OPENED give no
  // timeline entry.
  std::vector<Json> activities = {
      {{"id", 4}, {"action", "MERGED"}, {"user", {{"slug", "bob"}}}, {"createdDate", 4000}},
      {{"id", 3}, {"action", "APPROVED"}},
      {{"id", 2}, {"action", "RESCOPED"}, {"fromHash", "f1"}, {"added", {{"commits", {1, 2, 3}}}}},
      {{"id", 9}, {"action", "COMMENTED"}},
      {{"action", "RESCOPED"}, {"added", {{"commits", Json::array()}}}},
      {{"id", 5}, {"action", "REVIEWED"}, {"reviewedStatus", "APPROVED"}},
      {{"id", 6}, {"action", "REVIEWED"}, {"reviewedStatus", "NEEDS_WORK"}},
      {{"id", 1}, {"action", "OPENED"}},
  };
  auto items = bbdc_parse_timeline(activities);
  std::vector<std::string> seen;
  for (const auto& item : items) seen.push_back(item.id + " " + item.kind + " " + item.state.value_or("-"));
  // The input order reversed, not sorted: 6, 5, the one without an id (shown as a0), 2, 3, 4. The
  // action APPROVED gives an approved review, whereas REVIEWED counts as changesRequested for
  // NEEDS_WORK and as a plain comment otherwise, even when its status says APPROVED.
  EXPECT_EQ(seen, (std::vector<std::string>{"a6 review changesRequested", "a5 review commented", "a0 commits -",
                                            "a2 commits -", "a3 review approved", "a4 merged -"}));
  // An empty list of added commits gives no count, so the entry does not claim that 0 commits were
  // pushed.
  EXPECT_FALSE(items[2].count);
  EXPECT_EQ(items[3].count, 3u);
  // The commit shown for a push is taken from fromHash.
  EXPECT_EQ(items[3].sha, "f1");
  // An activity without a user has no actor, rather than one with an empty login.
  EXPECT_FALSE(items[4].actor);
  EXPECT_EQ(items[5].actor, Person{.login = "bob"});
  EXPECT_EQ(items[5].at, "1970-01-01T00:00:04.000Z");

  using Split = std::pair<std::string, std::optional<std::string>>;
  // The part after the colon is taken for a commit when it is at least 7 hexadecimal digits;
  // "0123abc" is exactly 7.
  EXPECT_EQ(split_name_and_commit("main:0123abc"), (Split{"main", "0123abc"}));
  // The compensation text of an uncertain approval goes through the same split and yields the
  // status and the full commit.
  EXPECT_EQ(split_name_and_commit("UNAPPROVED:" + kHead), (Split{"UNAPPROVED", kHead}));
  // These stay whole: six digits are too few, "xyz1234" is not hexadecimal, a second colon makes
  // the split ambiguous even before eight good digits, and the last has no colon at all.
  for (const char* whole : {"main:0123ab", "main:xyz1234", "a:b:0123abcd", "plain"}) {
    EXPECT_EQ(split_name_and_commit(whole), (Split{whole, std::nullopt})) << whole;
  }
}

TEST(BbdcHistory, ChecksCommitsAndTimelineFromTheHost) {
  DcFixture f;
  f.fake.route("GET", kPr, FakeAnswer{.body = dc_pull().dump()});
  // The address needs the head commit, so the pull request has to be read first. The page claims
  // that another follows at 100, yet the request list checked below shows that the second page is
  // not asked for.
  f.fake.route("GET", "/bitbucket/rest/build-status/latest/commits/" + kHead,
               FakeAnswer{.body = Json{
                              {"values", {dc_status("ci", "SUCCESSFUL", {{"url", "https://bbdc.test/bitbucket/ci"}})}},
                              {"isLastPage", false},
                              {"nextPageStart",
                               100}}.dump()});
  f.fake.route(
      "GET", std::string(kPr) + "/commits",
      FakeAnswer{
          .body =
              R"({"values":[{"id":"c2c2c2c","message":"second"},{"id":"c1c1c1c","message":"first"}],"isLastPage":true})"});
  int activity_pages = 0;
  // Each answer offers a new start, 100 then 200 then 300, so neither a last page nor a repeated
  // start can end the read; only the limit on pages does.
  f.fake.route("GET", std::string(kPr) + "/activities", [&](const FakeRequest&) {
    ++activity_pages;
    return FakeAnswer{.body = Json{{"values", {{{"id", activity_pages}, {"action", "DECLINED"}}}},
                                   {"isLastPage", false},
                                   {"nextPageStart", activity_pages * 100}}
                                  .dump()};
  });
  PrTarget t = f.target();
  auto checks = load_pr_checks(f.state, t);
  ASSERT_TRUE(checks) << forge_error_display(checks.error());
  // The link points at the server itself, so no external host is given, and "required" is null
  // because the server's status does not say. One status is far from a full page of 100, so the
  // list is not marked as cut.
  EXPECT_EQ(serialize_pr_checks(*checks).dump(),
            R"({"headSha":")" + kHead +
                R"(","rollup":"success","checks":[{"id":"status:ci","name":"ci","state":"success",)"
                R"("required":null,"url":"https://bbdc.test/bitbucket/ci"}],"truncated":false})");
  auto commits = load_pr_commits(f.state, t);
  ASSERT_TRUE(commits) << forge_error_display(commits.error());
  // The server lists the newest commit first; the result is turned round so that it reads from the
  // oldest.
  EXPECT_EQ(pr_commits_to_json(*commits),
            R"([{"sha":"c1c1c1c","title":"first","body":"","author":null,"authorName":"","authoredAt":""},)"
            R"({"sha":"c2c2c2c","title":"second","body":"","author":null,"authorName":"","authoredAt":""}])");
  auto timeline = load_pr_timeline(f.state, t);
  ASSERT_TRUE(timeline) << forge_error_display(timeline.error());
  EXPECT_EQ(timeline->size(), 3u) << "at most 3 pages of activities";
  EXPECT_EQ(activity_pages, 3);
  // Target 0 is the read of the pull request. The positions also show that the commits, at 2, are
  // fetched without reading the pull request again.
  EXPECT_EQ(f.targets().at(1), "GET /bitbucket/rest/build-status/latest/commits/" + kHead + "?limit=100");
  EXPECT_EQ(f.targets().at(2), std::string("GET ") + kPr + "/commits?limit=50");
}

TEST(BbdcFiles, ChangesCommitDiffsAndContents) {
  struct Case {
    const char* type;
    std::string status;
    std::optional<std::string> old_path;
  };
  // Each change below carries a srcPath, but only a MOVE reports it as the old path: a copy is
  // listed as an added file, with no link to its source. An empty type reads as modified.
  const Case cases[] = {{"DELETE", "deleted", std::nullopt},  {"COPY", "added", std::nullopt},
                        {"ADD", "added", std::nullopt},       {"MOVE", "renamed", "old/x.txt"},
                        {"MODIFY", "modified", std::nullopt}, {"", "modified", std::nullopt}};
  for (const auto& c : cases) {
    Json change = {{"type", c.type}, {"path", {{"toString", "x.txt"}}}, {"srcPath", {{"toString", "old/x.txt"}}}};
    PrFileEntry entry = bbdc_file_entry(change, "h", {});
    EXPECT_EQ(entry.status, c.status) << c.type;
    EXPECT_EQ(entry.oldPath, c.old_path) << c.type;
    EXPECT_EQ(entry.blobSha, diff_fingerprint("x.txt", c.status + ":h")) << c.type;
  }
  // A move that does not name its source has an old path that is empty, which still differs from
  // having none.
  EXPECT_EQ(bbdc_file_entry({{"type", "MOVE"}}, "h", {}).oldPath, "");

  DcFixture f;
  f.fake.route("GET", kPr, FakeAnswer{.body = dc_pull().dump()});
  // Two pages: the request without a start gets a.txt and the promise of more at 500, and any
  // other start gets b.txt as the last.
  f.fake.route("GET", std::string(kPr) + "/changes", [](const FakeRequest& r) {
    bool first = r.target.find("start=") == std::string::npos;
    Json change = {{"type", "ADD"}, {"path", {{"toString", first ? "a.txt" : "b.txt"}}}};
    return FakeAnswer{.body = Json{{"values", {change}}, {"isLastPage", !first}, {"nextPageStart", 500}}.dump()};
  });
  PrTarget t = f.target();
  // The changes have no line counts: they come from the diff. One the diff does not name, or a diff the host does
  // not answer, leaves them out rather than saying 0.
  f.fake.route("GET", std::string(kPr) + ".diff",
               FakeAnswer{.body = "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n"
                                  "@@ -0,0 +1,2 @@\n+one\n+two\n",
                          .content_type = "text/plain"});
  auto files = load_pr_files(f.state, t);
  ASSERT_TRUE(files) << forge_error_display(files.error());
  // Both pages are listed although the diff faked above names just a.txt.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(files->at(1).path, "b.txt");
  EXPECT_EQ(files->at(0).blobSha, diff_fingerprint("a.txt", "added:" + kHead));
  EXPECT_EQ(f.targets().at(1), std::string("GET ") + kPr + "/changes?limit=500");
  // The diff is asked for last and without context lines, because it serves for counting alone and
  // context would only make it larger.
  EXPECT_EQ(f.targets().back(), std::string("GET ") + kPr + ".diff?contextLines=0");
  auto listed = Json::parse(pr_files_to_json(*files));
  EXPECT_EQ(listed[0]["additions"], 2);
  // A real zero: the diff covers a.txt and removes nothing. For b.txt, which the diff does not
  // mention, the member is absent instead.
  EXPECT_EQ(listed[0]["deletions"], 0);
  EXPECT_FALSE(listed[1].contains("additions")) << listed[1];
  // Losing the diff costs the counts and nothing more; the listing itself must still succeed.
  f.fake.route("GET", std::string(kPr) + ".diff", FakeAnswer{.status = 404});
  files = load_pr_files(f.state, t);
  ASSERT_TRUE(files) << forge_error_display(files.error());
  EXPECT_FALSE(Json::parse(pr_files_to_json(*files))[0].contains("additions"));

  const std::string repo = std::string(kApi) + "/projects/PROJ/repos/app";
  // A structured diff that is marked as cut, with one added line. The spans in the header are
  // copied from the record and not recounted from the lines.
  Json diff = {{"diffs",
                {{{"source", {{"toString", "a.txt"}}},
                  {"destination", {{"toString", "a.txt"}}},
                  {"truncated", true},
                  {"hunks",
                   {{{"sourceLine", 1},
                     {"sourceSpan", 1},
                     {"destinationLine", 1},
                     {"destinationSpan", 1},
                     {"segments", {{{"type", "ADDED"}, {"lines", {{{"line", "x"}}}}}}}}}}}}}};
  f.fake.route("GET", repo + "/commits/ABCDEF1/diff", FakeAnswer{.body = diff.dump()});
  f.fake.clear_log();
  // Six digits are too few, "z" is not hexadecimal, the third is empty, and the last has 65
  // digits, one more than the longest common form of 64.
  for (const char* refused :
       {"abcdef", "abcdef1z", "", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}) {
    EXPECT_EQ(load_commit_diff(f.state, t, refused).error(), ForgeError::bad("invalid commit id")) << refused;
  }
  // A bad id is refused before it can become part of a request path.
  EXPECT_TRUE(f.fake.requests().empty());
  auto commit = load_commit_diff(f.state, t, "ABCDEF1");
  ASSERT_TRUE(commit) << forge_error_display(commit.error());
  EXPECT_EQ(commit->text, "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n+x\n");
  EXPECT_TRUE(commit->truncated);
  // The id goes out as given, capitals included, and with three lines of context, since this diff
  // is meant to be read.
  EXPECT_EQ(f.targets().back(), "GET " + repo + "/commits/ABCDEF1/diff?contextLines=3");

  // The blank is escaped but the slash is kept, because the path continues the URL as separate
  // segments.
  f.fake.route("GET", repo + "/raw/dir/a%20b.txt", FakeAnswer{.body = "text\n", .content_type = "text/plain"});
  // One byte over the limit, the smallest file that has to be left unread.
  f.fake.route("GET", repo + "/raw/big.bin",
               FakeAnswer{.body = std::string(kBlobTextCap + 1, 'x'), .content_type = "text/plain"});
  f.fake.route("GET", repo + "/raw/gone", FakeAnswer{.status = 404});
  auto text = load_host_file_content(f.state, t, "abc1234", "dir/a b.txt");
  ASSERT_TRUE(text) << forge_error_display(text.error());
  EXPECT_EQ(*text, (LocalBlob{.text = "text\n", .size = 5}));
  EXPECT_EQ(f.targets().back(), "GET " + repo + "/raw/dir/a%20b.txt?at=abc1234");
  auto big = load_host_file_content(f.state, t, "abc1234", "big.bin");
  ASSERT_TRUE(big) << forge_error_display(big.error());
  // The result has a size but no text, which tells the viewer that the file was too large, in
  // contrast to an empty file.
  EXPECT_EQ(*big, (LocalBlob{.size = kBlobTextCap})) << "sized at the limit, not read";
  EXPECT_EQ(load_host_file_content(f.state, t, "abc1234", "gone").error().kind, ForgeErrorKind::kNotFound);
}

TEST(BbdcComments, BodiesRefusalsEditsAndDeletion) {
  DcFixture f;
  std::vector<Json> posted;
  f.fake.route("POST", std::string(kPr) + "/comments", [&](const FakeRequest& r) {
    posted.push_back(parse_json(r.body).value());
    return FakeAnswer{.status = 201, .body = R"({"id":88})"};
  });
  LinePos added{.side = "right", .line = 9, .type = "add"};
  LinePos removed{.side = "left", .line = 4, .type = "del"};
  LinePos context{.side = "right", .line = 5, .type = "ctx"};
  // The members common to the anchors below. The base commit comes from the last argument of
  // bbdc_add_comment and the head from the caller's headSha, which pins the comment to the diff
  // the user was looking at.
  auto anchor = [](Json extra) {
    Json a = {{"diffType", "EFFECTIVE"}, {"fromHash", "base"}, {"toHash", "head"}};
    a.update(extra);
    return a;
  };
  // A null "sent" marks a case that has to be refused; then the refusal text is compared and not
  // the body.
  struct Case {
    AddCommentArgs args;
    Json sent;
    std::string refusal;
  };
  // An added line goes to the TO side, a removed one to FROM, a context line on the right to TO. A
  // start equal to the end is still a single line. srcPath is sent when the old path differs, so
  // "a.txt" from "a.txt" leaves it out. A reply names its parent by number and drops the anchor.
  // Ranges, file comments and batched review comments are refused.
  const Case cases[] = {
      {{.body = "hi", .anchor = LineAnchor{.path = "a.txt", .end = added}, .headSha = "head"},
       {{"text", "hi"},
        {"anchor", anchor({{"path", "a.txt"}, {"line", 9}, {"lineType", "ADDED"}, {"fileType", "TO"}})}}},
      {{.body = "hi",
        .anchor = LineAnchor{.path = "b.txt", .oldPath = "a.txt", .end = removed, .start = removed},
        .headSha = "head"},
       {{"text", "hi"},
        {"anchor",
         anchor(
             {{"path", "b.txt"}, {"line", 4}, {"lineType", "REMOVED"}, {"fileType", "FROM"}, {"srcPath", "a.txt"}})}}},
      {{.body = "hi", .anchor = LineAnchor{.path = "a.txt", .oldPath = "a.txt", .end = context}, .headSha = "head"},
       {{"text", "hi"},
        {"anchor", anchor({{"path", "a.txt"}, {"line", 5}, {"lineType", "CONTEXT"}, {"fileType", "TO"}})}}},
      {{.body = "re", .anchor = LineAnchor{.path = "a.txt", .end = added}, .inReplyTo = "10"},
       {{"text", "re"}, {"parent", {{"id", 10}}}}},
      {{.body = "x", .anchor = LineAnchor{.path = "a.txt", .end = added, .start = context}},
       nullptr,
       "bad:this code host comments on single lines"},
      {{.body = "x", .anchor = FileAnchor{.path = "a.txt"}}, nullptr, "bad:this code host has no file comments"},
      {{.body = "x", .mode = CommentMode::kReview},
       nullptr,
       "bad:this code host cannot batch review comments; add a single comment"},
  };
  PrTarget t = f.target();
  for (const auto& c : cases) {
    posted.clear();
    auto ref = bbdc_add_comment(f.state, t, c.args, "base");
    if (c.sent.is_null()) {
      EXPECT_EQ(ref ? "posted" : forge_error_display(ref.error()), c.refusal);
      // The refusals are decided before the request, so no half-fitting comment reaches the
      // server.
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_TRUE(ref) << forge_error_display(ref.error());
    EXPECT_EQ(posted.at(0), c.sent);
    // A thread is known by the id of its first comment: a reply stays in thread 10, while a new
    // comment, 88, starts thread 88.
    EXPECT_EQ(ref->threadId, c.args.inReplyTo ? "10" : "88");
    EXPECT_EQ(ref->commentId, "88");
  }

  std::vector<std::string> writes;
  // Both the deletion and the edit read this version first. The deletion passes it in the query
  // and the edit in its body.
  f.fake.route("GET", std::string(kPr) + "/comments/88", FakeAnswer{.body = R"({"id":88,"version":4})"});
  f.fake.route("DELETE", std::string(kPr) + "/comments/88", [&](const FakeRequest& r) {
    writes.push_back(r.target);
    return FakeAnswer{.status = 204, .body = ""};
  });
  f.fake.route("PUT", std::string(kPr) + "/comments/88", [&](const FakeRequest& r) {
    writes.push_back(r.body);
    return FakeAnswer{.body = "{}"};
  });
  const std::string key = "bbdc.test/PROJ/app#7";
  auto deleted = f.call("pr_comment_delete", {{"key", key}, {"threadId", "88"}, {"commentId", "88"}});
  ASSERT_TRUE(deleted) << deleted.error();
  auto edited = f.call("pr_comment_edit", {{"key", key}, {"threadId", "88"}, {"commentId", "88"}, {"body", "new"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(writes,
            (std::vector<std::string>{std::string(kPr) + "/comments/88?version=4", R"({"text":"new","version":4})"}));
  f.fake.route("GET", std::string(kPr) + "/comments/89", FakeAnswer{.status = 404});
  writes.clear();
  auto gone = f.call("pr_comment_delete", {{"key", key}, {"threadId", "89"}, {"commentId", "89"}});
  // A comment already gone is deleted: nothing is left to delete, and no delete goes without its version.
  EXPECT_TRUE(gone) << gone.error();
  EXPECT_TRUE(writes.empty()) << "no delete without the version";
  // "+88" parses as the number 88. The assertions after it check that the path is built from the
  // parsed number, since a raw plus sign would name something else.
  auto signed_id =
      f.call("pr_comment_edit", {{"key", key}, {"threadId", "+88"}, {"commentId", "+88"}, {"body", "new"}});
  ASSERT_TRUE(signed_id) << signed_id.error();
  EXPECT_EQ(writes, std::vector<std::string>{R"({"text":"new","version":4})"});
  EXPECT_EQ(f.fake.requests().back().target, std::string(kPr) + "/comments/88")
      << "the number, not the text, in the path";
  // Each of these would change the request if it were pasted into the path: a step to another
  // comment, no number at all, and an added query.
  for (const char* id : {"88/../89", "+", "+88?x"}) {
    EXPECT_EQ(f.call("pr_comment_edit", {{"key", key}, {"threadId", "88"}, {"commentId", id}, {"body", "x"}}).error(),
              "bad:invalid id")
        << id;
  }
}

TEST(BbdcChanges, StateChangesAtTheVersion) {
  // post_statuses are the answers to successive POSTs, and posts are the targets expected in
  // return, so a missing or an extra retry fails the case.
  struct Case {
    std::vector<uint16_t> post_statuses;
    bool moved;  // the re-read after a 409 shows another head
    std::string outcome;
    std::vector<std::string> posts;
  };
  const std::string decline = std::string(kPr) + "/decline?version=";
  // A 409 leads to a fresh read and one more try, 3 then 7; a second 409 is final. If the fresh
  // read shows another head, the user has to look again, and nothing is sent twice. A 400 is not
  // retried. After a 503 the change may or may not have been made, so the outcome is unknown and
  // not failed.
  const Case cases[] = {
      {{200}, false, "confirmed", {decline + "3"}},
      {{409, 200}, false, "confirmed", {decline + "3", decline + "7"}},
      {{409, 409}, false, "bad:HTTP 409: Conflict here", {decline + "3", decline + "7"}},
      {{409}, true, "stale:the pull request has new commits; reload first", {decline + "3"}},
      {{400}, false, "bad:HTTP 400: Conflict here", {decline + "3"}},
      {{503}, false, "unknown:HTTP 503", {decline + "3"}},
  };
  for (const auto& c : cases) {
    DcFixture f;
    int reads = 0;
    f.fake.route("GET", kPr, [&](const FakeRequest&) {
      ++reads;
      // The first read shows version 3 and later ones version 7, so the version in each POST tells
      // which read it came from.
      Json pull = {{"fromRef", {{"latestCommit", reads > 1 && c.moved ? "other" : kHead}}},
                   {"version", reads == 1 ? 3 : 7}};
      return FakeAnswer{.body = pull.dump()};
    });
    std::vector<std::string> posts;
    f.fake.route("POST", std::string(kPr) + "/decline", [&](const FakeRequest& r) {
      posts.push_back(r.target);
      EXPECT_EQ(r.body, "{}");
      // The n-th POST gets the n-th status, and the last status repeats once the list is used up:
      // with {409}, a second POST would get 409 again.
      uint16_t status = c.post_statuses.at(std::min(posts.size(), c.post_statuses.size()) - 1);
      return FakeAnswer{.status = status, .body = status == 200 ? "{}" : R"({"message":"Conflict here"})"};
    });
    WriteOutcome outcome = bbdc_set_state(f.state, f.target(), StateChange::kClose);
    // Folds the three possible outcomes into one text so that a case can be compared in a single
    // line.
    std::string seen = std::holds_alternative<WriteConfirmed>(outcome) ? "confirmed"
                       : std::holds_alternative<WriteUnknown>(outcome)
                           ? "unknown:" + std::get<WriteUnknown>(outcome).reason
                           : forge_error_display(std::get<ForgeError>(outcome));
    EXPECT_EQ(seen, c.outcome);
    EXPECT_EQ(posts, c.posts);
  }
  DcFixture f;
  // With no version in the record the state change goes out with version 0, in contrast to
  // comments, where a missing version is an error.
  f.fake.route("GET", kPr, FakeAnswer{.body = R"({"fromRef":{}})"});
  std::vector<std::string> posts;
  f.fake.route("POST", std::string(kPr) + "/reopen", [&](const FakeRequest& r) {
    posts.push_back(r.target);
    return FakeAnswer{.body = "{}"};
  });
  EXPECT_TRUE(std::holds_alternative<WriteConfirmed>(bbdc_set_state(f.state, f.target(), StateChange::kReopen)));
  EXPECT_EQ(posts, std::vector<std::string>{std::string(kPr) + "/reopen?version=0"});
  // This host has no draft change here, so the answer is an error made on the spot and not an
  // unknown outcome.
  auto draft = bbdc_set_state(f.state, f.target(), StateChange::kDraft);
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(draft)),
            "bad:not-supported: This code host does not support that here");
  // The kind in front, here "notfound:", is for programs; this form leaves just the words for
  // people.
  EXPECT_EQ(error_message_without_kind(ForgeError::notfound("no such pull request")), "no such pull request");
}

// The server words its refusals as a list of errors; a refused write shows them, not the bare status twice.
TEST(BbdcChanges, RefusalsShowTheServersErrorList) {
  // Builds the server's error body. The null context and the exception name are there to be
  // ignored: just the messages belong in what the user sees.
  auto errors = [](std::initializer_list<const char*> messages) {
    Json list = Json::array();
    for (const char* m : messages) list.push_back({{"context", nullptr}, {"message", m}, {"exceptionName", "x.Y"}});
    return Json{{"errors", list}}.dump();
  };
  const std::string veto = errors({"Merging the pull request has been vetoed.", "2 builds are still running"});
  const std::string stale = errors({"You are attempting to modify a comment based on out-of-date information."});
  const std::string denied = errors({"You are not permitted to access this resource"});
  {
    DcFixture f;
    // Each read gives the same head and version, so a refusal that is about something other than
    // the version survives the fresh read and is reported.
    f.fake.route("GET", kPr, FakeAnswer{.body = Json{{"fromRef", {{"latestCommit", kHead}}}, {"version", 3}}.dump()});
    f.fake.route("POST", std::string(kPr) + "/decline", FakeAnswer{.status = 409, .body = veto});
    WriteOutcome declined = bbdc_set_state(f.state, f.target(), StateChange::kClose);
    // Two messages are joined by a semicolon, so the user learns of the veto and of its cause.
    EXPECT_EQ(forge_error_display(std::get<ForgeError>(declined)),
              "bad:HTTP 409: Merging the pull request has been vetoed.; 2 builds are still running");
  }
  {
    DcFixture f;
    f.fake.route("GET", std::string(kPr) + "/comments/88", FakeAnswer{.body = R"({"id":88,"version":4})"});
    f.fake.route("PUT", std::string(kPr) + "/comments/88", FakeAnswer{.status = 409, .body = stale});
    auto edited = f.call("pr_comment_edit",
                         {{"key", "bbdc.test/PROJ/app#7"}, {"threadId", "88"}, {"commentId", "88"}, {"body", "new"}});
    ASSERT_FALSE(edited);
    // The same status 409 has the kind "network" for a comment edit and "bad" for a state change,
    // so the kind depends on the kind of write as well as on the status.
    EXPECT_EQ(edited.error(),
              "network:HTTP 409: You are attempting to modify a comment based on out-of-date information.");
  }
  {
    DcFixture f;
    f.fake.route("GET", std::string(kApi) + "/users/ann", FakeAnswer{.body = R"({"name":"ann"})"});
    f.fake.route("POST", std::string(kPr) + "/participants", FakeAnswer{.status = 403, .body = denied});
    PeopleOutcomes people = set_pr_people_on_host(f.state, f.target(), PeopleRole::kReviewers, {"ann"}, {}, {}, {});
    // A 403 is reported as "scope", which points at the permissions of the token or its user and
    // not at the request.
    EXPECT_EQ(forge_error_display(std::get<ForgeError>(people.added)),
              "scope:HTTP 403: You are not permitted to access this resource");
  }
}

TEST(BbdcChanges, ReviewersOneAtATimeAndTheSearch) {
  DcFixture f;
  PrTarget t = f.target();
  // The login is a slug, but adding a reviewer needs the user's name. The two differ here, so the
  // lookup in between is visible in the request.
  f.fake.route("GET", std::string(kApi) + "/users/ann", FakeAnswer{.body = R"({"name":"Ann.K"})"});
  f.fake.route("GET", std::string(kApi) + "/users/bob", FakeAnswer{.status = 404});
  std::vector<std::string> sent;
  // The entry is recorded before the status is chosen, so sent.size() is 2 during the second POST,
  // which is the one refused.
  f.fake.route("POST", std::string(kPr) + "/participants", [&](const FakeRequest& r) {
    sent.push_back("POST " + json_str(parse_json(r.body).value(), "/user/name"));
    return FakeAnswer{.status = sent.size() == 2 ? uint16_t{409} : uint16_t{200}, .body = R"({"message":"no"})"};
  });
  f.fake.route("DELETE", std::string(kPr) + "/participants/c%20d", [&](const FakeRequest& r) {
    sent.push_back("DELETE " + r.target);
    return FakeAnswer{.status = 204, .body = ""};
  });
  // The logins differ from the request by case ("C D" against "c d"). The recorded state decides
  // who may be removed: eve has approved, and removing her would discard a review.
  std::vector<PrReviewer> reviewers = {{{.login = "C D"}, "pending"}, {{.login = "eve"}, "approved"}};
  // Additions go one by one and stop at the first failure, so bob's 409 keeps cy from being sent.
  // Removals are a step of their own and still run after a failed addition.
  PeopleOutcomes three =
      set_pr_people_on_host(f.state, t, PeopleRole::kReviewers, {"ann", "bob", "cy"}, {"c d", "eve"}, {}, reviewers);
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(three.added)), "bad:HTTP 409: no");
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(three.removed)),
            "bad:eve has already reviewed; only pending reviewers can be removed");
  EXPECT_EQ(sent,
            (std::vector<std::string>{"POST Ann.K", "POST bob", "DELETE " + std::string(kPr) + "/participants/c%20d"}))
      << "an unknown user is sent as given; the third addition never goes";
  // The host has no assignees, so that role is refused instead of being mapped to reviewers.
  PeopleOutcomes assignees = set_pr_people_on_host(f.state, t, PeopleRole::kAssignees, {"ann"}, {});
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(assignees.removed)),
            "bad:not-supported: assignees are not available here");

  std::vector<std::string> searched;
  // Of the three, the service user is left out. Joann has no slug and no type: the name takes the
  // place of the login, and a missing type does not exclude her.
  f.fake.route("GET", std::string(kApi) + "/users", [&](const FakeRequest& r) {
    searched.push_back(r.target);
    return FakeAnswer{
        .body = R"({"values":[{"slug":"annie","type":"NORMAL"},{"slug":"ann-bot","type":"SERVICE"},{"name":"Joann"}],
                                  "isLastPage":true})"};
  });
  for (int i = 0; i < 2; ++i) {
    auto people = search_pr_people(f.state, t, PeopleRole::kReviewers, " ann ");
    ASSERT_TRUE(people) << forge_error_display(people.error());
    ASSERT_EQ(people->size(), 2u);
    EXPECT_EQ(people->at(0).login, "annie");
    EXPECT_EQ(people->at(1).login, "Joann");
  }
  EXPECT_EQ(searched.size(), 2u) << "asked on every search";
  // The blanks around the search text are trimmed before it goes into the query.
  EXPECT_EQ(searched.at(0), std::string(kApi) + "/users?filter=ann&limit=25");
}

TEST(BbdcReview, ThroughTheCommandsResolveIsRefused) {
  ApproveHost h;
  auto resolve =
      h.f.call("pr_thread_resolve", {{"key", "bbdc.test/PROJ/app#7"}, {"threadId", "10"}, {"resolved", true}});
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error(), "bad:resolving conversations on Bitbucket Data Center isn't available from q7 yet");
  // Resolving is refused before any request, so the user gets a plain answer and the conversation
  // is untouched.
  EXPECT_TRUE(h.f.fake.requests().empty());
}

TEST(BbdcList, PagesByStartAndTheAuthorsName) {
  DcFixture f;
  // Filtering by author takes the user's name and not the slug, so "me" becomes jane.d by way of
  // this lookup.
  f.fake.route("GET", std::string(kApi) + "/users/jane", FakeAnswer{.body = R"({"name":"jane.d"})"});
  f.fake.route("GET", std::string(kApi) + "/projects/PROJ/repos/app/pull-requests",
               FakeAnswer{.body = Json{{"values", {dc_pull()}}, {"isLastPage", false}}.dump()});
  // Gives the parsed answer, or the error text as a JSON string; the object check further down
  // tells the two apart.
  auto list = [&](Json extra) {
    Json args = {{"host", "bbdc.test"}, {"project", "PROJ/app"}, {"listState", "merged"}};
    args.update(extra);
    auto page = f.call("pr_list", args);
    return page ? parse_json(answer_to_text(*page)).value() : Json(page.error());
  };
  Json third = list({{"cursor", "3"}, {"query", " fix it "}, {"author", {{"kind", "me"}}}});
  // The cursor is a page number. Page 3 at 25 per page starts at (3 - 1) * 25 = 50, which is the
  // start in the request below, and the next cursor is 4.
  EXPECT_EQ(third["next"], "4");
  EXPECT_EQ(third["items"].size(), 1u);
  EXPECT_EQ(f.targets().back(),
            std::string("GET ") + kApi +
                "/projects/PROJ/repos/app/pull-requests?state=MERGED&order=NEWEST&filterText=fix%20it"
                "&role.1=AUTHOR&username.1=jane.d&limit=25&start=50");
  // The server still says there is more, but page 20 offers no next one: the listing is bounded at
  // that page.
  Json twentieth = list({{"cursor", "20"}});
  EXPECT_TRUE(twentieth.is_object()) << twentieth;
  EXPECT_FALSE(twentieth.contains("next") && !twentieth["next"].is_null());
}

// A linked repository's status from the first open page and the first page of all pull requests: the open
// count of that page, more announced by the paging, no default branch, each pull request once per branch.
TEST(BbdcList, LinkStatusFromTheFirstPages) {
  DcFixture f;
  auto pull = [](uint64_t id, const char* head, const char* state) {
    Json p = dc_pull();
    p["id"] = id;
    p["state"] = state;
    p["fromRef"]["displayId"] = head;
    return p;
  };
  std::vector<std::string> states;
  f.fake.route("GET", std::string(kApi) + "/projects/PROJ/repos/app/pull-requests", [&](const FakeRequest& r) {
    bool open = r.target.find("state=OPEN") != std::string::npos;
    // A request for neither list is recorded with its whole target, so a mismatch below prints
    // what was asked.
    states.push_back(open ? "open" : r.target.find("state=ALL") != std::string::npos ? "all" : r.target);
    // Pull request 7 is in both answers, and the page of all lists the declined 8 ahead of it.
    // This tests that 7 is not listed twice and that the open one comes first.
    Json page =
        open ? Json{{"values", {pull(7, "feature", "OPEN"), pull(9, "other", "OPEN")}},
                    {"isLastPage", false},
                    {"nextPageStart", 25}}
             : Json{{"values", {pull(8, "feature", "DECLINED"), pull(7, "feature", "OPEN")}}, {"isLastPage", true}};
    return FakeAnswer{.body = page.dump()};
  });
  LinkStatusCache cache;
  LinkAnswer status =
      resolve_link_status(*app_config_dir(), f.state, cache, f.account, "PROJ/app", {"feature", "gone"}, false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(states, (std::vector<std::string>{"open", "all"}));
  // Counts the records of the open page; that there are more is carried by openMore, and the
  // number is not a total.
  EXPECT_EQ(status->openCount, 2u);
  EXPECT_TRUE(status->openMore);
  EXPECT_EQ(status->defaultBranch, std::nullopt);
  std::vector<uint64_t> feature;
  for (const auto& branch : status->heads.at("feature")) feature.push_back(branch.pr.number);
  EXPECT_EQ(feature, (std::vector<uint64_t>{7, 8})) << "the open one keeps its place and is listed once";
  // A branch without pull requests has an empty entry, not a missing one, so at() finds it.
  EXPECT_TRUE(status->heads.at("gone").empty());
  EXPECT_TRUE(
      resolve_link_status(*app_config_dir(), f.state, cache, f.account, "PROJ/app", {"feature", "gone"}, false));
  EXPECT_EQ(states.size(), 2u) << "kept for 45 seconds";
}

TEST(BbdcInbox, ReviewerThenAuthorDashboards) {
  DcFixture f;
  auto pull = [](uint64_t id, Json extra) {
    Json p = dc_pull();
    p["id"] = id;
    p.update(extra);
    return p;
  };
  // For the viewer jane: 1 is already approved, under a slug in capitals, 2 still waits for her, 3
  // does not list her as a reviewer, and the null is no pull request.
  Json reviewing = Json::array({pull(1, {{"reviewers", {{{"user", {{"slug", "JANE"}}}, {"status", "APPROVED"}}}}}),
                                pull(2, {{"reviewers", {{{"user", {{"slug", "jane"}}}, {"status", "UNAPPROVED"}}}}}),
                                pull(3, Json::object()), nullptr});
  // Number 3 appears again, 4 is a draft, and 5 has a reviewer who asked for changes, which sends
  // it back to its author.
  Json writing = Json::array(
      {pull(3, Json::object()), pull(4, {{"draft", true}}), pull(5, {{"reviewers", {{{"status", "NEEDS_WORK"}}}}})});
  // The reviewer list claims a further page and the author list is complete, so the two passes can
  // be told apart by their truncated marks.
  f.fake.route("GET", std::string(kApi) + "/dashboard/pull-requests", [&](const FakeRequest& r) {
    bool reviewer = r.target.find("role=REVIEWER") != std::string::npos;
    return FakeAnswer{
        .body =
            Json{{"values", reviewer ? reviewing : writing}, {"isLastPage", !reviewer}, {"nextPageStart", 50}}.dump()};
  });
  // The project filter is spelled "proj/APP" and still matches PROJ/app.
  auto sections = bbdc_load_inbox(f.state, f.target(), std::vector<std::string>{"proj/APP"});
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  // Returns a copy of the section with this id. The id has to be present, because the result of
  // the search is dereferenced without a test.
  auto section = [&](const char* id) { return *std::ranges::find(*sections, id, &InboxSection::id); };
  EXPECT_EQ(section("needsReview").total, 2u) << "#1 is already approved; #3 is placed once, by the reviewer pass";
  EXPECT_TRUE(section("needsReview").truncated);
  EXPECT_EQ(section("drafts").total, 1u);
  // The drafts come from the author's list, which was complete; the cut reviewer list must not
  // mark them as well.
  EXPECT_FALSE(section("drafts").truncated);
  EXPECT_EQ(section("returned").total, 1u);
  // The null the reviewer dashboard holds is no pull request: its section says so.
  ASSERT_EQ(section("needsReview").notes.size(), 1u);
  EXPECT_EQ(section("needsReview").notes[0].text, "1 result not shown: " + f.target().account.host + " refused it");
  EXPECT_TRUE(section("waiting").notes.empty());
  // One request for each role: the further page the reviewer list announces is reported as a cut
  // and not fetched.
  EXPECT_EQ(f.fake.requests().size(), 2u);
}

TEST(BbdcDiffs, StructuredAnswersAsDiffText) {
  // The default header describes two lines added to a new file, -0,0 +1,2; extra overrides single
  // members.
  auto hunk = [](Json segments, Json extra = Json::object()) {
    Json h = {
        {"sourceLine", 0}, {"sourceSpan", 0}, {"destinationLine", 1}, {"destinationSpan", 2}, {"segments", segments}};
    h.update(extra);
    return h;
  };
  // No source is given, and that alone makes it a new file.
  Json added = {{"destination", {{"toString", "new/a.txt"}}},
                {"hunks", {hunk({{{"type", "ADDED"}, {"lines", {{{"line", "one"}}, {{"line", "two"}}}}}})}}};
  struct Case {
    Json diffs;
    std::string text;
  };
  // A missing source gives a new file and a missing destination a deleted one; an entry with
  // neither gives nothing. Different names give rename lines, and no ---/+++ lines appear without
  // hunks. The binary flag replaces the hunks. In the last case absent numbers become 0, the
  // unknown segment type 7 reads as context, and lines without text become empty ones, so the line
  // structure is kept.
  const Case cases[] = {
      {Json::array({added}),
       "diff --git a/new/a.txt b/new/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new/a.txt\n@@ -0,0 +1,2 "
       "@@\n+one\n+two\n"},
      {Json::array({Json::object(), {{"source", {{"toString", "gone.txt"}}}, {"hunks", Json::array()}}}),
       "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n"},
      {Json::array({{{"source", {{"toString", "old.txt"}}}, {"destination", {{"toString", "new.txt"}}}}}),
       "diff --git a/old.txt b/new.txt\nrename from old.txt\nrename to new.txt\n"},
      {Json::array({{{"source", {{"toString", "x.bin"}}},
                     {"destination", {{"toString", "x.bin"}}},
                     {"binary", true},
                     {"hunks", {hunk(Json::array())}}}}),
       "diff --git a/x.bin b/x.bin\nBinary files a/x.bin and b/x.bin differ\n"},
      {Json::array({{{"source", {{"toString", "c.txt"}}},
                     {"destination", {{"toString", "c.txt"}}},
                     {"hunks",
                      {{{"sourceLine", 3},
                        {"segments",
                         {{{"type", 7}, {"lines", {{{"line", 5}}, Json::object()}}},
                          {{"type", "REMOVED"}, {"lines", {{{"line", "r"}}}}}}}}}}}}),
       "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -3,0 +0,0 @@\n \n \n-r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bbdc_diff_to_text(Json{{"diffs", c.diffs}}), c.text) << c.diffs;
  EXPECT_EQ(bbdc_diff_to_text(Json::object()), "");
  // The mark sits on a segment, the innermost level, so finding it means walking files, hunks and
  // segments.
  Json deep = {{"diffs", {{{"hunks", {hunk({{{"truncated", true}}})}}}}}};
  EXPECT_TRUE(bbdc_diff_truncated(deep));
  // Only the boolean counts; the text "true" is not taken for a mark.
  deep["diffs"][0]["hunks"][0]["segments"][0]["truncated"] = "true";
  EXPECT_FALSE(bbdc_diff_truncated(deep));

  DcFixture f;
  std::vector<std::string> asked;
  // Both changes have a srcPath but just the first is a MOVE, so the requests below show which
  // source is passed on. The body has neither a last-page flag nor a next start.
  f.fake.route(
      "GET", std::string(kPr) + "/changes",
      FakeAnswer{.body =
                     R"({"values":[{"path":{"toString":"new/x.txt"},"srcPath":{"toString":"old/x.txt"},"type":"MOVE"},
                                                {"path":{"toString":"a b/c.txt"},"type":"MODIFY","srcPath":{"toString":"z"}}]})"});
  f.fake.route("GET", std::string(kPr) + "/diff/new/x.txt", [&](const FakeRequest& r) {
    asked.push_back(r.target);
    Json moved = {{"source", {{"toString", "old/x.txt"}}},
                  {"destination", {{"toString", "new/x.txt"}}},
                  {"hunks", {hunk({{{"type", "ADDED"}, {"lines", {{{"line", "n"}}}}, {"truncated", true}}})}}};
    return FakeAnswer{.body = Json{{"diffs", {moved}}}.dump()};
  });
  f.fake.route("GET", std::string(kPr) + "/diff/a%20b/c.txt", [&](const FakeRequest& r) {
    asked.push_back(r.target);
    return FakeAnswer{.body = R"({"diffs":[]})"};
  });
  f.fake.route("GET", std::string(kPr) + ".diff", [&](const FakeRequest& r) {
    // Records the accept header in place of the target: the whole diff has to be asked for as
    // plain text.
    asked.push_back(r.header("accept"));
    return FakeAnswer{.body = "whole diff", .content_type = "text/plain"};
  });
  PrTarget t = f.target();
  auto moved = bbdc_pr_file_diff(f.state, t, "new/x.txt");
  ASSERT_TRUE(moved) << forge_error_display(moved.error());
  EXPECT_TRUE(moved->truncated);
  EXPECT_TRUE(moved->text && moved->text->starts_with("diff --git a/old/x.txt b/new/x.txt\n"));
  auto absent = bbdc_pr_file_diff(f.state, t, "a b/c.txt");
  ASSERT_TRUE(absent);
  // An answer without a diff for the file leaves the text absent, which a caller can tell apart
  // from a diff that is empty.
  EXPECT_FALSE(absent->text);
  // Without a path the whole pull request is fetched as finished text, so no conversion from the
  // structured form takes place.
  auto whole = bbdc_pr_file_diff(f.state, t, std::nullopt);
  EXPECT_EQ(whole->text, "whole diff");
  EXPECT_FALSE(whole->truncated);
  // The source is added for the move alone, since the server needs the old name to pair the two
  // sides. Its slash is escaped as %2F inside the query, while the slashes of the path stay as
  // they are.
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kPr) + "/diff/new/x.txt?contextLines=3&srcPath=old%2Fx.txt",
                                             std::string(kPr) + "/diff/a%20b/c.txt?contextLines=3", "text/plain"}));
}

}  // namespace
}  // namespace q7::forge
