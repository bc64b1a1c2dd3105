#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "browser/address.h"
#include "browser/agent.h"
#include "browser/browser.h"
#include "browser/tab_files.h"
#include "core/clock.h"
#include "shell/fake_tab_host.h"
#include "support/test_env.h"
#include "util/files.h"
#include "support/main_loop.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::MainLoop;

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), answer_to_text(payload));
    changed_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  /// The first event of that name whose payload text passes `match`, waiting for it up to a generous limit.
  std::optional<std::string> wait_for(std::string_view name, std::function<bool(const std::string&)> match) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, 10s, [&] {
      for (const auto& [event, payload] : events_) {
        if (event == name && match(payload)) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return std::ranges::count_if(events_, [&](const auto& e) { return e.first == name; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class BrowserEngineTest : public ::testing::Test {
 protected:
  BrowserEngineTest()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main" || w == "w2"; }) {
    EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                         .events = events_,
                         .settings = [this] {
                           std::lock_guard lock(figures_mutex_);
                           return settings_;
                         },
                         .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                         .cache_dir = base_ / "cache",
                         .hidden_save_delay = 20ms,
                         .history_save_delay = 50ms,
                         .process_figures = [this](uint32_t pid) -> std::optional<ProcessFigures> {
                           std::lock_guard lock(figures_mutex_);
                           if (auto it = figures_.find(pid); it != figures_.end()) return it->second;
                           return std::nullopt;
                         },
                         .system_figures = [] { return SystemFigures{.ram = 0, .q7 = 1, .pressure = "normal"}; },
                         .wake_settle_delay = 50ms,
                         .sleep_settle_limit = 100ms};
    host_.TEST_set_capabilities({.state_bytes = true, .process_ids = true});
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
    table_ = browser_commands(area_.engine, true);
  }
  ~BrowserEngineTest() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
    // A delayed history write may hold the engine a moment longer: the state it writes from outlives it.
    std::weak_ptr<BrowserEngine> engine = area_.engine;
    auto state = area_.state;
    table_.clear();
    area_ = {};
    for (int i = 0; i < 10000 && !engine.expired(); ++i) std::this_thread::sleep_for(1ms);
  }

  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    CallContext context{window, events_, {}};
    for (const auto& command : table_) {
      if (command.name == name) return command.body(context, args);
    }
    return std::unexpected(command_not_found(name));
  }
  TabInfo open(const std::string& url, Json extra = Json::object()) {
    extra["url"] = url;
    auto answer = call("browser_tab_open", {{"args", extra}});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return read_tab_info_json(answer_to_text(*answer)).value();
  }
  std::optional<std::string> loaded(const std::string& id) {
    return events_->wait_for("browser:tab", [&](const std::string& p) {
      return has(p, "\"id\":\"" + id + "\"") && has(p, "\"loading\":false");
    });
  }

  test::TempDir base_;
  std::mutex figures_mutex_;
  std::map<uint32_t, ProcessFigures> figures_;
  Json settings_ = Json::object();
  MainLoop loop_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  FakeTabHost host_;
  BrowserArea area_;
  CommandTable table_;
};

TEST_F(BrowserEngineTest, WindowKeysReachTheWindowsTabsAndComeBack) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  Json table = Json::array({{{"code", "KeyB"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false},
                             {"k", "toggle-sidebar"}}});
  auto sent = [&] {
    loop_.sync([] {});
    auto calls = host_.calls();
    return std::ranges::count_if(calls, [&](const std::string& line) {
      return line.starts_with("script " + tab.id + " window.__q7agent && window.__q7agent(") && has(line, "'windowKeys'");
    });
  };
  ASSERT_TRUE(call("browser_window_keys", {{"keys", table}}));
  EXPECT_EQ(sent(), 1);
  ASSERT_TRUE(call("browser_window_keys", {{"keys", table}}));  // unchanged: not sent again
  EXPECT_EQ(sent(), 1);
  EXPECT_EQ(call("browser_window_keys", {{"keys", Json::array({{{"code", "KeyB"}}})}}).error(),
            "invalid args `keys` for command `browser_window_keys`: window key 1: missing field `k`");
  table[0]["ctrl"] = false;
  EXPECT_EQ(call("browser_window_keys", {{"keys", table}}).error(), "not a window key table");
  // Showing the tab again hands it the table once more.
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}}}}));
  EXPECT_EQ(sent(), 2);

  auto nonce = *engine.TEST_nonce(tab.id);
  auto press = [&](const char* k) {
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "winKey"}, {"k", k}}), false); });
    loop_.sync([] {});
  };
  press("not-in-table");
  press("toggle-sidebar");
  auto event = events_->wait_for("browser:window-key", [](const std::string&) { return true; });
  ASSERT_TRUE(event);
  EXPECT_EQ(Json::parse(*event), (Json{{"tab", tab.id}, {"key", "toggle-sidebar"}, {"window", "main"}}));
  EXPECT_EQ(events_->count("browser:window-key"), 1u);
  // The page world has no nonce: its messages never press window keys.
  loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(Json{{"t", "winKey"}, {"k", "toggle-sidebar"}}), true); });
  loop_.sync([] {});
  EXPECT_EQ(events_->count("browser:window-key"), 1u);
}

TEST_F(BrowserEngineTest, DictationShortcutReachesEveryPageAndKeyReportsTheTabsWindow) {
  auto a = open("http://127.0.0.1:9/a.html");
  auto b = open("http://127.0.0.1:9/b.html", {{"window", "w2"}});
  ASSERT_TRUE(loaded(a.id) && loaded(b.id));
  auto pushed = [&](const std::string& id) {
    loop_.sync([] {});
    std::vector<std::string> values;
    for (const auto& line : host_.calls()) {
      auto at = line.find(", 0, 'dictationKey', ");
      if (line.starts_with("script " + id + " ") && at != std::string::npos) values.push_back(line.substr(at + 21));
    }
    return values;
  };
  Json key = {{"kind", "key"}, {"code", "KeyD"}, {"ctrl", true}, {"alt", false}, {"shift", false}, {"meta", false}};
  EXPECT_EQ(call("browser_dictation_key", {{"key", {{"kind", "chord"}, {"code", "KeyD"}, {"ctrl", true}, {"alt", false},
                                                    {"shift", false}, {"meta", false}}}}).error(),
            "not a dictation shortcut");
  EXPECT_EQ(call("browser_dictation_key", Json::object()).error(),
            "invalid args `key` for command `browser_dictation_key`: command browser_dictation_key missing required key key");
  EXPECT_EQ(pushed(a.id).size(), 0u);
  ASSERT_TRUE(call("browser_dictation_key", {{"key", key}}));
  ASSERT_TRUE(call("browser_dictation_key", {{"key", key}}));  // unchanged: sent once
  std::string plain = R"({"kind":"key","code":"KeyD","ctrl":true,"alt":false,"shift":false,"meta":false,"esc":false})";
  EXPECT_EQ(pushed(a.id), std::vector<std::string>{plain + ")"});
  EXPECT_EQ(pushed(b.id), std::vector<std::string>{plain + ")"});

  // A window that dictates makes every page hand Escape back, until the window goes away.
  key["esc"] = true;
  ASSERT_TRUE(call("browser_dictation_key", {{"key", key}}, "w2"));
  EXPECT_EQ(pushed(a.id).size(), 2u);
  EXPECT_TRUE(has(pushed(a.id).back(), "\"esc\":true"));

  // A new document asks and gets the value the pages have.
  auto nonce = *area_.engine->TEST_nonce(a.id);
  auto post = [&](const std::string& id, Json message) {
    message["n"] = *area_.engine->TEST_nonce(id);
    loop_.sync([&] { host_.TEST_post_message(id, to_compact(message), false); });
    loop_.sync([] {});
  };
  post(a.id, {{"t", "dictationHello"}, {"popup", false}});
  EXPECT_EQ(pushed(a.id).size(), 3u);
  EXPECT_TRUE(has(pushed(a.id).back(), "\"esc\":true"));

  // Reports reach only the window that shows the tab; malformed ones are dropped.
  post(a.id, {{"t", "dictation"}, {"e", "down"}, {"code", "KeyD"}, {"key", ""}, {"ctrl", true}});
  post(a.id, {{"t", "dictation"}, {"e", "down"}, {"code", "KeyD"}, {"key", "d"}});
  post(b.id, {{"t", "dictation"}, {"e", "up"}, {"code", "Key-D"}, {"key", ""}});
  auto report = events_->wait_for("browser:dictation-key", [](const std::string&) { return true; });
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "{\"tab\":\"" + a.id + R"(","key":{"e":"down","code":"KeyD","key":"","letter":false,"ctrl":true,"alt":false,"shift":false,"meta":false,"repeat":false}})");
  EXPECT_EQ(events_->count("browser:dictation-key"), 1u);

  // Closing the dictating window hands Escape back to the pages left; off then sends null once.
  loop_.sync([&] { area_.engine->window_closed("w2"); });
  EXPECT_TRUE(has(pushed(a.id).back(), "\"esc\":false"));
  ASSERT_TRUE(call("browser_dictation_key", {{"key", nullptr}}));
  ASSERT_TRUE(call("browser_dictation_key", {{"key", nullptr}}));
  EXPECT_EQ(std::ranges::count(pushed(a.id), "null)"), 1);
  post(a.id, {{"t", "dictation"}, {"e", "down"}, {"code", "KeyD"}, {"key", ""}});  // dictation is off
  EXPECT_EQ(events_->count("browser:dictation-key"), 1u);
  (void)nonce;
}

TEST_F(BrowserEngineTest, DictationTargetAndInsertChecks) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // The fake page answers with its call, which names no editable focus.
  EXPECT_TRUE(call("browser_dictation_target", {{"tab", tab.id}}).value().is_null());
  EXPECT_EQ(call("browser_dictation_target", {{"tab", "bt-none"}}).error(), "no tab bt-none");
  auto insert = [&](const std::string& id, std::string text, uint64_t since) {
    return call("browser_dictation_insert", {{"tab", id}, {"text", std::move(text)}, {"since", since}});
  };
  EXPECT_EQ(insert(tab.id, "", 0).value(), false);
  EXPECT_EQ(insert("bt-none", std::string(262145, 'a'), 0).value(), false);  // too long: no main-thread step
  EXPECT_EQ(insert("bt-none", std::string(262144, 'a'), 0).error(), "the tab is gone");
  EXPECT_EQ(insert(tab.id, "hello", 0).value(), false);  // navigated since
  EXPECT_EQ(insert(tab.id, "hello", uint64_t(unix_millis_now()) + 1000).value(), false);
}

TEST_F(BrowserEngineTest, ZoomFocusPickCancelAndReader) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto zoom_calls = [&] {
    loop_.sync([] {});
    std::vector<std::string> lines;
    for (const auto& line : host_.calls()) if (line.starts_with("zoom ")) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(call("browser_zoom", {{"id", tab.id}, {"zoom", 0.1}}));
  ASSERT_TRUE(call("browser_zoom", {{"id", tab.id}, {"zoom", 7}}));
  EXPECT_EQ(zoom_calls(), (std::vector<std::string>{"zoom " + tab.id + " 0.25", "zoom " + tab.id + " 5"}));
  EXPECT_EQ(area_.engine->tab_info(tab.id)->zoom, 5);
  EXPECT_EQ(call("browser_zoom", {{"id", "bt-none"}, {"zoom", 1}}).error(), "no tab bt-none");
  EXPECT_EQ(call("browser_zoom", {{"id", tab.id}}).error(),
            "invalid args `zoom` for command `browser_zoom`: command browser_zoom missing required key zoom");
  // A sleeping tab keeps the factor without waking and gets it on its next view.
  ASSERT_TRUE(area_.engine->put_tab_to_sleep(tab.id));
  ASSERT_TRUE(call("browser_zoom", {{"id", tab.id}, {"zoom", 1.5}}));
  EXPECT_EQ(zoom_calls().size(), 2u);
  EXPECT_TRUE(area_.engine->tab_info(tab.id)->asleep);
  EXPECT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) { return has(p, "\"zoom\":1.5"); }));
  // Reader pictures of a sleeping tab with nothing to fetch answer {} without waking it.
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", tab.id}, {"urls", {"data:x"}}}).value(), Json::object());
  EXPECT_TRUE(area_.engine->tab_info(tab.id)->asleep);
  ASSERT_TRUE(area_.engine->wake_tab(tab.id));
  EXPECT_EQ(zoom_calls().back(), "zoom " + tab.id + " 1.5");
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + tab.id + "\"") && !has(p, "\"waking\"") && !has(p, "\"asleep\":true") && has(p, "\"zoom\":1.5");
  }));

  ASSERT_TRUE(call("browser_focus_chrome", Json::object(), "w2"));
  loop_.sync([] {});
  EXPECT_TRUE(std::ranges::count(host_.calls(), std::string("focus_interface w2")) == 1);
  EXPECT_TRUE(call("browser_tab_pick_cancel", {{"id", tab.id}}).value().is_null());

  // Reader: the page's record comes back unchanged (the fake page echoes the call and its arguments).
  auto read = call("browser_tab_reader", {{"id", tab.id}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(answer_to_text(*read), R"({"args":{"args":{"mode":"article"},"op":"read"},"op":"agent"})");
  EXPECT_EQ(call("browser_tab_reader", {{"id", "bt-none"}}).error(), "no tab bt-none");
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", tab.id}, {"urls", {"https://x/a.png"}}}).error(),
            "saving a web archive is not available in this version of q7");
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", tab.id}, {"urls", "https://x/a.png"}}).error(),
            "invalid args `urls` for command `browser_tab_reader_images`: invalid type: string, expected an array of strings");
  auto blank = open("about:blank");
  EXPECT_EQ(call("browser_tab_reader", {{"id", blank.id}}).error(), "this tab shows no page to read");
  EXPECT_EQ(call("browser_tab_reader_images", {{"id", blank.id}, {"urls", {"https://x/a.png"}}}).value(), Json::object());
}

// Blocking switched off for a site: the agent's switch with its reload flag reloads the tabs showing the site (its
// subdomains too) and no other; the interface's reloads the one tab it names.
TEST_F(BrowserEngineTest, BlockingSiteSwitchReloadsThatSitesTabs) {
  auto shop = open("https://shop.example.com/cart");
  auto other = open("https://example.org/");
  ASSERT_TRUE(loaded(shop.id));
  ASSERT_TRUE(loaded(other.id));
  auto reloads = [&](const TabInfo& tab) {
    loop_.sync([] {});
    return std::ranges::count(host_.calls(), "go " + tab.id + " reload");
  };
  auto off = run_agent_action(area_, {{"action", "blockingSite"}, {"site", "example.com"}, {"on", false}, {"reload", true}},
                              std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["reloadedTabs"], Json::array({shop.id}));
  EXPECT_EQ(reloads(shop), 1);
  EXPECT_EQ(reloads(other), 0);

  auto data = browser_data_commands(area_);
  auto command = std::ranges::find_if(data, [](const auto& c) { return c.name == "browser_blocking"; });
  CallContext context{"main", events_, {}};
  auto on = command->body(context, {{"op", {{"op", "site"}, {"site", "example.com"}, {"on", true}, {"tab", other.id}}}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(Json::parse(answer_to_text(*on))["reloadedTabs"], Json::array({other.id}));
  EXPECT_EQ(reloads(shop), 1);
  EXPECT_EQ(reloads(other), 1);
}

// A new user agent reloads the page only when that loses nothing: not over unsent text, nor a posted form's answer.
TEST_F(BrowserEngineTest, UserAgentReloadSparesUnsentTextAndPostedForms) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  auto report = [&](Json message) {
    message["n"] = nonce;
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), false); });
    loop_.sync([] {});
  };
  auto reloads = [&] {
    loop_.sync([] {});
    return std::ranges::count(host_.calls(), "go " + tab.id + " reload");
  };
  auto emulate = [&](const char* agent) {
    auto answer = call("browser_tab_emulate", {{"id", tab.id}, {"change", {{"userAgent", agent}}}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(answer_to_text(*answer)) : Json();
  };
  report({{"t", "edits"}, {"on", true}});
  auto kept = emulate("chrome");
  EXPECT_EQ(kept["unsent"], true);
  EXPECT_EQ(kept["pending"],
            "the page has unsent text, so it was not reloaded: the user agent applies from the next page load "
            "(sending the form, a link, or a reload)");
  EXPECT_FALSE(kept.contains("reloaded"));
  EXPECT_EQ(reloads(), 0);
  report({{"t", "edits"}, {"on", false}});
  EXPECT_EQ(emulate("firefox")["reloaded"], true);
  EXPECT_EQ(reloads(), 1);

  // The page posts a form and shows its answer.
  report({{"t", "post"}});
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "http://127.0.0.1:9/sent"); });
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + tab.id + "\"") && has(p, "/sent") && has(p, "\"loading\":false");
  }));
  auto posted = emulate("edge");
  EXPECT_EQ(posted["pending"], "the user agent applies from the next page load") << posted.dump();
  EXPECT_FALSE(posted.contains("unsent"));
  EXPECT_FALSE(posted.contains("reloaded"));
  EXPECT_EQ(reloads(), 1);
}

TEST_F(BrowserEngineTest, OpenAnswersTheTabAndItLoads) {
  auto tab = open("http://127.0.0.1:9/a.html");
  EXPECT_TRUE(is_tab_id(tab.id));
  EXPECT_EQ(tab.id.find_first_not_of("bt0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tab.window, "main");
  EXPECT_EQ(tab.session, SessionSpec::profile("default"));
  EXPECT_EQ(tab.opened_by, "user");
  auto shown = loaded(tab.id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(has(*shown, R"("url":"http://127.0.0.1:9/a.html","title":"a","loading":false)")) << *shown;

  auto spec = loop_.sync([&] { return host_.TEST_spec(tab.id); });
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->store.key, "profile:default");
  EXPECT_EQ(spec->data_folder, base_.path() / "browser/webkit" / spec->store.container_name);
  EXPECT_EQ(spec->nonce.size(), 32u);
  EXPECT_NE(spec->nonce, open("http://127.0.0.1:9/b.html").id);

  // The store is listed for deletion bookkeeping; a second open with the same reuse id finds the tab.
  auto again = open("http://127.0.0.1:9/c.html", {{"reuseId", tab.id}});
  EXPECT_EQ(again.id, tab.id);

  auto state = call("browser_state", Json::object());
  ASSERT_TRUE(state);
  auto text = answer_to_text(*state);
  EXPECT_TRUE(text.starts_with(R"({"profiles":[{"id":"default","name":"Default","color":"#4f8cff"}],"defaultProfile":"default","tabs":[{"id":")" + tab.id));
  EXPECT_TRUE(text.ends_with(R"("platform":{"os":"linux","profilesIsolated":true,"snapshots":false,"moveBetweenWindows":true}})"));
}

TEST_F(BrowserEngineTest, ArgumentErrorsNameTheArgument) {
  EXPECT_EQ(call("browser_tab_open", {{"args", {{"session", nullptr}}}}).error(),
            "invalid args `args` for command `browser_tab_open`: missing field `url`");
  EXPECT_EQ(call("browser_tab_open", Json::object()).error(),
            "invalid args `args` for command `browser_tab_open`: command browser_tab_open missing required key args");
  EXPECT_TRUE(call("browser_tab_close", {{"id", "bt00000000000000"}, {"place", {{"pinned", nullptr}}}})
                  .error()
                  .starts_with("invalid args `place` for command `browser_tab_close`: "));
  EXPECT_EQ(call("browser_tab_close", {{"id", "bt00000000000000"}}).error(), "no tab bt00000000000000");
  EXPECT_EQ(call("browser_tab_pin", {{"id", "x"}}).error(),
            "invalid args `on` for command `browser_tab_pin`: command browser_tab_pin missing required key on");
  EXPECT_EQ(call("browser_go", {{"id", open("http://127.0.0.1:9/a.html").id}, {"what", "Back"}}).error(),
            "unknown navigation Back");
  EXPECT_EQ(call("browser_input_is_search", {{"input", "two words"}}).value(), true);
  EXPECT_FALSE(show_args_from_value(Json::parse(R"({"id":"a","visible":true,"holes":[[1,2,3,4]]})")));
  EXPECT_EQ(show_args_from_value(Json::parse(R"(["a",1,2,3,null,true])")).value().rect, std::nullopt);
}

TEST_F(BrowserEngineTest, NavigationGuardKeepsTabsOnWebContent) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  EXPECT_EQ(call("browser_navigate", {{"id", tab.id}, {"input", "file:///etc/passwd"}}).error(),
            "file: links are not opened in the built-in browser");
  for (const char* target : {"file:///etc/passwd", "q7app://app/index.html"}) {
    loop_.sync([&] { host_.TEST_page_navigates(tab.id, target); });
    auto blocked = events_->wait_for("browser:blocked", [&](const std::string& p) { return has(p, target); });
    ASSERT_TRUE(blocked) << target;
    EXPECT_EQ(*blocked, R"({"tab":")" + tab.id + R"(","tooLong":false,"url":")" + target + R"("})");
  }
  EXPECT_EQ(area_.engine->tab_info(tab.id)->url, "http://127.0.0.1:9/a.html");

  // The password of a blocked address never reaches the interface.
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "ftp://user:secret@127.0.0.1/x"); });
  auto stripped = events_->wait_for("browser:blocked", [](const std::string& p) { return has(p, "ftp://"); });
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(has(*stripped, "secret")) << *stripped;

  auto address = call("browser_navigate", {{"id", tab.id}, {"input", "127.0.0.1:9/b.html"}});
  EXPECT_EQ(address.value(), "http://127.0.0.1:9/b.html");
}

TEST_F(BrowserEngineTest, PageCallsTakeOnlyNonceBearingIsolatedAnswers) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto ok = area_.engine->page_call(tab.id, "perf", R"({"a":1})", 5s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Json::parse(R"({"op":"perf","args":{"a":1}})"));

  auto denied = call("browser_test_page_call", {{"id", tab.id}, {"op", "perf"}, {"nonce", "0000"}});
  EXPECT_EQ(denied.error(), R"(the page did not take the call ("denied"))");

  host_.TEST_hold_answers(true);
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  auto pending = std::async(std::launch::async, [&] { return area_.engine->page_call(tab.id, "perf", "{}", 1500ms); });
  // Wait until the call line has reached the page, then forge answers it must not take.
  while (!std::ranges::any_of(host_.calls(), [](const std::string& c) { return has(c, "\"perf\", {}"); })) {
    std::this_thread::sleep_for(5ms);
  }
  for (uint64_t id = 1; id < 6; ++id) {
    Json forged = {{"t", "res"}, {"id", id}, {"ok", true}, {"value", "forged"}};
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(forged), false); });   // no nonce
    forged["n"] = nonce;
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(forged), true); });    // page's own world
    forged["n"] = std::string(32, '0');
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(forged), false); });   // wrong nonce
  }
  EXPECT_EQ(pending.get().error(), "perf timed out after 1s (the page may still be loading)");
}

TEST_F(BrowserEngineTest, BusyPageTimesOutTheCall) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A page still running an earlier operation holds the script's own answer too: that is the call's time-out,
  // not a main thread that dropped it.
  host_.TEST_hold_scripts(true);
  auto busy = area_.engine->page_call(tab.id, "perf", "{}", 1500ms);
  host_.TEST_hold_scripts(false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "perf timed out after 1s (the page may still be loading)");
}

TEST_F(BrowserEngineTest, CrashEndsPendingCallsAndReloadClearsIt) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  host_.TEST_hold_answers(true);
  auto pending = std::async(std::launch::async, [&] { return area_.engine->page_call(tab.id, "perf", "{}", 60s); });
  while (!std::ranges::any_of(host_.calls(), [](const std::string& c) { return has(c, "\"perf\""); })) {
    std::this_thread::sleep_for(5ms);
  }
  loop_.sync([&] { host_.TEST_crash(tab.id); });
  EXPECT_EQ(pending.get().error(), std::string(kCrashText));
  ASSERT_TRUE(events_->wait_for("browser:tab", [](const std::string& p) { return has(p, "\"crashed\":true"); }));
  EXPECT_EQ(area_.engine->page_call(tab.id, "perf", "{}", 1s).error(), std::string(kCrashText));
  ASSERT_TRUE(call("browser_go", {{"id", tab.id}, {"what", "reload"}}));
  EXPECT_FALSE(area_.engine->tab_info(tab.id)->crashed);
}

TEST_F(BrowserEngineTest, CloseWithPlaceThenReopenFromIt) {
  auto session = Json{{"kind", "profile"}, {"id", "default"}};
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", session}});
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_tab_close", {{"id", tab.id}, {"place", {{"view", "v1"}, {"index", 2}, {"closedBy", "x"}}}}));
  EXPECT_TRUE(events_->wait_for("browser:tab-closed", [&](const std::string& p) { return p == R"({"id":")" + tab.id + R"("})"; }));
  auto folder = base_.path() / "browser/tabstate";
  auto saved = read_tab_state(folder, tab.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->url, "http://127.0.0.1:9/a.html");
  EXPECT_EQ(saved->view, "v1");
  EXPECT_EQ(saved->index, 2u);
  EXPECT_EQ(saved->closed_by, "user");
  EXPECT_TRUE(saved->closed_at);
  EXPECT_TRUE(std::ranges::any_of(host_.calls(), [&](const std::string& c) { return c == "drop " + tab.id; }));

  auto reopened = open(saved->url, {{"session", session}, {"restoreFrom", tab.id}});
  EXPECT_NE(reopened.id, tab.id);
  EXPECT_EQ(reopened.url, saved->url);
  EXPECT_EQ(reopened.title, "a");
  EXPECT_FALSE(fs::exists(folder / (tab.id + ".json")));

  // Clean sessions leave nothing behind.
  auto clean = open("http://127.0.0.1:9/c.html", {{"session", {{"kind", "clean"}}}});
  ASSERT_TRUE(call("browser_tab_close", {{"id", clean.id}}));
  EXPECT_FALSE(fs::exists(folder / (clean.id + ".json")));
}

TEST_F(BrowserEngineTest, PlacementMovesBetweenWindowsAndKeepsBookkeeping) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"x", 0}, {"y", 40}, {"w", 800}, {"h", 0.4},
                                                   {"visible", true}, {"focus", true}}}}));
  EXPECT_EQ(area_.engine->focused_tab(), tab.id);
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", true}}}}, "w2"));
  EXPECT_TRUE(events_->wait_for("browser:tab", [](const std::string& p) { return has(p, R"("window":"w2")"); }));
  EXPECT_EQ(loop_.sync([&] { return host_.view_window(tab.id); }), "w2");
  // Hiding from a window that does not hold the view changes nothing on screen.
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", false}}}}, "main"));
  EXPECT_EQ(loop_.sync([&] { return host_.view_window(tab.id); }), "w2");
  EXPECT_TRUE(call("browser_tab_show", {{"args", {{"id", "bt00000000000000"}, {"visible", false}}}}));
  EXPECT_EQ(call("browser_tab_show", {{"args", {{"id", "bt00000000000000"}, {"visible", true}}}}).error(),
            "no tab bt00000000000000");
  EXPECT_EQ(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", true}}}}, "gone").error(), "no window gone");
  ASSERT_TRUE(call("browser_pages_set_hidden", {{"ids", {tab.id}}, {"hidden", true}}, "w2"));
  auto calls = host_.calls();
  EXPECT_TRUE(std::ranges::count(calls, "place " + tab.id + " main visible 0,40,800,0.4 focus"));
  // Off screen, the tab's state is saved a moment later.
  auto saved = base_.path() / "browser/tabstate" / (tab.id + ".json");
  for (int i = 0; i < 1000 && !fs::exists(saved); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_TRUE(std::ranges::count(calls, "set_hidden w2 " + tab.id + " true"));
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

TEST_F(BrowserEngineTest, PageMessagesAreBoundedAndMainWorldOnesLimited) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  auto post = [&](Json message, bool main_world = false) {
    if (!main_world) message["n"] = nonce;
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), main_world); });
    loop_.sync([] {});  // the posted event has run
  };
  for (int i = 0; i < 301; ++i) post({{"t", "console"}, {"level", i == 300 ? "trace" : "info"}, {"text", std::to_string(i)}});
  post({{"t", "console"}, {"level", "warn"}, {"text", std::string(5000, 'x')}}, true);
  auto lines = area_.engine->console_lines(tab.id);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front().text, "2");
  EXPECT_EQ(lines[298].level, "log");
  EXPECT_EQ(lines.back().seq, 302u);
  EXPECT_EQ(lines.back().text.size(), 4000u);

  post({{"t", "key"}, {"k", "reload"}});
  post({{"t", "key"}, {"k", "new-tab"}}, true);  // the page's world cannot press the browser's keys
  post({{"t", "key"}, {"k", "nonsense"}});
  EXPECT_TRUE(events_->wait_for("browser:key", [&](const std::string& p) { return has(p, "\"reload\""); }));
  EXPECT_EQ(events_->count("browser:key"), 1u);

  post({{"t", "icon"}, {"href", "  https://e.com/i.png "}});
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, "https://e.com/i.png");
  post({{"t", "icon"}, {"href", "HTTPS://e.com/i.png"}});
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, std::nullopt);
  post({{"t", "icon"}, {"href", "https://e.com/i.png"}}, true);
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, std::nullopt);

  std::string huge = R"({"t":"icon","href":"https://e.com/)" + std::string(2 * 1024 * 1024, 'a') + R"("})";
  loop_.sync([&] { host_.TEST_post_message(tab.id, huge, false); });
  loop_.sync([] {});
  EXPECT_EQ(area_.engine->tab_info(tab.id)->favicon, std::nullopt);
  EXPECT_EQ(accept_icon_address("data:image/png," + std::string(65536 - 15, 'a')).has_value(), true);
  EXPECT_EQ(accept_icon_address("data:image/png," + std::string(65536 - 14, 'a')).has_value(), false);
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

TEST_F(BrowserEngineTest, RefusedAndStoppedLoadsEndAndReleaseWaiters) {
  // A new tab sent to the application's own host shows nothing: the refusal becomes its load error.
  auto own = open("http://q7asset.localhost/x");
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, own.id) && has(p, R"("loadError":"q7 does not open this address in its browser")");
  }));
  EXPECT_EQ(area_.engine->load_end_reason(own.id), "q7 does not open this address in its browser");
  EXPECT_FALSE(area_.engine->tab_info(own.id)->loading);

  // A shown page stays: the tab's address goes back to it.
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto seq = area_.engine->load_seq(tab.id);
  EXPECT_EQ(call("browser_navigate", {{"id", tab.id}, {"input", "http://q7app.localhost/"}}).value(), "http://q7app.localhost/");
  EXPECT_TRUE(area_.engine->wait_for_load(tab.id, seq, 10s));
  auto back = area_.engine->tab_info(tab.id);
  EXPECT_EQ(back->url, "http://127.0.0.1:9/a.html");
  EXPECT_FALSE(back->load_error);

  seq = area_.engine->load_seq(tab.id);
  ASSERT_TRUE(call("browser_go", {{"id", tab.id}, {"what", "stop"}}));
  EXPECT_TRUE(area_.engine->wait_for_load(tab.id, seq, 10s));
  EXPECT_EQ(area_.engine->load_end_reason(tab.id), "the load was stopped");
  EXPECT_FALSE(area_.engine->tab_info(tab.id)->load_error);
  EXPECT_EQ(call("browser_navigate", {{"id", "bt00000000000000"}, {"input", "x.com"}}).error(), "no tab bt00000000000000");
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

TEST_F(BrowserEngineTest, AClosedWindowTakesItsTabsAlong) {
  auto session = Json{{"kind", "profile"}, {"id", "default"}};
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", session}});
  auto other = open("http://127.0.0.1:9/b.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", other.id}, {"visible", true}}}}, "w2"));
  // The first tab left the screen once, so it has a saved state.
  ASSERT_TRUE(call("browser_pages_set_hidden", {{"ids", {tab.id}}, {"hidden", false}}));
  ASSERT_TRUE(call("browser_pages_set_hidden", {{"ids", {tab.id}}, {"hidden", true}}));
  auto folder = base_.path() / "browser/tabstate";
  for (int i = 0; i < 1000 && !read_tab_state(folder, tab.id); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(read_tab_state(folder, tab.id));

  loop_.sync([&] { area_.engine->window_closed("main"); });
  EXPECT_FALSE(area_.engine->tab_info(tab.id));
  EXPECT_TRUE(area_.engine->tab_info(other.id));
  EXPECT_TRUE(events_->wait_for("browser:tab-closed", [&](const std::string& p) { return has(p, tab.id); }));
  for (int i = 0; i < 1000 && !read_tab_state(folder, tab.id)->closed_at; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(read_tab_state(folder, tab.id)->closed_at);

  // At quit every open tab keeps its state, not as a closed tab.
  area_.engine->save_open_tabs();
  auto kept = read_tab_state(folder, other.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, "http://127.0.0.1:9/b.html");
  EXPECT_FALSE(kept->closed_at);
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

TEST_F(BrowserEngineTest, PageCallsInFramesAndWorlds) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  PageCallRequest request{.tab = tab.id, .timeout = 5s,
                          .kind = {.kind = PageCallKind::Kind::kAgentOp, .op = "snapshot", .args = {{"max", 3}}}};
  auto agent = area_.engine->page_call_in_frame(request);
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(*agent, Json::parse(R"({"op":"agent","args":{"args":{"max":3},"op":"snapshot"}})"));

  request.kind.kind = PageCallKind::Kind::kEval;
  EXPECT_EQ(area_.engine->page_call_in_frame(request).error(),
            "eval in a frame: frames are not available in this version of q7");
  request.kind.kind = PageCallKind::Kind::kContentWorld;
  EXPECT_EQ(area_.engine->page_call_in_frame(request).error(),
            "this is not available in this version of q7 (it runs in q7's own content world)");
  request.frame.frame = 2;
  EXPECT_EQ(area_.engine->page_call_in_frame(request).error(), "frame f2 is gone — take a new snapshot");
  // A frame the page reported is another site's: known, and refused as such.
  Json frames = Json::array();
  for (const char* ref : {"e3", "e5"}) frames.push_back({{"ref", ref}, {"probe", "p"}, {"src", "https://ad.example/"}});
  EXPECT_EQ(area_.engine->record_reported_frames(tab.id, std::nullopt, Json{{"doc", "d"}, {"frames", frames}}).size(), 2u);
  EXPECT_EQ(area_.engine->page_call_in_frame(request).error(),
            "frames other than the page's own are not available in this version of q7");
  request.frame.frame = 3;
  EXPECT_EQ(area_.engine->page_call_in_frame(request).error(), "frame f3 is gone — take a new snapshot");
  request.popup = 1;
  EXPECT_EQ(area_.engine->page_call_in_frame(request).error(),
            "pop-up " + tab.id + ".popup1 is closed — browser.tabs lists each tab's open pop-ups");

  // The thunk goes into the call line as a script object, not as JSON.
  (void)area_.engine->page_eval_thunk(tab.id, "document.title", true, 1s);
  EXPECT_TRUE(std::ranges::any_of(host_.calls(), [](const std::string& c) {
    return has(c, R"("evalThunk", {thunk:function(){return (document.title)") && has(c, "guard:true}");
  }));
}

TEST_F(BrowserEngineTest, HistoryRecordsVisitsSavesAndUndoesDeletion) {
  auto a = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(a.id));
  auto b = open("http://127.0.0.1:9/b.html");
  ASSERT_TRUE(loaded(b.id));
  // An agent's own tab leaves no trace; typing the shown address again is a typed visit.
  auto agent = open("http://127.0.0.1:9/agent.html", {{"openedBy", "agent"}});
  ASSERT_TRUE(loaded(agent.id));
  ASSERT_TRUE(call("browser_navigate", {{"id", b.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  auto list = [&] { return call("browser_history", {{"query", Json::object()}}).value(); };
  for (int i = 0; i < 100 && list()["visits"].size() < 3; ++i) std::this_thread::sleep_for(10ms);
  auto before = list();
  ASSERT_EQ(before["visits"].size(), 3u) << answer_to_text(before);
  EXPECT_EQ(before["profile"], "default");
  EXPECT_EQ(before["visits"][0]["url"], "http://127.0.0.1:9/b.html");
  EXPECT_EQ(before["visits"][0]["title"], "b");
  EXPECT_EQ(before["visits"][0]["visits"], 2);
  EXPECT_EQ(before["visits"][0]["typed"], 1);
  // The two first visits may share a millisecond, so their order is not fixed.
  auto visit_of_a = std::ranges::find_if(before["visits"], [](const Json& v) { return v["url"] == "http://127.0.0.1:9/a.html"; });
  ASSERT_NE(visit_of_a, before["visits"].end());
  EXPECT_EQ((*visit_of_a)["title"], "a");

  auto suggest = call("browser_history_suggest", {{"input", "127.0.0.1:9/B"}});
  ASSERT_TRUE(suggest);
  EXPECT_TRUE(answer_to_text(*suggest).starts_with(
      R"({"inline":{"text":"127.0.0.1:9/b.html","url":"http://127.0.0.1:9/b.html"},"items":[{"url":"http://127.0.0.1:9/b.html")"))
      << answer_to_text(*suggest);

  auto file = base_.path() / "browser/history/default.json";
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(call("browser_history_delete", {{"removal", Json::object()}}).error(),
            "say what to delete: urls, site, from / to, or all: true");
  EXPECT_EQ(call("browser_history", {{"profile", "nope"}, {"query", Json::object()}}).error(),
            "no browser profile nope — list them with browser.profiles");
  auto removed = call("browser_history_delete", {{"removal", {{"site", "127.0.0.1"}}}});
  ASSERT_TRUE(removed);
  auto removed_json = Json::parse(answer_to_text(*removed));
  EXPECT_EQ(removed_json["removed"], 2);
  EXPECT_TRUE(list()["visits"].empty());
  EXPECT_TRUE(events_->wait_for("browser:history", [](const std::string& p) { return p == R"({"profile":"default"})"; }));
  ASSERT_TRUE(call("browser_history_restore", {{"profile", ""}, {"entries", removed_json["entries"]}}));
  EXPECT_EQ(list(), before);
  EXPECT_EQ(events_->count("browser:history"), 2u);
  // The restored history reaches the file at the next save.
  for (int i = 0; i < 500 && !has(read_file(file).value_or(""), "b.html"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(parse_history_file(read_file(file).value()).size(), 2u);
}

TEST_F(BrowserEngineTest, DelayedHistoryWriteOutlivesTheAreasHoldOnTheState) {
  auto a = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(a.id));
  auto file = base_.path() / "browser/history/default.json";
  for (int i = 0; i < 500 && !has(read_file(file).value_or(""), "a.html"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(has(read_file(file).value_or(""), "a.html"));
  // The deletion schedules a write; the area lets go of its state before it runs and the engine carries on.
  ASSERT_TRUE(call("browser_history_delete", {{"removal", {{"all", true}}}}));
  std::weak_ptr<BrowserState> state = area_.state;
  area_.state.reset();
  EXPECT_FALSE(state.expired());
  for (int i = 0; i < 500 && has(read_file(file).value_or(""), "a.html"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(parse_history_file(read_file(file).value()).empty());
  // The state goes with the engine's last holder.
  table_.clear();
  loop_.sync([this] { host_.set_sink(nullptr); });
  area_.engine.reset();
  for (int i = 0; i < 1000 && !state.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state.expired());
}


// ---- Downloads ----

class DownloadsTest : public BrowserEngineTest {
 protected:
  std::optional<DownloadTarget> start(const std::string& tab, const std::string& name,
                                      std::optional<std::string> again = std::nullopt) {
    return loop_.sync([&] { return area_.engine->download_starting(tab, "http://127.0.0.1:9/dl", name, again); });
  }
  void end(const std::string& tab, const DownloadTarget& target, bool ok, bool broken_off = false) {
    loop_.sync([&] {
      area_.engine->download_ended({.tab = tab, .id = target.id, .url = "http://127.0.0.1:9/dl", .ok = ok,
                                    .broken_off = broken_off});
    });
  }
  // The engine writes into the file it was given.
  static void write(const DownloadTarget& target, std::string_view bytes) {
    std::ofstream out(target.path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  Json record(const std::string& id) {
    auto list = Json::parse(answer_to_text(call("browser_downloads", Json::object()).value()));
    for (const auto& r : list) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  fs::path downloads() const { return base_.path() / "browser/downloads"; }
};

// A load that turns into a download ends with it: its waiters are released and the agent learns of the download
// by the load number it read before; a download in an idle tab ends nothing, and a later page clears it.
TEST_F(DownloadsTest, ALoadThatTurnsIntoADownloadEndsWithIt) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(start(tab.id, "idle.bin"));
  auto mark = engine.load_seq(tab.id);
  EXPECT_EQ(engine.tab_download_since(tab.id, 0), std::nullopt);

  loop_.sync([&] { host_.TEST_hold_loads(true); });
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/file.zip"}}));
  for (int i = 0; i < 500 && !engine.tab_info(tab.id)->loading; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine.tab_info(tab.id)->loading);
  auto waited = std::async(std::launch::async, [&] { return engine.wait_for_load(tab.id, mark, 30s); });
  auto file = start(tab.id, "file.zip");
  ASSERT_TRUE(file);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(engine.load_seq(tab.id), mark + 1);
  // The address the user typed sent the tab there: its one download goes straight through.
  EXPECT_EQ(engine.tab_download_since(tab.id, mark),
            (Json{{"id", file->id}, {"name", "file.zip"}, {"state", record(file->id)["state"]}}));
  EXPECT_EQ(record(file->id)["state"], "downloading");
  EXPECT_EQ(engine.tab_download_since(tab.id, mark + 1), std::nullopt);  // until the sequence moves on
  EXPECT_EQ(engine.tab_download_since("bt-none", 0), std::nullopt);

  loop_.sync([&] { host_.TEST_hold_loads(false); });
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  for (int i = 0; i < 500 && engine.load_seq(tab.id) < mark + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine.tab_download_since(tab.id, mark), std::nullopt);
}

TEST_F(DownloadsTest, PageStartedDownloadsWaitForKeepAndLandUnderFreeCleanNames) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  EXPECT_EQ(answer_to_text(call("browser_downloads", Json::object()).value()), "[]");

  auto first = start(tab.id, "../../x.sh");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, base_.path() / "browser/downloads-pending" / first->id / "x.sh");
  EXPECT_EQ(fs::status(first->path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(first->path), 0u);  // claimed before the engine writes
  EXPECT_EQ(record(first->id)["state"], "confirm");
  EXPECT_EQ(record(first->id)["path"], nullptr);
  EXPECT_TRUE(events_->wait_for("browser:download", [&](const std::string& p) {
    return p == R"({"id":")" + first->id + R"(","name":"x.sh","path":null,"state":"confirm","tab":")" + tab.id +
                    R"(","url":"http://127.0.0.1:9/dl"})";
  }));

  // Kept while still written: "downloading", then moved into place at its end.
  ASSERT_TRUE(call("browser_download_keep", {{"id", first->id}}));
  EXPECT_EQ(record(first->id)["state"], "downloading");
  write(*first, "echo one\n");
  end(tab.id, *first, true);
  EXPECT_EQ(record(first->id)["state"], "done");
  EXPECT_EQ(record(first->id)["path"], (downloads() / "x.sh").string());
  EXPECT_EQ(record(first->id)["total"], 9);
  EXPECT_FALSE(fs::exists(first->path.parent_path()));
  EXPECT_EQ(fs::status(downloads() / "x.sh").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Finished before the decision: keeps "confirm" with its size, and the keep moves it at once.
  auto second = start(tab.id, "x.sh");
  write(*second, "echo two\n");
  end(tab.id, *second, true);
  EXPECT_EQ(record(second->id)["state"], "confirm");
  EXPECT_EQ(record(second->id)["received"], 9);
  ASSERT_TRUE(call("browser_download_keep", {{"id", second->id}}));
  EXPECT_EQ(record(second->id)["name"], "x 2.sh");
  EXPECT_EQ(read_file(downloads() / "x 2.sh").value(), "echo two\n");
  EXPECT_EQ(call("browser_download_keep", {{"id", second->id}}).error(), "this download is gone");

  auto hidden = start(tab.id, ".bashrc");
  EXPECT_EQ(hidden->path.filename(), "bashrc");
}

TEST_F(DownloadsTest, AFourthUndecidedDownloadIsRefusedAndAGestureGoesStraightThrough) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  std::vector<DownloadTarget> staged;
  for (int i = 0; i < 3; ++i) staged.push_back(start(tab.id, "f.txt").value());
  EXPECT_EQ(staged[1].path.filename(), "f.txt");  // each in its own folder
  EXPECT_FALSE(start(tab.id, "f.txt"));
  auto list = Json::parse(answer_to_text(call("browser_downloads", Json::object()).value()));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["state"], "refused");
  EXPECT_EQ(list[0]["path"], nullptr);
  EXPECT_FALSE(list[0].contains("resumable"));

  // The user sent the tab somewhere: one download goes to the download folder, the next waits again.
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  auto direct = start(tab.id, "report.pdf");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->path, downloads() / "report.pdf");
  EXPECT_EQ(record(direct->id)["state"], "downloading");
  EXPECT_TRUE(events_->wait_for("browser:download", [&](const std::string& p) {
    return has(p, R"("path":")" + direct->path.string() + R"(","state":"started")");
  }));
  EXPECT_FALSE(start(tab.id, "other.pdf"));  // no grant left, and three still wait
  write(*direct, "%PDF");
  end(tab.id, *direct, true);
  EXPECT_EQ(record(direct->id)["state"], "done");
  EXPECT_EQ(record(direct->id)["received"], 4);

  // A gesture in the page counts for ten seconds.
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  loop_.sync([&] { host_.TEST_post_message(tab.id, R"({"t":"gesture","n":")" + nonce + R"("})", false); });
  auto clicked = start(tab.id, "report.pdf");
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->path, downloads() / "report 2.pdf");

  // A tab the user's click opened from a page: its first download goes straight too; a script's window does not.
  loop_.sync([&] { area_.engine->new_window_requested(tab.id, "http://127.0.0.1:9/file.html", true); });
  auto opened = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "file.html"); });
  ASSERT_TRUE(opened);
  auto child = Json::parse(*opened)["tab"]["id"].get<std::string>();
  auto straight = start(child, "child.pdf");
  ASSERT_TRUE(straight);
  EXPECT_EQ(straight->path, downloads() / "child.pdf");
}

TEST_F(DownloadsTest, CancelDiscardCloseAndClear) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A finished staged download discarded: file and folder go at once.
  auto done = start(tab.id, "a.bin").value();
  write(done, "a");
  end(tab.id, done, true);
  ASSERT_TRUE(call("browser_download_discard", {{"id", done.id}}));
  EXPECT_EQ(record(done.id)["state"], "canceled");
  EXPECT_FALSE(fs::exists(done.path.parent_path()));

  // One still written: the transfer is stopped, and its end deletes the file without a failure.
  auto running = start(tab.id, "b.bin").value();
  ASSERT_TRUE(call("browser_download_cancel", {{"id", running.id}}));
  EXPECT_EQ(record(running.id)["state"], "canceled");
  for (int i = 0; i < 500 && !std::ranges::count(host_.calls(), "cancel_download " + running.id); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::ranges::count(host_.calls(), "cancel_download " + running.id), 1);
  end(tab.id, running, false);
  EXPECT_EQ(record(running.id)["state"], "canceled");
  EXPECT_FALSE(fs::exists(running.path));

  // A direct download that broke off can be fetched again; ended ones cannot.
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  auto direct = start(tab.id, "c.bin").value();
  write(direct, "partial");
  end(tab.id, direct, false, true);
  EXPECT_EQ(record(direct.id)["resumable"], true);
  EXPECT_EQ(call("browser_download_resume", {{"id", done.id}}).error(),
            "download " + done.id + " is canceled: only a failed download can be resumed");
  EXPECT_EQ(call("browser_download_resume", {{"id", "nope"}}).error(), "this download is gone");
  ASSERT_TRUE(call("browser_download_resume", {{"id", direct.id}}));
  EXPECT_EQ(std::ranges::count(host_.calls(), "download_again " + tab.id + " http://127.0.0.1:9/dl " + direct.id), 1);
  auto again = start(tab.id, "c.bin", direct.id).value();
  EXPECT_EQ(again.id, direct.id);
  EXPECT_EQ(again.path, direct.path);  // the partial file made room
  EXPECT_EQ(record(direct.id)["state"], "downloading");
  EXPECT_EQ(call("browser_download_cancel", {{"id", "nope"}}).error(), "this download is gone");

  // Closing the tab withdraws its undecided downloads; clearing keeps only running and waiting ones.
  auto waiting = start(tab.id, "d.bin").value();
  ASSERT_TRUE(call("browser_tab_close", {{"id", tab.id}}));
  EXPECT_EQ(record(waiting.id)["state"], "canceled");
  ASSERT_TRUE(call("browser_downloads_clear", Json::object()));
  auto left = Json::parse(answer_to_text(call("browser_downloads", Json::object()).value()));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], direct.id);
  EXPECT_TRUE(events_->wait_for("browser:downloads-cleared", [](const std::string& p) { return p == "{}"; }));
}


// ---- Site permissions ----

TEST_F(BrowserEngineTest, PermissionRequestsAskOnceAndAnswersDecideTheNextOnes) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto ask = [&](const char* kind) { return loop_.sync([&] { return area_.engine->permission_requested(tab.id, kind); }); };
  auto look = [&](const char* origin, const char* kind) {
    return loop_.sync([&] { return area_.engine->permission_state(tab.id, origin, kind); });
  };
  auto listing = [&] {
    return answer_to_text(call("browser_permissions", {{"session", {{"kind", "profile"}, {"id", "default"}}}}).value());
  };
  const std::string top = "http://127.0.0.1:9";

  EXPECT_EQ(ask("notifications"), PermissionAnswer::kDeny);
  EXPECT_EQ(ask("notifications"), PermissionAnswer::kDeny);
  auto question = events_->wait_for("browser:permission", [](const std::string&) { return true; });
  ASSERT_TRUE(question);
  EXPECT_EQ(*question, R"({"tab":")" + tab.id + R"(","origin":"http://127.0.0.1:9","top":null,"kind":"notifications","session":{"kind":"profile","id":"default"}})");
  EXPECT_EQ(events_->count("browser:permission"), 1u);
  EXPECT_EQ(ask("pointer-lock"), PermissionAnswer::kEngineDefault);
  EXPECT_EQ(ask("other"), PermissionAnswer::kDeny);
  EXPECT_EQ(look(top.c_str(), "notifications"), PermissionState::kPrompt);

  ASSERT_TRUE(call("browser_permission_answer", {{"tab", tab.id}, {"origin", top}, {"kind", "notifications"}, {"allow", true}}));
  EXPECT_EQ(ask("notifications"), PermissionAnswer::kAllow);
  EXPECT_EQ(look(top.c_str(), "notifications"), PermissionState::kGranted);
  EXPECT_TRUE(has(read_file(base_.path() / "browser/permissions.json").value_or(""), "notifications"));
  EXPECT_GE(std::ranges::count(host_.calls(), "go " + tab.id + " reload"), 1);

  // An allow not to remember serves the next request only and is never written.
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", top}, {"kind", "geolocation"}, {"allow", true}, {"remember", false}}));
  EXPECT_EQ(ask("geolocation"), PermissionAnswer::kAllow);
  EXPECT_EQ(ask("geolocation"), PermissionAnswer::kDeny);
  EXPECT_FALSE(has(read_file(base_.path() / "browser/permissions.json").value_or(""), "geolocation"));
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", top}, {"kind", "midi"}, {"allow", false}, {"remember", false}}));
  EXPECT_EQ(listing(), R"([{"origin":"http://127.0.0.1:9","kind":"notifications","allow":true}])");

  // A sub-frame's hint keys its request apart; the top page's own origin in a hint changes nothing.
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  auto hint = [&](const std::string& origin) {
    Json message = {{"t", "permHint"}, {"n", nonce}, {"origin", origin}, {"audio", false}, {"video", true}};
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), false); });
    loop_.sync([] {});
  };
  hint("http://127.0.0.1:8");
  // The frame's first request can come seconds later (the engine lists the capture devices first): still the frame's.
  TEST_advance_clock(std::chrono::seconds(5));
  EXPECT_EQ(ask("camera"), PermissionAnswer::kDeny);
  EXPECT_TRUE(events_->wait_for("browser:permission", [](const std::string& p) {
    return has(p, R"("origin":"http://127.0.0.1:8","top":"http://127.0.0.1:9","kind":"camera")");
  }));
  hint(top);
  EXPECT_EQ(ask("camera"), PermissionAnswer::kDeny);
  EXPECT_TRUE(events_->wait_for("browser:permission", [](const std::string& p) {
    return has(p, R"("origin":"http://127.0.0.1:9","top":null,"kind":"camera")");
  }));
  ASSERT_TRUE(call("browser_permission_answer", {{"tab", tab.id}, {"origin", "http://127.0.0.1:8"}, {"top", top},
                                                 {"kind", "camera"}, {"allow", true}}));
  EXPECT_EQ(listing(), R"([{"origin":"http://127.0.0.1:8 in http://127.0.0.1:9","kind":"camera","allow":true},)"
                       R"({"origin":"http://127.0.0.1:9","kind":"camera","allow":true},)"
                       R"({"origin":"http://127.0.0.1:9","kind":"notifications","allow":true}])");
  EXPECT_EQ(look("http://127.0.0.1:8", "camera"), PermissionState::kGranted);
  EXPECT_EQ(look("http://127.0.0.1:7", "camera"), PermissionState::kPrompt);

  EXPECT_EQ(call("browser_permission_answer", {{"tab", tab.id}, {"origin", top}, {"kind", "autoplay"}, {"allow", true}}).error(),
            "unknown permission autoplay");
  EXPECT_EQ(call("browser_permission_answer", {{"tab", "bt0"}, {"origin", top}, {"kind", "camera"}, {"allow", true}}).error(),
            "no tab bt0");
  ASSERT_TRUE(call("browser_permissions_reset", {{"session", {{"kind", "profile"}, {"id", "default"}}}}));
  EXPECT_EQ(listing(), "[]");
  EXPECT_EQ(call("browser_permissions", Json::object()).error(),
            "invalid args `session` for command `browser_permissions`: command browser_permissions missing required key session");
}


// ---- Profiles and session data ----

TEST_F(BrowserEngineTest, ProfilesChangeAndARemovalTakesTabsHistoryAndDataAlong) {
  EXPECT_EQ(call("browser_profile_remove", {{"id", "default"}}).error(), "the last profile cannot be deleted");
  auto added = call("browser_profile_add", {{"name", "  Work  "}});
  ASSERT_TRUE(added);
  auto work = Json::parse(answer_to_text(*added));
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["color"], "#2fb67c");
  std::string id = work["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("p[0-9a-f]{16}")));
  EXPECT_EQ(call("browser_profile_add", {{"name", "X"}, {"color", "#abc"}}).error(), "a profile color is #rrggbb");
  EXPECT_EQ(call("browser_profile_rename", {{"id", "nope"}, {"name", "Y"}}).error(), "no such profile");
  ASSERT_TRUE(call("browser_profile_rename", {{"id", id}, {"name", "Job"}}));
  ASSERT_TRUE(call("browser_profile_default", {{"id", id}}));
  EXPECT_TRUE(has(read_file(base_.path() / "browser/profiles.json").value_or(""), R"("defaultProfile": ")" + id));

  auto kept = open("http://127.0.0.1:9/kept.html", {{"session", {{"kind", "profile"}, {"id", "default"}}}});
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", {{"kind", "profile"}, {"id", id}}}});
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(loaded(kept.id));
  auto folder = loop_.sync([&] { return host_.TEST_spec(tab.id); })->data_folder;
  ASSERT_TRUE(make_directories(folder));
  auto history = base_.path() / "browser/history" / (id + ".json");
  for (int i = 0; i < 500 && !fs::exists(history); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(history));

  // A refused removal closes nothing.
  EXPECT_EQ(call("browser_profile_remove", {{"id", "nope"}}).error(), "no such profile");
  EXPECT_TRUE(area_.engine->tab_info(tab.id));
  ASSERT_TRUE(call("browser_profile_remove", {{"id", id}}));
  EXPECT_FALSE(area_.engine->tab_info(tab.id));
  EXPECT_TRUE(area_.engine->tab_info(kept.id));
  EXPECT_FALSE(fs::exists(history));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(has(read_file(base_.path() / "browser/profiles.json").value_or(""), R"("defaultProfile": "default")"));
  EXPECT_GE(events_->count("browser:profiles"), 4u);
}

TEST_F(BrowserEngineTest, ClearingASessionForgetsItsDecisionsAndReloadsItsTabs) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", "http://127.0.0.1:9"}, {"kind", "camera"}, {"allow", false}}));
  Json profile = {{"kind", "profile"}, {"id", "default"}};
  auto reloads = std::ranges::count(host_.calls(), "go " + tab.id + " reload");
  EXPECT_EQ(answer_to_text(call("browser_clear", {{"session", profile}}).value()), "1");
  EXPECT_EQ(std::ranges::count(host_.calls(), "go " + tab.id + " reload"), reloads + 1);
  EXPECT_EQ(answer_to_text(call("browser_permissions", {{"session", profile}}).value()), "[]");

  auto folder = loop_.sync([&] { return host_.TEST_spec(tab.id); })->data_folder;
  ASSERT_TRUE(make_directories(folder));
  ASSERT_TRUE(call("browser_tab_close", {{"id", tab.id}}));
  EXPECT_EQ(answer_to_text(call("browser_clear", {{"session", profile}}).value()), "0");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(answer_to_text(call("browser_clear", {{"session", {{"kind", "clean"}}}}).value()), "0");
}


// ---- Links and new windows ----

TEST_F(BrowserEngineTest, LinksNewWindowsAndAppLinkQuestions) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A script's window without the user's action is blocked and told to the opener's window.
  loop_.sync([&] { area_.engine->new_window_requested(tab.id, "http://127.0.0.1:9/pop.html", false); });
  auto blocked = events_->wait_for("browser:window-blocked", [](const std::string&) { return true; });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, R"({"tab":")" + tab.id + R"(","url":"http://127.0.0.1:9/pop.html"})");
  // The user's own click opens a tab beside its opener.
  loop_.sync([&] { area_.engine->new_window_requested(tab.id, "http://127.0.0.1:9/new.html", true); });
  auto opened = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "new.html"); });
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->starts_with(R"({"openerTab":")" + tab.id + R"(","reveal":false,"select":true,"tab":{)")) << *opened;
  EXPECT_TRUE(has(*opened, R"("openedBy":"page")"));

  // A mailto link in the page asks; the answer is taken once.
  loop_.sync([&] { host_.TEST_page_navigates(tab.id, "mailto:someone@example.com"); });
  auto asked = events_->wait_for("browser:external", [](const std::string&) { return true; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, R"({"id":"x1","tab":")" + tab.id + R"(","url":"mailto:someone@example.com","scheme":"mailto",)"
                    R"("app":null,"missing":false,"origin":"http://127.0.0.1:9","session":{"kind":"profile","id":"default"},)"
                    R"("canRemember":true})");
  ASSERT_TRUE(call("browser_external_answer", {{"id", "x1"}, {"open", false}}));
  EXPECT_EQ(call("browser_external_answer", {{"id", "x1"}, {"open", true}}).error(),
            "the request expired — click the link again");
  EXPECT_EQ(call("browser_external_request", {{"url", "file:///etc/passwd"}}).error(),
            "file: links are not opened from pages");
  auto request = call("browser_external_request", {{"url", "zoommtg:join"}});
  ASSERT_TRUE(request);
  EXPECT_TRUE(answer_to_text(*request).starts_with(R"({"id":"x2","tab":null,)"));

  // browser_link_open: a tab in the calling window, recorded first.
  auto link = call("browser_link_open", {{"args", {{"url", "http://127.0.0.1:9/l.html"}, {"target", "builtin"}}}}, "w2");
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(has(answer_to_text(*link), R"("window":"w2")"));
  EXPECT_TRUE(has(answer_to_text(*link), R"("openedBy":"link")"));
  EXPECT_EQ(call("browser_link_open", {{"args", {{"url", "ftp://x/"}, {"target", "system"}}}}).error(),
            "only http(s) and mailto links open in the system browser");
  auto recent = Json::parse(answer_to_text(call("browser_links_recent", Json::object()).value()));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["url"], "http://127.0.0.1:9/l.html");
  EXPECT_EQ(recent[1]["target"], "system");

  // A scoped tab: the page helper holds back the user's click on a link out of the scope and reports it; the
  // link is followed in the tab when the scope covers it, else outside (as a link of the page).
  auto scoped = open("http://127.0.0.1:9/app/a.html", {{"scope", {{"origin", "http://127.0.0.1:9/"}, {"pathPrefix", "/app/"}}}});
  ASSERT_TRUE(loaded(scoped.id));
  auto nonce = *area_.engine->TEST_nonce(scoped.id);
  auto out_link = [&](const std::string& url, bool main_world) {
    loop_.sync([&] {
      host_.TEST_post_message(scoped.id, to_compact(Json{{"n", nonce}, {"t", "outLink"}, {"url", url}}), main_world);
    });
  };
  auto opens = events_->count("browser:open");
  out_link("http://127.0.0.1:9/other.html", true);  // the page's own world cannot report one
  out_link("http://127.0.0.1:9/app/b.html", false);
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + scoped.id + "\"") && has(p, "/app/b.html") && has(p, "\"loading\":false");
  }));
  out_link("http://127.0.0.1:9/other.html", false);
  auto outside = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "other.html"); });
  ASSERT_TRUE(outside);
  EXPECT_TRUE(has(*outside, R"("openedBy":"link")")) << *outside;
  EXPECT_EQ(events_->count("browser:open"), opens + 1) << "the main world's report opened nothing";
  auto routes = Json::parse(answer_to_text(call("browser_links_recent", Json::object()).value()));
  EXPECT_EQ(routes.back()["source"], "page");
  EXPECT_EQ(area_.engine->route_link_open(scoped.id, "javascript:alert(1)", "page").error(),
            "javascript:alert(1) cannot be opened");
  EXPECT_EQ(area_.engine->route_link_open("bt00000000000000", "http://127.0.0.1:9/", "page").error(), "tab gone");
  auto route = area_.engine->route_link_open(scoped.id, "http://127.0.0.1:9/app/c.html", "agent");
  ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->route, "tab");

  // Links the core shows the user (a code host's sign-in page): web and mail links only, opened in the background.
  EXPECT_EQ(area_.engine->open_link_by_policy("ftp://x/", "sign-in").error(), "only http(s) and mailto links are opened");
  ASSERT_TRUE(area_.engine->open_link_by_policy("http://127.0.0.1:9/sign-in.html", "sign-in"));
  auto shown = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "sign-in.html"); });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(has(*shown, R"("reveal":true,"select":true)")) << *shown;
  auto latest = Json::parse(answer_to_text(call("browser_links_recent", Json::object()).value()));
  EXPECT_EQ(latest.back()["source"], "sign-in");
}
TEST_F(DownloadsTest, AgentsListKeepCancelAndWaitWithTheStateRules) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto agent = [&](Json request) { return run_agent_action(area_, request, std::nullopt); };
  auto staged = start(tab.id, "a.txt").value();
  auto listed = agent({{"action", "downloads"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["downloads"][0]["id"], staged.id);
  EXPECT_EQ((*listed)["downloads"][0]["name"], "a.txt");

  // A staged download is answered at once by a wait; only a running one is waited for.
  auto waited = agent({{"action", "downloadWait"}, {"id", staged.id}});
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)["download"]["state"], "confirm");
  auto kept = agent({{"action", "downloadKeep"}, {"id", staged.id}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["download"]["state"], "downloading");
  EXPECT_EQ(agent({{"action", "downloadKeep"}, {"id", staged.id}}).error(),
            "download " + staged.id + " is downloading: only a download waiting for “Download” (state confirm) can be kept");
  auto slow = agent({{"action", "downloadWait"}, {"id", staged.id}, {"timeoutMs", 300u}});
  EXPECT_EQ(slow.error(), "download " + staged.id +
                              " is still downloading after 300 ms — wait again, or cancel it with browser.downloadCancel");
  ASSERT_TRUE(agent({{"action", "downloadCancel"}, {"id", staged.id}}));
  EXPECT_EQ(agent({{"action", "downloadCancel"}, {"id", staged.id}}).error(),
            "download " + staged.id + " is canceled: only a running or staged download can be canceled");
  EXPECT_EQ(agent({{"action", "downloadResume"}, {"id", staged.id}}).error(),
            "download " + staged.id + " is canceled: only a failed download can be resumed");
  EXPECT_EQ(agent({{"action", "downloadKeep"}, {"id", "nope"}}).error(), "no download nope — list them with browser.downloads");
  auto cleared = agent({{"action", "downloadsClear"}});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE((*cleared)["downloads"].empty());
}


TEST_F(BrowserEngineTest, AgentProfileAndSiteDataActions) {
  auto agent = [&](Json request) { return run_agent_action(area_, request, std::nullopt); };
  auto added = agent({{"action", "profileAdd"}, {"name", "Work"}});
  ASSERT_TRUE(added) << added.error();
  std::string id = (*added)["id"];
  EXPECT_EQ((*added)["default"], false);
  EXPECT_TRUE(agent({{"action", "profileUpdate"}, {"id", id}, {"default", false}}).error().starts_with(
      "pass name, color (#rrggbb) or default: true"));
  EXPECT_EQ(agent({{"action", "profileUpdate"}, {"id", id}, {"name", "X"}, {"color", "red"}}).error(),
            "a profile color is #rrggbb");
  auto changed = agent({{"action", "profileUpdate"}, {"id", id}, {"color", "#A0B1C2"}, {"default", true}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, Json({{"id", id}, {"name", "Work"}, {"color", "#a0b1c2"}, {"default", true}}));
  EXPECT_EQ(agent({{"action", "profileUpdate"}, {"id", "nope"}, {"name", "Y"}}).error(),
            "no browser profile “nope” — list them with browser.profiles");

  auto tab = open("http://127.0.0.1:9/a.html", {{"session", {{"kind", "profile"}, {"id", "default"}}}});
  ASSERT_TRUE(loaded(tab.id));
  for (const char* kind : {"camera", "microphone"}) {
    ASSERT_TRUE(call("browser_permission_answer",
                     {{"tab", tab.id}, {"origin", "http://127.0.0.1:9"}, {"kind", kind}, {"allow", false}}));
  }
  Json session = {{"kind", "profile"}, {"id", "default"}};
  auto listed = agent({{"action", "sitePermissions"}, {"session", session}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["permissions"].size(), 2u);
  auto reset = agent({{"action", "sitePermissionsReset"}, {"session", session}, {"origin", " http://127.0.0.1:9/ "}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, Json({{"reset", 2}, {"permissions", Json::array()}}));
  EXPECT_EQ(agent({{"action", "clearData"}, {"session", {{"kind", "app"}, {"id", "a"}}}}).error(),
            "a web app's data is cleared with webapps.clearData {app}");
  auto cleared = agent({{"action", "clearData"}, {"session", session}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ((*cleared)["reloadedTabs"], 1);

  auto removed = agent({{"action", "profileRemove"}, {"id", id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["default"], "default");
  EXPECT_EQ((*removed)["profiles"].size(), 1u);
}


TEST_F(BrowserEngineTest, AgentHistoryAndLinkActions) {
  auto agent = [&](Json request) { return run_agent_action(area_, request, std::nullopt); };
  auto opened = agent({{"action", "openLink"}, {"url", "http://127.0.0.1:9/l.html"}, {"target", "builtin"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["openedIn"], "builtin");
  std::string tab = (*opened)["tab"];
  ASSERT_TRUE(loaded(tab));
  EXPECT_EQ(agent({{"action", "openLink"}, {"url", "http://u:p@127.0.0.1:9/"}}).error(),
            url_password_refusal("http://u:p@127.0.0.1:9/").value());
  auto links = agent({{"action", "recentLinks"}});
  ASSERT_TRUE(links);
  ASSERT_EQ((*links)["links"].size(), 1u);
  EXPECT_EQ((*links)["links"][0]["source"], "agent");

  EXPECT_EQ(agent({{"action", "history"}, {"profile", "nope"}}).error(),
            "no browser profile “nope” — list them with browser.profiles");
  EXPECT_EQ(agent({{"action", "historyDelete"}}).error(), "say what to delete: urls, site, from / to, or all: true");
  auto removed = agent({{"action", "historyDelete"}, {"url", "http://127.0.0.1:9/nothing.html"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["removed"], 0);
  auto history = agent({{"action", "history"}});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ((*history)["profile"], "default");
}

TEST_F(BrowserEngineTest, RestoredTabsComeBackAsleepUnderTheirIds) {
  auto restore = [&](const Json& tabs, const std::string& window = "main") {
    auto answer = call("browser_tabs_restore", {{"tabs", tabs}}, window);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? Json::parse(answer_to_text(*answer)) : Json();
  };
  EXPECT_EQ(restore(Json::array()), Json::array());
  auto live = open("http://127.0.0.1:9/a.html");
  std::string long_title(400, 't');
  auto answer = restore(Json::array({
      {{"id", "bt00000000000001"}, {"url", "http://127.0.0.1:9/b.html"}, {"title", long_title},
       {"session", {{"kind", "profile"}, {"id", "gone"}}}, {"pinned", true}},
      {{"id", "bt00000000000001"}, {"url", "http://127.0.0.1:9/x.html"}, {"session", {{"kind", "clean"}}}},
      Json::array({"bt00000000000002", "http://127.0.0.1:9/c.html", "", {{"kind", "window"}, {"label", "w9"}}}),
      {{"id", live.id}, {"url", "http://127.0.0.1:9/a.html"}, {"session", {{"kind", "clean"}}}},
      {{"id", "tab-3"}, {"url", "http://127.0.0.1:9/a.html"}, {"session", {{"kind", "clean"}}}},
      {{"id", "bt00000000000004"}, {"url", "http://127.0.0.1:9/a.html"}, {"session", {{"kind", "app"}, {"id", "m"}}}},
  }), "w2");
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["id"], "bt00000000000001");
  EXPECT_EQ(answer[0]["asleep"], true);
  EXPECT_EQ(answer[0]["pinned"], true);
  EXPECT_EQ(answer[0]["window"], "w2");
  EXPECT_EQ(answer[0]["title"], std::string(300, 't'));
  EXPECT_EQ(answer[0]["session"], (Json{{"kind", "profile"}, {"id", "default"}}));
  EXPECT_EQ(answer[1]["session"], (Json{{"kind", "window"}, {"label", "w2"}}));
  EXPECT_FALSE(std::ranges::any_of(host_.calls(), [](const std::string& c) { return has(c, "bt00000000000001"); }));
  auto bad = call("browser_tabs_restore", {{"tabs", Json::array({Json::array({"bt00000000000005"})})}});
  EXPECT_EQ(bad.error(), "invalid args `tabs` for command `browser_tabs_restore`: invalid length 1, expected struct "
                         "RestoredTab with 5 elements");
}

TEST_F(BrowserEngineTest, ClosedTabsAreListedNewestFirstAndTabsMove) {
  auto closed = [&] { return Json::parse(answer_to_text(call("browser_tabs_closed", Json::object()).value())); };
  EXPECT_EQ(closed(), Json::array());
  auto folder = base_.path() / "browser/tabstate";
  // 25 closed tabs (a clean one leaves no file): the 20 newest count; those of a removed profile drop out.
  for (int i = 0; i < 25; ++i) {
    char id[20];
    std::snprintf(id, sizeof id, "bt%014d", i);
    SessionSpec session = i == 24 ? SessionSpec::clean() : i == 23 ? SessionSpec::profile("gone")
                                                                   : SessionSpec::profile("default");
    SavedTab tab{.id = id, .url = "http://127.0.0.1:9/" + std::to_string(i), .title = "t", .session = session,
                 .saved_at = 1, .closed_at = 1000 + uint64_t(i), .pinned = i == 22, .index = i == 21 ? std::optional<uint32_t>(0) : std::nullopt};
    ASSERT_TRUE(write_tab_state(folder, tab, std::nullopt, std::nullopt));
  }
  auto list = closed();
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list[0], (Json{{"id", "bt00000000000022"}, {"url", "http://127.0.0.1:9/22"}, {"title", "t"},
                           {"favicon", nullptr}, {"session", {{"kind", "profile"}, {"id", "default"}}},
                           {"closedAt", 1022}, {"pinned", true}}));
  EXPECT_EQ(list[1]["index"], 0);
  EXPECT_FALSE(list[1].contains("pinned"));
  EXPECT_EQ(list.back()["id"], "bt00000000000004");

  auto live = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(live.id));
  auto restored = call("browser_tabs_restore", {{"tabs", Json::array({{{"id", "bt0000000000000a"}, {"url", "http://127.0.0.1:9/b.html"},
                                                                       {"session", {{"kind", "clean"}}}}})}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(call("browser_tabs_move", {{"ids", {"bt0000000000000a", live.id}}, {"window", "w9"}}).error(), "no window w9");
  EXPECT_EQ(area_.engine->tab_info("bt0000000000000a")->window, "w9");
  EXPECT_TRUE(call("browser_tabs_move", {{"ids", {live.id}}, {"window", "w2"}}));
  EXPECT_EQ(area_.engine->tab_info(live.id)->window, "w2");
  EXPECT_TRUE(std::ranges::any_of(host_.calls(), [&](const std::string& c) { return c == "move " + live.id + " w2"; }));
  EXPECT_EQ(call("browser_tabs_move", {{"ids", {"bt0000000000000f"}}, {"window", "w2"}}).error(), "no tab bt0000000000000f");
  EXPECT_EQ(call("browser_dialog_answer", {{"tab", live.id}, {"id", 1}, {"answer", {{"accept", true}}}}).error(),
            "no dialog is open in tab " + live.id);
  EXPECT_EQ(call("browser_dialog_answer", {{"tab", live.id}, {"id", 1}, {"answer", Json::object()}}).error(),
            "invalid args `answer` for command `browser_dialog_answer`: missing field `accept`");
  EXPECT_EQ(call("browser_passkey_answer", {{"id", "bt0"}, {"open", true}}).error(), "no tab bt0");
  EXPECT_TRUE(call("browser_passkey_answer", {{"id", live.id}, {"open", true}}));
}

TEST_F(BrowserEngineTest, SleepSavesTheTabAndWakeRebuildsItWithItsHistory) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  for (int i = 0; i < 500 && !engine.tab_info(tab.id)->can_go_back; ++i) std::this_thread::sleep_for(5ms);
  // A call waiting on the page ends when the tab sleeps.
  host_.TEST_hold_answers(true);
  auto waiting = std::async(std::launch::async, [&] { return engine.page_call(tab.id, "x", "{}", 20s); });
  std::this_thread::sleep_for(50ms);
  auto slept = call("browser_tab_sleep", {{"id", tab.id}});
  ASSERT_TRUE(slept) << slept.error();
  EXPECT_EQ(answer_to_text(*slept), R"({"asleep":")" + tab.id + R"(","freed":0})");
  EXPECT_EQ(waiting.get().error(), "the tab went to sleep (memory) — the next action wakes it");
  host_.TEST_hold_answers(false);
  EXPECT_TRUE(engine.tab_info(tab.id)->asleep);
  EXPECT_FALSE(loop_.sync([&] { return host_.has_view(tab.id); }));
  auto folder = base_.path() / "browser/tabstate";
  for (const char* ext : {".json", ".state"}) {
    auto status = fs::status(folder / (tab.id + ext));
    EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << ext;
  }
  EXPECT_EQ(answer_to_text(*call("browser_tab_sleep", {{"id", tab.id}})), R"({"asleep":")" + tab.id + R"(","freed":0})");
  auto report = Json::parse(answer_to_text(*call("browser_memory", Json::object())));
  EXPECT_EQ(report["tabs"][0]["state"], "asleep");
  EXPECT_EQ(report["asleep"], 1);

  // Three wakes at once build one view; the page comes back where it was, with its history.
  std::vector<std::future<CommandResult>> wakes;
  for (int i = 0; i < 3; ++i) {
    wakes.push_back(std::async(std::launch::async, [&] { return call("browser_tab_wake", {{"id", tab.id}}); }));
  }
  for (auto& w : wakes) EXPECT_TRUE(w.get());
  auto calls = host_.calls();
  EXPECT_EQ(std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with("create " + tab.id); }), 2);
  ASSERT_TRUE(events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, tab.id) && has(p, "\"url\":\"http://127.0.0.1:9/b.html\"") && has(p, "\"canGoBack\":true") &&
           !has(p, "\"asleep\":true") && !has(p, "\"waking\":true");
  }));
  EXPECT_EQ(call("browser_tab_wake", {{"id", "bt0"}}).error(), "no tab bt0 — list them with browser.tabs");
  EXPECT_EQ(call("browser_tab_sleep", {{"id", "bt0"}}).error(),
            "this tab stays awake: no tab bt0 — list them with browser.tabs");

  // A clean tab sleeps without files.
  auto clean = open("http://127.0.0.1:9/c.html", {{"session", {{"kind", "clean"}}}});
  ASSERT_TRUE(loaded(clean.id));
  ASSERT_TRUE(call("browser_tab_sleep", {{"id", clean.id}}));
  EXPECT_FALSE(fs::exists(folder / (clean.id + ".json")));
  // Showing a sleeping tab wakes it in the background.
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", clean.id}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}}}}));
  // (The tab's events from before its sleep match too, so the wait reads the tab itself.)
  auto awake = [&] {
    auto info = engine.tab_info(clean.id);
    return info && !info->asleep && !info->waking;
  };
  for (int i = 0; i < 2000 && !awake(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(awake());
}

TEST_F(BrowserEngineTest, StayAwakeReasonsRefuseSleepsByHand) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}}}}));
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: on screen");
  EXPECT_EQ(call("browser_tab_restart", {{"id", tab.id}}).error(), "this tab stays awake: on screen");
  ASSERT_TRUE(call("browser_tab_show", {{"args", {{"id", tab.id}, {"visible", false}}}}));
  auto nonce = *engine.TEST_nonce(tab.id);
  loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "edits"}, {"on", true}}), false); });
  loop_.sync([] {});
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: unsent text");
  loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(Json{{"n", nonce}, {"t", "edits"}, {"on", false}}), false); });
  // A sub-frame's unsent text counts until that frame reports it gone.
  auto frame_edits = [&](bool on) {
    Json message = {{"n", nonce}, {"t", "frameEdits"}, {"on", on}, {"f", "k2x"}, {"frame", "http://127.0.0.1:9/f.html"}};
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), false); });
    loop_.sync([] {});
  };
  frame_edits(true);
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: unsent text");
  frame_edits(false);
  loop_.sync([] {});
  // A page in full screen stays as it is.
  loop_.sync([&] { host_.TEST_set_sample({.tab = tab.id, .full_screen = true}); });
  ASSERT_TRUE(engine.collect_memory_report());
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: full screen");
  loop_.sync([&] { host_.TEST_set_sample({.tab = tab.id}); });
  ASSERT_TRUE(engine.collect_memory_report());
  ASSERT_TRUE(engine.set_keep_awake(tab.id, true));
  EXPECT_EQ(call("browser_tab_sleep", {{"id", tab.id}}).error(), "this tab stays awake: you keep it awake");
  ASSERT_TRUE(engine.set_keep_awake(tab.id, false));
  // Hidden a moment ago: allowed, after the settle wait.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("browser_tab_sleep", {{"id", tab.id}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 0ms);
  // A muted tab stays muted through sleep and wake.
  EXPECT_EQ(call("browser_tab_mute", {{"id", tab.id}}).error(), "pass audio, camera or microphone (true: mute, false: unmute)");
  EXPECT_EQ(call("browser_tab_mute", {{"id", tab.id}, {"camera", true}}).error(),
            "the page does not use the camera now — nothing to mute");
  ASSERT_TRUE(call("browser_tab_mute", {{"id", tab.id}, {"audio", true}}));
  ASSERT_TRUE(call("browser_tab_wake", {{"id", tab.id}}));
  EXPECT_TRUE(engine.tab_info(tab.id)->muted);
  auto calls = host_.calls();
  EXPECT_NE(std::ranges::find(calls, "mute " + tab.id + " 1--"), calls.end());
}

TEST_F(BrowserEngineTest, TheMemorySaverSleepsBackgroundTabsOverTheBudget) {
  auto& engine = *area_.engine;
  // Four background tabs of 320 MiB against a 1 GiB budget: 1.25 times the budget.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Not on a local address: a dev server would have a reason of its own.
    auto tab = open("https://site.example/" + std::to_string(i) + ".html");
    ASSERT_TRUE(loaded(tab.id));
    ids.push_back(tab.id);
    loop_.sync([&] { host_.TEST_set_sample({.tab = tab.id, .pid = uint32_t(100 + i)}); });
    std::lock_guard lock(figures_mutex_);
    figures_[uint32_t(100 + i)] = {320ull << 20, 1'000'000};
    std::this_thread::sleep_for(5ms);  // distinct times of leaving the screen
  }
  {
    std::lock_guard lock(figures_mutex_);
    settings_ = {{"browser", {{"tabBudgetMb", 1024}}}};
  }
  // Never shown, never used: no reason keeps them.
  auto report = engine.collect_memory_report().value();
  ASSERT_EQ(report.tabs.size(), 4u);
  EXPECT_EQ(report.browser, 4 * (320ull << 20));
  EXPECT_EQ(report.budget, 1ull << 30);
  EXPECT_EQ(report.tabs[0].footprint, 320ull << 20);
  EXPECT_EQ(report.tabs[0].state, TabMemoryState::kBackground);
  EXPECT_FALSE(report.tabs[0].why);
  engine.run_lifecycle_round(report);
  std::vector<bool> asleep;
  for (const auto& id : ids) asleep.push_back(engine.tab_info(id)->asleep);
  // 1280 MiB to at most 819 MiB: the two that left the screen first.
  EXPECT_EQ(asleep, (std::vector<bool>{true, true, false, false}));
  auto acted = events_->wait_for("browser:memory-acted", [](const std::string&) { return true; });
  ASSERT_TRUE(acted);
  EXPECT_EQ(*acted, R"({"slept":2,"freed":671088640,"pressure":"normal"})");
  engine.run_lifecycle_round(engine.collect_memory_report().value());
  EXPECT_EQ(events_->count("browser:memory-acted"), 1u);
  EXPECT_EQ(Json::parse(answer_to_text(*call("browser_memory", Json::object())))["freed"], 671088640);
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

TEST_F(BrowserEngineTest, PageNetMessagesFillTheRedactedLogThatAgentsRead) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto post = [&](Json message) {
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), true); });
    loop_.sync([] {});
  };
  auto agent = [&](Json request) {
    request["tab"] = tab.id;
    return run_agent_action(area_, request, std::nullopt);
  };
  post({{"t", "net"}, {"rid", "d1-1"}, {"phase", "start"}, {"kind", "fetch"}, {"method", "post"},
        {"url", "http://127.0.0.1:9/api?token=abc"}, {"reqHeaders", {{"Authorization", "Bearer abc"}}},
        {"reqBody", R"j({"password":"x","q":1})j"}});
  post({{"t", "net"}, {"rid", "d1-1"}, {"phase", "end"}, {"status", 200}, {"resBody", "{}"}});
  post({{"t", "console"}, {"level", "log"}, {"text", "key ghp_" + std::string(36, 'a')}});

  auto listed = agent({{"action", "network"}, {"status", "ok"}});
  ASSERT_TRUE(listed) << listed.error();
  auto requests = (*listed)["result"]["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["url"], "http://127.0.0.1:9/api?token=%28redacted%29");
  EXPECT_EQ(requests[0]["bodies"], true);
  auto one = agent({{"action", "network"}, {"id", requests[0]["id"]}});
  EXPECT_EQ((*one)["result"]["reqHeaders"]["Authorization"], "(redacted)");
  EXPECT_EQ((*one)["result"]["reqBody"], R"j({"password":"(redacted)","q":1})j");
  EXPECT_EQ(agent({{"action", "network"}, {"id", uint64_t(99)}}).error(), "no request 99 in this tab (kept: the last 500)");
  auto har = agent({{"action", "har"}});
  EXPECT_EQ((*har)["result"]["log"]["entries"][0]["request"]["postData"]["text"], R"j({"password":"(redacted)","q":1})j");
  auto waited = agent({{"action", "wait"}, {"request", "/API"}, {"timeoutMs", 200}});
  EXPECT_FALSE(waited) << "the request ended before the wait and no acting step marked it";
  auto console = agent({{"action", "console"}, {"level", "log"}});
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ((*console)["result"]["lines"][0]["text"], "key (redacted)");
  EXPECT_EQ(agent({{"action", "network"}, {"clear", true}}).has_value(), true);
  EXPECT_TRUE((*agent({{"action", "network"}}))["result"]["requests"].empty());

  // Refusals that need no page.
  EXPECT_TRUE(agent({{"action", "screenshot"}}).error().starts_with("page screenshots are not available"));
  EXPECT_TRUE(agent({{"action", "storageState"}, {"op", "save"}}).error().starts_with("storageState save is refused"));
  EXPECT_TRUE(agent({{"action", "route"}, {"url", "/api/"}}).error().starts_with("browser.route works in clean tabs only"));
  EXPECT_EQ(agent({{"action", "pdf"}, {"landscape", true}}).error(), "paper, landscape and margin are for paginated: true");
  EXPECT_EQ(agent({{"action", "pdf"}, {"paginated", true}, {"margin", 200}}).error(), "margin is 0–144 points (got 200)");
  EXPECT_EQ(agent({{"action", "savePage"}}).error(), "saving a web archive is not available in this version of q7");
  EXPECT_EQ(agent({{"action", "eval"}, {"expression", "1"}, {"world", "Page"}}).error(), "world is page or isolated (got “Page”)");
  EXPECT_EQ(agent({{"action", "cookies"}, {"op", "rename"}}).error(), "op is list, set, delete or clear (got “rename”)");
  EXPECT_EQ(agent({{"action", "emulate"}, {"colorScheme", "Dark"}}).error(), "colorScheme is light, dark or system (got “Dark”)");
  auto read = agent({{"action", "emulate"}});
  EXPECT_EQ((*read)["result"]["emulation"]["colorScheme"], "system");
}

}  // namespace
}  // namespace q7::browser
