// The code-host request path against the fake code host: origin and redirect rules, answer errors, redaction,
// the conditional-read cache, the hourly window and paging.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "forge/core/error_bodies.h"
#include "forge/core/http_internal.h"
#include "forge/core/text_internal.h"
#include "support/fake_forge.h"
#include "util/base64.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// Members are built in the order they are declared, so the fake host has to come first: the client
// options ask it for a connect address and the account takes its origin from the fake's URL. Each
// test makes its own fixture and so starts with an empty request log, an empty read cache and an
// empty hourly window.
struct Fixture {
  FakeForge fake;
  ForgeState state{[this] {
    http::ClientOptions options;
    options.TEST_extra_ca_file = FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("api.bitbucket.org")};
    return options;
  }()};
  // The origin has to match the fake's plain-http address, port included, or the requests made
  // through get would be refused before they leave.
  ForgeAuth auth{.account_id = "gh-0000abcd", .token = "tok_abcdef", .origin = *url_origin(fake.http_url())};

  // Sends with the fixture's account unless another one is passed for this one request. HTTP
  // statuses are not turned into errors on this road: a 302 that is not followed comes back as an
  // ordinary answer.
  ForgeResult<ForgeResponse> get(const std::string& path, const ForgeAuth* with = nullptr) {
    return forge_execute(*state.http, {.url = fake.http_url() + path, .auth = with ? with : &auth});
  }
};

TEST(ForgeSend, CredentialsStayInTheirOriginAndRedirectsInTheFirstOne) {
  Fixture f;
  // The foreign host gets a working route, so a request that leaked to it would be answered and
  // logged. The empty log below therefore shows that the refusal came before anything was sent.
  f.fake.foreign().route("GET", "/user", FakeAnswer{.body = "{}"});
  auto foreign = forge_execute(*f.state.http, {.url = f.fake.foreign().http_url() + "/user", .auth = &f.auth});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(forge_error_display(foreign.error()), "bad:refused to send credentials for gh-0000abcd to another origin");
  EXPECT_TRUE(f.fake.foreign().requests().empty());

  // Here the first request is allowed and the answer leads away. The origin is checked again for
  // the redirect target, and the error kind is network instead of bad, because the host's answer
  // caused it and not the caller's address.
  f.fake.route("GET", "/away",
               FakeAnswer{.status = 302, .headers = {{"Location", f.fake.foreign().http_url() + "/user"}}});
  auto away = f.get("/away");
  ASSERT_FALSE(away);
  EXPECT_EQ(forge_error_display(away.error()), "network:refused a redirect to another origin");
  EXPECT_TRUE(f.fake.foreign().requests().empty());

  // Each hop points at the next. /hop1 is the request itself, five redirects are followed to /hop2
  // up to /hop6, and the sixth 302, which names /hop7, is handed back as the answer. That makes
  // six requests.
  for (int i = 1; i <= 6; ++i) {
    f.fake.route("GET", "/hop" + std::to_string(i),
                 FakeAnswer{.status = 302, .headers = {{"Location", "/hop" + std::to_string(i + 1)}}});
  }
  // The earlier /away request is in the same log and would make the count seven.
  f.fake.clear_log();
  auto chain = f.get("/hop1");
  ASSERT_TRUE(chain) << forge_error_display(chain.error());
  EXPECT_EQ(chain->status, 302);
  EXPECT_EQ(http::header_value(chain->headers, "location"), "/hop7") << "the sixth redirect answers";
  auto log = f.fake.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& request : log) EXPECT_EQ(request.header("authorization"), "Bearer tok_abcdef");

  ForgeAuth scoped = f.auth;
  // The prefix ends in a slash, so the bare path /org does not lie under it and is refused. A
  // request has to go below the organization, not just start with similar letters.
  scoped.org_prefix = "/org/";
  auto outside = f.get("/org", &scoped);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "refused to send credentials for gh-0000abcd outside its organization");
  // The length is given because a string built from the literal alone would end at the NUL and be
  // just "/", which is the start of any path and so a scope that allows them.
  scoped.org_prefix = std::string("/\0/", 3);
  EXPECT_FALSE(f.get("/user", &scoped)) << "the slash-NUL-slash scope sends credentials nowhere";
}

// The peak resident size of this process in kB (VmHWM), reset to the present size first where the kernel allows.
std::optional<long> fresh_peak_kb() {
  // Writing 5 asks Linux to set the peak back to the present size. The temporary stream is closed
  // at the end of this statement, which flushes the write before the status file is read. If the
  // file cannot be opened, the write has no effect and the old peak stays.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label has six characters. stol skips the blanks after it and stops at the unit, so
    // "VmHWM:   5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // Without such a line, for instance on a system that has no /proc, there is no figure and the
  // caller leaves out its memory check.
  return std::nullopt;
}
// Reads the same figure without the reset. A reset here would wipe out the growth that the request
// between the two readings caused.
std::optional<long> peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

TEST(ForgeSend, AnswersPastTheLimitAreRefusedBeforeTheyGrowTheProcess) {
  Fixture f;
  // 8ull << 30 is 8 GiB; the suffix matters, since the value does not fit in a 32-bit int. This
  // answer can be refused by its announced length, while the endless one has to be stopped by
  // counting what arrives.
  f.fake.route("GET", "/announced", FakeAnswer{.announced_length = 8ull << 30});
  f.fake.route("GET", "/endless", FakeAnswer{.content_type = "text/plain", .endless = true});
  for (const char* path : {"/announced", "/endless"}) {
    // The peak is reset for each path, so that growth during the first request cannot hide growth
    // during the second.
    auto before = fresh_peak_kb();
    auto answer = f.get(path);
    auto after = peak_kb();
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(forge_error_display(answer.error()), "bad:the host's answer is too large (more than 32 MiB)") << path;
    if (before && after) {
      // The figures are in kB, so the allowance is 100 MiB, about three times the 32 MiB limit. It
      // leaves room for buffers but not for an answer that is read without a bound.
      EXPECT_LT(*after - *before, 100 * 1024) << path << ": kB over the peak before";
    }
  }

  // A request may set a tighter bound; an answer of exactly that size passes.
  f.fake.route("GET", "/small", FakeAnswer{.body = std::string(2000, 'a')});
  // The body has 2000 bytes, one more than this limit. The message names a request's own limit in
  // bytes, where the default one is shown in MiB.
  auto tight =
      forge_execute(*f.state.http, {.url = f.fake.http_url() + "/small", .auth = &f.auth, .answer_limit = 1999});
  ASSERT_FALSE(tight);
  EXPECT_EQ(forge_error_display(tight.error()), "bad:the host's answer is too large (more than 1999 bytes)");
  auto fits =
      forge_execute(*f.state.http, {.url = f.fake.http_url() + "/small", .auth = &f.auth, .answer_limit = 2000});
  ASSERT_TRUE(fits) << forge_error_display(fits.error());
  EXPECT_EQ(fits->body.size(), 2000u);
}

// None of these requests carries an account, so the refusals come from the address alone. The log
// is checked once after the loop, because a single request from any row would show there.
TEST(ForgeSend, RefusedAddressesSendNothing) {
  Fixture f;
  // The control character and the letter b stand in two literals in the second row: written
  // together, the hex escape would take the b as one more digit and become a different character.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "bad:only http(s) requests are allowed"},
      {f.fake.http_url() + "/a\x01"
                           "b",
       "bad:invalid request URL"},
      {"not an address", "bad:invalid request URL"},
      {"http://example.com/x", "bad:plain http is allowed only to localhost"},
  };
  for (const auto& c : cases) {
    auto answer = forge_execute(*f.state.http, {.url = c.url});
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(forge_error_display(answer.error()), c.error) << c.url;
  }
  EXPECT_TRUE(f.fake.requests().empty());
  // /x has no route, but any HTTP answer counts as success here; what matters is that the
  // upper-case scheme and the loopback address pass the checks.
  auto upper = forge_execute(*f.state.http, {.url = "HTTP://127.0.0.1:" + std::to_string(f.fake.http_port()) + "/x"});
  EXPECT_TRUE(upper) << "the scheme is compared after parsing";
}

// Unlike the plain send, forge_send_checked turns error statuses into errors. The shown text
// begins with the kind, and a rate error also carries the second at which to try again: 403 with
// nothing remaining gives "rate:1700000000:" and then the message.
TEST(ForgeAnswers, StatusesBecomeErrorsWithoutSecrets) {
  Fixture f;
  f.fake.route("GET", "/401", FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  f.fake.route("GET", "/502", FakeAnswer{.status = 502});
  f.fake.route("GET", "/403",
               FakeAnswer{.status = 403,
                          .body = R"({"message":"API rate limit exceeded"})",
                          .headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}});
  // The host repeats the token in its own error text. The token must be replaced before the
  // message becomes part of an error, since errors are shown to the user.
  f.fake.route("GET", "/quote", FakeAnswer{.status = 400, .body = R"({"message":"token tok_abcdef is wrong"})"});
  // "message" is an object here and not text, so it is passed over and the text inside "error" is
  // used.
  f.fake.route("GET", "/inner", FakeAnswer{.status = 410, .body = R"({"message":{"x":1},"error":{"message":"gone"}})"});
  // Long reasons are cut at 300 characters with the status included. "HTTP 422: " takes 10 of
  // them, which leaves 290 of the 400 letters, followed by an ellipsis.
  f.fake.route("GET", "/long", FakeAnswer{.status = 422, .body = Json{{"message", std::string(400, 'x')}}.dump()});
  // List entries are joined with "; ". An entry without a message or a known field reads "error",
  // a bare string is taken as it is, and the token is redacted inside the list too.
  f.fake.route("GET", "/listed",
               FakeAnswer{.status = 409,
                          .body = R"({"errors":[{"context":null,"message":"first"},)"
                                  R"({"exceptionName":"X"},"second tok_abcdef"]})"});
  // Without a message, an entry's code is put into words: "invalid" becomes "a field is invalid".
  // The number 7 offers nothing to read and becomes "error".
  f.fake.route("GET", "/codes", FakeAnswer{.status = 400, .body = R"({"errors":[{"code":"invalid"},7]})"});
  // When there is both a message and a list, the list's reasons follow the message after a colon,
  // so the general text does not hide the specific one.
  f.fake.route("GET", "/both",
               FakeAnswer{.status = 422, .body = R"({"message":"Validation Failed","errors":[{"message":"x"}]})"});
  // GitHub's refusal of a label name: the reason is in the list.
  Json refusal = {{"message", "Validation Failed"},
                  {"errors", Json::array({{{"resource", "Label"},
                                           {"code", "custom"},
                                           {"field", "name"},
                                           {"message", "name is too long (maximum is 50 characters)"}}})},
                  {"documentation_url", "https://docs.github.com/rest"}};
  f.fake.route("GET", "/label", FakeAnswer{.status = 422, .body = refusal.dump()});
  ForgeAuth basic = f.auth;
  basic.basic_user = "me@example.com";
  // Basic authentication sends user and token together in base64. That form gives the token away
  // just as well, so it has to be redacted although the plain token does not occur in it.
  std::string b64 = base64_encode("me@example.com:tok_abcdef");
  f.fake.route("GET", "/b64", FakeAnswer{.status = 500, .body = Json{{"message", "got Basic " + b64}}.dump()});
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/401", "auth:HTTP 401: Bad credentials"},
      {"/502", "network:HTTP 502: the code host's gateway got no valid answer from its server"},
      {"/403", "rate:1700000000:HTTP 403: API rate limit exceeded"},
      {"/quote", "bad:HTTP 400: token [redacted] is wrong"},
      {"/inner", "notfound:HTTP 410: gone"},
      {"/long", "bad:HTTP 422: " + std::string(300 - 10, 'x') + "\u2026"},
      {"/listed", "network:HTTP 409: first; error; second [redacted]"},
      {"/codes", "bad:HTTP 400: a field is invalid; error"},
      {"/both", "bad:HTTP 422: Validation Failed: x"},
      {"/label", "bad:HTTP 422: Validation Failed: name is too long (maximum is 50 characters)"},
  };
  for (const auto& c : cases) {
    auto answer = forge_send_checked(*f.state.http, f.fake.http_url() + c.path, f.auth);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(forge_error_display(answer.error()), c.shown) << c.path;
  }
  auto quoted = forge_send_checked(*f.state.http, f.fake.http_url() + "/b64", basic);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message, "HTTP 500: got Basic [redacted]");
  // The header that went out holds the same base64 text, which shows that the redacted part was
  // the credential really used.
  EXPECT_EQ(f.fake.requests().back().header("authorization"), "Basic " + b64);
}

// The error answers each host documents (error_bodies.h), with the reason it gives in each; a status without a
// reason reads as a sentence of its own.
TEST(ForgeAnswers, EachHostsErrorShapesShowTheirReasons) {
  Fixture f;
  const auto& cases = test::documented_error_bodies();
  for (size_t i = 0; i < cases.size(); ++i) {
    const test::ErrorBody& c = cases[i];
    // The index gives each entry a path of its own, so entries with the same host and status
    // cannot answer for each other.
    std::string path = fmt::format("/shape{}", i);
    f.fake.route("GET", path, FakeAnswer{.status = c.status, .body = c.body});
    auto answer = forge_send_checked(*f.state.http, f.fake.http_url() + path, f.auth);
    ASSERT_FALSE(answer) << c.host << " " << c.body;
    EXPECT_EQ(forge_error_kind_text(answer.error().kind), c.kind) << c.host << " " << c.body;
    EXPECT_EQ(answer.error().message, fmt::format("HTTP {}: {}", c.status, c.message)) << c.host << " " << c.body;
  }
}

// The function gets the clock as an argument, so the results are exact. No value means the answer
// is not about a rate limit; otherwise the value is the epoch second at which to try again.
TEST(ForgeAnswers, RateHeadersTable) {
  auto headers = [](std::initializer_list<std::pair<std::string, std::string>> list) {
    http::HeaderMap map;
    for (const auto& [k, v] : list) map.emplace(k, v);
    return map;
  };
  // In seconds, like the reset headers. A wait is added to it, so "retry-after: 30" gives 1030,
  // while a reset header is already a point in time and is returned unchanged.
  const uint64_t now = 1000;
  struct Case {
    uint16_t status;
    http::HeaderMap headers;
    // The rows fix the precedence. A readable retry-after wins over a reset time; a reset time
    // counts when the window is used up or no remaining count is given; otherwise a minute is
    // assumed, giving 1060. A plain 403 and a 500 with nothing remaining are no rate limits.
    std::optional<uint64_t> retry;
  } cases[] = {
      {403, {}, std::nullopt},
      {403, headers({{"X-RateLimit-Remaining", "0"}}), now + 60},
      {403, headers({{"retry-after", ""}}), now + 60},
      {429, headers({{"x-ratelimit-reset", "  1700000000 "}}), 1700000000},
      {429, headers({{"retry-after", "30"}}), now + 30},
      {429, headers({{"x-ratelimit-reset", "soon"}, {"ratelimit-reset", "5"}, {"retry-after", "7"}}), now + 7},
      {429, headers({{"x-ratelimit-remaining", "3"}, {"ratelimit-remaining", "0"}}), now + 60},
      // A secondary limit: the host's wait, not the hourly window's reset while that has room.
      {403, headers({{"retry-after", "60"}, {"x-ratelimit-remaining", "4000"}, {"x-ratelimit-reset", "1700000000"}}),
       now + 60},
      {403, headers({{"retry-after", "60"}, {"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}),
       now + 60},
      {429, headers({{"x-ratelimit-remaining", "12"}, {"x-ratelimit-reset", "1700000000"}}), now + 60},
      {403, headers({{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}), 1700000000},
      {500, headers({{"x-ratelimit-remaining", "0"}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_from_headers(c.status, c.headers, now), c.retry) << c.status;
}

TEST(ForgeCache, ConditionalReadsReuseTheStoredBodyAndKeepFiveHundred) {
  Fixture f;
  // The 304 carries no body, so a reader that sends the tag can get {"n":1} only from its own
  // store.
  f.fake.route("GET", "/r", [](const test::FakeRequest& request) {
    if (request.header("if-none-match") == "\"v1\"") return FakeAnswer{.status = 304, .headers = {{"ETag", "\"v1\""}}};
    return FakeAnswer{.body = R"({"n":1})", .headers = {{"ETag", "\"v1\""}}};
  });
  for (int i = 0; i < 501; ++i) {
    f.fake.route("GET", "/o" + std::to_string(i), FakeAnswer{.body = "[]", .headers = {{"ETag", "\"o\""}}});
  }
  // The two reads go through different functions, one giving parsed JSON and one the text, but
  // they share the stored entry: the first fills it and the second sends its tag.
  auto first = forge_get_json_cached(*f.state.http, f.fake.http_url() + "/r", f.auth);
  auto second = forge_get_cached(*f.state.http, f.fake.http_url() + "/r", f.auth);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Json({{"n", 1}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(*second)) << "a 304 gives the stored body";
  EXPECT_EQ(std::get<std::string>(*second), R"({"n":1})");
  auto log = f.fake.requests();
  EXPECT_EQ(log[0].header_count("if-none-match"), 0u);
  EXPECT_EQ(log[1].header("if-none-match"), "\"v1\"");

  // With /r these are 501 entries, one more than the cache holds. /r was stored first, so it is
  // the one that has to go.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(forge_get_cached(*f.state.http, f.fake.http_url() + "/o" + std::to_string(i), f.auth));
  }
  f.fake.clear_log();
  ASSERT_TRUE(forge_get_cached(*f.state.http, f.fake.http_url() + "/r", f.auth));
  EXPECT_EQ(f.fake.requests().back().header_count("if-none-match"), 0u) << "the first entry was dropped";

  ForgeAuth other = f.auth;
  // The token and the address stay the same and only the account id differs, which shows that
  // entries are kept per account. One account's private answers must not be given to another.
  other.account_id = "gh-other";
  ASSERT_TRUE(forge_get_cached(*f.state.http, f.fake.http_url() + "/o499", other));
  forget_account_http_cache(*f.state.http, "gh-0000abcd");
  f.fake.clear_log();
  // The order of these two reads matters below: the first log entry is the account that was kept,
  // the second the one that was forgotten and has to read in full again.
  ASSERT_TRUE(forge_get_cached(*f.state.http, f.fake.http_url() + "/o499", other));
  ASSERT_TRUE(forge_get_cached(*f.state.http, f.fake.http_url() + "/o499", f.auth));
  auto after = f.fake.requests();
  EXPECT_EQ(after[0].header("if-none-match"), "\"o\"") << "the other account's entry stays";
  EXPECT_EQ(after[1].header_count("if-none-match"), 0u);
}

// "Not modified" to a read q7 keeps no copy of (a cache on the way answered): asked once more, fresh.
TEST(ForgeCache, ANotModifiedWithoutACopyIsAskedAfresh) {
  Fixture f;
  // Answers 304 to a normal read although no tag was sent, and gives the content only when the
  // request asks caches to stand aside with "no-cache". The log below must therefore show two
  // requests.
  f.fake.route("GET", "/proxied", [](const test::FakeRequest& request) {
    if (request.header("cache-control") == "no-cache") return FakeAnswer{.body = R"({"n":2})"};
    return FakeAnswer{.status = 304};
  });
  auto fresh = forge_get_json_cached(*f.state.http, f.fake.http_url() + "/proxied", f.auth);
  ASSERT_TRUE(fresh) << forge_error_display(fresh.error());
  EXPECT_EQ(*fresh, Json({{"n", 2}}));
  auto log = f.fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].header_count("if-none-match"), 0u);

  // This route says 304 even to the fresh request. The second 304 has to end in an error, since
  // there is no body to return and asking on would not end.
  f.fake.route("GET", "/stuck", FakeAnswer{.status = 304});
  auto stuck = forge_get_json_cached(*f.state.http, f.fake.http_url() + "/stuck", f.auth);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(forge_error_display(stuck.error()),
            "network:the code host answered \"not modified\" to a read q7 holds no copy of");
}

TEST(ForgeWindow, BitbucketCloudPausesAtItsHourlyShare) {
  Fixture f;
  f.fake.route("GET", "/2.0/user", FakeAnswer{.body = "{}"});
  ForgeAuth cloud{.account_id = "bb-00000001",
                  .token = "app-password",
                  .origin = "https://api.bitbucket.org:443",
                  .basic_user = "me@example.com",
                  .hourly_limit = 900};
  // 719 requests in the window already, the oldest at a known time.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Puts one request a second before the rest. The pause lasts until the oldest request leaves the
  // window, so its time has to be known for the check of retry_at below.
  rate_window_add(*f.state.http, cloud.account_id, 1, now - 1000);
  rate_window_add(*f.state.http, cloud.account_id, 718, now);
  // This is request number 720, four fifths of the limit of 900, and it still goes through. The
  // next one is held back, which leaves the rest of the hour's allowance to other programs that
  // use the same account.
  auto last = forge_execute(*f.state.http, {.url = "https://api.bitbucket.org/2.0/user", .auth = &cloud});
  ASSERT_TRUE(last) << forge_error_display(last.error());
  EXPECT_TRUE(f.fake.requests().back().tls);
  f.fake.clear_log();
  auto paused = forge_execute(*f.state.http, {.url = "https://api.bitbucket.org/2.0/user", .auth = &cloud});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind, ForgeErrorKind::kRate);
  EXPECT_EQ(paused.error().message, "q7 paused requests to this code host to stay within its hourly limit");
  // The oldest request plus one hour, rounded up to a full second. If now is 10000500 ms, the
  // oldest leaves at 13599500 ms and the result is 13600; rounding down would name a moment when
  // the window is still full.
  EXPECT_EQ(paused.error().retry_at, (now - 1000 + 3'600'000 + 999) / 1000);
  EXPECT_TRUE(f.fake.requests().empty());

  // With the full limit the same 720 recorded requests are measured against 900, so there is room
  // again.
  cloud.full_limit = true;
  EXPECT_TRUE(forge_execute(*f.state.http, {.url = "https://api.bitbucket.org/2.0/user", .auth = &cloud}));
}

TEST(ForgeWindow, AdmissionTable) {
  ForgeHttp http(std::chrono::seconds(1), {});
  // No value means the request may go. Admission also records it, so with the 719 added next the
  // window holds 720 and the following call is refused.
  EXPECT_FALSE(rate_window_admit(http, "a", 900, false, 5000));
  rate_window_add(http, "a", 719, 5000);
  EXPECT_EQ(rate_window_admit(http, "a", 900, false, 6000), (5000 + 3'600'000 + 999) / 1000);
  // An entry that is exactly one hour old no longer counts.
  EXPECT_FALSE(rate_window_admit(http, "a", 900, false, 5000 + 3'600'000)) << "an hour later the old ones are gone";
  // A limit of 0 admits nothing. The window of this account is empty, so there is no oldest
  // request to wait for and the hour runs from now: the result is 3607.
  EXPECT_EQ(rate_window_admit(http, "z", 0, true, 7000), (7000 + 3'600'000 + 999) / 1000);
}

TEST(ForgeSend, RedirectHopsCountAgainstTheWindowAndCapsCutBodies) {
  Fixture f;
  f.fake.route("GET", "/2.0/a", FakeAnswer{.status = 302, .headers = {{"Location", "/2.0/b"}}});
  f.fake.route("GET", "/2.0/b", FakeAnswer{.status = 302, .headers = {{"Location", "/2.0/c"}}});
  f.fake.route("GET", "/2.0/c", FakeAnswer{.body = std::string(25, 'y')});
  f.fake.route("GET", "/2.0/missing", FakeAnswer{.status = 404, .body = std::string(25, 'n')});
  ForgeAuth cloud{
      .account_id = "bb-1", .token = "secret-pass", .origin = "https://api.bitbucket.org:443", .hourly_limit = 900};
  ASSERT_TRUE(forge_execute(*f.state.http, {.url = "https://api.bitbucket.org/2.0/a", .auth = &cloud}));
  // One entry for each of /2.0/a, /2.0/b and /2.0/c. The host counts redirect hops as requests, so
  // the window has to count them as well.
  EXPECT_EQ(f.state.http->windows["bb-1"].size(), 3u);
  // Of the 25 bytes, 11 are kept: one more than the cap, so that the caller can tell a longer body
  // from one of exactly 10 bytes. They arrive in capped_body and the usual body stays empty.
  auto capped = forge_send(*f.state.http, {.answer_cap = 10, .url = "https://api.bitbucket.org/2.0/c", .auth = &cloud});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->capped_body->size(), 11u);
  EXPECT_TRUE(capped->body.empty());
  // The same 25 bytes are an error here, because half a file must not pass for the whole one.
  auto limited = forge_send_size_limited(*f.state.http, "https://api.bitbucket.org/2.0/c", cloud, {}, 10);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "the file is too large");
  // For an error status the body is not the file, so being too long is no failure. It is cut to
  // the limit and returned, and the caller can still look at the status.
  auto missing = forge_send_size_limited(*f.state.http, "https://api.bitbucket.org/2.0/missing", cloud, {}, 10);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, std::string(10, 'n'));
}

TEST(ForgePaging, LinksNextPagesAndCaps) {
  Fixture f;
  f.fake.route("GET", "/list", [&](const test::FakeRequest& request) {
    // The ampersand is part of the search because "per_page=" also ends in "page=". The six
    // characters are skipped to reach the number, and an address without a page is page 1.
    size_t at = request.target.find("&page=");
    int n = at == std::string::npos ? 1 : std::stoi(request.target.substr(at + 6));
    // Page 2 also holds an element that is not a record, which is left out and counted.
    Json page = Json::array({{{"n", n}}});
    if (n == 2) page.push_back(nullptr);
    FakeAnswer answer{.body = page.dump()};
    // A hard Link header: the first entry is the previous page and must be passed over, the second
    // has doubled angle brackets, a blank before the semicolon and an unquoted rel.
    if (n == 1)
      answer.headers = {{"Link", "<" + f.fake.http_url() + "/list?per_page=2&page=2>; rel=\"prev\", <<" +
                                     f.fake.http_url() + "/list?per_page=2&page=2>> ; rel = next"}};
    // Page 2 has a Link header without a next entry, so the page number in X-Next-Page is used.
    // Its blanks are trimmed and it is put into the address just read, which gives page=3 and
    // keeps per_page.
    if (n == 2) answer.headers = {{"Link", "<x>; rel=prev"}, {"X-Next-Page", " 3 "}};
    return answer;
  });
  auto all = forge_get_all_pages(*f.state.http, f.auth, f.fake.http_url() + "/list?per_page=2");
  ASSERT_TRUE(all) << forge_error_display(all.error());
  EXPECT_EQ(Json(all->items), Json::parse(R"([{"n":1},{"n":2},{"n":3}])"));
  EXPECT_EQ(all->refused, 1u);
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(f.fake.requests().back().target, "/list?per_page=2&page=3");

  // Each page names another one, so only the reader's cap can end this. It stops after 20 pages
  // with one record each, and truncated tells the caller that more was there.
  f.fake.route("GET", "/endless", [&](const test::FakeRequest& request) {
    size_t at = request.target.find("page=");
    int n = at == std::string::npos ? 1 : std::stoi(request.target.substr(at + 5));
    return FakeAnswer{.body = "[{}]",
                      .headers = {{"Link", fmt::format("<{}/endless?page={}>; rel=next", f.fake.http_url(), n + 1)}}};
  });
  f.fake.clear_log();
  auto endless = forge_get_all_pages(*f.state.http, f.auth, f.fake.http_url() + "/endless");
  ASSERT_TRUE(endless);
  EXPECT_TRUE(endless->truncated);
  EXPECT_EQ(endless->items.size(), 20u);
  EXPECT_EQ(f.fake.requests().size(), 20u);

  // The list lies inside an object here and "next" holds the next address; null ends the read. The
  // number and the string are no records, so they are left out and counted as refused.
  f.fake.route("GET", "/values", FakeAnswer{.body = R"({"values":[{"n":1},7,{"n":2},"x"],"next":null})"});
  f.fake.route("GET", "/notlist", FakeAnswer{.body = R"({"values":{}})"});
  auto values = forge_get_all_values(*f.state.http, f.auth, f.fake.http_url() + "/values", 5);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->items.size(), 2u);
  EXPECT_EQ(values->refused, 2u);
  // A limit of 0 is not an error: the read succeeds and is marked as cut short.
  auto none = forge_get_all_values(*f.state.http, f.auth, f.fake.http_url() + "/values", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->truncated);
  auto wrong = forge_get_all_values(*f.state.http, f.auth, f.fake.http_url() + "/notlist", 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(forge_error_display(wrong.error()), "network:expected a list");
}

// A next-page pointer back to a page already read (the first page named with or without page=1, or the page
// just read) ends the read there, cut short, instead of reading the same pages again to the cap.
TEST(ForgePaging, ANextPageThatLeadsBackStopsTheRead) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<FakeAnswer(int)> page;  // the answer to page n
    // Each page holds one record, so this is also the number of items expected. The read must keep
    // what it got before the loop was noticed.
    size_t requests;
  };
  auto link = [&](const std::string& target) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", fmt::format("<{}{}>; rel=next", f.fake.http_url(), target)}};
  };
  const Case cases[] = {
      {"the page itself",
       [&](int n) {
         // The read started without a page number, so page=1 has to be recognised as the page just
         // read although the two addresses differ as text.
         return FakeAnswer{.body = fmt::format(R"([{{"n":{}}}])", n), .headers = link("/l?per_page=2&page=1")};
       },
       1},
      {"page 1 spelled out, then back",
       [&](int n) {
         // Page 2 has its parameters in another order than the start address, and then points to
         // page=1. The read knows the first page again and stops after two requests.
         return FakeAnswer{.body = fmt::format(R"([{{"n":{}}}])", n),
                           .headers = link(n == 1 ? "/l?page=2&per_page=2" : "/l?per_page=2&page=1")};
       },
       2},
      {"x-next-page going round",
       [&](int n) {
         // Goes 1, 2, 3 and then back to 2. Comparing with the first or the latest page would miss
         // this; the pages read so far have to be remembered.
         return FakeAnswer{.body = fmt::format(R"([{{"n":{}}}])", n),
                           .headers = {{"X-Next-Page", n == 3 ? "2" : std::to_string(n + 1)}}};
       },
       3},
  };
  for (const Case& c : cases) {
    f.fake.route("GET", "/l", [&](const test::FakeRequest& request) {
      // Either mark can stand before the parameter, since the cases order it differently. Both
      // search texts have six characters, so one offset serves for both.
      size_t at = request.target.find("?page=");
      if (at == std::string::npos) at = request.target.find("&page=");
      return c.page(at == std::string::npos ? 1 : std::stoi(request.target.substr(at + 6)));
    });
    f.fake.clear_log();
    testing::internal::CaptureStderr();
    auto all = forge_get_all_pages(*f.state.http, f.auth, f.fake.http_url() + "/l?per_page=2");
    // The capture is ended before the first assertion, because a failing ASSERT leaves the test
    // and would otherwise leave stderr captured for the tests after it.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << c.name << ": " << forge_error_display(all.error());
    EXPECT_EQ(all->items.size(), c.requests) << c.name;
    EXPECT_TRUE(all->truncated) << c.name << ": the read is marked as cut short";
    EXPECT_EQ(f.fake.requests().size(), c.requests) << c.name;
    EXPECT_NE(
        log.find("named a page already read as the next one; reading stopped after page " + std::to_string(c.requests)),
        std::string::npos)
        << c.name << ": " << log;
  }

  f.fake.route("GET", "/values", [&](const test::FakeRequest& request) {
    // Page 2 names the bare address as its next page, which is the first page without a number.
    // The same rule against going round has to hold for "next" inside the body as for headers.
    bool second = request.target.find("page=2") != std::string::npos;
    std::string next = f.fake.http_url() + (second ? "/values" : "/values?page=2");
    return FakeAnswer{.body = Json{{"values", {{{"n", second ? 2 : 1}}}}, {"next", next}}.dump()};
  });
  f.fake.clear_log();
  auto values = forge_get_all_values(*f.state.http, f.auth, f.fake.http_url() + "/values", 10);
  ASSERT_TRUE(values);
  EXPECT_EQ(Json(values->items), Json::parse(R"([{"n":1},{"n":2}])"));
  EXPECT_TRUE(values->truncated);
  EXPECT_EQ(f.fake.requests().size(), 2u);
}

TEST(ForgeSend, GraphqlPostsAreRoutedByTheirRootField) {
  Fixture f;
  f.fake.graphql("viewer", FakeAnswer{.body = R"({"data":{"viewer":{"login":"octo"}}})"});
  f.fake.graphql("addComment", FakeAnswer{.body = R"({"data":{"addComment":{}}})"});
  auto read = forge_post_json(*f.state.http, f.fake.http_url() + "/api/graphql", f.auth,
                              {{"query", "query Q { viewer { login } }"}});
  ASSERT_TRUE(read) << forge_error_display(read.error());
  EXPECT_EQ((*read)["data"]["viewer"]["login"], "octo");
  // The fake chooses its answer by the field name. This query has variables, an operation name and
  // the alias "added" before the field, and must still be matched as addComment.
  auto write = forge_post_json(
      *f.state.http, f.fake.http_url() + "/api/graphql", f.auth,
      {{"query", "mutation M($id: ID!) { added: addComment(input: {subjectId: $id}) { clientMutationId } }"}});
  ASSERT_TRUE(write) << forge_error_display(write.error());
  EXPECT_TRUE((*write)["data"].contains("addComment"));
}

TEST(ForgeSend, TransportFailuresAreClassifiedAndWritesAnswerNull) {
  Fixture f;
  f.fake.route("DELETE", "/thing", FakeAnswer{.status = 204});
  f.fake.route("GET", "/drop", FakeAnswer{.drop = true});
  // A 204 has no body. For this call that is a success with a JSON null, whereas forge_post_json
  // below needs a JSON answer and reports the same status as an unexpected response.
  auto deleted = forge_send_json(*f.state.http, "DELETE", f.fake.http_url() + "/thing", f.auth, std::nullopt);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->is_null());
  f.fake.route("POST", "/thing", FakeAnswer{.status = 204});
  auto posted = forge_post_json(*f.state.http, f.fake.http_url() + "/thing", f.auth, Json::object());
  ASSERT_FALSE(posted);
  EXPECT_TRUE(posted.error().message.starts_with("unexpected response: ")) << posted.error().message;
  EXPECT_EQ(f.fake.requests().back().header("content-type"), "application/json");

  auto dropped = f.get("/drop");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ForgeErrorKind::kNetwork);

  ForgeState untrusting;  // no test authority: the fake's certificate is not trusted
  // The origin is the https one here. With the plain-http origin the request would be refused for
  // its credentials and never get as far as the TLS handshake.
  ForgeAuth secure{.account_id = "gh-1", .token = "tok_abcdef", .origin = *url_origin(f.fake.https_url())};
  auto tls = forge_execute(*untrusting.http, {.url = f.fake.https_url() + "/user", .auth = &secure});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, ForgeErrorKind::kTls) << tls.error().message;
  EXPECT_EQ(tls.error().message.find("tok_abcdef"), std::string::npos);
}

}  // namespace
}  // namespace q7::forge
