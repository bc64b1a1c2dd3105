// Pull-request keys, records and the list: key texts and their targets, the record writers, the page tokens and
// search checks, and `pr_list` against the fake code host on the GitHub (an Enterprise server), GitLab and Gitea
// roads.
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/pulls_internal.h"
#include "forge/github/github_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "forge/pulls/people_internal.h"
#include "support/fake_forge.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeRequest;

TEST(PrKeys, ParseTable) {
  struct Case {
    std::string text;
    // The canonical text has the number without leading zeros or a plus sign, so one pull request
    // has one key.
    std::string canonical;  // "" when invalid
  };
  // Most hosts take two or more project segments, while dev.azure.com needs organization, project
  // and repository. An escaped space is accepted in a segment. Zero, a number too large to hold, a
  // host with capitals and ".." are refused.
  const Case cases[] = {
      {"127.0.0.1:8080/acme/widgets#007", "127.0.0.1:8080/acme/widgets#7"},
      {"github.com/acme/widgets#+12", "github.com/acme/widgets#12"},
      {"gitlab.example/group/sub/app#3", "gitlab.example/group/sub/app#3"},
      {"gitlab.example/~user/app#3", "gitlab.example/~user/app#3"},
      {"dev.azure.com/org/proj/repo#5", "dev.azure.com/org/proj/repo#5"},
      {"tfs.example/org/my%20proj/repo#5", "tfs.example/org/my%20proj/repo#5"},  // Azure DevOps Server form
      {"127.0.0.1:8080/acme/widgets#0", ""},
      {"github.com/acme/widgets#123456789012345678901", ""},
      {"github.com/acme/widgets#+", ""},
      {"github.com/acme/widgets#-1", ""},
      {"github.com/acme/widgets#", ""},
      {"github.com/acme/widgets", ""},
      {"github.com/acme/wid#gets#4", ""},  // the last '#' splits: the project holds '#'
      {"GitHub.com/acme/widgets#1", ""},
      {"github.com/widgets#1", ""},
      {"github.com/acme/../x#1", ""},
      {"github.com/acme/wid%2Fgets#1", ""},
      {"dev.azure.com/acme/widgets#1", ""},
      {"dev.azure.com/org/proj/re%2Fpo#1", ""},  // an escaped '/' never names a segment
      {"dev.azure.com/org/proj/re%2fpo#1", ""},
      {"github.com#1", ""},
  };
  for (const auto& c : cases) {
    auto key = parse_pr_key(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(key) << c.text;
      // The table checks only the start of the message; the two full messages are compared after
      // the loop.
      EXPECT_TRUE(key.error().starts_with("bad:invalid pull request key \"")) << key.error();
    } else {
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ(key->canonical(), c.canonical);
    }
  }
  EXPECT_EQ(parse_pr_key("127.0.0.1:8080/acme/widgets#0").error(),
            "bad:invalid pull request key \"127.0.0.1:8080/acme/widgets#0\"");
  // The refused text is escaped in the message, so a quote, a backslash or a line break cannot
  // make its end unclear.
  EXPECT_EQ(parse_pr_key("a\"b\\c\n#1").error(), R"(bad:invalid pull request key "a\"b\\c\n#1")");
  // An Azure DevOps account belongs to one organization, so the label includes it. For other hosts
  // the host name is enough.
  EXPECT_EQ(account_host_label(*parse_pr_key("dev.azure.com/org/proj/repo#5")), "dev.azure.com/org");
  EXPECT_EQ(account_host_label(*parse_pr_key("ghe.test/org/repo#5")), "ghe.test");
}

TEST(PrRecords, SummaryAndDetailMembersInOrder) {
  // Optional members stay unset here. The expected text shows that a missing review decision is
  // written as null, while a missing head or avatar is left out.
  PrSummary s{.key = "h/o/r#1",
              .accountId = "gh-1",
              .host = "h",
              .project = "o/r",
              .number = 1,
              .title = "T",
              .url = "u",
              .author = {.login = "ghost"},
              .state = "open",
              .updatedAt = "a",
              .createdAt = "b",
              .headRef = "f",
              .baseRef = "main"};
  EXPECT_EQ(to_compact(serialize_pr_summary(s)),
            R"({"key":"h/o/r#1","accountId":"gh-1","host":"h","project":"o/r","number":1,"title":"T","url":"u",)"
            R"("author":{"login":"ghost"},"draft":false,"state":"open","updatedAt":"a","createdAt":"b",)"
            R"("reviewDecision":null,"checks":"none","comments":0,"headRef":"f","baseRef":"main"})");

  PrDetail d{.summary = s, .baseSha = "b1", .headSha = "h2"};
  // The summary and the detail both have a head. Different values show which one is written, and
  // the strict parse further down shows that it is written once.
  d.summary.headSha = "h1";
  d.labels = {{.name = "docs"}, {.name = "bug", .color = "ff0000"}};
  std::string text = pr_detail_to_json(d);
  // The part compared begins at the last summary member and runs into the capabilities, so it
  // fixes the order in which the two records are joined.
  EXPECT_NE(text.find(R"("baseRef":"main","body":"","baseSha":"b1","headSha":"h2","reviewers":[],)"
                      R"("assignees":[],"labels":[{"name":"docs"},{"name":"bug","color":"ff0000"}],"mergeable":"",)"
                      R"("viewer":{"canComment":false,"canApprove":false,"canMerge":false,"isAuthor":false,)"
                      R"("canUpdate":false},"capabilities":{"lineComments":false,)"),
            std::string::npos)
      << text;
  // Counts that are not known are null and not 0, so a reader can tell them apart from an empty
  // pull request.
  EXPECT_TRUE(text.ends_with(R"("createPr":false},"crossRepo":false,"autoMerge":null,"mergeQueued":false,)"
                             R"("mergeOngoing":false,"changedFiles":null,"commitCount":null,"threadCount":null})"))
      << text;
  ASSERT_TRUE(parse_json(text)) << "the strict reader takes the record: every member once";
  EXPECT_EQ(parse_json(text)->at("headSha"), "h2") << "the detail's head, not the summary's";

  d.autoMerge = AutoMerge{.method = "squash"};
  EXPECT_NE(pr_detail_to_json(d).find(R"("autoMerge":{"method":"squash","by":null},)"), std::string::npos);
  Json capabilities = parse_json(to_compact(serialize_pr_capabilities({}))).value();
  // Adding or removing a capability changes this count, so the number has to be updated together
  // with the writer.
  EXPECT_EQ(capabilities.size(), 28u);
}

TEST(PrRecords, CommandAnswers) {
  EXPECT_EQ(pr_files_to_json({}), "[]");
  // The path holds a quote, a backslash, a tab, the control byte 0x01 and a two-byte UTF-8 letter.
  // The first four must be escaped, and the letter passes through unchanged.
  std::vector<PrFileEntry> files{{.path = "a\"b\\c\td\x01\xC3\xA9", .status = "modified", .additions = 2},
                                 {.path = "n", .oldPath = "o", .status = "renamed", .blobSha = "abc", .comments = 3}};
  EXPECT_EQ(pr_files_to_json(files),
            "[{\"path\":\"a\\\"b\\\\c\\td\\u0001\xC3\xA9\",\"status\":\"modified\",\"additions\":2,\"deletions\":0,"
            "\"binary\":false,\"viewed\":\"unviewed\",\"comments\":0},"
            "{\"path\":\"n\",\"oldPath\":\"o\",\"status\":\"renamed\",\"additions\":0,\"deletions\":0,\"binary\":false,"
            "\"viewed\":\"unviewed\",\"blobSha\":\"abc\",\"comments\":3}]");
  // An unset merge base is left out here; when set, as in the next check, it stands between the
  // two heads.
  EXPECT_EQ(pr_diff_to_json({.source = "git", .text = "t", .baseSha = "b", .headSha = "h"}),
            R"({"source":"git","text":"t","baseSha":"b","headSha":"h","truncated":false})");
  EXPECT_EQ(pr_diff_to_json({.source = "git", .baseSha = "b", .mergeBase = "m", .headSha = "h", .truncated = true}),
            R"({"source":"git","text":"","baseSha":"b","mergeBase":"m","headSha":"h","truncated":true})");
  // A comment without a thread still has the threadId member, as null.
  EXPECT_EQ(comment_ref_to_json({.commentId = "c1"}), R"({"threadId":null,"commentId":"c1","pending":false})");
}

TEST(PrRecords, LinksMarksAndDrafts) {
  OrderedJson out = OrderedJson::object();
  out["link"] =
      serialize_repo_link(RepoLink{.root = "/p", .repo = "/p", .remote = "x:y", .host = "h", .project = "a/b"});
  write_person_member(out, "by", std::nullopt);
  EXPECT_EQ(to_compact(out),
            R"({"link":{"root":"/p","repo":"/p","remote":"x:y","host":"h","kind":null,"accountId":null,)"
            R"("project":"a/b","org":null},"by":null})");
  // The object form accepts members in any order, an unknown member such as version, and blanks
  // around the text.
  EXPECT_EQ(parse_review_drafts(R"( {"version":3,"entries":[],"key":"h/a/b#1"} )")->key, "h/a/b#1");
  // The array form is the key followed by the entries, and exactly these two elements.
  EXPECT_EQ(parse_review_drafts(R"(["h/a/b#1",[{"x":1}]])")->entries.size(), 1u);
  EXPECT_EQ(parse_review_drafts(R"({"key":"k"})").error(), "missing field `entries`");
  // The refused texts include one with trailing characters after a complete object, so the reader
  // must check that the input ends there.
  for (const char* refused :
       {"", "[\"k\"]", "[\"k\",[],1]", "3", R"({"key":"k","entries":[]} x)", R"({"key":1,"entries":[]})"}) {
    EXPECT_FALSE(parse_review_drafts(refused)) << refused;
  }
}

TEST(PrRecords, LinePositions) {
  LinePos pos{.side = "right", .line = 12, .old = 10, .new_ = 12, .type = "add"};
  // The member is called "new" in JSON; new_ only avoids the C++ keyword.
  EXPECT_EQ(to_compact(serialize_line_pos(pos)), R"({"side":"right","line":12,"old":10,"new":12,"type":"add"})");
  EXPECT_EQ(read_line_pos(*parse_json(R"({"side":"right","line":12,"old":10,"new":12,"type":"add","foo":1})")), pos);
  EXPECT_EQ(read_line_pos(*parse_json(R"(["right",12,10,12,"add"])")), pos);
  pos.text = "x";
  // The text is optional in the array form too, as a sixth element.
  EXPECT_EQ(read_line_pos(*parse_json(R"(["right",12,10,12,"add","x"])")), pos);
  EXPECT_EQ(read_line_pos(*parse_json(R"({"side":"right","line":12,"old":10,"new":12})")).error(),
            "missing field `type`");
  // The array without a type is too short, the side must be a known one, and -1 does not fit an
  // unsigned line number.
  for (const char* refused :
       {R"(["right",12,10,12])", R"("right")", R"({"side":"up","line":1,"old":1,"new":1,"type":"add"})",
        R"({"side":"left","line":-1,"old":1,"new":1,"type":"add"})"}) {
    EXPECT_FALSE(read_line_pos(*parse_json(refused))) << refused;
  }
}

TEST(PrList, SearchChecksAndPageTokens) {
  // Words that only look like operators pass: "or" in lower case, "org" without a colon, and
  // anything inside a quoted phrase. Qualifiers that narrow the list, such as label or author,
  // pass as well.
  for (const char* ok : {"fix login is:open author:someone", "fix or docs", "org", "", "   ", "label:\"needs review\"",
                         "\"repo:x OR\"", "-label:wip", "label:docs \"a b\""}) {
    EXPECT_TRUE(is_repo_search_query(ok)) << ok;
  }
  // These texts would change what the fixed repo:... is:pr part of the search means, by naming
  // another repository or owner, asking for issues or adding boolean logic. The check ignores the
  // case of qualifiers, looks behind a leading minus and treats U+3000 and U+00A0 as spaces. An
  // unclosed quote, or one in the middle of a word, is refused too.
  for (const char* refused : {"repo:a/b fix", "fix OR docs", "fix AND docs", "NOT wip", "(fix)", "fix)", "-org:x",
                              "ORG:x", "is:issues", "type:pr", "owner:", "user:", "org:", "-User:me", "a \"b",
                              "la\"b\"c", "fix\xE3\x80\x80repo:x", "fix\xC2\xA0IS:ISSUE"}) {
    EXPECT_FALSE(is_repo_search_query(refused)) << refused;
  }
  auto page = parse_cursor_page_token(std::nullopt);
  EXPECT_EQ(page->page, 1u);
  EXPECT_FALSE(page->cursor);
  // A token is the page number, a colon and the code host's own cursor, which is passed on unread.
  EXPECT_EQ(parse_cursor_page_token("2:Y3Vyc29yOjI1")->cursor, "Y3Vyc29yOjI1");
  EXPECT_EQ(parse_cursor_page_token("+3:abc")->page, 3u);
  EXPECT_TRUE(parse_cursor_page_token("20:" + std::string(200, 'a')));
  // Page 1 never has a cursor, so "1:abc" is refused. 4294967298 is 2^32 + 2 and would turn into
  // page 2 if it were cut to 32 bits. A cursor may have 200 characters but not 201.
  for (const std::string& refused : std::vector<std::string>{"1:abc", "21:abc", "3:", "3:a:b", ":abc", "3", "3:ab c",
                                                             "4294967298:a", "20:" + std::string(201, 'a')}) {
    EXPECT_EQ(parse_cursor_page_token(refused).error(), ForgeError::bad("invalid page")) << refused;
  }
  EXPECT_EQ(parse_page_token(std::nullopt), 1u);
  // Hosts that count pages use a plain number from 1 to 20. Leading zeros and a plus sign are
  // accepted.
  for (auto [text, value] : {std::pair{"1", 1u}, {"20", 20u}, {"007", 7u}, {"+5", 5u}})
    EXPECT_EQ(parse_page_token(text), value);
  for (const char* refused : {"0", "21", "", "+", "-1", " 2", "2x", "99999999999"}) {
    EXPECT_FALSE(parse_page_token(refused)) << refused;
  }
  // A page with 25 or more elements may have a successor, and one with fewer is the last. Page 20
  // ends the list even when it is full.
  EXPECT_EQ(next_page_token(1, 25), "2");
  EXPECT_EQ(next_page_token(19, 30), "20");
  EXPECT_FALSE(next_page_token(20, 25));
  EXPECT_FALSE(next_page_token(3, 24));
  EXPECT_EQ(github_list_search_text("o/r", ListState::kAll, std::nullopt, ""), "repo:o/r is:pr sort:updated-desc");
  // GitHub treats merged pull requests as closed, so the closed list needs is:unmerged as well.
  // The user's text goes in front of the sort order.
  EXPECT_EQ(github_list_search_text("o/r", ListState::kClosed, Author{.login = "x"}, "a"),
            "repo:o/r is:pr is:closed is:unmerged author:x a sort:updated-desc");
}

TEST(GithubReaders, SmallReadersAndHelpers) {
  // The exact value is compared, so a change in how the fingerprint is computed fails here.
  EXPECT_EQ(blob_fingerprint("a.txt", "x"), "764b43446b2d73667dc3");
  // Both texts name the same moment, since 12:00 at +02:00 is 10:00 UTC. Texts that are not times
  // are compared as they stand.
  EXPECT_TRUE(same_update_time("2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00"));
  EXPECT_FALSE(same_update_time("2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"));
  EXPECT_TRUE(same_update_time("yesterday", "yesterday"));
  EXPECT_FALSE(same_update_time("yesterday", "2024-05-01T10:00:00Z"));

  EXPECT_EQ(to_compact(*github_owner_and_name({"h", "acme/widgets", 7})),
            R"({"name":"widgets","number":7,"owner":"acme"})");
  // The single slash decides, not the length of the parts: "/x" gives an empty owner, while no
  // slash or two slashes are refused.
  EXPECT_EQ(to_compact(*github_owner_and_name({"h", "/x", 1})), R"({"name":"x","number":1,"owner":""})");
  for (const char* refused : {"widgets", "a/b/c"}) {
    EXPECT_EQ(github_owner_and_name({"h", refused, 1}).error(), ForgeError::bad("GitHub projects are owner/name"));
  }
  EXPECT_EQ(github_merge_method("squash"), "SQUASH");
  EXPECT_EQ(github_merge_method("fast").error(), ForgeError::bad("unknown merge method fast"));

  EXPECT_TRUE(github_search_repo_filters({}).empty());
  std::string long_name(184, 'n');  // " repo:" + 184 = 190 bytes: dropped
  // The 180-letter name gives a filter of 186 bytes, which is kept, while 190 is too long. It does
  // not fit after the 18 bytes of the first two names, and the 9 bytes for d/e would make 195, so
  // each of them starts a batch. The order of the names is preserved.
  auto batches = github_search_repo_filters({"a/b", "f/g", long_name, std::string(180, 'c'), "d/e"});
  EXPECT_EQ(batches, (std::vector<std::string>{" repo:a/b repo:f/g", " repo:" + std::string(180, 'c'), " repo:d/e"}));

  // GitHub sends null for the author of a deleted account and shows such an author as ghost.
  EXPECT_EQ(github_parse_person(nullptr).login, "ghost");
  EXPECT_EQ(github_parse_person(Json{{"login", ""}, {"avatarUrl", ""}}), (Person{"", ""}));
  // This reader turns an empty avatar into a missing one, while github_parse_person above keeps
  // the empty text.
  EXPECT_EQ(filter_people(Json::array({{{"login", "o"}, {"avatar_url", ""}}}), ""),
            (std::vector<Person>{{"o", std::nullopt}}));
  EXPECT_FALSE(github_parse_auto_merge(Json{{"autoMergeRequest", nullptr}}));
  auto merge = github_parse_auto_merge(Json{{"autoMergeRequest", {{"mergeMethod", "MERGE"}, {"enabledBy", nullptr}}}});
  ASSERT_TRUE(merge);
  EXPECT_EQ(merge->method, "merge");
  // A null enabledBy means that nobody is named; it does not become ghost.
  EXPECT_FALSE(merge->by);
  EXPECT_FALSE(merge->at);
  // A summary needs a usable number and a repository name, since its key is made from both.
  // Without one of them no record is returned.
  EXPECT_FALSE(github_parse_pr_summary(Json{{"number", -1}, {"repository", {{"nameWithOwner", "a/b"}}}}, "h", "id"));
  EXPECT_FALSE(github_parse_pr_summary(Json{{"number", 1}}, "h", "id"));
  // This is the answer to the query without totalCommentsCount, so the count comes from comments.
  // An empty head counts as missing.
  auto lean = github_parse_pr_summary(Json{{"number", 1},
                                           {"state", "MERGED"},
                                           {"comments", {{"totalCount", 3}}},
                                           {"headRefOid", ""},
                                           {"repository", {{"nameWithOwner", "a/b"}}}},
                                      "h", "id");
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->comments, 3u);
  EXPECT_EQ(lean->state, "merged");
  EXPECT_FALSE(lean->headSha);
  // A missing author gives an empty login, unlike the null author above.
  EXPECT_EQ(lean->author.login, "");
}

// A GitHub Enterprise account on the fake's HTTP listener.
struct GithubFixture {
  GithubFixture() {
    test::connect_fake_github(fake, state);
    // Connecting the account may send requests of its own. Clearing the log lets a test count only
    // what its own calls send.
    fake.clear_log();
  }
  // The order of these members matters: the command table is built from state, so state must exist
  // before it and outlive it.
  FakeForge fake;
  ForgeState state;
  CommandTable table = forge_commands(state);

  // Runs a command's body directly with the given arguments. An unknown name comes back as an
  // ordinary error text, so a misspelled command fails the caller's check.
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  Json list_args(Json extra = Json::object()) {
    Json args = {{"host", fake.http_host()}, {"project", "acme/widgets"}, {"listState", "open"}};
    // Members in extra replace the defaults, so a test can also change the host, the project or
    // the list state.
    args.update(extra);
    return args;
  }
  // Also checks that each logged request went to the GraphQL endpoint, so a stray REST call fails
  // the test.
  std::vector<Json> graphql_bodies() {
    std::vector<Json> out;
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.method + " " + r.path, "POST /api/graphql");
      out.push_back(parse_json(r.body).value());
    }
    return out;
  }
};

// The two comment counts differ on purpose, 4 and 1, so a test can see which one was read. The
// ERROR rollup is expected to come out as "failure".
Json pr_node(uint64_t number, const std::string& repo, const char* type = "PullRequest") {
  return {{"__typename", type},
          {"number", number},
          {"title", "T"},
          {"url", "u"},
          {"isDraft", false},
          {"state", "OPEN"},
          {"updatedAt", "2024-05-01T10:00:00Z"},
          {"createdAt", "c"},
          {"reviewDecision", "APPROVED"},
          {"headRefName", "f"},
          {"baseRefName", "main"},
          {"headRefOid", "abc1234"},
          {"totalCommentsCount", 4},
          {"author", {{"login", "octo"}}},
          {"repository", {{"nameWithOwner", repo}}},
          {"comments", {{"totalCount", 1}}},
          {"commits", {{"nodes", Json::array({{{"commit", {{"statusCheckRollup", {{"state", "ERROR"}}}}}}})}}}};
}

// Wraps nodes in the shape of a search answer. The end cursor is what the next page token has to
// carry.
std::string search_answer(const Json& nodes, bool has_next, const char* end = "Y3Vy") {
  return to_compact(
      Json{{"data", {{"search", {{"pageInfo", {{"hasNextPage", has_next}, {"endCursor", end}}}, {"nodes", nodes}}}}}});
}

TEST(PrListGithub, FirstPageSearchesOneRepository) {
  GithubFixture f;
  // Only the first node belongs in the list. Its repository differs from the requested one in case
  // alone. The second is from another repository, the third is an issue, and the last is not an
  // object.
  f.fake.graphql("search",
                 FakeAnswer{.body = search_answer(Json::array({pr_node(7, "Acme/Widgets"), pr_node(8, "other/x"),
                                                               pr_node(9, "acme/widgets", "Issue"), "junk"}),
                                                  true)});
  auto page = f.call("pr_list", f.list_args({{"query", " label:docs "}, {"author", {{"kind", "me"}}}}));
  ASSERT_TRUE(page) << page.error();
  auto bodies = f.graphql_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The query is trimmed, and "me" becomes @me, which GitHub resolves itself. A first page sends a
  // null cursor.
  EXPECT_EQ(bodies[0]["variables"],
            (Json{{"q", "repo:acme/widgets is:pr is:open author:@me label:docs sort:updated-desc"},
                  {"first", 25},
                  {"after", nullptr}}));
  EXPECT_EQ(bodies[0]["query"], github_list_document(true));
  EXPECT_EQ(f.fake.requests()[0].header("authorization"), "Bearer tok_abcdef");
  std::string text = answer_to_text(*page);
  std::string host = f.fake.http_host();
  // The account id is taken from the answer itself, because the test does not know it in advance.
  // The key and the project use the spelling that GitHub returned, and next joins page 2 with the
  // end cursor.
  EXPECT_EQ(text, R"({"items":[{"key":")" + host + R"(/Acme/Widgets#7","accountId":")" +
                      parse_json(text)->at("items")[0]["accountId"].get<std::string>() + R"(","host":")" + host +
                      R"(","project":"Acme/Widgets","number":7,"title":"T","url":"u","author":{"login":"octo"},)"
                      R"("draft":false,"state":"open","updatedAt":"2024-05-01T10:00:00Z","createdAt":"c",)"
                      R"("reviewDecision":"approved","checks":"failure","comments":4,"headRef":"f","baseRef":"main",)"
                      R"("headSha":"abc1234"}],"next":"2:Y3Vy","querySyntax":"qualifiers","authorFilter":"login"})");
}

TEST(PrListGithub, RefusalsBeforeAnyRequest) {
  GithubFixture f;
  struct Case {
    Json extra;
    std::string error;
  };
  // Errors in the arguments, the key and the account have different prefixes, which the caller
  // sees unchanged. The project is checked by building a key with the number 1, so its error names
  // that key. The query with U+0085 is refused for its control character.
  const Case cases[] = {
      {{{"query", "repo:x/y"}}, "bad:" + std::string(kOneRepoMessage)},
      {{{"cursor", "21:abc"}}, "bad:invalid page"},
      {{{"query", std::string(257, 'a')}}, "bad:invalid search"},
      {{{"query", "a\xC2\x85"}}, "bad:invalid search"},
      {{{"author", {{"kind", "login"}, {"login", "a b"}}}}, "bad:invalid user name"},
      {{{"author", Json::array({"login", "a b"})}}, "bad:invalid user name"},  // the array form is read too
      {{{"author", {{"kind", "Me"}}}},
       "invalid args `author` for command `pr_list`: unknown variant, expected `me` or `login`"},
      {{{"project", "acme/../x"}}, "bad:invalid pull request key \"" + f.fake.http_host() + "/acme/../x#1\""},
      {{{"project", "acme/widgets/extra"}},
       "bad:invalid pull request key \"" + f.fake.http_host() + "/acme/widgets/extra#1\""},
      {{{"host", "127.0.0.1:1"}}, "auth:no account connected for 127.0.0.1:1"},
      {{{"listState", "draft"}},
       "invalid args `listState` for command `pr_list`: unknown variant `draft`, expected one of "
       "`open`, `closed`, `merged`, `all`"},
  };
  for (const auto& c : cases) {
    auto page = f.call("pr_list", f.list_args(c.extra));
    ASSERT_FALSE(page) << c.extra.dump();
    EXPECT_EQ(page.error(), c.error);
  }
  // None of the cases may reach the server, so one look at the log after the loop covers them all.
  EXPECT_TRUE(f.fake.requests().empty());
  f.fake.graphql("search", FakeAnswer{.body = search_answer(Json::array(), false)});
  EXPECT_TRUE(f.call("pr_list", f.list_args({{"query", std::string(256, 'a')}})));  // 256 is still a search
}

TEST(PrListGithub, GraphqlErrorsAndTheLeanRetry) {
  struct Case {
    std::vector<std::string> answers;
    std::string outcome;  // error text, or "ok"
    size_t requests;
  };
  // The status is 200 each time, so success has to be judged from the errors in the body. Only an
  // error that mentions totalCommentsCount leads to a second request, without that field. If the
  // second request fails as well, its error is the result and there is no third.
  const Case cases[] = {
      {{R"({"data":null,"errors":[{"message":"boom"}]})"}, "network:GraphQL: boom", 1},
      {{R"({"errors":[{"type":"RATE_LIMITED","message":"slow down"}]})"}, "rate:0:slow down", 1},
      {{R"({"data":{"search":null},"errors":[{"type":"NOT_FOUND","message":"gone"}]})"}, "notfound:gone", 1},
      // An error that names no field may have taken anything: the page is not read as complete.
      {{R"({"data":{"search":{"nodes":[]}},"errors":[{"message":"partial"}]})"}, "network:GraphQL: partial", 1},
      {{R"({"data":null,"errors":[{"message":"Field 'totalCommentsCount' doesn't exist"}]})",
        search_answer(Json::array(), false)},
       "ok",
       2},
      {{R"({"data":null,"errors":[{"message":"no totalCommentsCount"}]})",
        R"({"data":null,"errors":[{"message":"again"}]})"},
       "network:GraphQL: again",
       2},
  };
  for (const auto& c : cases) {
    GithubFixture f;
    // The handler is not mutable and may be copied, so the remaining answers live behind a shared
    // pointer.
    auto answers = std::make_shared<std::vector<std::string>>(c.answers);
    f.fake.route("POST", "/api/graphql", [answers](const FakeRequest&) {
      std::string body = answers->front();
      // The last answer stays in place, so an unexpected extra request still gets a reply and
      // shows up in the request count.
      if (answers->size() > 1) answers->erase(answers->begin());
      return FakeAnswer{.body = body};
    });
    auto page = f.call("pr_list", f.list_args());
    EXPECT_EQ(page ? "ok" : page.error(), c.outcome) << c.answers[0];
    auto bodies = f.graphql_bodies();
    ASSERT_EQ(bodies.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(bodies[1]["query"], github_list_document(false));
    }
  }
  // The retry helps only if its document really leaves out the field that the server does not
  // know.
  EXPECT_EQ(github_list_document(false).find("totalCommentsCount"), std::string::npos);
}

TEST(PrListGithub, PagingStopsAtPageTwenty) {
  GithubFixture f;
  f.fake.graphql("search", FakeAnswer{.body = search_answer(Json::array({pr_node(1, "acme/widgets")}), true, "Zm9v")});
  // The server says that there are more pages, yet page 20 must return no token. From page 19 the
  // same answer gives "20:" and the cursor.
  auto page = f.call("pr_list", f.list_args({{"cursor", "20:YWJj"}, {"listState", "all"}}));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(parse_json(answer_to_text(*page))->at("next"), nullptr);
  // The page number stays on this side; the server gets only the part after the colon.
  EXPECT_EQ(f.graphql_bodies()[0]["variables"]["after"], "YWJj");
  page = f.call("pr_list", f.list_args({{"cursor", "19:YWJj"}}));
  EXPECT_EQ(parse_json(answer_to_text(*page))->at("next"), "20:Zm9v");
}

TEST(PrIssueSearch, GithubSearchOfOneRepository) {
  GithubFixture f;
  // The first hit is closed but has a merge time, so its state is "merged". A number given as text
  // and a negative one are dropped. A null pull_request means an issue, and an object without a
  // merge time is an open pull request.
  auto hits =
      Json::array({{{"number", 12}, {"title", "Fix"}, {"state", "closed"}, {"pull_request", {{"merged_at", "x"}}}},
                   {{"number", "13"}},
                   {{"number", -1}},
                   {{"number", 14}, {"state", "open"}, {"pull_request", nullptr}},
                   {{"number", 15}, {"title", "PR"}, {"state", "open"}, {"pull_request", {{"merged_at", nullptr}}}}});
  f.fake.route("GET", "/api/v3/search/issues", FakeAnswer{.body = to_compact(Json{{"items", hits}})});
  std::string key = f.fake.http_host() + "/o/r#1";
  struct Case {
    std::string query;
    std::string target;  // "" when nothing is sent
  };
  // "#123" loses its sign and is searched everywhere, while other text is limited to titles. A
  // query of 100 characters is sent; 101, only blanks or a tab send nothing.
  const Case cases[] = {
      {"#123", "/api/v3/search/issues?q=repo%3Ao%2Fr+123&per_page=10&sort=updated"},
      {" fix login ", "/api/v3/search/issues?q=repo%3Ao%2Fr+fix+login+in%3Atitle&per_page=10&sort=updated"},
      {std::string(100, 'a'),
       "/api/v3/search/issues?q=repo%3Ao%2Fr+" + std::string(100, 'a') + "+in%3Atitle&per_page=10&sort=updated"},
      {std::string(101, 'a'), ""},
      {"   ", ""},
      {"a\tb", ""},
  };
  for (const auto& c : cases) {
    f.fake.clear_log();
    auto answer = f.call("pr_issue_search", {{"key", key}, {"query", c.query}});
    // A query that cannot be searched is no error. It gives an empty list, so typing in a search
    // box does not raise messages.
    ASSERT_TRUE(answer) << answer.error();
    auto log = f.fake.requests();
    if (c.target.empty()) {
      EXPECT_TRUE(log.empty()) << c.query;
      EXPECT_EQ(answer_to_text(*answer), "[]");
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, c.target);
    EXPECT_EQ(answer_to_text(*answer), R"([{"number":12,"title":"Fix","state":"merged","isPr":true},)"
                                       R"({"number":14,"title":"","state":"open","isPr":false},)"
                                       R"({"number":15,"title":"PR","state":"open","isPr":true}])");
  }
  // The account is looked up by the host in the key, so a host without an account fails before a
  // search.
  EXPECT_EQ(f.call("pr_issue_search", {{"key", "127.0.0.1:1/o/r#1"}, {"query", "x"}}).error(),
            "auth:no account connected for 127.0.0.1:1");
}

TEST(PrIssueSearch, GitlabIssuesThenMergeRequestsAndGitea) {
  HostFixture lab(ForgeKind::kGitlab);
  const std::string project = "/api/v4/projects/acme%2Fwidgets";
  // As with GitHub, an iid that is a text or negative is left out of the hits.
  lab.fake.route("GET", project + "/issues",
                 FakeAnswer{.body = R"([{"iid":42,"title":"Crash","state":"opened"},{"iid":"7"},{"iid":-1}])"});
  lab.fake.route("GET", project + "/merge_requests",
                 FakeAnswer{.body = R"([{"iid":43,"title":"Fix","state":"merged"}])"});
  Json hits = lab.answer("pr_issue_search", {{"key", lab.key(7)}, {"query", " #42 "}});
  // Issues come before merge requests, and GitLab's "opened" becomes "open".
  EXPECT_EQ(hits, Json::parse(R"([{"isPr":false,"number":42,"state":"open","title":"Crash"},)"
                              R"({"isPr":true,"number":43,"state":"merged","title":"Fix"}])"));
  // A number is looked up through iids[], once per kind, because GitLab numbers issues and merge
  // requests separately.
  EXPECT_EQ(lab.targets(), (std::vector<std::string>{
                               "GET " + project + "/issues?iids%5B%5D=42&per_page=6&order_by=updated_at",
                               "GET " + project + "/merge_requests?iids%5B%5D=42&per_page=6&order_by=updated_at"}));
  lab.fake.clear_log();
  lab.fake.route("GET", project + "/merge_requests", FakeAnswer{.status = 500});
  // When one of the two reads fails, the whole command fails; the issues already found are not
  // returned alone.
  EXPECT_TRUE(lab.answer("pr_issue_search", {{"key", lab.key(7)}, {"query", "#fix"}}).is_string());
  // "#fix" is not a number, so it becomes a title search and keeps its sign, escaped as %23.
  EXPECT_EQ(lab.targets()[0], "GET " + project + "/issues?search=%23fix&in=title&per_page=6&order_by=updated_at");

  HostFixture tea(ForgeKind::kGitea);
  // Gitea returns both kinds from one endpoint. An empty pull_request object marks a pull request
  // and null an issue; a missing title or state becomes an empty text.
  tea.fake.route(
      "GET", "/api/v1/repos/acme/widgets/issues",
      FakeAnswer{
          .body =
              R"([{"number":12,"title":"T","state":"closed","pull_request":{}},{"number":3,"pull_request":null}])"});
  // Both signs are removed, so the search text is just 12.
  hits = tea.answer("pr_issue_search", {{"key", tea.key(7)}, {"query", "##12"}});
  EXPECT_EQ(hits, Json::parse(R"([{"isPr":true,"number":12,"state":"closed","title":"T"},)"
                              R"({"isPr":false,"number":3,"state":"","title":""}])"));
  EXPECT_EQ(tea.targets(),
            (std::vector<std::string>{"GET /api/v1/repos/acme/widgets/issues?q=12&type=all&state=all&limit=10"}));
}

TEST(PrAccounts, ReadOnlyFollowsWrites) {
  GithubFixture f;
  auto folder = *app_config_dir();
  // Reads the account from the folder each time, so the checks see what was saved and not an old
  // copy.
  auto stored = [&] { return *find_account_for_repo(folder, f.fake.http_host(), "o/r"); };
  {
    std::lock_guard lock(f.state.gh_cli_tokens.mutex);
    f.state.gh_cli_tokens.value[stored().id] = "gho_x";
  }
  ForgeError notfound = ForgeError::notfound("gone");
  update_account_read_only(f.state, folder, stored(), &notfound);
  // A missing pull request says nothing about the right to write, so the flag does not change.
  EXPECT_FALSE(stored().readOnly);
  ForgeError refused = ForgeError::auth("Bad credentials");
  update_account_read_only(f.state, folder, stored(), &refused);
  EXPECT_TRUE(stored().readOnly);
  // The refused token is also dropped from the gh token cache, so it is not used again.
  EXPECT_TRUE(f.state.gh_cli_tokens.value.empty());
  ForgeError network = ForgeError::network("down");
  update_account_read_only(f.state, folder, stored(), &network);
  // A network failure proves nothing either way, so the mark from the refusal stays.
  EXPECT_TRUE(stored().readOnly);
  // A null error stands for a write that worked, and that is what clears the mark.
  update_account_read_only(f.state, folder, stored(), nullptr);
  EXPECT_FALSE(stored().readOnly);
}

// Sets the members that the list reads. The failed pipeline should come out as checks "failure",
// and references.full has a form like group/sub/app!2.
Json gitlab_mr(uint64_t iid, const std::string& project = "group/sub/app") {
  return {{"iid", iid},
          {"references", {{"full", project + "!" + std::to_string(iid)}}},
          {"title", "T"},
          {"state", "opened"},
          {"author", {{"username", "tanuki"}}},
          {"sha", "abc"},
          {"user_notes_count", 2},
          {"head_pipeline", {{"status", "failed"}}},
          {"source_branch", "f"},
          {"target_branch", "main"}};
}

TEST(PrListGitlab, PagesOfOneProject) {
  HostFixture f(ForgeKind::kGitlab);
  std::string path = "/api/v4/projects/group%2Fsub%2Fapp/merge_requests";
  Json full = Json::array();
  for (uint64_t i = 1; i <= 25; ++i) full.push_back(gitlab_mr(i));
  full.push_back(Json{{"iid", -1}});  // no number: left out, still counted as an answer element
  // Twenty-five merge requests, plus one without a usable number, less the first, leave 25
  // elements of which 24 can be shown, starting at number 2.
  full.erase(full.begin());
  f.fake.route("GET", path, FakeAnswer{.body = full.dump()});
  Json page = f.list({{"project", "group/sub/app"}, {"cursor", "3"}});
  ASSERT_TRUE(page.is_object()) << page;
  // The next page depends on the 25 elements received and not on the 24 items kept. Otherwise one
  // unusable element would end the list early.
  EXPECT_EQ(page["next"], "4");
  EXPECT_EQ(page["items"].size(), 24u);
  EXPECT_EQ(page["querySyntax"], "text");
  EXPECT_EQ(page["authorFilter"], "login");
  EXPECT_EQ(page["items"][0]["key"], f.fake.http_host() + "/group/sub/app#2");
  EXPECT_EQ(page["items"][0]["checks"], "failure");
  // The slashes of the project are escaped in the path, since GitLab takes the whole project path
  // as one segment.
  EXPECT_EQ(f.targets(),
            std::vector<std::string>{"GET " + path + "?state=opened&order_by=updated_at&per_page=25&page=3"});
  f.fake.clear_log();
  page = f.list({{"project", "group/sub/app"},
                 {"cursor", "+2"},
                 {"listState", "merged"},
                 {"query", " fix login "},
                 {"author", {{"kind", "me"}}}});
  // GitLab gets the name of the connected user for "me", where GitHub gets @me. The "+2" is sent
  // as 2, and the query is trimmed.
  EXPECT_EQ(f.targets(), std::vector<std::string>{"GET " + path +
                                                  "?state=merged&order_by=updated_at&per_page=25&page=2"
                                                  "&search=fix+login&author_username=tanuki"});
  // The answer is still full, so it is the page limit that ends the list here.
  EXPECT_EQ(f.list({{"project", "group/sub/app"}, {"cursor", "20"}})["next"], nullptr);
  // One more element goes, which leaves 24 and so no next page.
  full.erase(full.begin());
  f.fake.route("GET", path, FakeAnswer{.body = full.dump()});
  EXPECT_EQ(f.list({{"project", "group/sub/app"}})["next"], nullptr) << "24 elements end the list";
  f.fake.route("GET", path, FakeAnswer{.body = R"({"message":"odd"})"});
  // An answer that is not an array reads as an empty page and not as an error.
  EXPECT_EQ(f.list({{"project", "group/sub/app"}})["items"], Json::array());
  f.fake.clear_log();
  for (const char* cursor : {"0", "21", "x"}) {
    EXPECT_EQ(f.list({{"project", "group/sub/app"}, {"cursor", cursor}}), "bad:invalid page") << cursor;
  }
  EXPECT_EQ(f.list({{"author", {{"kind", "login"}, {"login", "a b"}}}}), "bad:invalid user name");
  // The log was cleared before these refusals, so an empty log shows that they were made without a
  // request.
  EXPECT_TRUE(f.fake.requests().empty());
}

// Gitea reports a merged pull request as closed with merged set, so a test needs both values to
// tell the two apart.
Json gitea_pull(uint64_t number, const std::string& state, bool merged, const std::string& sha = "abc") {
  return {{"number", number},
          {"title", "T"},
          {"state", state},
          {"merged", merged},
          {"user", {{"login", "gitty"}}},
          {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/widgets"}}}}},
          {"head", {{"ref", "f"}, {"label", ""}, {"sha", sha}}}};
}

TEST(PrListGitea, StateFilterChecksAndSearch) {
  HostFixture f(ForgeKind::kGitea);
  Json answer = Json::array({gitea_pull(1, "open", false, "aaa"), gitea_pull(2, "closed", true),
                             gitea_pull(3, "closed", false), gitea_pull(4, "open", false, "ddd")});
  // These bring the answer to 25 elements: two open, one closed without a merge and 22 merged.
  for (uint64_t i = 5; i <= 25; ++i) answer.push_back(gitea_pull(i, "closed", true));
  f.fake.route("GET", "/api/v1/repos/acme/widgets/pulls", FakeAnswer{.body = answer.dump()});
  f.fake.route("GET", "/api/v1/repos/acme/widgets/commits/aaa/status",
               FakeAnswer{.body = R"({"state":"failure","statuses":[{"id":1,"context":"ci","status":"failure"}]})"});
  // This status read fails on purpose. It must cost only the checks of its own item and not the
  // page.
  f.fake.route("GET", "/api/v1/repos/acme/widgets/commits/ddd/status", FakeAnswer{.status = 500});
  Json page = f.list(Json::object());
  ASSERT_TRUE(page.is_object()) << page;
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["checks"], "failure");
  EXPECT_EQ(page["items"][1]["checks"], "none") << "a failed status read";
  EXPECT_EQ(page["next"], "2") << "25 answer elements, whatever the state filter kept";
  auto targets = f.targets();
  // The test does not depend on the order in which the status requests arrive, so the targets are
  // sorted first.
  std::ranges::sort(targets);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/v1/repos/acme/widgets/commits/aaa/status?page=1&limit=50",
                                               "GET /api/v1/repos/acme/widgets/commits/ddd/status?page=1&limit=50",
                                               "GET /api/v1/repos/acme/widgets/pulls?state=open&limit=25&page=1"}));
  f.fake.clear_log();
  // A query of blanks counts as no query, so the pulls endpoint is used and not the issue search.
  page = f.list({{"listState", "closed"}, {"query", "   "}});
  ASSERT_EQ(page["items"].size(), 1u) << "merged pull requests are not closed ones";
  EXPECT_EQ(page["items"][0]["number"], 3);
  EXPECT_EQ(f.targets(), std::vector<std::string>{"GET /api/v1/repos/acme/widgets/pulls?state=closed&limit=25&page=1"});
  // The pull requests 2 and 5 to 25 are merged, which makes 1 + 21 = 22.
  EXPECT_EQ(f.list({{"listState", "merged"}})["items"].size(), 22u);

  f.fake.clear_log();
  Json issue = {{"number", 9},
                {"title", "WIP: x"},
                {"state", "open"},
                {"repository", {{"full_name", "acme/widgets"}}},
                {"pull_request", {{"merged", false}}}};
  // An author or a search text moves the list to the issues endpoint.
  f.fake.route("GET", "/api/v1/repos/acme/widgets/issues", FakeAnswer{.body = Json::array({issue}).dump()});
  page = f.list({{"author", {{"kind", "me"}}}, {"cursor", "2"}});
  ASSERT_EQ(page["items"].size(), 1u);
  // This answer has no draft member; the "WIP:" at the start of the title makes it a draft.
  EXPECT_EQ(page["items"][0]["draft"], true);
  EXPECT_EQ(page["next"], nullptr);
  page = f.list({{"query", "fix it"}, {"author", {{"kind", "login"}, {"login", "other"}}}});
  // The log was not cleared between the last two calls, so both requests are compared here. The
  // second has no cursor and asks for page 1.
  EXPECT_EQ(f.targets(),
            (std::vector<std::string>{
                "GET /api/v1/repos/acme/widgets/issues?type=pulls&state=open&limit=25&page=2&created_by=gitty",
                "GET /api/v1/repos/acme/widgets/issues?type=pulls&state=open&limit=25&page=1&q=fix+it"
                "&created_by=other"}))
      << "the search reads no statuses";
  f.fake.clear_log();
  EXPECT_EQ(f.list({{"cursor", "21"}}), "bad:invalid page");
  EXPECT_EQ(f.list({{"author", {{"kind", "login"}, {"login", "a b"}}}}), "bad:invalid user name");
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(PrListGithub, AuthRefusalMarksTheAccount) {
  GithubFixture f;
  f.fake.route("POST", "/api/graphql", FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  auto page = f.call("pr_list", f.list_args());
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().starts_with("auth:")) << page.error();
  // The account is read back from the config folder, so the check fails if the mark was not saved.
  auto account = find_account_for_repo(*app_config_dir(), f.fake.http_host(), "acme/widgets");
  ASSERT_TRUE(account);
  // A 401 on a plain read is enough to ask for a new sign-in; no write has to fail first.
  EXPECT_EQ(account->health, AccountHealth::kReauth);
}

}  // namespace
}  // namespace q7::forge
