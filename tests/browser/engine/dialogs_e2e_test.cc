// Page dialogs in the real q7-desktop under xvfb-run: an alert, a prompt, a site's sign-in and a file chooser
// are held for the browser and answered by an agent, and the page goes on with the answer; a pop-up's are
// answered through its tab.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAlert = R"HTML(<!doctype html><title>Alert</title>
<script>setTimeout(() => { alert("hi"); document.title = "Went on"; }, 200);</script>)HTML";

constexpr const char* kPrompt = R"HTML(<!doctype html><title>Prompt</title>
<script>setTimeout(() => { const a = prompt("Your name?", "nobody"); document.title = "Got " + a; }, 200);</script>)HTML";

constexpr const char* kConfirm = R"HTML(<!doctype html><title>Confirm</title>
<script>setTimeout(() => { document.title = "Confirmed " + confirm("Sure?"); }, 200);</script>)HTML";

// A button whose handler asks: the page's script waits inside the click until the confirm is answered.
constexpr const char* kAsk = R"HTML(<!doctype html><title>Ask</title>
<button onclick="document.title = 'Asked ' + confirm('Go on?')">Ask</button>)HTML";

// The file input covers the page, so that a click anywhere opens its chooser.
constexpr const char* kChooser = R"HTML(<!doctype html><title>Chooser</title>
<input type="file" accept=".txt" style="position: fixed; left: 0; top: 0; width: 600px; height: 400px"
       onchange="document.title = 'Got ' + this.files[0].name + ' ' + this.files[0].size">)HTML";

// A pop-up the user's click opens; its page alerts, then prompts, and keeps each answer in its title.
constexpr const char* kOpener = R"HTML(<!doctype html><title>Opener</title><body style="margin:0">
<button style="display:block;width:600px;height:400px"
        onclick="window.w = window.open(new URLSearchParams(location.search).get('to') || '/popup-ask.html', 'pop',
                                        'width=500,height=400')">Open</button>)HTML";

constexpr const char* kPopupAsk = R"HTML(<!doctype html><title>Pop-up</title>
<script>setTimeout(() => { alert("hi"); document.title = "Went on";
  document.title = "Got " + prompt("Your name?", "nobody"); }, 200);</script>)HTML";

// A sign-in with a passkey, which the engine refuses: the page learns why in its title.
constexpr const char* kPasskey = R"HTML(<!doctype html><title>Passkey</title>
<script>setTimeout(() => {
  if (!navigator.credentials) { document.title = "No credentials"; return; }
  navigator.credentials.get({publicKey: {challenge: new Uint8Array(16), timeout: 5000, rpId: "127.0.0.1"}})
      .then(() => { document.title = "Signed in"; }, (e) => { document.title = "Failed " + e.name; });
}, 200);</script>)HTML";

class DialogSite {
 public:
  DialogSite() {
    for (auto [path, body] : {std::pair{"/alert.html", kAlert},
                              {"/prompt.html", kPrompt},
                              {"/confirm.html", kConfirm},
                              {"/chooser.html", kChooser},
                              {"/ask.html", kAsk},
                              {"/passkey.html", kPasskey},
                              {"/opener.html", kOpener},
                              {"/popup-ask.html", kPopupAsk}}) {
      server_.Get(path,
                  [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
    }
    // HTTP Basic sign-in as ada / pw ("YWRhOnB3").
    server_.Get("/secret.html", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Basic YWRhOnB3") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"Q7 test\"");
        res.set_content("<!doctype html><title>Refused</title>", "text/html");
        return;
      }
      ++signed_in_;
      res.set_content("<!doctype html><title>Inside</title>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~DialogSite() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  int signed_in() const { return signed_in_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> signed_in_ = 0;
};

class DialogsE2E : public test::DesktopTest {
 protected:
  // The dialog the tab waits on, as agents see it (null when none comes within the time).
  json wait_dialog(const std::string& tab, int ms = 20000) {
    auto waited = agent({{"action", "wait"}, {"tab", tab}, {"dialog", true}, {"timeoutMs", ms}});
    return waited.contains("ok") ? waited["ok"]["result"].value("dialog", json()) : json();
  }
  bool title_becomes(const std::string& tab, const std::string& title) {
    return app_
        ->wait_event_if(
            "browser:tab", [&](const json& p) { return p["id"] == tab && p["title"] == title; }, 30s)
        .has_value();
  }
  // The tab's open dialog as its record holds it (null when none).
  json tab_dialog(const std::string& tab) {
    auto info = command("browser_state", json::object());
    for (const auto& t : info["ok"]["tabs"]) {
      if (t["id"] == tab) return t.value("dialog", json());
    }
    return json();
  }
  // A tab whose page opens a pop-up of `path` on the user's click, and the first dialog the tab then waits on.
  std::pair<std::string, json> open_popup(const std::string& path, json session = nullptr) {
    auto tab = open(site_.url("/opener.html?to=" + path), std::move(session));
    EXPECT_TRUE(
        command(
            "browser_tab_show",
            {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
            .contains("ok"));
    json dialog;
    for (int i = 0; i < 8 && !dialog.is_object(); ++i) {
      EXPECT_TRUE(command("browser_test_click", {{"id", tab}, {"x", 100}, {"y", 100}}).contains("ok"));
      dialog = wait_dialog(tab, 5000);
    }
    return {tab, dialog};
  }
  std::string open(const std::string& url, json session = nullptr) {
    json action = {{"action", "open"}, {"url", url}};
    if (!session.is_null()) action["session"] = session;
    auto opened = agent(action);
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    return opened.contains("ok") ? opened["ok"].value("tab", "") : "";
  }

  test::TempDir dir_;
  DialogSite site_;
};

TEST_F(DialogsE2E, AlertPromptAndConfirmWaitForTheAgentsAnswer) {
  auto tab = open(site_.url("/alert.html"));
  auto dialog = wait_dialog(tab);
  ASSERT_TRUE(dialog.is_object()) << app_->stderr_text();
  EXPECT_EQ(dialog["kind"], "alert");
  EXPECT_EQ(dialog["message"], "hi");
  EXPECT_EQ(dialog["origin"], site_.origin());
  // The page is held: its script waits, and actions that need it are refused.
  auto blocked = agent({{"action", "eval"}, {"tab", tab}, {"expression", "document.title"}});
  EXPECT_EQ(blocked.value("err", ""),
            "the page shows an alert “hi” and waits for it — answer it with browser.dialog {accept, …} first");
  auto wrong = agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"text", "x"}});
  EXPECT_EQ(wrong.value("err", ""), "text answers a prompt dialog; this one is a alert");
  auto answered = agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["result"]["answered"], "alert");
  EXPECT_TRUE(title_becomes(tab, "Went on")) << app_->stderr_text();
  auto state = agent({{"action", "state"}, {"tab", tab}});
  EXPECT_FALSE(state["ok"]["result"].contains("dialog")) << state.dump();
  // The same dialog answered twice: the first answer won.
  auto again = agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}});
  EXPECT_EQ(again.value("err", ""), "no dialog is open in tab " + tab);

  auto prompt_tab = open(site_.url("/prompt.html"));
  auto prompt = wait_dialog(prompt_tab);
  ASSERT_TRUE(prompt.is_object()) << app_->stderr_text();
  EXPECT_EQ(prompt["kind"], "prompt");
  EXPECT_EQ(prompt["defaultText"], "nobody");
  // The interface answers with the dialog's id, which browser_state shows in the tab record.
  auto info = command("browser_state", json::object());
  uint64_t id = 0;
  for (const auto& t : info["ok"]["tabs"]) {
    if (t["id"] == prompt_tab && t.contains("dialog")) id = t["dialog"]["id"];
  }
  ASSERT_NE(id, 0u) << info.dump();
  auto stale =
      command("browser_dialog_answer", {{"tab", prompt_tab}, {"id", id + 100}, {"answer", {{"accept", true}}}});
  EXPECT_EQ(stale.value("err", ""),
            "that dialog is no longer open in tab " + prompt_tab + " (browser.tabs shows the current one)");
  auto given = command("browser_dialog_answer",
                       {{"tab", prompt_tab}, {"id", id}, {"answer", {{"accept", true}, {"text", "Ada"}}}});
  EXPECT_TRUE(given.contains("ok") && given["ok"].is_null()) << given.dump();
  EXPECT_TRUE(title_becomes(prompt_tab, "Got Ada")) << app_->stderr_text();

  auto confirm_tab = open(site_.url("/confirm.html"));
  ASSERT_EQ(wait_dialog(confirm_tab).value("kind", ""), "confirm") << app_->stderr_text();
  ASSERT_TRUE(agent({{"action", "dialog"}, {"tab", confirm_tab}, {"accept", false}}).contains("ok"));
  EXPECT_TRUE(title_becomes(confirm_tab, "Confirmed false")) << app_->stderr_text();
}

// The click that opens a confirm answers at once with the dialog, although the page's script, and with it the
// click's own answer, waits for the dialog's answer; the page's late answer after that goes nowhere.
TEST_F(DialogsE2E, AClickThatOpensADialogAnswersItAtOnce) {
  auto tab = open(site_.url("/ask.html"));
  auto started = std::chrono::steady_clock::now();
  auto clicked = agent({{"action", "click"}, {"tab", tab}, {"text", "Ask"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump() << app_->stderr_text();
  const auto& dialog = clicked["ok"]["result"]["dialog"];
  EXPECT_EQ(dialog["kind"], "confirm") << clicked.dump();
  EXPECT_EQ(dialog["message"], "Go on?");
  // While it is open, the page takes no other action.
  EXPECT_EQ(agent({{"action", "snapshot"}, {"tab", tab}}).value("err", ""),
            "the page shows a confirm “Go on?” and waits for it — answer it with browser.dialog {accept, …} first");
  ASSERT_TRUE(agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}}).contains("ok"));
  EXPECT_TRUE(title_becomes(tab, "Asked true")) << app_->stderr_text();
  // The page is free again, and its answers are its own.
  auto snapshot = agent({{"action", "snapshot"}, {"tab", tab}});
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  EXPECT_NE(snapshot["ok"]["result"]["snapshot"].get<std::string>().find("button \"Ask\""), std::string::npos);
}

TEST_F(DialogsE2E, SiteSignInTakesAnAgentsPasswordOnlyInACleanTab) {
  auto profile_tab = open(site_.url("/secret.html"));
  auto asked = wait_dialog(profile_tab);
  ASSERT_TRUE(asked.is_object()) << app_->stderr_text();
  EXPECT_EQ(asked["kind"], "auth");
  EXPECT_EQ(asked["message"], "Q7 test");
  EXPECT_EQ(asked["origin"], site_.origin());
  auto refused =
      agent({{"action", "dialog"}, {"tab", profile_tab}, {"accept", true}, {"username", "ada"}, {"password", "pw"}});
  EXPECT_EQ(refused.value("err", ""),
            "the sign-in of " + site_.origin() +
                " is a password field: q7 does not let agents type passwords (only in clean sessions, for testing) — "
                "ask the user to sign in with browser.handoff {message: \"Sign in, then press Done\"}");
  // Cancelled, the sign-in is gone and the page is not let in.
  ASSERT_TRUE(agent({{"action", "dialog"}, {"tab", profile_tab}, {"accept", false}}).contains("ok"));
  auto after = agent({{"action", "state"}, {"tab", profile_tab}});
  EXPECT_FALSE(after["ok"]["result"].contains("dialog")) << after.dump();
  EXPECT_EQ(site_.signed_in(), 0);

  // A clean tab starts a session of its own first: on a busy machine its sign-in takes longer to come.
  auto clean_tab = open(site_.url("/secret.html"), {{"kind", "clean"}});
  auto clean_asked = wait_dialog(clean_tab, 60000);
  ASSERT_TRUE(clean_asked.is_object()) << app_->stderr_text();
  ASSERT_EQ(clean_asked.value("kind", ""), "auth");
  auto answered =
      agent({{"action", "dialog"}, {"tab", clean_tab}, {"accept", true}, {"username", "ada"}, {"password", "pw"}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_TRUE(title_becomes(clean_tab, "Inside")) << app_->stderr_text();
  EXPECT_EQ(site_.signed_in(), 1);
}

TEST_F(DialogsE2E, FileChooserTakesAFixtureFile) {
  auto tab = open(site_.url("/chooser.html"));
  ASSERT_TRUE(
      command("browser_tab_show",
              {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  json chooser;
  for (int i = 0; i < 8 && !chooser.is_object(); ++i) {
    ASSERT_TRUE(command("browser_test_click", {{"id", tab}, {"x", 100}, {"y", 100}}).contains("ok"));
    chooser = wait_dialog(tab, 5000);
  }
  ASSERT_TRUE(chooser.is_object()) << app_->stderr_text();
  EXPECT_EQ(chooser["kind"], "file");
  EXPECT_EQ(chooser["multiple"], false);
  auto file = dir_.path() / "notes.txt";
  test::write_text(file, "hello");
  auto missing =
      agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"files", {(dir_.path() / "none").string()}}});
  EXPECT_EQ(missing.value("err", ""), "no such file " + (dir_.path() / "none").string());
  auto answered = agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}, {"files", {file.string()}}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_TRUE(title_becomes(tab, "Got notes.txt 5")) << app_->stderr_text();
}

// A pop-up's alert and prompt are its tab's dialog, flagged as the pop-up's: an agent answers them through the
// pop-up and the pop-up's page goes on with the answers.
TEST_F(DialogsE2E, APopupsAlertAndPromptAreItsTabsDialogAndAnAgentAnswersThem) {
  auto [tab, alert] = open_popup("/popup-ask.html");
  ASSERT_TRUE(alert.is_object()) << app_->stderr_text();
  EXPECT_EQ(alert["kind"], "alert");
  EXPECT_EQ(alert["message"], "hi");
  EXPECT_EQ(alert["origin"], site_.origin());
  EXPECT_EQ(tab_dialog(tab)["popup"], true) << tab_dialog(tab).dump();
  // Actions in the pop-up's page wait for the answer, which is the pop-up's to give, not its tab's page's.
  const std::string popup = tab + ".popup1";
  EXPECT_EQ(agent({{"action", "eval"}, {"tab", popup}, {"expression", "document.title"}}).value("err", ""),
            "the page shows an alert “hi” and waits for it — answer it with browser.dialog {accept, …} first");
  EXPECT_EQ(agent({{"action", "dialog"}, {"tab", tab}, {"accept", true}}).value("err", ""),
            "no dialog is open in tab " + tab);
  auto answered = agent({{"action", "dialog"}, {"tab", popup}, {"accept", true}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump() << app_->stderr_text();
  EXPECT_EQ(answered["ok"]["result"]["answered"], "alert");

  auto prompt = wait_dialog(tab);
  ASSERT_TRUE(prompt.is_object()) << app_->stderr_text();
  EXPECT_EQ(prompt["kind"], "prompt");
  EXPECT_EQ(tab_dialog(tab)["popup"], true);
  EXPECT_EQ(prompt["defaultText"], "nobody");
  // This one the interface answers, by the id the tab's record shows.
  auto given = command("browser_dialog_answer",
                       {{"tab", tab}, {"id", tab_dialog(tab)["id"]}, {"answer", {{"accept", true}, {"text", "Ada"}}}});
  ASSERT_TRUE(given.contains("ok")) << given.dump();
  json title;
  for (int i = 0; i < 100 && title != "Got Ada"; ++i) {
    auto held = command("browser_test_page_script", {{"id", tab}, {"script", "return window.w.document.title;"}});
    title = held.value("ok", json());
    if (title != "Got Ada") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(title, "Got Ada") << app_->stderr_text();
  auto state = agent({{"action", "state"}, {"tab", tab}});
  EXPECT_FALSE(state["ok"]["result"].contains("dialog")) << state.dump();
}

// A pop-up's site sign-in takes an agent's password only in a clean tab, as a tab's own does.
TEST_F(DialogsE2E, APopupsSignInTakesAnAgentsPasswordOnlyInACleanTab) {
  for (bool clean : {false, true}) {
    auto [tab, asked] = open_popup("/secret.html", clean ? json{{"kind", "clean"}} : json());
    ASSERT_TRUE(asked.is_object()) << app_->stderr_text();
    EXPECT_EQ(asked["kind"], "auth");
    EXPECT_EQ(tab_dialog(tab)["popup"], true);
    const std::string popup = tab + ".popup1";
    auto answered =
        agent({{"action", "dialog"}, {"tab", popup}, {"accept", true}, {"username", "ada"}, {"password", "pw"}});
    if (!clean) {
      EXPECT_NE(answered.value("err", "").find("q7 does not let agents type passwords"), std::string::npos)
          << answered.dump();
      ASSERT_TRUE(agent({{"action", "dialog"}, {"tab", popup}, {"accept", false}}).contains("ok"));
      EXPECT_EQ(site_.signed_in(), 0);
      continue;
    }
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    for (int i = 0; i < 100 && site_.signed_in() == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(site_.signed_in(), 1);
  }
}

// A passkey sign-in the engine refuses leaves a notice on the tab naming the page's site; the interface's answer
// without open clears it.
TEST_F(DialogsE2E, AFailedPasskeySignInLeavesANoticeThatTheAnswerClears) {
  auto tab = open(site_.url("/passkey.html"));
  // The engine refuses the request; the page's own promise tells it so.
  auto told = app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p.value("title", "").starts_with("Failed Not"); },
      30s);
  ASSERT_TRUE(told) << agent({{"action", "eval"}, {"tab", tab}, {"expression", "document.title"}}).dump()
                    << app_->stderr_text();
  auto noticed = app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p.contains("passkey") && p["passkey"].is_object(); },
      30s);
  ASSERT_TRUE(noticed) << app_->stderr_text();
  auto passkey = [&] {
    auto info = command("browser_state", json::object());
    for (const auto& t : info["ok"]["tabs"]) {
      if (t["id"] == tab) return t.value("passkey", json());
    }
    return json("no tab");
  };
  auto notice = passkey();
  ASSERT_TRUE(notice.is_object()) << notice.dump();
  EXPECT_EQ(notice["origin"], site_.origin());
  EXPECT_EQ(notice["op"], "signIn");
  EXPECT_FALSE(notice.contains("browser"));
  auto answered = command("browser_passkey_answer", {{"id", tab}, {"open", false}});
  EXPECT_TRUE(answered.contains("ok") && answered["ok"].is_null()) << answered.dump();
  EXPECT_TRUE(passkey().is_null());

  // A conditional request (the page's autofill of passkeys) leaves none; a refused new passkey leaves one of its own.
  auto asked =
      agent({{"action", "eval"},
             {"tab", tab},
             {"expression",
              "(navigator.credentials.get({publicKey: {challenge: new Uint8Array(8)}, mediation: 'conditional'})"
              ".catch(() => 0), navigator.credentials.create({publicKey: {challenge: new Uint8Array(8)}})"
              ".catch((e) => e.name))"}});
  EXPECT_TRUE(asked.contains("ok")) << asked.dump();
  auto created = app_->wait_event_if(
      "browser:tab",
      [&](const json& p) {
        return p["id"] == tab && p.contains("passkey") && p["passkey"].is_object() && p["passkey"]["op"] == "create";
      },
      30s);
  ASSERT_TRUE(created) << app_->stderr_text();
  // Every notice a sign-in left, told apart by when it was taken: only the first request's.
  std::set<uint64_t> signins;
  app_->wait_event_if(
      "browser:tab",
      [&](const json& p) {
        if (p["id"] == tab && p.contains("passkey") && p["passkey"].is_object() && p["passkey"]["op"] == "signIn") {
          signins.insert(p["passkey"]["at"].get<uint64_t>());
        }
        return false;
      },
      0ms);
  EXPECT_EQ(signins.size(), 1u);
}

}  // namespace
}  // namespace q7
