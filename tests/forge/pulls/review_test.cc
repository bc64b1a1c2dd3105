// The review outbox commands against a connected GitHub account on the fake code host (no request is made).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_dirs.h"
#include "forge/github_fixture.h"
#include "forge/pulls/review_internal.h"
#include "support/fake_forge.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using test::FakeForge;

// Each test gets a connected fake account and an empty drafts folder. The folder lies under the
// app data directory rather than in the fixture, so entries would carry over between tests if it
// were not removed both before and after.
struct OutboxFixture {
  OutboxFixture() {
    account = test::connect_fake_github(fake, state);
    key = fake.http_host() + "/acme/widgets#7";
    canonical = key;
    fs::remove_all(drafts());
    // Cleared after connecting, so that a later look at requests() shows only what the outbox
    // commands sent.
    fake.clear_log();
  }
  ~OutboxFixture() { fs::remove_all(drafts()); }
  static fs::path drafts() { return *app_data_dir() / "pr-review"; }

  CommandResult call(const std::string& name, const Json& args) {
    // Commands are found by name, as a caller would reach them. An unknown name comes back as an
    // error result, so a misspelt command fails its assertion.
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  // The fields of extra replace defaults of the same name, so {"mode", "later"} overrides "single"
  // and the other fields stay valid.
  CommandResult save(const std::string& id, const std::string& body, Json extra = Json::object()) {
    Json entry = {{"clientId", id}, {"body", body}, {"mode", "single"}, {"headSha", "abc1234"}};
    entry.update(extra);
    return call("pr_draft_save", {{"key", key}, {"entry", entry}});
  }
  // On failure this records a test failure and returns a null Json, which does not compare equal
  // to the empty array of an empty outbox.
  Json list() {
    auto listed = call("pr_outbox_list", {{"key", key}});
    EXPECT_TRUE(listed) << listed.error();
    return listed ? Json::parse(answer_to_text(*listed)) : Json();
  }
  // Counts by account rather than by pull request. The result is dereferenced unchecked, so use it
  // only where the command must succeed.
  uint64_t count() { return call("pr_outbox_count", {{"accountId", account}})->get<uint64_t>(); }

  FakeForge fake;
  ForgeState state;
  // Members are initialised in declaration order, so state has to stay above the table that is
  // built from it.
  CommandTable table = forge_commands(state);
  std::string account;
  std::string key;
  std::string canonical;
};

TEST(ReviewOutbox, DraftsAreSavedListedCountedAndDropped) {
  OutboxFixture f;
  EXPECT_EQ(f.list(), Json::array());
  EXPECT_EQ(f.count(), 0u);
  ASSERT_TRUE(f.save("client-one", "", {{"anchor", nullptr}}));  // an empty draft is kept
  // 65536 bytes is exactly 64 KB, the longest body accepted; the refusals below try 65537.
  ASSERT_TRUE(f.save("client-two", std::string(65536, 'x'),
                     {{"anchor", {{"path", "src/a.cc"}, {"file", true}}}, {"inReplyTo", nullptr}}));
  // A spelling with a leading zero names the same pull request.
  auto zero = f.fake.http_host() + "/acme/widgets#007";
  // The entry may also be an array with its fields by position: the fifth element, "T1", is listed
  // back as inReplyTo. It is third in the list although "client-three" sorts before "client-two",
  // so the order is not by id.
  ASSERT_TRUE(f.call("pr_draft_save",
                     {{"key", zero}, {"entry", Json::array({"client-three", nullptr, "hi", "review", "T1", "abc"})}}));
  auto listed = f.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["state"], "draft");
  EXPECT_EQ(listed[2]["inReplyTo"], "T1");
  EXPECT_EQ(f.count(), 3u);

  struct Refusal {
    std::string id;
    std::string body;
    Json extra;
    std::string error;
  };
  // Each row breaks one rule and keeps the rest valid: an id of 7 characters, one of 65, one with
  // an underscore, a body one byte too long, a path that climbs out of the project, and an unknown
  // mode.
  const Refusal refusals[] = {
      {"client1", "b", Json::object(), "bad:invalid client id"},
      {std::string(65, 'a'), "b", Json::object(), "bad:invalid client id"},
      {"client_one", "b", Json::object(), "bad:invalid client id"},
      {"client-one", std::string(65537, 'x'), Json::object(), "bad:the comment is too long (64 KB max)"},
      {"client-one", "b", {{"anchor", {{"path", "../etc/passwd"}, {"file", true}}}}, "bad:path outside project"},
      {"client-one", "b", {{"mode", "later"}}, "invalid args `entry` for command `pr_draft_save`: unknown variant"},
  };
  for (const auto& r : refusals) {
    auto saved = f.save(r.id, r.body, r.extra);
    ASSERT_FALSE(saved) << r.error;
    // Only the start is compared, so an error may go on with more detail.
    EXPECT_EQ(saved.error().substr(0, r.error.size()), r.error);
  }
  {
    // Marks the comment as being sent, which blocks both saving and dropping it. The inner block
    // releases the mutex before the commands run.
    std::lock_guard lock(f.state.sending_comments.mutex);
    f.state.sending_comments.value.insert("client-two");
  }
  EXPECT_EQ(f.save("client-two", "b").error(), "bad:this comment is being sent");
  EXPECT_EQ(f.call("pr_outbox_drop", {{"key", f.key}, {"clientId", "client-two"}}).error(),
            "bad:this comment is being sent");

  ASSERT_TRUE(f.call("pr_outbox_drop", {{"key", f.key}, {"clientId", "client-one"}}));
  // Dropping an id that was never stored succeeds and removes nothing, so three entries less one
  // leaves two.
  ASSERT_TRUE(f.call("pr_outbox_drop", {{"key", f.key}, {"clientId", "never-stored"}}));
  EXPECT_EQ(f.list().size(), 2u);
  EXPECT_EQ(f.call("pr_outbox_count", {{"accountId", "a b"}}).error(), "bad:invalid account id");
  EXPECT_EQ(f.call("pr_outbox_list", {{"key", "elsewhere.example/acme/widgets#1"}}).error(),
            "auth:no account connected for elsewhere.example");
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(ReviewOutbox, FailedEntriesReturnToDraftAndInterruptedSendsListAsFailed) {
  OutboxFixture f;
  OutboxEntry failed{.clientId = "client-one",
                     .body = "old",
                     .headSha = "abc",
                     .createdAt = 5,
                     .updatedAt = 6,
                     .state = OutboxState::kFailed,
                     .attempts = 2,
                     .error = "network:reset",
                     .firstAttemptAt = 5,
                     .uncertain = true,
                     .attemptedBodies = {"old"}};
  OutboxEntry sending{.clientId = "client-two", .body = "x", .headSha = "abc", .state = OutboxState::kSending};
  // Written straight to the store, because a save through the command produces a draft and could
  // not set up these states.
  ASSERT_TRUE(put_outbox_entry(f.drafts(), f.account, f.canonical, failed));
  ASSERT_TRUE(put_outbox_entry(f.drafts(), f.account, f.canonical, sending));

  auto listed = f.list();
  // The file says kSending, but the id is not in sending_comments, so no send is running. The
  // listing reports it as failed and uncertain, since the comment may or may not have arrived.
  EXPECT_EQ(listed[1]["state"], "failed");
  EXPECT_EQ(listed[1]["error"], "network:interrupted");
  EXPECT_EQ(listed[1]["uncertain"], true);
  // Only the listed view changes; the stored state stays kSending.
  EXPECT_EQ((*find_outbox_entry(f.drafts(), f.account, f.canonical, "client-two"))->state, OutboxState::kSending);
  {
    std::lock_guard lock(f.state.sending_comments.mutex);
    f.state.sending_comments.value.insert("client-two");
  }
  // With the id in the set, the same stored entry is listed as sending.
  EXPECT_EQ(f.list()[1]["state"], "sending");

  // Saving over a failed entry makes it a draft and clears the error, but keeps the creation time,
  // the attempt count and the bodies already tried.
  ASSERT_TRUE(f.save("client-one", "new"));
  auto draft = **find_outbox_entry(f.drafts(), f.account, f.canonical, "client-one");
  EXPECT_EQ(draft.state, OutboxState::kDraft);
  EXPECT_FALSE(draft.error);
  EXPECT_EQ(draft.createdAt, 5u);
  EXPECT_EQ(draft.attempts, 2u);
  EXPECT_EQ(draft.attemptedBodies, std::vector<std::string>{"old"});
  EXPECT_GT(draft.updatedAt, 6u);

  OutboxEntry again{.clientId = "client-one", .body = "typed", .headSha = "abc", .createdAt = 99};
  // The new text wins while the history comes from the stored entry: createdAt stays 5 rather than
  // 99, and attempts stays 2.
  keep_failed_comment(f.key, again, ForgeError::network("offline"));
  auto kept = **find_outbox_entry(f.drafts(), f.account, f.canonical, "client-one");
  EXPECT_EQ(kept.state, OutboxState::kFailed);
  EXPECT_EQ(kept.error, "network:offline");
  EXPECT_EQ(kept.body, "typed");
  EXPECT_EQ(kept.createdAt, 5u);
  EXPECT_EQ(kept.attempts, 2u);
  // A summary comment and an id that is too short are not stored. The call gives no result to
  // check, so the store is searched instead.
  for (auto refused :
       {OutboxEntry{.clientId = "client-sum", .mode = CommentMode::kSummary}, OutboxEntry{.clientId = "short"}}) {
    keep_failed_comment(f.key, refused, ForgeError::network("offline"));
    EXPECT_FALSE(*find_outbox_entry(f.drafts(), f.account, f.canonical, refused.clientId));
  }
  // No account is connected for this host; the call just has to return normally.
  keep_failed_comment("elsewhere.example/acme/widgets#1", again, ForgeError::network("offline"));
}

TEST(ReviewOutbox, LimitAndUnreadableFile) {
  OutboxFixture f;
  std::vector<OutboxEntry> full;
  // Ids run from client-0000 to client-0199, so client-0200 would be entry 201, while client-0007
  // replaces an existing one and still fits.
  for (int i = 0; i < 200; ++i) {
    full.push_back(OutboxEntry{.clientId = fmt::format("client-{:04}", i), .body = "b", .headSha = "h"});
  }
  ASSERT_TRUE(write_outbox_entries(f.drafts(), f.account, f.canonical, full));
  EXPECT_EQ(f.save("client-0200", "b").error(),
            "bad:too many unsent comments on this pull request (200); send or discard some first");
  EXPECT_TRUE(f.save("client-0007", "b"));

  auto path = *outbox_file_path(f.drafts(), f.account, f.canonical);
  test::write_text(path, "{");
  // An unreadable file counts as one and is left in place, so the listing that follows still finds
  // it.
  EXPECT_EQ(f.count(), 1u);
  auto listed = f.call("pr_outbox_list", {{"key", f.key}});
  ASSERT_FALSE(listed);
  const std::string prefix = "bad:the saved review drafts were unreadable and were moved aside to ";
  ASSERT_EQ(listed.error().substr(0, prefix.size()), prefix);
  // The message ends with the bare name of the moved file, which stays in the original's folder.
  EXPECT_TRUE(fs::exists(path.parent_path() / listed.error().substr(prefix.size())));
  EXPECT_NE(listed.error().find(".json.corrupt-"), std::string::npos);
  // The damage is reported once; with the file moved away, the outbox is simply empty.
  EXPECT_EQ(f.list(), Json::array());
  EXPECT_EQ(f.count(), 0u);
}

}  // namespace
}  // namespace q7::forge
