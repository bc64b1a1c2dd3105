// Bitbucket Data Center: the readers of pull requests, people, times, versions and conversations; paging by
// start index; the token check and server probe; the detail; comment versions and the summary comment; and
// the review submission with its auto-merge guard and the withdrawal of an approval that does not stand.
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/bitbucket_dc_internal.h"
#include "forge/text_internal.h"
#include "forge/signin_internal.h"
#include "support/fake_forge.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeRequest;

// Checks the Bitbucket Data Center client in two ways: its readers on plain JSON, and its requests
// against a fake host that answers from routes and logs what it receives. DcFixture joins the
// host, the client state and the command table, and signs in unless told not to. Tests patch the
// pull request from dc_pull and serve it, then compare results, error texts and the logged or
// captured requests. A later route for the same method and path takes over from an earlier one,
// which several tests rely on to change an answer midway.
constexpr const char* kApi = "/bitbucket/rest/api/latest";
constexpr const char* kPr = "/bitbucket/rest/api/latest/projects/PROJ/repos/app/pull-requests/7";
// Forty characters, the length of a full SHA-1 commit id, and different from the target branch
// commit, which is forty times b.
const std::string kHead = std::string(40, 'a');

struct DcFixture {
  explicit DcFixture(bool connect = true) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    if (!connect) return;
    // The header spells the user "Jane" while the user list has the slug "jane". The sign-in test
    // expects the slug as the login, so the difference in case is deliberate.
    fake.route("GET", std::string(kApi) + "/application-properties",
               FakeAnswer{.body = R"({"version":"8.19.1"})", .headers = {{"x-ausername", "Jane"}}});
    fake.route("GET", std::string(kApi) + "/users",
               FakeAnswer{.body = R"({"values":[{"name":"jane","slug":"jane","displayName":"Jane D"}],"isLastPage":true})"});
    auto added = connect_token_account({.config_dir = *app_config_dir(), .host = "bbdc.test", .server_path = "/bitbucket",
                                        .token = "dc_token_123", .state = &state, .kind = ForgeKind::kBitbucketDc});
    EXPECT_TRUE(added) << forge_error_display(added.error());
    if (added) account = *added;
    // Forgets the sign-in requests, so tests can count requests or expect an empty log without
    // allowing for them.
    fake.clear_log();
  }
  // Static because it runs while the members are still being initialised. The extra CA file lets
  // TLS accept the fake's certificate, and the connect entry leads bbdc.test to the fake while
  // URLs keep that host name.
  static http::ClientOptions options(const FakeForge& fake) {
    http::ClientOptions options;
    options.TEST_extra_ca_file = FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("bbdc.test")};
    return options;
  }
  // Resolving a key sends no request: the sign-in test calls this and still finds the log empty.
  // Counts of reads therefore start with the operation under test.
  PrTarget target() {
    auto resolved = resolve_pr_target(state, "bbdc.test/PROJ/app#7");
    EXPECT_TRUE(resolved) << forge_error_display(resolved.error());
    return *resolved;
  }
  // Runs the command body directly with an empty context. An unknown name comes back as an error
  // result, so a misspelt command shows up in the assertion.
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The order matters: state takes the fake's address and table takes state. Destruction runs in
  // reverse, so the host outlives the client that talks to it.
  FakeForge fake;
  ForgeState state{options(fake)};
  CommandTable table = forge_commands(state);
  ForgeAccount account;
};

// Returns a new object on every call, so a test may change it freely. The target project key is
// lower case on purpose, to show that keys are normalised to PROJ. Both repositories have id 1,
// which makes this a pull request within one repository until a test changes an id.
Json dc_pull() {
  return {{"id", 7},
          {"title", "Fix"},
          {"state", "OPEN"},
          {"author", {{"user", {{"slug", "bob"}, {"name", "Bob"}}}}},
          {"fromRef", {{"displayId", "feature"}, {"latestCommit", kHead},
                       {"repository", {{"id", 1}, {"slug", "app"}, {"project", {{"key", "PROJ"}}}}}}},
          {"toRef", {{"displayId", "main"}, {"latestCommit", std::string(40, 'b')},
                     {"repository", {{"id", 1}, {"slug", "app"}, {"project", {{"key", "proj"}}}}}}},
          {"updatedDate", 1700000000123LL}};
}

TEST(BbdcReaders, SummariesPeopleTimesAndVersions) {
  auto s = bbdc_parse_pr_summary(dc_pull(), "bbdc.test", "bd-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "bbdc.test/PROJ/app#7");
  // The date is in milliseconds: 1700000000123 is 1700000000 seconds plus 123 ms, and the fraction
  // must survive. The pull request has no createdDate, which reads as empty text and not as a
  // failure.
  EXPECT_EQ(s->updatedAt, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(s->createdAt, "");
  EXPECT_EQ(s->headSha, kHead);
  EXPECT_EQ(s->author.login, "bob");
  struct Case {
    Json patch;
    std::function<void(const std::optional<PrSummary>&)> check;
  };
  // An id must be a positive integer, so 12.0, -3 and "7" reject the whole pull request. Other odd
  // values degrade: an unknown state reads as open, and a floating-point date as empty. One
  // NEEDS_WORK outweighs an approval, while an approval stands beside an undecided reviewer. An
  // author without a user gives an empty login, but a user without a name gives "ghost".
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
    // The update replaces whole top-level keys and does not merge inside them, so a patched author
    // loses the original user completely.
    object.update(c.patch);
    c.check(bbdc_parse_pr_summary(object, "bbdc.test", "bd-1"));
  }
  // Zero is a real time, not a missing one. A time of -1 needs rounding down to the second before:
  // plain integer division would give second 0 and a remainder of -1, not 23:59:59.999.
  EXPECT_EQ(bbdc_time_text(Json{{"t", 0}}, "/t"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(bbdc_time_text(Json{{"t", -1}}, "/t"), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(bbdc_time_text(Json{{"t", "5"}}, "/t"), "");
  // Project keys become upper case and repository slugs lower case, so differently typed forms of
  // one repository give the same path. The tilde of a personal project is kept.
  EXPECT_EQ(bbdc_project_path("proj", "My-Repo"), "PROJ/my-repo");
  EXPECT_EQ(bbdc_project_path("~user1", "r"), "~USER1/r");
  // These parts would make a bad URL path: a tilde with no user, a space, the dot segments that a
  // URL parser resolves away, and a slug of 129 characters.
  for (auto [key, slug] : std::vector<std::pair<std::string, std::string>>{
           {"~", "r"}, {"a b", "r"}, {"K", "."}, {"K", ".."}, {"K", std::string(129, 'a')}}) {
    EXPECT_FALSE(bbdc_project_path(key, slug)) << key << " " << slug;
  }
  // Users match without regard to case, but an empty name matches nobody, not even an empty slug.
  // Otherwise an unknown viewer would own every comment whose author is missing.
  EXPECT_TRUE(bbdc_user_is(Json{{"slug", "User1"}}, "user1"));
  EXPECT_FALSE(bbdc_user_is(Json{{"slug", ""}}, ""));
  // A missing minor part and a leading plus are accepted. "+10.1" also shows that the major number
  // is compared as a number, since as text "10" sorts before "8".
  for (const char* ok : {"8.0", "9.4.1", "8", "+10.1"}) EXPECT_TRUE(bbdc_parse_version(std::string(ok))) << ok;
  EXPECT_EQ(bbdc_parse_version(std::string("7.21.3")).error().message,
            "Bitbucket Data Center 7.21.3 is not supported; q7 needs 8.0 or later");
  // A version that can't be read gets its own message, distinct from one that is read and found
  // too old. The last entry is an absent version, not an empty one.
  for (std::optional<std::string> unreadable : {std::optional<std::string>(""), std::optional<std::string>(".5"),
                                                std::optional<std::string>("beta-8.0"), std::optional<std::string>()}) {
    EXPECT_EQ(bbdc_parse_version(unreadable).error().message, "could not read the Bitbucket Data Center version");
  }
}

// Wraps a comment in the activity that carries it. With a null anchor the commentAnchor key is
// left out altogether, which is how a conversation not tied to a file arrives.
Json commented(Json comment, Json anchor = nullptr, const char* action = "ADDED") {
  Json a = {{"action", "COMMENTED"}, {"commentAction", action}, {"comment", std::move(comment)}};
  if (!anchor.is_null()) a["commentAnchor"] = std::move(anchor);
  return a;
}

TEST(BbdcReaders, ConversationsFromActivities) {
  Json root = {{"id", 10}, {"text", "root"}, {"author", {{"slug", "JANE"}}}, {"createdDate", 5}, {"updatedDate", 5},
               {"comments", {{{"id", 12}, {"comments", {{{"id", 11}}}}}}}};
  // The list mixes things to keep and to skip. The EDITED entry, the approval and the comment with
  // id 0 give no conversation, and the second copy of 10 must not replace the first. That leaves
  // 20, 10 and 40, which are expected back in the order 10, 20, 40.
  std::vector<Json> activities = {
      commented({{"id", 20}, {"state", "RESOLVED"}}, {{"path", "a.txt"}, {"line", 12}, {"lineType", "CONTEXT"}, {"fileType", "FROM"}}),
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
  EXPECT_EQ(threads[0].id, "10");
  // Reply 11 is nested inside reply 12, yet both land in one flat list under the root, ordered by
  // id: 10, 11, 12.
  ASSERT_EQ(threads[0].comments.size(), 3u);
  EXPECT_EQ(threads[0].comments[0].body, "root");
  EXPECT_EQ(threads[0].comments[1].id, "11");
  EXPECT_EQ(threads[0].comments[2].id, "12");
  EXPECT_EQ(threads[0].comments[0].author.login, "jane");
  // Editing is allowed because the author JANE is the viewer jane in another case. The two dates
  // are equal, so the comment does not count as edited.
  EXPECT_TRUE(threads[0].comments[0].canEdit);
  EXPECT_FALSE(threads[0].comments[0].editedAt);
  EXPECT_FALSE(threads[0].path);
  // A fileType of FROM means the old side of the diff, shown as left, and TO the new side, shown
  // as right.
  EXPECT_EQ(threads[1].side, "left");
  EXPECT_EQ(threads[1].line, 12u);
  EXPECT_TRUE(threads[1].resolved);
  // The activity's anchor wins over the one inside the comment, which says "x". An orphaned anchor
  // makes the conversation outdated, and threadResolved resolves it just as the RESOLVED state
  // does for 20.
  EXPECT_EQ(threads[2].path, "b.txt");
  EXPECT_EQ(threads[2].side, "right");
  EXPECT_TRUE(threads[2].outdated);
  EXPECT_TRUE(threads[2].resolved);
  // With no known viewer nothing is editable, although the comments are otherwise read as before.
  EXPECT_FALSE(bbdc_parse_threads(activities, "")[0].comments[0].canEdit);

  // Builds 60 replies, each nested in the one before, by moving the pointer into the child just
  // added. The reader has a depth limit: the root and ids 100 to 150 are kept, and the remaining
  // nine are dropped without an error.
  Json chain = {{"id", 1}};
  Json* at = &chain;
  for (int i = 0; i < 60; ++i) {
    (*at)["comments"] = Json::array({{{"id", 100 + i}}});
    at = &(*at)["comments"][0];
  }
  EXPECT_EQ(bbdc_parse_threads({commented(chain)}, "me")[0].comments.size(), 52u) << "the root and 51 replies";
}

TEST(BbdcRequests, PagingByStartIndex) {
  DcFixture f(false);
  std::vector<std::string> starts;
  // Records the start index of each request. It takes everything after "start=", six characters,
  // so it relies on start being the last parameter. The first request has none and is recorded as
  // empty text.
  f.fake.route("GET", "/list", [&](const FakeRequest& r) {
    size_t at = r.target.find("start=");
    std::string start = at == std::string::npos ? "" : r.target.substr(at + 6);
    starts.push_back(start);
    if (start == "") return FakeAnswer{.body = R"({"values":[1,2],"isLastPage":false,"nextPageStart":100})"};
    if (start == "100") return FakeAnswer{.body = R"({"values":[3],"isLastPage":false,"nextPageStart":200})"};
    return FakeAnswer{.body = R"({"values":[4],"isLastPage":true})"};
  });
  ForgeAuth none;
  none.origin = "https://bbdc.test:443";
  // The limit of 20 pages isn't reached. The answers lead from no start to 100 and then 200, where
  // isLastPage ends the walk, so the result is complete and not truncated.
  auto all = bbdc_get_all_pages(f.state, none, "https://bbdc.test/list?limit=100", 20);
  ASSERT_TRUE(all) << forge_error_display(all.error());
  EXPECT_EQ(all->items, (std::vector<Json>{1, 2, 3, 4}));
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(starts, (std::vector<std::string>{"", "100", "200"}));
  starts.clear();
  // Two pages are read and the second still announces more, so the result is marked as truncated.
  // The third page is never asked for.
  auto two = bbdc_get_all_pages(f.state, none, "https://bbdc.test/list?limit=100", 2);
  EXPECT_TRUE(two->truncated);
  EXPECT_EQ(starts.size(), 2u);
  starts.clear();
  // A limit of zero sends nothing but still reports truncation, since it can't be known that there
  // was nothing to read.
  auto zero = bbdc_get_all_pages(f.state, none, "https://bbdc.test/list?limit=100", 0);
  EXPECT_TRUE(zero->truncated);
  EXPECT_TRUE(zero->items.empty());
  EXPECT_TRUE(starts.empty());
  // An answer that says more follows but gives no next index ends the walk. There is nowhere to
  // continue from, and the result does not count as truncated.
  f.fake.route("GET", "/short", FakeAnswer{.body = R"({"values":[1],"isLastPage":false})"});
  auto stop = bbdc_get_all_pages(f.state, none, "https://bbdc.test/short?limit=1", 5);
  EXPECT_FALSE(stop->truncated);
  EXPECT_EQ(stop->items.size(), 1u);
}

TEST(BbdcSignIn, ProbeTokenCheckAndTheServerPath) {
  struct ProbeCase {
    FakeAnswer answer;
    std::string outcome;
  };
  // The expected outcome is either the answer as JSON text or the error as its kind, a colon and
  // its message. A status of 200 isn't enough to pass: an HTML page is reported as not being such
  // a server.
  const ProbeCase probes[] = {
      {FakeAnswer{.body = R"({"version":"7.21.3"})"}, "bad:Bitbucket Data Center 7.21.3 is not supported; q7 needs 8.0 or later"},
      {FakeAnswer{.body = R"({"version":"8.0"})"},
       R"({"apiBase":"https://bbdc.test/bitbucket/rest/api/latest","version":"8.0","deviceFlow":false})"},
      {FakeAnswer{.body = "<html></html>", .content_type = "text/html"},
       "notfound:https://bbdc.test/bitbucket does not look like a Bitbucket Data Center server (HTTP 200)"},
  };
  for (const auto& c : probes) {
    DcFixture f(false);
    f.fake.route("GET", std::string(kApi) + "/application-properties", c.answer);
    auto probe = f.call("pr_server_probe", {{"kind", "bitbucket-dc"}, {"baseUrl", "https://bbdc.test/bitbucket"}});
    EXPECT_EQ(probe ? answer_to_text(*probe) : probe.error(), c.outcome);
    // The probe asks a server that has not been accepted yet, so it must carry no credentials.
    EXPECT_EQ(f.fake.requests().at(0).header_count("authorization"), 0u);
  }

  DcFixture f;
  EXPECT_EQ(f.account.login, "jane");
  EXPECT_EQ(f.account.name, "Jane D");
  EXPECT_EQ(f.account.basePath, "/bitbucket");
  EXPECT_TRUE(f.account.features.empty());
  PrTarget t = f.target();
  // The address is on the right host but outside the /bitbucket path that the account is bound to.
  // The token must be held back before anything is sent, which the empty log confirms.
  auto outside = forge_get_json(*f.state.http, "https://bbdc.test/other/rest/api/latest/users", t.auth);
  ASSERT_FALSE(outside);
  EXPECT_EQ(forge_error_display(outside.error()), "bad:refused to send credentials for " + f.account.id + " outside its organization");
  EXPECT_TRUE(f.fake.requests().empty());

  // A token whose user the search lists completely but never names acts as a service user.
  DcFixture g(false);
  // This answer has no user name header, unlike the fixture's, so the name has to come from the
  // whoami page. That page is plain text, and the spaces and line end around the name are trimmed.
  g.fake.route("GET", std::string(kApi) + "/application-properties", FakeAnswer{.body = R"({"version":"9.0"})"});
  g.fake.route("GET", "/bitbucket/plugins/servlet/applinks/whoami", FakeAnswer{.body = " svc-bot \n", .content_type = "text/plain"});
  g.fake.route("GET", std::string(kApi) + "/users", FakeAnswer{.body = R"({"values":[],"isLastPage":true})"});
  auto service = connect_token_account({.config_dir = *app_config_dir(), .host = "bbdc.test", .server_path = "/bitbucket",
                                        .token = "dc_token_456", .state = &g.state, .kind = ForgeKind::kBitbucketDc});
  ASSERT_TRUE(service) << forge_error_display(service.error());
  EXPECT_EQ(service->login, "svc-bot");
  EXPECT_EQ(service->features, std::vector<std::string>{"service-account"});
}

TEST(BbdcDetail, MergeBaseReviewersAndTheAuthor) {
  DcFixture f;
  Json pull = dc_pull();
  // The author is the signed-in user in another case. That makes the viewer the author, who may
  // update the pull request but not approve it.
  pull["author"] = {{"user", {{"slug", "Jane"}}}};
  pull["reviewers"] = {{{"user", {{"slug", "bob"}}}, {"status", "NEEDS_WORK"}}, {{"status", "APPROVED"}}};
  // The source repository keeps id 1, so the differing ids make this a pull request across
  // repositories, even though both have the same project and slug.
  pull["toRef"]["repository"]["id"] = 2;
  f.fake.route("GET", kPr, FakeAnswer{.body = pull.dump()});
  // An answer without a merge base falls back to the latest commit of the target branch, forty
  // times b. The 404 at the end of the test must lead to the same fallback and not fail the whole
  // detail.
  f.fake.route("GET", std::string(kPr) + "/merge-base", FakeAnswer{.body = "{}"});
  auto d = load_bbdc_detail(f.state, f.target());
  ASSERT_TRUE(d) << forge_error_display(d.error());
  EXPECT_EQ(d->baseSha, std::string(40, 'b'));
  EXPECT_EQ(d->headSha, kHead);
  EXPECT_EQ(d->headRepo, "PROJ/app");
  EXPECT_TRUE(d->crossRepo);
  EXPECT_TRUE(d->viewer.isAuthor);
  EXPECT_FALSE(d->viewer.canApprove);
  EXPECT_TRUE(d->viewer.canUpdate);
  ASSERT_EQ(d->reviewers.size(), 2u);
  EXPECT_EQ(d->reviewers[0].state, "changesRequested");
  // A reviewer entry without a user is kept with an empty login, so the vote still shows in the
  // list.
  EXPECT_EQ(d->reviewers[1].user.login, "");
  f.fake.route("GET", std::string(kPr) + "/merge-base", FakeAnswer{.status = 404});
  EXPECT_EQ(load_bbdc_detail(f.state, f.target())->baseSha, std::string(40, 'b'));
}

TEST(BbdcComments, VersionsAndTheSummaryComment) {
  DcFixture f;
  PrTarget t = f.target();
  std::vector<Json> puts;
  // An edit has to send back the version it read. Here version 3 is fetched first, and the PUT
  // carries the new text together with 3.
  f.fake.route("GET", std::string(kPr) + "/comments/5", FakeAnswer{.body = R"({"id":5,"version":3,"text":"old\r\n"})"});
  f.fake.route("PUT", std::string(kPr) + "/comments/5", [&](const FakeRequest& r) {
    puts.push_back(parse_json(r.body).value());
    return FakeAnswer{.body = "{}"};
  });
  ASSERT_TRUE(bbdc_edit_comment(f.state, t, "5", "new"));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0], (Json{{"text", "new"}, {"version", 3}}));
  // The whole id must be a number. "5x" is refused and not read as 5, which would edit another
  // comment.
  EXPECT_EQ(bbdc_edit_comment(f.state, t, "5x", "new").error(), ForgeError::bad("invalid id"));
  f.fake.route("GET", std::string(kPr) + "/comments/6", FakeAnswer{.body = R"({"id":6})"});
  // A comment without a version is an error, since an edit could not say which state of the
  // comment it replaces.
  EXPECT_EQ(bbdc_comment_version(f.state, t, 6).error(), ForgeError::network("unexpected comment shape"));

  f.fake.clear_log();
  // The attempt already refers to comment 5, so a retry looks at that comment and does not post
  // another. The stored "old\r\n" and the wanted "  old " are equal once trimmed, so one GET is
  // enough.
  SummaryAttempt same{.refId = "c:5"};
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, "  old ", same));
  EXPECT_EQ(f.fake.requests().size(), 1u) << "the same text needs no edit";

  // An uncertain attempt whose comment was made 90 s before the first attempt is found by its author and text.
  const uint64_t first = 1700000100000;
  Json mine = {{"id", 9}, {"text", "Summary"}, {"author", {{"slug", "jane"}}}, {"createdDate", first - 90000}};
  // Has the same text and a date in range but another author, and comes first in the list. Picking
  // it would tie the attempt to someone else's comment.
  Json other = {{"id", 8}, {"text", "Summary"}, {"author", {{"slug", "bob"}}}, {"createdDate", first}};
  f.fake.route("GET", std::string(kPr) + "/activities",
               FakeAnswer{.body = Json{{"values", {commented(other), commented(mine)}}, {"isLastPage", true}}.dump()});
  f.fake.route("GET", std::string(kPr) + "/comments/9", FakeAnswer{.body = R"({"id":9,"version":1,"text":"Summary"})"});
  // The search reaches back further than the first attempt, so a comment stamped 90 s earlier, as
  // by a server clock running behind, still counts. Finding comment 9 sets the reference to it and
  // avoids a duplicate.
  SummaryAttempt lost{.notBefore = summary_not_before(first), .attemptedBodies = {"Summary"}, .uncertain = true};
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, "Summary", lost));
  EXPECT_EQ(lost.refId, "c:9");
  std::vector<Json> posts;
  f.fake.route("POST", std::string(kPr) + "/comments", [&](const FakeRequest& r) {
    posts.push_back(parse_json(r.body).value());
    return FakeAnswer{.status = 201, .body = R"({"id":77})"};
  });
  // A summary of white space succeeds without posting and leaves the attempt usable for the next
  // call. Trimming serves to compare and to detect blanks: "Hello\r\n" is posted exactly as given,
  // and the new id 77 becomes the reference.
  SummaryAttempt blank;
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, " \n ", blank));
  EXPECT_TRUE(posts.empty());
  ASSERT_TRUE(bbdc_post_review_summary(f.state, t, "Hello\r\n", blank));
  EXPECT_EQ(blank.refId, "c:77");
  EXPECT_EQ(posts.at(0), (Json{{"text", "Hello\r\n"}}));
}

// Plays a host whose pull request can change while an approval is under way. The first read gives
// the plain pull request, and later reads give `fresh`, which a test edits beforehand to decide
// what the check after the approval will see.
struct ApproveHost {
  DcFixture f;
  std::vector<std::string> statuses;
  Json fresh = dc_pull();
  int reads = 0;

  // The handlers capture this object's address, so it must stay where it was built and not be
  // copied or moved. The 404 for auto-merge stands for none being pending, and each status sent
  // for jane is recorded in order.
  ApproveHost() {
    f.fake.route("GET", kPr, [this](const FakeRequest&) {
      ++reads;
      return FakeAnswer{.body = (reads == 1 ? dc_pull() : fresh).dump()};
    });
    f.fake.route("GET", std::string(kPr) + "/auto-merge", FakeAnswer{.status = 404});
    f.fake.route("PUT", std::string(kPr) + "/participants/jane", [this](const FakeRequest& r) {
      statuses.push_back(json_str(parse_json(r.body).value(), "/status"));
      return FakeAnswer{.body = "{}"};
    });
  }
  // Sets which commit the host says jane's approval is on, as seen from the second read onwards.
  void reviewed(const std::string& commit) {
    fresh["participants"] = {{{"user", {{"slug", "jane"}}}, {"status", "APPROVED"}, {"lastReviewedCommit", commit}}};
  }
};

TEST(BbdcReview, ApprovalGuardsAndWithdrawal) {
  {
    // The approval is recorded on the commit that was reviewed, so it stands and no second status
    // follows.
    ApproveHost h;
    h.reviewed(kHead);
    SummaryAttempt attempt;
    ASSERT_TRUE(bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt));
    EXPECT_EQ(h.statuses, std::vector<std::string>{"APPROVED"});
  }
  {
    ApproveHost h;
    // Replaces the 404 with a pending auto-merge, where an approval could set off the merge. The
    // refusal must come before any write, including the summary "Nice", so every logged request
    // has to be a GET.
    h.f.fake.route("GET", std::string(kPr) + "/auto-merge", FakeAnswer{.body = R"({"autoMergeEnabled":true})"});
    SummaryAttempt attempt;
    auto refused = bbdc_submit_review(h.f.state, h.f.target(), kHead, "Nice", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(forge_error_display(refused.error()),
              "bad:Auto-merge is pending on this pull request — approve on the code host");
    for (const auto& sent : h.f.targets()) EXPECT_TRUE(sent.starts_with("GET ")) << sent;
  }
  {
    ApproveHost h;
    // The approval went to commit c and not to the reviewed head, so it covers changes that were
    // not seen. It is sent and then taken back, which gives the two statuses in this order.
    h.reviewed(std::string(40, 'c'));
    SummaryAttempt attempt;
    auto withdrawn = bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(forge_error_display(withdrawn.error()),
              "stale:new commits arrived while approving; your approval was withdrawn — review the new changes");
    EXPECT_EQ(h.statuses, (std::vector<std::string>{"APPROVED", "UNAPPROVED"}));
  }
  {
    ApproveHost h;
    // The second read has neither a head commit nor a participant entry, so nothing shows where
    // the approval landed. It is withdrawn as in the case before, but the message differs because
    // new commits are not proven.
    h.fresh["fromRef"].erase("latestCommit");
    SummaryAttempt attempt;
    auto unconfirmed = bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(unconfirmed.error().message,
              "q7 could not confirm which commit your approval is on, so it was withdrawn; approve again");
  }
  {
    ApproveHost h;
    // The connection drops during the approval, so the host may or may not have recorded it. The
    // attempt keeps the status and commit needed to undo it later.
    h.f.fake.route("PUT", std::string(kPr) + "/participants/jane", FakeAnswer{.drop = true});
    SummaryAttempt attempt;
    auto lost = bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kApprove, attempt);
    EXPECT_EQ(lost.error().kind, ForgeErrorKind::kNetwork);
    EXPECT_EQ(attempt.compensate, "UNAPPROVED:" + kHead);
  }
  {
    ApproveHost h;
    // Sets up both conditions that stop or undo an approval above. A request for changes can't let
    // a merge through, so it is sent once and left in place.
    h.f.fake.route("GET", std::string(kPr) + "/auto-merge", FakeAnswer{.body = R"({"autoMergeEnabled":true})"});
    h.reviewed(std::string(40, 'c'));
    SummaryAttempt attempt;
    ASSERT_TRUE(bbdc_submit_review(h.f.state, h.f.target(), kHead, "", ReviewVerdict::kRequestChanges, attempt));
    EXPECT_EQ(h.statuses, std::vector<std::string>{"NEEDS_WORK"}) << "never guarded, never withdrawn";
    SummaryAttempt stale;
    // The reviewed commit "other" isn't the head of the pull request, so the approval is refused
    // as stale.
    EXPECT_EQ(bbdc_submit_review(h.f.state, h.f.target(), "other", "", ReviewVerdict::kApprove, stale).error(),
              ForgeError::stale("the pull request has new commits; reload and review again"));
  }
}

// The refusal depends on the kind of host alone, so it comes before any request is made.
TEST(BbdcReview, ThroughTheCommandsResolveIsRefused) {
  ApproveHost h;
  auto resolve = h.f.call("pr_thread_resolve", {{"key", "bbdc.test/PROJ/app#7"}, {"threadId", "10"}, {"resolved", true}});
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error(), "bad:resolving conversations on Bitbucket Data Center isn't available from q7 yet");
  EXPECT_TRUE(h.f.fake.requests().empty());
}

TEST(BbdcList, PagesByStartAndTheAuthorsName) {
  DcFixture f;
  // The author filter needs the user's name, which can differ from the login: the login is jane,
  // but the name to filter by is jane.d. It therefore has to be looked up.
  f.fake.route("GET", std::string(kApi) + "/users/jane", FakeAnswer{.body = R"({"name":"jane.d"})"});
  f.fake.route("GET", std::string(kApi) + "/projects/PROJ/repos/app/pull-requests",
               FakeAnswer{.body = Json{{"values", {dc_pull()}}, {"isLastPage", false}}.dump()});
  auto list = [&](Json extra) {
    Json args = {{"host", "bbdc.test"}, {"project", "PROJ/app"}, {"listState", "merged"}};
    args.update(extra);
    auto page = f.call("pr_list", args);
    // A failure becomes a JSON string holding the error text, so a check for an object tells the
    // two apart.
    return page ? parse_json(answer_to_text(*page)).value() : Json(page.error());
  };
  // The cursor is a page number counted from 1. Page 3 at 25 a page starts at (3 - 1) * 25 = 50,
  // and the next cursor is 4. The query is trimmed before it is encoded, so the spaces around "fix
  // it" are gone.
  Json third = list({{"cursor", "3"}, {"query", " fix it "}, {"author", {{"kind", "me"}}}});
  EXPECT_EQ(third["next"], "4");
  EXPECT_EQ(third["items"].size(), 1u);
  EXPECT_EQ(f.targets().back(), std::string("GET ") + kApi +
                                    "/projects/PROJ/repos/app/pull-requests?state=MERGED&order=NEWEST&filterText=fix%20it"
                                    "&role.1=AUTHOR&username.1=jane.d&limit=25&start=50");
  // The host still says that more follows, but page 20 offers no next cursor. Listing ends there,
  // after at most 500 pull requests.
  Json twentieth = list({{"cursor", "20"}});
  EXPECT_TRUE(twentieth.is_object()) << twentieth;
  EXPECT_FALSE(twentieth.contains("next") && !twentieth["next"].is_null());
}

TEST(BbdcInbox, ReviewerThenAuthorDashboards) {
  DcFixture f;
  auto pull = [](uint64_t id, Json extra) {
    Json p = dc_pull();
    p["id"] = id;
    p.update(extra);
    return p;
  };
  // Number 1 is already approved by jane, written in another case, and needs nothing more. Number
  // 3 appears in both lists and has no reviewer entry, yet it counts as waiting for review because
  // the reviewer list returned it.
  Json reviewing = Json::array({pull(1, {{"reviewers", {{{"user", {{"slug", "JANE"}}}, {"status", "APPROVED"}}}}}),
                                pull(2, {{"reviewers", {{{"user", {{"slug", "jane"}}}, {"status", "UNAPPROVED"}}}}}),
                                pull(3, Json::object())});
  Json writing = Json::array({pull(3, Json::object()), pull(4, {{"draft", true}}),
                              pull(5, {{"reviewers", {{{"status", "NEEDS_WORK"}}}}})});
  f.fake.route("GET", std::string(kApi) + "/dashboard/pull-requests", [&](const FakeRequest& r) {
    bool reviewer = r.target.find("role=REVIEWER") != std::string::npos;
    // The reviewer list claims to have more pages and the author list does not. Truncation must
    // therefore show on needsReview and not on drafts.
    return FakeAnswer{.body = Json{{"values", reviewer ? reviewing : writing}, {"isLastPage", !reviewer},
                                   {"nextPageStart", 50}}.dump()};
  });
  // The wanted project is written in the opposite case and must still match PROJ/app.
  auto sections = bbdc_load_inbox(f.state, f.target(), std::vector<std::string>{"proj/APP"});
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  auto section = [&](const char* id) { return *std::ranges::find(*sections, id, &InboxSection::id); };
  EXPECT_EQ(section("needsReview").total, 2u) << "#1 is already approved; #3 is placed once, by the reviewer pass";
  EXPECT_TRUE(section("needsReview").truncated);
  EXPECT_EQ(section("drafts").total, 1u);
  EXPECT_FALSE(section("drafts").truncated);
  EXPECT_EQ(section("returned").total, 1u);
  EXPECT_EQ(f.fake.requests().size(), 2u);
}

TEST(BbdcDiffs, StructuredAnswersAsDiffText) {
  auto hunk = [](Json segments, Json extra = Json::object()) {
    Json h = {{"sourceLine", 0}, {"sourceSpan", 0}, {"destinationLine", 1}, {"destinationSpan", 2}, {"segments", segments}};
    h.update(extra);
    return h;
  };
  Json added = {{"destination", {{"toString", "new/a.txt"}}},
                {"hunks", {hunk({{{"type", "ADDED"}, {"lines", {{{"line", "one"}}, {{"line", "two"}}}}}})}}};
  struct Case {
    Json diffs;
    std::string text;
  };
  // A missing source means a new file and a missing destination a deleted one, while an entry with
  // neither prints nothing. A binary file prints no hunks even when some are given. In the last
  // case absent positions count as 0, the type 7 falls back to a context line, and a line that
  // isn't text prints as empty.
  const Case cases[] = {
      {Json::array({added}),
       "diff --git a/new/a.txt b/new/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new/a.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"},
      {Json::array({Json::object(), {{"source", {{"toString", "gone.txt"}}}, {"hunks", Json::array()}}}),
       "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n"},
      {Json::array({{{"source", {{"toString", "old.txt"}}}, {"destination", {{"toString", "new.txt"}}}}}),
       "diff --git a/old.txt b/new.txt\nrename from old.txt\nrename to new.txt\n"},
      {Json::array({{{"source", {{"toString", "x.bin"}}}, {"destination", {{"toString", "x.bin"}}}, {"binary", true},
                     {"hunks", {hunk(Json::array())}}}}),
       "diff --git a/x.bin b/x.bin\nBinary files a/x.bin and b/x.bin differ\n"},
      {Json::array({{{"source", {{"toString", "c.txt"}}}, {"destination", {{"toString", "c.txt"}}},
                     {"hunks", {{{"sourceLine", 3}, {"segments", {{{"type", 7}, {"lines", {{{"line", 5}}, Json::object()}}},
                                                                  {{"type", "REMOVED"}, {"lines", {{{"line", "r"}}}}}}}}}}}}),
       "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -3,0 +0,0 @@\n \n \n-r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bbdc_diff_to_text(Json{{"diffs", c.diffs}}), c.text) << c.diffs;
  EXPECT_EQ(bbdc_diff_to_text(Json::object()), "");
  // A cut can be marked deep inside a segment and still has to count for the whole diff. It must
  // be the boolean true: the text "true" is ignored.
  Json deep = {{"diffs", {{{"hunks", {hunk({{{"truncated", true}}})}}}}}};
  EXPECT_TRUE(bbdc_diff_truncated(deep));
  deep["diffs"][0]["hunks"][0]["segments"][0]["truncated"] = "true";
  EXPECT_FALSE(bbdc_diff_truncated(deep));

  DcFixture f;
  std::vector<std::string> asked;
  // The list of changes tells where a file came from. The second entry also has a srcPath, but it
  // is a MODIFY, so that path must not reach the diff request.
  f.fake.route("GET", std::string(kPr) + "/changes",
               FakeAnswer{.body = R"({"values":[{"path":{"toString":"new/x.txt"},"srcPath":{"toString":"old/x.txt"},"type":"MOVE"},
                                                {"path":{"toString":"a b/c.txt"},"type":"MODIFY","srcPath":{"toString":"z"}}]})"});
  f.fake.route("GET", std::string(kPr) + "/diff/new/x.txt", [&](const FakeRequest& r) {
    asked.push_back(r.target);
    Json moved = {{"source", {{"toString", "old/x.txt"}}}, {"destination", {{"toString", "new/x.txt"}}},
                  {"hunks", {hunk({{{"type", "ADDED"}, {"lines", {{{"line", "n"}}}}, {"truncated", true}}})}}};
    return FakeAnswer{.body = Json{{"diffs", {moved}}}.dump()};
  });
  f.fake.route("GET", std::string(kPr) + "/diff/a%20b/c.txt", [&](const FakeRequest& r) {
    asked.push_back(r.target);
    return FakeAnswer{.body = R"({"diffs":[]})"};
  });
  f.fake.route("GET", std::string(kPr) + ".diff", [&](const FakeRequest& r) {
    asked.push_back(r.header("accept"));
    return FakeAnswer{.body = "whole diff", .content_type = "text/plain"};
  });
  PrTarget t = f.target();
  auto moved = bbdc_pr_file_diff(f.state, t, "new/x.txt");
  ASSERT_TRUE(moved) << forge_error_display(moved.error());
  EXPECT_TRUE(moved->truncated);
  EXPECT_TRUE(moved->text && moved->text->starts_with("diff --git a/old/x.txt b/new/x.txt\n"));
  // An empty list of diffs is a success with no text, which callers can tell apart from a failure
  // and from an empty diff.
  auto absent = bbdc_pr_file_diff(f.state, t, "a b/c.txt");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->text);
  // Without a path the diff of the whole pull request is fetched as ready-made text from the .diff
  // address, and returned unchanged.
  auto whole = bbdc_pr_file_diff(f.state, t, std::nullopt);
  EXPECT_EQ(whole->text, "whole diff");
  EXPECT_FALSE(whole->truncated);
  // Slashes stay separators in the path but are encoded in srcPath, where the old name is a single
  // query value. The last entry is the Accept header of the whole diff request.
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kPr) + "/diff/new/x.txt?contextLines=3&srcPath=old%2Fx.txt",
                                             std::string(kPr) + "/diff/a%20b/c.txt?contextLines=3", "text/plain"}));
}

}  // namespace
}  // namespace q7::forge
