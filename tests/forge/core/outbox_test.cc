// The review outbox: the entry record's JSON both ways and the per-pull-request store on real files.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kKey = "github.com/acme/widgets#7";

// The timestamps and the head are fixed, so the JSON expected below can be written out in full.
// Anchor, mode and state keep their defaults.
OutboxEntry entry(std::string id, std::string body = "looks good") {
  return OutboxEntry{
      .clientId = std::move(id), .body = std::move(body), .headSha = "abc", .createdAt = 1, .updatedAt = 2};
}

// Builds an added line on the right side, where the line number and the new number must agree.
LinePos pos(uint64_t line) { return LinePos{.side = "right", .line = line, .old = 0, .new_ = line, .type = "add"}; }

TEST(OutboxRecords, WrittenCompactInFieldOrderAndReadBack) {
  // This entry sets all the optional members, so a member that the writer or the reader forgets
  // breaks the comparison at the end.
  auto full = entry("client-0001");
  full.anchor = LineAnchor{.path = "src/a.cc", .oldPath = "src/b.cc", .end = pos(9), .start = pos(7)};
  full.mode = CommentMode::kReview;
  full.inReplyTo = "T1";
  full.state = OutboxState::kFailed;
  full.attempts = 2;
  full.error = "network:reset";
  full.firstAttemptAt = 5;
  full.uncertain = true;
  full.attemptMode = CommentMode::kSingle;
  full.refId = "R";
  full.attemptedBodies = {"a", "b"};
  full.draftFloor = 3;
  full.compensate = "UNAPPROVED:x";
  auto bare = entry("client-0002");
  bare.anchor = FileAnchor{.path = "README"};
  auto none = entry("client-0003");

  std::string text = to_compact(serialize_outbox_entries({full, bare, none}));
  // The last entry shows the defaults. A missing anchor is written as null, while the other unset
  // members, such as error or refId, are left out.
  EXPECT_EQ(text.substr(text.find("{\"clientId\":\"client-0003\"")),
            R"({"clientId":"client-0003","anchor":null,"body":"looks good","mode":"single","headSha":"abc",)"
            R"("createdAt":1,"updatedAt":2,"state":"draft","attempts":0,"uncertain":false}])");
  EXPECT_NE(text.find(R"("anchor":{"path":"README","file":true})"), std::string::npos);
  EXPECT_NE(text.find(R"("anchor":{"path":"src/a.cc","oldPath":"src/b.cc","end":{"side":"right")"), std::string::npos);
  auto back = read_outbox_entries(*parse_json(text));
  ASSERT_TRUE(back) << back.error();
  // Comparing whole records covers the members that the text checks above do not look at.
  EXPECT_EQ(*back, (std::vector<OutboxEntry>{full, bare, none}));
}

TEST(OutboxRecords, ReaderRefusals) {
  struct Case {
    std::string element;
    std::string error;  // "" when it reads
  };
  // The shared start has no mode and no state, so each case can supply, misspell or omit them.
  const std::string base = R"("clientId":"client-01","body":"b","headSha":"h","createdAt":1,"updatedAt":1,)";
  // An unknown member is skipped, a mode may be written as an object with one null member, and
  // null is accepted for anchor and error but not for attemptedBodies. 4294967296 is 2^32, one
  // more than a 32-bit unsigned number holds. The array form has 17 elements, one fewer than the
  // 18 members of an entry.
  const Case cases[] = {
      {"{" + base + R"("mode":"single","state":"draft","extra":[1,{}]})", ""},
      {"{" + base + R"("mode":{"review":null},"state":"sending","anchor":null,"error":null})", ""},
      {"{" + base + R"("mode":"Single","state":"draft"})",
       "unknown variant `Single`, expected one of `single`, `review`, `summary`"},
      {"{" + base + R"("mode":"single","state":"gone"})",
       "unknown variant `gone`, expected one of `draft`, `sending`, `failed`"},
      {R"({"clientId":"client-01","mode":"single"})", "missing field `body`"},
      {"{" + base + R"("mode":"single"})", "missing field `state`"},
      {"{" + base + R"("mode":"single","state":"draft","attempts":4294967296})", "invalid type for field `attempts`"},
      {"{" + base + R"("mode":"single","state":"draft","attemptedBodies":null})",
       "invalid type for field `attemptedBodies`"},
      {"{" + base + R"("mode":"single","state":"draft","anchor":{"path":"x"}})",
       "data did not match any variant of untagged enum Anchor"},
      {R"(["client-01",null,"b","single",null,"h",1,1,"draft",0,null,null,false,null,null,[],null])",
       "invalid length 17"},
  };
  for (const auto& c : cases) {
    // The reader takes a whole list, so the single element is wrapped in brackets.
    auto read = read_outbox_entries(*parse_json("[" + c.element + "]"));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.element << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.element;
      // Only a part of the message is compared, so the reader may add more text around it.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // A line anchor wins over a file anchor when both fit.
  auto both = read_anchor(
      *parse_json(R"({"path":"a","file":true,"end":{"side":"left","line":1,"old":1,"new":0,"type":"del"}})"));
  // The outer check is for a read that worked, the inner one for an anchor that is present, since
  // a null anchor also reads without an error.
  ASSERT_TRUE(both && *both);
  EXPECT_TRUE(std::holds_alternative<LineAnchor>(**both));
}

TEST(OutboxRecords, IdsAndAttemptedBodies) {
  // Client ids are 8 to 64 characters long. A dash is allowed, as the ids in the other tests show,
  // but an underscore and a dot are not.
  EXPECT_FALSE(is_valid_client_id("abcdefg"));
  EXPECT_TRUE(is_valid_client_id("abcdefgh"));
  EXPECT_TRUE(is_valid_client_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_client_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_client_id("abcd_efgh"));
  EXPECT_FALSE(is_valid_client_id("abcd.efgh"));
  // Account ids may be shorter and may hold an underscore. They become a folder name under the
  // drafts folder, so "../x" must be refused.
  EXPECT_TRUE(is_valid_account_id("gh_1-x"));
  EXPECT_FALSE(is_valid_account_id(""));
  EXPECT_FALSE(is_valid_account_id("../x"));
  EXPECT_FALSE(is_valid_account_id(std::string(65, 'a')));

  EXPECT_EQ(normalize_comment_text("  a\r\nb\r\n\t"), "a\nb");
  std::vector<std::string> bodies;
  // Despite its name the function appends a body and keeps the last ten. After twelve calls "0"
  // and "1" are gone and "2" to "11" remain.
  for (int i = 0; i < 12; ++i) drop_attempted_body(bodies, std::to_string(i));
  // The body is normalized to "5" before it is compared, so the stored "5" moves to the end and no
  // second copy is added.
  drop_attempted_body(bodies, " 5\r\n");
  EXPECT_EQ(bodies, (std::vector<std::string>{"2", "3", "4", "6", "7", "8", "9", "10", "11", "5"}));
  drop_attempted_body(bodies, "12");
  drop_attempted_body(bodies, "13");
  EXPECT_EQ(bodies.size(), 10u);
  // The list was full, so "12" pushed out "2" and "13" pushed out "3".
  EXPECT_EQ(bodies.front(), "4");
}

TEST(OutboxStore, PutReplaceRemoveAndLimit) {
  test::TempDir dir;
  auto drafts = dir / "pr-review";
  ASSERT_TRUE(put_outbox_entry(drafts, "acc1", kKey, entry("client-a1")));
  ASSERT_TRUE(put_outbox_entry(drafts, "acc1", kKey, entry("client-b2")));
  // An id that is already stored replaces its entry, so the list below still has two elements and
  // the changed one keeps its place.
  ASSERT_TRUE(put_outbox_entry(drafts, "acc1", kKey, entry("client-a1", "changed")));
  auto listed = load_outbox_entries(drafts, "acc1", kKey);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].body, "changed");  // replaced in place
  auto path = *outbox_file_path(drafts, "acc1", kKey);
  EXPECT_EQ(path.parent_path(), drafts / "acc1");
  // The name is 16 characters followed by ".json".
  EXPECT_EQ(path.filename().string().size(), 16u + 5u);
  // The key is the first member of the file. With its quotes, braces and comma it takes 8 + 25 + 2
  // = 35 characters.
  EXPECT_EQ(test::read_text(path).substr(0, 35), R"({"key":"github.com/acme/widgets#7",)");

  EXPECT_TRUE(remove_outbox_entry(drafts, "acc1", kKey, "client-zz"));  // not stored: no failure
  ASSERT_TRUE(remove_outbox_entry(drafts, "acc1", kKey, "client-a1"));
  ASSERT_TRUE(remove_outbox_entry(drafts, "acc1", kKey, "client-b2"));
  EXPECT_FALSE(fs::exists(path));  // the last entry takes the file with it

  std::vector<OutboxEntry> full;
  // The padded number keeps every id at 11 characters, within the range for client ids.
  for (int i = 0; i < 200; ++i) full.push_back(entry(fmt::format("client-{:04}", i)));
  ASSERT_TRUE(write_outbox_entries(drafts, "acc1", kKey, full));
  // The id client-0200 is new and would be the 201st entry, so it is refused.
  auto over = put_outbox_entry(drafts, "acc1", kKey, entry("client-0200"));
  ASSERT_FALSE(over);
  EXPECT_EQ(forge_error_display(over.error()),
            "bad:too many unsent comments on this pull request (200); send or discard some first");
  // At the limit a stored entry can still be replaced, because the count does not grow.
  EXPECT_TRUE(put_outbox_entry(drafts, "acc1", kKey, entry("client-0199", "again")));
  EXPECT_EQ(*count_outbox_entries(drafts, "acc1"), 200u);

  // The account id is checked before it becomes part of a path, so the slash gives an error and no
  // nested folder.
  EXPECT_EQ(forge_error_display(put_outbox_entry(drafts, "a/b", kKey, entry("client-a1")).error()),
            "bad:invalid account id");
  ASSERT_TRUE(delete_account_drafts(drafts, "acc1"));
  EXPECT_FALSE(fs::exists(drafts / "acc1"));
  // Deleting the drafts of an account whose folder is already gone counts as success.
  EXPECT_TRUE(delete_account_drafts(drafts, "acc1"));
}

TEST(OutboxStore, UnreadableFileIsMovedAsideOnceAndCountedUntilThen) {
  TEST_ClockRestore clock;  // the clock moves forward below
  test::TempDir dir;
  auto drafts = dir / "pr-review";
  // A healthy file of another pull request in the same account adds one to each count below.
  ASSERT_TRUE(put_outbox_entry(drafts, "acc1", "github.com/acme/other#1", entry("client-a1")));
  auto path = *outbox_file_path(drafts, "acc1", kKey);
  // Broken JSON, and a file of another pull request whose name digest would collide.
  const std::string other_key = R"({"key":"github.com/acme/widgets#8","entries":)" +
                                to_compact(serialize_outbox_entries({entry("client-c3")})) + "}";
  // This content is valid for kKey and is the starting point for the damaged variants. The second
  // text given to store_corruptions has the right key, but its entries are an object and not a
  // list.
  const std::string own = R"({"key":")" + std::string(kKey) + R"(","entries":)" +
                          to_compact(serialize_outbox_entries({entry("client-c3")})) + "}";
  auto damaged = test::store_corruptions(own, R"({"key":")" + std::string(kKey) + R"(","entries":{}})");
  // This file parses well, and only the key inside it gives it away. The loader therefore has to
  // compare the stored key with the one it was asked for.
  damaged.push_back({"another pull request's", other_key});
  for (const auto& [name, content] : damaged) {
    SCOPED_TRACE(name);
    test::write_text(path, content);
    // Counting must leave the damaged file where it is, since the load below still has to find it
    // there.
    EXPECT_EQ(*count_outbox_entries(drafts, "acc1"), 2u);  // the damaged file counts as one
    testing::internal::CaptureStderr();
    // The first load reports the damage and moves the file aside, so the user learns where the old
    // drafts went.
    auto listed = load_outbox_entries(drafts, "acc1", kKey);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(listed);
    test::expect_set_aside_once(path.parent_path(), path.stem().string() + ".json.corrupt-", content, err);
    const std::string prefix = "bad:the saved review drafts were unreadable and were moved aside to ";
    auto text = forge_error_display(listed.error());
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    auto aside = text.substr(prefix.size());
    // The aside name starts with the 16 characters of the original name and ".json.corrupt-",
    // which is 14 more.
    EXPECT_EQ(aside.substr(0, 30), path.stem().string() + ".json.corrupt-");
    // The bytes are kept unchanged, so the drafts can still be recovered by hand.
    EXPECT_EQ(test::read_text(path.parent_path() / aside), content);
    // After the move there is no file under the old name, and the store reads as empty without an
    // error.
    EXPECT_EQ(load_outbox_entries(drafts, "acc1", kKey)->size(), 0u);
    EXPECT_EQ(*count_outbox_entries(drafts, "acc1"), 1u);  // aside files are not counted
    // The next round expects to set aside its own file, so this one is taken away first.
    fs::remove(path.parent_path() / aside);
    TEST_advance_clock(std::chrono::milliseconds(5));
  }
  // An account without a folder has zero entries and is not an error.
  EXPECT_EQ(*count_outbox_entries(drafts, "nobody"), 0u);
}

}  // namespace
}  // namespace q7::forge

namespace q7::forge {
namespace {

// Takes each member on its own, unlike pos above, so a case can build positions whose parts
// contradict each other.
LinePos at(std::string side, uint64_t line, uint64_t old, uint64_t new_, std::string type) {
  return LinePos{.side = std::move(side), .line = line, .old = old, .new_ = new_, .type = std::move(type)};
}

TEST(CommentChecks, BodiesAndAnchors) {
  // The no-break space counts as blank too, so this body is empty once trimmed.
  EXPECT_EQ(check_comment_body(" \t\n\u00a0").error().message, "the comment is empty");
  // The length is measured before trimming: this body is 65537 bytes long although only the "x"
  // would remain. The next one is exactly 65536 bytes and passes.
  EXPECT_EQ(check_comment_body("x" + std::string(65536, ' ')).error().message, "the comment is too long (64 KB max)");
  EXPECT_TRUE(check_comment_body(" x" + std::string(65534, ' ')));
  // Only the pair of carriage return and line feed is turned into a line break; a lone carriage
  // return stays.
  EXPECT_EQ(normalize_comment_text("a\rb"), "a\rb");

  struct Case {
    Anchor anchor;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {LineAnchor{.path = "a", .end = at("right", 0, 0, 0, "add")}, "invalid line anchor"},
      {LineAnchor{.path = "a", .end = at("left", 3, 3, 3, "ctx")}, "invalid line anchor"},
      {LineAnchor{.path = "a", .end = at("right", 3, 3, 3, "del")}, "invalid line anchor"},
      {LineAnchor{.path = "a", .end = at("right", 4, 3, 3, "ctx")}, "invalid line anchor"},
      {LineAnchor{.path = "a", .end = at("right", 15, 12, 15, "add"), .start = at("left", 10, 10, 0, "del")}, ""},
      {LineAnchor{.path = "a", .end = at("right", 15, 15, 15, "ctx"), .start = at("right", 20, 20, 20, "ctx")},
       "invalid line range"},
      {LineAnchor{.path = "a", .end = at("right", 15, 15, 15, "ctx"), .start = at("right", 0, 1, 0, "add")},
       "invalid line range"},
      {LineAnchor{.path = "a", .end = at("right", 501, 501, 501, "ctx"), .start = at("right", 1, 1, 1, "ctx")}, ""},
      {LineAnchor{.path = "a", .end = at("right", 502, 500, 502, "ctx"), .start = at("right", 1, 0, 1, "add")},
       "the range is too long"},
      {FileAnchor{.path = "src/a.cc", .file = false}, "invalid file anchor"},
      {FileAnchor{.path = "../x"}, "path outside project"},
      {FileAnchor{.path = "src/a.cc", .oldPath = "a/../../b"}, "path outside project"},
      {FileAnchor{.path = "c:x"}, "invalid path"},
      {FileAnchor{.path = "./."}, "empty path"},
      {LineAnchor{.path = "", .end = at("right", 3, 3, 3, "ctx")}, "empty path"},
      {FileAnchor{.path = "src/a.cc", .oldPath = "."}, "empty path"},
  };
  for (const auto& c : cases) {
    auto checked = check_comment_anchor(c.anchor);
    EXPECT_EQ(checked ? "" : forge_error_display(checked.error()), c.error.empty() ? "" : "bad:" + c.error)
        << to_compact(serialize_anchor(c.anchor));
  }
}

TEST(CommentChecks, PostedCopyIsFoundOnlyWhereAndWhenItCanBe) {
  // Milliseconds since 1970, the same unit that firstAttemptAt holds.
  const uint64_t first = 1'700'000'000'000;
  auto comment = [](std::string id, std::string body, std::string created, bool pending = false) {
    return PrComment{.id = std::move(id),
                     .author = {.login = "me"},
                     .body = std::move(body),
                     .createdAt = std::move(created),
                     .pending = pending};
  };
  // 2023-11-14T22:13:20Z is `first`.
  std::vector<PrThread> threads = {
      PrThread{.id = "T0", .comments = {comment("C0", "hello", "2023-11-14T22:10:20Z")}},  // 3 min before
      PrThread{.id = "T1", .comments = {comment("C1", "hello", "2023-11-14T22:12:20Z", true)}},
      PrThread{.id = "T2", .comments = {comment("C2", "old text\r\n", "2023-11-14T22:12:21Z")}},
      PrThread{.id = "T3", .path = "a.cc", .side = "right", .line = 9, .comments = {comment("C3", "on line", "")}},
  };
  OutboxEntry e{.clientId = "client-01", .body = "hello", .firstAttemptAt = first};
  EXPECT_FALSE(match_posted_comment(threads, "me", e));  // too old, or pending for a single comment
  e.attemptedBodies = {"old text"};
  // T2 is found through an earlier body, and the last member is false. The matches on the current
  // body below have true there.
  EXPECT_EQ(match_posted_comment(threads, "me", e), (PostedMatch{"T2", "C2", false, false}));
  // The author's login is compared with its case.
  EXPECT_FALSE(match_posted_comment(threads, "Me", e));
  // A review leaves its comments pending, so C1 now qualifies and is found before T2.
  e.attemptMode = CommentMode::kReview;
  EXPECT_EQ(match_posted_comment(threads, "me", e), (PostedMatch{"T1", "C1", true, true}));

  OutboxEntry line{.clientId = "client-02",
                   .anchor = LineAnchor{.path = "a.cc", .end = at("right", 9, 9, 9, "ctx")},
                   .body = " on line "};
  // This entry has no first attempt time, so C3 is not ruled out by its empty creation time. The
  // spaces around the body are trimmed before the comparison.
  EXPECT_EQ(match_posted_comment(threads, "me", line), (PostedMatch{"T3", "C3", false, true}));
  // The line number is still 9, but the thread sits on the right side, so the side takes part in
  // the match.
  std::get<LineAnchor>(*line.anchor).end = at("left", 9, 9, 0, "del");
  EXPECT_FALSE(match_posted_comment(threads, "me", line));
  line.anchor.reset();
  // A reply is matched by the id of its thread and needs no anchor, even though T3 itself sits on
  // a line.
  line.inReplyTo = "T3";
  EXPECT_TRUE(match_posted_comment(threads, "me", line));
}

}  // namespace
}  // namespace q7::forge
