// The seen and viewed stores on a real data folder, the seen, claim and viewed commands, and viewed marks sent
// to the fake code host's GitHub GraphQL in batches.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/app_dirs.h"
#include "forge/core/signin_internal.h"
#include "forge/pulls/marks_internal.h"
#include "secrets/secret_store.h"
#include "support/corrupt_stores.h"
#include "support/fake_forge.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeForge;
using test::FakeRequest;

// 200 days in milliseconds. Being more than the 120 days that marks are kept, it leaves times
// older than that limit still positive. The LL matters: the product is 17,280,000,000, too large
// for a 32-bit int.
constexpr int64_t kNow = 200LL * 24 * 3600 * 1000;
// The plain spelling of the key, to which the other spellings below are reduced.
const std::string kKey = "github.com/acme/widgets#7";

TEST(SeenStore, MarksBaselinesAndChangeFlag) {
  test::TempDir dir;
  EXPECT_EQ(seen_store_json(read_seen_store(dir.path())), R"({"v":0,"seen":{},"baselinedAt":{}})");
  // An empty call reports no change, yet it writes the file, which moves the version from 0,
  // meaning no file, to 1.
  EXPECT_EQ(mark_prs_seen(dir.path(), {}, {}, kNow), false);
  EXPECT_EQ(test::read_text(dir / "pr-seen.json"), R"({"v":1,"seen":{},"baselinedAt":{}})");

  struct Step {
    std::string key;
    std::string updated;
    bool changed;
    std::string stored_u;
  };
  // Each step works on what the one before it stored. The first two spell the number as 007 and +7
  // and still land on the entry of `kKey`. Only a later instant replaces the stored time and
  // counts as a change; 12:00 at +02:00 is 10:00 in UTC, so that step changes nothing.
  const Step steps[] = {
      {"github.com/acme/widgets#007", "2024-05-01T10:00:00Z", true, "2024-05-01T10:00:00Z"},
      {"github.com/acme/widgets#+7", "2024-05-01T10:00:00Z", false, "2024-05-01T10:00:00Z"},  // same: m only
      {kKey, "2024-04-30T10:00:00Z", false, "2024-05-01T10:00:00Z"},                          // earlier: m only
      {kKey, "2024-05-01T12:00:00+02:00", false, "2024-05-01T10:00:00Z"},                     // same instant
      {kKey, "2024-05-02T10:00:00Z", true, "2024-05-02T10:00:00Z"},
  };
  int64_t now = kNow;
  for (const auto& step : steps) {
    // The clock moves on with each step, so the check of the stored mark proves that `m` is
    // renewed even where `u` is kept.
    ++now;
    auto changed = mark_prs_seen(dir.path(), {{step.key, step.updated}}, {}, now);
    ASSERT_TRUE(changed) << step.key;
    EXPECT_EQ(*changed, step.changed) << step.updated;
    auto doc = read_seen_store(dir.path());
    EXPECT_EQ(doc.seen.at(kKey), (SeenMark{step.stored_u, now}));
    EXPECT_EQ(doc.seen.size(), 1u);
  }
  // Setting a baseline for an account counts as a change the first time only. The second call
  // keeps the first time, now + 1, so a baseline never moves forward.
  EXPECT_EQ(mark_prs_seen(dir.path(), {}, {"gh-1"}, now + 1), true);
  EXPECT_EQ(mark_prs_seen(dir.path(), {}, {"gh-1"}, now + 2), false);
  EXPECT_EQ(read_seen_store(dir.path()).baselinedAt.at("gh-1"), now + 1);
  // No temporary file may remain next to the store after the writes.
  EXPECT_FALSE(fs::exists(dir / "pr-seen.json.tmp"));
}

TEST(SeenStore, RefusalsComeBeforeAnyFileWork) {
  test::TempDir dir;
  // The entries are invalid as well as too many, so the expected message shows that the count is
  // checked before the content.
  std::vector<SeenEntry> many(501, SeenEntry{"bad key", "x"});
  std::vector<std::string> ids(51, "a");
  struct Case {
    std::vector<SeenEntry> entries;
    std::vector<std::string> accounts;
    std::string error;
  };
  // The account ids are tried with everything else valid: empty, 101 bytes long, and holding a
  // control character. The last of these is U+0085, two bytes in UTF-8, so a check on single ASCII
  // bytes would miss it. A time must have a clock part and must not lie before 1970.
  const Case cases[] = {
      {many, {}, "too many entries"},
      {{}, ids, "too many entries"},
      {{{"github.com/acme#1", "2024-05-01T10:00:00Z"}}, {}, "invalid pull request key"},
      {{{kKey, "2024-05-01"}}, {}, "invalid time"},
      {{{kKey, "1969-12-31T23:59:59Z"}}, {}, "invalid time"},
      {{{kKey, "2024-05-01T10:00:00Z"}}, {""}, "invalid account id"},
      {{{kKey, "2024-05-01T10:00:00Z"}}, {std::string(101, 'a')}, "invalid account id"},
      {{{kKey, "2024-05-01T10:00:00Z"}}, {"a\tb"}, "invalid account id"},
      {{{kKey, "2024-05-01T10:00:00Z"}}, {"a\x7f"}, "invalid account id"},
      {{{kKey, "2024-05-01T10:00:00Z"}}, {"a\xc2\x85"}, "invalid account id"},
  };
  for (const auto& c : cases) {
    auto marked = mark_prs_seen(dir.path(), c.entries, c.accounts, kNow);
    ASSERT_FALSE(marked) << c.error;
    EXPECT_EQ(marked.error(), ForgeError::bad(c.error));
  }
  // The whole request is checked before the store is touched, so not even an empty file appears.
  EXPECT_FALSE(fs::exists(dir / "pr-seen.json"));
  // The limits themselves are allowed: 500 entries, 50 accounts and 100 bytes in an id. Repeated
  // entries and ids are no error.
  std::vector<SeenEntry> full(500, SeenEntry{kKey, "2024-05-01T10:00:00Z"});
  EXPECT_TRUE(mark_prs_seen(dir.path(), full, std::vector<std::string>(50, std::string(100, 'a')), kNow));
}

TEST(SeenStore, AgeAndCountPruning) {
  test::TempDir dir;
  auto key = [](int n) { return fmt::format("h.test/a/b#{}", n); };
  std::string seen;
  for (int n = 1; n <= 3000; ++n) {
    // `m` runs from kNow - 10 to kNow - 6 by the remainder of n, so the 600 entries whose n
    // divides by 5 share the oldest time. That tie is what the byte order has to settle.
    seen += fmt::format(R"({}"{}":{{"u":"2024-05-01T10:00:00Z","m":{}}})", n > 1 ? "," : "", key(n), kNow - 10 + n % 5);
  }
  seen += fmt::format(R"(,"h.test/old/x#1":{{"u":"t","m":{}}},"h.test/old/x#2":{{"u":"t","m":{}}})",
                      kNow - kSeenMaxAgeMs, kNow - kSeenMaxAgeMs - 1);
  test::write_text(dir / "pr-seen.json", R"({"v":1,"seen":{)" + seen + "}}");
  // Reading does not prune: all 3000 + 2 entries are there until the next write.
  ASSERT_EQ(read_seen_store(dir.path()).seen.size(), 3002u);
  ASSERT_TRUE(mark_prs_seen(dir.path(), {{key(9999), "2024-05-01T10:00:00Z"}}, {}, kNow));
  auto doc = read_seen_store(dir.path());
  // With the new key there are 3003 entries. Age removes one, leaving 3002, and the limit of 3000
  // then removes the two least recent.
  EXPECT_EQ(doc.seen.size(), 3000u);
  EXPECT_FALSE(doc.seen.contains("h.test/old/x#2"));  // a millisecond past 120 days
  EXPECT_FALSE(doc.seen.contains("h.test/old/x#1"));  // exactly 120 days stays, but is then the least recent
  EXPECT_TRUE(doc.seen.contains(key(9999)));
  // Among the 600 least recent (m ends in 0), the first in byte order went: "h.test/a/b#10" before "#1000".
  EXPECT_FALSE(doc.seen.contains(key(10)));
  EXPECT_TRUE(doc.seen.contains(key(1000)));
}

// A damaged marks file counts as empty and is set aside once by the read that meets it, with one line on
// standard error; the next write leaves the kept copy alone.
TEST(Stores, UnreadableFilesAreSetAsideOnceAtTheFirstRead) {
  // One row for each store, so both go through the same damage. `wrong_shape` is valid JSON with
  // one bad mark; a single bad mark makes the whole file count as unreadable, also when another
  // entry in it is sound.
  struct Store {
    std::string name, valid, wrong_shape;
    std::function<bool(const fs::path&)> read_is_empty, write;
  } stores[] = {
      {"pr-seen.json", R"({"v":1,"seen":{"h.test/a/b#1":{"u":"t","m":5}},"baselinedAt":{}})",
       R"({"v":1,"seen":{"h.test/a/b#1":{"u":"t"}}})",  // a mark without m
       [](const fs::path& d) { return read_seen_store(d).seen.empty(); },
       [](const fs::path& d) {
         return mark_prs_seen(d, {{kKey, "2024-05-01T10:00:00Z"}}, {}, kNow).has_value();
       }},
      {"pr-viewed.json", R"({"h.test/a/b#1":{"x":"y"}})", R"({"h.test/a/b#1":{"x":"y"},"h.test/a/b#2":5})",
       [](const fs::path& d) { return load_viewed_marks(d).empty(); },
       [](const fs::path& d) {
         return save_viewed_marks(d, kKey, {{"a.cc", "blob1"}}).has_value();
       }},
  };
  for (const auto& store : stores) {
    for (const auto& c : test::store_corruptions(store.valid, store.wrong_shape)) {
      SCOPED_TRACE(store.name + ": " + c.name);
      // A new folder for each kind of damage, so that copies set aside earlier are not counted
      // again.
      test::TempDir dir;
      test::write_text(dir / store.name, c.bytes);
      // Capturing starts before the first read, because that read is the one that reports the
      // damage.
      testing::internal::CaptureStderr();
      EXPECT_TRUE(store.read_is_empty(dir.path()));
      // The second read finds nothing left to set aside, so it must add neither a copy nor a line.
      EXPECT_TRUE(store.read_is_empty(dir.path()));
      ASSERT_TRUE(store.write(dir.path()));
      std::string err = testing::internal::GetCapturedStderr();
      test::expect_set_aside_once(dir.path(), store.name + ".unreadable-", c.bytes, err);
      // The write after the damage has produced a readable store that holds its mark.
      EXPECT_FALSE(store.read_is_empty(dir.path()));
    }
  }
}

TEST(ViewedStore, MarksRemovalsPruningAndParallelSaves) {
  test::TempDir dir;
  // Taking away a mark that was never set succeeds and leaves no empty entry for the pull request.
  ASSERT_TRUE(save_viewed_marks(dir.path(), "h/a/b#1", {{"x", std::nullopt}}));
  EXPECT_EQ(test::read_text(dir / "pr-viewed.json"), "{}");
  // Of the two values for "z" in one call the later wins. The file is written with sorted names,
  // and the quote in a name is escaped.
  ASSERT_TRUE(save_viewed_marks(dir.path(), "h/a/b#1", {{"z", "1"}, {"a\"b", "viewed"}, {"z", "2"}}));
  EXPECT_EQ(test::read_text(dir / "pr-viewed.json"), R"({"h/a/b#1":{"a\"b":"viewed","z":"2"}})");
  // When the last mark of a pull request goes, its entry goes too.
  ASSERT_TRUE(save_viewed_marks(dir.path(), "h/a/b#1", {{"z", std::nullopt}, {"a\"b", std::nullopt}}));
  EXPECT_EQ(test::read_text(dir / "pr-viewed.json"), "{}");

  // A name given twice keeps its later value.
  test::write_text(dir / "pr-viewed.json", R"( {"h/a/b#1":{"p":"old","p":"new"}} )");
  EXPECT_EQ(load_viewed_marks(dir.path()).at("h/a/b#1").at("p"), "new");

  std::string full = "{";
  // Fills the store to its limit of 2000 pull requests, numbered 10 to 2009.
  for (int n = 10; n < 2010; ++n) full += fmt::format(R"({}"h/a/b#{}":{{"p":"v"}})", n > 10 ? "," : "", n);
  test::write_text(dir / "pr-viewed.json", full + "}");
  // Over the limit the first key in byte order is dropped, whatever its age. "h/a/b#1" is a prefix
  // of many others and sorts before them, so the save succeeds but its own mark is gone at once.
  ASSERT_TRUE(save_viewed_marks(dir.path(), "h/a/b#1", {{"p", "v"}}));  // sorts first: dropped at once
  auto marks = load_viewed_marks(dir.path());
  EXPECT_EQ(marks.size(), 2000u);
  EXPECT_FALSE(marks.contains("h/a/b#1"));
  // Now "h/a/b#10" is first in byte order and makes room for the new key.
  ASSERT_TRUE(save_viewed_marks(dir.path(), "h/a/b#9999", {{"p", "v"}}));
  marks = load_viewed_marks(dir.path());
  EXPECT_FALSE(marks.contains("h/a/b#10"));
  EXPECT_TRUE(marks.contains("h/a/b#9999"));

  test::TempDir fresh;
  // Eight threads each add a different pull request to the same file. A save reads, changes and
  // rewrites the whole store, so saves that overlapped would lose each other's marks; all eight
  // must be there at the end.
  std::vector<std::thread> savers;
  for (int n = 0; n < 8; ++n) {
    // `n` is captured by copy because the loop changes it while the threads run.
    savers.emplace_back([&, n] {
      (void)save_viewed_marks(fresh.path(), "h/a/b#" + std::to_string(n + 1), {{"p", "v"}});
    });
  }
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(load_viewed_marks(fresh.path()).size(), 8u);
}

// Keeps each event sent to all windows as one line, its name and its payload, so tests can compare
// plain text. The lock lets events arrive from any thread. Events aimed at one window are dropped.
struct RecordingSink : EventSink {
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + answer_to_text(payload));
  }
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  std::mutex mutex;
  std::vector<std::string> events;
};

// Runs the commands by name against the app's real data and config folders, with the fake host
// behind them.
struct MarksFixture {
  // Each case starts without marks stores, also when the cases share one process (and so one data folder).
  MarksFixture() {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    for (const char* name : {"pr-seen.json", "pr-viewed.json"}) fs::remove(data() / name);
  }
  // Looks the command up by name and runs it as if it came from `window`, which matters to the
  // notification claim. An unknown name becomes an error, not a crash.
  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{.window = window, .events = sink}, args);
    }
    return std::unexpected("no command " + name);
  }
  // Goes through the real sign-in: the user route answers the token check, and the account is then
  // stored. Returns the new account's id, or an empty string after a failure that has already been
  // reported.
  std::string connect(ForgeKind kind, const std::string& user_path, const std::string& host) {
    fake.route("GET", user_path, FakeAnswer{.body = R"({"login":"octo","id":1})"});
    auto connected = connect_token_account(
        {.config_dir = *app_config_dir(), .host = host, .token = "tok_abcdef", .state = &state, .kind = kind});
    EXPECT_TRUE(connected) << forge_error_display(connected.error());
    return connected ? connected->id : "";
  }
  // A stored account, for hosts whose token check comes with their own host work.
  void store_account(ForgeKind kind, const std::string& host) {
    // Writes the two halves of an account directly, the record in the account list and the token
    // under the key derived from its id. A failed ASSERT leaves only this helper, and the test
    // that called it goes on.
    ForgeAccount account{
        .id = "gt-1", .kind = kind, .host = host, .apiBase = "https://" + host + "/api/v1", .login = "octo"};
    ASSERT_TRUE(write_forge_accounts(*app_config_dir(), {account}));
    ASSERT_TRUE(secret_store_put(*app_config_dir(), credential_key(account.id), std::string("tok_abcdef")));
  }
  static fs::path data() { return *app_data_dir(); }

  // Makes the client accept the fake host's certificate and sends connections for gitea.test to
  // it, so that name needs no DNS.
  static http::ClientOptions options(const FakeForge& fake) {
    http::ClientOptions options;
    options.TEST_extra_ca_file = FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("gitea.test")};
    return options;
  }

  // The order of these members matters: `state` is built from `fake`, and `table` from `state`.
  // Destruction runs the other way round, so neither is left without what it was built from.
  FakeForge fake;
  ForgeState state{options(fake)};
  CommandTable table = forge_commands(state);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST(MarksCommands, SeenMarkEventsAndErrors) {
  MarksFixture f;
  Json entry = {{"key", kKey}, {"updatedAt", "2024-05-01T10:00:00Z"}};
  EXPECT_EQ(answer_to_text(*f.call("pr_seen_get", Json::object())), R"({"v":0,"seen":{},"baselinedAt":{}})");
  ASSERT_TRUE(f.call("pr_seen_mark", {{"entries", {entry}}}));
  ASSERT_TRUE(f.call("pr_seen_mark", {{"entries", {entry}}, {"baselineAccounts", nullptr}}));
  // Two calls but one event: the second repeats the same entry and changes nothing, so the windows
  // are not told. Its null `baselineAccounts` counts as not given.
  EXPECT_EQ(f.sink->events, std::vector<std::string>{"pulls-seen null"});
  EXPECT_EQ(f.call("pr_seen_mark", {{"entries", Json(std::vector<Json>(501, entry))}}).error(), "bad:too many entries");
  // A date without a clock part, month 13 and 30 February: the time must be a real calendar date,
  // not just have the right form.
  for (const char* time : {"2024-05-01", "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z"}) {
    EXPECT_EQ(f.call("pr_seen_mark", {{"entries", {{{"key", kKey}, {"updatedAt", time}}}}}).error(), "bad:invalid time")
        << time;
  }
  EXPECT_TRUE(f.call("pr_seen_mark", {{"entries", Json::array()}, {"baselineAccounts", {"gh-1"}}}));
  // Setting a baseline is a change even with no entries, so it sends the second event.
  EXPECT_EQ(f.sink->events.size(), 2u);
  auto text = answer_to_text(*f.call("pr_seen_get", Json::object()));
  // Compared only up to `m`, which the command takes from the real clock.
  EXPECT_TRUE(text.starts_with(R"({"v":1,"seen":{"github.com/acme/widgets#7":{"u":"2024-05-01T10:00:00Z","m":)"))
      << text;
  // A missing argument is reported as invalid args, without the "bad:" that refused values get.
  EXPECT_TRUE(f.call("pr_seen_mark", Json::object()).error().starts_with("invalid args `entries`"));
}

TEST(MarksCommands, NotificationClaimPassesOnlyWhenTheOwnerCloses) {
  MarksFixture f;
  auto claim = [&](const std::string& window) { return answer_to_text(*f.call("pr_notify_claim", {}, window)); };
  EXPECT_EQ(claim("main"), "true");
  EXPECT_EQ(claim("w2"), "false");
  // The owner may claim again and keeps the claim.
  EXPECT_EQ(claim("main"), "true");
  // Closing a window that does not own the claim frees nothing, so "w2" is still refused.
  forge_window_closed(f.state, "w2");
  EXPECT_EQ(claim("w2"), "false");
  forge_window_closed(f.state, "main");
  // Closing the owner frees the claim without handing it on; the next window to ask gets it.
  EXPECT_EQ(claim("w2"), "true");
  EXPECT_EQ(claim("main"), "false");
}

TEST(MarksCommands, ViewedMarksOnGithubGoInBatchesOfFifty) {
  MarksFixture f;
  f.connect(ForgeKind::kGithub, "/api/v3/user", f.fake.http_host());
  std::string key = f.fake.http_host() + "/acme/widgets#7";
  {
    // The cached detail supplies the node id that each batch sends as `id`. The cache is shared
    // state, so it is filled under its lock.
    std::lock_guard lock(f.state.pr_details.mutex);
    f.state.pr_details.value[key] = CachedPrDetail{.headSha = "abc1234", .nodeId = "PR_7"};
  }
  std::mutex mutex;
  std::vector<Json> bodies;
  // The batch that fails, counted from 1. The handler captures it by reference, so the second half
  // of the test can change it.
  int fail_batch = 2;
  f.fake.route("POST", "/api/graphql", [&](const FakeRequest& request) {
    std::lock_guard lock(mutex);
    Json body = Json::parse(request.body);
    bodies.push_back(body);
    if (static_cast<int>(bodies.size()) == fail_batch) {
      return FakeAnswer{.body = R"({"data":null,"errors":[{"type":"FORBIDDEN","message":"no"}]})"};
    }
    Json data = Json::object();
    // Answers as GitHub does, with one field `fN` for each path variable `pN` that was sent.
    for (size_t i = 0; body["variables"].contains(fmt::format("p{}", i)); ++i) {
      data[fmt::format("f{}", i)] = Json{{"clientMutationId", nullptr}};
    }
    if (bodies.size() == 1) data["f3"] = nullptr;  // the host refuses one file of the first batch
    Json answer = {{"data", data}};
    if (bodies.size() == 1) answer["errors"] = Json::array({{{"message", "file 3 not in the pull request"}}});
    return FakeAnswer{.body = answer.dump()};
  });
  // The 120 files alternate between the two accepted forms, an object with `path` and a pair of
  // name and blob. They should split into 50, 50 and 20.
  Json files = Json::array();
  for (int i = 1; i <= 120; ++i)
    files.push_back(i % 2 ? Json{{"path", fmt::format("f{}.cc", i)}} : Json{fmt::format("f{}.cc", i), nullptr});
  auto answer = f.call("pr_viewed_set_many", {{"key", key}, {"files", files}, {"viewed", true}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(bodies.size(), 2u);  // the third batch is not sent
  for (const auto& body : bodies) {
    // Fifty paths and the pull request's id.
    EXPECT_EQ(body["variables"].size(), 51u);
    EXPECT_EQ(body["variables"]["id"], "PR_7");
    EXPECT_TRUE(body["query"].get<std::string>().starts_with("mutation($id: ID!, $p0: String!"));
  }
  // The variables are numbered from 0 again in each batch, so `p0` of the second is file 51.
  EXPECT_EQ(bodies[1]["variables"]["p0"], "f51.cc");
  // Refused are the null field `f3` of the first batch, which is file 4, the 50 files of the
  // failed second batch, and the 20 never sent. Files already accepted are not listed.
  Json expected_refused = Json::array({"f4.cc"});
  for (int i = 51; i <= 120; ++i) expected_refused.push_back(fmt::format("f{}.cc", i));
  Json got = Json::parse(answer_to_text(*answer));
  EXPECT_EQ(got["refused"], expected_refused);
  // The first error is the one kept; the "no" of the second batch does not replace it.
  EXPECT_EQ(got["error"], "file 3 not in the pull request");
  // Marks on GitHub live on the host, so no local store is written.
  EXPECT_FALSE(fs::exists(MarksFixture::data() / "pr-viewed.json"));

  // The first batch failing fails the command; an empty answer is a network error.
  bodies.clear();
  // With nothing accepted yet there is no partial result to give, so the command itself fails. A
  // FORBIDDEN error is reported as a scope problem.
  fail_batch = 1;
  EXPECT_EQ(f.call("pr_viewed_set_many", {{"key", key}, {"files", files}, {"viewed", false}}).error(), "scope:no");
  f.fake.route("POST", "/api/graphql", FakeAnswer{.body = "{}"});
  EXPECT_EQ(f.call("pr_viewed_set", {{"key", key}, {"path", "a.cc"}, {"viewed", true}}), CommandResult(nullptr));
  EXPECT_EQ(
      f.call("pr_viewed_set_many", {{"key", key}, {"files", Json::array({{{"path", "a"}}})}, {"viewed", true}}).error(),
      "network:GraphQL: empty answer");
  auto requests = f.fake.requests();
  EXPECT_NE(requests[requests.size() - 2].body.find("markFileAsViewed(input: { pullRequestId: $id, path: $path })"),
            std::string::npos);
}

// A file row without a name (a list element the host refused, read as a record) must never reach the host as
// markFileAsViewed(path: ""): a path that names no file is refused before anything is sent or stored.
TEST(MarksCommands, APathThatNamesNoFileIsNeverSent) {
  MarksFixture f;
  f.connect(ForgeKind::kGithub, "/api/v3/user", f.fake.http_host());
  std::string key = f.fake.http_host() + "/acme/widgets#7";
  {
    std::lock_guard lock(f.state.pr_details.mutex);
    f.state.pr_details.value[key] = CachedPrDetail{.headSha = "abc1234", .nodeId = "PR_7"};
  }
  // The host would accept the mutation, so only the refusal can keep the log empty.
  f.fake.route("POST", "/api/graphql", FakeAnswer{.body = R"({"data":{"f0":{"clientMutationId":null}}})"});
  // Signing in has sent a request of its own, which must not count below.
  f.fake.clear_log();
  // The dot forms name a folder at most: once the "." parts are taken out, nothing is left of
  // them.
  for (const char* path : {"", ".", "./", "./."}) {
    EXPECT_EQ(f.call("pr_viewed_set", {{"key", key}, {"path", path}, {"viewed", true}}).error(), "bad:empty path")
        << '"' << path << '"';
    // A good file stands before the bad one, to show that the whole list is checked before the
    // first batch goes out.
    Json files = Json::array({{{"path", "a.cc"}}, {{"path", path}}});
    EXPECT_EQ(f.call("pr_viewed_set_many", {{"key", key}, {"files", files}, {"viewed", false}}).error(),
              "bad:empty path")
        << '"' << path << '"';
  }
  EXPECT_TRUE(f.fake.requests().empty()) << "nothing was sent, not even the files before it";
  EXPECT_FALSE(fs::exists(MarksFixture::data() / "pr-viewed.json"));
}

TEST(MarksCommands, ViewedRefusalsAndLocalMarks) {
  MarksFixture f;
  std::string key = "gitea.test/acme/widgets#7";
  Json many = Json::array();
  for (int i = 0; i < 5001; ++i) many.push_back(Json{{"path", "a"}});
  // The key is invalid too, so the message shows that the number of files is checked first.
  EXPECT_EQ(f.call("pr_viewed_set_many", {{"key", "not a key"}, {"files", many}, {"viewed", true}}).error(),
            "bad:too many files");
  f.store_account(ForgeKind::kGitea, "gitea.test");
  f.fake.clear_log();
  EXPECT_EQ(f.call("pr_viewed_set", {{"key", key}, {"path", "../x"}, {"viewed", true}}).error(),
            "bad:path outside project");
  EXPECT_EQ(f.call("pr_viewed_set", {{"key", key}, {"path", "a:b/c"}, {"viewed", true}}).error(), "bad:invalid path");
  // One path outside the project refuses the whole list: "ok" is not stored either, as the missing
  // file below shows.
  EXPECT_EQ(f.call("pr_viewed_set_many",
                   {{"key", key}, {"files", Json::array({{{"path", "ok"}}, {{"path", "/abs"}}})}, {"viewed", true}})
                .error(),
            "bad:path outside project");
  EXPECT_FALSE(fs::exists(MarksFixture::data() / "pr-viewed.json"));

  ASSERT_TRUE(f.call("pr_viewed_set", {{"key", key}, {"path", "a.cc"}, {"viewed", true}}));
  ASSERT_TRUE(f.call("pr_viewed_set", {{"key", key}, {"path", "b.cc"}, {"viewed", true}, {"blobSha", "b1"}}));
  auto marks = load_viewed_marks(MarksFixture::data());
  // Without a blob the mark is the word "viewed"; with one, it is the blob itself.
  EXPECT_EQ(marks.at(key), (FileMarks{{"a.cc", "viewed"}, {"b.cc", "b1"}}));
  // Unmarking takes both forms of a file in one list. With the last mark gone, the pull request's
  // entry disappears and the store reads as empty.
  auto answer = f.call("pr_viewed_set_many",
                       {{"key", key}, {"files", Json::array({{{"path", "a.cc"}}, {"b.cc", "b1"}})}, {"viewed", false}});
  EXPECT_EQ(answer_to_text(*answer), R"({"refused":[],"error":null})");
  EXPECT_TRUE(load_viewed_marks(MarksFixture::data()).empty());
  EXPECT_TRUE(f.fake.requests().empty());  // local marks send nothing
}

}  // namespace
}  // namespace q7::forge
