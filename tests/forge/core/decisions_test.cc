// The small shared decisions of the code-host area: fallbacks and checks, texts built from host answers, merge
// helpers and check links, label and milestone readers, list orders, GraphQL refusals, host capabilities and
// REST addresses, and the unified diff readers.
#include <gtest/gtest.h>

#include <algorithm>

#include "forge/azure/azure_internal.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/account_ops.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/check_runs_internal.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/fallbacks_internal.h"
#include "forge/core/field_checks_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/label_readers_internal.h"
#include "forge/core/list_args_internal.h"
#include "forge/core/merge_state_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

// These helpers share one habit: a missing value becomes either a fixed fallback or a bad error in
// the caller's own words, and input of the wrong shape is dropped rather than repaired. The checks
// sit on both sides of each limit, so a limit moved by one shows up here.
TEST(ForgeDecisions, MissingPiecesAndFallbacks) {
  EXPECT_EQ(ok_or_bad(std::optional<std::string>(), "no branch").error(), ForgeError::bad("no branch"));
  EXPECT_EQ(ok_or_bad(std::optional<uint64_t>(3), "invalid milestone"), 3u);
  EXPECT_EQ(ok_or_bad(std::optional<uint64_t>(), "invalid summary id").error(), ForgeError::bad("invalid summary id"));
  // Without an id the word "posted" stands in, so the result is not empty just because the host
  // gave no id; a given id passes unchanged.
  EXPECT_EQ(ref_id_or_posted(std::nullopt), "posted");
  EXPECT_EQ(ref_id_or_posted("pending"), "pending");
  // With no commit at hand, the id is taken from lastMergeTargetCommit.commitId in the host's
  // answer.
  EXPECT_EQ(or_last_merge_target_commit(std::nullopt, Json{{"lastMergeTargetCommit", {{"commitId", "abc"}}}}), "abc");

  // A sha needs at least 7 hex digits in either case: "abcdef" is one short, and "abcdefg" is long
  // enough but g is not a hex digit. The upper end is 64 digits, so 65 are refused below.
  for (auto [text, kept] : {std::pair{"abcdef1", true}, {"ABCDEF1", true}, {"abcdef", false}, {"abcdefg", false}}) {
    EXPECT_EQ(keep_commit_sha(std::string(text)).has_value(), kept) << text;
  }
  EXPECT_TRUE(keep_commit_sha(std::string(64, 'a')));
  EXPECT_FALSE(keep_commit_sha(std::string(65, 'a')));
  // One character of two bytes, to show that the title limit counts characters: 256 of them take
  // 512 bytes and still pass, while the 257th makes the title long.
  std::string two_byte = "\xC3\xA9";
  std::string title;
  for (int i = 0; i < 256; ++i) title += two_byte;
  EXPECT_FALSE(is_long_or_multiline(title));
  EXPECT_TRUE(is_long_or_multiline(title + two_byte));
  EXPECT_TRUE(is_long_or_multiline("a\nb"));
  // A lone carriage return does not make a text multiline, and a missing text is neither long nor
  // multiline.
  EXPECT_FALSE(is_long_or_multiline("a\rb"));
  EXPECT_FALSE(is_long_or_multiline(std::nullopt));
  // Even an empty id counts as a thread comment id; "r1" and a missing id do not.
  EXPECT_TRUE(is_thread_comment_id(""));
  EXPECT_TRUE(is_thread_comment_id("x1"));
  EXPECT_FALSE(is_thread_comment_id("r1"));
  EXPECT_FALSE(is_thread_comment_id(std::nullopt));
  Json id = {{"id", 5}};
  // A negative id must read as missing: converted to unsigned it would wrap round to a huge number
  // that looks valid.
  Json negative = {{"id", -5}};
  EXPECT_EQ(json_id_u64(&id), 5u);
  EXPECT_FALSE(json_id_u64(&negative));
}

// The helper hands its argument back in every case here and raises the reconnect mark as a side
// effect. The order matters: the success and the network error come first, so that the mark can be
// seen still down before the auth error raises it.
TEST(ForgeDecisions, ReauthMarkFollowsOnlyAuthErrors) {
  test::TempDir dir;
  ForgeResult<int> ok = 1;
  EXPECT_EQ(mark_reauth_on_auth_error(ok, dir.path(), "gh-reauth1"), 1);
  ForgeResult<int> network = std::unexpected(ForgeError::network("down"));
  EXPECT_EQ(mark_reauth_on_auth_error(network, dir.path(), "gh-reauth1"), network);
  EXPECT_FALSE(sign_in_state_get("gh-reauth1").needs_reconnect);
  ForgeResult<int> refused = std::unexpected(ForgeError::auth("expired"));
  EXPECT_EQ(mark_reauth_on_auth_error(refused, dir.path(), "gh-reauth1"), refused) << "the error passes unchanged";
  EXPECT_TRUE(sign_in_state_get("gh-reauth1").needs_reconnect);
  // The sign-in state is looked up by id alone, without the test's directory, so deleting that
  // directory is not relied on to clear the mark; it is dropped here.
  forget_sign_in_state("gh-reauth1");
}

TEST(ForgeDecisions, AccountViews) {
  // One target is changed step by step, so each check below depends on the assignments before it.
  // With no version on the account "7.1" is used; a version set on the account wins over it.
  PrTarget target{.account = {.id = "az-1", .kind = ForgeKind::kAzure, .host = "dev.azure.com"}};
  EXPECT_EQ(account_api_ref(target).api_version, "7.1");
  target.account.apiVersion = "6.0";
  EXPECT_EQ(account_api_ref(target).api_version, "6.0");
  target.account.kind = ForgeKind::kGitea;
  target.account.features = {"resolve"};
  EXPECT_TRUE(account_capabilities(target).resolveThreads);
  // The "resolve" feature is still on the account here. It opened resolveThreads for Gitea but
  // does nothing for Bitbucket Data Center, so a feature counts only where the account's kind
  // reads it.
  target.account.kind = ForgeKind::kBitbucketDc;
  EXPECT_FALSE(account_capabilities(target).resolveThreads);
}

TEST(ForgeDecisions, TextsFromHostAnswers) {
  Json set_by = {{"displayName", "Ann"}};
  // "squash" and "rebaseMerge" pass through under their own names, while "noFastForward" is shown
  // as "merge". The answer holds no time, so `at` stays empty.
  for (auto [strategy, method] :
       {std::pair{"squash", "squash"}, {"rebaseMerge", "rebaseMerge"}, {"noFastForward", "merge"}}) {
    auto merge = azure_merge_strategy(Json{{"completionOptions", {{"mergeStrategy", strategy}}}}, &set_by);
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->method, method);
    EXPECT_EQ(merge->by->login, "Ann");
    EXPECT_FALSE(merge->at);
  }
  // What decides whether there is a merge to show is who set it, not the options: with a person
  // and no completionOptions the method falls back to "merge", and with a JSON null or a null
  // pointer for the person there is no result at all.
  EXPECT_EQ(azure_merge_strategy(Json::object(), &set_by)->method, "merge");
  Json null_set;
  EXPECT_FALSE(azure_merge_strategy(Json::object(), &null_set));
  EXPECT_FALSE(azure_merge_strategy(Json::object(), nullptr));

  // Each element adds one part, joined by "; ": an object gives its message if that is a string, a
  // string gives itself, and anything else gives the word "error". So the message 3 and the bare 4
  // both become "error".
  Json errors = Json::array({{{"message", "a"}}, "b", {{"message", 3}}, 4});
  EXPECT_EQ(forge_error_text(&errors), "a; b; error; error");
  // An empty array gives an empty text, but a value that is no array gives no text at all, so a
  // caller can tell the two apart.
  Json empty = Json::array();
  EXPECT_EQ(forge_error_text(&empty), "");
  Json object = Json::object();
  EXPECT_FALSE(forge_error_text(&object));
  // A given path gets the prefix of its side; without a path the second argument is returned as it
  // is, with no prefix.
  EXPECT_EQ(diff_a_path("x", "/dev/null"), "a/x");
  EXPECT_EQ(diff_b_path(std::nullopt, "/dev/null"), "/dev/null");
}

TEST(ForgeDecisions, GraphqlErrorsAndRefusals) {
  // A known type decides the kind of error and leaves the message bare, whereas the fallback is a
  // network error with "GraphQL: " in front. In the row with type 5 the later NOT_FOUND does not
  // change the kind, and having no message it adds nothing to the text. An empty array or an
  // object still gives an error, with nothing after the prefix.
  struct Case {
    Json errors;
    ForgeError error;
  } cases[] = {
      {Json::array({{{"type", "NOT_FOUND"}, {"message", "m"}}}), ForgeError::notfound("m")},
      {Json::array({{{"type", "FORBIDDEN"}, {"message", "m"}}}), ForgeError::scope("m")},
      {Json::array({{{"type", "RATE_LIMITED"}, {"message", "m"}}}), ForgeError::rate("m", 0)},
      {Json::array({{{"type", "UNPROCESSABLE_ENTITY"}, {"message", "m"}}}), ForgeError::bad("m")},
      {Json::array({{{"type", 5}, {"message", "m"}}, {{"type", "NOT_FOUND"}}}), ForgeError::network("GraphQL: m")},
      {Json::array(), ForgeError::network("GraphQL: ")},
      {Json::object(), ForgeError::network("GraphQL: ")},
  };
  for (const auto& c : cases) EXPECT_EQ(github_graphql_error(c.errors, {}), c.error) << c.errors;

  // The "GraphQL: " prefix is what marks a network error as an answer from the host. Such an error
  // becomes a bad one, and the prefix is taken off as often as it is repeated.
  EXPECT_EQ(graphql_error_to_refusal(ForgeError::network("GraphQL: no")), ForgeError::bad("no"));
  EXPECT_EQ(graphql_error_to_refusal(ForgeError::network("GraphQL: GraphQL: No")), ForgeError::bad("No"));
  // These stay as they are: texts that tell of trouble at the host, in any case of letters, or of
  // a timeout; a network error without the prefix; and an error of another kind, even with the
  // prefix.
  for (ForgeError kept : {ForgeError::network("GraphQL: Something Went WRONG"), ForgeError::network("GraphQL: timeout"),
                          ForgeError::network("down"), ForgeError::scope("GraphQL: x")}) {
    EXPECT_EQ(graphql_error_to_refusal(kept), kept);
  }
  // Case does not matter for the match, and a message that expects something other than the head,
  // such as a title, is not taken for a mismatch.
  EXPECT_TRUE(is_head_mismatch_message("Head branch was MODIFIED"));
  EXPECT_TRUE(is_head_mismatch_message("the head sha didn't match"));
  EXPECT_FALSE(is_head_mismatch_message("expected a title"));
}

TEST(ForgeDecisions, MergeHelpersAndCheckLinks) {
  // ERROR is folded into "failure" and EXPECTED into "pending", while success gives "none" rather
  // than a state of its own.
  EXPECT_EQ(github_rollup_state("success"), "none");
  EXPECT_EQ(github_rollup_state("ERROR"), "failure");
  EXPECT_EQ(github_rollup_state("EXPECTED"), "pending");
  test::TempDir dir;
  // Merging is off until the settings say otherwise: a missing file, a file that does not parse,
  // the string "true" and the number 1 all read as false, and just the JSON value true allows it.
  EXPECT_FALSE(merging_allowed_setting(dir.path()));
  for (auto [text, allowed] : {std::pair{R"({"pullsAllowMerge":true})", true},
                               {R"({"pullsAllowMerge":"true"})", false},
                               {R"({"pullsAllowMerge":1})", false},
                               {"{", false}}) {
    test::write_text(dir.path() / "settings.json", text);
    EXPECT_EQ(merging_allowed_setting(dir.path()), allowed) << text;
  }

  ForgeState state;
  // An attempt made at 1000 is pending for 30000. At 30999 the call still answers, with the time
  // the wait ends, 1000 + 30000 = 31000; at 31000 it is over.
  state.merge_attempts.value["k"] = 1000;
  EXPECT_EQ(check_merge_pending(state, "k", false, 1000 + 29999), 31000u);
  EXPECT_FALSE(check_merge_pending(state, "k", false, 1000 + 30000));
  // Time 0 is well before the end of the wait, yet with the flag set nothing is pending. By the
  // end of these calls the attempt is gone from the map, so it cannot block a later merge.
  EXPECT_FALSE(check_merge_pending(state, "k", true, 0));
  EXPECT_FALSE(state.merge_attempts.value.contains("k"));

  // The cache key is built as host/project#number, so {"h", "o/r", 1} finds "h/o/r#1". An entry is
  // dropped when a different head is known: an empty sha tells nothing and the same sha "a"
  // confirms the entry, so both keep it, and "b" removes it.
  state.pr_details.value["h/o/r#1"] = {.headSha = "a"};
  drop_stale_pr_cache(state, {"h", "o/r", 1}, "");
  drop_stale_pr_cache(state, {"h", "o/r", 1}, "a");
  EXPECT_TRUE(state.pr_details.value.contains("h/o/r#1"));
  drop_stale_pr_cache(state, {"h", "o/r", 1}, "b");
  EXPECT_FALSE(state.pr_details.value.contains("h/o/r#1"));

  struct Case {
    std::string host;
    std::optional<std::string> link;
    CheckLink expected;
  } cases[] = {
      {"github.com", "https://github.com/o/r/actions/runs/1", {.url = "https://github.com/o/r/actions/runs/1"}},
      {"github.com", "  https://GitHub.com:443/o/r  ", {.url = "https://github.com/o/r"}},
      {"github.com", "http://github.com/o/r", {.external = "github.com"}},
      {"github.com", "https://user@github.com/o/r", {.external = "github.com"}},
      {"github.com", "https://ci.example.org/b/2", {.external = "ci.example.org"}},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/x", {.url = "http://127.0.0.1:8080/x"}},
      {"github.com", "mailto:someone", {}},
      {"github.com", "  ", {}},
      {"github.com", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_check_link(c.host, c.link), c.expected) << c.link.value_or("-");

  // "docs/a.txt" is a prefix of "docs/a.txt.bak", so a search by prefix would pick up the second
  // section as well; the whole path has to match. The renamed file must be found by its old and
  // its new name.
  std::string diff =
      "diff --git a/docs/a.txt b/docs/a.txt\n+1\n"
      "diff --git a/docs/a.txt.bak b/docs/a.txt.bak\n+2\n"
      "diff --git a/old.txt b/new.txt\n+3\n";
  EXPECT_EQ(extract_file_diff(diff, "docs/a.txt"), "diff --git a/docs/a.txt b/docs/a.txt\n+1\n");
  EXPECT_EQ(extract_file_diff(diff, "old.txt"), "diff --git a/old.txt b/new.txt\n+3\n");
  EXPECT_EQ(extract_file_diff(diff, "new.txt"), "diff --git a/old.txt b/new.txt\n+3\n");
  // An unknown path gives an empty text, but no path at all means no filter and gives the whole
  // diff.
  EXPECT_EQ(extract_file_diff(diff, "none"), "");
  EXPECT_EQ(extract_file_diff(diff, std::nullopt), diff);
}

TEST(ForgeDecisions, LabelsAndMilestones) {
  // The leading "#" is taken off the color and an empty description becomes a missing one. A color
  // of nothing but "#" signs ends up empty, so the second record equals a default one.
  EXPECT_EQ(read_label_record(Json{{"name", "bug"}, {"color", "#ff0000"}, {"description", ""}}),
            (LabelOption{"bug", "ff0000", std::nullopt}));
  EXPECT_EQ(read_label_record(Json{{"color", "##"}}), LabelOption{});
  // An object in place of the list, such as an error answer, reads as an empty list rather than
  // failing.
  EXPECT_TRUE(read_milestone_list(Json{{"message", "x"}}, "number").empty());
  // Items without a usable number are skipped, not the whole list: the string "3" and the bare 4
  // go, while 5 stays with an empty title. The current milestone is read less strictly, since
  // there the string id "7" is accepted.
  auto list = read_milestone_list(Json::array({{{"number", 2}, {"title", "a"}}, {{"number", "3"}}, 4, {{"number", 5}}}),
                                  "number");
  EXPECT_EQ(list, (std::vector<MilestoneOption>{{"2", "a"}, {"5", ""}}));
  EXPECT_EQ(read_current_milestone(Json{{"milestone", {{"id", "7"}, {"title", "t"}}}}, "id"),
            (MilestoneOption{"7", "t"}));
  // A negative, a fractional or a null id means no current milestone.
  for (Json id : {Json(-1), Json(1.5), Json(nullptr)}) {
    EXPECT_FALSE(read_current_milestone(Json{{"milestone", {{"id", id}}}}, "id")) << id;
  }
  // Blank text and control characters are refused, among them U+0085, the next-line character,
  // which is the two bytes C2 85 in UTF-8.
  for (const char* refused : {"   ", "a\tb", "a\nb", "a\xC2\x85"})
    EXPECT_FALSE(is_valid_label_text(refused, 100)) << refused;
  EXPECT_FALSE(is_valid_label_text(std::string(101, 'a'), 100));
  // The two blanks and 98 letters make exactly 100, so blanks at the ends are no reason to refuse
  // a text with other characters in it.
  EXPECT_TRUE(is_valid_label_text(" " + std::string(98, 'a') + " ", 100));
  Json labels = Json::array({{{"name", "ui"}, {"id", 1}}, {{"name", "Docs"}, {"id", 2}}});
  EXPECT_EQ(next_label_id(labels, "ui"), 1u);
  // Label names are compared with their case, so "docs" does not find "Docs", and the error
  // repeats the name as it was asked for.
  EXPECT_EQ(next_label_id(labels, "docs").error(), ForgeError::bad("unknown label docs"));
}

TEST(ForgeDecisions, ListHelpers) {
  // The result has two layers: the outer one fails on a malformed argument, and the inner optional
  // is empty when no author is asked for. A missing author and a null one are both successes with
  // an empty inner value.
  Json me = {{"author", {{"kind", "me"}}}};
  EXPECT_TRUE(read_author_arg(me, "pr_list")->value().me);
  // The inner braces hold two plain strings, so the JSON library builds the array ["login","ann"]
  // and not an object. This shows that the tag followed by its value is accepted besides the form
  // with "kind".
  EXPECT_EQ(read_author_arg(Json{{"author", {"login", "ann"}}}, "pr_list")->value().login, "ann");
  EXPECT_FALSE(read_author_arg(Json{{"author", nullptr}}, "pr_list")->has_value());
  EXPECT_FALSE(read_author_arg(Json::object(), "pr_list")->has_value());
  // The names of the variants are matched with their case, so "Me" is unknown, and "login" needs
  // its own field. Both texts name the argument and the command.
  EXPECT_EQ(read_author_arg(Json{{"author", {{"kind", "Me"}}}}, "pr_list").error(),
            "invalid args `author` for command `pr_list`: unknown variant, expected `me` or `login`");
  EXPECT_EQ(read_author_arg(Json{{"author", {{"kind", "login"}}}}, "pr_list").error(),
            "invalid args `author` for command `pr_list`: missing field `login`");

  std::vector<std::string> people = {"Alice", "bob", "alan", "Albert"};
  // Names that start with the typed text come first, whatever their case, and within each group
  // the order is alphabetical without regard to case: alan, Albert, Alice, then bob.
  std::ranges::stable_sort(people, [](const auto& a, const auto& b) { return people_candidate_less("al", a, b); });
  EXPECT_EQ(people, (std::vector<std::string>{"alan", "Albert", "Alice", "bob"}));
  people = {"Bob", "bob", "\xC3\x89ve", "eve"};  // É lower-cases to é, after e
  // With nothing typed there is no preferred group. "Bob" and "bob" differ just in case and come
  // out in the order they went in.
  std::ranges::stable_sort(people, [](const auto& a, const auto& b) { return people_candidate_less("", a, b); });
  EXPECT_EQ(people, (std::vector<std::string>{"Bob", "bob", "eve", "\xC3\x89ve"}));

  std::vector<CheckRun> checks = {{"s", "success"},     {"lint", "failure"}, {"k", "skipped"}, {"p", "pending"},
                                  {"Build", "failure"}, {"a", "weird"},      {"F", "Failure"}};
  // Failures come first, then pending, skipped, unknown conclusions and success last; names break
  // ties without regard to case, so Build precedes lint. "Failure" with a capital is not
  // recognised as a failure: F lands among the unknown ones, after a.
  std::ranges::stable_sort(checks, check_run_less);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Build", "lint", "p", "k", "a", "F", "s"}));

  // 12:00 at +02:00 is the same instant as 10:00Z, so times must be compared as instants and not
  // as texts. With equal times a different head sha is enough to count as changed. The last two
  // arguments are JSON pointers, which lets one helper read the differently shaped answers of the
  // hosts.
  Json merge_request = {{"updated_at", "2024-05-01T12:00:00+02:00"}, {"diff_refs", {{"head_sha", "h"}}}};
  EXPECT_FALSE(pr_changed_since({"2024-05-01T10:00:00Z", "h"}, merge_request, "/updated_at", "/diff_refs/head_sha"));
  EXPECT_TRUE(pr_changed_since({"2024-05-01T10:00:00Z", "h2"}, merge_request, "/updated_at", "/diff_refs/head_sha"));
  EXPECT_FALSE(pr_changed_since({"", ""}, Json::object(), "/updated_at", "/head/sha")) << "missing texts read as empty";

  EXPECT_EQ(quote_query_string("fix"), "\"fix\"");
  // The four characters a, backslash, quote, b become eight: backslash and quote each get a
  // backslash in front, and a quote is put at both ends. Without escaping the backslash too, the
  // quote after it would end the string early.
  EXPECT_EQ(quote_query_string("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(quote_query_string(""), "\"\"");
}

TEST(HostInfo, CapabilitiesByKind) {
  PrCapabilities azure = host_capabilities(ForgeKind::kAzure);
  // The size is asserted first because verdicts are read by position below, and an index past the
  // end would be undefined. Labels differ by host while the event is shared: Azure's "Wait for
  // author" is sent as kRequestChanges.
  ASSERT_EQ(azure.verdicts.size(), 5u);
  EXPECT_EQ(azure.verdicts[3].label, "Wait for author");
  EXPECT_EQ(azure.verdicts[3].event, ReviewVerdict::kRequestChanges);
  EXPECT_EQ(azure.closeLabel, "Abandon");
  EXPECT_TRUE(azure.approveBlockedByAutoMerge);
  EXPECT_EQ(host_capabilities(ForgeKind::kBitbucketDc).verdicts[2].label, "Needs work");
  PrCapabilities cloud = host_capabilities(ForgeKind::kBitbucket);
  EXPECT_EQ(cloud.verdicts[2].label, "Request changes");
  EXPECT_EQ(cloud.closeLabel, "Decline");
  EXPECT_FALSE(cloud.reopenPr);
  PrCapabilities gitlab = host_capabilities(ForgeKind::kGitlab);
  // GitLab lists three verdicts although requestChanges is off, so the length of the list says
  // nothing about that flag.
  EXPECT_FALSE(gitlab.requestChanges);
  EXPECT_EQ(gitlab.verdicts.size(), 3u);
  EXPECT_EQ(gitlab.mergeMethods, (std::vector<std::string>{"merge", "squash", "ff"}));
  EXPECT_EQ(host_capabilities(ForgeKind::kGithub).reviewedHeadSource, "server");

  // Builds an account with nothing but a kind and probed features, so a difference from
  // host_capabilities of the same kind can come from the features alone.
  auto probed_on = [](ForgeKind kind, std::vector<std::string> features) {
    return capabilities_for_host(ForgeAccount{.kind = kind, .features = std::move(features)});
  };
  PrCapabilities plain = host_capabilities(ForgeKind::kGitea);
  PrCapabilities probed = probed_on(ForgeKind::kGitea, {"resolve", "multiline"});
  // "multiline" allows comments over several lines on the new side only, and without "replies" a
  // reply still needs its anchor.
  EXPECT_TRUE(probed.resolveThreads && probed.multiLineComments && probed.multiLineNewSideOnly &&
              probed.replyNeedsAnchor);
  PrCapabilities replies = probed_on(ForgeKind::kGitea, {"replies"});
  EXPECT_FALSE(replies.replyNeedsAnchor);
  EXPECT_TRUE(replies.repliesImmediate);
  // Comparing the serialized texts covers every field that is written out. No features must leave
  // the Gitea defaults untouched, and GitLab must ignore features altogether.
  EXPECT_EQ(to_compact(serialize_pr_capabilities(probed_on(ForgeKind::kGitea, {}))),
            to_compact(serialize_pr_capabilities(plain)));
  EXPECT_EQ(to_compact(serialize_pr_capabilities(probed_on(ForgeKind::kGitlab, {"resolve", "replies"}))),
            to_compact(serialize_pr_capabilities(gitlab)));
}

TEST(HostInfo, RestAddresses) {
  // The table's function takes the base path before the project; this wrapper moves it last, so
  // that it can be left out.
  auto repo_url = [](ForgeKind kind, std::string_view host, std::string_view project, std::string_view base = "") {
    return account_ops(kind).repo_url(host, base, project);
  };
  auto pull_url = [](ForgeKind kind, std::string_view host, std::string_view base, std::string_view project,
                     uint64_t number) { return account_ops(kind).pull_url(host, base, project, number); };
  // A loopback host is reached over http with the API under /api/v3, whereas github.com has its
  // API on a host of its own, over https.
  EXPECT_EQ(pull_url(ForgeKind::kGithub, "127.0.0.1:8080", "", "octo/hello", 42),
            "http://127.0.0.1:8080/api/v3/repos/octo/hello/pulls/42");
  // An empty repository name after the slash passes for GitHub, while a project with no slash or
  // with two is refused by all three hosts below.
  EXPECT_EQ(repo_url(ForgeKind::kGithub, "github.com", "octo/"), "https://api.github.com/repos/octo/");
  for (const char* refused : {"octo", "octo/hello/extra", "a/b/c"}) {
    EXPECT_EQ(repo_url(ForgeKind::kGithub, "github.com", refused).error(),
              ForgeError::bad("GitHub projects are owner/name"));
    EXPECT_EQ(repo_url(ForgeKind::kGitea, "gitea.test", refused).error(),
              ForgeError::bad("Gitea projects are owner/name"));
    EXPECT_EQ(repo_url(ForgeKind::kBitbucket, "bitbucket.org", refused).error(),
              ForgeError::bad("Bitbucket projects are workspace/repository"));
  }
  // Each part is escaped by itself, so the blanks become %20 and the slash between owner and name
  // stays. GitLab takes the whole path as one id instead: nested groups are allowed and their
  // slashes become %2F.
  EXPECT_EQ(repo_url(ForgeKind::kGitea, "gitea.test", "my org/my repo"),
            "https://gitea.test/api/v1/repos/my%20org/my%20repo");
  EXPECT_EQ(pull_url(ForgeKind::kGitlab, "gitlab.com", "", "group/sub/app", 7),
            "https://gitlab.com/api/v4/projects/group%2Fsub%2Fapp/merge_requests/7");
  EXPECT_EQ(pull_url(ForgeKind::kBitbucket, "bitbucket.org", "", "ws/repo", 3),
            "https://api.bitbucket.org/2.0/repositories/ws/repo/pullrequests/3");
  // The base path goes between the host and /rest, for servers that do not live at the root.
  EXPECT_EQ(pull_url(ForgeKind::kBitbucketDc, "bbdc.test", "/bitbucket", "PROJ/repo", 5),
            "https://bbdc.test/bitbucket/rest/api/latest/projects/PROJ/repos/repo/pull-requests/5");
  EXPECT_EQ(repo_url(ForgeKind::kBitbucketDc, "bbdc.test", "~alice/repo"),
            "https://bbdc.test/rest/api/latest/projects/%7Ealice/repos/repo");
  EXPECT_TRUE(repo_url(ForgeKind::kBitbucketDc, "bbdc.test", "PROJ/" + std::string(128, 'a')));
  // Each entry breaks one rule: "~" without a name, no project, a capital in the repository, "."
  // and ".." which would alter the path of the address, a second slash, a blank, and 129
  // characters on either side, one more than the 128 accepted for a repository above.
  for (const std::string& refused :
       {std::string("~/repo"), std::string("/repo"), std::string("PROJ/Repo"), std::string("PROJ/."),
        std::string("PROJ/.."), std::string("PROJ/a/b"), std::string("P J/repo"), std::string(129, 'K') + "/repo",
        "PROJ/" + std::string(129, 'a')}) {
    EXPECT_EQ(repo_url(ForgeKind::kBitbucketDc, "bbdc.test", refused).error(),
              ForgeError::bad("Bitbucket Data Center projects are PROJECT/repository"))
        << refused;
  }
  // The host is checked as well as the project, so a name with a blank in it is refused although
  // "o/r" is fine.
  EXPECT_EQ(repo_url(ForgeKind::kGithub, "Bad Host", "o/r").error().kind, ForgeErrorKind::kBad);
  // Azure leaves this pointer null, so a caller must test it before calling.
  EXPECT_EQ(account_ops(ForgeKind::kAzure).repo_url, nullptr);
}

TEST(DiffReaders, StatsSectionsCountsAndFingerprints) {
  // Words before the first header belong to no file. The added line "+Binary files" must not be
  // read as the binary marker, one file has Windows line ends, one is deleted without a hunk, one
  // header cannot be split in two paths, and x.txt comes twice, the second time without a final
  // newline.
  std::string text =
      "preamble\n"
      "diff --git a/x.txt b/x.txt\nnew file mode 100644\n@@ -0,0 +1,2 @@\n+a\n+Binary files\n"
      "diff --git a/old.c b/new.c\nrename from old.c\nrename to new.c\n@@ -1 +1 @@\n-x\r\n+y\r\n"
      "diff --git a/gone.c b/gone.c\ndeleted file mode 100644\n"
      "diff --git a/img.png b/img.png\nBinary files a/img.png and b/img.png differ\n"
      "diff --git weird\n"
      "diff --git a/x.txt b/x.txt\n+again";
  auto stats = parse_diff_file_stats(text);
  // The stats hold one entry for each header, six in all, so x.txt appears twice. The sections are
  // keyed by path, so there are five, and the later x.txt section replaces the earlier one.
  ASSERT_EQ(stats.size(), 6u);
  EXPECT_EQ(stats[0], (DiffFileStat{"x.txt", std::nullopt, "added", 2, 0, false}));
  EXPECT_EQ(stats[1], (DiffFileStat{"new.c", "old.c", "renamed", 1, 1, false}));
  EXPECT_EQ(stats[2], (DiffFileStat{"gone.c", std::nullopt, "deleted", 0, 0, false}));
  EXPECT_TRUE(stats[3].binary);
  EXPECT_EQ(stats[4].path, "weird");
  auto sections = split_diff_by_file(text);
  EXPECT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections.at("x.txt"), "diff --git a/x.txt b/x.txt\n+again");
  EXPECT_EQ(sections.at("weird"), "diff --git weird\n");
  EXPECT_TRUE(parse_diff_file_stats("no header\n+x").empty());
  EXPECT_TRUE(split_diff_by_file("no header").empty());
  // The "+++ b/x" and "--- a/x" lines are file headers and not counted, but "++c" is an added line
  // whose text starts with a plus. That leaves "+a" and "++c" added and "-b" removed.
  EXPECT_EQ(count_diff_lines("+++ b/x\n+a\r\n-b\n--- a/x\n++c"), (std::pair<uint64_t, uint64_t>{2, 1}));
  // A fixed value, so that a change in how the fingerprint is computed is noticed. The line after
  // it shows that the border between path and text counts: both pairs would join to "abc".
  EXPECT_EQ(diff_fingerprint("a.txt", "x"), "764b43446b2d73667dc3");
  EXPECT_NE(diff_fingerprint("ab", "c"), diff_fingerprint("a", "bc"));
}

}  // namespace
}  // namespace q7::forge
