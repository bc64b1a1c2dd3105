// GitLab notes and draft notes against the fake code host: the search for a note an earlier attempt posted,
// bringing it back to the wanted text, and the draft count.
#include <gtest/gtest.h>

#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"

namespace q7::forge {
namespace {

constexpr uint64_t kSince = 1714557600000;  // 2024-05-01T10:00:00Z
// The project path is one percent-encoded segment of the address, so its slash appears as %2F.
const std::string kNotes = "/api/v4/projects/acme%2Fwidgets/merge_requests/7/notes";

// The default extra is a null Json, not an empty object, and update throws on anything but an
// object; hence the is_object test.
Json note(uint64_t id, const std::string& body, const std::string& at = "2024-05-01T10:00:00Z", Json extra = {}) {
  Json n = {{"id", id}, {"body", body}, {"created_at", at}, {"author", {{"id", 5}}}};
  if (extra.is_object()) n.update(extra);
  return n;
}

// The user id 5 answered here is the default author id of note(), so a note counts as the
// account's own unless a test overrides its author.
struct NotesFixture : HostFixture {
  NotesFixture() : HostFixture(ForgeKind::kGitlab) {
    fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"id":5,"username":"tanuki"})"});
  }
  PrTarget target() { return *resolve_pr_target(state, key(7)); }
};

TEST(GitlabNotes, MatchingNotes) {
  // Notes 1, 2, 3 and 5 each break one condition: a system note, one millisecond too early,
  // another author, an unreadable date. Note 4 matches because its body is trimmed to "hi" before
  // the comparison.
  std::vector<Json> notes = {note(1, "hi", "2024-05-01T10:00:00Z", {{"system", true}}),
                             note(2, "hi", "2024-05-01T09:59:59.999Z"),
                             note(3, "hi", "2024-05-01T10:00:00Z", {{"author", {{"id", 6}}}}),
                             note(4, "  hi\r\n", "2024-05-01T10:00:00Z", {{"system", false}}), note(5, "hi", "never")};
  EXPECT_EQ(gitlab_note_matches(notes, 5, {"hi"}, kSince)->at("id"), 4);
  EXPECT_FALSE(gitlab_note_matches(notes, std::nullopt, {"hi"}, kSince)) << "user unknown";
  EXPECT_FALSE(gitlab_note_matches(notes, 5, {}, kSince));
  EXPECT_FALSE(gitlab_note_matches(notes, 5, {"hi\r\n"}, kSince)) << "candidates are not normalised";
  // The start time is inclusive: 09:59:59.999 is exactly kSince - 1, so the note refused above now
  // matches.
  EXPECT_EQ(gitlab_note_matches({notes[1]}, 5, {"hi"}, kSince - 1)->at("id"), 2);
}

TEST(GitlabNotes, RecentNoteSearch) {
  NotesFixture f;
  // Without a start time the search succeeds with no note and does not contact the host at all.
  EXPECT_EQ(gitlab_find_recent_note(f.state, f.target(), std::nullopt, {"hi"}).value(), std::nullopt);
  EXPECT_TRUE(f.fake.requests().empty());
  // The page is exactly full, which would be the sign of a further page; the last request must
  // still be the one without a page number.
  Json page = Json::array();
  for (uint64_t i = 0; i < 100; ++i) page.push_back(note(100 + i, "other"));
  f.fake.route("GET", kNotes, FakeAnswer{.body = page.dump()});
  auto none = gitlab_find_recent_note(f.state, f.target(), kSince, {"hi"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "the 101st newest note is not read";
  EXPECT_EQ(f.targets().back(), "GET " + kNotes + "?sort=desc&order_by=created_at&per_page=100");
  // The match sits in the last of the 100 places, so the whole page has to be scanned. The
  // comparison ignores the outer whitespace, but the note comes back with its body as the host
  // sent it.
  page[99] = note(9, " hi \r\n");
  f.fake.route("GET", kNotes, FakeAnswer{.body = page.dump()});
  auto found = gitlab_find_recent_note(f.state, f.target(), kSince, {"hi"});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, 9u);
  EXPECT_EQ((*found)->body, " hi \r\n");
  // The missing id gives a successful search without a match, not an error. The same notes matched
  // a moment ago, so the user is what made the difference.
  f.fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"username":"tanuki"})"});
  EXPECT_FALSE(*gitlab_find_recent_note(f.state, f.target(), kSince, {"hi"})) << "no numeric user id";
}

// The outcome is "false" when the note carries the wanted text, whether it already did or a PUT
// brought it there. It is "true" when no note was found or the wanted text is blank, and then
// nothing is written.
TEST(GitlabNotes, PostedNoteBroughtToTheText) {
  struct Case {
    std::optional<uint64_t> known;
    FakeAnswer read;  // the known note, or the notes page
    std::string body;
    std::string outcome;  // "true", "false" or the error
    bool put;
  };
  // A body of "new\r\n" already equals "new", so no PUT follows. A PUT sends the wanted text
  // unchanged, with the trailing space of "new ". A failed read of the page is an error and must
  // not pass for "no note", which the empty page gives.
  const Case cases[] = {
      {9, FakeAnswer{.status = 404}, "new", "true", false},
      {9, FakeAnswer{.body = note(9, "new\r\n").dump()}, "new", "false", false},
      {9, FakeAnswer{.body = note(9, "old").dump()}, "new ", "false", true},
      {9, FakeAnswer{.body = note(9, "old").dump()}, "  ", "true", false},
      {std::nullopt, FakeAnswer{.body = Json::array({note(9, "old")}).dump()}, "new", "false", true},
      {std::nullopt, FakeAnswer{.body = "[]"}, "new", "true", false},
      {std::nullopt, FakeAnswer{.status = 500}, "new", "network", false},
  };
  for (const auto& c : cases) {
    NotesFixture f;
    // A known id reads that one note; without it the page of notes is searched for the earlier
    // text "old".
    f.fake.route("GET", c.known ? kNotes + "/9" : kNotes, c.read);
    // The PUT is routed in the cases that expect none as well, so an unwanted write gets a normal
    // answer and shows up in the count below.
    f.fake.route("PUT", kNotes + "/9", FakeAnswer{.body = note(9, c.body).dump()});
    auto outcome = gitlab_find_posted_note(f.state, f.target(), c.known, kSince, {"old"}, c.body);
    std::string text = outcome ? (*outcome ? "true" : "false") : forge_error_display(outcome.error());
    EXPECT_TRUE(text.starts_with(c.outcome)) << text << " for " << c.body;
    auto puts = std::ranges::count_if(f.fake.requests(), [](const auto& r) { return r.method == "PUT"; });
    EXPECT_EQ(puts, c.put ? 1 : 0) << c.body;
    for (const auto& r : f.fake.requests()) {
      if (r.method == "PUT") {
        EXPECT_EQ(parse_json(r.body).value(), (Json{{"body", c.body}}));
      }
    }
  }
}

// Three host answers must stay apart: a list gives its length, 404 gives a successful empty
// optional, and 500 gives an error. The review command turns the empty optional into a count of 0
// with batching off.
TEST(GitlabNotes, PendingDraftCount) {
  NotesFixture f;
  std::string drafts = "/api/v4/projects/acme%2Fwidgets/merge_requests/7/draft_notes";
  f.fake.route("GET", drafts, FakeAnswer{.body = R"([{"id":1},{"id":2}])"});
  EXPECT_EQ(*gitlab_pending_draft_notes(f.state, f.target()), 2u);
  auto review = f.answer("pr_review_get", {{"key", f.key(7)}});
  EXPECT_EQ(review["pendingCount"], 2);
  EXPECT_EQ(review["batching"], true);
  f.fake.route("GET", drafts, FakeAnswer{.status = 404});
  EXPECT_EQ(*gitlab_pending_draft_notes(f.state, f.target()), std::nullopt);
  review = f.answer("pr_review_get", {{"key", f.key(7)}});
  EXPECT_EQ(review["pendingCount"], 0) << "a server without draft notes";
  EXPECT_EQ(review["batching"], false);
  f.fake.route("GET", drafts, FakeAnswer{.status = 500});
  // This checks for the error itself; after the 404 the call succeeded and only the optional
  // inside was empty.
  EXPECT_FALSE(gitlab_pending_draft_notes(f.state, f.target()));
}

}  // namespace
}  // namespace q7::forge
