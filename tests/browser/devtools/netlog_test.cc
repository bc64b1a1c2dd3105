#include "browser/devtools/netlog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace q7::browser {
namespace {

TEST(NetRedaction, AddressesKeepTheirShapeAndLoseSecrets) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://h/cb?code=abc&x=1", "https://h/cb?code=(redacted)&x=1"},
      {"https://h/p#access_token=t&b=2", "https://h/p#access_token=(redacted)&b=2"},
      {"https://h/p#section", "https://h/p#section"},
      {"https://h/p#", "https://h/p#"},
      {"https://h/?api%5Fkey=1", "https://h/?api%5Fkey=(redacted)"},
      {"https://u:pw@h/x", "https://u:redacted@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"/api?token=abc", "/api?token=(redacted)"},
      {"https://h/?q=1&&sessionid=9", "https://h/?q=1&&sessionid=(redacted)"},
      {"not a url ?pw=1", "not a url ?pw=(redacted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(NetRedaction, BodiesByKind) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"code=abc&x=1", "code=abc&x=1"},  // code is secret only in addresses
      {"password=x&user=u", "password=(redacted)&user=u"},
      {"password=x&user=u b", "password=x&user=u b"},
      {"password=x&user", "password=x&user"},
      {R"j({"b":1,"a":{"token":"t","n":2}})j", R"j({"a":{"n":2,"token":"(redacted)"},"b":1})j"},
      {R"j(  { "z" : 1 ,  "a": [ 1, 2 ] } )j", R"j({"a":[1,2],"z":1})j"},
      {R"j({"auth":{"user":"u","pw":"p"},"session":null})j",
       R"j({"auth":{"pw":"(redacted)","user":"u"},"session":null})j"},
      {R"j({"password":"x","q":1})j", R"j({"password":"(redacted)","q":1})j"},
      {R"j({"v":"eyJhbGciOi.eyJzdWIiOiIx.sig"})j", R"j({"v":"(redacted)"})j"},
      {R"j({"v":"abcdefghijk.abcdefghijk.abcdefghijklmno"})j", R"j({"v":"abcdefghijk.abcdefghijk.abcdefghijklmno"})j"},
      {R"j({"v":"Bearer abcdefghijk.abcdefghijk.abcdefghijklmnop"})j", R"j({"v":"(redacted)"})j"},
      {R"j({"inner":"{\"secret\": 5}"})j", R"j({"inner":"{\"secret\":\"(redacted)\"}"})j"},
      {"{broken", "{broken"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_body_text(c.in), c.out) << c.in;
}

TEST(NetRedaction, SocketMessages) {
  struct Case {
    std::string in, out;
  };
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXRoYXQtaXMtbG9uZw";
  const Case cases[] = {
      {R"j({"type":"auth","token":"t1"})j", R"j({"token":"(redacted)","type":"auth"})j"},
      {R"j(42["login",{"user":"u","password":"p"}])j", R"j(42["login",{"password":"(redacted)","user":"u"}])j"},
      // SignalR records, one by one, their separators kept.
      {"{\"protocol\":\"json\"}\x1e{\"accessToken\":\"a\"}\x1e",
       "{\"protocol\":\"json\"}\x1e{\"accessToken\":\"(redacted)\"}\x1e"},
      {"AUTH password: hunter22 and more", "AUTH password: (redacted) and more"},
      {"set api key = 'k-1' now", "set api key = '(redacted)' now"},
      {"session=abc&room=1", "session=(redacted)&room=1"},
      {"hello " + jwt + " bye", "hello (redacted) bye"},
      {"CONNECT\naccept-version:1.2\nAuthorization:Bearer abc\n",
       "CONNECT\naccept-version:1.2\nAuthorization:Bearer (redacted)\n"},
      {"42[\"chat\",\"hi\"]", "42[\"chat\",\"hi\"]"},
      {"ping 12:30 at http://h/x", "ping 12:30 at http://h/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_socket_text(c.in), c.out) << c.in;

  // A transcript keeps its arrows and lines; each message is redacted on its own.
  EXPECT_EQ(redact_socket_transcript("→ token: abc\n← {\"secret\":1}\n(binary, 3 bytes)"),
            "→ token: (redacted)\n← {\"secret\":\"(redacted)\"}\n(binary, 3 bytes)");
  NetLog log;
  record_net_message(log, Json{{"rid", "d-w1"}, {"phase", "start"}, {"kind", "ws"}, {"url", "wss://h/s"}}, 0);
  record_net_message(log, Json{{"rid", "d-w1"}, {"phase", "frames"}, {"resBody", "→ password=x y"}}, 0);
  EXPECT_EQ(*log.entries[0].res_body, "→ password=(redacted) y");
}

TEST(NetRedaction, DepthLimitAndHeaders) {
  // Eight objects around the member reach depth 8 (searched); nine reach depth 9 (left alone).
  auto nest = [](int levels) {
    std::string text = R"j({"token":"t"})j";
    for (int i = 0; i < levels; ++i) text = R"j({"a":)j" + text + "}";
    return text;
  };
  EXPECT_NE(redact_body_text(nest(8)).find("(redacted)"), std::string::npos);
  EXPECT_EQ(redact_body_text(nest(9)).find("(redacted)"), std::string::npos);

  Json map = Json::object();
  for (int i = 0; i < 61; ++i) map[fmt::format("h{:02}", i)] = "v";
  map["Authorization"] = "Bearer abc";
  map["X-CSRF-Token"] = "t";
  map["Accept"] = 5;
  auto out = redact_header_map(map);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 60u);
  EXPECT_EQ((*out)["Authorization"], "(redacted)");
  EXPECT_EQ((*out)["X-CSRF-Token"], "(redacted)");
  EXPECT_EQ((*out)["Accept"], "5");
  EXPECT_FALSE(out->contains("h59"));
  EXPECT_FALSE(redact_header_map(std::nullopt));
  EXPECT_EQ((*redact_header_map(Json{{"x", std::string(1001, 'a')}}))["x"].get<std::string>(),
            std::string(1000, 'a') + "…");
}

TEST(NetRedaction, CutCharsAndConsoleWords) {
  EXPECT_EQ(cut_chars("héllo", 2), "hé…");
  EXPECT_EQ(cut_chars("héllo", 5), "héllo");
  EXPECT_EQ(cut_chars(std::string(2000, 'a'), 2000).size(), 2000u);
  std::string token = "ghp_" + std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ");
  EXPECT_EQ(redact_secret_words("my token " + token + " here"), "my token (redacted) here");
  EXPECT_EQ(redact_secret_words("key=\"" + token + "\","), "key=\"(redacted)\",");
  EXPECT_EQ(redact_secret_words("password=hunter2 and  two spaces"), "password=(redacted) and  two spaces");
  EXPECT_EQ(redact_secret_words("loaded 12 items in 3.5 ms"), "loaded 12 items in 3.5 ms");
  EXPECT_EQ(redact_secret_words(R"j({"password":"x"})j"), R"j({"password":"(redacted)"})j");
  EXPECT_EQ(redact_secret_words("k 9f8a7B6c5D4e3F2a1B0c9D8e7F6a5B4c"), "k (redacted)");
}

Json msg(Json fields) { return fields; }

TEST(NetCapture, PhasesStatesAndCaps) {
  NetLog log;
  record_net_message(log,
                     msg({{"rid", "d1-1"},
                          {"phase", "start"},
                          {"kind", "fetch"},
                          {"method", "post"},
                          {"url", "https://h/api?token=abc"},
                          {"reqHeaders", {{"Authorization", "Bearer abc"}}},
                          {"reqBody", R"j({"password":"x","q":1})j"},
                          {"started", 5.0}}),
                     100);
  ASSERT_EQ(log.entries.size(), 1u);
  auto& e = log.entries[0];
  EXPECT_EQ(e.id, 1u);
  EXPECT_EQ(e.state, "pending");
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.url, "https://h/api?token=(redacted)");
  EXPECT_EQ((*e.req_headers)["Authorization"], "(redacted)");
  EXPECT_EQ(*e.req_body, R"j({"password":"(redacted)","q":1})j");
  EXPECT_EQ(e.started, 5u);
  record_net_message(log, msg({{"rid", "d1-1"}, {"phase", "end"}, {"status", 404}, {"ms", 12.5}}), 200);
  EXPECT_EQ(e.state, "done");
  EXPECT_EQ(*e.status, 404);
  record_net_message(log, msg({{"rid", "d1-1"}, {"phase", "end"}, {"status", 200}}), 200);  // already ended
  EXPECT_EQ(*e.status, 404);
  EXPECT_EQ(log.entries.size(), 1u);

  // An end without status fails; with left and no status it is canceled.
  record_net_message(log, msg({{"rid", "d1-2"}, {"phase", "start"}, {"url", "https://h/2"}}), 0);
  record_net_message(log, msg({{"rid", "d1-2"}, {"phase", "end"}}), 0);
  EXPECT_EQ(log.entries[1].state, "failed");
  EXPECT_EQ(log.entries[1].started, 0u);
  record_net_message(log, msg({{"rid", "d1-3"}, {"phase", "start"}, {"url", "https://h/3"}}), 0);
  record_net_message(log, msg({{"rid", "d1-3"}, {"phase", "end"}, {"error", "x"}, {"left", true}}), 0);
  EXPECT_EQ(log.entries[2].state, "canceled");
  EXPECT_EQ(*log.entries[2].error, "the page navigated away before it finished");

  // A start of another document cancels the old document's pending entries; one without address adds nothing.
  record_net_message(log, msg({{"rid", "d1-4"}, {"phase", "start"}, {"url", "https://h/4"}}), 0);
  record_net_message(log, msg({{"rid", "d2-1"}, {"phase", "start"}}), 0);
  EXPECT_EQ(log.entries[3].state, "pending");
  record_net_message(log, msg({{"rid", "d2-1"}, {"phase", "start"}, {"url", "https://h/5"}}), 0);
  EXPECT_EQ(log.entries[3].state, "canceled");
  EXPECT_EQ(log.entries[4].state, "pending");

  // res phases: 404 failed, none done; kinds normalised.
  struct Kind {
    Json kind;
    std::string url, stored;
  };
  const Kind kinds[] = {{"xmlhttprequest", "https://h/a", "xhr"},
                        {"Fetch", "https://h/a", "other"},
                        {"link", "https://h/A.CSS?v=1", "css"},
                        {"link", "https://h/a.css.map", "link"},
                        {nullptr, "https://h/a", "other"}};
  for (const auto& k : kinds) {
    Json m = {{"rid", "d2-r"}, {"phase", "res"}, {"url", k.url}};
    if (!k.kind.is_null()) m["kind"] = k.kind;
    record_net_message(log, m, 0);
    EXPECT_EQ(log.entries.back().kind, k.stored) << k.kind;
    EXPECT_EQ(log.entries.back().state, "done");
  }
  record_net_message(log, msg({{"rid", "d2-r"}, {"phase", "res"}, {"url", "https://h/x"}, {"status", 404}}), 0);
  EXPECT_EQ(log.entries.back().state, "failed");
  record_net_message(
      log, msg({{"rid", "d2-r"}, {"phase", "res"}, {"url", "https://h/x"}, {"method", "ABCDEFGHIJKLMNOPQRST"}}), 0);
  EXPECT_EQ(log.entries.back().method, "ABCDEFGHIJKLMNOP…");
}

// The page's timing of one request, handed to it twice (the document's own entry again as its load ends), is one
// entry with the later figures; another document's load of the same address, or another start, is another.
TEST(NetCapture, OneEntryPerRequestWhenItsTimingComesTwice) {
  NetLog log;
  auto timing = [](const char* rid, double started, double ms) {
    return msg({{"rid", rid},
                {"phase", "res"},
                {"kind", "navigation"},
                {"url", "https://h/page"},
                {"started", started},
                {"ms", ms},
                {"size", 400.0},
                {"status", 200}});
  };
  record_net_message(log, timing("d1-r1", 1000, 0), 0);
  record_net_message(log, timing("d1-r2", 1000, 85), 0);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(*log.entries[0].ms, 85.0);
  EXPECT_EQ(log.entries[0].state, "done");
  record_net_message(log, timing("d1-r3", 1200, 5), 0);  // the page's script loaded it again
  record_net_message(log, timing("d2-r1", 1000, 5), 0);  // a reload's document
  EXPECT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.next_id, 3u);
}

TEST(NetCapture, FramesBoundAndForms) {
  NetLog log;
  record_net_message(log, msg({{"rid", "d-w1"}, {"phase", "start"}, {"kind", "ws"}, {"url", "wss://h/s"}}), 0);
  record_net_message(log, msg({{"rid", "d-w1"}, {"phase", "frames"}, {"resBody", "→ hi"}, {"size", 4.0}}), 0);
  EXPECT_EQ(*log.entries[0].res_body, "→ hi");
  EXPECT_EQ(*log.entries[0].size, 4u);
  EXPECT_EQ(log.entries[0].state, "pending");
  EXPECT_FALSE(log.entries[0].ms);
  // The close ends the entry and keeps the transcript sent before it.
  record_net_message(
      log, msg({{"rid", "d-w1"}, {"phase", "end"}, {"status", 101}, {"statusText", "closed 1000"}, {"ms", 9.0}}), 0);
  EXPECT_EQ(log.entries[0].state, "done");
  EXPECT_EQ(*log.entries[0].res_body, "→ hi");
  EXPECT_EQ(*log.entries[0].size, 4u);

  for (int i = 0; i < 501; ++i) {
    record_net_message(
        log, msg({{"rid", "d-" + std::to_string(i)}, {"phase", "res"}, {"url", "https://h/" + std::to_string(i)}}), 0);
  }
  EXPECT_EQ(log.entries.size(), 500u);
  EXPECT_EQ(log.dropped, 2u);
  EXPECT_EQ(log.entries.back().id, 502u);

  NetEntry entry{.id = 1, .kind = "fetch", .method = "GET", .url = "u", .state = "done", .started = 1};
  entry.req_headers = Json{{"a", "b"}};
  EXPECT_FALSE(network_entry_summary_value(entry).contains("bodies"));
  EXPECT_FALSE(network_entry_summary_value(entry).contains("reqHeaders"));
  entry.res_body = "x";
  EXPECT_EQ(network_entry_summary_value(entry)["bodies"], true);
  EXPECT_EQ(network_entry_to_value(entry)["reqHeaders"]["a"], "b");
  EXPECT_FALSE(network_entry_to_value(entry).contains("bodies"));
}

NetLog sample_log() {
  NetLog log;
  auto add = [&](std::string kind, std::string method, std::string url, std::string state,
                 std::optional<uint16_t> status) {
    NetEntry e{.id = ++log.next_id, .kind = kind, .method = method, .url = url, .state = state, .status = status};
    log.entries.push_back(e);
  };
  add("xhr", "POST", "https://h/API/items", "done", 201);
  add("fetch", "GET", "https://h/a", "failed", std::nullopt);
  add("img", "GET", "https://h/i.png", "done", 404);
  add("fetch", "GET", "https://h/api/p", "pending", std::nullopt);
  add("css", "GET", "https://h/s.css", "done", std::nullopt);
  return log;
}

std::vector<uint64_t> ids(const std::vector<const NetEntry*>& entries) {
  std::vector<uint64_t> out;
  for (const auto* e : entries) out.push_back(e->id);
  return out;
}

TEST(NetFilters, StatusKindMethodQueryAndLimit) {
  auto log = sample_log();
  struct Case {
    NetworkFilter filter;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {{.since = 0}, {1, 2, 3, 4, 5}},
      {{.since = 3}, {4, 5}},
      {{.query = "api"}, {1, 4}},
      {{.method = "post"}, {1}},
      {{.kinds = "xhr, fetch"}, {1, 2, 4}},
      {{.kinds = "api"}, {1, 2, 4}},
      {{.kinds = "API"}, {}},
      {{.status = "4XX"}, {3}},
      {{.status = "0"}, {2, 4, 5}},
      {{.status = "OK"}, {1, 5}},
      {{.status = "errors"}, {2, 3}},
      {{.status = "pending"}, {4}},
      {{.status = "+201"}, {1}},
      {{.status = "70000"}, {}},
      {{.status = "+"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(list_network_entries(log, c.filter, 500)), c.want);
  EXPECT_EQ(ids(list_network_entries(log, {}, 0)), std::vector<uint64_t>{5});
  EXPECT_EQ(ids(list_network_entries(log, {}, 2)), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(find_network_entry(log, 9), nullptr);
  EXPECT_EQ(count_recent_pending_requests(log, 1000), 1u);
}

TEST(NetFilters, RequestWaitsTakeEachFinishedEntryOnce) {
  auto log = sample_log();
  auto first = take_finished_request(log, 0, "API");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_FALSE(take_finished_request(log, 0, "/api/"));  // the pending one is skipped, the first taken
  log.entries[3].state = "done";
  EXPECT_EQ(take_finished_request(log, 0, "/api/")->id, 4u);
  for (uint64_t i = 0; i < 70; ++i) log.taken.push_back(100 + i);
  EXPECT_TRUE(take_finished_request(log, 0, ""));
  EXPECT_EQ(log.taken.size(), kTakenRequestsMax);
  clear_network_log(log);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(log.taken.empty());
}

TEST(ConsoleFilters, LevelsSinceQueryAndCopies) {
  std::deque<ConsoleLine> lines = {
      {1, "log", "Hello", {}, "s", 0}, {2, "warn", "careful", {}, {}, 0}, {3, "error", "BOOM", {}, "st", 0}};
  auto run = [&](ConsoleFilter f) {
    std::vector<uint64_t> out;
    auto pos = lines.cbegin();
    while (const auto* l = filter_console_entries_next(pos, lines.cend(), f)) out.push_back(l->seq);
    return out;
  };
  EXPECT_EQ(run({.since = 0}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(run({.since = 2}), std::vector<uint64_t>{3});
  EXPECT_EQ(run({.levels = std::vector<std::string>{}}), std::vector<uint64_t>{});
  EXPECT_EQ(run({.levels = std::vector<std::string>{"warn", "error"}}), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(run({.query = "boom"}), std::vector<uint64_t>{3});
  auto copies = collect_console_copies({&lines[0], &lines[2]}, false);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_FALSE(copies[1].stack);
  EXPECT_EQ(*collect_console_copies({&lines[2]}, true)[0].stack, "st");
}

}  // namespace
}  // namespace q7::browser
