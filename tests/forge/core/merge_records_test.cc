// The small shared records and list readers: verdict texts, merge reasons and defaults as written, the id and
// text searches over host answers, label checks, GitHub review ids and auto-merge options.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "forge/core/merge_records_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// Matching is exact and depends on case, so "Approve", the snake case form and the empty text are
// all refused. The error repeats the refused text and lists the five accepted spellings.
TEST(MergeRecords, VerdictTextsAreExact) {
  EXPECT_EQ(parse_review_event("approve"), ReviewVerdict::kApprove);
  EXPECT_EQ(parse_review_event("approveWithSuggestions"), ReviewVerdict::kApproveWithSuggestions);
  EXPECT_EQ(parse_review_event("requestChanges"), ReviewVerdict::kRequestChanges);
  for (const char* text : {"Approve", "request_changes", ""}) {
    auto read = parse_review_event(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), fmt::format("unknown variant `{}`, expected one of `comment`, `approve`, "
                                        "`requestChanges`, `approveWithSuggestions`, `reject`",
                                        text));
  }
}

TEST(MergeRecords, ReasonsAndDefaultsWrittenInOrder) {
  OrderedJson out = OrderedJson::object();
  // An empty reason list is still written, as an empty array, so a reader finds the member in
  // either case.
  serialize_merge_reasons(out, "reasons", {});
  serialize_merge_reasons(out, "warnings", {{"draft", "Still a draft"}, {"checksFailing", "Checks fail"}});
  // The methods go in as squash, merge, rebase and come out as merge, rebase, squash. A title or
  // message that is not set is left out, down to an empty object for rebase.
  serialize_merge_defaults(out, {{"squash", {"T", "M"}}, {"merge", {std::nullopt, "only"}}, {"rebase", {}}});
  EXPECT_EQ(to_compact(out),
            R"({"reasons":[],"warnings":[{"code":"draft","message":"Still a draft"},)"
            R"({"code":"checksFailing","message":"Checks fail"}],)"
            R"("defaults":{"merge":{"message":"only"},"rebase":{},"squash":{"title":"T","message":"M"}}})");
  OrderedJson empty = OrderedJson::object();
  serialize_merge_defaults(empty, {});
  EXPECT_EQ(to_compact(empty), R"({"defaults":{}})");
}

TEST(MergeRecords, IdSearches) {
  // Only one element holds the number 12 as an object's id. The others are near misses: a text
  // "12", a bare 12, a negative number and a fraction.
  std::vector<Json> notes = {Json::parse(R"({"id":7})"),  Json::parse(R"({"id":"12"})"),
                             Json::parse(R"({"id":-3})"), Json::parse(R"({"id":3.5})"),
                             Json::parse("12"),           Json::parse(R"({"id":12})"),
                             Json::parse(R"({"id":3})")};
  EXPECT_TRUE(json_list_has_id(notes, 12));
  EXPECT_FALSE(json_list_has_id({Json::parse(R"({"id":"12"})")}, 12));
  EXPECT_FALSE(json_list_has_id(notes, 4));
  // The text "12", -3 and 3.5 do not count, which leaves 7, 12 and 3.
  EXPECT_EQ(max_json_id(notes), 12u);
  EXPECT_EQ(max_json_id({}), std::nullopt);
  // Without a usable id the answer is nullopt and not 0, so the caller can tell it from a real
  // floor.
  EXPECT_EQ(max_json_id({Json::parse(R"({"id":-1})"), Json::parse(R"({"id":"9"})")}), std::nullopt);
  EXPECT_EQ(strip_note_prefix("note:42"), "42");
  EXPECT_EQ(strip_note_prefix("note:"), "");
}

TEST(MergeRecords, DraftNoteFoundByBodyAboveTheFloor) {
  std::vector<Json> notes = {
      Json::parse(R"({"id":5,"note":"Summary"})"),
      Json::parse(R"({"id":6,"note":"Summary","position":{"new_line":1}})"),
      Json::parse(R"({"id":7,"note":"Summary","discussion_id":"abc"})"),
      Json::parse(R"({"id":8,"note":"  Summary\r\n","discussion_id":null,"position":null})"),
  };
  std::vector<std::string> tried = {"Summary"};
  EXPECT_EQ(gitlab_find_draft_note_by_body(notes, std::nullopt, tried), std::nullopt) << "no floor, no match";
  EXPECT_EQ(gitlab_find_draft_note_by_body(notes, 4, tried), notes[0]);
  // With floor 5, note 5 is out because the id must be greater. Note 6 has a position and note 7 a
  // discussion id. Note 8 holds null for both, which counts as absent, and its body equals
  // "Summary" once trimmed.
  EXPECT_EQ(gitlab_find_draft_note_by_body(notes, 5, tried), notes[3]) << "the floor itself and reply/diff notes pass";
  EXPECT_EQ(gitlab_find_draft_note_by_body(notes, 5, {"Other"}), std::nullopt);
}

TEST(MergeRecords, BlankOrControlTexts) {
  struct Case {
    // One bad text is enough for true, and an empty list gives false. U+0085 and 0x7F are control
    // characters, U+00A0 alone is blank, and the accented letter shows that text beyond ASCII is
    // accepted.
    std::vector<std::string> texts;
    bool expected;
  } cases[] = {
      {{"bug", " "}, true}, {{"bug", "ui"}, false}, {{"a\tb"}, true}, {{"a\u0085b"}, true},
      {{"\u00a0"}, true},   {{"caf\u00e9"}, false}, {{}, false},      {{"a\x7f"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(any_blank_or_control(c.texts), c.expected) << ::testing::PrintToString(c.texts);
}

TEST(MergeRecords, GithubAutoMergeOptions) {
  struct Case {
    const char* pull;
    const char* state;
    // A reason means that auto-merge is refused, and nullopt that it is offered. A missing
    // viewerCanEnableAutoMerge and a false one give different reasons. The merge queue is told
    // before the ready state, and "yes" is not the boolean true, so it does not count as a queue.
    std::optional<std::string> reason;
  } cases[] = {
      {R"({})", "blocked", "Auto-merge is not available on this server"},
      {R"({"viewerCanEnableAutoMerge":true,"isMergeQueueEnabled":true})", "ready",
       "This repository uses a merge queue \u2014 use the code host"},
      {R"({"viewerCanEnableAutoMerge":true})", "draft", "This pull request is still a draft"},
      {R"({"viewerCanEnableAutoMerge":true})", "ready", "Nothing to wait for \u2014 merge now"},
      {R"({"viewerCanEnableAutoMerge":true})", "merged", "This pull request is not open"},
      {R"({"viewerCanEnableAutoMerge":false})", "blocked", "Auto-merge is turned off for this repository"},
      {R"({"viewerCanEnableAutoMerge":true,"isMergeQueueEnabled":"yes"})", "blocked", std::nullopt},
  };
  for (const auto& c : cases) {
    // The method list and the reason start out stale, so the checks below fail if the function
    // leaves either one as it was.
    AutoMergeOptions info{
        .state = c.state, .methods = {"merge", "squash"}, .autoMergeMethods = {"stale"}, .autoMergeReason = "stale"};
    github_auto_merge_options(Json::parse(c.pull), info);
    EXPECT_EQ(info.autoMergeReason, c.reason) << c.pull << " " << c.state;
    EXPECT_EQ(info.canAutoMerge, !c.reason);
    // When auto-merge is offered, it takes over the methods allowed for a plain merge; otherwise
    // the list must be emptied.
    EXPECT_EQ(info.autoMergeMethods, c.reason ? std::vector<std::string>{} : info.methods);
  }
}

}  // namespace
}  // namespace q7::forge
