// The readers of GitLab merge requests, people, auto-merge, note positions and discussion ids.
#include <gtest/gtest.h>

#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

TEST(GitlabReaders, MergeRequestSummaries) {
  // Each odd member tests one reading: "locked" counts as open, a pipeline waiting for a resource
  // as pending, an empty sha as no head, and a null author as "ghost". The key takes its project
  // from the full reference, "group/sub/project!42", with "#" in place of "!".
  Json mr = {{"iid", 42},
             {"references", {{"full", "group/sub/project!42"}}},
             {"title", "Fix"},
             {"web_url", "w"},
             {"state", "locked"},
             {"draft", true},
             {"detailed_merge_status", "not_approved"},
             {"head_pipeline", {{"status", "waiting_for_resource"}}},
             {"user_notes_count", 3},
             {"sha", ""},
             {"source_branch", "f"},
             {"target_branch", "main"},
             {"author", nullptr}};
  auto s = gitlab_parse_pr_summary(mr, "gl.example", "gl-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "gl.example/group/sub/project#42");
  EXPECT_EQ(s->state, "open");
  EXPECT_TRUE(s->draft);
  EXPECT_EQ(s->reviewDecision, "reviewRequired");
  EXPECT_EQ(s->checks, "pending");
  EXPECT_EQ(s->comments, 3u);
  EXPECT_FALSE(s->headSha);
  EXPECT_EQ(s->author.login, "ghost");

  // Without references, the project is the part of the address between the host and
  // "/-/merge_requests/". A missing author leaves the login empty, unlike the null author above.
  Json by_url = {{"iid", 42}, {"web_url", "https://gl.example/group/sub/project/-/merge_requests/42"}};
  auto u = gitlab_parse_pr_summary(by_url, "gl.example", "gl-1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->project, "group/sub/project");
  EXPECT_EQ(u->author.login, "") << "no author member";
  EXPECT_EQ(u->checks, "none");
  EXPECT_FALSE(u->reviewDecision);

  struct Case {
    Json patch;
    const char* field;
    Json expected;  // null: no summary
  };
  // Each patch overwrites members of the object above, and a null sets the member to null without
  // removing it. An empty field name means that the whole summary must be refused, as with a
  // negative iid or an address that has no project before "/-/". Members of the wrong type do not
  // refuse the summary: the string "3" reads as 0 comments and "yes" as not a draft.
  const Case cases[] = {
      {{{"iid", nullptr}}, "", nullptr},
      {{{"iid", -1}}, "", nullptr},
      {{{"references", nullptr}, {"web_url", "https://gl.example/x"}}, "", nullptr},
      {{{"references", nullptr}, {"web_url", "https://gl.example/-/merge_requests/1"}}, "", nullptr},
      {{{"state", "opened"}}, "state", "open"},
      {{{"state", "merged"}}, "state", "merged"},
      {{{"state", "closed"}}, "state", "closed"},
      {{{"detailed_merge_status", "mergeable"}}, "reviewDecision", nullptr},
      {{{"detailed_merge_status", "requested_changes"}}, "reviewDecision", "changesRequested"},
      {{{"head_pipeline", {{"status", "canceled"}}}}, "checks", "none"},
      {{{"head_pipeline", {{"status", "success"}}}}, "checks", "success"},
      {{{"head_pipeline", {{"status", "failed"}}}}, "checks", "failure"},
      {{{"user_notes_count", "3"}}, "comments", 0},
      {{{"draft", "yes"}}, "draft", false},
  };
  for (const auto& c : cases) {
    Json object = mr;
    object.update(c.patch);
    auto read = gitlab_parse_pr_summary(object, "gl.example", "gl-1");
    if (std::string(c.field).empty()) {
      EXPECT_FALSE(read) << c.patch;
      continue;
    }
    ASSERT_TRUE(read) << c.patch;
    // The check goes through the serialised item, so it covers the written names and values too. A
    // member left out of the output counts as null, which is how "mergeable" shows that there is
    // no review decision.
    Json written = parse_json(serialize_pr_items({*read}).dump()).value()[0];
    EXPECT_EQ(written.contains(c.field) ? written[c.field] : Json(nullptr), c.expected) << c.patch;
  }
}

TEST(GitlabReaders, PeopleAutoMergePositionsAndIds) {
  // An empty username is kept as it is; only a username that is not a string, or a person that is
  // not an object, becomes "ghost".
  EXPECT_EQ(gitlab_parse_person(Json{{"username", ""}, {"avatar_url", ""}}), (Person{"", ""}));
  EXPECT_EQ(gitlab_parse_person(Json{{"username", 7}}).login, "ghost");
  EXPECT_EQ(gitlab_parse_person(nullptr).login, "ghost");

  // Only the boolean true switches auto-merge on; the text "true" does not.
  EXPECT_FALSE(gitlab_parse_auto_merge(Json{{"merge_when_pipeline_succeeds", false}}));
  EXPECT_FALSE(gitlab_parse_auto_merge(Json{{"merge_when_pipeline_succeeds", "true"}}));
  auto plain =
      gitlab_parse_auto_merge(Json{{"merge_when_pipeline_succeeds", true}, {"squash", false}, {"merge_user", nullptr}});
  ASSERT_TRUE(plain);
  // With squash false the method stays unset and no merge method is assumed. A null merge_user
  // likewise gives no person, not "ghost".
  EXPECT_FALSE(plain->method);
  EXPECT_FALSE(plain->by);
  auto squash = gitlab_parse_auto_merge(
      Json{{"merge_when_pipeline_succeeds", true}, {"squash", true}, {"merge_user", {{"username", "tanuki"}}}});
  EXPECT_EQ(squash->method, "squash");
  EXPECT_EQ(squash->by->login, "tanuki");
  EXPECT_FALSE(squash->at);

  struct Case {
    Json position;
    NotePosition expected;
  };
  // A new_line puts the note on the right with new_path; otherwise it is on the left with
  // old_path, even if new_path is present. A range that starts on the note's own line, 12 to 12,
  // has no startLine, while 10 to 12 keeps 10. A start without an end line is kept, and a position
  // that is no object still yields the left side.
  const Case cases[] = {
      {{{"new_line", 12}, {"new_path", "a.cc"}, {"line_range", {{"start", {{"new_line", 10}}}}}},
       {.path = "a.cc", .side = "right", .line = 12, .startLine = 10}},
      {{{"new_line", 12}, {"new_path", "a.cc"}, {"line_range", {{"start", {{"new_line", 12}}}}}},
       {.path = "a.cc", .side = "right", .line = 12}},
      {{{"new_line", nullptr}, {"old_line", 5}, {"old_path", "old.cc"}, {"new_path", "new.cc"}},
       {.path = "old.cc", .side = "left", .line = 5}},
      {{{"old_path", "o"}, {"line_range", {{"start", {{"old_line", 3}}}}}},
       {.path = "o", .side = "left", .startLine = 3}},
      {"text", {.side = "left"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gitlab_parse_note_position(&c.position), c.expected) << c.position;
  // A null pointer is allowed and gives a default position, which differs from the left side that
  // a malformed position gets.
  EXPECT_EQ(gitlab_parse_note_position(nullptr), NotePosition{});

  // A discussion id is exactly 40 hexadecimal digits in either case. The refused ones are one
  // digit short, one too long, and of the right length with a "g" at the end.
  std::string hex(40, 'a');
  EXPECT_EQ(check_gitlab_discussion_id(hex), hex);
  EXPECT_TRUE(check_gitlab_discussion_id(std::string(40, 'F')));
  for (const std::string& refused : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g"}) {
    EXPECT_EQ(check_gitlab_discussion_id(refused).error(), ForgeError::bad("invalid thread id")) << refused;
  }
}

TEST(GitlabReaders, SystemNoteTimeline) {
  auto note = [](uint64_t id, std::string body, bool system = true) {
    return Json{
        {"id", id}, {"system", system}, {"body", body}, {"author", {{"username", "tanuki"}}}, {"created_at", "t"}};
  };
  // Of the 17 entries 15 become items: the ordinary comment 13 and the string "junk" are dropped.
  // From there on indexes and ids part: items[12] is note 14, items[13] is note 15 and items[14]
  // is the bare object.
  Json notes = Json::array(
      {note(1, "**force-pushed** the branch"), note(2, "added 3 commits\n\n* abc"), note(3, "added +4 new commits"),
       note(4, "added x commits"), note(5, "Approved this merge request"), note(6, "unapproved this merge request"),
       note(7, "requested review from @ann\r\nmore"), note(8, "marked this merge request as **draft**"),
       note(9, "marked this merge request as ready"), note(10, "merged"), note(11, "closed"), note(12, "reopened"),
       note(13, "a comment", false), note(14, ""), note(15, std::string(300, 'x')), Json{{"system", true}}, "junk"});
  auto items = gitlab_system_note_items(notes);
  std::vector<std::string> kinds;
  for (const auto& item : items) kinds.push_back(item.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"forcePush", "commits", "commits", "system", "review", "review",
                                             "reviewRequested", "draft", "ready", "merged", "closed", "reopened",
                                             "system", "system", "system"}));
  // The number is read with or without a plus sign or the word "new". "added x commits" has no
  // number, so it falls back to a plain system item with its text.
  EXPECT_EQ(items[1].count, 3u);
  EXPECT_EQ(items[2].count, 4u);
  EXPECT_EQ(items[3].text, "added x commits");
  // The capital in "Approved" does not matter, and "unapproved" must not be taken for an approval
  // although it contains the word.
  EXPECT_EQ(items[4].state, "approved");
  EXPECT_EQ(items[5].state, "dismissed");
  // Only the first line is kept, without its carriage return. The draft item has no text, since
  // its kind already says everything.
  EXPECT_EQ(items[6].text, "requested review from @ann");
  EXPECT_FALSE(items[7].text);
  EXPECT_EQ(items[12].text, "");
  // The 300 characters of note 15 are cut to 200.
  EXPECT_EQ(items[13].text->size(), 200u);
  // A system note with no other member still becomes an item, with id 0 and no actor; a missing
  // author is not turned into "ghost" here.
  EXPECT_EQ(items[14].id, "note:0");
  EXPECT_FALSE(items[14].actor);
  EXPECT_EQ(items[0].id, "note:1");
  EXPECT_EQ(items[0].actor->login, "tanuki");
}

}  // namespace
}  // namespace q7::forge
