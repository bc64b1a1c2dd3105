// The notification client against a fake notification service on a private session bus.
#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/fake_notifications.h"
#include "support/test_env.h"

namespace q7::platform {
namespace {

using test::FakeNotificationService;

// Collects the actions the notifier reports on its own thread.
struct Actions {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<NotificationActionEvent> events;

  DesktopNotifier::ActionHandler handler() {
    return [this](const NotificationActionEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
      arrived.notify_all();
    };
  }
  std::vector<NotificationActionEvent> wait(size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    return events;
  }
};

TEST(Notifications, ShowsEscapedTextAndReplacesUnderTheSameId) {
  FakeNotificationService service;
  ASSERT_EQ(service.failure(), "");
  DesktopNotifier notifier(nullptr);
  ASSERT_TRUE(notifier.show({7, "<b>build</b> & test", "done \"ok\"", Json::object()}));
  ASSERT_TRUE(notifier.show({8, "other", "", Json::object()}));
  ASSERT_TRUE(notifier.show({7, "again", "second", Json::object()}));
  auto calls = service.wait_notify(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].app_name, "q7");
  // The desktop shows q7's name and icon from its installed entry.
  EXPECT_EQ(calls[0].app_icon, "com.vellumcore.q7");
  EXPECT_EQ(calls[0].desktop_entry, "com.vellumcore.q7");
  EXPECT_EQ(calls[0].summary, "&lt;b&gt;build&lt;/b&gt; &amp; test");
  EXPECT_EQ(calls[0].body, "done &quot;ok&quot;");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(calls[1].replaces_id, 0u);
  EXPECT_NE(calls[1].id, calls[0].id);
  // q7's id 7 again: the service is asked to replace its first notification, in place.
  EXPECT_EQ(calls[2].replaces_id, calls[0].id);
  EXPECT_EQ(calls[2].id, calls[0].id);
}

TEST(Notifications, AClickComesBackWithQ7sIdAndExtraData) {
  FakeNotificationService service;
  ASSERT_EQ(service.failure(), "");
  Actions actions;
  DesktopNotifier notifier(actions.handler());
  ASSERT_TRUE(notifier.show({41, "a", "", Json{{"window", "main"}}}));
  ASSERT_TRUE(notifier.show({42, "b", "", Json{{"window", "w2"}, {"terminalId", "t9"}}}));
  auto calls = service.wait_notify(2);
  ASSERT_EQ(calls.size(), 2u);
  service.click(calls[1].id);
  service.click(calls[0].id, "snooze");
  service.click(9999);  // not one of ours: nothing is reported
  auto events = actions.wait(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].action, "tap");
  EXPECT_EQ(events[0].id, 42);
  EXPECT_EQ(events[0].extra, (Json{{"window", "w2"}, {"terminalId", "t9"}}));
  EXPECT_EQ(events[1].action, "snooze");
  EXPECT_EQ(events[1].id, 41);
}

// The action signal can be handed on before the service's answer that gave the number: the action is reported
// once the answer is in, and an action on a number that is not q7's still is not.
TEST(Notifications, AnActionBeforeTheServicesAnswerIsReportedOnceItComes) {
  FakeNotificationService service;
  ASSERT_EQ(service.failure(), "");
  service.silent(true);
  Actions actions;
  DesktopNotifier notifier(actions.handler());
  ASSERT_TRUE(notifier.show({5, "a", "", Json{{"window", "main"}}}));
  auto calls = service.wait_notify(1);
  ASSERT_EQ(calls.size(), 1u);
  service.click(9999);
  service.click(calls[0].id);
  service.silent(false);
  auto events = actions.wait(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 5);
  EXPECT_EQ(events[0].action, "tap");
  EXPECT_EQ(events[0].extra, (Json{{"window", "main"}}));
  // A later click on a number that is not q7's, once every answer is in, is not reported.
  service.click(9998);
  ASSERT_TRUE(notifier.show({6, "b", "", Json::object()}));
  auto second = service.wait_notify(2);
  ASSERT_EQ(second.size(), 2u);
  service.click(second[1].id);
  EXPECT_EQ(actions.wait(2).size(), 2u);
  EXPECT_EQ(actions.wait(2).back().id, 6);
}

TEST(Notifications, RemoveClosesShownNotificationsOnly) {
  FakeNotificationService service;
  ASSERT_EQ(service.failure(), "");
  DesktopNotifier notifier(nullptr);
  ASSERT_TRUE(notifier.show({3, "a", "", Json::object()}));
  auto calls = service.wait_notify(1);
  notifier.remove({5, 3});
  EXPECT_EQ(service.closed(1), std::vector<uint32_t>{calls[0].id});
}

// A service that never answers costs the caller nothing: showing returns at once, what is shown again meanwhile
// replaces the first once the service answers, and a removal asked meanwhile closes it then.
TEST(Notifications, AServiceThatNeverAnswersHoldsUpNobody) {
  FakeNotificationService service;
  ASSERT_EQ(service.failure(), "");
  service.silent(true);
  DesktopNotifier notifier(nullptr);
  ASSERT_TRUE(notifier.show({1, "first", "", Json::object()})) << "the caller waited for the service";
  ASSERT_TRUE(notifier.show({1, "again", "", Json::object()}));
  ASSERT_TRUE(notifier.show({2, "other", "", Json::object()}));
  auto calls = service.wait_notify(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "first");
  EXPECT_EQ(calls[1].summary, "other");
  notifier.remove({2});
  service.silent(false);
  calls = service.wait_notify(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].summary, "again");
  EXPECT_EQ(calls[2].replaces_id, calls[0].id);
  EXPECT_EQ(service.closed(1), std::vector<uint32_t>{calls[1].id});
}

TEST(Notifications, WithoutAServiceShowingFailsWithTheBusError) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (test::sandbox_dir() / "none.sock").string()).c_str(), 1);
  DesktopNotifier notifier(nullptr);
  auto shown = notifier.show({1, "a", "b", Json::object()});
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().text().empty());
  notifier.remove({1});  // nothing shown: nothing to do, no failure
}

}  // namespace
}  // namespace q7::platform
