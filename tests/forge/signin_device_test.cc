// The device-code sign-in with a client id set for the test, against the fake host's GitHub and GitLab roads;
// a polling "second" lasts two milliseconds, so intervals and expiry are counted, not waited for.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_dirs.h"
#include "forge/device_signin_internal.h"
#include "forge/github_fixture.h"
#include "forge/signin_internal.h"
#include "secrets/secret_store.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// The polling writes to the log while the test thread waits, so both sides reach the messages
// through the mutex. Fixture and channel share ownership of it, which lets a test read the
// messages after the channel is destroyed.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> messages;
};

// Writes the flow's events into a log that outlives it.
class RecordingChannel final : public Channel {
 public:
  explicit RecordingChannel(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  bool send(const OrderedJson& message) override {
    std::lock_guard lock(log_->mutex);
    log_->messages.push_back(answer_to_text(message));
    return true;
  }
  bool send_bytes(std::string_view) override { return true; }

 private:
  std::shared_ptr<EventLog> log_;
};

struct DeviceFixture {
  // Sets up an approvable GitHub sign-in: client ids for both providers, the user lookup that
  // yields the login "octo", and a device code with the usual timing. Tests replace single routes
  // afterwards.
  DeviceFixture() {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    state.TEST_sign_in.github_client_id = "Iv1.client";
    state.TEST_sign_in.gitlab_client_id = "glclient";
    state.TEST_sign_in.poll_second = std::chrono::milliseconds(2);
    fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
    authorize(R"("interval":5,"expires_in":900)");
  }
  // `timing` is spliced as raw text before the closing brace, so it must be one or more JSON
  // members without braces or a trailing comma. Calling this again for the same path takes the
  // place of the earlier answer, which the tests with their own timing depend on.
  void authorize(const std::string& timing, const std::string& path = "/login/device/code") {
    fake.route("POST", path, FakeAnswer{.body = R"({"device_code":"dc_secret_1","user_code":"ABCD-1234","verification_uri":")" +
                                                fake.http_url() + R"(/login/device",)" + timing + "}"});
  }
  // Token answers in turn; the last one repeats.
  void answers(std::vector<FakeAnswer> list, const std::string& path = "/login/oauth/access_token") {
    // The handler outlives this call, so the list and the position live on the heap and are shared
    // by every copy of the handler.
    auto shared = std::make_shared<std::vector<FakeAnswer>>(std::move(list));
    auto next = std::make_shared<size_t>(0);
    fake.route("POST", path, [shared, next](const test::FakeRequest&) {
      // With four answers, requests take indexes 0, 1, 2 and 3, and later ones stay at 3. The list
      // must hold at least one answer, since the last index is computed as size minus one.
      size_t at = std::min((*next)++, shared->size() - 1);
      return (*shared)[at];
    });
  }
  // Starts a flow and waits until its polling has ended (the channel is let go).
  Json run(const std::string& kind = "github") {
    // The channel's lifetime is the signal that polling is over. The fixture keeps only a weak
    // reference and drops its own strong ones before returning, so afterwards just the flow can
    // keep the channel alive.
    auto channel = std::make_shared<RecordingChannel>(log);
    CallContext call;
    call.channel = [channel](const Json& value) -> std::shared_ptr<Channel> {
      return value == Json{{"$chan", 1}} ? channel : nullptr;
    };
    Json answer = start(call, kind);
    // Must come before the reset, while there is still a strong pointer to observe.
    ended = channel;
    channel.reset();
    call.channel = nullptr;
    return answer;
  }
  // Runs the start command straight from the command table. A success comes back as a JSON object
  // and a refusal as a JSON string with the error text, so callers tell them apart with
  // is_object(). Null means the table has no such command.
  Json start(const CallContext& call, const std::string& kind) {
    for (const auto& command : forge_commands(state)) {
      if (command.name != "pr_account_device_start") continue;
      auto result = command.body(call, {{"kind", kind}, {"host", fake.http_host()}, {"onEvent", {{"$chan", 1}}}});
      if (!result) return result.error();
      return parse_json(answer_to_text(*result)).value();
    }
    return nullptr;
  }
  // Waits for the flow to let go of its channel, at most 6000 sleeps of 10 ms, about a minute, and
  // then copies the messages. Call it after run(): before that `ended` is empty, counts as
  // expired, and nothing is waited for.
  std::vector<std::string> events() {
    for (int i = 0; i < 6000 && !ended.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.expired()) << "the polling ended";
    std::lock_guard lock(log->mutex);
    return log->messages;
  }
  // Counts the polls that reached the fake host; each comparison adds 0 or 1. Pass the GitLab path
  // to count that provider's requests.
  size_t token_requests(const std::string& path = "/login/oauth/access_token") {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == path;
    return n;
  }

  // Members are destroyed in reverse order, so the state goes away before the fake host that its
  // flows talk to.
  FakeForge fake;
  ForgeState state;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  // Has to stay weak: a strong pointer here would keep the channel alive and events() would run
  // into its time limit.
  std::weak_ptr<Channel> ended;
};

// An unfinished approval, a page that is not JSON and a slow_down sent with status 400 all leave
// the flow polling; the fourth answer completes it.
TEST(DeviceSignIn, GithubApprovedAfterPendingAndSlowDown) {
  DeviceFixture f;
  f.answers({FakeAnswer{.body = R"({"error":"authorization_pending"})"}, FakeAnswer{.body = "<html>busy"},
             FakeAnswer{.status = 400, .body = R"({"error":"slow_down"})"},
             FakeAnswer{.body = R"({"access_token":"gho_device_1","token_type":"bearer"})"}});
  Json start = f.run();
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_TRUE(start["flowId"].get<std::string>().starts_with("flow-"));
  // Five characters of "flow-" and eight more.
  EXPECT_EQ(start["flowId"].get<std::string>().size(), 13u);
  EXPECT_EQ(start["userCode"], "ABCD-1234");
  EXPECT_EQ(start["verificationUri"], f.fake.http_url() + "/login/device");
  EXPECT_EQ(start["expiresIn"], 900);
  EXPECT_EQ(start["interval"], 5);
  EXPECT_EQ(start.dump().find("dc_secret_1"), std::string::npos) << "the device code stays inside";
  auto events = f.events();
  // Only the first "pending" and the final event are sent; the three unsuccessful polls in between
  // add none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"type":"pending"})");
  Json done = parse_json(events[1]).value();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["account"]["authMethod"], "device");
  EXPECT_EQ(done["account"]["login"], "octo");
  auto requests = f.fake.requests();
  // The log is in order of arrival: request 0 asks for the device code, request 1 is the first
  // token poll. Both bodies are form encoded, so a space becomes "+" and a colon "%3A".
  EXPECT_EQ(requests[0].body, "client_id=Iv1.client&scope=repo+read%3Aorg");
  EXPECT_EQ(requests[1].body,
            "client_id=Iv1.client&device_code=dc_secret_1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(f.token_requests(), 4u);
  // The token is looked up under the id that the "done" event reports, which ties the event to
  // what was really stored.
  auto stored = secret_store_get(*app_config_dir(), credential_key(done["account"]["id"].get<std::string>()));
  EXPECT_EQ(stored.value(), "gho_device_1") << "a GitHub token is kept as it is";
  // A finished flow must have taken itself off the list of running sign-ins. The list is shared
  // with the polling, hence the lock.
  std::lock_guard lock(f.state.running_sign_ins.mutex);
  EXPECT_TRUE(f.state.running_sign_ins.value.empty());
}

// Each case repeats a single token answer until the flow ends, then compares the final event and
// the exact number of polls, which is how the waiting rules are checked without a clock.
TEST(DeviceSignIn, RefusalsAndExpiry) {
  struct Case {
    std::string timing;
    FakeAnswer answer;
    std::string last_event;
    size_t requests;
  };
  // Worked through for the slow_down case: each such answer adds 5 seconds to the next wait, so
  // polls fall at 5, 15, 30, 50 and 75 seconds, and after the fifth the 60 seconds are over. In
  // the last case both timing values are raised to their minimum, giving polls at 5, 10 and so on
  // up to 60, twelve in all; the 502 answers do not end the flow.
  const Case cases[] = {
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"access_token":""})"},
       R"({"type":"error","message":"auth:unexpected token response"})", 1},
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":"access_denied"})"},
       R"({"type":"error","message":"auth:access denied"})", 1},
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":""})"}, R"({"type":"error","message":"auth:"})", 1},
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":"expired_token"})"}, R"({"type":"expired"})", 1},
      // Requests after 25, 50 and 75 seconds of waiting, then the code has expired.
      {R"("interval":25,"expires_in":60)", FakeAnswer{.body = R"({"error":"authorization_pending"})"}, R"({"type":"expired"})", 3},
      // Waits of 5, 10, 15, 20 and 25 seconds.
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":"slow_down"})"}, R"({"type":"expired"})", 5},
      // A short code lives a minute; the interval is at least 5 seconds.
      {R"("interval":1,"expires_in":5)", FakeAnswer{.status = 502, .body = "bad gateway"}, R"({"type":"expired"})", 12},
  };
  for (const auto& c : cases) {
    // A new fixture per case starts the event log and the request count from zero.
    DeviceFixture f;
    f.authorize(c.timing);
    f.answers({c.answer});
    Json start = f.run();
    ASSERT_TRUE(start.is_object()) << start;
    auto events = f.events();
    ASSERT_EQ(events.size(), 2u) << c.timing;
    EXPECT_EQ(events[0], R"({"type":"pending"})");
    EXPECT_EQ(events[1], c.last_event) << c.answer.body;
    EXPECT_EQ(f.token_requests(), c.requests) << c.timing << " " << c.answer.body;
  }
}

TEST(DeviceSignIn, CancelWhileWaiting) {
  DeviceFixture f;
  // With a full second per polling second the first wait takes about five seconds, long enough for
  // the cancel to arrive before any poll.
  f.state.TEST_sign_in.poll_second = std::chrono::seconds(1);
  // Would complete the sign-in if it were ever fetched, so a poll that slipped through would show
  // up as a further event.
  f.answers({FakeAnswer{.body = R"({"access_token":"gho_never"})"}});
  Json start = f.run();
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_account_device_cancel", {{"flowId", start["flowId"]}}), nullptr);
  // A cancelled flow ends silently: it releases its channel without sending an error or "expired"
  // event.
  EXPECT_EQ(f.events(), std::vector<std::string>{R"({"type":"pending"})"});
  EXPECT_EQ(f.token_requests(), 0u);
  // Cancelling a flow that is already gone gives the same null answer, so the caller need not know
  // whether it has ended.
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_account_device_cancel", {{"flowId", start["flowId"]}}), nullptr);
}

// A start can fail on the provider, on the host's answer or on its arguments. Each failure is
// reported by the command itself, not through the channel.
TEST(DeviceSignIn, StartRefusals) {
  DeviceFixture f;
  auto start_with = [&f](const std::string& kind) {
    CallContext call;
    // Accepts whatever channel value it is given and makes a new channel for each start.
    call.channel = [&f](const Json&) { return std::make_shared<RecordingChannel>(f.log); };
    return f.start(call, kind);
  };
  EXPECT_EQ(start_with("azure"), "bad:Microsoft sign-in is not configured for Azure DevOps");
  EXPECT_EQ(start_with("gitea"), "bad:device sign-in is not configured for " + f.fake.http_host());
  // The plain address is on the fake host while the complete one is elsewhere. The whole answer is
  // refused; the flow does not carry on with the plain address alone.
  f.fake.route("POST", "/login/device/code",
               FakeAnswer{.body = R"({"device_code":"d","user_code":"u","verification_uri_complete":"https://evil.test/x","verification_uri":")" +
                                  f.fake.http_url() + R"("})"});
  EXPECT_EQ(start_with("github"), "network:unexpected device authorization response");
  f.authorize(R"("interval":5)");
  f.fake.route("POST", "/login/device/code", FakeAnswer{.status = 404, .body = R"({"message":"Not Found"})"});
  // The second start after << runs only if the expectation fails, to show the text.
  EXPECT_TRUE(start_with("github").get<std::string>().starts_with("notfound:")) << start_with("github");
  // A default CallContext cannot resolve the channel argument, so the error names `onEvent`.
  EXPECT_EQ(f.start(CallContext{}, "github"),
            "invalid args `onEvent` for command `pr_account_device_start`: expected a channel");
  std::lock_guard lock(f.state.running_sign_ins.mutex);
  EXPECT_TRUE(f.state.running_sign_ins.value.empty()) << "a refused start registers nothing";
}

// The list follows the client ids held in the state and names the public hosts, not the fake one.
TEST(DeviceSignIn, HostsListTheConfiguredProviders) {
  DeviceFixture f;
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_device_hosts", Json::object()),
            parse_json(R"([{"kind":"github","host":"github.com"},{"kind":"gitlab","host":"gitlab.com"}])").value());
  f.state.TEST_sign_in.gitlab_client_id = "";
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_device_hosts", Json::object()).size(), 1u);
}

// GitLab device tokens expire within hours: the sign-in keeps its refresh token and application and renews.
TEST(DeviceSignIn, GitlabSignInRenews) {
  DeviceFixture f;
  f.fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"username":"tanuki"})"});
  f.fake.route("GET", "/api/v4/personal_access_tokens/self", FakeAnswer{.body = R"({"scopes":["api"]})"});
  f.authorize(R"("interval":5,"expires_in":300)", "/oauth/authorize_device");
  // A lifetime of 30 seconds makes the token due for renewal as soon as it is stored.
  f.answers({FakeAnswer{.body = R"({"access_token":"glo_first","refresh_token":"glr_first","expires_in":30})"}}, "/oauth/token");
  Json start = f.run("gitlab");
  ASSERT_TRUE(start.is_object()) << start;
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  Json account_json = parse_json(events[1]).value()["account"];
  ASSERT_TRUE(account_json.is_object()) << events[1];
  std::string id = account_json["id"];
  // The outer value() unwraps the store's result and the inner one the entry that may be absent.
  // Unlike the GitHub token, the stored text is an envelope that has to be parsed.
  auto envelope = read_token_envelope(secret_store_get(*app_config_dir(), credential_key(id)).value().value());
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->access, "glo_first");
  EXPECT_EQ(envelope->refresh, "glr_first");
  EXPECT_EQ(envelope->clientId, "glclient");

  // Expiring within the minute: the next use renews it first.
  f.answers({FakeAnswer{.body = R"({"access_token":"glo_second","refresh_token":"glr_second","expires_in":7200})"}}, "/oauth/token");
  // Clearing the log leaves the renewal as the only request, so index 0 below is certain to be it.
  f.fake.clear_log();
  auto account = find_forge_account(*app_config_dir(), id);
  ASSERT_TRUE(account);
  auto auth = refresh_token(*app_config_dir(), f.state, *account);
  ASSERT_TRUE(auth) << forge_error_display(auth.error());
  EXPECT_EQ(auth->token, "glo_second");
  ASSERT_EQ(f.fake.requests().size(), 1u);
  // The renewal sends the refresh token and client id kept at sign-in, glr_first and glclient,
  // although the route already answers with the second pair.
  EXPECT_EQ(f.fake.requests()[0].body, "grant_type=refresh_token&refresh_token=glr_first&client_id=glclient");
}

// Only the first line of the description is shown, cut at a carriage return or line feed and
// limited to 200 characters: 300 letters come out as 200. The advice to use a personal access
// token follows some refusals only, and it is given for invalid_grant even though the AADSTS code
// there is on the line that is dropped.
TEST(DeviceSignIn, EntraRefusalTexts) {
  EXPECT_EQ(describe_entra_refusal("error", ""), "Microsoft refused the sign-in (error)");
  EXPECT_EQ(describe_entra_refusal("invalid_request", "AADSTS900144: missing\r\nTrace ID: 1"),
            "Microsoft refused the sign-in (invalid_request: AADSTS900144: missing)");
  EXPECT_EQ(describe_entra_refusal("invalid_grant", "Blocked.\nAADSTS53003: policy"),
            "Microsoft refused the sign-in (invalid_grant: Blocked.). Use a personal access token instead");
  EXPECT_EQ(describe_entra_refusal("consent_required", ""),
            "Microsoft refused the sign-in (consent_required: ). Use a personal access token instead");
  EXPECT_EQ(describe_entra_refusal("x", std::string(300, 'a')), "Microsoft refused the sign-in (x: " + std::string(200, 'a') + ")");
}

}  // namespace
}  // namespace q7::forge
