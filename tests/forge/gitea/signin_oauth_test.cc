// The Gitea browser sign-in end to end against the fake server over TLS (gitea.test): the opener plays the
// browser, following the authorize address back to the loopback receiver.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "forge/core/signin_loopback_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/signin_oauth_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "forge/loopback_client.h"
#include "secrets/secret_store.h"
#include "util/form_decode.h"

namespace q7::forge {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pieces are split at '&' and at their first '=' before decoding, so an encoded separator stays
// inside its value. "a=1&b" gives (a, 1) and then (b, empty). Order and duplicates are kept, which
// the token route relies on when it compares the field names in sequence.
Pairs form_pairs(std::string_view text) {
  Pairs pairs;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    size_t eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1)));
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  return pairs;
}

// The first match wins, and a missing name cannot be told from an empty value.
std::string value_of(const Pairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return "";
}

// The fake Gitea server and a browser that answers the authorize page with the given callback queries in turn.
struct OAuthFixture {
  // The token route and the opener both capture this, so a fixture must stay where it was built.
  OAuthFixture() {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    fake.route("GET", "/api/v1/user", FakeAnswer{.body = R"({"login":"gitty","full_name":"Git Ty"})"});
    fake.route("GET", "/swagger.v1.json", FakeAnswer{.status = 404});
    // The exchange succeeds only if the form has exactly these fields in this order; a client
    // secret, for instance, would be refused. It compares against authorize_query, so the opener
    // must have run first. On a mismatch the answer lists the names received, to show what went
    // wrong.
    fake.route("POST", "/login/oauth/access_token", [this](const test::FakeRequest& request) {
      Pairs form = form_pairs(request.body);
      std::string names;
      for (const auto& [n, v] : form) names += n + ",";
      // The verifier sent now must hash to the challenge sent earlier in the authorize address.
      bool s256 = pkce_challenge(value_of(form, "code_verifier")) == value_of(authorize_query, "code_challenge");
      if (names != "grant_type,code,redirect_uri,client_id,code_verifier," || !s256 ||
          value_of(form, "redirect_uri") != value_of(authorize_query, "redirect_uri")) {
        return FakeAnswer{.status = 400,
                          .body = R"({"error":"invalid_grant","error_description":"form )" + names + "\"}"};
      }
      return FakeAnswer{
          .body =
              R"({"access_token":"gta_access_1","token_type":"bearer","refresh_token":"gtr_refresh_1","expires_in":3600})"};
    });
    // The opener returns at once and leaves the callbacks to another thread, because the sign-in
    // has to go on and serve them.
    state.TEST_sign_in.open_link = [this](const std::string& url) -> std::expected<void, std::string> {
      authorize_url = url;
      authorize_query = form_pairs(url.substr(url.find('?') + 1));
      std::string redirect = value_of(authorize_query, "redirect_uri");
      uint16_t port = static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
      std::string sign_in_state = value_of(authorize_query, "state");
      // The port and state are copied because they are locals of the opener. callbacks is read
      // through this, so a test must fill it before start() and leave it alone until the future is
      // done.
      browser = std::async(std::launch::async, [this, port, sign_in_state] {
        std::vector<std::string> pages;
        for (const auto& query : callbacks) {
          std::string filled = query;
          // A query without the placeholder goes out unchanged, which lets a test send a foreign
          // state.
          if (auto at = filled.find("{state}"); at != std::string::npos) filled.replace(at, 7, sign_in_state);
          pages.push_back(browser_exchange(port, get_request("/callback?" + filled)));
        }
        return pages;
      });
      return {};
    };
  }

  // Members in extra replace the defaults. The blanks around the client id must be gone by the
  // time it reaches the authorize address and the stored token. A failure comes back as a plain
  // string and a success as an object, so tests can tell them apart by type.
  Json start(const Json& extra = Json::object()) {
    Json args = {{"kind", "gitea"}, {"host", "gitea.test"}, {"clientId", "  app-1  "}};
    args.update(extra);
    auto result = test::run_command(forge_commands(state), "pr_account_oauth_start", args);
    if (!result) return result.error();
    return parse_json(answer_to_text(*result)).value();
  }

  // The order of members matters: state is built from fake, so fake has to come first and is
  // destroyed after it.
  FakeForge fake;
  ForgeState state{HostFixture::options(fake)};
  std::vector<std::string> callbacks;
  std::string authorize_url;
  Pairs authorize_query;
  // Declared last and so destroyed first: the destructor of a std::async future waits for its
  // thread, which still uses the members above.
  std::future<std::vector<std::string>> browser;
};

TEST(OAuthSignIn, ForeignStateThenDenied) {
  OAuthFixture f;
  // The count is compared with its earlier value rather than with zero, since the directory may
  // already hold accounts.
  size_t accounts = load_forge_accounts(*app_config_dir()).size();
  // The foreign state is answered with 400 but does not end the sign-in; the receiver keeps
  // waiting, and the second query, with the right state, ends it.
  f.callbacks = {"code=x&state=foreign", "error=access_denied&state={state}"};
  EXPECT_EQ(f.start(), "auth:Access was denied in the browser.");
  std::vector<std::string> pages = f.browser.get();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[0].starts_with("HTTP/1.1 400 Bad Request")) << pages[0];
  EXPECT_NE(pages[1].find("<h1>Sign-in failed</h1><p>Access was denied in the browser. You can close this tab"),
            std::string::npos);
  const std::string& url = f.authorize_url;
  std::string redirect = value_of(f.authorize_query, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  // Comparing the whole address fixes the parameter order and the encoding, with the scope's
  // colons as %3A and its spaces as plus signs.
  EXPECT_EQ(url, "https://gitea.test/login/oauth/authorize?client_id=app-1&redirect_uri=" + form_encode(redirect) +
                     "&response_type=code&scope=read%3Auser+write%3Arepository+write%3Aissue&state=" +
                     value_of(f.authorize_query, "state") + "&code_challenge=" +
                     value_of(f.authorize_query, "code_challenge") + "&code_challenge_method=S256");
  EXPECT_EQ(value_of(f.authorize_query, "state").size(), 32u);
  // A SHA-256 hash has 32 bytes, which take 43 base64url characters without padding.
  EXPECT_EQ(value_of(f.authorize_query, "code_challenge").size(), 43u);
  EXPECT_TRUE(f.fake.requests().empty()) << "no exchange after a refusal";
  EXPECT_EQ(load_forge_accounts(*app_config_dir()).size(), accounts);
}

TEST(OAuthSignIn, CodeExchangedWithPkceAndStored) {
  OAuthFixture f;
  f.callbacks = {"code=the-code&state={state}"};
  Json account = f.start();
  ASSERT_TRUE(account.is_object()) << account.dump();
  EXPECT_TRUE(f.browser.get()[0].find("<h1>Signed in</h1>") != std::string::npos);
  EXPECT_EQ(account["authMethod"], "oauth");
  EXPECT_EQ(account["kind"], "gitea");
  EXPECT_EQ(account["login"], "gitty");
  EXPECT_EQ(account["health"], "ok");
  EXPECT_TRUE(account["id"].get<std::string>().starts_with("gt-"));
  // The outer check covers reading the store, the inner one whether the key was found.
  auto stored = secret_store_get(*app_config_dir(), credential_key(account["id"].get<std::string>()));
  ASSERT_TRUE(stored && *stored);
  auto envelope = read_token_envelope(**stored);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->access, "gta_access_1");
  EXPECT_EQ(envelope->refresh, "gtr_refresh_1");
  EXPECT_EQ(envelope->clientId, "app-1");
  EXPECT_TRUE(envelope->expiresAt.has_value());
  // The code is exchanged first, and the new token is then used to ask who the user is. Further
  // requests may follow, hence the lower bound.
  auto requests = f.fake.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/login/oauth/access_token");
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].header("authorization"), "") << "no credential goes with the exchange";
  EXPECT_EQ(requests[1].header("authorization"), "Bearer gta_access_1");
}

TEST(OAuthSignIn, RefusalsBeforeTheBrowser) {
  OAuthFixture f;
  struct Case {
    Json args;
    std::string answer;
  };
  // Each case breaks one argument. The limits are tested from both sides for the client id: 129
  // characters are refused here, while 128 get as far as the opener below. A client id of blanks
  // is empty once trimmed.
  const Case cases[] = {
      {{{"kind", "github"}}, "bad:OAuth sign-in is offered for Gitea / Forgejo only"},
      {{{"host", "localhost:3000"}}, "bad:only https servers are supported"},
      {{{"host", "127.0.0.1"}}, "bad:only https servers are supported"},
      {{{"clientId", std::string(129, 'a')}}, "bad:enter the Client ID of the OAuth2 application you registered"},
      {{{"clientId", "app/1"}}, "bad:enter the Client ID of the OAuth2 application you registered"},
      {{{"clientId", " \t "}}, "bad:enter the Client ID of the OAuth2 application you registered"},
      {{{"port", 1023}}, "bad:the port must be 1024 or higher"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.start(c.args), c.answer) << c.args.dump();
  // An empty address proves that the opener was not reached in any of these cases.
  EXPECT_TRUE(f.authorize_url.empty());
  f.state.TEST_sign_in.open_link = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("no browser");
  };
  EXPECT_EQ(f.start({{"clientId", std::string(128, 'a')}}), "bad:cannot open the browser: no browser");
}

TEST(OAuthSignIn, CancelAndReplace) {
  OAuthFixture f;
  // Nothing ever calls back, and the long limit keeps both sign-ins waiting until they are
  // cancelled, not timed out.
  f.state.TEST_sign_in.callback_limit = std::chrono::seconds(60);
  f.state.TEST_sign_in.open_link = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  auto running = [&f] {
    std::lock_guard lock(f.state.running_sign_ins.mutex);
    return f.state.running_sign_ins.value.contains("oauth:gitea.test");
  };
  // start() blocks until its sign-in ends, so each one needs its own thread.
  auto first = std::async(std::launch::async, [&f] { return f.start(); });
  while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Holding the shared flag allows it to be read after the map entry has been replaced, and lets
  // the loop below tell the two sign-ins apart.
  std::shared_ptr<std::atomic<bool>> first_flag;
  {
    std::lock_guard lock(f.state.running_sign_ins.mutex);
    first_flag = f.state.running_sign_ins.value["oauth:gitea.test"];
  }
  auto second = std::async(std::launch::async, [&f] { return f.start(); });
  EXPECT_EQ(first.get(), "bad:cancelled") << "a newer sign-in for the host ends the older one";
  EXPECT_TRUE(first_flag->load());
  // The newer one is registered under the host (the older one left it alone).
  std::shared_ptr<std::atomic<bool>> second_flag;
  // The sleep comes before the lock in each round, so the mutex is not held while waiting. find()
  // is used because operator[] would insert an entry for a host that has none.
  while (!second_flag || second_flag == first_flag) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(f.state.running_sign_ins.mutex);
    auto it = f.state.running_sign_ins.value.find("oauth:gitea.test");
    if (it != f.state.running_sign_ins.value.end()) second_flag = it->second;
  }
  // The host is matched without regard to case, so this cancels the sign-in registered as
  // "gitea.test".
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_account_oauth_cancel", {{"host", "GITEA.test"}}), nullptr);
  EXPECT_EQ(second.get(), "bad:cancelled");
  // A finished sign-in removes its own entry.
  EXPECT_FALSE(running());
  EXPECT_EQ(test::command_json(forge_commands(f.state), "pr_account_oauth_cancel", {{"host", "bad host"}})
                .get<std::string>()
                .substr(0, 4),
            "bad:");
}

TEST(OAuthSignIn, TokenCheckFailureIsRedacted) {
  OAuthFixture f;
  size_t accounts = load_forge_accounts(*app_config_dir()).size();
  // This takes the place of the fixture's answer for the user. The exchange still succeeds, so the
  // failure comes from the first use of the token, and the server's message repeats that token.
  f.fake.route("GET", "/api/v1/user",
               FakeAnswer{.status = 401, .body = R"({"message":"token gta_access_1 is revoked"})"});
  f.callbacks = {"code=the-code&state={state}"};
  Json answer = f.start();
  ASSERT_TRUE(answer.is_string());
  EXPECT_TRUE(answer.get<std::string>().starts_with("auth:")) << answer;
  EXPECT_EQ(answer.get<std::string>().find("gta_access_1"), std::string::npos) << answer;
  EXPECT_NE(answer.get<std::string>().find("[redacted]"), std::string::npos) << answer;
  // No account is kept when the token check fails.
  EXPECT_EQ(load_forge_accounts(*app_config_dir()).size(), accounts);
}

}  // namespace
}  // namespace q7::forge
