// Web-app pages over the real browser engine and the recording tab host: opening, moving and closing pages,
// the page script's messages, new windows, sign-in pop-ups (recording pop-up host), updates, removal, clearing
// and reordering.
#include "webapps/pages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "browser/data/link_rules.h"
#include "browser/page/dictation_key.h"
#include "browser/tab_info_reader.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"
#include "webapps/new_windows.h"
#include "webapps/page_messages.h"
#include "webapps/page_script.h"
#include "webapps/popups.h"
#include "webapps/update.h"
#include "webapps/webapps.h"

namespace q7::webapps {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::MainLoop;

// Event sink that keeps events in arrival order and does not clear them, so counts add up over a
// whole test. Emitting threads and the test thread meet at one mutex, and a waiter is woken on
// each arrival. A wait for an event that already came succeeds at once; to wait for a repeat, a
// test must raise the expected count.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    // The payload is stored as text, so tests match it by substring. The expected text must have
    // the key order and spacing of the serialized form.
    events_.emplace_back(std::string(event), answer_to_text(payload));
    changed_.notify_all();
  }
  // The target window is dropped here: a test cannot tell an event sent to one window from a
  // broadcast.
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  /// Waits (generously) until `count` events of that name whose payload contains `part` arrived.
  bool wait_for(std::string_view name, std::string_view part, size_t count = 1) {
    // The predicate runs with the lock held and is checked before the first sleep, so events that
    // came before the call count too. After 10 seconds without enough matches the answer is false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return matching(name, part) >= count; });
  }
  // Looks without waiting. Use it to prove that an event is absent after a later event has been
  // waited for, or the missing event may still be on its way.
  size_t count(std::string_view name, std::string_view part = "") {
    std::lock_guard lock(mutex_);
    return matching(name, part);
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  // The caller must hold the mutex; locking it here again would deadlock, as std::mutex is not
  // recursive. An empty part matches any payload, because find of an empty string gives position
  // 0.
  size_t matching(std::string_view name, std::string_view part) const {
    return std::ranges::count_if(
        events_, [&](const auto& e) { return e.first == name && e.second.find(part) != std::string::npos; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Records what the registry asks of the window shell; pop-ups exist only while the test says so.
class FakePopupHost final : public PopupHost {
 public:
  void set_events(PopupEvents* events) override { events_ = events; }
  // Besides the log line this marks the id alive and keeps its opener, which the helper script
  // call later needs to reach the right tab.
  std::expected<void, std::string> create_popup(const PopupWindowSpec& spec) override {
    calls.push_back("create " + std::to_string(spec.id) + " " + spec.opener + " " + spec.title);
    alive.insert(spec.id);
    openers[spec.id] = spec.opener;
    return {};
  }
  void show_popup(uint64_t id, const PopupShow& how) override {
    // Flags that are off leave no trace in the line, so an expected "show 1 500x400 attention
    // main" also proves that the pop-up was neither activated nor headless.
    calls.push_back("show " + std::to_string(id) + " " + std::to_string(how.width) + "x" + std::to_string(how.height) +
                    (how.activate ? " activate" : "") + (how.headless ? " headless" : "") +
                    (how.attention ? " attention " + *how.attention : ""));
  }
  void destroy_popup(uint64_t id) override {
    // Just the alive mark goes; the opener and address entries stay, so alive is what tells a
    // closed pop-up from an open one.
    calls.push_back("destroy " + std::to_string(id));
    alive.erase(id);
  }
  void set_popup_title(uint64_t id, std::string_view title) override {
    calls.push_back("title " + std::to_string(id) + " " + std::string(title));
  }
  std::string popup_address(uint64_t id) const override {
    auto it = addresses.find(id);
    return it == addresses.end() ? "" : it->second;
  }
  bool popup_alive(uint64_t id) const override { return alive.contains(id); }
  // Answers true or false and not the empty optional, so callers see a shell that knows its focus.
  // With the default empty focus, a named window counts as unfocused.
  std::optional<bool> window_focused(std::string_view window) const override {
    return window == focused ? std::optional(true) : std::optional(false);
  }
  bool any_window_focused() const override { return !focused.empty(); }
  // The pop-up's page shares its opener tab's helper and channel, as a related web view does.
  void run_helper_script(uint64_t id, std::string_view script, ScriptDone done) override {
    // With a tab host set, one pop-up script leaves two traces: "script" with the pop-up's id
    // here, and a script call on the opener tab in the tab host. The dictation key test counts
    // both. Without a tab host, the base class decides.
    calls.push_back("script " + std::to_string(id));
    if (tab_host == nullptr) return PopupHost::run_helper_script(id, script, std::move(done));
    tab_host->run_script(openers[id], script, std::move(done));
  }

  PopupEvents* events_ = nullptr;
  // Has no lock of its own; tests copy it through on_main, which puts the read on the main loop's
  // thread.
  std::vector<std::string> calls;
  // Tests erase an id here to play a window that vanished without a close event.
  std::set<uint64_t> alive;
  // Filled by the tests, not by navigation: until a test writes an entry, the pop-up's address
  // reads as empty.
  std::map<uint64_t, std::string> addresses;
  std::map<uint64_t, std::string> openers;
  std::string focused;
  // Not owned. It points to the fixture's tab host, which must outlive the calls made through it.
  FakeTabHost* tab_host = nullptr;
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

Json app_record(const std::string& id, const std::string& name, const std::string& start, Json extra = Json::object()) {
  Json app{{"id", id}, {"name", name}, {"startUrl", start}};
  // Extra entries are applied last, so they may also replace the id, name or start address.
  for (auto& [key, value] : extra.items()) app[key] = value;
  return app;
}

// Wires the real engine, the recording tab host and the web-app state together on one test main
// loop. Commands run on the calling test thread, while host events and posted tasks run on the
// loop, so tests cross over with sync and then read what was recorded.
class WebAppPagesTest : public ::testing::Test {
 protected:
  WebAppPagesTest()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main" || w == "w2"; }) {
    // The engine and the web-app state get the same event sink, so browser and web-app events land
    // in one record. A request without a window is placed in main.
    browser::EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                                  .events = events_,
                                  .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                                  .cache_dir = base_ / "cache",
                                  .hidden_save_delay = 20s};
    area_ = browser::make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    state_->data_dir = [this]() -> std::expected<fs::path, std::string> { return base_.path(); };
    // One profile exists, "default"; a patch that names another one, such as "gone", must be
    // refused.
    state_->profile_exists = [](const std::string& id) { return id == "default"; };
    state_->browser = area_.engine;
    state_->events = events_;
    state_->post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); };
    // The lambda holds its own reference to the record, so a link task that runs late still writes
    // to live memory. A line reads as tab, space, address.
    state_->open_external = [seen = seen_](const std::string& tab, const std::string& url) {
      std::lock_guard lock(seen->mutex);
      seen->external.push_back(tab + " " + url);
    };
    // Recorded as window, address and opener in one line, with "-" for a missing window. A link
    // from the mail app in main thus starts with "main" and ends with "web app Mail".
    state_->open_link = [seen = seen_](const std::optional<std::string>& window, const std::string& url,
                                       const std::string& opener) -> std::expected<void, std::string> {
      std::lock_guard lock(seen->mutex);
      seen->links.push_back(window.value_or("-") + " " + url + " " + opener);
      return {};
    };
    // Gives the engine the web-app answers it asks for about app tabs. This happens before the
    // host gets its sink, so the first host event already finds the hooks in place.
    area_.engine->set_app_hooks(web_app_tab_hooks(state_));
    // The sink is set on the main loop, and sync returns after it is done, so no test starts with
    // a host that has nowhere to report.
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
    table_ = webapps_commands(state_);
  }
  ~WebAppPagesTest() override {
    // Link and navigation tasks of the last steps finish first; then the main loop runs dry.
    std::this_thread::sleep_for(200ms);
    // The host stops reporting to the engine first, on the loop's own thread, so no event can
    // reach an engine that is being taken down.
    loop_.sync([this] { host_.set_sink(nullptr); });
    // Two empty rounds: the first returns after the tasks queued before it, the second after the
    // tasks that those posted in turn.
    loop_.sync([] {});
    loop_.sync([] {});
    // A delayed history write may hold the engine a moment longer: the state it writes from outlives it.
    std::weak_ptr<browser::BrowserEngine> engine = area_.engine;
    // This local copy keeps the browser's state alive to the end of the destructor, past the
    // engine's release below.
    auto state = area_.state;
    // Both strong references held by the fixture must go, this one and the one in area_, or the
    // weak pointer could not expire.
    state_->browser.reset();
    area_ = {};
    // Polls for about 10 seconds at most, then goes on even if something still holds the engine.
    for (int i = 0; i < 10000 && !engine.expired(); ++i) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> external() {
    std::lock_guard lock(seen_->mutex);
    return seen_->external;
  }
  std::vector<std::string> links() {
    std::lock_guard lock(seen_->mutex);
    return seen_->links;
  }

  void install(const Json& apps) {
    // Writes the registry file directly, bypassing the commands, so it has to run before the first
    // command that needs these apps.
    test::write_text(base_ / "webapps.json", Json{{"version", 2}, {"apps", apps}}.dump());
  }
  // Finds the command by name in the table and runs its body on the calling thread, as if it came
  // from the given window. An unknown name comes back as an error, so a typo fails the test with a
  // clear text.
  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    CallContext context{window, events_, {}};
    for (const auto& command : table_) {
      if (command.name == name) return command.body(context, args);
    }
    return std::unexpected("no command " + name);
  }
  browser::TabInfo open(const std::string& id, const std::string& window = "main", bool take = false) {
    // The answer goes through text and back into a tab record, so tests check what a caller of the
    // command would receive. A failure is reported with EXPECT because ASSERT works only in
    // functions that return void.
    auto answer = call("webapps_open", {{"id", id}, {"take", take}}, window);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return browser::tab_info_from_text(answer_to_text(*answer)).value();
  }
  // Posts a page-world message of the tab, as its page script would.
  void page_says(const std::string& tab, Json message, std::optional<std::string> nonce = std::nullopt) {
    // By default the message carries the tab's current app nonce, as the real page script would; a
    // test passes another value to play a forged message.
    message["n"] = nonce.value_or(area_.engine->app_nonce(tab).value_or(""));
    message["t"] = "app";
    loop_.sync([&] { host_.TEST_post_message(tab, to_compact(message), true); });
    loop_.sync([] {});  // the message's own task ran
  }
  // Reads the file again instead of asking the state, which proves that a change of order or a
  // removal was written to disk.
  std::vector<std::string> stored_ids() {
    auto doc = Json::parse(test::read_text(base_ / "webapps.json"));
    std::vector<std::string> ids;
    for (const auto& app : doc["apps"]) ids.push_back(app["id"]);
    return ids;
  }
  std::vector<std::string> host_calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& line : host_.calls()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the folder and the main loop outlive the host, the
  // engine and the state that use them. Keep these two first.
  test::TempDir base_;
  MainLoop loop_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  FakeTabHost host_;
  browser::BrowserArea area_;
  std::shared_ptr<WebAppsState> state_ = std::make_shared<WebAppsState>();
  CommandTable table_;
  // The link callbacks and the test thread both touch these lists, hence the mutex; the external()
  // and links() helpers return copies taken under it.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> external;
    std::vector<std::string> links;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// The scope covers the whole host while the start address lies under /inbox/. So /box/7 is in
// scope here and falls out once a test narrows the scope to /inbox/.
const Json kMail = app_record("wmail", "Mail", "http://mail.test/inbox/", {{"scope", "http://mail.test/"}});

TEST_F(WebAppPagesTest, OpenMakesOneChromelessPageAndMovesItOnlyWhenTaken) {
  install(Json::array({kMail}));
  // Two threads open the same app at once, one by its name and one by its id. Both must get the
  // same tab, with one create call between them.
  auto first = std::async(std::launch::async, [&] { return open("Mail"); });
  auto second = std::async(std::launch::async, [&] { return open("wmail"); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(host_calls("create ").size(), 1u);
  EXPECT_TRUE(a.chromeless);
  EXPECT_EQ(a.session, browser::SessionSpec::app("wmail"));
  EXPECT_EQ(a.url, "http://mail.test/inbox/");
  // The spec belongs to the host, so it is read on the main loop's thread.
  auto spec = loop_.sync([&] { return host_.TEST_spec(a.id); });
  ASSERT_TRUE(spec && spec->app_script);
  auto nonce = area_.engine->app_nonce(a.id).value();
  EXPECT_NE(nonce, spec->nonce);  // the page world never sees the helper's nonce
  EXPECT_TRUE(has(*spec->app_script, "var NONCE = '" + nonce + "';"));
  // The record sets no notification option, so true is the default. The scope list is what the
  // page script uses to know the app's addresses.
  EXPECT_TRUE(has(*spec->app_script, R"(var APP = {"notifications":true,"scopes":["http://mail.test/"]};)"));
  EXPECT_EQ(spec->store.key, "app:wmail");

  // The page is already open in main. Asking from w2 without taking returns it where it is; with
  // take it moves. The single move call afterwards proves that the first request moved nothing.
  EXPECT_EQ(open("wmail", "w2").window, "main");
  EXPECT_EQ(open("wmail", "w2", true).window, "w2");
  EXPECT_EQ(host_calls("move ").size(), 1u);
  EXPECT_EQ(webapp_open_page_label(*state_, "wmail"), a.id);
  // The call comes from main while the page now sits in w2. Find answers that the app is not open,
  // although the line above shows that it has a page.
  EXPECT_EQ(call("webapps_find", {{"id", "Mail"}, {"query", "x"}}).error(), "the app is not open");

  // Neither the id "wmail" nor the name "Mail" is spelled like this: names are matched without
  // regard to case.
  ASSERT_TRUE(call("webapps_close", {{"id", "mail"}}));
  EXPECT_TRUE(events_->wait_for("webapps:badge", R"({"app":"wmail","count":null})"));
  EXPECT_EQ(webapp_open_page_label(*state_, "wmail"), std::nullopt);
  EXPECT_TRUE(call("webapps_close", {{"id", "wmail"}}));  // nothing open: nothing to do
  // An app that is known but closed is a success, an unknown one is an error.
  EXPECT_EQ(call("webapps_close", {{"id", "nope"}}).error(),
            "no web app \u201cnope\u201d \u2014 list them with webapps.list");
}

TEST_F(WebAppPagesTest, LastAddressFollowsThePageAndANarrowedScopeStartsOver) {
  install(Json::array({kMail}));
  auto tab = open("wmail");
  // An in-scope move is written to the registry file as the last address; the check below reads it
  // from disk.
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "http://mail.test/box/7"); });
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "http://other.test/away"); });  // outside: not kept
  loop_.sync([] {});
  EXPECT_TRUE(has(test::read_text(base_ / "webapps.json"), R"("lastUrl": "http://mail.test/box/7")"));
  ASSERT_TRUE(call("webapps_close", {{"id", "wmail"}}));
  // The app reopens at the stored address, not at its start address.
  EXPECT_EQ(open("wmail").url, "http://mail.test/box/7");
  ASSERT_TRUE(call("webapps_close", {{"id", "wmail"}}));
  // The narrower scope no longer contains /box/7, so the next open goes back to the start address
  // instead of a page outside the app.
  ASSERT_TRUE(call("webapps_update", {{"id", "wmail"}, {"patch", {{"scope", "http://mail.test/inbox/"}}}}));
  EXPECT_EQ(open("wmail").url, "http://mail.test/inbox/");
  // An address without a scheme is completed. The answer is a JSON string, which is why the
  // expected text includes the quotes.
  auto navigated = call("webapps_navigate", {{"id", "wmail"}, {"url", "mail.test/inbox/2"}});
  ASSERT_TRUE(navigated) << navigated.error();
  EXPECT_EQ(answer_to_text(*navigated), R"("http://mail.test/inbox/2")");
  EXPECT_EQ(call("webapps_navigate", {{"id", "wmail"}, {"url", ""}}).error(), "enter the site's address");
}

TEST_F(WebAppPagesTest, PageMessagesSetBadgesThemesAndNotifications) {
  install(Json::array({kMail}));
  auto tab = open("wmail");
  // Opening the app sends one empty badge by itself. Waiting for it here gives a known count of
  // one, so the clear further down must wait for the second.
  ASSERT_TRUE(events_->wait_for("webapps:badge", R"({"app":"wmail","count":null})"));
  page_says(tab.id, {{"op", "badge"}, {"count", 3}});
  EXPECT_TRUE(events_->wait_for("webapps:badge", R"({"app":"wmail","count":3})"));
  page_says(tab.id, {{"op", "badge"}, {"count", 9}}, "0123");  // a wrong nonce does nothing
  // The flag wins over the count: 5 is ignored and the badge becomes 0, a mark without a number.
  page_says(tab.id, {{"op", "badge"}, {"flag", true}, {"count", 5}});
  EXPECT_TRUE(events_->wait_for("webapps:badge", R"({"app":"wmail","count":0})"));
  // The badge from the later message has arrived by now, so an accepted forged 9 would already be
  // in the record.
  EXPECT_EQ(events_->count("webapps:badge", R"("count":9)"), 0u);
  // Clear wins over the count as well: the result is null, not 5.
  page_says(tab.id, {{"op", "badge"}, {"clear", true}, {"count", 5}});
  EXPECT_TRUE(events_->wait_for("webapps:badge", R"({"app":"wmail","count":null})", 2));
  // A new document: the title decides again ("(5) Inbox").
  page_says(tab.id, {{"op", "doc"}});
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "http://mail.test/(5) Inbox"); });
  (void)area_.engine->tab_info(tab.id);

  // The color is trimmed and lower-cased before it is sent: " #ABC " becomes "#abc".
  page_says(tab.id, {{"op", "theme"}, {"color", " #ABC "}});
  EXPECT_TRUE(events_->wait_for("webapps:theme", R"({"app":"wmail","color":"#abc"})"));
  page_says(tab.id, {{"op", "theme"}, {"color", nullptr}});
  EXPECT_TRUE(events_->wait_for("webapps:theme", R"({"app":"wmail","color":null})"));

  // The name and the window are added on this side; the page supplies the title, body and tag. The
  // tag "x" is new here, so replace is false.
  page_says(tab.id, {{"op", "notify"}, {"title", "Hi"}, {"body", "there"}, {"tag", "x"}});
  EXPECT_TRUE(events_->wait_for(
      "webapps:notify",
      R"({"app":"wmail","body":"there","name":"Mail","replace":false,"tag":"x","title":"Hi","window":"main"})"));
  // The palette key is not passed on. It is sent first, so once the find key has arrived, a count
  // of one proves that the other was dropped.
  page_says(tab.id, {{"op", "key"}, {"k", "palette"}});
  page_says(tab.id, {{"op", "key"}, {"k", "find"}});
  EXPECT_TRUE(events_->wait_for("webapps:key", R"("key":"find")"));
  EXPECT_EQ(events_->count("webapps:key"), 1u);

  // Links: web links only, the allowance charged first.
  page_says(tab.id, {{"op", "open"}, {"url", "mailto:a@b.test"}, {"force", true}});
  // An address with a user part is refused even with force set, as is the mail link before it.
  page_says(tab.id, {{"op", "open"}, {"url", "http://user@mail.test/x"}, {"force", true}});
  page_says(tab.id, {{"op", "open"}, {"url", "http://news.test/a"}, {"force", true}});
  // Refused links send no event to wait for, so a short pause gives wrongly opened ones time to
  // show up in the list.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(links(), std::vector<std::string>{"main http://news.test/a web app Mail"});

  // A message that is not an app message goes on to the browser.
  EXPECT_FALSE(handle_app_page_message(*state_, tab.id, R"({"t": "app","n":"x","op":"doc"})"));
  // The app marker appears here just as escaped text inside another value, and must not be
  // mistaken for the real field.
  EXPECT_FALSE(handle_app_page_message(*state_, tab.id, R"({"t":"browser","x":"\"t\":\"app\""})"));
  // True means that the message was consumed, not that it was obeyed: this nonce is wrong too, yet
  // the browser is not to see the message.
  EXPECT_TRUE(handle_app_page_message(*state_, tab.id, R"({"t":"app","n":"x","op":"doc"})"));
}

TEST(AdmitNotification, TwentyAMinuteTagsReplaceAndTextsAreCleaned) {
  NotifyWindow window;
  uint64_t t = 1'000'000;
  ASSERT_TRUE(admit_notification(window, t, "first", "", "x"));
  // Together with the first one these 19 make 20 within the minute, so the next one at t + 30 is
  // refused.
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(admit_notification(window, t + i, "n", "", "")) << i;
  EXPECT_FALSE(admit_notification(window, t + 30, "21st", "", ""));
  // The tag "x" was used by the first notification. A repeat replaces that one, so it passes
  // although the limit is reached; the unseen tag "y" below does not.
  auto again = admit_notification(window, t + 31, "tagged again", "", "x");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replace);
  EXPECT_FALSE(admit_notification(window, t + 32, "new tag", "", "y"));
  // 60000 ms after the first notification a new window begins and the count starts over.
  EXPECT_TRUE(admit_notification(window, t + 60000, "next minute", "", ""));

  NotifyWindow fresh;
  // 75 letters, a line break and 74 more letters make 150 characters. The break is dropped first,
  // then the rest is cut to 100, which leaves 75 of the first letter and 25 of the second.
  std::string tag = std::string(75, 'a') + "\n" + std::string(74, 'b');
  // A title keeps its line break but loses the control character, unlike a tag, which loses both.
  // The body of 400 is cut to 300.
  auto cleaned = admit_notification(fresh, t, "two\nlines\x01", std::string(400, 'c'), tag);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->tag, std::string(75, 'a') + std::string(25, 'b'));
  EXPECT_EQ(cleaned->title, "two\nlines");
  EXPECT_EQ(cleaned->body.size(), 300u);
  EXPECT_FALSE(admit_notification(fresh, t, "   ", "", ""));
  EXPECT_EQ(fresh.count, 2u);  // the blank title still used one
}

TEST_F(WebAppPagesTest, NewWindowsStayInTheAppLeaveItOrAreBlocked) {
  install(Json::array({kMail}));
  auto tab = open("wmail");
  auto request = [&](const std::string& url, bool gesture) {
    // The request is made on the main loop; the second, empty round waits for the task it posts.
    loop_.sync([&] { host_.TEST_new_window(tab.id, url, gesture); });
    loop_.sync([] {});
  };
  // Outside the scope and without a user gesture: blocked, reported with an event and kept in the
  // tab's blocked list.
  request("http://evil.test/pop", false);
  EXPECT_TRUE(events_->wait_for("webapps:window-blocked", R"({"app":"wmail","name":"Mail","tab":")" + tab.id +
                                                              R"(","url":"http://evil.test/pop"})"));
  EXPECT_EQ(area_.engine->popups().blocked(tab.id), std::vector<std::string>{"http://evil.test/pop"});
  // A mail link is handed to the system even without a gesture, while a web page outside the app
  // needs one, as the next request has.
  request("mailto:someone@mail.test", false);
  request("http://news.test/story", true);
  request("http://mail.test/inbox/9", false);  // in scope, no pop-up host: the tab goes there
  std::this_thread::sleep_for(100ms);
  // Comparing whole lists proves two things at once: the in-scope address was loaded once, and the
  // other requests did not move the tab.
  EXPECT_EQ(host_calls("load " + tab.id), std::vector<std::string>{"load " + tab.id + " http://mail.test/inbox/9"});
  EXPECT_EQ(external(), std::vector<std::string>{tab.id + " mailto:someone@mail.test"});
  EXPECT_EQ(links(), std::vector<std::string>{"main http://news.test/story web app Mail"});
}

TEST(NewWindowRules, ClassesAndTheAllowance) {
  // Either of the two flags is enough to allow a web address, and a known sign-in host is allowed
  // with neither.
  EXPECT_EQ(classify_popup_address("http://x.test/", false, true), PopupClass::kAllow);
  EXPECT_EQ(classify_popup_address("http://x.test/", true, false), PopupClass::kAllow);
  EXPECT_EQ(classify_popup_address("https://accounts.google.com/o", false, false), PopupClass::kAllow);
  EXPECT_EQ(classify_popup_address("", false, false), PopupClass::kBlank);
  EXPECT_EQ(classify_popup_address("about:blank", false, false), PopupClass::kBlank);
  // A data address stays blocked even with a flag that would allow a web address.
  EXPECT_EQ(classify_popup_address("data:text/html,x", true, false), PopupClass::kBlock);
  // Success returns the scheme. Web schemes are refused here because they take the link path, not
  // the external one.
  EXPECT_EQ(check_external_link("mailto:a@b.test"), "mailto");
  EXPECT_EQ(check_external_link("https://a.test/").error(), "https: links are not opened from pages");
  EXPECT_EQ(check_external_link("no link").error(), "not a link");
  EXPECT_EQ(check_external_link("x:" + std::string(8200, 'a')).error(), "the link is too long");

  WebAppsState state;
  // Six requests pass within one span and the seventh is refused. The count is kept per window
  // label, so "w2" still has its full allowance. At 11001, which is 10001 after the first request,
  // "w1" may open again.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(allow_new_window(state, "w1", 1000 + i)) << i;
  EXPECT_FALSE(allow_new_window(state, "w1", 1010));
  EXPECT_TRUE(allow_new_window(state, "w2", 1010));
  EXPECT_TRUE(allow_new_window(state, "w1", 11001));  // a new span

  // A link leaving an app goes where the browser's own opener sends a link without a target.
  auto target = [](const Json& settings, std::string_view url) {
    return browser::link_open_target(settings, url, "default");
  };
  // The two settings disagree on purpose, so the result shows which one was applied: the general
  // one for a public host, the local one for local hosts.
  Json settings = Json::parse(R"({"links":{"openIn":"system","localhostIn":"builtin"}})");
  EXPECT_EQ(target(settings, "https://a.example/"), "system");
  EXPECT_EQ(target(settings, "https://a.test/"), "builtin");  // .test is a local host
  EXPECT_EQ(target(settings, "http://localhost:8/"), "builtin");
  // With no settings, a scheme that is not a web scheme still goes to the system, while a web
  // address defaults to the built-in browser.
  EXPECT_EQ(target(Json::object(), "ftp://a.test/"), "system");
  EXPECT_EQ(target(Json::object(), "https://a.test/"), "builtin");
}

// Adds a real pop-up registry over the recording pop-up host, with the mail app already open.
// Pop-up ids count up from 1 in the order the pop-ups are created, and the tests rely on those
// numbers.
class SignInPopupsTest : public WebAppPagesTest {
 protected:
  SignInPopupsTest() {
    // The clock is injected, so a deadline passes when a test moves now_ and not by waiting.
    popups_ = std::make_shared<SignInPopups>(*state_, popup_host_, PopupOptions{.now = [this] { return now_; }});
    popup_host_.set_events(popups_.get());
    popup_host_.tab_host = &host_;
    // The state has to know the registry before new-window requests come in; without it, an
    // in-scope request loads in the tab itself.
    state_->popups = popups_;
    install(Json::array({kMail}));
    tab_ = open("wmail");
  }
  ~SignInPopupsTest() override {
    // Both references are dropped on the main loop, before the base destructor takes down the
    // engine and the tab host that the pop-ups work with.
    loop_.sync([this] {
      state_->popups.reset();
      popups_.reset();
    });
  }
  // A new-window request of the page, decided on the main thread.
  void request(const std::string& url, bool gesture = false) {
    loop_.sync([&] { host_.TEST_new_window(tab_.id, url, gesture); });
    loop_.sync([] {});
  }
  template <class F>
  auto on_main(F f) {
    return loop_.sync(std::move(f));
  }

  FakePopupHost popup_host_;
  std::shared_ptr<SignInPopups> popups_;
  // Moves when a test adds to it, so 30 seconds cost no real time. Tests change it on the main
  // loop, where the registry reads it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  browser::TabInfo tab_;
};

TEST_F(SignInPopupsTest, SignInAndSizedRequestsOpenPopupsThatShowAtTheirSize) {
  request("https://accounts.google.com/signin");
  // The size arrives with the ready event, and showing waits for it. The requested 100 by 5000 is
  // brought into range as 320 by 1200.
  on_main([&] { popups_->popup_ready(1, 100, 5000); });
  // Once the page has loaded, the title is set again from the address that loaded.
  on_main([&] { popups_->popup_loaded(1, "https://accounts.google.com/x"); });
  EXPECT_EQ(on_main([&] { return popup_host_.calls; }),
            (std::vector<std::string>{"create 1 " + tab_.id + " accounts.google.com \u2014 Mail",
                                      "show 1 320x1200 attention main", "title 1 accounts.google.com \u2014 Mail"}));
  // In scope with a size: a pop-up; without one: the tab goes there and the pop-up goes.
  request("http://mail.test/compose");
  // Zero by zero means that the page asked for no size.
  on_main([&] { popups_->popup_ready(2, 0, 0); });
  loop_.sync([] {});
  request("http://mail.test/compose");
  on_main([&] { popups_->popup_ready(3, 600, 400); });
  auto calls = on_main([&] { return popup_host_.calls; });
  // Searched for anywhere in the log: the test cares that it happened, not where it falls among
  // the other calls.
  EXPECT_TRUE(std::ranges::find(calls, "destroy 2") != calls.end());
  EXPECT_TRUE(std::ranges::find(calls, "show 3 600x400 attention main") != calls.end());
  std::this_thread::sleep_for(100ms);
  // One load: pop-up 2 sent its address to the tab, pop-up 3 kept it for itself.
  EXPECT_EQ(host_calls("load " + tab_.id), std::vector<std::string>{"load " + tab_.id + " http://mail.test/compose"});

  // The page closes the pop-up at its address 150 ms later; closing the tab closes the rest, lowest first.
  popup_host_.addresses[3] = "http://mail.test/compose";
  page_says(tab_.id, {{"op", "close"}, {"href", "http://mail.test/compose"}});
  // Polls for about 2 seconds at most; the check below then fails if the pop-up is still there.
  for (int i = 0; i < 200 && on_main([&] { return popups_->size(); }) != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(on_main([&] { return popups_->tab_popup_ids(tab_.id); }), std::vector<uint64_t>{1});
  // The engine's own close of a page's window.close() may come before the page's message: the message then
  // finds its pop-up gone and closes no other in its place.
  request("http://mail.test/compose");
  on_main([&] { popups_->popup_ready(4, 600, 400); });
  popup_host_.addresses[4] = "http://mail.test/compose";
  on_main([&] { popups_->popup_close_requested(4, true); });
  for (int i = 0; i < 200 && on_main([&] { return popups_->size(); }) != 1; ++i) std::this_thread::sleep_for(10ms);
  page_says(tab_.id, {{"op", "close"}, {"href", "http://mail.test/compose"}});
  // Well past the 150 ms delay, so a late close that picked the wrong pop-up would have happened
  // by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(on_main([&] { return popups_->tab_popup_ids(tab_.id); }), std::vector<uint64_t>{1});
  request("https://login.microsoftonline.com/a");
  // The last request made pop-up 5, so 1 and 5 are open when the tab closes. The end of the log
  // must show them destroyed in that order.
  ASSERT_TRUE(call("webapps_close", {{"id", "wmail"}}));
  for (int i = 0; i < 200 && on_main([&] { return popups_->size(); }) != 0; ++i) std::this_thread::sleep_for(10ms);
  calls = on_main([&] { return popup_host_.calls; });
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"destroy 1", "destroy 5"}));
}

TEST_F(SignInPopupsTest, BlankPopupsWaitHiddenUntilSignInOrTheDeadline) {
  request("");
  request("about:blank");  // a second blank one while the first waits: denied
  EXPECT_EQ(on_main([&] { return popups_->size(); }), 1u);
  // Ready without a size does not show a blank pop-up: the log still holds nothing but the create
  // line.
  on_main([&] { popups_->popup_ready(1, 0, 0); });
  EXPECT_EQ(on_main([&] { return popup_host_.calls.size(); }), 1u);  // not shown
  // A hidden pop-up's in-scope address is not a sign-in: it closes, the address goes nowhere.
  EXPECT_FALSE(on_main([&] { return popups_->popup_navigation(1, "http://mail.test/other"); }));
  EXPECT_TRUE(on_main([&] { return popups_->popup_navigation(1, "about:blank"); }));
  // Lets the queued close run before the count is checked.
  loop_.sync([] {});
  EXPECT_EQ(on_main([&] { return popups_->size(); }), 0u);

  // The denied request above used up no id, so this pop-up is number 2.
  request("");
  EXPECT_TRUE(on_main([&] { return popups_->popup_navigation(2, "https://accounts.google.com/o/oauth2"); }));
  loop_.sync([] {});
  // Reaching the sign-in address is what shows the window; no size was given, so it gets the
  // default of 520 by 680.
  EXPECT_EQ(on_main([&] { return popup_host_.calls.back(); }), "show 2 520x680 attention main");
  EXPECT_TRUE(on_main([&] { return popups_->popup_navigation(2, "https://anywhere.test/callback"); }));  // latched
  // Being past sign-in opens web addresses, not other schemes: the load is refused and the mail
  // link goes to the system instead.
  EXPECT_FALSE(on_main([&] { return popups_->popup_navigation(2, "mailto:x@y.test"); }));
  EXPECT_EQ(external(), std::vector<std::string>{tab_.id + " mailto:x@y.test"});

  // Allowed although pop-up 2 is open, because that one no longer waits as a blank window. This
  // one gets id 3.
  request("");
  // At 29 seconds pop-up 3 is still within its deadline; the extra second below reaches 30 and
  // closes it. Pop-up 2 stays, as it has reached sign-in.
  on_main([&] { now_ += 29s; });
  EXPECT_TRUE(on_main([&] { return popups_->sweep(); }));
  EXPECT_EQ(on_main([&] { return popups_->size(); }), 2u);
  on_main([&] { now_ += 1s; });
  EXPECT_TRUE(on_main([&] { return popups_->sweep(); }));
  EXPECT_EQ(on_main([&] { return popups_->tab_popup_ids(tab_.id); }), std::vector<uint64_t>{2});
  on_main([&] { popup_host_.alive.erase(2); });  // its window went away
  // The sweep also drops a pop-up whose window is gone. False tells that none is left to watch.
  EXPECT_FALSE(on_main([&] { return popups_->sweep(); }));
}

// A browser tab's window request becomes a pop-up only when the page asked for a size; agents see its pop-ups
// and wait for new ones, and the tab's pop-ups close with it.
TEST_F(SignInPopupsTest, BrowserTabsGetPopupsForSizedRequests) {
  auto tab = area_.engine->create_tab({.url = "http://site.test/a"}).value();
  auto asks = [&](const std::string& url, bool gesture) {
    // Goes to the engine directly instead of through the host, so the engine's rules for plain
    // tabs are what is tested.
    loop_.sync([&] { area_.engine->new_window_requested(tab.id, url, gesture); });
    loop_.sync([] {});
  };
  auto agent = [&](Json request) { return browser::run_agent_action(area_, request, std::nullopt); };
  asks("http://site.test/p", true);
  on_main([&] { popups_->popup_ready(1, 500, 400); });
  popup_host_.addresses[1] = "http://site.test/p";
  on_main([&] { popups_->popup_loaded(1, "http://site.test/p"); });
  auto calls = on_main([&] { return popup_host_.calls; });
  // Loading may add further lines, so just the first two are compared.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{"create 1 " + tab.id + " site.test \u2014 site.test",
                                      "show 1 500x400 attention main"}));
  auto listed = agent({{"action", "tabs"}});
  ASSERT_TRUE(listed) << listed.error();
  // The listing also holds the app tab opened by the fixture, so the row of this tab has to be
  // picked out. A pop-up's id is its tab's id followed by ".popup" and its number.
  for (const auto& row : (*listed)["tabs"]) {
    if (row["id"] != tab.id) continue;
    EXPECT_EQ(row["popups"],
              Json::parse(R"([{"id":")" + tab.id + R"(.popup1","title":"","url":"http://site.test/p"}])"));
  }
  // Its sign-in window keeps the tab awake.
  EXPECT_EQ(area_.engine->sleep().sleep_tab(tab.id).error(), "this tab stays awake: a sign-in window is open");
  // Agents act in it through its own view; a pop-up that is not open says so.
  auto clicked = agent({{"action", "click"}, {"tab", tab.id + ".popup1"}, {"ref", "e1"}});
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["tab"], tab.id + ".popup1");
  EXPECT_EQ(std::ranges::count(on_main([&] { return popup_host_.calls; }), "script 1"), 1);
  EXPECT_EQ(agent({{"action", "snapshot"}, {"tab", tab.id + ".popup7"}}).error(),
            "pop-up " + tab.id + ".popup7 is closed — browser.tabs lists each tab's open pop-ups");
  // The dictation key reaches the tab's page and its pop-up's (which runs it through the tab's helper channel).
  auto popup_scripts = [&] { return std::ranges::count(on_main([&] { return popup_host_.calls; }), "script 1"); };
  // The click above already ran a script in the pop-up, so the key's own script is measured as a
  // difference.
  auto before = popup_scripts();
  area_.engine->keys().set_dictation_key("main", browser::DictationKey{.kind = "chord", .ctrl = true, .alt = true});
  // The key script is posted to the main loop; this round lets it run before the counts are taken.
  loop_.sync([] {});
  // Builds the exact line expected in the log, with the tab's helper nonce and the fields left out
  // above written as their defaults.
  auto line = browser::dictation_key_script(
      *area_.engine->TEST_nonce(tab.id),
      OrderedJson::parse(
          R"({"kind":"chord","code":"","ctrl":true,"alt":true,"shift":false,"meta":false,"esc":false})"));
  EXPECT_EQ(popup_scripts(), before + 1);
  EXPECT_EQ(std::ranges::count(host_.calls(), "script " + tab.id + " " + line), 2);  // the tab's, the pop-up's

  // Without a size the request was a new tab all along; the pop-up goes before it loads anything.
  asks("http://site.test/q", true);
  EXPECT_FALSE(on_main([&] {
    // Ready and the navigation run in one main-loop task, so the refusal must come from the ready
    // event itself and not from a close that runs later.
    popups_->popup_ready(2, 0, 0);
    return popups_->popup_navigation(2, "http://site.test/q");
  }));
  EXPECT_TRUE(events_->wait_for("browser:open", "site.test/q"));
  EXPECT_EQ(on_main([&] { return popups_->tab_popup_ids(tab.id); }), std::vector<uint64_t>{1});
  // Nobody asked: blocked; a blank window waits hidden for a sign-in page.
  asks("http://site.test/r", false);
  EXPECT_TRUE(events_->wait_for("browser:window-blocked", "site.test/r"));
  // Still just the first pop-up: the blocked request created none.
  EXPECT_EQ(area_.engine->popups().list().size(), 1u);

  // The wait blocks its thread until a pop-up appears, so it needs one of its own while the test
  // makes the request.
  auto waited = std::async(std::launch::async, [&] {
    return agent({{"action", "wait"}, {"tab", tab.id}, {"popup", true}, {"timeoutMs", 10000u}});
  });
  // Gives the agent time to start waiting. Pop-up 1 is open all along, and the answer names pop-up
  // 3, so pop-ups that were already there do not end the wait.
  std::this_thread::sleep_for(300ms);
  asks("about:blank", false);
  auto answer = waited.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["result"], Json({{"popup", tab.id + ".popup3"}}));
  // The create line is the last one: the blank pop-up was announced to the agent without being
  // shown.
  EXPECT_EQ(on_main([&] { return popup_host_.calls.back(); }), "create 3 " + tab.id + " Sign in \u2014 site.test");

  ASSERT_TRUE(area_.engine->close_tab(tab.id, {}));
  for (int i = 0; i < 200 && !area_.engine->popups().list().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The engine's list and the registry's count are checked separately, as both have to drop the
  // closed tab's pop-ups.
  EXPECT_TRUE(area_.engine->popups().list().empty());
  EXPECT_EQ(on_main([&] { return popups_->size(); }), 0u);
}

TEST(PopupRules, SizesAndTitles) {
  // Zeros give the default size; other values are limited. 100 is raised to a width of 320, 2000
  // is lowered to 1600, and 5000 is lowered to a height of 1200.
  EXPECT_EQ(popup_size(0, 0), std::pair(520, 680));
  EXPECT_EQ(popup_size(100, 5000), std::pair(320, 1200));
  EXPECT_EQ(popup_size(2000, 500), std::pair(1600, 500));
  struct Title {
    const char* address;
    const char* title;
  };
  for (auto [address, title] :
       {Title{"https://id.test:8443/x", "id.test \u2014 Mail"},
        Title{"https://Login.Example.test/x", "login.example.test \u2014 Mail"},
        Title{"about:blank", "Sign in \u2014 Mail"}, Title{"data:text/html,<p>x", "Sign in \u2014 Mail"},
        Title{"", "Sign in \u2014 Mail"}, Title{"not an address", "Sign in \u2014 Mail"}}) {
    EXPECT_EQ(signin_popup_title(address, "Mail"), title) << address;
  }
}

TEST_F(WebAppPagesTest, UpdatesCheckTheirValuesAndASessionChangeResetsThePage) {
  install(Json::array({kMail}));
  auto update = [&](Json patch) { return call("webapps_update", {{"id", "wmail"}, {"patch", patch}}); };
  auto field = [&](const CommandResult& answer, const char* key) { return Json::parse(answer_to_text(*answer))[key]; };
  // A value between 1 and 255 is raised to 256, but 0 is kept, since it turns the limit off.
  EXPECT_EQ(field(update({{"restartAboveMb", 100}}), "restartAboveMb"), 256);
  EXPECT_EQ(field(update({{"restartAboveMb", 0}}), "restartAboveMb"), 0);
  EXPECT_EQ(field(update({{"restartAboveMb", 300}}), "restartAboveMb"), 300);
  // A text, a fraction and a negative number are refused, not rounded or clamped.
  for (Json bad : {Json("auto"), Json(1.5), Json(-1)}) {
    EXPECT_EQ(update({{"restartAboveMb", bad}}).error(),
              "restartAboveMb is a number of MB (0: never, else at least 256) or null");
  }
  // Zoom, in contrast, is clamped at both ends: 0.1 becomes 0.25 and 7 becomes 5.
  EXPECT_EQ(field(update({{"zoom", 0.1}}), "zoom"), 0.25);
  EXPECT_EQ(field(update({{"zoom", 7}}), "zoom"), 5.0);
  // Start address and scope are checked against each other as they stand after the patch, so two
  // valid values can still be refused together.
  EXPECT_EQ(update({{"startUrl", "http://other.test/"}, {"scope", "http://mail.test/"}}).error(),
            "the scope must contain the start address");
  EXPECT_EQ(update({{"name", "  "}}).error(), "a web app needs a name");
  EXPECT_EQ(update({{"icon", " "}}).error(), "the icon must be an image under 256 kB");
  EXPECT_EQ(
      update({{"session", {{"kind", "profile"}, {"id", "gone"}}}}).error(),
      "that browser profile no longer exists \u2014 choose another one, or an own environment, in the app's settings");
  // The name is stored without the spaces around it and marked as chosen by the user. The messages
  // further down show it as "Post".
  EXPECT_EQ(field(update({{"name", " Post "}}), "nameSource"), "user");
  // Just the start is compared, because the rest comes from the value parser.
  EXPECT_TRUE(
      update({{"notifications", "yes"}}).error().starts_with("invalid args `patch` for command `webapps_update`: "));

  auto tab = open("wmail");
  // Gives the app a last address, so the session change below has something to drop.
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "http://mail.test/inbox/3"); });
  loop_.sync([] {});
  auto moved = update({{"session", {{"kind", "profile"}, {"id", "default"}}}});
  ASSERT_TRUE(moved) << moved.error();
  // The last address belonged to the old sign-in. It may be absent or null in the answer; both
  // count as dropped.
  EXPECT_FALSE(Json::parse(answer_to_text(*moved)).contains("lastUrl") &&
               !Json::parse(answer_to_text(*moved))["lastUrl"].is_null());
  EXPECT_TRUE(events_->wait_for("webapps:theme", R"({"app":"wmail","color":null})"));
  EXPECT_EQ(area_.engine->tab_info(tab.id), std::nullopt);  // the page closed
  auto again = open("wmail");
  auto spec = loop_.sync([&] { return host_.TEST_spec(again.id); });
  EXPECT_EQ(spec->store.key, "profile:default");  // the profile's store, the app's session on the tab
  EXPECT_EQ(again.session, browser::SessionSpec::app("wmail"));
  EXPECT_EQ(webapp_session_label(*state_, "wmail").label, "Post (browser profile Default)");
  // Clearing would sign the user out of the whole browser profile, which other pages may share, so
  // the command refuses and says where to do it.
  EXPECT_EQ(call("webapps_clear", {{"id", "wmail"}}).error(),
            "Post uses the sign-ins of browser profile \u201cDefault\u201d \u2014 sign out on the site, or clear that "
            "profile in Settings \u203a Browser");
}

TEST_F(WebAppPagesTest, UninstallClearAndReorder) {
  install(Json::array({app_record("wa", "A", "http://a.test/"), app_record("wb", "B", "http://b.test/"),
                       app_record("wc", "C", "http://c.test/"), app_record("wd", "D", "http://d.test/")}));
  // The repeated "wc" and the unknown "wx" are skipped. Apps that are not named, here wb and wd,
  // follow behind in their old order.
  ASSERT_TRUE(call("webapps_reorder", {{"ids", {"wc", "wa", "wc", "wx"}}}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"wc", "wa", "wb", "wd"}));
  EXPECT_TRUE(events_->wait_for("webapps:changed", "null"));

  auto tab = open("wa");
  ASSERT_TRUE(call("webapps_clear", {{"id", "wa"}}));
  // The reload is recorded for the same tab id, so the page was not closed and opened again.
  EXPECT_EQ(host_calls("go " + tab.id + " reload").size(), 1u);  // cleared in place, loaded again
  EXPECT_TRUE(events_->wait_for("webapps:badge", R"({"app":"wa","count":null})"));
  ASSERT_TRUE(call("webapps_uninstall", {{"id", "wa"}}));
  // Uninstalling also closes the app's open page, before the record is looked for in the file.
  EXPECT_EQ(area_.engine->tab_info(tab.id), std::nullopt);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"wc", "wb", "wd"}));
  EXPECT_EQ(call("webapps_uninstall", {{"id", "wa"}}).error(),
            "no web app \u201cwa\u201d \u2014 list them with webapps.list");
  ASSERT_TRUE(call("webapps_clear", {{"id", "wb"}}));  // no page: the store is forgotten
}

TEST_F(WebAppPagesTest, BrowserQuestionsAboutAppTabs) {
  install(Json::array({kMail, app_record("wrun", "Run", "http://run.test/", {{"restartAboveMb", 1024}})}));
  constexpr uint64_t GiB = 1073741824;
  using K = AppMemoryLimit::Kind;
  // 16 GiB of memory gives a limit of 1 GiB and 32 GiB gives 1.5 GiB. A memory size of 0 gives the
  // same 1.5 GiB.
  EXPECT_EQ(app_memory_limit(*state_, "wmail", 16 * GiB), (AppMemoryLimit{K::kBytes, GiB}));
  EXPECT_EQ(app_memory_limit(*state_, "wmail", 32 * GiB), (AppMemoryLimit{K::kBytes, GiB + GiB / 2}));
  EXPECT_EQ(app_memory_limit(*state_, "wmail", 0), (AppMemoryLimit{K::kBytes, GiB + GiB / 2}));
  // The app's own setting wins over the default: 1024 MB times 1048576 bytes is 1073741824,
  // exactly 1 GiB.
  EXPECT_EQ(app_memory_limit(*state_, "wrun", 0), (AppMemoryLimit{K::kBytes, GiB}));
  EXPECT_EQ(app_memory_limit(*state_, "wnone", 0), AppMemoryLimit{});
  EXPECT_TRUE(webapp_session_allows(*state_, browser::SessionSpec::app("wmail"), "http://mail.test/x"));
  EXPECT_TRUE(webapp_session_allows(*state_, browser::SessionSpec::app("wmail"), "https://accounts.google.com/"));
  EXPECT_FALSE(webapp_session_allows(*state_, browser::SessionSpec::app("wmail"), "http://run.test/"));
  // The address lies in the mail app's scope, but a profile session is not an app session, so the
  // answer is no.
  EXPECT_FALSE(webapp_session_allows(*state_, browser::SessionSpec::profile("default"), "http://mail.test/x"));
  // A session that names an unknown app is returned as it is, and its label below falls back to
  // the bare id.
  EXPECT_EQ(effective_tab_session(*state_, browser::SessionSpec::app("wzz")), browser::SessionSpec::app("wzz"));
  EXPECT_EQ(webapp_session_label(*state_, "wmail").key, "app:wmail");
  EXPECT_EQ(webapp_session_label(*state_, "wzz").label, "wzz");
}

// The app's page loads its own addresses and sign-in pages in place; a load of its document that leaves the app
// stops and goes outside (frames never ask this: their loads are the page's own business).
TEST_F(WebAppPagesTest, AnAppPageLeavingItsAppOpensTheAddressOutside) {
  install(Json::array({kMail}));
  auto tab = open("wmail");
  auto allowed = [&](const std::string& id, const std::string& url) {
    // The question is asked on the main loop's thread, as the host's own page loads are.
    return loop_.sync([&] { return area_.engine->allow_page_load(id, url); });
  };
  EXPECT_TRUE(allowed(tab.id, "http://mail.test/inbox/2"));
  EXPECT_TRUE(allowed(tab.id, "https://accounts.google.com/o"));
  EXPECT_TRUE(allowed(tab.id, "about:blank"));
  EXPECT_FALSE(allowed(tab.id, "http://elsewhere.test/page"));
  // The refusal comes back at once, while the link may be opened a moment later; this polls for
  // about 2 seconds at most.
  for (int i = 0; i < 200 && links().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(links(), std::vector<std::string>{"main http://elsewhere.test/page web app Mail"});
  auto plain = area_.engine->create_tab({.url = "http://site.test/a"}).value();
  // The same address is allowed in a plain browser tab: the limit comes from the app, not from the
  // address.
  EXPECT_TRUE(allowed(plain.id, "http://elsewhere.test/page"));
}

}  // namespace
}  // namespace q7::webapps
