// Desktop notifications of the real q7-desktop, shown through a fake notification service on a private bus.
#include <gtest/gtest.h>

#include "desktop_process.h"
#include "support/fake_notifications.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;

TEST(NotificationsE2E, ShownCutReplacedByKeyClickedAndRetracted) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  test::FakeNotificationService service;
  ASSERT_EQ(service.failure(), "");
  DesktopProcess app({}, test::private_desktop_env());
  // Both calls carry the key "build", so the second has to take the place of the first. The body
  // holds markup so that its escaping can be seen at the service.
  auto notify = [&](const std::string& title) {
    return app.request({{"win", "main"},
                        {"cmd", "notify_user"},
                        {"args", {{"title", title}, {"body", "<i>done</i>"}, {"key", "build"}, {"terminalId", "t1"}}}});
  };
  auto first = notify(std::string(200, 'T'));
  ASSERT_TRUE(first) << app.stderr_text();
  // The id is taken from the answer itself, so this checks the rest: a null "ok" and no other
  // member.
  EXPECT_EQ(*first, json({{"id", first->at("id")}, {"ok", nullptr}})) << app.stderr_text();
  auto second = notify("second");
  ASSERT_TRUE(second && second->contains("ok")) << app.stderr_text();

  auto calls = service.wait_notify(2);
  ASSERT_EQ(calls.size(), 2u);
  // The title of 200 letters arrives cut to 120.
  EXPECT_EQ(calls[0].summary, std::string(120, 'T'));
  EXPECT_EQ(calls[0].body, "&lt;i&gt;done&lt;/i&gt;");
  // The same key from the same window replaces the notification under its id.
  EXPECT_EQ(calls[1].replaces_id, calls[0].id);
  EXPECT_EQ(calls[1].id, calls[0].id);

  // The click happens at the service; the page must then get an event with the terminalId that was
  // given to notify_user.
  service.click(calls[1].id);
  EXPECT_TRUE(app.wait_event("notification-clicked", json({{"terminalId", "t1"}}), std::chrono::seconds(30)))
      << app.stderr_text();

  // Retracting names only the key. The service must see the id that both notifications shared
  // closed once, not once per call.
  auto retracted = app.request({{"win", "main"}, {"cmd", "retract_notification"}, {"args", {{"key", "build"}}}});
  ASSERT_TRUE(retracted && retracted->contains("ok"));
  EXPECT_EQ(service.closed(1), std::vector<uint32_t>{calls[0].id});
}

}  // namespace
}  // namespace q7
