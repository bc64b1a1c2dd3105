// Bitbucket Cloud: the readers of people, pull requests, statuses, commits, comment threads and activity; the
// adapter requests and tables; and the detail, files and diffs, comments, review submission and inbox roads
// against the fake host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_fixture.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "forge/pulls/people_internal.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeRequest;

// People are matched by uuid, not by name: a user object with "{u-1}" reads as "me" whatever
// nickname it carries.
const BitbucketUser kViewer{.uuid = "{u-1}", .login = "me"};

// An open pull request inside one repository, by somebody other than the viewer. Both commit
// hashes have 12 characters, so code that needs a full id has to read the commit first. Tests
// patch this object at its top level.
Json pull_object() {
  return {{"id", 7},
          {"title", "Fix"},
          {"links", {{"html", {{"href", "https://bitbucket.org/acme/web/pull-requests/7"}}}}},
          {"author", {{"uuid", "{u-2}"}, {"nickname", "ann"}}},
          {"state", "OPEN"},
          {"source",
           {{"branch", {{"name", "feature"}}},
            {"commit", {{"hash", "abcdef123456"}}},
            {"repository", {{"full_name", "acme/web"}}}}},
          {"destination",
           {{"branch", {{"name", "main"}}},
            {"commit", {{"hash", "0123456789ab"}}},
            {"repository", {{"full_name", "acme/web"}}}}}};
}

TEST(BitbucketReaders, PeopleAndPullRequests) {
  Json user = {{"uuid", "{u-1}"}, {"nickname", "nick"}, {"links", {{"avatar", {{"href", "https://a/x.png"}}}}}};
  // The uuid matches the viewer, so the login is "me" and not the nickname; without a viewer the
  // same object gives "nick".
  EXPECT_EQ(bitbucket_parse_person(user, &kViewer), (Person{"me", "https://a/x.png"}));
  EXPECT_EQ(bitbucket_parse_person(user, nullptr).login, "nick");
  BitbucketUser no_uuid{.uuid = "", .login = "me"};
  EXPECT_EQ(bitbucket_parse_person(Json{{"nickname", "n"}}, &no_uuid).login, "n") << "an empty uuid never matches";
  // The name comes from the nickname, then the display name, then "ghost". A nickname that is
  // present but empty still counts as found, so the display name is not used and the login stays
  // empty.
  EXPECT_EQ(bitbucket_parse_person(Json{{"display_name", "D"}}, nullptr).login, "D");
  EXPECT_EQ(bitbucket_parse_person(Json::object(), nullptr).login, "ghost");
  EXPECT_EQ(bitbucket_parse_person(nullptr, nullptr).login, "ghost");
  EXPECT_EQ(bitbucket_parse_person(Json{{"nickname", ""}, {"display_name", "D"}}, nullptr).login, "");
  for (const char* dropped : {"http://a/x.png", "https:/", "javascript:alert(1)"}) {
    Json u = {{"nickname", "n"}, {"links", {{"avatar", {{"href", dropped}}}}}};
    EXPECT_FALSE(bitbucket_parse_person(u, nullptr).avatarUrl) << dropped;
  }

  auto s = bitbucket_parse_pr_summary(pull_object(), "bitbucket.org", "bb-1", &kViewer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "bitbucket.org/acme/web#7");
  EXPECT_EQ(s->author.login, "ann");
  EXPECT_EQ(s->headRef, "feature");
  EXPECT_EQ(s->baseRef, "main");
  // The object holds just the 12-character hash, which is not passed off as a full head id.
  // Loading the detail fills this field in.
  EXPECT_FALSE(s->headSha);
  // A patch replaces whole top-level values, so the `destination` case also takes away the branch
  // and the commit. The check gets the optional itself, since some patches must yield no summary
  // at all.
  struct Case {
    Json patch;
    std::function<void(const std::optional<PrSummary>&)> check;
  };
  // The id must be a non-negative integer: 1.5, -1 and "7" give no summary. States are matched by
  // exact case, so "merged" in small letters falls through to open. One request for changes
  // outweighs an approval, and reviewers without a verdict mean that a review is still required.
  // An empty reviewer list leaves the decision unset.
  const Case cases[] = {
      {{{"id", 1.5}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"id", -1}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"id", "7"}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"destination", {{"repository", nullptr}}}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"state", "SUPERSEDED"}}, [](auto& r) { EXPECT_EQ(r->state, "closed"); }},
      {{{"state", "MERGED"}}, [](auto& r) { EXPECT_EQ(r->state, "merged"); }},
      {{{"state", "merged"}}, [](auto& r) { EXPECT_EQ(r->state, "open"); }},
      {{{"author", nullptr}}, [](auto& r) { EXPECT_EQ(r->author.login, "ghost"); }},
      {{{"comment_count", "3"}}, [](auto& r) { EXPECT_EQ(r->comments, 0u); }},
      {{{"participants", {{{"approved", true}}, {{"state", "changes_requested"}}}}},
       [](auto& r) { EXPECT_EQ(r->reviewDecision, "changesRequested"); }},
      {{{"participants", {{{"approved", true}}}}}, [](auto& r) { EXPECT_EQ(r->reviewDecision, "approved"); }},
      {{{"reviewers", {{{"nickname", "bob"}}}}}, [](auto& r) { EXPECT_EQ(r->reviewDecision, "reviewRequired"); }},
      {{{"reviewers", Json::array()}}, [](auto& r) { EXPECT_FALSE(r->reviewDecision); }},
  };
  for (const auto& c : cases) {
    Json object = pull_object();
    object.update(c.patch);
    c.check(bitbucket_parse_pr_summary(object, "bitbucket.org", "bb-1", nullptr));
  }
  // A missing author differs from a null one: the missing key gives an empty person, while the
  // null in the table above gives "ghost".
  Json without_author = pull_object();
  without_author.erase("author");
  EXPECT_EQ(bitbucket_parse_pr_summary(without_author, "h", "a", nullptr)->author, Person{});
}

TEST(BitbucketReaders, StatusesAndCommits) {
  // Two entries share the key "b". The later `updated_on` wins, so the success of 10:01:30
  // replaces the failure of 10:00:00 and the failure no longer affects the rollup.
  std::vector<Json> statuses = {
      {{"key", "b"}, {"state", "FAILED"}, {"updated_on", "2024-01-01T10:00:00+00:00"}},
      {{"key", "a"}, {"name", ""}, {"state", "STOPPED"}},
      {{"key", "b"},
       {"state", "SUCCESSFUL"},
       {"name", "build"},
       {"created_on", "2024-01-01T10:00:00+00:00"},
       {"updated_on", "2024-01-01T10:01:30.9+00:00"},
       {"url", "https://ci.example.com/1"}},
  };
  PrChecks checks = bitbucket_parse_statuses("bitbucket.org", "h", statuses);
  // Three statuses become two checks, and "a" comes first although it was second in the input.
  ASSERT_EQ(checks.checks.size(), 2u);
  EXPECT_EQ(checks.checks[0].id, "status:a");
  // The empty name gives way to the key.
  EXPECT_EQ(checks.checks[0].name, "a");
  EXPECT_EQ(checks.checks[0].state, "cancelled");
  EXPECT_EQ(checks.checks[1].name, "build");
  // From 10:00:00 to 10:01:30.9 is 90.9 seconds; the fraction is cut, not rounded up to 91.
  EXPECT_EQ(checks.checks[1].durationSec, 90u);
  EXPECT_EQ(checks.checks[1].external, "ci.example.com");
  // The cancelled check "a" does not keep the rollup from being a success.
  EXPECT_EQ(checks.rollup, "success");
  EXPECT_FALSE(checks.truncated);
  // Both "b" entries now carry 10:00:00. Replacement needs a strictly later time, so the failed
  // one, which came first, is kept.
  statuses[2]["updated_on"] = statuses[0]["updated_on"];
  EXPECT_EQ(bitbucket_parse_statuses("bitbucket.org", "h", statuses).rollup, "failure")
      << "equal times: the first b stays";
  // A running status also has an `updated_on`, but that is just its last report. Reading it as the
  // end would show a duration of five minutes for a build that has not finished.
  Json running = {{"key", "r"},
                  {"state", "INPROGRESS"},
                  {"created_on", "2024-01-01T10:00:00Z"},
                  {"updated_on", "2024-01-01T10:05:00Z"}};
  // "CANCELLED" is not among the known states ("STOPPED" is the one that means cancelled), so it
  // becomes neutral and leaves the rollup pending.
  PrChecks pending = bitbucket_parse_statuses("bitbucket.org", "h", {running, {{"key", "z"}, {"state", "CANCELLED"}}});
  EXPECT_EQ(pending.rollup, "pending");
  EXPECT_FALSE(pending.checks[0].completedAt);
  EXPECT_FALSE(pending.checks[0].durationSec);
  EXPECT_EQ(pending.checks[1].state, "neutral");
  // The limit counts the statuses as received: all hundred share one key and would merge into a
  // single check, yet the result is marked truncated. Ninety-nine are not.
  EXPECT_TRUE(bitbucket_parse_statuses("h", "x", std::vector<Json>(100, Json{{"key", "k"}})).truncated);
  EXPECT_FALSE(bitbucket_parse_statuses("h", "x", std::vector<Json>(99, Json{{"key", "k"}})).truncated);
  EXPECT_EQ(bitbucket_parse_statuses("h", "x", {}).rollup, "none");

  // The message is split at its first "\n". The carriage return before it therefore stays on the
  // title, while the rest is trimmed to "body". The author's name is the part of `raw` before the
  // address, and a null user leaves `author` unset.
  PrCommit c = bitbucket_parse_commit({{"hash", "abc"},
                                       {"message", "Title\r\n\n  body  \n"},
                                       {"author", {{"raw", "Ann <ann@x>"}, {"user", nullptr}}},
                                       {"date", "2024-01-01"}},
                                      nullptr);
  EXPECT_EQ(c.title, "Title\r");
  EXPECT_EQ(c.body, "body");
  EXPECT_EQ(c.authorName, "Ann");
  EXPECT_FALSE(c.author);
  // A message without a line break is trimmed and becomes the title alone. The raw author has
  // nothing before the address, so the name is empty, while the login still comes from the uuid
  // match.
  PrCommit one = bitbucket_parse_commit(
      {{"message", "  one line  "}, {"author", {{"raw", " <x>"}, {"user", {{"uuid", "{u-1}"}}}}}}, &kViewer);
  EXPECT_EQ(one.title, "one line");
  EXPECT_EQ(one.body, "");
  EXPECT_EQ(one.authorName, "");
  EXPECT_EQ(one.author->login, "me");
}

// Builds a comment written by "{u-2}", who is not the viewer. `extra` replaces whole top-level
// values, so passing `user` or `content` drops the default object and does not merge with it.
Json comment(uint64_t id, std::optional<uint64_t> parent, Json extra = Json::object()) {
  Json c = {{"id", id},
            {"content", {{"raw", "c" + std::to_string(id)}}},
            {"created_on", "2024-01-01T00:00:00Z"},
            {"user", {{"uuid", "{u-2}"}, {"nickname", "ann"}}}};
  if (parent) c["parent"] = {{"id", *parent}};
  c.update(extra);
  return c;
}

// Keeps the order of the thread, so that a comparison covers the order of the replies too.
std::vector<std::string> ids_of(const PrThread& thread) {
  std::vector<std::string> out;
  for (const auto& c : thread.comments) out.push_back(c.id);
  return out;
}

TEST(BitbucketThreads, RepliesCyclesDeletionsAndAnchors) {
  // Comment 3 answers 2, which answers 1, and they arrive out of order. The parents are followed
  // up to the root, so a reply to a reply joins the thread of comment 1 and no thread of its own
  // appears.
  auto one = bitbucket_parse_threads({comment(3, 2), comment(1, std::nullopt), comment(2, 1)}, kViewer, "me");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "1");
  EXPECT_EQ(ids_of(one[0]), (std::vector<std::string>{"1", "2", "3"}));

  // Comments 10 and 11 name each other as parent, and 12 names itself. Following the parents must
  // end all the same, and each of them becomes a thread of its own so that none is lost.
  auto cycle = bitbucket_parse_threads({comment(10, 11), comment(11, 10), comment(12, 12)}, kViewer, "me");
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(cycle[0].id, "10");
  EXPECT_EQ(ids_of(cycle[0]), (std::vector<std::string>{"10"}));
  EXPECT_EQ(cycle[1].id, "11");
  EXPECT_EQ(cycle[2].id, "12");

  auto orphans = bitbucket_parse_threads(
      {comment(8, 5), comment(7, 5, {{"inline", {{"path", "a.txt"}, {"to", 12}, {"start_to", 10}}}})}, kViewer, "me");
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].id, "5");
  EXPECT_EQ(orphans[0].path, "a.txt");
  EXPECT_EQ(orphans[0].side, "right");
  EXPECT_EQ(orphans[0].line, 12u);
  EXPECT_EQ(orphans[0].startLine, 10u);

  // A deleted root stays as a placeholder while a live reply hangs on it, as 4 does for 6. The
  // deleted reply 5 is dropped, and so is the whole thread of 9, which has nothing left to show.
  auto deleted =
      bitbucket_parse_threads({comment(4, std::nullopt, {{"deleted", true}}), comment(6, 4),
                               comment(5, 4, {{"deleted", true}}), comment(9, std::nullopt, {{"deleted", true}})},
                              kViewer, "me");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(ids_of(deleted[0]), (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(deleted[0].comments[0].body, "_This comment was deleted._");
  EXPECT_FALSE(deleted[0].comments[0].canEdit);

  // The expected place of a comment for one `inline` object; the path must survive even where side
  // and line do not.
  struct Anchor {
    Json inline_at;
    std::optional<std::string> side;
    std::optional<uint64_t> line;
    std::optional<uint64_t> start;
  };
  // `to` is a line on the right and `from` one on the left. A start equal to the end is no range,
  // so it is left out. With both null, or with a line given as 12.0 and not as an integer, the
  // comment keeps its path but has no side or line.
  const Anchor anchors[] = {
      {{{"path", "a.txt"}, {"to", 12}, {"start_to", 12}}, "right", 12, std::nullopt},
      {{{"path", "a.txt"}, {"from", 3}}, "left", 3, std::nullopt},
      {{{"path", "a.txt"}, {"to", nullptr}, {"from", nullptr}}, std::nullopt, std::nullopt, std::nullopt},
      {{{"path", "a.txt"}, {"to", 12.0}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& a : anchors) {
    auto t = bitbucket_parse_threads({comment(1, std::nullopt, {{"inline", a.inline_at}})}, kViewer, "me");
    EXPECT_EQ(t[0].path, "a.txt") << a.inline_at;
    EXPECT_EQ(t[0].side, a.side) << a.inline_at;
    EXPECT_EQ(t[0].line, a.line) << a.inline_at;
    EXPECT_EQ(t[0].startLine, a.start) << a.inline_at;
  }

  // An empty `resolution` object is enough to make a thread resolved, and null is not. A comment
  // counts as edited when `updated_on` differs from `created_on`, as in the first but not the
  // second. The viewer's own comment is known by uuid, so the nickname "old" does not matter.
  auto flags = bitbucket_parse_threads(
      {comment(1, std::nullopt, {{"resolution", Json::object()}, {"updated_on", "2024-01-02T00:00:00Z"}}),
       comment(2, std::nullopt,
               {{"resolution", nullptr},
                {"updated_on", "2024-01-01T00:00:00Z"},
                {"user", {{"uuid", "{u-1}"}, {"nickname", "old"}}}})},
      kViewer, "me");
  EXPECT_TRUE(flags[0].resolved);
  EXPECT_EQ(flags[0].comments[0].editedAt, "2024-01-02T00:00:00Z");
  EXPECT_FALSE(flags[0].comments[0].canEdit);
  EXPECT_FALSE(flags[1].resolved);
  EXPECT_FALSE(flags[1].comments[0].editedAt);
  EXPECT_TRUE(flags[1].comments[0].canDelete);
  EXPECT_EQ(flags[1].comments[0].author.login, "me");

  // The comment has no user and the viewer has no uuid, so nothing can match by uuid. The login
  // passed last makes the difference: "me" gives no right to edit, an empty one does.
  Json nameless = comment(1, std::nullopt);
  nameless.erase("user");
  EXPECT_FALSE(bitbucket_parse_threads({nameless}, BitbucketUser{}, "me")[0].comments[0].canEdit);
  EXPECT_TRUE(bitbucket_parse_threads({nameless}, BitbucketUser{}, "")[0].comments[0].canEdit);
  // A bare string in the list does not stop the reader; it yields a thread with the id "0".
  auto odd = bitbucket_parse_threads({Json("text")}, kViewer, "me");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].id, "0");
  EXPECT_TRUE(bitbucket_parse_threads({}, kViewer, "me").empty());
}

TEST(BitbucketReaders, WorkspacesAndOwners) {
  // The entry without a slug and the bare number are skipped without failing the rest, and a value
  // that is no array gives an empty list.
  Json values = Json::array(
      {{{"workspace", {{"slug", "acme"}}}}, {{"workspace", Json::object()}}, 7, {{"workspace", {{"slug", "tools"}}}}});
  EXPECT_EQ(bitbucket_workspace_slugs(values), (std::vector<std::string>{"acme", "tools"}));
  EXPECT_TRUE(bitbucket_workspace_slugs(Json::object()).empty());
  // Four names give three owners, in the order of the input; of "a/b/c" just the first segment
  // counts.
  EXPECT_EQ(owner_segments({"acme/web", "plain", "/x", "a/b/c"}), (std::vector<std::string>{"acme", "", "a"}));
}

TEST(BitbucketReaders, HeadChangeSince) {
  // A full id that begins with the 12-character hash used in the cases, since the pull carries the
  // short form while the caller holds the full one.
  const std::string full = "abcdef123456" + std::string(28, '0');
  struct Case {
    std::string updated;
    std::string hash;
    SinceArg since;
    bool changed;
  };
  // Times are compared as instants: 12:00 at +02:00 is 10:00 UTC, so the first case is unchanged.
  // The known head must begin with the pull's hash; an empty hash, a known head shorter than it
  // ("abcdef") and a different first letter all count as changed. Times that cannot be parsed but
  // are the same text count as equal.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "abcdef123456", {"2024-05-01T10:00:00Z", full}, false},
      {"2024-05-01T10:00:01Z", "abcdef123456", {"2024-05-01T10:00:00Z", full}, true},
      {"2024-05-01T10:00:00Z", "", {"2024-05-01T10:00:00Z", full}, true},
      {"2024-05-01T10:00:00Z", "abcdef123456", {"2024-05-01T10:00:00Z", "abcdef"}, true},
      {"2024-05-01T10:00:00Z", "bbcdef123456", {"2024-05-01T10:00:00Z", full}, true},
      {"yesterday", "abcdef123456", {"yesterday", full}, false},
  };
  for (const auto& c : cases) {
    Json pull = {{"updated_on", c.updated}, {"source", {{"commit", {{"hash", c.hash}}}}}};
    EXPECT_EQ(bitbucket_changed_since(c.since, pull), c.changed)
        << c.updated << " " << c.hash << " " << c.since.headSha;
  }
}

TEST(BitbucketReaders, ActivityTimeline) {
  // Makes one update entry. A null hash leaves `source` out, as for an update that tells nothing
  // about the head.
  auto update = [](const char* hash, const char* state = "OPEN") {
    Json u = {{"state", state}, {"date", "d"}, {"author", {{"nickname", "ann"}}}};
    if (hash != nullptr) u["source"] = {{"commit", {{"hash", hash}}}};
    return Json{{"update", u}};
  };
  // The stream is newest first and the timeline oldest first, with ids counted from the oldest
  // entry: the two "h1" updates are a0 and a1, "h2" is a2 and the approval a3. The first hash just
  // sets the starting point and the repeated one changes nothing, so only "h2" makes a commits
  // item.
  std::vector<Json> stream = {
      {{"approval", {{"user", {{"nickname", "bob"}}}, {"date", "d4"}}}}, update("h2"), update("h1"), update("h1")};
  auto items = bitbucket_parse_activity(stream, nullptr);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, "commits");
  EXPECT_EQ(items[0].id, "a2");
  EXPECT_EQ(items[0].sha, "h2");
  EXPECT_EQ(items[1].kind, "review");
  EXPECT_EQ(items[1].id, "a3");
  EXPECT_EQ(items[1].state, "approved");

  // An entry with both an approval and an update is read as the approval, so "h9" makes no commits
  // item. Its null user becomes "ghost".
  Json both = update("h9");
  both["approval"] = {{"user", nullptr}};
  // Counted from the end, the entries run from a0 to a4. The oldest has "declined" in small
  // letters, which is not the known state, so it closes nothing. The newest, a4, has "DECLINED"
  // and gives the closed item without a commits item for its new hash.
  auto mixed = bitbucket_parse_activity(
      {update("h3", "DECLINED"), update(nullptr), {{"comment", {}}}, both, update("h1", "declined")}, nullptr);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].kind, "review");
  EXPECT_EQ(mixed[0].actor->login, "ghost");
  EXPECT_EQ(mixed[1].kind, "closed");
  EXPECT_EQ(mixed[1].id, "a4");
  EXPECT_TRUE(bitbucket_parse_activity({}, nullptr).empty());
}

TEST(BitbucketTables, RecentProjectsAndInboxSections) {
  BitbucketTables tables;
  // Just names with one slash are kept, so "team/sub/app" and "app" are ignored. The list is
  // newest first, and the second "a/b" moves that project to the front without adding it twice.
  for (const char* p : {"team/app", "team/sub/app", "app", "~user/app", "a/b", "c/d", "a/b"}) {
    remember_recent_project(tables, "bb-1", p);
  }
  EXPECT_EQ(recent_projects(tables, "bb-1"), (std::vector<std::string>{"a/b", "c/d", "~user/app", "team/app"}));
  // The list holds 20 projects for an account; the 21st pushes out the oldest, "w/r0".
  for (int i = 0; i < 21; ++i) remember_recent_project(tables, "bb-2", "w/r" + std::to_string(i));
  auto kept = recent_projects(tables, "bb-2");
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "w/r20");
  EXPECT_EQ(kept.back(), "w/r1");
  forget_bitbucket_account(tables, "bb-2");
  EXPECT_TRUE(recent_projects(tables, "bb-2").empty());

  auto sections = empty_inbox_sections();
  std::vector<std::string> seen;
  PrSummary s{.key = "k"};
  // A key goes into the first section that takes it. "k" lands in drafts, so offering it to
  // `needsReview` afterwards adds nothing there.
  add_to_inbox_section(seen, sections, "drafts", s);
  add_to_inbox_section(seen, sections, "needsReview", s);
  // A section id that does not exist drops the summary, but its key is still noted as seen, which
  // is why `seen` holds two.
  add_to_inbox_section(seen, sections, "nowhere", PrSummary{.key = "other"});
  EXPECT_EQ(sections[4].total, 1u);
  EXPECT_EQ(sections[0].total, 0u);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(BitbucketTables, ARemovedAccountLeavesNoRememberedProjects) {
  BitbucketFixture f;
  remember_recent_project(*f.state.bitbucket, f.account_id, "acme/web");
  // Goes through the command and not through `forget_bitbucket_account` itself, to prove that
  // removing an account really clears the table.
  ASSERT_TRUE(f.call("pr_account_remove", {{"accountId", f.account_id}}));
  EXPECT_TRUE(recent_projects(*f.state.bitbucket, f.account_id).empty());
}

TEST(BitbucketRequests, FullCommitIdsActionsAndCommentIds) {
  BitbucketFixture f;
  const std::string full = "abcdef123456" + std::string(28, '0');
  f.fake.route("GET", "/2.0/repositories/acme/web/commit/abcdef123456",
               FakeAnswer{.body = Json{{"hash", full}}.dump()});
  // The answer does not begin with the id that was asked for. Such a commit must be refused, not
  // taken as the full form of "beef".
  f.fake.route("GET", "/2.0/repositories/acme/web/commit/beef",
               FakeAnswer{.body = R"({"hash":"cafe000000000000000000000000000000000000"})"});
  f.fake.route("POST", "/2.0/repositories/acme/web/pullrequests/7/approve", FakeAnswer{.status = 409});
  f.fake.route("POST", "/2.0/repositories/acme/web/pullrequests/7/request-changes",
               FakeAnswer{.status = 403, .body = R"({"error":{"message":"no for me@example.com"}})"});
  PrTarget t = f.target();
  // A full id comes back without a request, the short one is asked for once, and the repeated read
  // is answered from memory. The log below therefore holds one request for it and one for "beef".
  EXPECT_EQ(*bitbucket_read_commit(f.state, t, full), full);
  EXPECT_EQ(*bitbucket_read_commit(f.state, t, "abcdef123456"), full);
  EXPECT_EQ(*bitbucket_read_commit(f.state, t, "abcdef123456"), full);
  EXPECT_EQ(bitbucket_read_commit(f.state, t, "beef").error(), ForgeError::network("unexpected commit shape"));
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET /2.0/repositories/acme/web/commit/abcdef123456",
                                                   "GET /2.0/repositories/acme/web/commit/beef"}));
  // The host answers 409 to the approval, and that counts as done.
  EXPECT_TRUE(bitbucket_post_pr_action(f.state, t, "approve"));
  auto refused = bitbucket_post_pr_action(f.state, t, "request-changes");
  ASSERT_FALSE(refused);
  // The host's own message can hold an email address, which must not reach the text shown to the
  // user.
  EXPECT_EQ(refused.error().message.find("me@example.com"), std::string::npos) << refused.error().message;
  f.fake.clear_log();
  // The id must be a plain number. "12a" is refused before it can become part of a request path,
  // so the log stays empty.
  EXPECT_EQ(bitbucket_update_comment(f.state, t, "12a", "x").error(), ForgeError::bad("invalid id"));
  EXPECT_TRUE(f.fake.requests().empty());
}

// Can be called again in the same test to give the pull a new answer, as the detail test does for
// its fork.
void route_pull(BitbucketFixture& f, Json pull) {
  f.fake.route("GET", "/2.0/repositories/acme/web/pullrequests/7", FakeAnswer{.body = pull.dump()});
}

TEST(BitbucketDetail, MergeBaseIsAskedOnceAndFallsBackOnNotFound) {
  BitbucketFixture f;
  // The first 12 characters of `head` and `dest` are the short hashes of `pull_object`, so the
  // commit reads lead to them. `base` matches neither, so it can only come from the merge-base
  // answer.
  const std::string head = "abcdef123456" + std::string(28, '1');
  const std::string dest = "0123456789ab" + std::string(28, '2');
  const std::string base = "9999999999ab" + std::string(28, '3');
  Json pull = pull_object();
  // The viewer is now the author, and an author may not approve their own pull request.
  pull["author"] = {{"uuid", "{u-1}"}, {"nickname", "me"}};
  // Bob has approved, Kim is a reviewer without a verdict, and Eve merely took part, so she is
  // left out. Joe is named just under `reviewers` and is added after the participants, while Bob,
  // who is in both lists, appears once.
  pull["participants"] = {{{"user", {{"nickname", "bob"}}}, {"approved", true}},
                          {{"user", {{"nickname", "eve"}}}, {"role", "PARTICIPANT"}},
                          {{"user", {{"nickname", "kim"}}}, {"role", "REVIEWER"}}};
  pull["reviewers"] = {{{"nickname", "bob"}}, {{"nickname", "joe"}}};
  route_pull(f, pull);
  f.fake.route("GET", "/2.0/repositories/acme/web/commit/abcdef123456",
               FakeAnswer{.body = Json{{"hash", head}}.dump()});
  f.fake.route("GET", "/2.0/repositories/acme/web/commit/0123456789ab",
               FakeAnswer{.body = Json{{"hash", dest}}.dump()});
  f.fake.route("GET", "/2.0/repositories/acme/web/merge-base/" + head + ".." + dest,
               FakeAnswer{.body = Json{{"hash", base}}.dump()});
  PrTarget t = f.target();
  auto d = load_bitbucket_detail(f.state, t);
  ASSERT_TRUE(d) << forge_error_display(d.error());
  EXPECT_EQ(d->baseSha, base);
  EXPECT_EQ(d->headSha, head);
  EXPECT_EQ(d->summary.headSha, head);
  EXPECT_TRUE(d->viewer.isAuthor);
  EXPECT_FALSE(d->viewer.canApprove);
  EXPECT_FALSE(d->crossRepo);
  std::vector<std::pair<std::string, std::string>> reviewers;
  for (const auto& r : d->reviewers) reviewers.emplace_back(r.user.login, r.state);
  EXPECT_EQ(reviewers, (decltype(reviewers){{"bob", "approved"}, {"kim", "pending"}, {"joe", "pending"}}));
  // Loading a detail also puts its project into the recent list.
  EXPECT_EQ(recent_projects(*f.state.bitbucket, f.account_id), std::vector<std::string>{"acme/web"});

  // The second load must use the kept merge base and the kept full commit ids.
  f.fake.clear_log();
  ASSERT_TRUE(load_bitbucket_detail(f.state, t));
  for (const auto& target : f.targets()) EXPECT_EQ(target.find("merge-base"), std::string::npos) << target;
  EXPECT_EQ(f.targets().size(), 2u) << "only the two conditional reads";

  // Without a source repository the pull counts as coming from another one, and no head repository
  // can be named. The new destination hash makes the kept merge base unusable, and no answer is
  // routed for the new pair, so the full destination id serves as the base.
  Json fork = pull_object();
  fork["source"].erase("repository");
  fork["destination"]["commit"]["hash"] = "0123456789ac";
  f.fake.route("GET", "/2.0/repositories/acme/web/commit/0123456789ac",
               FakeAnswer{.body = Json{{"hash", "0123456789ac" + std::string(28, '4')}}.dump()});
  route_pull(f, fork);
  auto fallback = load_bitbucket_detail(f.state, t);
  ASSERT_TRUE(fallback) << forge_error_display(fallback.error());
  EXPECT_EQ(fallback->baseSha, "0123456789ac" + std::string(28, '4'));
  EXPECT_TRUE(fallback->crossRepo);
  EXPECT_FALSE(fallback->headRepo);
  EXPECT_EQ(f.state.bitbucket->merge_bases.size(), 1u) << "a fallback is never kept";
}

TEST(BitbucketFiles, DiffstatEntriesDiffsAndContents) {
  // `old_path` is unset unless the entry is a rename; a rename that does not tell its old name
  // gives an empty one.
  struct Case {
    Json stat;
    std::string path;
    std::optional<std::string> old_path;
    std::string status;
  };
  // The path comes from `new` and falls back to `old` when `new` is null or its path is no string,
  // as for the removed file and for "m.txt". A status that is not known, such as "merge conflict",
  // reads as modified, and the negative line count becomes 0.
  const Case cases[] = {
      {{{"status", "removed"}, {"old", {{"path", "gone.txt"}}}, {"new", nullptr}}, "gone.txt", std::nullopt, "deleted"},
      {{{"status", "renamed"}, {"old", {{"path", "a.txt"}}}, {"new", {{"path", "b.txt"}}}},
       "b.txt",
       "a.txt",
       "renamed"},
      {{{"status", "renamed"}, {"new", {{"path", "b.txt"}}}}, "b.txt", "", "renamed"},
      {{{"status", "added"}, {"new", {{"path", "n.txt"}}}, {"lines_added", 4}}, "n.txt", std::nullopt, "added"},
      {{{"status", "merge conflict"}, {"new", {{"path", 5}}}, {"old", {{"path", "m.txt"}}}, {"lines_removed", -2}},
       "m.txt",
       std::nullopt,
       "modified"},
  };
  for (const auto& c : cases) {
    PrFileEntry entry = bitbucket_file_entry(c.stat, "h", {});
    EXPECT_EQ(entry.path, c.path) << c.stat;
    EXPECT_EQ(entry.oldPath, c.old_path) << c.stat;
    EXPECT_EQ(entry.status, c.status) << c.stat;
    EXPECT_EQ(entry.deletions, 0u);
    EXPECT_EQ(entry.viewed, "unviewed");
  }
  Json changed = {{"status", "modified"}, {"new", {{"path", "m.txt"}}}, {"lines_added", 3}, {"lines_removed", 1}};
  PrFileEntry first = bitbucket_file_entry(changed, "h1", {});
  EXPECT_EQ(first.additions, 3u);
  // The viewed marks map a path to the fingerprint it had when it was viewed. The same fingerprint
  // reads as viewed, a different one as changed since.
  EXPECT_EQ(bitbucket_file_entry(changed, "h1", {{"m.txt", *first.blobSha}}).viewed, "viewed");
  EXPECT_EQ(bitbucket_file_entry(changed, "h2", {{"m.txt", *first.blobSha}}).viewed, "changedSinceViewed")
      << "a new head changes the fingerprint";

  BitbucketFixture f;
  const std::string repo = "/2.0/repositories/acme/web";
  // The read of the head fails, yet the file list must still load. The fingerprint text is status,
  // lines added, lines removed and head, so here it ends in a bare colon: "modified:3:1:".
  f.fake.route("GET", repo + "/pullrequests/7", FakeAnswer{.status = 404});
  f.fake.route("GET", repo + "/pullrequests/7/diffstat",
               FakeAnswer{.body = Json{{"values", {changed}}, {"next", nullptr}}.dump()});
  auto files = load_pr_files(f.state, f.target());
  ASSERT_TRUE(files) << forge_error_display(files.error());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at(0).blobSha, diff_fingerprint("m.txt", "modified:3:1:")) << "a failed head read leaves it empty";

  std::vector<std::string> accepts;
  // The handler runs later, after `text_route` has returned, so it copies `body`; `accepts`
  // outlives it and is held by reference. Each request is noted with its `accept` header, which
  // lets one comparison check both the escaping and the header.
  auto text_route = [&](const std::string& path, std::string body) {
    f.fake.route("GET", path, [&accepts, body](const FakeRequest& r) {
      accepts.push_back(r.target + " " + r.header("accept"));
      return FakeAnswer{.body = body, .content_type = "text/plain"};
    });
  };
  text_route(repo + "/diff/ab%20cd", "commit diff");
  text_route(repo + "/pullrequests/7/diff", "diff --git a/x b/x\n+x\ndiff --git a/y b/y\n+y\n");
  // The length of 7 is given because the text has a zero byte in the middle; without it the string
  // would end after "bin".
  text_route(repo + "/src/abc1234/dir/a%20b.txt", std::string("bin\0ary", 7));
  PrTarget t = f.target();
  auto commit = load_commit_diff(f.state, t, "ab cd");
  ASSERT_TRUE(commit) << forge_error_display(commit.error());
  EXPECT_EQ(commit->text, "commit diff");
  EXPECT_FALSE(commit->truncated);
  // The host gives one diff for the whole pull request, and the part for "y" has to be cut out of
  // it, without the lines of "x".
  auto file = load_host_file_diff(f.state, t, "y");
  ASSERT_TRUE(file) << forge_error_display(file.error());
  EXPECT_EQ(file->text, "diff --git a/y b/y\n+y\n");
  auto blob = load_host_file_content(f.state, t, "abc1234", "dir/a b.txt");
  ASSERT_TRUE(blob) << forge_error_display(blob.error());
  // The zero byte is what marks the content as binary, and the size counts it.
  EXPECT_TRUE(blob->binary);
  EXPECT_EQ(blob->size, 7u);
  EXPECT_EQ(accepts,
            (std::vector<std::string>{repo + "/diff/ab%20cd text/plain", repo + "/pullrequests/7/diff text/plain",
                                      repo + "/src/abc1234/dir/a%20b.txt application/octet-stream"}));
  f.fake.route("GET", repo + "/src/abc1234/missing",
               FakeAnswer{.status = 404, .body = R"({"error":{"message":"No such file"}})"});
  // The kind is checked, not the text, so that callers can tell a missing file from other
  // failures.
  EXPECT_EQ(load_host_file_content(f.state, t, "abc1234", "missing").error().kind, ForgeErrorKind::kNotFound);
}

TEST(BitbucketComments, BodiesRefusalsAndDeletion) {
  BitbucketFixture f;
  const std::string pr = "/2.0/repositories/acme/web/pullrequests/7";
  std::vector<Json> posted;
  // Only the first post in a case is answered with an id. As `posted` is cleared for each case,
  // each accepted comment gets 41.
  f.fake.route("POST", pr + "/comments", [&](const FakeRequest& r) {
    posted.push_back(parse_json(r.body).value());
    return FakeAnswer{.status = 201, .body = posted.size() == 1 ? R"({"id":41})" : "{}"};
  });
  LinePos right{.side = "right", .line = 9, .type = "add"};
  LinePos left{.side = "left", .line = 4, .type = "del"};
  struct Case {
    AddCommentArgs args;
    Json sent;  // null: refused with `refusal`, nothing sent
    std::string refusal;
  };
  // The side of the end line picks the key: `to` for the right, `from` for the left. A start on
  // the other side is sent as `start_from`, and a start equal to the end is left out. A reply
  // sends its parent and no place, even when an anchor is given. "+12" is read as the number 12,
  // while "r5" is refused.
  const Case cases[] = {
      {{.body = "hi", .anchor = LineAnchor{.path = "a.txt", .end = right}},
       {{"content", {{"raw", "hi"}}}, {"inline", {{"path", "a.txt"}, {"to", 9}}}}},
      {{.body = "hi", .anchor = LineAnchor{.path = "a.txt", .end = right, .start = left}},
       {{"content", {{"raw", "hi"}}}, {"inline", {{"path", "a.txt"}, {"to", 9}, {"start_from", 4}}}}},
      {{.body = "hi", .anchor = LineAnchor{.path = "a.txt", .end = left, .start = left}},
       {{"content", {{"raw", "hi"}}}, {"inline", {{"path", "a.txt"}, {"from", 4}}}}},
      {{.body = "re", .anchor = FileAnchor{.path = "a.txt"}, .inReplyTo = "12"},
       {{"content", {{"raw", "re"}}}, {"parent", {{"id", 12}}}}},
      {{.body = "x", .anchor = FileAnchor{.path = "a.txt"}}, nullptr, "bad:this code host has no file comments"},
      {{.body = "x", .mode = CommentMode::kReview},
       nullptr,
       "bad:this code host cannot batch review comments; add a single comment"},
      {{.body = "x", .mode = CommentMode::kSummary}, nullptr, "bad:the review summary is sent with Submit review"},
      {{.body = "x", .inReplyTo = "r5"}, nullptr, "bad:invalid id"},
      {{.body = "re", .inReplyTo = "+12"}, {{"content", {{"raw", "re"}}}, {"parent", {{"id", 12}}}}},
  };
  PrTarget t = f.target();
  for (const auto& c : cases) {
    posted.clear();
    auto ref = bitbucket_add_comment(f.state, t, c.args);
    if (c.sent.is_null()) {
      // A comment that is accepted by mistake shows up as "posted" against the expected refusal.
      EXPECT_EQ(ref ? "posted" : forge_error_display(ref.error()), c.refusal);
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_TRUE(ref) << forge_error_display(ref.error());
    EXPECT_EQ(posted.at(0), c.sent);
    EXPECT_EQ(ref->commentId, "41");
    // A reply belongs to the thread it answers, with the id in its plain form, so "+12" also gives
    // "12". A new comment starts a thread under its own id.
    EXPECT_EQ(ref->threadId, c.args.inReplyTo ? "12" : "41");
  }
  // A success without an id must not fail, as the comment is already on the host and a retry would
  // post it twice; the id then reads "0".
  f.fake.route("POST", pr + "/comments", FakeAnswer{.status = 201, .body = "{}"});
  auto without_id = bitbucket_add_comment(f.state, t, {.body = "x"});
  EXPECT_EQ(without_id->commentId, "0");

  int deletes = 0;
  f.fake.route("DELETE", pr + "/comments/41", [&](const FakeRequest&) {
    ++deletes;
    // The host confirms a deletion with 204 and no body, so the empty body must not be treated as
    // broken JSON.
    return FakeAnswer{.status = 204, .body = ""};
  });
  auto done = f.call("pr_comment_delete", {{"key", f.key()}, {"threadId", "41"}, {"commentId", "41"}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(deletes, 1);
  // "c:41" has the form of a summary reference, not of a plain comment id, so it is refused.
  EXPECT_EQ(f.call("pr_comment_delete", {{"key", f.key()}, {"threadId", "1"}, {"commentId", "c:41"}}).error(),
            "bad:invalid id");
  std::vector<Json> edits;
  f.fake.route("PUT", pr + "/comments/41", [&](const FakeRequest& r) {
    edits.push_back(parse_json(r.body).value());
    return FakeAnswer{.body = "{}"};
  });
  auto edited = f.call("pr_comment_edit", {{"key", f.key()}, {"threadId", "41"}, {"commentId", "41"}, {"body", "new"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edits, (std::vector<Json>{Json{{"content", {{"raw", "new"}}}}}));
}

TEST(BitbucketComments, PostedCommentLookUp) {
  const std::string pr = "/2.0/repositories/acme/web/pullrequests/7";
  // In milliseconds, this is 2023-11-14 22:13:20 UTC. A comment created at 22:10:00 lies before
  // the window and one at 23:00:00 inside it.
  const uint64_t window = 1700000000000;
  // Makes a single comment with the given id, time and parent; the handler below puts these
  // together into a page.
  auto page_of = [](uint64_t first_id, const std::string& created, std::optional<uint64_t> parent) {
    Json comment = {{"id", first_id}, {"created_on", created}, {"content", {{"raw", "c"}}}};
    if (parent) comment["parent"] = {{"id", *parent}};
    return comment;
  };
  // The host's pages, where the first old comment lies, how many replies lack their parent, and
  // what the look-up must then say and read.
  struct Case {
    int pages;          // pages the host has, each offering a next one but the last
    int older_on_page;  // 0: none older than the window
    int missing_parents;
    std::string outcome;
    int pages_read;
  };
  // At most five pages are read. Five without a next one are a full answer; a sixth means that the
  // comment could be further on, so the look-up fails rather than say it is absent. A comment
  // older than the window ends the search early, on page 5 or page 1 here. Up to ten missing
  // parents are fetched one by one, and eleven are too many.
  const Case cases[] = {
      {5, 0, 0, "ok", 5},
      {6, 0, 0, "network:could not check whether the comment was already posted (too many comments)", 5},
      {6, 5, 0, "ok", 5},
      {2, 1, 0, "ok", 1},
      {1, 0, 10, "ok", 1},
      {1, 0, 11, "network:could not check whether the comment was already posted", 1},
  };
  for (const auto& c : cases) {
    BitbucketFixture f;
    int pages_read = 0;
    f.fake.route("GET", pr + "/comments", [&](const FakeRequest& r) {
      ++pages_read;
      int page = 1;
      // A request without a page number is for the first page. `pagelen=` does not contain
      // "page=", so it cannot be mistaken for it.
      if (size_t at = r.target.find("page="); at != std::string::npos) page = std::stoi(r.target.substr(at + 5));
      std::string created = page == c.older_on_page ? "2023-11-14T22:10:00+00:00" : "2023-11-14T23:00:00+00:00";
      Json values = Json::array();
      values.push_back(page_of(page * 1000, created, std::nullopt));
      // These replies name parents 100 and up, which are not on the page, so that each one has to
      // be read by its own request.
      for (int i = 0; page == 1 && i < c.missing_parents; ++i) values.push_back(page_of(500 + i, created, 100 + i));
      // The parent of this reply, 1000, is on the same page and needs no extra read.
      if (page == 1 && c.missing_parents == 0) values.push_back(page_of(1001, created, 1000));
      Json answer = {{"values", values}};
      if (page < c.pages) answer["next"] = fmt::format("https://api.bitbucket.org{}/comments?page={}", pr, page + 1);
      return FakeAnswer{.body = answer.dump()};
    });
    for (int i = 0; i < c.missing_parents; ++i) {
      f.fake.route("GET", pr + "/comments/" + std::to_string(100 + i),
                   FakeAnswer{.body = page_of(100 + i, "2023-11-14T23:00:00+00:00", std::nullopt).dump()});
    }
    auto threads = bitbucket_find_posted(f.state, f.target(), window);
    EXPECT_EQ(threads ? "ok" : forge_error_display(threads.error()), c.outcome) << c.pages << "/" << c.missing_parents;
    // Counts the list requests alone, because the parents are answered by routes of their own.
    EXPECT_EQ(pages_read, c.pages_read) << c.pages << "/" << c.missing_parents;
  }
}

TEST(BitbucketChanges, CloseIsADeclineAndPeopleAreNotEdited) {
  BitbucketFixture f;
  std::vector<std::string> bodies;
  f.fake.route("POST", "/2.0/repositories/acme/web/pullrequests/7/decline", [&](const FakeRequest& r) {
    bodies.push_back(r.body);
    return FakeAnswer{.body = "{}"};
  });
  // Closing is sent as a decline with an empty body, and the answer must count as confirmed.
  EXPECT_TRUE(std::holds_alternative<WriteConfirmed>(bitbucket_set_state(f.state, f.target(), StateChange::kClose)));
  EXPECT_EQ(bodies, std::vector<std::string>{""});
  // The other three changes are refused without a request, so `bodies` still holds the one
  // decline.
  for (StateChange change : {StateChange::kReopen, StateChange::kDraft, StateChange::kReady}) {
    auto refused = bitbucket_set_state(f.state, f.target(), change);
    EXPECT_EQ(forge_error_display(std::get<ForgeError>(refused)),
              "bad:not-supported: This code host does not support that here");
  }
  EXPECT_EQ(bodies.size(), 1u);
  // Adding people and searching for them are refused in different places with different messages,
  // but neither may reach the host.
  PeopleOutcomes people = set_pr_people_on_host(f.state, f.target(), PeopleRole::kReviewers, {"ann"}, {});
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(people.added)),
            "bad:not-supported: people editing is not available here");
  auto search = search_pr_people(f.state, f.target(), PeopleRole::kReviewers, "a");
  EXPECT_EQ(forge_error_display(search.error()),
            "bad:not-supported: Editing people is not available on this code host");
  EXPECT_EQ(f.fake.requests().size(), 1u) << "only the decline";
}

// The handler for posted comments holds `this`, so an object of this type must stay where it was
// built. `head` begins with the short hash of `pull_object`, so it passes the head check.
struct ReviewHost {
  BitbucketFixture f;
  std::string head = "abcdef123456" + std::string(28, '1');
  std::vector<Json> posted;

  // `participants` can carry a verdict of the viewer that already stands on the pull request.
  explicit ReviewHost(Json participants = Json::array()) {
    Json pull = pull_object();
    pull["participants"] = std::move(participants);
    route_pull(f, pull);
    f.fake.route("POST", "/2.0/repositories/acme/web/pullrequests/7/comments", [this](const FakeRequest& r) {
      posted.push_back(parse_json(r.body).value());
      return FakeAnswer{.status = 201, .body = R"({"id":55})"};
    });
    // The host reports the approval as already there, which the submit takes as done. This lets a
    // test approve again and again.
    f.fake.route("POST", "/2.0/repositories/acme/web/pullrequests/7/approve", FakeAnswer{.status = 409});
  }
};

TEST(BitbucketReview, ApprovalSummaryAndRerun) {
  ReviewHost h;
  PrTarget t = h.f.target();
  SummaryAttempt attempt;
  auto done = bitbucket_submit_review(h.f.state, t, h.head, "Looks good", ReviewVerdict::kApprove, attempt);
  ASSERT_TRUE(done) << forge_error_display(done.error());
  // The attempt keeps the id of the posted summary. The reruns below pass the same object, and
  // that is how they find the comment.
  EXPECT_EQ(attempt.refId, "c:55");
  ASSERT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(h.posted[0], (Json{{"content", {{"raw", "Looks good"}}}}));

  // A rerun after the summary's answer was lost: the earlier comment is edited, not posted again.
  h.f.fake.route("GET", "/2.0/repositories/acme/web/pullrequests/7/comments/55",
                 FakeAnswer{.body = R"({"id":55,"content":{"raw":"Looks good"}})"});
  std::vector<Json> edits;
  h.f.fake.route("PUT", "/2.0/repositories/acme/web/pullrequests/7/comments/55", [&](const FakeRequest& r) {
    edits.push_back(parse_json(r.body).value());
    return FakeAnswer{.body = "{}"};
  });
  ASSERT_TRUE(bitbucket_submit_review(h.f.state, t, h.head, "Looks good\r\n", ReviewVerdict::kApprove, attempt));
  EXPECT_TRUE(edits.empty()) << "the same text apart from line ends is left alone";
  ASSERT_TRUE(bitbucket_submit_review(h.f.state, t, h.head, "Looks great", ReviewVerdict::kApprove, attempt));
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0], (Json{{"content", {{"raw", "Looks great"}}}}));
  // Three submits have led to one posted comment.
  EXPECT_EQ(h.posted.size(), 1u);

  // An uncertain first attempt whose comment landed is found among the comments and edited.
  SummaryAttempt lost{.notBefore = 0, .attemptedBodies = {"First words"}, .uncertain = true};
  // Both comments hold the attempted text, but 60 is from another user. The match has to take 55,
  // which carries the viewer's uuid, or it would try to edit a stranger's comment.
  h.f.fake.route(
      "GET", "/2.0/repositories/acme/web/pullrequests/7/comments",
      FakeAnswer{.body = Json{{"values",
                               {comment(60, std::nullopt, {{"content", {{"raw", "First words"}}}}),
                                comment(55, std::nullopt,
                                        {{"content", {{"raw", "First words"}}}, {"user", {{"uuid", "{u-1}"}}}})}}}
                             .dump()});
  ASSERT_TRUE(bitbucket_submit_review(h.f.state, t, h.head, "Second words", ReviewVerdict::kComment, lost));
  EXPECT_EQ(lost.refId, "c:55");
  // The first edit came from "Looks great", the second from this submit, and no new comment was
  // posted.
  EXPECT_EQ(edits.size(), 2u);
  EXPECT_EQ(h.posted.size(), 1u);

  // The attempt names a summary that the host no longer has. That counts as published before and
  // not as a failure, so the submit goes through and sets `alreadyPublished`.
  SummaryAttempt gone{.refId = "c:77"};
  h.f.fake.route("GET", "/2.0/repositories/acme/web/pullrequests/7/comments/77", FakeAnswer{.status = 404});
  ASSERT_TRUE(bitbucket_submit_review(h.f.state, t, h.head, "x", ReviewVerdict::kApprove, gone));
  EXPECT_TRUE(gone.alreadyPublished);
  // A reference whose number cannot be read is refused, not treated as a comment that is gone.
  SummaryAttempt bad_ref{.refId = "c:abc"};
  EXPECT_EQ(bitbucket_submit_review(h.f.state, t, h.head, "x", ReviewVerdict::kApprove, bad_ref).error(),
            ForgeError::bad("invalid id"));
}

TEST(BitbucketReview, HeadCheckAndStandingVerdicts) {
  // The viewer's entry holds an approval and a request for changes at once, so either verdict
  // finds itself already in place.
  ReviewHost h(Json::array({{{"user", {{"uuid", "{u-1}"}}}, {"approved", true}, {"state", "changes_requested"}}}));
  PrTarget t = h.f.target();
  // The first head has 11 characters, one fewer than the pull's hash, and so cannot begin with it.
  // The second has the full length but other first letters. Both must count as stale.
  for (const std::string& head : {std::string("abcdef12345"), std::string("ffffff123456") + std::string(28, '1')}) {
    SummaryAttempt attempt;
    auto refused = bitbucket_submit_review(h.f.state, t, head, "", ReviewVerdict::kApprove, attempt);
    ASSERT_FALSE(refused) << head;
    EXPECT_EQ(refused.error(), ForgeError::stale("the pull request has new commits; reload and review again"));
  }
  h.f.fake.clear_log();
  SummaryAttempt attempt;
  ASSERT_TRUE(bitbucket_submit_review(h.f.state, t, h.head, "", ReviewVerdict::kApprove, attempt));
  ASSERT_TRUE(bitbucket_submit_review(h.f.state, t, h.head, "", ReviewVerdict::kRequestChanges, attempt));
  // Both submits succeed, yet neither sends its verdict again; reads are the only requests.
  for (const auto& target : h.f.targets()) EXPECT_TRUE(target.starts_with("GET ")) << target;
  // The head "other" would be stale too, so this error shows that the check for an empty comment
  // comes first.
  EXPECT_EQ(bitbucket_submit_review(h.f.state, t, "other", "  ", ReviewVerdict::kComment, attempt).error(),
            ForgeError::bad("write a summary or add comments"));
}

TEST(BitbucketInbox, SectionsFilterAndTheKeptAnswer) {
  TEST_ClockRestore clock;  // the clock moves forward below
  BitbucketFixture f;
  // Makes a pull request with the given id in the given destination project; `extra` goes in last
  // and can replace either.
  auto own = [](uint64_t id, const char* project, Json extra) {
    Json p = pull_object();
    p["id"] = id;
    p["destination"]["repository"]["full_name"] = project;
    p.update(extra);
    return p;
  };
  // The path ends in the viewer's uuid with its braces escaped. #1 is both a draft and approved
  // and must count as a draft, #2 is approved, #3 has changes requested, and #4 lies in a project
  // that the filter does not name.
  f.fake.route(
      "GET", "/2.0/workspaces/acme/pullrequests/%7Bu-1%7D",
      FakeAnswer{.body = Json{{"values",
                               {own(1, "acme/web", {{"draft", true}, {"participants", {{{"approved", true}}}}}),
                                own(2, "acme/web", {{"participants", {{{"approved", true}}}}}),
                                own(3, "acme/api", {{"participants", {{{"state", "changes_requested"}}}}}),
                                own(4, "acme/other", Json::object()), Json("junk")}}}
                             .dump()});
  f.fake.route("GET", "/2.0/workspaces/tools/pullrequests/%7Bu-1%7D", FakeAnswer{.body = R"({"values":[]})"});
  // All three searches give the same two pull requests. #2 already has a place among the viewer's
  // own, and #9 must count once, not three times.
  for (const char* repo : {"acme/web", "acme/api", "tools/cli"}) {
    f.fake.route(
        "GET", std::string("/2.0/repositories/") + repo + "/pullrequests",
        FakeAnswer{
            .body = Json{{"values", {own(2, "acme/web", Json::object()), own(9, "acme/web", Json::object())}}}.dump()});
  }
  PrTarget t = f.target();
  std::vector<std::string> filter = {"tools/cli", "acme/web", "acme/api"};
  auto sections = bitbucket_load_inbox(f.state, t, filter, false);
  ASSERT_TRUE(sections) << forge_error_display(sections.error());
  // Returns a copy of the section with this id; the id must exist, as the result of the search is
  // used without a check.
  auto section = [&](const char* id) { return *std::ranges::find(*sections, id, &InboxSection::id); };
  EXPECT_EQ(section("drafts").total, 1u);
  EXPECT_EQ(section("approved").total, 1u);
  EXPECT_EQ(section("returned").total, 1u);
  EXPECT_EQ(section("waiting").total, 0u) << "acme/other is outside the filter";
  // The bare value in the authored list is no pull request: it is left out, and noted.
  ASSERT_EQ(section("waiting").notes.size(), 1u);
  EXPECT_EQ(section("waiting").notes[0].text, "1 result not shown: " + t.account.host + " refused it");
  EXPECT_TRUE(section("needsReview").notes.empty());
  EXPECT_EQ(section("needsReview").total, 1u) << "#2 stays in its authored section";
  EXPECT_FALSE(section("needsReview").truncated);
  auto sent = f.targets();
  // One read of the user, one for each of the two workspaces and one for each of the three
  // repositories. The repository searches start with "tools/cli", as the filter does.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], "GET /2.0/user");
  EXPECT_EQ(sent[1], "GET /2.0/workspaces/acme/pullrequests/%7Bu-1%7D?state=OPEN&pagelen=50");
  EXPECT_EQ(sent[2], "GET /2.0/workspaces/tools/pullrequests/%7Bu-1%7D?state=OPEN&pagelen=50");
  EXPECT_EQ(sent[3],
            "GET /2.0/repositories/tools/cli/pullrequests?q=reviewers.uuid%3D%22%7Bu-1%7D%22%20AND%20state%3D%22OPEN%22"
            "&pagelen=50");

  f.fake.clear_log();
  // Four minutes are still within the time an answer is kept for the narrow load, but beyond the
  // one minute of the wide load, which the last argument asks for.
  TEST_advance_clock(std::chrono::minutes(4));
  auto again = bitbucket_load_inbox(f.state, t, filter, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
  EXPECT_TRUE(f.fake.requests().empty()) << "the answer of 4 minutes ago is handed out again";
  ASSERT_TRUE(bitbucket_load_inbox(f.state, t, filter, true));
  EXPECT_FALSE(f.fake.requests().empty()) << "the wide load keeps answers one minute only";

  // One more repository than a load will search. The eleventh is skipped, and `truncated` tells
  // the user that the section may lack some results.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("acme/r" + std::to_string(i));
  for (int i = 0; i < 11; ++i) {
    f.fake.route("GET", "/2.0/repositories/acme/r" + std::to_string(i) + "/pullrequests",
                 FakeAnswer{.body = R"({"values":[]})"});
  }
  f.fake.clear_log();
  auto many = bitbucket_load_inbox(f.state, t, eleven, false);
  ASSERT_TRUE(many);
  EXPECT_TRUE(std::ranges::find(*many, "needsReview", &InboxSection::id)->truncated);
  EXPECT_EQ(f.fake.requests().size(), 12u) << "the user, one workspace read and ten repository searches";
  // A name without a slash has no workspace to ask, so the whole load fails with a message and
  // does not skip the name.
  auto broken = bitbucket_load_inbox(f.state, t, std::vector<std::string>{"nofolder"}, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Bitbucket projects are workspace/repository");
}

TEST(BitbucketList, StatesQueryClausesAndPages) {
  BitbucketFixture f;
  // The bare string among the values is dropped, leaving one item. The address in `next` is not
  // used; its presence alone says that another page exists.
  f.fake.route("GET", "/2.0/repositories/acme/web/pullrequests",
               FakeAnswer{.body = Json{{"values", {pull_object(), Json("junk")}}, {"next", "https://x"}}.dump()});
  // The query is trimmed, and its quote and backslash are escaped, so that the text `a"b\c` cannot
  // end the quoted string early. The closed list asks for two states, and the author "me" becomes
  // a clause on the viewer's uuid.
  Json page = f.answer("pr_list", {{"host", "bitbucket.org"},
                                   {"project", "acme/web"},
                                   {"listState", "closed"},
                                   {"query", R"( a"b\c )"},
                                   {"author", {{"kind", "me"}}}});
  ASSERT_TRUE(page.is_object()) << page;
  EXPECT_EQ(page["items"].size(), 1u);
  // The cursor is a page number: page 1 was asked for, and a next one exists.
  EXPECT_EQ(page["next"], "2");
  EXPECT_EQ(page["querySyntax"], "text");
  auto sent = f.targets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[1],
      "GET "
      "/2.0/repositories/acme/web/pullrequests?state=DECLINED&state=SUPERSEDED&q=title%20%7E%20%22a%5C%22b%5C%5Cc%22"
      "%20AND%20author.uuid%20%3D%20%22%7Bu-1%7D%22&sort=-updated_on&pagelen=25&page=1");
  f.fake.clear_log();
  f.fake.route("GET", "/2.0/repositories/acme/web/pullrequests", FakeAnswer{.body = R"({"values":[],"next":null})"});
  // The cursor goes straight into the page number. An author given by login adds no clause to the
  // request, which has no `q` at all.
  Json last = f.answer("pr_list", {{"host", "bitbucket.org"},
                                   {"project", "acme/web"},
                                   {"listState", "open"},
                                   {"cursor", "3"},
                                   {"author", {{"kind", "login"}, {"login", "ann"}}}});
  // A missing `next` and a null one both mean that this is the last page.
  EXPECT_FALSE(last.contains("next") && !last["next"].is_null()) << last;
  EXPECT_EQ(f.targets().at(1),
            "GET /2.0/repositories/acme/web/pullrequests?state=OPEN&sort=-updated_on&pagelen=25&page=3");
}

}  // namespace
}  // namespace q7::forge
