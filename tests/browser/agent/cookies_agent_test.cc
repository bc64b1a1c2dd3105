// The agent's cookies and storageState actions over the recording tab host, with the host's cookie store
// switched off (this build's refusals) and on (the store's cookies, with what an agent may not read hidden).
#include <gtest/gtest.h>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "browser/devtools/devtools_checks.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

class CookieEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

// The engine reads the host's capabilities once, so each case builds its own area.
class AgentCookies : public ::testing::TestWithParam<bool> {
 protected:
  AgentCookies()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    host_.TEST_set_capabilities({.cookies = GetParam()});
    EngineOptions engine{
        .post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
        .events = std::make_shared<CookieEvents>(),
        .settings = [this] { return settings_; },
        .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
        .cache_dir = base_ / "cache",
        .site_of_host =
            [](std::string_view host) {
              auto h = std::string(host);
              auto last = h.rfind('.');
              auto before = last == std::string::npos || last == 0 ? std::string::npos : h.rfind('.', last - 1);
              return before == std::string::npos || h.find_first_not_of("0123456789.") == std::string::npos
                         ? h
                         : h.substr(before + 1);
            }};
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
  }
  ~AgentCookies() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
  }
  std::expected<Json, std::string> run(Json request, const std::string& tab) {
    request["tab"] = tab;
    auto answer = run_agent_action(area_, request, std::nullopt);
    if (!answer) return answer;
    return (*answer)["result"];
  }
  std::string open(const std::string& url, Json extra = Json::object()) {
    extra["action"] = "open";
    extra["url"] = url;
    auto opened = run_agent_action(area_, extra, std::nullopt);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? (*opened)["tab"].get<std::string>() : "";
  }

  test::TempDir base_;
  test::MainLoop loop_;
  Json settings_ = Json::object();
  FakeTabHost host_;
  BrowserArea area_;
};

CookieRecord cookie(std::string name, std::string value, std::string domain, bool http_only = false) {
  return {.name = std::move(name), .value = std::move(value), .domain = std::move(domain), .http_only = http_only};
}

TEST(CookieValues, HttpOnlyAndCredentialLikeOnesAreHidden) {
  const std::pair<const char*, bool> cases[] = {
      {"theme", true},           {"lang", true},         {"_ga", true},
      {"consent", true},         {"sid", false},         {"PHPSESSID", false},
      {"JSESSIONID", false},     {"connect.sid", false}, {"SAPISID", false},
      {"__Secure-3PSID", false}, {"csrftoken", false},   {"XSRF-TOKEN", false},
      {"auth", false},           {"remember_me", false}, {"wordpress_logged_in_ab12", false},
      {"api_key", false},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(cookie_value_shown(cookie(name, "v", "a.example")), shown) << name;
  EXPECT_FALSE(cookie_value_shown(cookie("theme", "dark", "a.example", true)));
}

TEST_P(AgentCookies, ReadWriteAndLoadFollowTheHostsStore) {
  bool served = GetParam();
  auto tab = open("http://www.shop.example/cart");
  auto key = host_.TEST_spec(tab)->store.key;
  host_.TEST_set_cookies(key, {cookie("sid", "s3cret", "www.shop.example", true),
                               cookie("theme", "dark", ".shop.example"), cookie("csrftoken", "t0k", "www.shop.example"),
                               cookie("ad", "1", ".tracker.example"), cookie("other", "2", "api.shop.example")});
  auto listed = run({{"action", "cookies"}}, tab);
  auto set = run({{"action", "cookies"}, {"op", "set"}, {"httpOnly", true}, {"name", "h"}, {"value", "1"}}, tab);
  auto deleted = run({{"action", "cookies"}, {"op", "delete"}, {"httpOnly", true}, {"name", "sid"}}, tab);
  // Checked in full first, served or not.
  EXPECT_EQ(
      run({{"action", "cookies"}, {"op", "set"}, {"httpOnly", true}, {"name", "h"}, {"domain", "tracker.example"}}, tab)
          .error(),
      "tracker.example is not this tab's site (www.shop.example): q7 writes cookies only for the tab's own site (a "
      "hard limit) — open a page of tracker.example and write them there");
  if (!served) {
    EXPECT_EQ(listed.error(), read_cookies_refusal("http://www.shop.example/cart"));
    EXPECT_EQ(set.error(), kHttpOnlyWriteRefusal);
    EXPECT_EQ(deleted.error(), kHttpOnlyDeleteRefusal);
    EXPECT_EQ(host_.TEST_cookies(key).size(), 5u);
    return;
  }
  // The site's cookies (the host and its parents), never another host's; HttpOnly and credential-like values hidden.
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["count"], 3);
  const auto& rows = (*listed)["cookies"];
  ASSERT_EQ(rows.size(), 3u) << listed->dump();
  EXPECT_EQ(rows[0], (Json{{"name", "sid"},
                           {"value", "(hidden)"},
                           {"domain", "www.shop.example"},
                           {"path", "/"},
                           {"expires", nullptr},
                           {"httpOnly", true},
                           {"secure", false},
                           {"sameSite", "lax"}}));
  EXPECT_EQ(rows[1]["value"], "dark");
  EXPECT_EQ(rows[1]["domain"], ".shop.example");
  EXPECT_EQ(rows[2]["name"], "csrftoken");
  EXPECT_EQ(rows[2]["value"], "(hidden)");
  EXPECT_EQ(listed->dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(listed->dump().find("t0k"), std::string::npos);

  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["op"], "set");
  EXPECT_FALSE(set->contains("value"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["deleted"], 1);
  auto kept = host_.TEST_cookies(key);
  auto named = [&](const std::string& name) {
    return std::ranges::find_if(kept, [&](const CookieRecord& c) { return c.name == name; }) != kept.end();
  };
  EXPECT_FALSE(named("sid"));
  ASSERT_TRUE(named("h"));
  auto h = *std::ranges::find_if(kept, [](const CookieRecord& c) { return c.name == "h"; });
  EXPECT_EQ(h, (CookieRecord{.name = "h", .value = "1", .domain = "www.shop.example", .http_only = true}));
  // A delete by name leaves a script-readable cookie of that name alone and says so.
  EXPECT_EQ(
      run({{"action", "cookies"}, {"op", "delete"}, {"httpOnly", true}, {"name", "theme"}}, tab).value()["deleted"], 0);
  EXPECT_TRUE(named("theme"));
}

TEST_P(AgentCookies, StorageStateWritesCookiesFirstAndGuestsKeepToTheSite) {
  bool served = GetParam();
  Json state = {
      {"cookies",
       {{{"name", "a"}, {"value", "1"}, {"domain", "shop.example"}, {"httpOnly", true}},
        {{"name", "b"}, {"value", "2"}, {"domain", ".tracker.example"}}}},
      {"origins", {{{"origin", "http://elsewhere.example"}, {"localStorage", {{{"name", "k"}, {"value", "v"}}}}}}}};
  auto clean = open("http://shop.example/", {{"session", {{"kind", "clean"}}}});
  auto loaded = run({{"action", "storageState"}, {"op", "load"}, {"state", state}}, clean);
  if (!served) {
    EXPECT_EQ(loaded.error(), kHttpOnlyWriteRefusal);
    EXPECT_TRUE(host_.TEST_cookies(host_.TEST_spec(clean)->store.key).empty());
    return;
  }
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["cookies"], 2);
  EXPECT_EQ((*loaded)["localStorage"], 0);
  auto written = host_.TEST_cookies(host_.TEST_spec(clean)->store.key);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], (CookieRecord{.name = "a", .value = "1", .domain = "shop.example", .http_only = true}));
  auto calls = host_.calls();
  EXPECT_NE(std::ranges::find(calls, "cookies add " + clean + " 2"), calls.end());

  // A guest session takes the tab's site only and names what it passed over.
  auto guest = open("http://shop.example/", {{"session", {{"kind", "window"}, {"label", "main"}}}});
  auto as_guest = run({{"action", "storageState"}, {"op", "load"}, {"state", state}}, guest);
  ASSERT_TRUE(as_guest) << as_guest.error();
  EXPECT_EQ((*as_guest)["cookies"], 1);
  EXPECT_EQ((*as_guest)["skipped"], Json({"b (.tracker.example)"}));
}

TEST_P(AgentCookies, SessionsNotSharedStayRefused) {
  auto tab = open("http://shop.example/");
  settings_ = {{"browser", {{"shareWithAgents", false}}}};
  auto listed = run({{"action", "cookies"}}, tab);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("the user does not share the signed-in profile")) << listed.error();
  EXPECT_EQ(run({{"action", "cookies"}, {"op", "set"}, {"httpOnly", true}, {"name", "h"}}, tab).error(),
            listed.error());
}

INSTANTIATE_TEST_SUITE_P(StoreOffAndOn, AgentCookies, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Served" : "Refused"; });

}  // namespace
}  // namespace q7::browser
