#include "app/router.h"

#include <gtest/gtest.h>

#include <future>

#include "app/desktop_app.h"
#include "config/config.h"
#include "platform/dirs.h"
#include "shell/fake_shell.h"

namespace q7 {
namespace {

// Calls a command the way the interface does and waits for its one answer.
CommandResult call(DesktopApp& app, FakeShell& shell, const std::string& name, Json args = Json::object(),
                   std::string origin = std::string(kInterfaceOrigin), std::string window = "main") {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  int answers = 0;
  app.on_page_call(PageCall{window, origin, name, std::move(args), nullptr}, [answer, &answers](CommandResult r) {
    ++answers;
    answer->set_value(std::move(r));
  });
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.pump();
  EXPECT_EQ(answers, 1);
  return future.get();
}

std::string text_of(const CommandResult& result) { return result ? answer_to_text(*result) : "err: " + result.error(); }

class RouterTest : public ::testing::Test {
 protected:
  FakeShell shell;
  DesktopApp app{shell, build_app_config()};
  void SetUp() override { ASSERT_TRUE(app.setup()); }
};

TEST_F(RouterTest, AnswersWithTheExactTexts) {
  struct Case {
    std::string name;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"git_nope", {}, "err: Command git_nope not found"},
      {"pr_", {}, "err: Command pr_ not found"},
      {"ws_", {}, "err: Command ws_ not found"},
      {"Platform_caps", {}, "err: Command Platform_caps not found"},
      {"platform_caps ", {}, "err: Command platform_caps  not found"},
      {"app_menu_nope", {}, "err: Command app_menu_nope not found"},
      {"notify_user",
       {{"title", "t"}},
       "err: invalid args `body` for command `notify_user`: command notify_user missing required key body"},
      {"notify_user",
       {{"title", 5}, {"body", "b"}},
       "err: invalid args `title` for command `notify_user`: invalid type: number, expected a string"},
      {"notify_user", {{"title", "t"}, {"body", "b"}, {"key", nullptr}, {"extra", 1}}, "null"},
      {"retract_notification",
       {},
       "err: invalid args `key` for command `retract_notification`: command "
       "retract_notification missing required key key"},
      {"drag_dropped_paths", {{"files", Json::array()}}, "[]"},
      {"drag_dropped_paths", {{"files", {{{"names", {"a"}}, {"size", 3u}}}}}, "[]"},
      {"drag_dropped_paths",
       {{"files", {{{"size", 3u}}}}},
       "err: invalid args `files` for command `drag_dropped_paths`: missing field `names`"},
      {"drag_dropped_paths",
       {{"files", {{{"names", {"a"}}, {"size", -1}}}}},
       "err: invalid args `files` for command `drag_dropped_paths`: invalid type for field `size`: expected an "
       "unsigned integer"},
      {"drag_dropped_paths",
       {{"files", "x"}},
       "err: invalid args `files` for command `drag_dropped_paths`: invalid type: string, expected a sequence"},
      {"platform_caps",
       {},
       R"({"os":"linux","defaultBrowser":false,"pageSnapshots":true,"passThroughClip":false,"cookieCopy":false,)"
       R"("quickLook":false,"osDropPaths":false,"moveTabsBetweenWindows":true,"terminalJobStatus":false,)"
       R"("headless":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call(app, shell, c.name, c.args)), c.expected) << c.name << " " << c.args.dump();
  }
}

TEST_F(RouterTest, AppPerfAndPathHome) {
  auto perf = call(app, shell, "app_perf");
  ASSERT_TRUE(perf);
  auto text = answer_to_text(*perf);
  EXPECT_TRUE(text.starts_with("{\"setupMs\":")) << text;
  auto value = Json::parse(text);
  EXPECT_TRUE(value["setupMs"].is_number());
  EXPECT_GE(value["uptimeMs"].get<double>(), value["setupMs"].get<double>());
  auto home = call(app, shell, "path_home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->get<std::string>(), std::filesystem::canonical(*platform::user_home()).string());
}

TEST_F(RouterTest, PagesOfOtherOriginsAreRefusedEveryCommand) {
  for (std::string origin : {"https://example.com", "http://127.0.0.1:8080", "null", "q7app://other", "file://"}) {
    for (std::string name :
         {"platform_caps", "kv_load", "git_status", "plugin:app|version", "plugin:opener|open_url"}) {
      auto result = call(app, shell, name, {{"url", "https://x.example"}}, origin);
      ASSERT_FALSE(result) << origin << " " << name;
      EXPECT_NE(result.error().find("not"), std::string::npos) << result.error();
    }
  }
  auto refused = call(app, shell, "platform_caps", {}, "https://example.com");
  EXPECT_EQ(refused.error(), "command platform_caps refused: the page at https://example.com is not q7's interface");
  EXPECT_TRUE(call(app, shell, "plugin:app|version"));
  EXPECT_EQ(call(app, shell, "plugin:window|hide").error(),
            "plugin:window|hide not allowed by the interface capability");
}

TEST(RouterUnit, RoutesByPrefixAndRefusesDuplicates) {
  Router router;
  auto body = [](std::string answer) {
    return [answer](const CallContext&, const Json&) -> CommandResult { return Json(answer); };
  };
  router.add({{"app_menu_items", CommandMode::kInline, body("window table")},
              {"git_status", CommandMode::kInline, body("git")},
              {"fs_read", CommandMode::kInline, body("lib")}});
  EXPECT_EQ(route_group("app_menu_items"), RouteGroup::kWindow);
  EXPECT_EQ(route_group("window_list"), RouteGroup::kWindow);
  EXPECT_EQ(route_group("updates_check"), RouteGroup::kUpdates);
  EXPECT_EQ(route_group("gitx"), RouteGroup::kLib);
  ASSERT_NE(router.find("app_menu_items"), nullptr);
  EXPECT_EQ(router.find("git_statuS"), nullptr);
  EXPECT_THROW(router.add({{"fs_read", CommandMode::kInline, body("again")}}), std::logic_error);
}

TEST(RouterUnit, SpawnedAndThrowingBodiesAnswerOnce) {
  // The slow body waits until the others have answered, so the order does not depend on the machine's load.
  std::promise<void> others_answered;
  std::shared_future<void> others = others_answered.get_future().share();
  Router router;
  router.add({{"slow_one", CommandMode::kSpawned,
               [others](const CallContext&, const Json&) -> CommandResult {
                 others.wait_for(std::chrono::seconds(5));
                 return Json("slow");
               }},
              {"fast_one", CommandMode::kInline,
               [](const CallContext&, const Json&) -> CommandResult { return Json("fast"); }},
              {"throws", CommandMode::kSpawned,
               [](const CallContext&, const Json&) -> CommandResult { throw std::runtime_error("boom"); }}});
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> all;
  auto record = [&](CommandResult r) {
    std::lock_guard lock(mutex);
    order.push_back(r ? r->get<std::string>() : r.error());
    if (order.size() == 2) others_answered.set_value();
    if (order.size() == 3) all.set_value();
  };
  CallContext context{"main", nullptr, nullptr};
  EXPECT_TRUE(router.invoke(context, "slow_one", Json::object(), record));
  EXPECT_TRUE(router.invoke(context, "fast_one", Json::object(), record));
  EXPECT_TRUE(router.invoke(context, "throws", Json::object(), record));
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order.front(), "fast");
  EXPECT_EQ(order.back(), "slow");
  EXPECT_EQ(order[1], "command throws failed: task panicked: boom");
}

}  // namespace
}  // namespace q7
