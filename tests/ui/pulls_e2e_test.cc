// Pull requests in the real window: q7-desktop under xvfb-run, driven by real X input events (xdotool on the
// desktop's own display), against a loopback fake GitHub: sign in with a token in Settings › Code hosting, open
// the inbox, open a pull request, comment on a line of its diff, submit the review; the host received exactly
// those writes. A comment whose answer is lost shows once and waits as one the host may have. A fake Gitea over
// TLS: the browser sign-in from Settings, the account in use, and its revocation leading back to the sign-in.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_dirs.h"
#include "desktop_process.h"
#include "display_env.h"
#include "secrets/private_keyring.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/silent_remote.h"
#include "support/test_env.h"
#include "util/base64.h"
#include "util/form_decode.h"
#include "util/process.h"
#include "util/unique_fd.h"
#include "window_case.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The name and value pairs of a form body or query, decoded, in order.
Pairs form_pairs(std::string_view text) {
  Pairs pairs;
  for (auto piece : std::views::split(text, '&')) {
    std::string_view pair(piece.begin(), piece.end());
    size_t eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
  }
  return pairs;
}

std::string value_of(const Pairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return "";
}

// The S256 code challenge of a PKCE verifier: the unpadded base64url form of its SHA-256 digest.
std::string s256(const std::string& verifier) {
  std::string hex = sha256_hex(verifier), digest;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string text = base64_encode(digest);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  while (text.ends_with('=')) text.pop_back();
  return text;
}

// A pull request of acme/widgets with one changed file, and an inbox that asks the user to review it.
void model_pull_request(test::FakeForge& fake, test::FakeGithub& github) {
  fake.route("GET", "/api/v3/user", test::FakeAnswer{.body = R"({"login":"octo"})"});
  test::FakeGithubPull pull;
  pull.node = {{"id", "PR_7"},
               {"number", 7},
               {"title", "Faster widgets"},
               {"url", "u"},
               {"isDraft", false},
               {"state", "OPEN"},
               {"updatedAt", "2024-05-01T10:00:00Z"},
               {"createdAt", "2024-04-30T09:00:00Z"},
               {"headRefName", "faster"},
               {"baseRefName", "main"},
               {"headRefOid", "1111111111111111111111111111111111111111"},
               {"baseRefOid", "2222222222222222222222222222222222222222"},
               {"author", {{"login", "ann"}}},
               {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRepository", {{"nameWithOwner", "acme/widgets"}}},
               {"isCrossRepository", false},
               {"changedFiles", 2001},
               {"labels", {{"nodes", json::array({{{"name", "speed"}}, nullptr})}}},
               {"body", "Widgets spin <b>twice</b> as fast."}};
  pull.head_sha = "1111111111111111111111111111111111111111";
  // The host refused to show the second file (null in its list).
  pull.files = {{{"path", "src/spin.c"}, {"additions", 2}, {"deletions", 1}, {"changeType", "MODIFIED"}}, nullptr};
  github.put("acme/widgets", 7, pull);
  fake.route(
      "GET", "/api/v3/repos/acme/widgets/pulls/7/files",
      test::FakeAnswer{
          .body =
              json::array(
                  {{{"filename", "src/spin.c"},
                    {"status", "modified"},
                    {"additions", 2},
                    {"deletions", 1},
                    {"patch", "@@ -1,3 +1,4 @@\n int spin(void) {\n-  return 1;\n+  return 2;\n+  /* twice */\n }"}}})
                  .dump()});
  json waiting = pull.node;
  json sections = json::object();
  for (const char* id : {"needsReview", "returned", "approved", "waiting", "drafts"})
    sections[id] = {{"issueCount", 0}, {"nodes", json::array()}};
  sections["needsReview"] = {{"issueCount", 1}, {"nodes", json::array({waiting})}};
  fake.graphql("search", test::FakeAnswer{.body = json{{"data", sections}}.dump()});
}

class PullsE2E : public test::WindowCase {
 protected:
  void SetUp() override {
    wait_limit_ = 45s;
    WindowCase::SetUp();
  }
  test::DisplayEnv desktop_env() override {
    auto env = test::private_desktop_env();
    for (auto& entry : secrets_env()) env.push_back(std::move(entry));
    return env;
  }

  // Where the desktop keeps secrets: the sealed file, unless a case asks otherwise.
  virtual std::vector<std::pair<std::string, std::string>> secrets_env() { return {{"Q7_SECRETS_BACKEND", "file"}}; }

  // Clicks the middle of the first element `selector` finds, once it is laid out, with the pointer.
  bool click(const std::string& selector) { return click_with(selector, {.scroll = "center"}); }

  // Types into the focused field and waits until the page has taken every key.
  ::testing::AssertionResult typed(const std::string& selector, const std::string& text) {
    xdotool({"type", "--delay", "30", text});
    auto value = "(document.querySelector(" + json(selector).dump() + ")?.value ?? '')";
    if (until(value + ".includes(" + json(text).dump() + ")")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << selector << " holds " << page("return " + value + ";").dump()
                                         << "; the focus is on "
                                         << page("return document.activeElement?.outerHTML.slice(0, 160);").dump();
  }
};

// No keyring answers on the session bus: the token goes to the sealed file, and the window where it was entered
// says so, and what that means.
class PullsNoKeyringE2E : public PullsE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> secrets_env() override {
    return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()}};
  }
};

TEST_F(PullsNoKeyringE2E, TheTokenFormSaysTheTokenWentToTheSealedFile) {
  test::FakeForge fake;
  test::FakeGithub github(fake);
  model_pull_request(fake, github);
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(click("#pr-token-host"));
  ASSERT_TRUE(typed("#pr-token-host", fake.http_url()));
  ASSERT_TRUE(click("#pr-token-value"));
  ASSERT_TRUE(typed("#pr-token-value", "tok_abcdef12"));
  ASSERT_TRUE(click("#pr-token-connect"));
  ASSERT_TRUE(until("document.querySelector('.pr-settings-note')?.textContent.startsWith('Connected')"))
      << text_of(".pr-settings-note");
  const std::string note = text_of(".pr-settings-note");
  EXPECT_NE(note.find("No keyring answered"), std::string::npos) << note;
  EXPECT_NE(note.find("secrets.json"), std::string::npos) << note;
  EXPECT_NE(note.find("secrets.key"), std::string::npos) << note;
  EXPECT_NE(note.find("anyone who can read your files can read it"), std::string::npos) << note;
  EXPECT_EQ(page("return document.querySelector('.pr-settings-note').classList.contains('warning');"), true);
}

// A keyring that is installed but never answers (on a desktop where nothing starts it) does not hold the view:
// with the token in q7's sealed file from a day without a keyring, the next start's first secret operation tries
// to move it into the keyring, and the inbox still answers within 5 s, saying why the token stays in the file.
TEST_F(PullsE2E, AKeyringThatNeverAnswersDoesNotHoldTheView) {
  test::FakeForge fake;
  test::FakeGithub github(fake);
  model_pull_request(fake, github);
  const std::string item =
      ".q7-pulls .pr-inbox [data-section=needsReview] button[data-key='" + fake.http_host() + "/acme/widgets#7']";
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(click("#pr-token-host"));
  ASSERT_TRUE(typed("#pr-token-host", fake.http_url()));
  ASSERT_TRUE(click("#pr-token-value"));
  ASSERT_TRUE(typed("#pr-token-value", "tok_abcdef12"));
  ASSERT_TRUE(click("#pr-token-connect"));
  ASSERT_TRUE(until("document.querySelector('.pr-settings-note')?.textContent.startsWith('Connected')"))
      << text_of(".pr-settings-note");

  test::SilentKeyring keyring;
  ASSERT_TRUE(keyring.failure().empty()) << keyring.failure();
  app_.reset();
  app_.emplace(std::vector<std::string>{}, test::private_desktop_env());
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  x_env_ = test::display_of(app_->process_group());
  window_ = test::window_titled(x_env_, "^q7$");
  ASSERT_FALSE(window_.empty());
  ASSERT_TRUE(click("#open-pulls"));
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(until("document.querySelector(\"" + item + "\")", 45s)) << text_of(".q7-pulls");
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 5s) << "the silent keyring held the view";
  EXPECT_TRUE(until("document.querySelector('.q7-pulls .pr-status')?.textContent.includes('did not answer')", 10s))
      << "the view does not say why: " << text_of(".q7-pulls .pr-status");
  app_.reset();  // while its session bus is still there
}

TEST_F(PullsE2E, SignInOpenTheInboxCommentOnALineAndSubmitTheReview) {
  test::FakeForge fake;
  test::FakeGithub github(fake);
  model_pull_request(fake, github);
  const std::string key = fake.http_host() + "/acme/widgets#7";

  // Settings › Code hosting: a GitHub token for the fake host.
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(until("document.querySelector('#pr-token-form')")) << "no token form in Code hosting";
  EXPECT_NE(text_of(".pr-accounts"), "") << "the accounts list says something even when empty";
  ASSERT_TRUE(click("#pr-token-host"));
  ASSERT_TRUE(typed("#pr-token-host", fake.http_url()));
  ASSERT_TRUE(click("#pr-token-value"));
  ASSERT_TRUE(typed("#pr-token-value", "tok_abcdef12"));
  ASSERT_TRUE(click("#pr-token-connect"));
  ASSERT_TRUE(until("document.querySelector('.pr-accounts [data-account]')?.textContent.includes('octo on')"))
      << text_of(".pr-settings-note");
  EXPECT_EQ(page("return document.getElementById('pr-token-value').value;"), "")
      << "the token does not stay in the form";
  EXPECT_EQ(page("return document.body.innerText.includes('tok_abcdef12');"), false);
  ASSERT_TRUE(click("#settings-close"));

  // The inbox, and the pull request it lists.
  ASSERT_TRUE(click("#open-pulls"));
  const std::string item = ".q7-pulls .pr-inbox [data-section=needsReview] button[data-key='" + key + "']";
  ASSERT_TRUE(until("document.querySelector(\"" + item + "\")")) << text_of(".q7-pulls");
  EXPECT_NE(text_of(".q7-pulls .pr-inbox").find("Waiting for your review"), std::string::npos);
  ASSERT_TRUE(click(item));
  ASSERT_TRUE(until("document.querySelector('.q7-pulls .pr-title')?.textContent.includes('Faster widgets')"))
      << text_of(".q7-pulls");
  EXPECT_EQ(text_of(".q7-pulls .pr-body"), "Widgets spin <b>twice</b> as fast.")
      << "the description is text, not markup";
  EXPECT_EQ(page("return document.querySelector('.q7-pulls .pr-body b');"), json(nullptr));
  ASSERT_TRUE(until("document.querySelector('.q7-pulls .pr-diff-table')")) << text_of(".q7-pulls .pr-diff");
  EXPECT_NE(text_of(".q7-pulls .pr-files").find("src/spin.c"), std::string::npos);
  // The host counts more files than its list gave (one refused, the rest past the list's page limit): the view
  // says so, with no nameless row for the refused one.
  EXPECT_EQ(text_of(".q7-pulls .pr-files-shown"),
            "Showing 1 of 2,001 files: the code host refused to show 1 and lists no more.");
  EXPECT_EQ(page("return document.querySelectorAll('.q7-pulls .pr-file-list li').length;"), json(1));
  // So does the label list, whose second label the host refused.
  EXPECT_EQ(page("return [...document.querySelectorAll('.q7-pulls .pr-labels .pr-label')].map((l) => l.textContent);"),
            json::array({"speed"}));
  EXPECT_EQ(text_of(".q7-pulls .pr-labels .pr-refused"), "1 label not shown: " + fake.http_host() + " refused it");

  // A comment on the added line 2, kept in the pending review.
  fake.clear_log();
  ASSERT_TRUE(click(".q7-pulls button[aria-label='Comment on new line 2 of src/spin.c']"));
  ASSERT_TRUE(until("document.activeElement?.matches('.pr-diff .pr-comment-form textarea')"));
  ASSERT_TRUE(typed(".pr-diff .pr-comment-form textarea", "Why two?"));
  ASSERT_TRUE(click(".pr-diff .pr-comment-form button[data-mode=review]"));
  const std::string thread = ".pr-diff tr[data-row] + tr.pr-threads-row .pr-comment";
  ASSERT_TRUE(until("document.querySelector('" + thread + "')?.textContent.includes('Why two?')"))
      << text_of(".q7-pulls .pr-status");
  EXPECT_TRUE(until(
      "document.querySelector('.q7-pulls .pr-pending')?.textContent.includes('1 comment in your pending review')"))
      << text_of(".q7-pulls .pr-review");
  // The thread sits under the line it was written on.
  EXPECT_EQ(page("const r = document.querySelector('" + thread +
                 "').closest('tr').previousElementSibling; return [r.dataset.side, r.dataset.line];"),
            json::array({"right", "2"}));

  // The review: a comment verdict with a summary.
  ASSERT_TRUE(click(".q7-pulls .pr-review .pr-summary"));
  ASSERT_TRUE(typed(".q7-pulls .pr-review .pr-summary", "Looks fast."));
  EXPECT_EQ(page("return document.querySelector('.q7-pulls .pr-verdict').value;"), "comment");
  ASSERT_TRUE(click(".q7-pulls .pr-review .pr-submit"));
  ASSERT_TRUE(until("document.querySelector('.q7-pulls .pr-pending')?.textContent === 'No pending review.'"));
  // The confirmation stands beside the button the user pressed, in view.
  const std::string note = "document.querySelector('.q7-pulls .pr-review .pr-form-note')";
  ASSERT_TRUE(until(note + "?.textContent === 'Review submitted.'")) << text_of(".q7-pulls .pr-review");
  EXPECT_EQ(page("const n = " + note +
                 ".getBoundingClientRect();"
                 "const b = document.querySelector('.q7-pulls .pr-review .pr-submit').getBoundingClientRect();"
                 "const seen = document.elementFromPoint(n.left + 4, (n.top + n.bottom) / 2);"
                 "return [" +
                 note + ".contains(seen), n.top >= b.top && n.top - b.bottom < 80];"),
            json::array({true, true}))
      << text_of(".q7-pulls .pr-review");

  // Exactly these writes reached the host: a pending review, the line comment in it, then its submission.
  std::vector<std::string> writes;
  for (const auto& request : fake.requests()) {
    if (request.method == "GET") continue;
    auto body = json::parse(request.body, nullptr, false);
    std::string query = body.is_object() ? body.value("query", "") : "";
    ASSERT_EQ(request.method + " " + request.path, "POST /api/graphql") << "an unexpected write: " << request.target;
    if (query.find("mutation") == std::string::npos) continue;
    writes.push_back(test::graphql_root_field(query));
    if (writes.back() == "addPullRequestReviewThread") {
      auto input = body["variables"]["input"];
      EXPECT_EQ(input.value("path", ""), "src/spin.c") << input;
      EXPECT_EQ(input.value("line", 0), 2) << input;
      EXPECT_EQ(input.value("side", ""), "RIGHT") << input;
      EXPECT_EQ(input.value("body", ""), "Why two?") << input;
    }
    if (writes.back() == "submitPullRequestReview") {
      EXPECT_EQ(body["variables"]["input"].value("event", ""), "COMMENT") << body;
      EXPECT_EQ(body["variables"]["input"].value("body", ""), "Looks fast.") << body;
    }
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"addPullRequestReview", "addPullRequestReviewThread",
                                              "submitPullRequestReview"}));
  EXPECT_EQ(github.mutations(), writes);

  // "Comment now", and the host takes the comment but its answer is lost on the way: the comment shows once, and
  // its row says the host may have it.
  fake.cut_next_write();
  ASSERT_TRUE(click(".q7-pulls button[aria-label='Comment on new line 2 of src/spin.c']"));
  ASSERT_TRUE(until("document.activeElement?.matches('.pr-diff .pr-comment-form textarea')"));
  ASSERT_TRUE(typed(".pr-diff .pr-comment-form textarea", "Why not one?"));
  ASSERT_TRUE(click(".pr-diff .pr-comment-form button[data-mode=single]"));
  const std::string row = "document.querySelector('.q7-pulls .pr-outbox li')";
  ASSERT_TRUE(until(row + "?.textContent.includes('may have been posted — Send again checks the host first')"))
      << text_of(".q7-pulls .pr-status") << " / " << text_of(".q7-pulls .pr-outbox");
  EXPECT_EQ(text_of(".q7-pulls .pr-outbox li").find("not sent"), std::string::npos);
  EXPECT_EQ(page("return [...document.querySelectorAll('" + thread +
                 "')].filter((c) => c.textContent.includes('Why not one?')).length;"),
            json(1));
  EXPECT_EQ(github.mutations().size(), writes.size() + 1) << "the comment reached the host once";
  ASSERT_TRUE(click(".q7-pulls .pr-outbox li button:not(.secondary)"));
  ASSERT_TRUE(until("document.querySelector('.q7-pulls .pr-outbox').hidden")) << text_of(".q7-pulls .pr-outbox");
  EXPECT_EQ(github.mutations().size(), writes.size() + 1) << "Send again found it on the host";

  // A comment the host refuses for its rate limit is kept under "Unsent comments" with the wait the host asked.
  fake.graphql("addPullRequestReview",
               test::FakeAnswer{
                   .status = 429, .body = R"({"message":"too many requests"})", .headers = {{"Retry-After", "600"}}});
  ASSERT_TRUE(click(".q7-pulls button[aria-label='Comment on new line 2 of src/spin.c']"));
  ASSERT_TRUE(until("document.activeElement?.matches('.pr-diff .pr-comment-form textarea')"));
  ASSERT_TRUE(typed(".pr-diff .pr-comment-form textarea", "Why not three?"));
  ASSERT_TRUE(click(".pr-diff .pr-comment-form button[data-mode=single]"));
  const std::string unsent = "document.querySelector('.q7-pulls .pr-outbox li')";
  ASSERT_TRUE(until(unsent + "?.textContent.includes('Why not three?')")) << text_of(".q7-pulls .pr-status");
  const std::string kept = text_of(".q7-pulls .pr-outbox li");
  EXPECT_NE(kept.find("HTTP 429"), std::string::npos) << kept;
  EXPECT_NE(kept.find("the code host takes requests again in 10 min"), std::string::npos) << kept;
}

// The Server field left empty: the token is checked with the public host the field shows in grey. A loopback
// port stands in for the HTTPS proxy, so the first request's CONNECT line names the host the desktop went to.
class PullsDefaultServerE2E : public PullsE2E {
 protected:
  test::DisplayEnv desktop_env() override {
    auto env = PullsE2E::desktop_env();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port);
    env.emplace_back("https_proxy", proxy);
    env.emplace_back("HTTPS_PROXY", proxy);
    return env;
  }
  // The first line of the first request the proxy port receives within `limit`; "" when none came.
  std::string first_proxy_line(std::chrono::milliseconds limit) {
    pollfd waiting{.fd = proxy_.fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return "";
    UniqueFd client(::accept4(proxy_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string got;
    std::array<char, 512> buffer{};
    while (got.find("\r\n") == std::string::npos) {
      pollfd readable{.fd = client.get(), .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) break;
      ssize_t n = ::read(client.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      got.append(buffer.data(), static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }
  test::SilentRemote proxy_;
};

TEST_F(PullsDefaultServerE2E, ConnectWithTheServerFieldEmptyUsesTheHostItShows) {
  ASSERT_NE(proxy_.port, 0);
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(until("document.querySelector('#pr-token-form')")) << "no token form in Code hosting";
  EXPECT_EQ(page("const f = document.getElementById('pr-token-host'); return [f.value, f.placeholder];"),
            json::array({"", "github.com"}));
  ASSERT_TRUE(click("#pr-token-value"));
  ASSERT_TRUE(typed("#pr-token-value", "tok_abcdef12"));
  ASSERT_TRUE(click("#pr-token-connect"));
  const std::string line = first_proxy_line(30s);
  EXPECT_TRUE(line.starts_with("CONNECT ") && line.find("github.com:443") != std::string::npos) << line;
  ASSERT_TRUE(until("!document.querySelector('.pr-settings-note')?.textContent.startsWith('Checking')"));
  EXPECT_EQ(text_of(".pr-settings-note").find("not a valid server address"), std::string::npos)
      << text_of(".pr-settings-note");
}

// Gitea's browser sign-in from Settings: the form asks for what it lacks, says what happens while the browser is
// out, and Cancel ends the wait in the core and says so.
TEST_F(PullsE2E, TheGiteaBrowserSignInSaysWhatHappensAndCancelEndsIt) {
  const std::string note = "(document.querySelector('.pr-settings-note')?.textContent ?? '')";
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(until("document.querySelector('#pr-token-form')")) << "no token form in Code hosting";
  EXPECT_EQ(page("return document.querySelector('#pr-oauth-start')?.offsetParent === null;"), json(true))
      << "GitHub has no browser sign-in of this kind";
  page(
      "const s = document.querySelector('#pr-token-kind'); s.focus(); s.value = 'gitea';"
      " s.dispatchEvent(new Event('change')); return null;");
  ASSERT_TRUE(click("#pr-oauth-start"));
  ASSERT_TRUE(until(note + ".includes(\"server's address\")")) << text_of(".pr-settings-note");
  ASSERT_TRUE(click("#pr-token-host"));
  ASSERT_TRUE(typed("#pr-token-host", "https://gitea.invalid"));
  ASSERT_TRUE(click("#pr-oauth-start"));
  ASSERT_TRUE(until(note + ".includes('Client ID')")) << text_of(".pr-settings-note");
  EXPECT_TRUE(until("document.activeElement?.id === 'pr-oauth-client'")) << focused();
  ASSERT_TRUE(typed("#pr-oauth-client", "app1"));
  ASSERT_TRUE(click("#pr-oauth-start"));
  ASSERT_TRUE(until(note + ".includes('browser opens the sign-in page of')")) << text_of(".pr-settings-note");
  ASSERT_TRUE(until("document.querySelector('#settings-page #pr-oauth-start')?.disabled === true"));
  ASSERT_TRUE(click("#settings-page #pr-oauth-cancel"));
  EXPECT_TRUE(until(note + ".includes('The browser sign-in was cancelled')")) << text_of(".pr-settings-note");
  EXPECT_TRUE(
      until("document.querySelector('#pr-oauth-start')?.disabled === false &&"
            " document.querySelector('#pr-oauth-cancel')?.hidden === true"));
}

// A Gitea account whose renewal the server refused (the core marked it "reauth"): its row in Settings leads back
// to the browser sign-in, with the form set for its server.
class PullsReauthE2E : public PullsE2E {
 protected:
  test::DisplayEnv desktop_env() override {
    auto env = PullsE2E::desktop_env();
    for (const auto& [name, value] : env) {
      if (name != "XDG_CONFIG_HOME") continue;
      json account = {{"id", "gitea-1"},         {"kind", "gitea"},
                      {"host", "gitea.invalid"}, {"apiBase", "https://gitea.invalid/api/v1"},
                      {"login", "gitty"},        {"authMethod", "oauth"},
                      {"scopes", json::array()}, {"readOnly", false},
                      {"health", "reauth"}};
      test::write_text(std::filesystem::path(value) / std::string(kAppIdentifier) / "forge-accounts.json",
                       json::array({account}).dump());
    }
    return env;
  }
};

TEST_F(PullsReauthE2E, ARevokedBrowserSignInLeadsBackToTheBrowserSignIn) {
  const std::string note = "(document.querySelector('.pr-settings-note')?.textContent ?? '')";
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(
      until("document.querySelector('.pr-accounts li[data-account=gitea-1]')?.textContent"
            ".includes('needs sign-in again')"))
      << text_of(".pr-accounts");
  ASSERT_TRUE(click(".pr-accounts li[data-account=gitea-1] button[data-sign-in=browser]"));
  ASSERT_TRUE(until(note + ".includes('can no longer be renewed')")) << text_of(".pr-settings-note");
  EXPECT_EQ(
      page("return [document.querySelector('#pr-token-kind').value, document.querySelector('#pr-token-host').value];"),
      json::array({"gitea", "gitea.invalid"}));
  EXPECT_TRUE(until("document.activeElement?.id === 'pr-oauth-client'")) << focused();
  ASSERT_TRUE(typed("#pr-oauth-client", "app1"));
  ASSERT_TRUE(click("#pr-oauth-start"));
  ASSERT_TRUE(until(note + ".includes('browser opens the sign-in page of gitea.invalid')"))
      << text_of(".pr-settings-note");
  ASSERT_TRUE(click("#settings-page #pr-oauth-cancel"));
  EXPECT_TRUE(until(note + ".includes('The browser sign-in was cancelled')")) << text_of(".pr-settings-note");
}

// The system browser of a Gitea sign-in, played by a script the desktop's default-browser entry names: it follows
// the authorize page to the address the server sends it back to, as a person's browser does after "Authorize".
// The fake server plays Gitea: its authorize page answers with a code for the loopback receiver, its token
// endpoint checks the exchange's form and PKCE verifier, and its API takes only the access tokens it issued and
// has not revoked.
class PullsGiteaBrowserE2E : public PullsE2E {
 protected:
  PullsGiteaBrowserE2E() {
    fake_.route("GET", "/login/oauth/authorize", [this](const test::FakeRequest& request) {
      Pairs query = form_pairs(request.target.substr(request.target.find('?') + 1));
      std::lock_guard lock(mutex_);
      authorize_ = query;
      code_ = "code-" + std::to_string(++codes_);
      std::string back = value_of(query, "redirect_uri") + "?code=" + code_ + "&state=" + value_of(query, "state");
      return test::FakeAnswer{.status = 302, .headers = {{"Location", back}}, .content_type = "text/html"};
    });
    fake_.route("POST", "/login/oauth/access_token",
                [this](const test::FakeRequest& request) { return token_answer(request); });
    fake_.route("GET", "/api/v1/user", [this](const test::FakeRequest& request) {
      if (!token_live(request)) return refused();
      return test::FakeAnswer{.body = R"({"login":"gitty","full_name":"Git Ty"})"};
    });
    fake_.route("GET", "/swagger.v1.json", test::FakeAnswer{.status = 404});
    fake_.route("GET", "/api/v1/repos/issues/search", [this](const test::FakeRequest& request) {
      if (!token_live(request)) return refused();
      if (request.target.find("review_requested=true") == std::string::npos) return test::FakeAnswer{.body = "[]"};
      json issue = {{"number", 7},
                    {"title", "Faster widgets"},
                    {"html_url", "https://gitea.test/acme/widgets/pulls/7"},
                    {"state", "open"},
                    {"user", {{"login", "ann"}}},
                    {"updated_at", "2024-05-01T10:00:00Z"},
                    {"created_at", "2024-04-30T09:00:00Z"},
                    {"repository", {{"full_name", "acme/widgets"}}},
                    {"pull_request", {{"draft", false}, {"merged", false}}}};
      return test::FakeAnswer{.body = json::array({issue}).dump()};
    });
  }

  void SetUp() override {
    if (!find_program("curl", env_value("PATH").value_or(""))) GTEST_SKIP() << "curl is not installed";
    PullsE2E::SetUp();
  }
  test::DisplayEnv desktop_env() override {
    auto env = PullsE2E::desktop_env();
    env.emplace_back("Q7_TEST_HOOKS", "1");
    env.emplace_back("Q7_TEST_CA_FILE", test::FakeForge::ca_file().string());
    env.emplace_back("Q7_TEST_CONNECT_TO", fake_.connect_to("gitea.test"));
    fs::path config, data;
    for (const auto& [name, value] : env) {
      if (name == "XDG_CONFIG_HOME") config = value;
      if (name == "XDG_DATA_HOME") data = value;
    }
    // Links open in the system browser, and the system browser is the script.
    test::write_text(config / std::string(kAppIdentifier) / "settings.json",
                     json{{"links", {{"openIn", "system"}}}}.dump());
    const fs::path script = dir_.path() / "browser.sh";
    test::write_text(script,
                     "#!/bin/sh\n"
                     "exec >>'" +
                         browser_log().string() +
                         "' 2>&1\n"
                         "echo \"open $1\"\n"
                         "back=$(curl -sS --noproxy '*' --cacert '" +
                         test::FakeForge::ca_file().string() + "' --connect-to '" + fake_.connect_to("gitea.test") +
                         "' -o /dev/null -w '%{redirect_url}' \"$1\") || exit 1\n"
                         "echo \"back $back\"\n"
                         "curl -sS --noproxy '*' \"$back\" | grep -o '<h1>[^<]*</h1>'\n");
    fs::permissions(script, fs::perms::owner_all);
    test::write_text(data / "applications/q7-test-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                         " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    test::write_text(config / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/https=q7-test-browser.desktop\n"
                     "x-scheme-handler/http=q7-test-browser.desktop\n");
    return env;
  }

  fs::path browser_log() const { return dir_.path() / "browser.log"; }

  // Settings › Code hosting: the browser sign-in of the Gitea server, started.
  void start_browser_sign_in() {
    ASSERT_TRUE(click("#open-settings"));
    ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
    ASSERT_TRUE(until("document.querySelector('#pr-token-form')")) << "no token form in Code hosting";
    page(
        "const s = document.querySelector('#pr-token-kind'); s.focus(); s.value = 'gitea';"
        " s.dispatchEvent(new Event('change')); return null;");
    ASSERT_TRUE(click("#pr-token-host"));
    ASSERT_TRUE(typed("#pr-token-host", "gitea.test"));
    ASSERT_TRUE(click("#pr-oauth-client"));
    ASSERT_TRUE(typed("#pr-oauth-client", "app-1"));
    ASSERT_TRUE(click("#pr-oauth-start"));
  }

  // The code for tokens (its form and verifier checked), or a refresh: a new pair each time, until revoked.
  test::FakeAnswer token_answer(const test::FakeRequest& request) {
    Pairs form = form_pairs(request.body);
    std::string names;
    for (const auto& [n, v] : form) names += n + ",";
    std::lock_guard lock(mutex_);
    grants_.push_back(value_of(form, "grant_type"));
    auto invalid = [](const std::string& why) {
      return test::FakeAnswer{.status = 400,
                              .body = json{{"error", "invalid_grant"}, {"error_description", why}}.dump()};
    };
    if (value_of(form, "client_id") != "app-1") return invalid("unknown client " + value_of(form, "client_id"));
    if (value_of(form, "grant_type") == "authorization_code") {
      if (names != "grant_type,code,redirect_uri,client_id,code_verifier,") return invalid("form " + names);
      if (value_of(form, "code") != code_ || code_.empty()) return invalid("unknown code");
      if (s256(value_of(form, "code_verifier")) != value_of(authorize_, "code_challenge")) {
        return invalid("the verifier does not match the challenge");
      }
      if (value_of(form, "redirect_uri") != value_of(authorize_, "redirect_uri")) return invalid("redirect_uri");
      code_.clear();
    } else if (value_of(form, "grant_type") == "refresh_token") {
      if (!refresh_tokens_.contains(value_of(form, "refresh_token"))) return invalid("The refresh token was revoked");
    } else {
      return invalid("grant_type");
    }
    ++issued_;
    std::string access = "gta_access_" + std::to_string(issued_);
    std::string refresh = "gtr_refresh_" + std::to_string(issued_);
    access_tokens_.insert(access);
    refresh_tokens_.insert(refresh);
    // The first pair is about to expire, so the first use renews it.
    int expires = issued_ == 1 ? 30 : 3600;
    return test::FakeAnswer{.body = json{{"access_token", access},
                                         {"token_type", "bearer"},
                                         {"refresh_token", refresh},
                                         {"expires_in", expires}}
                                        .dump()};
  }

  bool token_live(const test::FakeRequest& request) {
    std::string header = request.header("authorization");
    std::lock_guard lock(mutex_);
    bearers_.push_back(header);
    return header.starts_with("Bearer ") && access_tokens_.contains(header.substr(7));
  }
  static test::FakeAnswer refused() { return {.status = 401, .body = R"({"message":"token is invalid"})"}; }

  // Every token issued so far stops working, and so do their refresh tokens; the next sign-in works again.
  void revoke() {
    std::lock_guard lock(mutex_);
    access_tokens_.clear();
    refresh_tokens_.clear();
  }
  std::vector<std::string> grants() {
    std::lock_guard lock(mutex_);
    return grants_;
  }
  std::vector<std::string> bearers() {
    std::lock_guard lock(mutex_);
    return bearers_;
  }

  test::FakeForge fake_;
  std::mutex mutex_;
  Pairs authorize_;
  std::string code_;
  int codes_ = 0;
  int issued_ = 0;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  std::vector<std::string> grants_;
  std::vector<std::string> bearers_;
};

TEST_F(PullsGiteaBrowserE2E, ConnectThroughTheBrowserUseTheAccountAndComeBackAfterARevocation) {
  const std::string note = "(document.querySelector('.pr-settings-note')?.textContent ?? '')";
  const std::string row = "(document.querySelector('.pr-accounts li[data-account]')?.textContent ?? '')";

  ASSERT_NO_FATAL_FAILURE(start_browser_sign_in());
  ASSERT_TRUE(until(note + ".startsWith('Connected: ')"))
      << text_of(".pr-settings-note") << "; the browser's log: " << test::read_text(browser_log());
  EXPECT_NE(test::read_text(browser_log()).find("<h1>Signed in</h1>"), std::string::npos)
      << "the receiver's page: " << test::read_text(browser_log());
  ASSERT_TRUE(until(row + ".includes('gitty on gitea.test')")) << text_of(".pr-accounts");
  EXPECT_EQ(text_of(".pr-accounts li[data-account]").find("needs sign-in again"), std::string::npos);
  EXPECT_EQ(grants(), std::vector<std::string>{"authorization_code"});
  ASSERT_TRUE(click("#settings-close"));

  // The account works: the inbox comes from the server, with the renewed access token (the first was about to
  // expire).
  ASSERT_TRUE(click("#open-pulls"));
  const std::string item =
      ".q7-pulls .pr-inbox [data-section=needsReview] button[data-key='gitea.test/acme/widgets#7']";
  ASSERT_TRUE(until("document.querySelector(\"" + item + "\")")) << text_of(".q7-pulls");
  EXPECT_EQ(grants(), (std::vector<std::string>{"authorization_code", "refresh_token"}));
  EXPECT_EQ(bearers().back(), "Bearer gta_access_2");

  // The server revokes the sign-in: its API refuses the token, and the renewal that refusal asks for is refused
  // too. Each Refresh waits until the inbox says what the server answered.
  revoke();
  const std::string inbox_error = "(document.querySelector('.q7-pulls .pr-inbox .error')?.textContent ?? '')";
  ASSERT_TRUE(click(".q7-pulls .pr-refresh"));
  ASSERT_TRUE(until(inbox_error + ".includes('HTTP 401')")) << text_of(".q7-pulls");
  EXPECT_EQ(grants().size(), 2u) << "the refusal asks for a renewal at the next use, not in this one";
  ASSERT_TRUE(click(".q7-pulls .pr-refresh"));
  ASSERT_TRUE(until(inbox_error + ".includes('invalid_grant')")) << text_of(".q7-pulls");
  EXPECT_EQ(grants(), (std::vector<std::string>{"authorization_code", "refresh_token", "refresh_token"}));
  EXPECT_EQ(text_of(".q7-pulls .pr-inbox").find("gtr_refresh"), std::string::npos) << "the error names no token";

  // Settings: the row says it, and its button leads to the browser sign-in for that server, which the Client ID
  // kept in the form starts at once; the account is healthy again.
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=codeHosting]"));
  ASSERT_TRUE(until(row + ".includes('needs sign-in again')")) << text_of(".pr-accounts");
  ASSERT_TRUE(click(".pr-accounts li[data-account] button[data-sign-in=browser]"));
  ASSERT_TRUE(until(note + ".startsWith('Connected: ')"))
      << text_of(".pr-settings-note") << "; the browser's log: " << test::read_text(browser_log());
  EXPECT_EQ(
      page("return [document.querySelector('#pr-token-kind').value, document.querySelector('#pr-token-host').value];"),
      json::array({"gitea", "gitea.test"}));
  ASSERT_TRUE(until(row + ".includes('gitty on gitea.test') && !(" + row + ").includes('needs sign-in again')"))
      << text_of(".pr-accounts");
  EXPECT_EQ(page("return document.querySelectorAll('.pr-accounts li[data-account]').length;"), json(1))
      << "the sign-in replaced the account";
  EXPECT_EQ(grants().back(), "authorization_code");
}

// Without Q7_TEST_HOOKS=1 the desktop leaves the test's authority and CONNECT_TO entries alone: the browser brings
// the code back to the loopback receiver, but the exchange goes to the name itself, which does not resolve, and
// nothing is connected.
class PullsGiteaWithoutHooksE2E : public PullsGiteaBrowserE2E {
 protected:
  test::DisplayEnv desktop_env() override {
    auto env = PullsGiteaBrowserE2E::desktop_env();
    std::erase_if(env, [](const auto& entry) { return entry.first == "Q7_TEST_HOOKS"; });
    return env;
  }
};

TEST_F(PullsGiteaWithoutHooksE2E, TheTestRoadToTheFakeNeedsTheTestHooks) {
  const std::string note = "(document.querySelector('.pr-settings-note')?.textContent ?? '')";
  ASSERT_NO_FATAL_FAILURE(start_browser_sign_in());
  ASSERT_TRUE(
      until(note + ".startsWith('The browser sign-in did not finish: ') && " + note + ".includes('gitea.test')"))
      << text_of(".pr-settings-note") << "; the browser's log: " << test::read_text(browser_log());
  EXPECT_NE(test::read_text(browser_log()).find("<h1>Signed in</h1>"), std::string::npos)
      << "the receiver's page: " << test::read_text(browser_log());
  EXPECT_TRUE(grants().empty()) << "the exchange reached the fake";
  EXPECT_TRUE(until("document.querySelector('.pr-accounts')?.textContent === 'No account is connected.'"))
      << text_of(".pr-accounts");
}

}  // namespace
}  // namespace q7
