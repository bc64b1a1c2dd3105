// The browser sign-in's loopback side: the random values and the redirect's reading, and the receiver served by
// real connections on 127.0.0.1 and ::1 (malformed, slow and stray requests before the redirect).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "forge/core/signin_loopback_internal.h"
#include "forge/core/text_internal.h"
#include "forge/loopback_client.h"

namespace q7::forge {
namespace {

// Checks the loopback half of the browser sign-in in two layers. The encoding, escaping and
// query-reading functions are called directly, with their results compared as text. The receiver
// is then run for real: a test opens it, copies its port, moves it into a thread that runs
// wait_for_callback, and plays the browser from its own thread with browser_exchange. The port has
// to be copied before the move, because the receiver is gone from the test afterwards. The
// outcomes covered are a code, a failure and a cancellation.
template <class T>
std::string failure_text(const std::expected<T, std::string>& result) {
  // Success reads as an empty string, so comparing with an expected message also fails when the
  // call unexpectedly succeeds.
  return result ? std::string() : result.error();
}

TEST(SignInCallback, EncodingsAndEscapes) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("ab"), "YWI");
  // The bits 11111111 are split as 111111 and 110000, giving 63 and 48, which are "_" and "w"; no
  // "=" padding follows.
  EXPECT_EQ(base64url_encode("\xff"), "_w");
  EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
  // The argument counts random bytes, not characters: 32 bytes are 256 bits and need 43 characters
  // of 6 bits, while 24 bytes fill exactly 32.
  EXPECT_EQ(random_url_token(32).size(), 43u);
  EXPECT_EQ(random_url_token(24).size(), 32u);
  EXPECT_NE(random_url_token(24), random_url_token(24));
  // The RFC 7636 example pair.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(escape_html("a<b & c>d"), "a&lt;b &amp; c&gt;d");
  // An ampersand is escaped even where it already starts an entity, so text is to be escaped
  // exactly once.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("say \"it's\""), "say &quot;it's&quot;");
}

TEST(SignInCallback, RedirectQueries) {
  // With a repeated state parameter one matching value is enough, whichever place it has. A value
  // has to match as a whole, so "AB" does not match "A".
  EXPECT_TRUE(callback_state_matches("/callback?state=A&state=B", "A"));
  EXPECT_TRUE(callback_state_matches("/callback?state=A&state=B", "B"));
  EXPECT_FALSE(callback_state_matches("/callback?state=AB", "A"));
  EXPECT_FALSE(callback_state_matches("/callback?error=x", "S"));
  // Both sides are compared after form decoding: "+" becomes a space and "%21" becomes "!".
  EXPECT_TRUE(callback_state_matches("/callback?state=a+b%21", "a b!"));
  struct Case {
    std::string target;
    std::string code;  // empty: a message
    std::string message;
  };
  // The rows fix which problem is named. An error is reported even when no state came with it,
  // access_denied has a message of its own that drops the description, and an empty code counts as
  // none.
  const Case cases[] = {
      {"/callback?state=A&state=B", "", "State mismatch \u2014 the sign-in response was not for this request."},
      {"/callback?error=access_denied&error_description=nope&state=S", "", "Access was denied in the browser."},
      {"/callback?error=server_error&state=S", "", "Provider error: server_error"},
      {"/callback?error=server_error&error_description=Try+later&state=S", "",
       "Provider error: server_error \u2014 Try later"},
      {"/callback?error=x", "", "Provider error: x"},
      {"/callback", "", "State mismatch \u2014 the sign-in response had no state."},
      {"/callback?state=S&code=", "", "The sign-in response had no authorization code."},
      {"/callback?code=c0de%2F1&state=S", "c0de/1", ""},
  };
  for (const auto& c : cases) {
    auto read = read_callback_query(c.target, "S");
    if (c.code.empty()) {
      EXPECT_EQ(failure_text(read), c.message) << c.target;
    } else {
      // A failed read becomes an empty string here, which cannot equal the non-empty code of this
      // branch.
      EXPECT_EQ(read.value_or(""), c.code) << c.target;
    }
  }
}

TEST(LoopbackReceiver, PortsAndListeners) {
  EXPECT_EQ(failure_text(open_loopback_receiver(1023)), "the port must be 1024 or higher");
  auto chosen = open_loopback_receiver(std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_GE(chosen->port, 1024);
  EXPECT_EQ(chosen->redirect_uri(), "http://127.0.0.1:" + std::to_string(chosen->port) + "/callback");
  // The port is held by the receiver above: a given port is tried for about a second, then named.
  auto held = open_loopback_receiver(chosen->port);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().starts_with("cannot open loopback port " + std::to_string(chosen->port) + ": "))
      << held.error();
  uint16_t port = chosen->port;
  // The new receiver is opened while the old one still holds its port, so it gets another; only
  // the assignment then closes the old one and frees the port.
  chosen = open_loopback_receiver(std::nullopt);  // the old one closes
  auto again = open_loopback_receiver(port);
  EXPECT_TRUE(again) << "a freed port can be given";
  EXPECT_FALSE(again->v6) << "no IPv6 listener on a given port";
}

TEST(LoopbackReceiver, StrayRequestsThenTheRedirect) {
  auto receiver = open_loopback_receiver(std::nullopt);
  ASSERT_TRUE(receiver);
  uint16_t port = receiver->port;
  bool v6 = static_cast<bool>(receiver->v6);
  // The lambda is mutable because it moves the captured receiver on into the wait.
  auto waiting = std::async(std::launch::async, [r = std::move(*receiver)]() mutable {
    return wait_for_callback(std::move(r), "S",
                             {.total = std::chrono::seconds(60), .per_connection = std::chrono::milliseconds(300)},
                             nullptr);
  });
  // A connection that sends nothing is closed after its own limit and holds up the next one no longer.
  auto idle = std::async(std::launch::async, [port] { return browser_exchange(port, "", false, true); });
  // The pause lets the silent connection arrive first, so the favicon request really has to wait
  // behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string missing = browser_exchange(port, get_request("/favicon.ico"));
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  EXPECT_TRUE(missing.ends_with("\r\n\r\nNot found"));
  EXPECT_EQ(idle.get(), "");
  // Wrong method, lower-case method, missing target and target without a slash are all closed
  // without an answer. Three of them carry the right state, so accepting one would end the wait
  // with code "c" instead of "the-code".
  for (const std::string& unanswered :
       {std::string("POST /callback?state=S&code=c HTTP/1.1\r\n\r\n"),
        std::string("get /callback?state=S&code=c HTTP/1.1\r\n\r\n"), std::string("GET\r\n\r\n"),
        std::string("GET callback?state=S&code=c HTTP/1.1\r\n\r\n")}) {
    EXPECT_EQ(browser_exchange(port, unanswered), "") << unanswered;
  }
  // A wrong state is answered with 400 but does not end the wait: the matching redirect further
  // down is still accepted.
  std::string foreign = browser_exchange(port, get_request("/callback?code=c&state=T"));
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 400 Bad Request\r\n")) << foreign;
  EXPECT_NE(foreign.find("This sign-in response does not belong to the sign-in in progress."), std::string::npos);
  // A head over the limit without its empty line is judged on its first line.
  std::string long_head = "GET /callback?code=the-code&state=S HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a');
  // Goes over ::1 when the receiver has an IPv6 listener, otherwise over 127.0.0.1.
  std::string signed_in = browser_exchange(port, long_head, v6);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  CallbackOutcome outcome = waiting.get();
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::kCode);
  EXPECT_EQ(outcome.text, "the-code");
  std::string page = callback_page("Signed in", "You can close this tab and return to q7.");
  EXPECT_EQ(
      signed_in,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
          "\r\nCache-Control: no-store\r\nConnection: close\r\nReferrer-Policy: no-referrer\r\n\r\n" + page);
  EXPECT_GT(page.size(), std::string("<title>q7 - Signed in").size() + 300) << "the length counts bytes";
  // The dash takes three bytes in UTF-8, which Content-Length has to count as three.
  EXPECT_NE(page.find("<title>q7 \u2014 Signed in</title>"), std::string::npos);
  EXPECT_EQ(browser_exchange(port, get_request("/callback?code=c&state=S")), "") << "the listeners are closed";
}

TEST(LoopbackReceiver, ProviderErrorsEndTheWaitEscapedOnThePage) {
  auto receiver = open_loopback_receiver(std::nullopt);
  ASSERT_TRUE(receiver);
  uint16_t port = receiver->port;
  auto waiting = std::async(std::launch::async, [r = std::move(*receiver)]() mutable {
    return wait_for_callback(std::move(r), "S", {}, nullptr);
  });
  std::string page =
      browser_exchange(port, get_request("/callback?state=S&error=server_error&error_description=%3Cb%3E%22x%22"));
  CallbackOutcome outcome = waiting.get();
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::kFailed);
  // The outcome keeps the decoded text as it came; escaping belongs to the page alone, which also
  // adds the closing sentence.
  EXPECT_EQ(outcome.text, "Provider error: server_error \u2014 <b>\"x\"");
  EXPECT_NE(
      page.find("<h1>Sign-in failed</h1><p>Provider error: server_error \u2014 &lt;b&gt;&quot;x&quot; You can close "
                "this tab and return to q7.</p>"),
      std::string::npos)
      << page;
}

TEST(LoopbackReceiver, TimeLimitAndCancel) {
  auto receiver = open_loopback_receiver(std::nullopt);
  ASSERT_TRUE(receiver);
  uint16_t port = receiver->port;
  auto waiting = std::async(std::launch::async, [r = std::move(*receiver)]() mutable {
    return wait_for_callback(std::move(r), "S", {.total = std::chrono::milliseconds(400)}, nullptr);
  });
  // A stray connection's time counts towards the whole limit.
  EXPECT_EQ(browser_exchange(port, "", false, true), "");
  CallbackOutcome outcome = waiting.get();
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::kFailed);
  // The wording is fixed and does not follow the limit given, which is 400 ms here.
  EXPECT_EQ(outcome.text, "Sign-in timed out after 5 minutes.");

  auto cancelled = open_loopback_receiver(std::nullopt);
  ASSERT_TRUE(cancelled);
  // Declared before the future, so it is destroyed after it: the future's destructor waits for the
  // thread that still reads the flag.
  std::atomic<bool> flag{false};
  auto stopped = std::async(std::launch::async, [r = std::move(*cancelled), &flag]() mutable {
    return wait_for_callback(std::move(r), "S", {}, &flag);
  });
  // No connection is made in this part, so the wait has to notice the flag without a request
  // waking it.
  flag = true;
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(stopped.get().kind, CallbackOutcome::Kind::kCancelled);
}

}  // namespace
}  // namespace q7::forge
