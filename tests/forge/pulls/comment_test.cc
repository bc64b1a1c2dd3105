// The comment road on the GitHub model of the fake code host (and on a scripted GitLab): posting at once and into a
// pending review, the outbox kept truthful through a lost answer, and the guards (one sender per comment, the head
// check, limits).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/app_dirs.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/github_fixture.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"
#include "forge/pulls/comment_internal.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeForge;
using test::FakeGithub;
using test::FakeGithubPull;

// The head is a parameter because it has to agree with the pull's head_sha and with the headSha
// that CommentFixture::add sends by default. If they differ, the head check refuses line comments
// before the part under test is reached.
Json pull_node(const std::string& head) {
  return {{"id", "PR_node"},
          {"number", 7},
          {"title", "Fix"},
          {"url", "u"},
          {"isDraft", false},
          {"state", "OPEN"},
          {"updatedAt", "2024-05-01T10:00:00Z"},
          {"createdAt", "c"},
          {"headRefName", "feature"},
          {"baseRefName", "main"},
          {"headRefOid", head},
          {"baseRefOid", "b1b1b1b"},
          {"author", {{"login", "ann"}}},
          {"repository", {{"nameWithOwner", "acme/widgets"}}},
          {"headRepository", {{"nameWithOwner", "acme/widgets"}}},
          {"isCrossRepository", false},
          {"body", ""}};
}

// Describes an unchanged line, so the old and the new side carry the same number.
Json line_anchor(uint64_t line) {
  return {{"path", "src/a.cc"},
          {"end", {{"side", "right"}, {"line", line}, {"old", line}, {"new", line}, {"type", "ctx"}}}};
}

// Runs the comment commands against the GitHub model, with the outbox on disk under the app data
// dir. The order of the members matters: github is built on fake and table on state, so each has
// to follow what it refers to.
struct CommentFixture {
  CommentFixture() {
    account = test::connect_fake_github(fake, state);
    FakeGithubPull pull;
    pull.node = pull_node("a1a1a1a");
    pull.head_sha = "a1a1a1a";
    pull.files = {{{"path", "src/a.cc"}, {"changeType", "MODIFIED"}}};
    github.put("acme/widgets", 7, pull);
    key = fake.http_host() + "/acme/widgets#7";
    fs::remove_all(drafts());
  }
  // The outbox is made of files and would outlive the fixture. It is removed here and also at the
  // start, so entries left by an aborted run can't count as unsent comments of the next test.
  ~CommentFixture() { fs::remove_all(drafts()); }
  static fs::path drafts() { return *app_data_dir() / "pr-review"; }

  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  // The defaults make a comment on the whole pull request that is published at once. Members of
  // extra replace defaults of the same name, so a test passes just what differs, and an empty
  // object keeps them as they are.
  CommandResult add(const std::string& id, Json extra) {
    Json args = {{"key", key}, {"clientId", id}, {"body", "please rename"}, {"mode", "single"}, {"headSha", "a1a1a1a"}};
    args.update(extra);
    return call("pr_comment_add", args);
  }
  CommandResult retry(const std::string& id) { return call("pr_outbox_retry", {{"key", key}, {"clientId", id}}); }
  // The outer dereference requires that the outbox could be read. The optional inside tells
  // whether the comment is still unsent: nullopt means its entry is gone.
  std::optional<OutboxEntry> stored(const std::string& id) { return *find_outbox_entry(drafts(), account, key, id); }
  // Requires a successful result, so the tests assert that before they call it.
  static Json answer(const CommandResult& result) { return Json::parse(answer_to_text(*result)); }

  FakeForge fake;
  FakeGithub github{fake};
  ForgeState state;
  CommandTable table = forge_commands(state);
  std::string account;
  std::string key;
};

TEST(CommentFlow, PostsAtOnceAndIntoThePendingReview) {
  CommentFixture f;
  auto plain = f.add("client-plain", Json::object());
  ASSERT_TRUE(plain) << plain.error();
  auto id = f.answer(plain)["commentId"];
  // A plain comment is its own conversation, so the thread id and the comment id are the same.
  EXPECT_EQ(f.answer(plain), (Json{{"threadId", id}, {"commentId", id}, {"pending", false}}));

  // Review mode takes two writes here: one opens the pending review and one adds the thread to it.
  // The reply that follows needs a single write, which gives four mutations for three commands.
  auto line = f.add("client-line", {{"anchor", line_anchor(4)}, {"mode", "review"}});
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(f.answer(line)["pending"], true);
  auto thread = f.answer(line)["threadId"].get<std::string>();
  auto reply = f.add("client-reply", {{"inReplyTo", thread}, {"mode", "review"}, {"body", "and here"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(f.answer(reply)["threadId"], thread);
  // The second review comment joins the review the first one opened.
  EXPECT_EQ(f.github.mutations(),
            (std::vector<std::string>{"addComment", "addPullRequestReview", "addPullRequestReviewThread",
                                      "addPullRequestReviewThreadReply"}));
  auto pull = f.github.pull("acme/widgets", 7);
  ASSERT_EQ(pull.reviews.size(), 1u);
  // In this model the reply shows up among the nodes of the thread but doesn't raise the comment
  // count of the review, hence 1 here and 2 in the next check.
  EXPECT_EQ(pull.reviews[0]["comments"]["totalCount"], 1);
  EXPECT_EQ(pull.threads[0]["comments"]["nodes"].size(), 2u);

  // A line comment published at once while a review is pending is refused by GitHub's rules and kept.
  auto single = f.add("client-single", {{"anchor", line_anchor(5)}});
  EXPECT_EQ(single.error(), "bad:a review is in progress: add the comment to the review");
  // A refused comment stays in the outbox as failed, so its text can be sent later, while the two
  // that went through leave no entry.
  EXPECT_EQ(f.stored("client-single")->state, OutboxState::kFailed);
  EXPECT_FALSE(f.stored("client-line"));
  EXPECT_FALSE(f.stored("client-plain"));
}

TEST(CommentFlow, LostAnswerIsFoundOnTheHostInsteadOfPostedTwice) {
  CommentFixture f;
  // The next write takes effect on the host and then its answer is dropped. From the client's side
  // this looks the same as a write that never arrived.
  f.github.drop_after_next_write();
  auto lost = f.add("client-lost", {{"anchor", line_anchor(9)}, {"body", "nit:\r\nspacing "}});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("network:")) << lost.error();
  auto entry = f.stored("client-lost");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, OutboxState::kFailed);
  // uncertain records that the host may already hold the comment. A retry has to look for it there
  // before posting.
  EXPECT_TRUE(entry->uncertain);
  EXPECT_EQ(entry->attempts, 1u);
  // The attempted text is stored normalised: CRLF becomes LF and the trailing space goes. Keeping
  // the texts that were tried gives the later search something to compare with the comments on the
  // host.
  EXPECT_EQ(entry->attemptedBodies, std::vector<std::string>{"nit:\nspacing"});

  auto again = f.retry("client-lost");
  ASSERT_TRUE(again) << again.error();
  auto pull = f.github.pull("acme/widgets", 7);
  ASSERT_EQ(pull.threads.size(), 1u);
  // The retry answers with the ids of the thread that the lost write made, and the list of
  // mutations still holds that one write.
  EXPECT_EQ(f.answer(again), (Json{{"threadId", pull.threads[0]["id"]},
                                   {"commentId", pull.threads[0]["comments"]["nodes"][0]["id"]},
                                   {"pending", false}}));
  EXPECT_EQ(f.github.mutations(), std::vector<std::string>{"addPullRequestReview"});
  EXPECT_FALSE(f.stored("client-lost"));
  // Once the copy is adopted the entry is removed, so a further retry has nothing to send.
  EXPECT_EQ(f.retry("client-lost").error(), "notfound:no such unsent comment");

  // The same text by another login is not taken for ours: the retry posts.
  f.github.set_viewer("someone-else");
  // The viewer is switched before the write, so the copy on the host belongs to someone-else. The
  // retry then runs as octo and has to pass that copy over although the text is the same.
  f.github.drop_after_next_write();
  ASSERT_FALSE(f.add("client-lost2", Json::object()));
  f.github.set_viewer("octo");
  ASSERT_TRUE(f.retry("client-lost2"));
  // Three writes in total: the review of the first comment, the addComment whose answer was lost,
  // and the addComment of the retry.
  EXPECT_EQ(f.github.mutations().size(), 3u);
}

// A GitLab merge request whose draft notes and discussions the fake keeps; a write can lose its answer.
struct GitlabCommentFixture : HostFixture {
  // The base constructor has already signed in with its own routes by the time this body runs. The
  // user route is then registered again with an id added, and the later registration is the one
  // that answers from here on.
  GitlabCommentFixture() : HostFixture(ForgeKind::kGitlab) {
    Json mr = {{"iid", 7},
               {"references", {{"full", "acme/widgets!7"}}},
               {"state", "opened"},
               {"author", {{"username", "ann"}}},
               {"diff_refs", {{"base_sha", "b1b1b1b"}, {"head_sha", "abc1234"}}}};
    fake.route("GET", kMr, FakeAnswer{.body = mr.dump()});
    fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"id":5,"username":"tanuki"})"});
    fake.route("GET", kMr + "/discussions", FakeAnswer{.body = "[]"});
    fake.route("GET", kMr + "/diffs", FakeAnswer{.body = R"([{"new_path":"src/a.cc","old_path":"src/a.cc"}])"});
    // Drafts are served from the list that the POST handler fills, so a draft whose answer was
    // lost can be found by the next lookup. Both handlers take the mutex because they share the
    // list.
    fake.route("GET", kMr + "/draft_notes", [this](const test::FakeRequest&) {
      std::lock_guard lock(mutex);
      return FakeAnswer{.body = Json(drafts).dump()};
    });
    fake.route("POST", kMr + "/draft_notes", [this](const test::FakeRequest& request) {
      std::lock_guard lock(mutex);
      Json draft = parse_json(request.body).value();
      // Ids count up from 7, so the first draft of a fixture is draft:7 and the second draft:8.
      draft["id"] = next_id++;
      drafts.push_back(draft);
      // The draft is in the list before the answer is dropped, which is the very case of a write
      // that succeeded without the client learning of it.
      return FakeAnswer{.body = draft.dump(), .drop = drop_next};
    });
  }
  CommandResult add(const std::string& id, Json extra) {
    Json args = {{"key", key(7)}, {"clientId", id}, {"body", "nit"}, {"mode", "review"}, {"headSha", "abc1234"}};
    args.update(extra);
    return call("pr_comment_add", args);
  }
  // Counts from the last clear_log, so a test clears the log before the step it wants to measure.
  size_t posts() {
    return std::ranges::count_if(fake.requests(), [](const auto& r) { return r.method == "POST"; });
  }
  // The project is a single path segment in GitLab's API, so the slash between owner and name is
  // escaped as %2F.
  inline static const std::string kMr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  std::mutex mutex;
  std::vector<Json> drafts;
  int next_id = 7;
  bool drop_next = false;
};

TEST(CommentFlow, GitlabDraftNotesAndALostAnswer) {
  GitlabCommentFixture f;
  auto added = f.add("client-01", Json::object());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(f.answer("pr_outbox_retry", {{"key", f.key(7)}, {"clientId", "client-01"}}),
            "notfound:no such unsent comment");
  // Draft notes and published notes have separate ids on GitLab. The draft: prefix keeps them
  // apart, and editing and deleting rely on it to choose the endpoint.
  EXPECT_EQ(parse_json(answer_to_text(*added)).value(),
            (Json{{"threadId", "draft:7"}, {"commentId", "draft:7"}, {"pending", true}}));
  EXPECT_EQ(f.drafts.at(0), (Json{{"note", "nit"}, {"id", 7}})) << "no anchor, no reply: the note alone";

  f.drop_next = true;
  auto lost = f.add("client-02", {{"body", "second\r\n"}});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("network:")) << lost.error();
  f.drop_next = false;
  // The log is cleared after the lost POST, so the count of zero below speaks of the retry alone.
  f.fake.clear_log();
  auto again = f.call("pr_outbox_retry", {{"key", f.key(7)}, {"clientId", "client-02"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(parse_json(answer_to_text(*again)).value(),
            (Json{{"threadId", "draft:8"}, {"commentId", "draft:8"}, {"pending", true}}));
  EXPECT_EQ(f.posts(), 0u) << "the draft the lost answer made is adopted, not posted again";
  EXPECT_EQ(f.drafts.size(), 2u);
}

TEST(CommentFlow, GitlabPositionsRepliesAndRefusals) {
  LineAnchor range{.path = "src/a.cc",
                   .end = {.side = "right", .line = 12, .old = 11, .new_ = 12, .type = "add"},
                   .start = LinePos{.side = "left", .line = 10, .old = 10, .new_ = 10, .type = "del"}};
  // Without a start sha of its own the position repeats the base sha, as the expected start_sha
  // shows.
  auto position = gitlab_position(range, "b1b1b1b", std::nullopt, "a1a1a1a");
  ASSERT_TRUE(position);
  std::string code = "96a723e9e761b855d5c4898ab0a5acc5e8a37569";  // SHA-1 of the path
  // A line code is the SHA-1 of the path followed by the old and the new line number. The range
  // above therefore gives hash_10_10 for its start and hash_11_12 for its end.
  EXPECT_EQ(gitlab_line_code("a", 1, 2), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8_1_2");
  // An added end line sends new_line 12 and leaves old_line out. Inside line_range both keys are
  // present, and the side that doesn't apply is null.
  EXPECT_EQ(
      *position,
      (Json{{"position_type", "text"},
            {"base_sha", "b1b1b1b"},
            {"start_sha", "b1b1b1b"},
            {"head_sha", "a1a1a1a"},
            {"old_path", "src/a.cc"},
            {"new_path", "src/a.cc"},
            {"new_line", 12},
            {"line_range",
             {{"start", {{"line_code", code + "_10_10"}, {"type", "old"}, {"old_line", 10}, {"new_line", nullptr}}},
              {"end", {{"line_code", code + "_11_12"}, {"type", "new"}, {"old_line", nullptr}, {"new_line", 12}}}}}}));
  EXPECT_EQ(gitlab_position(FileAnchor{.path = "x"}, "b", std::nullopt, "h").error(),
            ForgeError::bad("file comments are not supported by this code host"));

  GitlabCommentFixture f;
  // Forty hex digits pass the check of the thread id, while the "abc" of a later case is refused.
  std::string discussion(40, 'a');
  f.fake.route("POST", f.kMr + "/discussions/" + discussion + "/notes", FakeAnswer{.body = R"({"id":31})"});
  // The answer has no notes, so the second case expects the new thread's id together with an empty
  // comment id.
  f.fake.route("POST", f.kMr + "/discussions", FakeAnswer{.body = R"({"id":"d1","notes":[]})"});
  struct Case {
    Json extra;
    std::string outcome;
  };
  Json anchor = {{"path", "src/a.cc"},
                 {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
  // Each case names its mode, because add defaults to review here. In the third case both a reply
  // and an anchor are given: the reply wins, and the anchor is not sent.
  const Case cases[] = {
      {{{"mode", "single"}, {"inReplyTo", discussion}},
       R"({"threadId":")" + discussion + R"(","commentId":"31","pending":false})"},
      {{{"mode", "single"}, {"anchor", anchor}}, R"({"threadId":"d1","commentId":"","pending":false})"},
      {{{"mode", "review"}, {"inReplyTo", discussion}, {"anchor", anchor}},
       R"({"threadId":")" + discussion + R"(","commentId":"draft:7","pending":true})"},
      {{{"mode", "single"}, {"inReplyTo", "abc"}}, "bad:invalid thread id"},
      {{{"mode", "single"}, {"anchor", {{"path", "src/a.cc"}, {"file", true}}}},
       "bad:file comments are not supported by this code host"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Every case gets its own client id, client-10 to client-14, so an entry left by a refused
    // comment can't be taken for a resend of the next one.
    auto result = f.add("client-1" + std::to_string(i), cases[i].extra);
    EXPECT_EQ(result ? answer_to_text(*result) : result.error(), cases[i].outcome) << cases[i].extra;
  }
  // Of the five cases just the one in review mode makes a draft; the others publish at once or are
  // refused.
  ASSERT_EQ(f.drafts.size(), 1u);
  EXPECT_EQ(f.drafts[0]["in_reply_to_discussion_id"], discussion);
  EXPECT_FALSE(f.drafts[0].contains("position")) << "a reply carries no position";
  for (const auto& r : f.fake.requests()) {
    if (r.method == "POST" && r.path == f.kMr + "/discussions") {
      Json sent = parse_json(r.body).value();
      // An unchanged line is sent with both its old and its new number, unlike the added line
      // above, which carries the new one alone.
      EXPECT_EQ(sent["position"]["new_line"], 4);
      EXPECT_EQ(sent["position"]["old_line"], 4);
      EXPECT_EQ(sent["position"]["head_sha"], "abc1234");
    }
  }
}

// Gitea takes a line comment as a review holding that one comment, and the POST answers with the
// id of the review. The comment's own id comes from a second request for the comments of review 5,
// matched by text: 30 has another body, and 31 matches once its CRLF is normalised and trimmed.
TEST(CommentFlow, GiteaLineCommentsRepliesAndConversationComments) {
  HostFixture f(ForgeKind::kGitea);
  std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  f.fake.route("GET", pr,
               FakeAnswer{.body = R"({"number":7,"state":"open","head":{"sha":"abc1234"},"base":{"sha":"b1b1b1b"}})"});
  f.fake.route("GET", "/api/v1/repos/acme/widgets", FakeAnswer{.body = "{}"});
  f.fake.route("GET", pr + "/reviews", FakeAnswer{.body = "[]"});
  f.fake.route("GET", pr + "/files", FakeAnswer{.body = R"([{"filename":"src/a.cc","status":"changed"}])"});
  f.fake.route("POST", pr + "/reviews", FakeAnswer{.body = R"({"id":5})"});
  f.fake.route(
      "GET", pr + "/reviews/5/comments",
      FakeAnswer{.body =
                     R"([{"id":30,"path":"src/a.cc","body":"other"},{"id":31,"path":"src/a.cc","body":"nit\r\n"}])"});
  f.fake.route("POST", "/api/v1/repos/acme/widgets/issues/7/comments", FakeAnswer{.body = R"({"id":12})"});
  f.fake.route("GET", "/api/v1/repos/acme/widgets/issues/7/comments", FakeAnswer{.body = "[]"});
  // A removed line is addressed by its old number alone, so the request must carry old_position 4
  // and new_position 0 although the anchor also has new 5.
  Json anchor = {{"path", "src/a.cc"},
                 {"end", {{"side", "left"}, {"line", 4u}, {"old", 4u}, {"new", 5u}, {"type", "del"}}}};
  auto add = [&](const std::string& id, Json extra) {
    Json args = {{"key", f.key(7)}, {"clientId", id}, {"body", "nit"}, {"mode", "single"}, {"headSha", "abc1234"}};
    args.update(extra);
    auto result = f.call("pr_comment_add", args);
    return result ? answer_to_text(*result) : result.error();
  };
  EXPECT_EQ(add("client-01", {{"anchor", anchor}}), R"({"threadId":"31","commentId":"31","pending":false})");
  Json sent;
  for (const auto& r : f.fake.requests()) {
    // Keeps the last POST of the log. At this point just the review of client-01 has been posted,
    // since the fixture clears the log after signing in.
    if (r.method == "POST") sent = parse_json(r.body).value();
  }
  EXPECT_EQ(sent,
            (Json{{"event", "COMMENT"},
                  {"body", ""},
                  {"commit_id", "abc1234"},
                  {"comments", {{{"path", "src/a.cc"}, {"body", "nit"}, {"old_position", 4}, {"new_position", 0}}}}}));
  // Comments on the whole pull request live in the issue endpoint, and the letter i in front of
  // the id tells them from line comments.
  EXPECT_EQ(add("client-02", Json::object()), R"({"threadId":"i12","commentId":"i12","pending":false})");
  // A reply to a review summary, marked by r, becomes an ordinary comment on the pull request. The
  // letter x is no known mark and is refused as an invalid id.
  EXPECT_EQ(add("client-03", {{"inReplyTo", "r9"}}), R"({"threadId":"i12","commentId":"i12","pending":false})");
  EXPECT_EQ(add("client-04", {{"inReplyTo", "x9"}}), "bad:invalid thread id");
  EXPECT_EQ(add("client-05", {{"inReplyTo", "77"}}), "notfound:the conversation is gone")
      << "no reply endpoint: the conversation is looked up";
  Json range = anchor;
  range["end"] = {{"side", "right"}, {"line", 4u}, {"old", 3u}, {"new", 4u}, {"type", "add"}};
  range["start"] = {{"side", "right"}, {"line", 2u}, {"old", 2u}, {"new", 2u}, {"type", "ctx"}};
  EXPECT_EQ(add("client-06", {{"anchor", range}}), "bad:this code host comments on single lines");
  EXPECT_EQ(add("client-07", {{"mode", "summary"}}), "bad:the review summary is sent with Submit review");
}

// Covers two guards. The first part shows that a comment being sent can't be sent a second time in
// parallel; the second shows how the head named by the comment, the cached head and the head on
// the host are weighed against each other.
TEST(CommentFlow, OneSenderPerCommentAndTheHeadCheck) {
  CommentFixture f;
  f.github.drop_after_next_write();
  // The lost answer leaves an entry in the outbox, which both retries below need.
  ASSERT_FALSE(f.add("client-twice", Json::object()));
  {
    // The first retry holds the comment while it waits for the pull request's review lock.
    auto lock = pr_review_lock(f.state, *parse_pr_key(f.key));
    // Holding the review lock stops the first retry at a known point: it has registered its client
    // id but can't go on to the host.
    std::unique_lock held(*lock);
    auto first = std::async(std::launch::async, [&] { return f.retry("client-twice"); });
    // Waits until the other thread has registered the comment. The guard is released at the end of
    // each round, which gives that thread its chance to insert the id.
    for (;;) {
      std::lock_guard guard(f.state.sending_comments.mutex);
      if (f.state.sending_comments.value.contains("client-twice")) break;
    }
    // The check for a running sender has to come before the review lock is taken. In the other
    // order this call would wait for a lock that its own thread holds, and the test would hang.
    EXPECT_EQ(f.retry("client-twice").error(), "bad:this comment is already being sent");
    // Released before get(), because the first retry can't finish while the lock is held here.
    held.unlock();
    EXPECT_TRUE(first.get());
  }
  {
    std::lock_guard guard(f.state.sending_comments.mutex);
    // The id must be taken out again when sending ends, or the comment would be refused as being
    // sent for as long as the state lives.
    EXPECT_TRUE(f.state.sending_comments.value.empty());
  }

  f.github.set_head("acme/widgets", 7, "a2a2a2a");
  {
    // Loaded afresh, as after a restart: the cached head is the host's.
    std::lock_guard guard(f.state.pr_details.mutex);
    f.state.pr_details.value.clear();
  }
  // The comment was written against a1a1a1a while the host is at a2a2a2a, so its line may no
  // longer be the one the user saw.
  auto stale = f.add("client-stale", {{"anchor", line_anchor(3)}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "stale:the pull request has new commits; the comment was not sent");
  auto kept = f.stored("client-stale");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, OutboxState::kFailed);
  // The refusal comes before anything is posted, so it doesn't count as an attempt; the entry
  // keeps the text and the reason.
  EXPECT_EQ(kept->attempts, 0u);
  EXPECT_EQ(kept->error, "stale:the pull request has new commits; the comment was not sent");
  // A comment on the whole pull request goes on whatever the head.
  EXPECT_TRUE(f.add("client-whole", {{"headSha", "a1a1a1a"}}));
  // A cached head older than the comment's is loaded again before the comment is refused.
  f.github.set_head("acme/widgets", 7, "a3a3a3a");
  // The cache holds a2a2a2a from the calls above, while the comment names a3a3a3a, which is what
  // the host has by now. The mismatch alone must not refuse the comment: the reload finds the same
  // sha and it is sent.
  auto fresh = f.add("client-fresh", {{"anchor", line_anchor(3)}, {"headSha", "a3a3a3a"}});
  EXPECT_TRUE(fresh) << fresh.error();
}

TEST(CommentFlow, RefusalsBeforeAnythingIsSentOrStored) {
  CommentFixture f;
  std::vector<OutboxEntry> full;
  // Fills the outbox with client-0000 to client-0199. The next id, client-0200, is not among them,
  // so it would be entry 201 and meets the limit.
  for (int i = 0; i < 200; ++i) {
    full.push_back(OutboxEntry{.clientId = fmt::format("client-{:04}", i), .body = "b", .headSha = "a1a1a1a"});
  }
  ASSERT_TRUE(write_outbox_entries(f.drafts(), f.account, f.key, full));
  EXPECT_EQ(f.add("client-0200", Json::object()).error(),
            "bad:too many unsent comments on this pull request (200); send or discard some first");
  // Emptied again, or the limit could answer in place of the refusals that the cases below expect.
  ASSERT_TRUE(write_outbox_entries(f.drafts(), f.account, f.key, {}));

  struct Case {
    Json extra;
    std::string error;
  };
  // Two of these are easy to misread. The id review-summary is reserved even when the mode is an
  // ordinary one, and src/a.cc/ with its trailing slash is not the listed src/a.cc.
  const Case cases[] = {
      {{{"mode", "summary"}}, "bad:the review summary is sent with Submit review"},
      {{{"clientId", "review-summary"}}, "bad:the review summary is sent with Submit review"},
      {{{"clientId", "short"}}, "bad:invalid client id"},
      {{{"body", " \n "}}, "bad:the comment is empty"},
      {{{"anchor", {{"path", "../x"}, {"file", true}}}}, "bad:path outside project"},
      {{{"anchor", {{"path", "src/b.cc"}, {"file", true}}}},
       "bad:the comment's file is not among this pull request's files"},
      {{{"anchor", {{"path", "src/a.cc/"}, {"file", true}}}, {"mode", "review"}},
       "bad:the comment's file is not among this pull request's files"},
      {{{"inReplyTo", "a b"}}, "bad:invalid thread id"},
  };
  for (const auto& c : cases) {
    Json extra = c.extra;
    std::string id = extra.value("clientId", "client-refused");
    // The id travels as an argument of its own, so it is taken out of the overrides.
    extra.erase("clientId");
    EXPECT_EQ(f.add(id, extra).error(), c.error);
  }
  EXPECT_TRUE(f.github.mutations().empty());
  // Invalid input leaves nothing in the outbox. This differs from the stale head above, where a
  // valid comment is kept for a later retry.
  EXPECT_EQ(*count_outbox_entries(f.drafts(), f.account), 0u);
}

}  // namespace
}  // namespace q7::forge

namespace q7::forge {
namespace {

TEST(CommentFlow, EditDeleteAndResolveExistingComments) {
  CommentFixture f;
  auto plain = f.answer(f.add("client-plain", Json::object()));
  auto line = f.answer(f.add("client-line", {{"anchor", line_anchor(4)}, {"mode", "review"}}));
  auto edit = [&](const Json& thread, const Json& comment, const std::string& body) {
    return f.call("pr_comment_edit", {{"key", f.key}, {"threadId", thread}, {"commentId", comment}, {"body", body}});
  };
  // The same command serves both kinds of comment, and the mutation depends on which one it is:
  // the plain comment goes through the issue mutation, the line comment through the one for review
  // comments. The list of mutations checked further down shows this.
  ASSERT_TRUE(edit(plain["threadId"], plain["commentId"], "v2"));
  ASSERT_TRUE(edit(line["threadId"], line["commentId"], "v3"));
  auto before = f.github.mutations().size();
  // Three refusals: an id of 201 characters, an id with a space in it and a blank body. The count
  // taken before them has to stay the same, so none may reach the host.
  EXPECT_EQ(edit(line["threadId"], std::string(201, 'a'), "v4").error(), "bad:invalid id");
  EXPECT_EQ(edit("a b", line["commentId"], "v4").error(), "bad:invalid id");
  EXPECT_EQ(edit(line["threadId"], line["commentId"], " ").error(), "bad:the comment is empty");
  EXPECT_EQ(f.github.mutations().size(), before);
  auto pull = f.github.pull("acme/widgets", 7);
  EXPECT_EQ(pull.comments[0]["body"], "v2");
  EXPECT_EQ(pull.threads[0]["comments"]["nodes"][0]["body"], "v3");

  ASSERT_TRUE(f.call("pr_thread_resolve", {{"key", f.key}, {"threadId", line["threadId"]}, {"resolved", true}}));
  EXPECT_EQ(f.github.pull("acme/widgets", 7).threads[0]["isResolved"], true);
  ASSERT_TRUE(f.call("pr_comment_delete",
                     {{"key", f.key}, {"threadId", plain["threadId"]}, {"commentId", plain["commentId"]}}));
  ASSERT_TRUE(
      f.call("pr_comment_delete", {{"key", f.key}, {"threadId", line["threadId"]}, {"commentId", line["commentId"]}}));
  auto mutations = f.github.mutations();
  // The first three mutations are skipped because they created the comments: addComment for the
  // plain one, then opening the review and adding its thread. What remains is one write for each
  // edit, resolve and delete.
  EXPECT_EQ(std::vector<std::string>(mutations.begin() + 3, mutations.end()),
            (std::vector<std::string>{"updateIssueComment", "updatePullRequestReviewComment", "resolveReviewThread",
                                      "deleteIssueComment", "deletePullRequestReviewComment"}));
  pull = f.github.pull("acme/widgets", 7);
  EXPECT_TRUE(pull.comments.empty());
  // Deleting the last comment leaves the thread itself in the model, with an empty list.
  EXPECT_TRUE(pull.threads[0]["comments"]["nodes"].empty());
  // Deleted again (a resend whose first answer was lost): nothing left to delete is done, not an error.
  auto again =
      f.call("pr_comment_delete", {{"key", f.key}, {"threadId", plain["threadId"]}, {"commentId", plain["commentId"]}});
  EXPECT_TRUE(again) << again.error();
}

TEST(CommentFlow, GitlabAndGiteaEditDeleteAndResolve) {
  const std::string discussion = "0123456789abcdef0123456789ABCDEF01234567";
  const std::string mr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  const std::string repo = "/api/v1/repos/acme/widgets";
  // Each case names either the one write that must reach the host or the error that must come
  // back, both in the field sent.
  struct Case {
    ForgeKind kind;
    std::string command;
    Json args;
    std::string sent;  // "METHOD path body", or the error
  };
  // The id picks the endpoint. On GitLab draft:42 goes to draft_notes/42 and a bare 42 to
  // notes/42; on Gitea i17 and 17 both go to issues/comments/17. A GitLab discussion id may mix
  // upper and lower case, but with its first digit cut off it has 39 and is refused. Expected
  // DELETE lines end in a space because the body after it is empty.
  const std::vector<Case> cases = {
      {ForgeKind::kGitlab,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "draft:42"}, {"body", "v2"}},
       "PUT " + mr + R"(/draft_notes/42 {"note":"v2"})"},
      {ForgeKind::kGitlab,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "42"}, {"body", "v2"}},
       "PUT " + mr + R"(/notes/42 {"body":"v2"})"},
      {ForgeKind::kGitlab,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "draft:x"}, {"body", "v2"}},
       "bad:invalid comment id"},
      {ForgeKind::kGitlab,
       "pr_comment_delete",
       {{"threadId", "t"}, {"commentId", "draft:17"}},
       "DELETE " + mr + "/draft_notes/17 "},
      {ForgeKind::kGitlab,
       "pr_comment_delete",
       {{"threadId", "t"}, {"commentId", "17"}},
       "DELETE " + mr + "/notes/17 "},
      {ForgeKind::kGitlab, "pr_comment_delete", {{"threadId", "t"}, {"commentId", "draft:"}}, "bad:invalid comment id"},
      {ForgeKind::kGitlab,
       "pr_thread_resolve",
       {{"threadId", discussion}, {"resolved", true}},
       "PUT " + mr + "/discussions/" + discussion + R"( {"resolved":true})"},
      {ForgeKind::kGitlab,
       "pr_thread_resolve",
       {{"threadId", discussion.substr(1)}, {"resolved", false}},
       "bad:invalid thread id"},
      {ForgeKind::kGitea,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "i17"}, {"body", "v2"}},
       "PATCH " + repo + R"(/issues/comments/17 {"body":"v2"})"},
      {ForgeKind::kGitea,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "17"}, {"body", "v2"}},
       "PATCH " + repo + R"(/issues/comments/17 {"body":"v2"})"},
      {ForgeKind::kGitea,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "r17"}, {"body", "v2"}},
       "bad:a review summary cannot be changed from q7"},
      {ForgeKind::kGitea,
       "pr_comment_edit",
       {{"threadId", "t"}, {"commentId", "x17"}, {"body", "v2"}},
       "bad:invalid id"},
      {ForgeKind::kGitea,
       "pr_comment_delete",
       {{"threadId", "t"}, {"commentId", "i42"}},
       "DELETE " + repo + "/issues/comments/42 "},
      {ForgeKind::kGitea,
       "pr_thread_resolve",
       {{"threadId", "42"}, {"resolved", true}},
       "bad:Resolving conversations isn't available on this server"},
  };
  for (const auto& c : cases) {
    HostFixture f(c.kind);
    Json args = c.args;
    args["key"] = f.key(7);
    // Tells a request from an error by what comes first. "PUT /api..." has its space at position 3
    // and a colon not before the body, while "bad:invalid comment id" has its colon first. A
    // DELETE without any colon gives npos, which is larger than any position.
    bool sends = c.sent.find(' ') < c.sent.find(':');
    if (sends) {
      size_t space = c.sent.find(' ');
      // Cuts out the path between the first and the second space. The trailing space of the DELETE
      // lines is needed here, as it marks where the path ends.
      f.fake.route(c.sent.substr(0, space), c.sent.substr(space + 1, c.sent.find(' ', space + 1) - space - 1),
                   FakeAnswer{.body = "{}"});
    }
    auto result = f.call(c.command, args);
    std::string got = result ? "" : result.error();
    EXPECT_EQ(bool(result), sends) << got;
    // A write in the log replaces the error text. A case that expects a refusal therefore also
    // fails when a request went out before the refusal.
    for (const auto& r : f.fake.requests()) {
      if (r.method != "GET") got = r.method + " " + r.path + " " + r.body;
    }
    EXPECT_EQ(got, c.sent) << c.command << " " << c.args;
  }
}

TEST(CommentFlow, GiteaReviewCommentsGoWithTheirOneCommentReview) {
  HostFixture f(ForgeKind::kGitea);
  const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  Json reviews = Json::array();
  // Sixty reviews with one comment each and a blank body, which counts as having no summary.
  // Reviews 70 and 71 also hold one comment but have a verdict or a summary, so deleting either
  // would lose more than the comment.
  for (uint64_t id = 1; id <= 60; ++id) {
    reviews.push_back({{"id", id}, {"state", "COMMENT"}, {"body", " "}, {"comments_count", 1}});
  }
  reviews.push_back({{"id", 70}, {"state", "APPROVED"}, {"body", ""}, {"comments_count", 1}});
  reviews.push_back({{"id", 71}, {"state", "COMMENT"}, {"body", "summary"}, {"comments_count", 1}});
  f.fake.route("GET", pr + "/reviews", FakeAnswer{.body = reviews.dump()});
  // Review n holds comment n * 100, so 5500 belongs to review 55. Reviews 70 and 71 get a route as
  // well: their comments could be found if they were looked at.
  for (uint64_t id = 1; id <= 72; ++id) {
    f.fake.route("GET", pr + "/reviews/" + std::to_string(id) + "/comments",
                 FakeAnswer{.body = Json::array({{{"id", id * 100}}}).dump()});
  }
  f.fake.route("DELETE", pr + "/reviews/55", FakeAnswer{.status = 204});
  auto removed = f.call("pr_comment_delete", {{"key", f.key(7)}, {"threadId", "5500"}, {"commentId", "5500"}});
  ASSERT_TRUE(removed) << removed.error();
  auto targets = f.targets();
  EXPECT_EQ(targets.back(), "DELETE " + pr + "/reviews/55");
  // The search starts at the newest candidate and stops at the match, reading reviews 60, 59, 58,
  // 57, 56 and 55, which makes six.
  EXPECT_EQ(std::ranges::count_if(targets, [](const auto& t) { return t.ends_with("/comments"); }), 6)
      << "60 down to 55";
  // Only the 50 newest candidates are examined; a review with a summary or a verdict never is.
  for (std::string id : {"500", "7000", "7100"}) {
    f.fake.clear_log();
    auto refused = f.call("pr_comment_delete", {{"key", f.key(7)}, {"threadId", id}, {"commentId", id}});
    // Comment 500 sits in review 5. The fifty newest candidates are 60 down to 11, so the search
    // ends before reaching it and refuses instead of deleting.
    EXPECT_EQ(refused.error(),
              "bad:not-supported: this code host deletes a review comment only with its review; "
              "delete it on the code host")
        << id;
    EXPECT_EQ(std::ranges::count_if(f.targets(), [](const auto& t) { return t.starts_with("DELETE"); }), 0);
  }
  // The log holds the last round, for 7100, where nothing matches and the search runs to its limit
  // of fifty.
  EXPECT_EQ(std::ranges::count_if(f.targets(), [](const auto& t) { return t.ends_with("/comments"); }), 50);
}

TEST(CommentFlow, GiteaResolveProbesAgainWhenTheServerLostTheFeature) {
  HostFixture f(ForgeKind::kGitea);
  const std::string account = resolve_pr_target(f.state, f.key(7))->account.id;
  auto stored = find_forge_account(*app_config_dir(), account);
  ASSERT_TRUE(stored);
  // The features are written into the stored account directly, which sets up an account that
  // remembers more than its server offers now.
  stored->features = {"resolve", "replies"};
  ASSERT_TRUE(update_forge_account(*app_config_dir(), *stored));
  const std::string resolve = "/api/v1/repos/acme/widgets/pulls/comments/42/resolve";
  f.fake.route("POST", "/api/v1/repos/acme/widgets/pulls/comments/42/unresolve", FakeAnswer{.status = 204});
  // Reopening has an endpoint of its own, so the route for resolving isn't needed yet.
  EXPECT_TRUE(f.call("pr_thread_resolve", {{"key", f.key(7)}, {"threadId", "42"}, {"resolved", false}}));
  // The marks i and r stand for ordinary comments and review summaries, which have no resolved
  // state; a bare number is a code conversation.
  for (std::string id : {"i7", "r7"}) {
    EXPECT_EQ(f.call("pr_thread_resolve", {{"key", f.key(7)}, {"threadId", id}, {"resolved", true}}).error(),
              "bad:only code conversations can be resolved");
  }
  // notfound while the account lists "resolve": one probe; still offered, so the error stands and nothing is stored.
  f.fake.route("POST", resolve, FakeAnswer{.status = 404, .body = R"({"message":"not found"})"});
  f.fake.route("GET", "/swagger.v1.json",
               FakeAnswer{.body = R"({"paths":{"/repos/{owner}/{repo}/pulls/comments/{id}/resolve":{"post":{}},)"
                                  R"("/repos/{owner}/{repo}/pulls/comments/{id}/unresolve":{"post":{}}}})"});
  f.fake.clear_log();
  auto kept = f.call("pr_thread_resolve", {{"key", f.key(7)}, {"threadId", "42"}, {"resolved", true}});
  EXPECT_TRUE(kept.error().starts_with("notfound:")) << kept.error();
  EXPECT_EQ(std::ranges::count(f.targets(), std::string("GET /swagger.v1.json")), 1);
  // The 404 may just mean that this comment is gone. As the server still lists the endpoint, the
  // account must keep its features.
  EXPECT_EQ(find_forge_account(*app_config_dir(), account)->features, stored->features);
  // The server no longer offers it: the account gets the new list.
  f.fake.route("GET", "/swagger.v1.json", FakeAnswer{.body = R"({"paths":{}})"});
  // Now the same 404 has another meaning, and the message asks for a reload because the loaded
  // pull request was built on the old feature list.
  EXPECT_EQ(f.call("pr_thread_resolve", {{"key", f.key(7)}, {"threadId", "42"}, {"resolved", true}}).error(),
            "bad:this isn't available on this server any more; reload the pull request");
  EXPECT_EQ(find_forge_account(*app_config_dir(), account)->features, std::vector<std::string>{});
}

// Two steps are tested: which reviews may hold the uncertain comment, judged by login and time,
// and then the lookup that reads their comments. The lookup must either cover the whole window or
// say that it couldn't.
TEST(CommentFlow, GiteaLookupOfAnUncertainCommentKeepsToItsWindow) {
  constexpr uint64_t kStart = 1714557600000;  // 2024-05-01T10:00:00Z
  auto review = [](uint64_t id, const char* login, const char* state, const char* submitted, const char* updated) {
    return Json{{"id", id},
                {"user", {{"login", login}}},
                {"state", state},
                {"submitted_at", submitted},
                {"updated_at", updated}};
  };
  // A pending review has no submission time, so it is taken whatever the start of the window.
  EXPECT_TRUE(gitea_recent_own_review(review(1, "gitty", "PENDING", "", ""), "gitty", kStart));
  // Submitted an hour before the start but updated exactly at it: the later time counts and the
  // border belongs to the window. One second less, as in the next check, is outside.
  EXPECT_TRUE(gitea_recent_own_review(review(1, "gitty", "COMMENT", "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"),
                                      "gitty", kStart));
  EXPECT_FALSE(gitea_recent_own_review(review(1, "gitty", "COMMENT", "2024-05-01T09:00:00Z", "2024-05-01T09:59:59Z"),
                                       "gitty", kStart));
  // Logins are compared exactly, so Gitty is not gitty.
  EXPECT_FALSE(gitea_recent_own_review(review(1, "Gitty", "PENDING", "", ""), "gitty", kStart));
  EXPECT_EQ(gitea_window_text(0), "1970-01-01T00:00:00Z");
  // Milliseconds are cut off, not rounded up. A start of 10:00:00.999 asks from 10:00:00, so a
  // comment made within that second isn't missed.
  EXPECT_EQ(gitea_window_text(kStart + 999), "2024-05-01T10:00:00Z");

  HostFixture f(ForgeKind::kGitea);
  auto target = resolve_pr_target(f.state, f.key(7));
  ASSERT_TRUE(target);
  const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  Json reviews = Json::array();
  // Ten reviews lie inside the window and the eleventh, a month earlier, is outside, which keeps
  // the lookup just within its limit.
  for (uint64_t id = 1; id <= 10; ++id) reviews.push_back(review(id, "gitty", "COMMENT", "2024-05-01T11:00:00Z", ""));
  reviews.push_back(review(11, "gitty", "COMMENT", "2024-04-01T11:00:00Z", ""));
  f.fake.route("GET", pr + "/reviews", FakeAnswer{.body = reviews.dump()});
  for (uint64_t id = 1; id <= 11; ++id) {
    f.fake.route("GET", pr + "/reviews/" + std::to_string(id) + "/comments", FakeAnswer{.body = "[]"});
  }
  f.fake.route(
      "GET", "/api/v1/repos/acme/widgets/issues/7/comments",
      FakeAnswer{.body = R"([{"id":5,"body":"hi","user":{"login":"gitty"},"created_at":"2024-05-01T10:01:00Z"}])"});
  auto threads = gitea_find_posted(f.state, *target, kStart);
  ASSERT_TRUE(threads) << forge_error_display(threads.error());
  // Ten review lookups, none for the old review. The request for the conversation comments ends in
  // its query string and so isn't counted here.
  EXPECT_EQ(std::ranges::count_if(f.targets(), [](const auto& t) { return t.ends_with("/comments"); }), 10);
  EXPECT_EQ(f.targets().back(),
            "GET /api/v1/repos/acme/widgets/issues/7/comments?limit=50&since=2024-05-01T10%3A00%3A00Z");
  // Index 10 is the review with id 11. Moved into the window it makes eleven candidates, one too
  // many. The lookup then fails instead of reporting that nothing was found, since a retry would
  // take that for leave to post again.
  reviews[10]["submitted_at"] = "2024-05-01T11:00:00Z";
  f.fake.route("GET", pr + "/reviews", FakeAnswer{.body = reviews.dump()});
  auto refused = gitea_find_posted(f.state, *target, kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(forge_error_display(refused.error()),
            "network:could not check whether the comment was already posted (too many reviews)");
}

TEST(ReviewDiscard, GitlabDraftsAndGiteaPendingReview) {
  HostFixture lab(ForgeKind::kGitlab);
  const std::string drafts = "/api/v4/projects/acme%2Fwidgets/merge_requests/7/draft_notes";
  // The entry with a text id and the bare number 7 give no usable draft id and are passed over,
  // which leaves 1, 2 and 3.
  lab.fake.route("GET", drafts, FakeAnswer{.body = R"([{"id":1},{"id":"x"},7,{"id":2},{"id":3}])"});
  lab.fake.route("DELETE", drafts + "/1", FakeAnswer{.status = 204});
  lab.fake.route("DELETE", drafts + "/2", FakeAnswer{.status = 403, .body = R"({"message":"no"})"});
  // The 403 on draft 2 becomes the error of the whole command. Draft 1 is already deleted by then,
  // and draft 3 is not tried.
  EXPECT_TRUE(lab.answer("pr_review_discard", {{"key", lab.key(7)}}).get<std::string>().starts_with("scope:"));
  std::vector<std::string> deletes;
  for (const auto& t : lab.targets()) {
    if (t.starts_with("DELETE")) deletes.push_back(t);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE " + drafts + "/1", "DELETE " + drafts + "/2"}))
      << "the first failure ends it";

  HostFixture tea(ForgeKind::kGitea);
  const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  // The review to discard is found by its pending state, so the approved review 4 of the same
  // login must stay untouched.
  tea.fake.route("GET", pr + "/reviews",
                 FakeAnswer{.body = R"([{"id":4,"state":"APPROVED","user":{"login":"gitty"}},)"
                                    R"({"id":9,"state":"PENDING","user":{"login":"gitty"}}])"});
  tea.fake.route("DELETE", pr + "/reviews/9", FakeAnswer{.status = 204});
  EXPECT_EQ(tea.answer("pr_review_discard", {{"key", tea.key(7)}}), Json(nullptr));
  EXPECT_EQ(tea.targets().back(), "DELETE " + pr + "/reviews/9");
  tea.fake.route("GET", pr + "/reviews", FakeAnswer{.body = "[]"});
  tea.fake.clear_log();
  EXPECT_EQ(tea.answer("pr_review_discard", {{"key", tea.key(7)}}), Json(nullptr));
  // The one request is the list of reviews itself.
  EXPECT_EQ(tea.targets().size(), 1u) << "no pending review: nothing sent";
}

TEST(CommentFlow, CopyFoundWithAnOlderTextIsEditedToTheNewOne) {
  CommentFixture f;
  // The host now holds "teh fix", and the outbox keeps that text among the attempted ones.
  f.github.drop_after_next_write();
  ASSERT_FALSE(f.add("client-typo", {{"body", "teh fix"}}));
  // The same client id with a new text is a resend, not a second comment. The search goes by the
  // texts tried before, finds the old copy and edits it; a search for the new text alone would
  // find nothing and post a duplicate.
  auto again = f.add("client-typo", {{"body", "the fix"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.github.mutations(), (std::vector<std::string>{"addComment", "updateIssueComment"}));
  EXPECT_EQ(f.github.pull("acme/widgets", 7).comments.at(0)["body"], "the fix");
  EXPECT_FALSE(f.stored("client-typo"));
}

}  // namespace
}  // namespace q7::forge
