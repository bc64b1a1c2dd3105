// The device-code sign-in with a client id set for the test, against the fake host's GitHub and GitLab roads;
// a polling "second" lasts two milliseconds, so intervals and expiry are counted, not waited for.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_dirs.h"
#include "forge/azure/azure_internal.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/github_fixture.h"
#include "platform/http.h"
#include "secrets/secret_store.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// What the flow reported, as JSON text in the order sent. The sign-in goes on polling after the
// start command has returned, so messages is read and written under the mutex.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> messages;
};

// Writes the flow's events into a log that outlives it.
class RecordingChannel final : public Channel {
 public:
  // Shares the log with the fixture. The channel can then be let go when the flow ends, which is
  // the signal the fixture waits for, and the messages remain readable.
  explicit RecordingChannel(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  bool send(const OrderedJson& message) override {
    std::lock_guard lock(log_->mutex);
    log_->messages.push_back(answer_to_text(message));
    return true;
  }
  // Accepts raw bytes without recording them; the tests look at the JSON events only.
  bool send_bytes(std::string_view) override { return true; }

 private:
  std::shared_ptr<EventLog> log_;
};

// Microsoft's sign-in host and Azure DevOps Services, both sent to the fake's TLS listener.
http::ClientOptions entra_options(const FakeForge& fake) {
  http::ClientOptions options;
  options.TEST_extra_ca_file = FakeForge::ca_file().string();
  // The sign-in host and the API host have to be led to the fake together, because a sign-in first
  // gets its token from one and then checks the account at the other.
  options.TEST_connect_to = {fake.connect_to("login.microsoftonline.com"), fake.connect_to("dev.azure.com")};
  return options;
}

struct DeviceFixture {
  // The options are made from fake, which is already built at this point because it is declared
  // before state. The plain variant talks to the fake by its own http address and needs no
  // redirection of hosts.
  explicit DeviceFixture(bool entra = false) : state(entra ? entra_options(fake) : http::default_client_options()) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    // A client id is what makes a provider available for device sign-in, so these two settings
    // switch on GitHub and GitLab for the test.
    state.TEST_sign_in.github_client_id = "Iv1.client";
    state.TEST_sign_in.gitlab_client_id = "glclient";
    // Waiting is counted in these units: an interval of 5 lasts 10 ms, and a code that lives 900
    // seconds would run out after 1.8 seconds.
    state.TEST_sign_in.poll_second = std::chrono::milliseconds(2);
    // The profile read that follows an approved sign-in; it supplies the login of the new account.
    fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
    authorize(R"("interval":5,"expires_in":900)");
  }
  // The timing text is put into the JSON object as it stands, so a test can change or leave out
  // fields. The verification address lies on the fake itself, the host that is being signed in to.
  void authorize(const std::string& timing, const std::string& path = "/login/device/code") {
    fake.route("POST", path,
               FakeAnswer{.body = R"({"device_code":"dc_secret_1","user_code":"ABCD-1234","verification_uri":")" +
                                  fake.http_url() + R"(/login/device",)" + timing + "}"});
  }
  // Token answers in turn; the last one repeats.
  void answers(std::vector<FakeAnswer> list, const std::string& path = "/login/oauth/access_token") {
    // The route handler is called long after this function has returned, so the list and the
    // counter are held by shared pointers that it copies.
    auto shared = std::make_shared<std::vector<FakeAnswer>>(std::move(list));
    auto next = std::make_shared<size_t>(0);
    fake.route("POST", path, [shared, next](const test::FakeRequest&) {
      // With four answers the requests get number 0, 1, 2, 3, 3 and so on. The list must have at
      // least one entry, because size() - 1 would wrap around for an empty one.
      size_t at = std::min((*next)++, shared->size() - 1);
      return (*shared)[at];
    });
  }
  // Starts a flow and waits until its polling has ended (the channel is let go).
  Json run(const std::string& kind = "github") { return run_with({{"kind", kind}, {"host", fake.http_host()}}); }
  Json run_with(Json args) {
    auto channel = std::make_shared<RecordingChannel>(log);
    CallContext call;
    // Gives out the channel only for the value that start_with puts into onEvent, which also
    // checks that the command hands on its argument unchanged.
    call.channel = [channel](const Json& value) -> std::shared_ptr<Channel> {
      return value == Json{{"$chan", 1}} ? channel : nullptr;
    };
    Json answer = start_with(call, std::move(args));
    // The weak pointer is taken while the channel still lives. After the two shares held here are
    // dropped, what keeps the channel alive is the running flow, so its expiry tells events() that
    // polling is over.
    ended = channel;
    channel.reset();
    call.channel = nullptr;
    return answer;
  }
  Json start(const CallContext& call, const std::string& kind) {
    return start_with(call, {{"kind", kind}, {"host", fake.http_host()}});
  }
  Json start_with(const CallContext& call, Json args) {
    // The channel argument is set here for each start, so callers pass just the account's details.
    args["onEvent"] = {{"$chan", 1}};
    for (const auto& command : forge_commands(state)) {
      if (command.name != "pr_account_device_start") continue;
      auto result = command.body(call, args);
      // An error is returned in its JSON form, which the refusal tests compare with a string. A
      // success is an object, so is_object() tells the two apart.
      if (!result) return result.error();
      // Goes through the text form and back, so the tests see the answer as a receiver of the text
      // would.
      return parse_json(answer_to_text(*result)).value();
    }
    // Reached only when no command has the name, and null then fails the caller's check for an
    // object.
    return nullptr;
  }
  std::vector<std::string> events() {
    // Waits at most 6000 times 10 ms, one minute, and reports a failure after that instead of
    // hanging. A test has to start a flow through run or run_with first, as these set ended.
    for (int i = 0; i < 6000 && !ended.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.expired()) << "the polling ended";
    std::lock_guard lock(log->mutex);
    return log->messages;
  }
  size_t token_requests(const std::string& path = "/login/oauth/access_token") {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == path;
    return n;
  }

  // The order is needed: state is built from fake when Entra is used. Destruction runs the other
  // way round, so the state goes while the host it talks to still exists.
  FakeForge fake;
  ForgeState state;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::weak_ptr<Channel> ended;
};

TEST(DeviceSignIn, GithubApprovedAfterPendingAndSlowDown) {
  DeviceFixture f;
  // Four polls: still pending, a page that is not JSON, a slow_down sent with status 400, and the
  // token. The first three must all keep the flow going, which the count of four token requests
  // below confirms.
  f.answers({FakeAnswer{.body = R"({"error":"authorization_pending"})"}, FakeAnswer{.body = "<html>busy"},
             FakeAnswer{.status = 400, .body = R"({"error":"slow_down"})"},
             FakeAnswer{.body = R"({"access_token":"gho_device_1","token_type":"bearer"})"}});
  Json start = f.run();
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_TRUE(start["flowId"].get<std::string>().starts_with("flow-"));
  // "flow-" has five characters, which leaves eight for the id itself.
  EXPECT_EQ(start["flowId"].get<std::string>().size(), 13u);
  EXPECT_EQ(start["userCode"], "ABCD-1234");
  EXPECT_EQ(start["verificationUri"], f.fake.http_url() + "/login/device");
  EXPECT_EQ(start["expiresIn"], 900);
  EXPECT_EQ(start["interval"], 5);
  EXPECT_EQ(start.dump().find("dc_secret_1"), std::string::npos) << "the device code stays inside";
  auto events = f.events();
  // One pending event for the whole wait, however many polls came back without a decision, and
  // then the result.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"type":"pending"})");
  Json done = parse_json(events[1]).value();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["account"]["authMethod"], "device");
  EXPECT_EQ(done["account"]["login"], "octo");
  auto requests = f.fake.requests();
  // The body is form-encoded: the blank between the two scopes becomes a plus sign and the colon
  // in read:org becomes %3A.
  EXPECT_EQ(requests[0].body, "client_id=Iv1.client&scope=repo+read%3Aorg");
  EXPECT_EQ(
      requests[1].body,
      "client_id=Iv1.client&device_code=dc_secret_1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(f.token_requests(), 4u);
  // The account id comes from the done event, so this also shows that the token was stored under
  // the id the user interface is told.
  auto stored = secret_store_get(*app_config_dir(), credential_key(done["account"]["id"].get<std::string>()));
  EXPECT_EQ(stored.value(), "gho_device_1") << "a GitHub token is kept as it is";
  // events() returned when the flow let its channel go, so the flow must take itself out of the
  // register before that. The lock is needed because flows work on the register from their own
  // side.
  std::lock_guard lock(f.state.running_sign_ins.mutex);
  EXPECT_TRUE(f.state.running_sign_ins.value.empty());
}

TEST(DeviceSignIn, RefusalsAndExpiry) {
  struct Case {
    std::string timing;
    FakeAnswer answer;
    std::string last_event;
    // Polling goes on while the seconds waited are below the lifetime, so the last poll may fall
    // after it. With slow_down each wait grows by 5, giving 5, 15, 30, 50 and 75 seconds, five
    // polls. In the last row the lifetime is raised to 60 and the interval to 5, giving 12.
    size_t requests;
  };
  const Case cases[] = {
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"access_token":""})"},
       R"({"type":"error","message":"auth:unexpected token response"})", 1},
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":"access_denied"})"},
       R"({"type":"error","message":"auth:access denied"})", 1},
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":""})"},
       R"({"type":"error","message":"auth:"})", 1},
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":"expired_token"})"}, R"({"type":"expired"})",
       1},
      // Requests after 25, 50 and 75 seconds of waiting, then the code has expired.
      {R"("interval":25,"expires_in":60)", FakeAnswer{.body = R"({"error":"authorization_pending"})"},
       R"({"type":"expired"})", 3},
      // Waits of 5, 10, 15, 20 and 25 seconds.
      {R"("interval":5,"expires_in":60)", FakeAnswer{.body = R"({"error":"slow_down"})"}, R"({"type":"expired"})", 5},
      // A short code lives a minute; the interval is at least 5 seconds.
      {R"("interval":1,"expires_in":5)", FakeAnswer{.status = 502, .body = "bad gateway"}, R"({"type":"expired"})", 12},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that the request log and the position in the answer list
    // start from zero.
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
  // Makes a second a real one again. The first poll is then due after five seconds, which leaves
  // time for the cancel to come before it.
  f.state.TEST_sign_in.poll_second = std::chrono::seconds(1);
  f.answers({FakeAnswer{.body = R"({"access_token":"gho_never"})"}});
  Json start = f.run();
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_account_device_cancel", {{"flowId", start["flowId"]}}),
            nullptr);
  // A cancelled flow ends silently: no error and no expired event follows the pending one. The
  // token that was ready at the host is not fetched.
  EXPECT_EQ(f.events(), std::vector<std::string>{R"({"type":"pending"})"});
  EXPECT_EQ(f.token_requests(), 0u);
  // Cancelling a flow that has already ended gives the same null, so a late or repeated cancel
  // does no harm to the caller.
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_account_device_cancel", {{"flowId", start["flowId"]}}),
            nullptr);
}

TEST(DeviceSignIn, StartRefusals) {
  DeviceFixture f;
  auto start_with = [&f](const std::string& kind) {
    CallContext call;
    // Makes a channel for any value and does not track it, since a refused start leaves no polling
    // to wait for.
    call.channel = [&f](const Json&) { return std::make_shared<RecordingChannel>(f.log); };
    return f.start(call, kind);
  };
  EXPECT_EQ(start_with("azure"), "bad:Microsoft sign-in is not configured for Azure DevOps");
  // Gitea has no client id in this setup, and the message names the host the user entered.
  EXPECT_EQ(start_with("gitea"), "bad:device sign-in is not configured for " + f.fake.http_host());
  f.fake.route(
      "POST", "/login/device/code",
      FakeAnswer{
          .body =
              R"({"device_code":"d","user_code":"u","verification_uri_complete":"https://evil.test/x","verification_uri":")" +
              f.fake.http_url() + R"("})"});
  EXPECT_EQ(start_with("github"), "network:unexpected device authorization response");
  f.authorize(R"("interval":5)");
  f.fake.route("POST", "/login/device/code", FakeAnswer{.status = 404, .body = R"({"message":"Not Found"})"});
  EXPECT_TRUE(start_with("github").get<std::string>().starts_with("notfound:")) << start_with("github");
  // An empty call context cannot resolve a channel. The start is refused while its arguments are
  // read, because a flow without a channel could not report its result.
  EXPECT_EQ(f.start(CallContext{}, "github"),
            "invalid args `onEvent` for command `pr_account_device_start`: expected a channel");
  std::lock_guard lock(f.state.running_sign_ins.mutex);
  EXPECT_TRUE(f.state.running_sign_ins.value.empty()) << "a refused start registers nothing";
}

TEST(DeviceSignIn, HostsListTheConfiguredProviders) {
  DeviceFixture f;
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_device_hosts", Json::object()),
            parse_json(R"([{"kind":"github","host":"github.com"},{"kind":"gitlab","host":"gitlab.com"}])").value());
  // An empty client id counts as not configured, so GitLab leaves the list and GitHub remains.
  f.state.TEST_sign_in.gitlab_client_id = "";
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_device_hosts", Json::object()).size(), 1u);
}

// GitLab device tokens expire within hours: the sign-in keeps its refresh token and application and renews.
TEST(DeviceSignIn, GitlabSignInRenews) {
  DeviceFixture f;
  f.fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"username":"tanuki"})"});
  f.fake.route("GET", "/api/v4/personal_access_tokens/self", FakeAnswer{.body = R"({"scopes":["api"]})"});
  f.authorize(R"("interval":5,"expires_in":300)", "/oauth/authorize_device");
  // The token lives 30 seconds. That is less than the minute the renewal keeps as a margin, so the
  // next use has to renew it without the test waiting.
  f.answers({FakeAnswer{.body = R"({"access_token":"glo_first","refresh_token":"glr_first","expires_in":30})"}},
            "/oauth/token");
  Json start = f.run("gitlab");
  ASSERT_TRUE(start.is_object()) << start;
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  Json account_json = parse_json(events[1]).value()["account"];
  ASSERT_TRUE(account_json.is_object()) << events[1];
  std::string id = account_json["id"];
  // The stored secret is an envelope and not the bare token as for GitHub. Renewal needs the
  // refresh token and the client id it was issued to, so they are saved together.
  auto envelope = read_token_envelope(secret_store_get(*app_config_dir(), credential_key(id)).value().value());
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->access, "glo_first");
  EXPECT_EQ(envelope->refresh, "glr_first");
  EXPECT_EQ(envelope->clientId, "glclient");

  // Expiring within the minute: the next use renews it first.
  f.answers({FakeAnswer{.body = R"({"access_token":"glo_second","refresh_token":"glr_second","expires_in":7200})"}},
            "/oauth/token");
  // Cleared so that the count of one below covers the renewal alone, without the requests of the
  // sign-in.
  f.fake.clear_log();
  auto account = find_forge_account(*app_config_dir(), id);
  ASSERT_TRUE(account);
  auto auth = refresh_token(*app_config_dir(), f.state, *account);
  ASSERT_TRUE(auth) << forge_error_display(auth.error());
  EXPECT_EQ(auth->token, "glo_second");
  ASSERT_EQ(f.fake.requests().size(), 1u);
  // The refresh token and the client id both come from the stored envelope. A token issued to one
  // application cannot be renewed in the name of another.
  EXPECT_EQ(f.fake.requests()[0].body, "grant_type=refresh_token&refresh_token=glr_first&client_id=glclient");
  EXPECT_EQ(f.fake.requests()[0].path, "/oauth/token");
  // GitLab turns its refresh tokens over: the stored envelope must hold the new one, or the next renewal fails.
  auto renewed = read_token_envelope(secret_store_get(*app_config_dir(), credential_key(id)).value().value());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->access, "glo_second");
  EXPECT_EQ(renewed->refresh, "glr_second");
  EXPECT_EQ(renewed->clientId, "glclient");
}

TEST(DeviceSignIn, EntraRefusalTexts) {
  EXPECT_EQ(describe_entra_refusal("error", ""), "Microsoft refused the sign-in (error)");
  // The description is shown up to its first line break; the trace details after it are of no use
  // to the user.
  EXPECT_EQ(describe_entra_refusal("invalid_request", "AADSTS900144: missing\r\nTrace ID: 1"),
            "Microsoft refused the sign-in (invalid_request: AADSTS900144: missing)");
  // The error number stands in the second line, which is not shown, and still brings the advice to
  // use a personal access token. The search therefore covers the full description, not the
  // shortened one.
  EXPECT_EQ(describe_entra_refusal("invalid_grant", "Blocked.\nAADSTS53003: policy"),
            "Microsoft refused the sign-in (invalid_grant: Blocked.). Use a personal access token instead");
  // Here the error code alone is enough for the advice, without any description.
  EXPECT_EQ(describe_entra_refusal("consent_required", ""),
            "Microsoft refused the sign-in (consent_required: ). Use a personal access token instead");
  // A description is cut at 200 characters, which bounds text that the remote side chooses.
  EXPECT_EQ(describe_entra_refusal("x", std::string(300, 'a')),
            "Microsoft refused the sign-in (x: " + std::string(200, 'a') + ")");
}

// The Microsoft Entra sign-in of Azure DevOps Services, against a fake Microsoft sign-in host and a fake
// dev.azure.com on loopback.
constexpr const char* kEntraDeviceCodePath = "/organizations/oauth2/v2.0/devicecode";
// Used both for polling and for renewal, so a test that replaces this route changes what either of
// them gets.
constexpr const char* kEntraTokenPath = "/organizations/oauth2/v2.0/token";

// Adds Microsoft's side to the device fixture: a client id, a device-code answer and the Azure
// DevOps check of who is signed in. Its constructor runs after the base one, so the GitHub and
// GitLab settings are there too.
struct EntraFixture : DeviceFixture {
  EntraFixture() : DeviceFixture(true) {
    state.TEST_sign_in.entra_client_id = "0a1b2c3d-entra-app";
    device_code(R"("verification_uri":"https://microsoft.com/devicelogin","expires_in":900,"interval":5)");
    // The path has the organization in lower case while run_entra passes "MyOrg". The check only
    // finds this route if the name was lowered first.
    fake.route(
        "GET", "/myorg/_apis/connectionData",
        FakeAnswer{.body = R"({"authenticatedUser":{"id":"u-1","providerDisplayName":"Ada Lovelace",)"
                           R"("properties":{"Account":{"$type":"System.String","$value":"ada@example.com"}}}})"});
  }
  void device_code(const std::string& fields) {
    fake.route("POST", kEntraDeviceCodePath,
               FakeAnswer{.body = R"({"device_code":"dc_entra_secret","user_code":"EN-TRA-42",)" + fields + "}"});
  }
  Json run_entra(const std::string& org = "MyOrg") {
    return run_with({{"kind", "azure"}, {"host", "dev.azure.com"}, {"org", org}});
  }
};

TEST(EntraSignIn, ApprovedAccountIsStoredAndRenews) {
  EntraFixture f;
  // The 503 with an empty body stands for a short failure of the sign-in host. The user may
  // already be entering the code, so the flow has to go on, and the token comes with the third
  // poll.
  f.answers(
      {FakeAnswer{.status = 400, .body = R"({"error":"authorization_pending","error_description":"AADSTS70016"})"},
       FakeAnswer{.status = 503, .body = ""},
       FakeAnswer{
           .body =
               R"({"token_type":"Bearer","access_token":"at_entra_1","refresh_token":"rt_entra_1","expires_in":30})"}},
      kEntraTokenPath);
  Json start = f.run_entra();
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(start["userCode"], "EN-TRA-42");
  EXPECT_EQ(start["verificationUri"], "https://microsoft.com/devicelogin");
  EXPECT_EQ(start["expiresIn"], 900);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"type":"pending"})");
  Json account = parse_json(events[1]).value()["account"];
  ASSERT_TRUE(account.is_object()) << events[1];
  EXPECT_EQ(account["kind"], "azure");
  EXPECT_EQ(account["host"], "dev.azure.com");
  EXPECT_EQ(account["org"], "myorg");
  EXPECT_EQ(account["basePath"], "/myorg");
  EXPECT_EQ(account["authMethod"], "device");
  EXPECT_EQ(account["login"], "ada@example.com");
  EXPECT_FALSE(account.contains("apiVersion"));
  for (const auto& event : events) EXPECT_EQ(event.find("at_entra_1"), std::string::npos) << event;

  auto requests = f.fake.requests();
  // One request for the device code, three polls and then the check of the account, which is why
  // the check is read from index 4.
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].path, kEntraDeviceCodePath);
  // offline_access asks for a refresh token. Without one the account would stop working when its
  // first access token runs out.
  EXPECT_EQ(requests[0].body,
            "client_id=0a1b2c3d-entra-app&scope=499b84ac-1321-427f-aa17-267ca6975798%2F.default+offline_access");
  EXPECT_EQ(requests[1].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=0a1b2c3d-entra-app&device_"
            "code=dc_entra_secret");
  EXPECT_EQ(f.token_requests(kEntraTokenPath), 3u);
  const auto& check = requests[4];
  EXPECT_EQ(check.path, "/myorg/_apis/connectionData");
  EXPECT_EQ(check.header("authorization"), "Bearer at_entra_1");

  std::string id = account["id"];
  auto envelope = read_token_envelope(secret_store_get(*app_config_dir(), credential_key(id)).value().value());
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->access, "at_entra_1");
  EXPECT_EQ(envelope->refresh, "rt_entra_1");
  EXPECT_EQ(envelope->clientId, "0a1b2c3d-entra-app");
  EXPECT_TRUE(envelope->expiresAt);

  // Expiring within the minute: the next use renews it at Microsoft, for the same resource.
  f.answers({FakeAnswer{.body = R"({"access_token":"at_entra_2","expires_in":3600})"}}, kEntraTokenPath);
  f.fake.clear_log();
  auto stored = find_forge_account(*app_config_dir(), id);
  ASSERT_TRUE(stored);
  auto auth = refresh_token(*app_config_dir(), f.state, *stored);
  ASSERT_TRUE(auth) << forge_error_display(auth.error());
  EXPECT_EQ(auth->token, "at_entra_2");
  EXPECT_FALSE(auth->basic_user) << "a Microsoft token goes as a bearer token";
  ASSERT_EQ(f.fake.requests().size(), 1u);
  // The renewal names the scope again, so that the new token is meant for the same resource as the
  // first.
  EXPECT_EQ(f.fake.requests()[0].body,
            "grant_type=refresh_token&refresh_token=rt_entra_1&client_id=0a1b2c3d-entra-app"
            "&scope=499b84ac-1321-427f-aa17-267ca6975798%2F.default+offline_access");
  auto renewed = read_token_envelope(secret_store_get(*app_config_dir(), credential_key(id)).value().value());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->refresh, "rt_entra_1") << "the refresh token is kept when none comes back";
}

TEST(EntraSignIn, AnAccountWithoutAccessIsNotStored) {
  struct Case {
    FakeAnswer check;
    std::string message;
  };
  const Case cases[] = {
      {FakeAnswer{.status = 404, .body = R"({"message":"no such organization"})"},
       "auth:this Microsoft account has no access to myorg"},
      {FakeAnswer{.status = 203, .body = "<html>sign in at_entra_9</html>"},
       "auth:the token was refused; it may have expired"},
  };
  for (const auto& c : cases) {
    EntraFixture f;
    f.fake.route("GET", "/myorg/_apis/connectionData", c.check);
    f.answers({FakeAnswer{.body = R"({"access_token":"at_entra_9","refresh_token":"rt_entra_9"})"}}, kEntraTokenPath);
    // The count is compared with the one before, not with zero, because other tests may have
    // stored accounts in the same directory.
    size_t stored_before = load_forge_accounts(*app_config_dir()).size();
    // The start itself succeeds, since the access is checked only after approval. The refusal
    // comes as the flow's last event.
    ASSERT_TRUE(f.run_entra().is_object());
    auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(parse_json(events[1]).value()["message"], c.message) << c.check.body;
    // The sign-in page repeats the token in its text, so this shows that the page is not passed on
    // in the event.
    EXPECT_EQ(events[1].find("at_entra_9"), std::string::npos);
    EXPECT_EQ(load_forge_accounts(*app_config_dir()).size(), stored_before);
  }
}

TEST(EntraSignIn, TokenAnswers) {
  using Step = EntraPollOutcome::Step;
  // One answer of the token address and the step that must follow. The message is compared only
  // for refusals, as the other steps have no text.
  struct Case {
    uint16_t status;
    std::string body;
    Step step;
    std::string message;
  };
  const Case cases[] = {
      {0, "", Step::kContinue, ""},
      {503, "", Step::kContinue, ""},
      {502, "<html>gateway</html>", Step::kContinue, ""},
      {400, "", Step::kRefused, "unexpected token response"},
      {400, R"({"error":"authorization_pending"})", Step::kContinue, ""},
      {200, R"({"error":"authorization_pending"})", Step::kContinue, ""},
      {400, R"({"error":"slow_down"})", Step::kSlowDown, ""},
      {400, R"({"error":"expired_token"})", Step::kExpired, ""},
      {400, R"({"error":"code_expired"})", Step::kExpired, ""},
      {400, R"({"error":"authorization_declined"})", Step::kRefused, "the sign-in was declined"},
      {400, R"({"error":"access_denied"})", Step::kRefused, "the sign-in was declined"},
      {200, R"({"access_token":"has space"})", Step::kRefused, "the code host answered without an access token"},
      {200, R"({"access_token":"tok","token_type":"pop"})", Step::kRefused, "unsupported token type pop"},
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70000: code dc_entra_secret was used\r\nTrace"})",
       Step::kRefused, "Microsoft refused the sign-in (invalid_grant: AADSTS70000: code [redacted] was used)"},
      {400, R"({"error":"invalid_grant","error_description":"AADSTS53003: blocked"})", Step::kRefused,
       "Microsoft refused the sign-in (invalid_grant: AADSTS53003: blocked). Use a personal access token instead"},
  };
  for (const auto& c : cases) {
    // The third argument is the device code, which the function needs in order to redact it from
    // Microsoft's text; one row has it in the description. The last is the present time in
    // milliseconds.
    EntraPollOutcome outcome = read_entra_token_answer(c.status, c.body, "dc_entra_secret", 1000);
    EXPECT_EQ(outcome.step, c.step) << c.status << " " << c.body;
    if (c.step == Step::kRefused) {
      EXPECT_EQ(forge_error_display(outcome.error), "auth:" + c.message) << c.body;
    }
  }
  // The lifetime comes as a string here and is accepted like a number. 1000 ms plus 3600 seconds
  // gives 3601000, so expiresAt is in milliseconds. The client id is left empty at this stage.
  EntraPollOutcome approved = read_entra_token_answer(
      200, R"({"access_token":"tok","refresh_token":"ref","expires_in":"3600"})", "dc_entra_secret", 1000);
  ASSERT_EQ(approved.step, Step::kApproved);
  EXPECT_EQ(approved.envelope, (TokenEnvelope{.access = "tok", .refresh = "ref", .expiresAt = 3601000}));
}

TEST(EntraSignIn, StartRefusals) {
  EntraFixture f;
  auto start_with = [&f](Json args) {
    CallContext call;
    call.channel = [&f](const Json&) { return std::make_shared<RecordingChannel>(f.log); };
    return f.start_with(call, std::move(args));
  };
  // The same organization at two hosts: the sign-in is offered for dev.azure.com, and a server
  // under another name is refused as not configured.
  Json services{{"kind", "azure"}, {"host", "dev.azure.com"}, {"org", "MyOrg"}};
  Json server{{"kind", "azure"}, {"host", "ado.test"}, {"org", "MyOrg"}};
  EXPECT_EQ(start_with(server), "bad:Microsoft sign-in is not configured for Azure DevOps");
  // The organization is missing, so the name after the colon is empty. It is needed because the
  // account check and the base path are built from it.
  EXPECT_EQ(start_with({{"kind", "azure"}, {"host", "dev.azure.com"}}), "bad:not a valid Azure DevOps organization: ");
  // The user is about to open this page and type in a code, so an address outside Microsoft's
  // known pages stops the start.
  f.device_code(R"("verification_uri":"https://evil.test/devicelogin")");
  EXPECT_EQ(start_with(services), "bad:Microsoft answered with an unexpected verification page; nothing was opened");
  f.fake.route(
      "POST", kEntraDeviceCodePath,
      FakeAnswer{.status = 400, .body = R"({"error":"invalid_client","error_description":"AADSTS700016: no app"})"});
  EXPECT_EQ(start_with(services), "auth:Microsoft refused the sign-in (invalid_client: AADSTS700016: no app)");
  // The body cannot be read as JSON, so the plain word "error" takes the place of a code and the
  // raw page is not shown.
  f.fake.route("POST", kEntraDeviceCodePath, FakeAnswer{.status = 500, .body = "<html>"});
  EXPECT_EQ(start_with(services), "auth:Microsoft refused the sign-in (error)");
  // The page is one that is accepted further down, but the answer brings no user code, so there
  // would be nothing for the user to enter.
  f.fake.route("POST", kEntraDeviceCodePath,
               FakeAnswer{.body = R"({"device_code":"d","verification_uri":"https://login.microsoft.com/device"})"});
  EXPECT_EQ(start_with(services), "network:unexpected device authorization response");
  {
    // The inner block lets the lock go before the next start. A successful start has to enter
    // itself in the register and would otherwise wait for this thread's own lock.
    std::lock_guard lock(f.state.running_sign_ins.mutex);
    EXPECT_TRUE(f.state.running_sign_ins.value.empty()) << "a refused start registers nothing";
  }
  // A long-lived code is cut to half an hour; the other page Microsoft announces is taken too.
  f.device_code(R"("verification_uri":"https://login.microsoft.com/device","expires_in":5000,"interval":1)");
  f.answers({FakeAnswer{.status = 400, .body = R"({"error":"authorization_declined"})"}}, kEntraTokenPath);
  Json start = f.run_entra();
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(start["expiresIn"], 1800);
  EXPECT_EQ(start["interval"], 5);
  EXPECT_EQ(f.events().back(), R"({"type":"error","message":"auth:the sign-in was declined"})");
  // With its client id set, Azure DevOps joins the list of hosts, after the others.
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_device_hosts", Json::object()).back(),
            parse_json(R"({"kind":"azure","host":"dev.azure.com"})").value());

  f.state.TEST_sign_in.entra_client_id = "";
  f.fake.clear_log();
  // Without a client id the refusal comes before any request, as the empty log shows; Microsoft is
  // not asked in the name of no application.
  EXPECT_EQ(start_with(services), "bad:Microsoft sign-in is not configured for Azure DevOps");
  EXPECT_TRUE(f.fake.requests().empty());
}

}  // namespace
}  // namespace q7::forge
